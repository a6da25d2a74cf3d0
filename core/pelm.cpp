// Construction, start-up and the status report.
#include "pelm.h"

#include "catalogue.h"
#include "icmpfactory.h"
#include "icmpping.h"
#include "resultoutbox.h"
#include "traceroute.h"

#include <QAuthenticator>
#include <QDebug>
#include <QNetworkAccessManager>
#include <QStandardPaths>
#include <QTimer>

#include <limits>

// Brings the controller up in two stages. The constructor creates the timers and connects them but
// starts none; createServices(), run by both init() and initForSingleTest(), then makes the pools,
// the access managers and the ICMP services and registers the test kinds with m_tests. init() goes
// on to the system code, the paused outbox, the kill switch and the status report timer, while
// initForSingleTest() stops after the services. Both return false when a service could not be
// created.
Pelm::Pelm(QSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
    , m_softwareUpdateTimer(new QTimer(this))
    , m_periodicTestingTimer(new QTimer(this))
    , m_controlChannelTimer(new QTimer(this))
    , m_killSwitchTimer(new QTimer(this))
    , m_inDepthTimer(new QTimer(this))
    , m_testDestinationsTimer(new QTimer(this))
    , m_uploadLogTimer(new QTimer(this))
{
    m_softwareUpdateTimer->setObjectName(QStringLiteral("softwareUpdateTimer"));
    m_periodicTestingTimer->setObjectName(QStringLiteral("periodicTestingTimer"));
    m_controlChannelTimer->setObjectName(QStringLiteral("controlChannelTimer"));
    m_killSwitchTimer->setObjectName(QStringLiteral("killSwitchTimer"));
    m_inDepthTimer->setObjectName(QStringLiteral("inDepthTimer"));
    m_testDestinationsTimer->setObjectName(QStringLiteral("testDestinationsTimer"));
    // The single-shot timers fire once per start() and have to be started again for another round;
    // the periodic test, control channel and kill switch timers keep Qt's default and repeat.
    m_softwareUpdateTimer->setSingleShot(true);
    m_testDestinationsTimer->setSingleShot(true);
    m_inDepthTimer->setSingleShot(true);
    m_uploadLogTimer->setObjectName(QStringLiteral("uploadLogTimer"));
    m_uploadLogTimer->setSingleShot(true);
    m_uploadLogTimer->setInterval(UPLOAD_LOG_WINDOW_MS);

    connect(m_softwareUpdateTimer, &QTimer::timeout, this, &Pelm::checkForSofwareUpdate);
    connect(m_periodicTestingTimer, &QTimer::timeout, this, &Pelm::runPeriodicTests);
    connect(
        m_controlChannelTimer, &QTimer::timeout, this, &Pelm::checkControlChannelForNewRequests);
    connect(m_killSwitchTimer, &QTimer::timeout, this, &Pelm::checkKillSwitch);
    connect(m_testDestinationsTimer, &QTimer::timeout, this, &Pelm::requestTestDestinationsUpdate);
    connect(m_inDepthTimer, &QTimer::timeout, this, &Pelm::tryInDepthTests);
    // Closes one log window: 1 gives "uploaded 1 result", 3 gives "uploaded 3 results". The
    // counter goes back to zero so that the next window counts only its own uploads.
    connect(m_uploadLogTimer, &QTimer::timeout, this, [this] {
        qInfo().noquote() << QStringLiteral("uploaded %1 result%2")
                                 .arg(m_uploadsUnlogged)
                                 .arg(m_uploadsUnlogged == 1 ? "" : "s");
        m_uploadsUnlogged = 0;
    });

    // hostLookupFinished carries a CommandRequest by value. A queued delivery copies it through
    // Qt's meta-type system, which drops the call with a warning if the type is not registered.
    qRegisterMetaType<CommandRequest>("CommandRequest");
    connect(this, &Pelm::hostLookupFinished, this, &Pelm::onHostLookupFinished);
}

// Members go in reverse declaration order: the running tests and queue first, the pools last;
// the QObject base then deletes the timers, services and access manager. Nothing is sent.
Pelm::~Pelm() = default;

bool Pelm::createServices()
{
    // The ranges start at 1 because the launchers take an identifier of 0 to mean that none could
    // be had.
    m_icmpIdentifierPool = std::make_unique<PortPool>(1, 65535);
    m_udpIdentifierPool = std::make_unique<PortPool>(1, 65535);
    m_natIdentifierPool = std::make_unique<PortPool>(1, 65535);

    // Turns off Qt's periodic polling of the network configurations. -1, the customary value,
    // makes Qt 5.15 try to start its poll timer with a negative interval and warn "Timers cannot
    // have negative intervals" at every start; the largest interval has the same effect quietly.
    qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(std::numeric_limits<int>::max()));

    m_networkAccessManager = new QNetworkAccessManager(this);
    m_controlAccessManager = new QNetworkAccessManager(this);
    m_networkAccessManager->setObjectName(QStringLiteral("networkAccessManager"));
    m_controlAccessManager->setObjectName(QStringLiteral("controlAccessManager"));
    for (QNetworkAccessManager *manager : {m_networkAccessManager, m_controlAccessManager}) {
        connect(manager, &QNetworkAccessManager::authenticationRequired, this,
            &Pelm::provideAuthentication);
    }

    // The pair holds the traceroute service first and the ping service second. Each is checked
    // before it is stored and connected, and one missing service fails the whole start-up.
    const auto services = ICMP::Factory::createNewServices(m_serviceFlag, this);
    if (!services.first) {
        qCritical() << "Failed to create TracerouteService";
        return false;
    }
    m_tracerouteService = services.first;
    connect(m_tracerouteService, &Traceroute::IService::testFinished, this,
        &Pelm::handleTracerouteFinished);
    if (!services.second) {
        qCritical() << "Failed to create ICMPPingService";
        return false;
    }
    m_icmpPingService = services.second;
    connect(
        m_icmpPingService, &ICMPPing::IService::testFinished, this, &Pelm::handleICMPPingFinished);

    // Has to come after the pools and both services exist: row.pool is a pointer to member that is
    // resolved to the raw pool here, and row.service reads the service pointers. Run earlier, both
    // would yield null. A row may have a pool and a service (ICMP ping) or neither (TCP).
    m_tests.clear();
    for (const Launcher &row : launchers()) {
        PortPool *pool = row.pool ? (this->*row.pool).get() : nullptr;
        if (row.service)
            m_tests.addServiceKind(QLatin1String(row.code), pool, row.service(*this));
        else
            m_tests.addKind(QLatin1String(row.code), pool);
    }
    return true;
}

