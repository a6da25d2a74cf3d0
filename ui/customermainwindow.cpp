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
#include <QJsonValue>
#include <QLabel>
#include <QLayout>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QSettings>
#include <QStatusBar>
#include <QStyle>
#include <QUuid>

static const char SETTINGS_REBRANDING_ANNOUNCED[] = "is_zento_rebranding_announced";
static const char RESOURCE_COMPLETE_MARK[] = ":/complete_icon.png";
static const char RESOURCE_FAILED_MARK[] = ":/failed_icon.png";
static const char RESOURCE_PAUSED_MARK[] = ":/paused_icon.png";
// The style sheet colours the server status by this property.
static const char PROPERTY_STATE[] = "state";
// The word a measurement writes for an address it could not learn.
static const char NETINFO_UNKNOWN[] = "error";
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

    // A long status (the German retry texts) or reason wraps within the column the other rows
    // give it rather than widening the fixed-size window.
    for (QLabel *label : {m_ui->lblServerStatus, m_ui->lblTestsReason, m_ui->lblNetworkReason})
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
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
    setServerStatus(ServerState::Testing, tr("Testing..."));
    updateTestsReason();
    m_ui->lblNetworkReason->setText(tr("Not read yet: the network is read with the next tests."));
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
    if (bUp)
        setServerStatus(ServerState::Ok, tr("Connected and ready"));
    else
        setServerStatus(ServerState::Error, tr("Disconnected. %1").arg(errorString));
}

void CustomerMainWindow::handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration)
{
    if (sourceErrorCode == 0) {
        m_paused = false;
        setLaunchAllowed(true);
        setServerStatus(ServerState::Ok, tr("Connected and ready"));
        updateTestsReason();
        return;
    }
    setLaunchAllowed(false);
    const QString reattempt
        = m_locale->toString(m_clock().addSecs(hibernationDuration).time(), QLocale::ShortFormat);
    setWaitingForResultsIcons();
    // 3200: the provider has put a switch file in place on purpose. That is a pause, not a
    // fault: no error code, and the marks say that nothing is tested meanwhile.
    if (sourceErrorCode == KILLSWITCH_ENGAGED) {
        m_paused = true;
        setServerStatus(
            ServerState::Paused, tr("Paused by your provider, next check at %1").arg(reattempt));
        const QPixmap paused(QString::fromLatin1(RESOURCE_PAUSED_MARK));
        m_ui->lblDNSStatus->setPixmap(paused);
        m_ui->lblPingStatus->setPixmap(paused);
        updateTestsReason();
        return;
    }
    m_paused = false;
    // The cause in the customer's words; the number stays for the support desk. 1000 and the
    // 2000s: the provider's host was not reached at all; any HTTP answer: it answered wrongly.
    const QString text = sourceErrorCode < KILLSWITCH_HTTP_BASE
        ? tr("Cannot reach the provider, next try at %1\nError Code %2")
        : tr("The provider's server is not answering as expected, next try at %1\nError Code %2");
    setServerStatus(ServerState::Error, text.arg(reattempt, QString::number(sourceErrorCode)));
    updateTestsReason();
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
    m_dns = ResultRow();
    m_ping = ResultRow();
    updateTestsReason();
}

void CustomerMainWindow::handleTestFinished(const QString &testType)
{
    if (ResultRow *row = rowOf(testType))
        markSucceeded(*row);
}

void CustomerMainWindow::handleResultDocumentReady(
    const QUuid &, const QString &type, const QJsonObject &document, bool success)
{
    // A killed run has no document and says nothing about the network.
    if (!success)
        return;
    ResultRow *row = rowOf(type);
    if (!row)
        return;
    const QString failure = document.value(QStringLiteral("failure")).toString();
    if (failure.isEmpty()) {
        markSucceeded(*row);
        return;
    }
    // One run that got through is enough for the mark; a later failure does not take it back.
    if (row->succeeded)
        return;
    row->failure = failure;
    updateTestsReason();
}

// The Test tab's rows: "dns" and "udpping" exactly, as the catalogue names their results.
CustomerMainWindow::ResultRow *CustomerMainWindow::rowOf(const QString &resultType)
{
    const QString code = Catalogue::codeOfResultType(resultType);
    if (code == QLatin1String(Catalogue::TST_DNS))
        return &m_dns;
    if (code == QLatin1String(Catalogue::TST_UDPPING))
        return &m_ping;
    return nullptr;
}

