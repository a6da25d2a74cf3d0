#include "customermainwindow.h"
#include "ui_customermainwindow.h"

#include "appidentity.h"
#include "catalogue.h"
#include "prequallauncher.h"
#include "systemcode.h"
#include "uiresources.h"
#include "zentorebrandingdialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QEvent>
#include <QIcon>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QSettings>
#include <QStatusBar>
#include <QUuid>

static const char SETTINGS_REBRANDING_ANNOUNCED[] = "is_zento_rebranding_announced";
static const char RESOURCE_COMPLETE_MARK[] = ":/complete_icon.png";
static const char RESOURCE_FAILED_MARK[] = ":/failed_icon.png";
// Kill-switch causes: 3000 + the HTTP status of a switch file, so 3200 is a file in place.
static constexpr int KILLSWITCH_HTTP_BASE = 3000;
static constexpr int KILLSWITCH_ENGAGED = 3200;
static const char ACTION_QUIT[] = "actionQuit";

CustomerMainWindow::CustomerMainWindow(
    QSettings *settings, const QString &language, QWidget *parent, bool systemTrayAvailable)
    : QMainWindow(parent)
    , m_ui(std::make_unique<Ui::CustomerMainWindow>())
    , m_settings(settings)
    , m_applicationName(QString::fromLatin1(AppIdentity::PRODUCT_NAME))
    , m_systemTrayAvailable(systemTrayAvailable)
    , m_locale(std::make_unique<QLocale>(language))
    , m_clock([] { return QDateTime::currentDateTime(); })
{
    m_showAction = new QAction(tr("&Show %1").arg(m_applicationName), this);
    m_copySystemCodeAction = new QAction(tr("&Copy System Code to Clipboard"), this);
    m_launchPrequalAction = new QAction(tr("&Launch pre-qualification test"), this);
    m_showAction->setObjectName(QStringLiteral("actionShow"));
    m_copySystemCodeAction->setObjectName(QStringLiteral("actionCopySystemCode"));
    m_launchPrequalAction->setObjectName(QStringLiteral("actionLaunchPrequal"));

    UiResources::init();

    m_ui->setupUi(this);
    setWindowTitle(m_applicationName);
    setWindowIcon(QIcon(QStringLiteral(":/Zento_icon.png")));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint
        | Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint);

    setStyleSheet(UiResources::styleSheet(QStringLiteral(":/customermainwindow.qss")));

    statusBar()->setSizeGripEnabled(false);
    statusBar()->hide();

    populateGUI();

    // A long status (the German retry texts) wraps within the column the other rows give it
    // rather than widening the fixed-size window.
    m_ui->lblServerStatus->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    layout()->setSizeConstraint(QLayout::SetFixedSize);

    auto *quitAction = new QAction(tr("&Quit %1").arg(m_applicationName), this);
    quitAction->setObjectName(QString::fromLatin1(ACTION_QUIT));
    connect(quitAction, &QAction::triggered, qApp, &QCoreApplication::quit);
    m_copySystemCodeAction->setEnabled(false);
    m_launchPrequalAction->setEnabled(false);
    connect(m_showAction, &QAction::triggered, this, &CustomerMainWindow::activate);
    connect(m_copySystemCodeAction, &QAction::triggered, this,
        &CustomerMainWindow::copySystemCodeToClipboard);
    connect(m_launchPrequalAction, &QAction::triggered, this,
        &CustomerMainWindow::handlePrequalLaunchRequest);

    auto *trayMenu = new QMenu(this);
    trayMenu->addAction(m_showAction);
    trayMenu->addAction(m_copySystemCodeAction);
    trayMenu->addSeparator();
    trayMenu->addAction(m_launchPrequalAction);
    trayMenu->addSeparator();
    trayMenu->addAction(quitAction);

    m_trayIcon = new QSystemTrayIcon(QIcon(QStringLiteral(":/Zento_icon.png")), this);
    m_trayIcon->setToolTip(m_applicationName);
    m_trayIcon->setContextMenu(trayMenu);

    if (m_systemTrayAvailable) {
        m_trayIcon->setVisible(true);
    } else {
        // Without a tray the hidden window could never be opened. Shown once the event loop
        // runs, so that the rebranding notice does not open inside the constructor.
        QMetaObject::invokeMethod(this, &CustomerMainWindow::activate, Qt::QueuedConnection);
    }
}