bool Pelm::init()
{
    m_publishMappingAtWake = true;
    if (!createServices())
        return false;

    // The code is created once and kept in the settings, so later starts with the same settings
    // announce the same one. The signal goes out during init(), so a listener must be connected
    // before.
    if (!m_settings->contains(QStringLiteral("system_test_code"))) {
        const QString systemCode = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_settings->setValue(QStringLiteral("system_test_code"), systemCode);
    }
    emit systemCodeChanged(m_settings->value(QStringLiteral("system_test_code")).toString());

    setPeriodicTestingInterval(PERIODIC_TESTING_INTERVAL_S);
    setControlChannelCheckInterval(CONTROL_CHANNEL_INTERVAL_S);

    // The outbox asks the lambda for the address of a result type. Type "tcp" gives the base URL
    // followed by "tcp/"; nothing is put between the two, so the base has to bring its own closing
    // slash.
    m_resultOutbox = new ResultOutbox(
        QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
            + QStringLiteral("/outbox"),
        m_networkAccessManager,
        [this](const QString &type) {
            return QUrl(
                getResultIngesterBaseUrl() + QStringLiteral("%1/").arg(type), QUrl::TolerantMode);
        },
        this);
    // Held with everything else until the kill switch gives the all-clear.
    m_resultOutbox->setPaused(true);

    enableUpdateChecking(true);
    // The timer first fires after 60 s, so a check is also made right away below; otherwise the
    // paused outbox would wait that much longer for the all-clear.
    m_killSwitchTimer->start(KILL_SWITCH_INTERVAL_MS);
    m_killSwitchUrls = getKillSwitchUrls();
    checkKillSwitch();

    auto *statusReportTimer = new QTimer(this);
    statusReportTimer->setObjectName(QStringLiteral("statusReportTimer"));
    statusReportTimer->setInterval(STATUS_REPORT_INTERVAL_MS);
    connect(statusReportTimer, &QTimer::timeout, this, &Pelm::statusReport);
    statusReportTimer->start();

    qDebug().noquote() << "System Code:"
                       << m_settings->value(QStringLiteral("system_test_code")).toString();
    return true;
}

bool Pelm::initForSingleTest()
{
    // The outbox is not created in this mode and m_resultOutbox stays null, so code shared by both
    // modes must allow for that.
    m_uploadResults = false;
    return createServices();
}

void Pelm::statusReport()
{
    qDebug() << "***********************";
    qDebug() << "Status Report";
    qDebug() << "Scheduled Tests:" << m_scheduledCommands.size();
    qDebug() << "Waiting Tests:" << m_queue.size();
    qDebug() << "Running Tests:" << m_runningTests.size();
    qDebug() << "Running Tests Cost:" << runningTestsCostWithPriority(0);
    // Lists the kinds in the catalogue's order, not the launcher table's; a catalogue type without
    // a launcher is left out.
    for (const Catalogue::TestType &type : Catalogue::testTypes()) {
        if (const Launcher *row = launcher(QLatin1String(type.code)))
            qDebug() << row->pendingLabel << m_tests.pending(QLatin1String(type.code));
    }
}
