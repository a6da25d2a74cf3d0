#include "zentorebrandingdialog.h"
#include "ui_zentorebrandingdialog.h"

#include "uiresources.h"

#include <QDialogButtonBox>
#include <QIcon>
#include <QPushButton>

ZentoRebrandingDialog::ZentoRebrandingDialog(QWidget *parent)
    : QDialog(parent)
    , m_ui(std::make_unique<Ui::ZentoRebrandingDialog>())
{
    UiResources::init();
    m_ui->setupUi(this);
    connect(m_ui->buttonBox, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(m_ui->buttonBox, &QDialogButtonBox::rejected, this, &QDialog::reject);
    setStyleSheet(UiResources::styleSheet(QStringLiteral(":/zentorebrandingdialog.qss")));
    QPushButton *okay = m_ui->buttonBox->button(QDialogButtonBox::Ok);
    okay->setText(tr("Okay"));
    // Some desktop styles put a stock icon on dialog buttons; this one is text on blue only.
    okay->setIcon(QIcon());
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint);
}

ZentoRebrandingDialog::~ZentoRebrandingDialog() = default;