CustomerMainWindow::~CustomerMainWindow() = default;

void CustomerMainWindow::setClock(Clock clock)
{
    m_clock = std::move(clock);
}

void CustomerMainWindow::populateGUI()
{
    m_ui->lblVersion->setText(QString::fromLatin1(AppIdentity::VERSION));
    m_ui->lblServerStatus->setText(tr("Testing..."));
    m_ui->lblServerStatusIndicator->setPixmap(QPixmap(QString::fromLatin1(RESOURCE_FAILED_MARK)));
}

void CustomerMainWindow::populateSystemCode(const QString &systemCode)
{
    m_ui->lblSystemCode->setText(systemCode);
    m_copySystemCodeAction->setEnabled(true);
    setLaunchAllowed(true);
    const quint32 hash = SystemCode::hash(QUuid::fromString(systemCode));
    m_ui->lblSystemCodeBio->setText(SystemCode::passphrase(hash));
}

void CustomerMainWindow::handleClientAPIStatusChanged(bool bUp, const QString &errorString)
{
    setLaunchAllowed(bUp);
    if (bUp) {
        m_ui->lblServerStatus->setText(tr("Connected and ready"));
        m_ui->lblServerStatusIndicator->setPixmap(
            QPixmap(QString::fromLatin1(RESOURCE_COMPLETE_MARK)));
    } else {
        m_ui->lblServerStatus->setText(tr("Disconnected. %1").arg(errorString));
        m_ui->lblServerStatusIndicator->setPixmap(
            QPixmap(QString::fromLatin1(RESOURCE_FAILED_MARK)));
    }
}

void CustomerMainWindow::handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration)
{
    if (sourceErrorCode == 0) {
        setLaunchAllowed(true);
        m_ui->lblServerStatus->setText(tr("Connected and ready"));
        m_ui->lblServerStatusIndicator->setPixmap(
            QPixmap(QString::fromLatin1(RESOURCE_COMPLETE_MARK)));
        return;
    }
    setLaunchAllowed(false);
    const QString reattempt
        = m_locale->toString(m_clock().addSecs(hibernationDuration).time(), QLocale::ShortFormat);
    const QString code = QString::number(sourceErrorCode);
    // The cause in the customer's words; the number stays for the support desk. 3200: the
    // provider has put a switch file in place; 1000 and the 2000s: the provider's host was not
    // reached at all; any other HTTP answer: the host answered, but wrongly.
    QString text;
    if (sourceErrorCode == KILLSWITCH_ENGAGED)
        text = tr("Paused by your provider, next check at %1\nError Code %2");
    else if (sourceErrorCode < KILLSWITCH_HTTP_BASE)
        text = tr("Cannot reach the provider, next try at %1\nError Code %2");
    else
        text = tr("The provider's server is not answering as expected, next try at %1\nError "
                  "Code %2");
    m_ui->lblServerStatus->setText(text.arg(reattempt, code));
    m_ui->lblServerStatusIndicator->setPixmap(QPixmap(QString::fromLatin1(RESOURCE_FAILED_MARK)));
    setWaitingForResultsIcons();
}

void CustomerMainWindow::handlePeriodicTestingEnabled(bool bEnabled)
{
    if (!bEnabled)
        m_ui->lblNextPeriodicTime->setText(tr("Disabled"));
}

void CustomerMainWindow::handleNextPeriodicTestingScheduled(const QDateTime &next)
{
    m_ui->lblLastPeriodicTime->setText(m_locale->toString(m_clock(), QLocale::ShortFormat));
    m_ui->lblNextPeriodicTime->setText(m_locale->toString(next, QLocale::ShortFormat));
    setWaitingForResultsIcons();
}

void CustomerMainWindow::setWaitingForResultsIcons()
{
    const QPixmap failed(QString::fromLatin1(RESOURCE_FAILED_MARK));
    m_ui->lblDNSStatus->setPixmap(failed);
    m_ui->lblPingStatus->setPixmap(failed);
}