void CustomerMainWindow::markSucceeded(ResultRow &row)
{
    row.succeeded = true;
    row.failure.clear();
    QLabel *mark = &row == &m_dns ? m_ui->lblDNSStatus : m_ui->lblPingStatus;
    mark->setPixmap(QPixmap(QString::fromLatin1(RESOURCE_COMPLETE_MARK)));
    updateTestsReason();
}

// One line under the marks: why a mark is not green.
void CustomerMainWindow::updateTestsReason()
{
    QStringList lines;
    if (m_paused) {
        lines << tr("No tests while paused.");
    } else {
        if (!m_dns.failure.isEmpty())
            lines << tr("DNS failed: %1").arg(failureInWords(m_dns.failure));
        if (!m_ping.failure.isEmpty())
            lines << tr("Ping failed: %1").arg(failureInWords(m_ping.failure));
        if (lines.isEmpty() && (!m_dns.succeeded || !m_ping.succeeded))
            lines << tr("Waiting for the results of the tests.");
    }
    m_ui->lblTestsReason->setText(lines.join(QLatin1Char('\n')));
}

QString CustomerMainWindow::failureInWords(const QString &failure) const
{
    if (failure == QLatin1String("no_answer"))
        return tr("no answer from the server");
    if (failure == QLatin1String("refused"))
        return tr("the server refused it");
    if (failure == QLatin1String("unreachable"))
        return tr("the server cannot be reached");
    if (failure == QLatin1String("server_busy"))
        return tr("the server is busy");
    if (failure == QLatin1String("partial"))
        return tr("only partly measured");
    return failure;
}

void CustomerMainWindow::handleNetworkInformationChanged(const QString &localIP,
    const QString &localMAC, const QString &gatewayIP, const QString &gatewayMAC)
{
    // A killed run reports four empty values: it read nothing, so what is shown stays.
    if (localIP.isEmpty() && localMAC.isEmpty() && gatewayIP.isEmpty() && gatewayMAC.isEmpty())
        return;
    const auto unknown = [](const QString &value) {
        return value.isEmpty() || value == QLatin1String(NETINFO_UNKNOWN);
    };
    // The customer reads a word for a value the agent could not learn, and below them why.
    const auto shown
        = [this, &unknown](const QString &value) { return unknown(value) ? tr("Unknown") : value; };
    m_ui->lblLocalIP->setText(shown(localIP));
    m_ui->lblLocalMAC->setText(shown(localMAC));
    m_ui->lblGatewayIP->setText(shown(gatewayIP));
    m_ui->lblGatewayMAC->setText(shown(gatewayMAC));

    QStringList reasons;
    if (unknown(localIP)) {
        // Without an address of its own nothing else could be learnt either.
        reasons << tr("No network connection: this computer has no local address.");
    } else {
        if (unknown(localMAC))
            reasons << tr("The hardware address of this computer could not be read.");
        if (unknown(gatewayIP))
            reasons << tr("No gateway found: this computer has no default route.");
        else if (unknown(gatewayMAC))
            reasons << tr("The gateway did not tell its hardware address.");
    }
    m_ui->lblNetworkReason->setText(reasons.join(QLatin1Char('\n')));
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

void CustomerMainWindow::setServerStatus(ServerState state, const QString &text)
{
    const char *mark = RESOURCE_FAILED_MARK;
    const char *name = "error";
    if (state == ServerState::Testing) {
        name = "testing";
    } else if (state == ServerState::Ok) {
        mark = RESOURCE_COMPLETE_MARK;
        name = "ok";
    } else if (state == ServerState::Paused) {
        mark = RESOURCE_PAUSED_MARK;
        name = "paused";
    }
    m_ui->lblServerStatus->setText(text);
    m_ui->lblServerStatusIndicator->setPixmap(QPixmap(QString::fromLatin1(mark)));
    m_ui->lblServerStatus->setProperty(PROPERTY_STATE, QString::fromLatin1(name));
    // A property selector is matched when the style polishes the widget, not when it changes.
    style()->unpolish(m_ui->lblServerStatus);
    style()->polish(m_ui->lblServerStatus);
}

void CustomerMainWindow::setLaunchAllowed(bool allowed)
{
    m_launchAllowed = allowed;
    // A launch in progress keeps the entry disabled whatever the status says, so that no
    // second report is created while the first is still on its way.
    m_launchPrequalAction->setEnabled(allowed && !m_launchInProgress);
}
