#include "pelm.h"

#include "catalogue.h"

#include <QDebug>
#include <QNetworkAccessManager>
#include <QTimer>

#include <limits>

Pelm::Pelm(QSettings *settings, QObject *parent)
    : QObject(parent)
    , m_settings(settings)
{
    qRegisterMetaType<CommandRequest>("CommandRequest");
}

// Members go in reverse declaration order: the running tests and queue first, the pools last;
// the QObject base then deletes the timers, services and access manager. Nothing is sent.
Pelm::~Pelm() = default;

bool Pelm::init()
{
    m_publishMappingAtWake = true;

    m_icmpIdentifierPool = std::make_unique<PortPool>(1, 65535);
    m_udpIdentifierPool = std::make_unique<PortPool>(1, 65535);
    m_natIdentifierPool = std::make_unique<PortPool>(1, 65535);

    // Turns off Qt's periodic polling of the network configurations. -1, the customary value,
    // makes Qt 5.15 try to start its poll timer with a negative interval and warn "Timers cannot
    // have negative intervals" at every start; the largest interval has the same effect quietly.
    qputenv("QT_BEARER_POLL_TIMEOUT", QByteArray::number(std::numeric_limits<int>::max()));

    m_networkAccessManager = new QNetworkAccessManager(this);

    if (!m_settings->contains(QStringLiteral("system_test_code"))) {
        const QString systemCode = QUuid::createUuid().toString(QUuid::WithoutBraces);
        m_settings->setValue(QStringLiteral("system_test_code"), systemCode);
    }
    emit systemCodeChanged(m_settings->value(QStringLiteral("system_test_code")).toString());

    auto *statusReportTimer = new QTimer(this);
    statusReportTimer->setObjectName(QStringLiteral("statusReportTimer"));
    statusReportTimer->setInterval(STATUS_REPORT_INTERVAL_MS);
    connect(statusReportTimer, &QTimer::timeout, this, &Pelm::statusReport);
    statusReportTimer->start();

    qDebug() << "System Code:" << m_settings->value(QStringLiteral("system_test_code"));
    return true;
}

void Pelm::statusReport()
{
    qDebug() << "***********************";
    qDebug() << "Status Report";
    qDebug() << "Waiting Tests:" << m_queue.size();
    qDebug() << "Running Tests:" << m_runningTests.size();
    qDebug() << "Running Tests Cost:" << runningTestsCostWithPriority(0);
}

int Pelm::runningTestsCost()
{
    return runningTestsCostWithPriority(0);
}

int Pelm::runningTestsCostWithPriority(int priority)
{
    int cost = 0;
    for (const CommandRequest &request : qAsConst(m_runningTests)) {
        if (request.priority() >= priority)
            cost += Catalogue::cost(request.request());
    }
    return cost;
}