void CustomerMainWindow::handleTestFinished(const QString &testType)
{
    const QString code = Catalogue::codeOfResultType(testType);
    if (code == QLatin1String(Catalogue::TST_DNS))
        m_ui->lblDNSStatus->setPixmap(QPixmap(QString::fromLatin1(RESOURCE_COMPLETE_MARK)));
    else if (code == QLatin1String(Catalogue::TST_UDPPING))
        m_ui->lblPingStatus->setPixmap(QPixmap(QString::fromLatin1(RESOURCE_COMPLETE_MARK)));
}

void CustomerMainWindow::handleNetworkInformationChanged(const QString &localIP,
    const QString &localMAC, const QString &gatewayIP, const QString &gatewayMAC)
{
    // The agent writes "error" for a value it could not learn; the customer reads a word.
    const auto shown = [this](const QString &value) {
        return value.isEmpty() || value == QLatin1String("error") ? tr("Unknown") : value;
    };
    m_ui->lblLocalIP->setText(shown(localIP));
    m_ui->lblLocalMAC->setText(shown(localMAC));
    m_ui->lblGatewayIP->setText(shown(gatewayIP));
    m_ui->lblGatewayMAC->setText(shown(gatewayMAC));
}

void CustomerMainWindow::copySystemCodeToClipboard()
{
    QGuiApplication::clipboard()->setText(m_ui->lblSystemCode->text());
}

void CustomerMainWindow::activate()
{
    showNormal();
    activateWindow();
    raise();
    checkZentoRebrandingAnnouncement();
}

void CustomerMainWindow::toggleShow()
{
    if (isVisible())
        hide();
    else
        activate();
}

void CustomerMainWindow::handleTrayClicked(QSystemTrayIcon::ActivationReason r)
{
    if (r == QSystemTrayIcon::DoubleClick)
        toggleShow();
}

void CustomerMainWindow::deactivate()
{
    hide();
}

void CustomerMainWindow::changeEvent(QEvent *e)
{
    if (e->type() == QEvent::WindowStateChange) {
        if (isMinimized()) {
            // Without a tray a hidden window could not be brought back: it stays minimised.
            if (m_systemTrayAvailable)
                hide();
        } else {
            showNormal();
            activateWindow();
            raise();
            checkZentoRebrandingAnnouncement();
        }
    }
    QMainWindow::changeEvent(e);
}

void CustomerMainWindow::closeEvent(QCloseEvent *e)
{
    if (!m_systemTrayAvailable) {
        // The window is all there is: closing it is the tray menu's Quit.
        e->accept();
        if (auto *quitAction = findChild<QAction *>(QString::fromLatin1(ACTION_QUIT)))
            quitAction->trigger();
        return;
    }
    hide();
    e->ignore();
}

void CustomerMainWindow::handlePrequalLaunchRequest()
{
    m_launchInProgress = true;
    m_launchPrequalAction->setEnabled(false);
    const QString languageCode = m_locale->name().section(QLatin1Char('_'), 0, 0);
    auto *launcher = new PrequalLauncher(m_settings, languageCode, this);
    connect(launcher, &PrequalLauncher::finished, this, [this, launcher] {
        m_launchInProgress = false;
        m_launchPrequalAction->setEnabled(m_launchAllowed);
        launcher->deleteLater();
    });
    launcher->launch();
}

void CustomerMainWindow::checkZentoRebrandingAnnouncement()
{
    if (m_settings->value(QString::fromLatin1(SETTINGS_REBRANDING_ANNOUNCED)).toString()
        == QLatin1String("true"))
        return;
    // Stored before the notice opens: the dialog runs a nested event loop, in which another
    // show of the window must not open a second one.
    m_settings->setValue(
        QString::fromLatin1(SETTINGS_REBRANDING_ANNOUNCED), QStringLiteral("true"));
    ZentoRebrandingDialog dialog(this);
    dialog.exec();
}

void CustomerMainWindow::setLaunchAllowed(bool allowed)
{
    m_launchAllowed = allowed;
    // A launch in progress keeps the entry disabled whatever the status says, so that no
    // second report is created while the first is still on its way.
    m_launchPrequalAction->setEnabled(allowed && !m_launchInProgress);
}
