#pragma once

#include <QDialog>

#include <memory>

namespace Ui {
class ZentoRebrandingDialog;
}

// Tells the customer once that the product carries a new name. It has no title bar, so the
// Okay button (or Escape) is the way out; the opener runs it with exec() and destroys it.
class ZentoRebrandingDialog : public QDialog
{
    Q_OBJECT
    Q_DISABLE_COPY(ZentoRebrandingDialog)

public:
    explicit ZentoRebrandingDialog(QWidget *parent);
    ~ZentoRebrandingDialog() override;

private:
    std::unique_ptr<Ui::ZentoRebrandingDialog> m_ui;
};
