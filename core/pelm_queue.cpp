// The test queue: acceptance, host lookup, the cost budget, priorities and pre-emption,
// dispatch to the launchers, acknowledgement of server requests, and killing running tests.
#include "pelm.h"

#include "bandwidth.h"
#include "catalogue.h"
#include "dns.h"
#include "icmpping.h"
#include "loadedlatency.h"
#include "natbindingstress.h"
#include "natbindingtimeout.h"
#include "netinfo.h"
#include "reversetraceroute.h"
#include "sipalg.h"
#include "tcp.h"
#include "traceroute.h"
#include "udpping.h"
#include "udpstream.h"

#include <QDebug>

QUuid Pelm::enqueueTestRequest(CommandRequest &request)
{
    if (m_queue.contains(request)
        || std::find(m_runningTests.cbegin(), m_runningTests.cend(), request)
            != m_runningTests.cend()) {
        qDebug().noquote() << "Test" << request.seriesCode().toString()
                           << "already enqueued or already running";
        return QUuid();
    }
    if (!Catalogue::isKnownTestType(request.request())) {
        if (!request.id().isEmpty())
            acknowledgeCommand(request.id(), CommandRequest::EXEC_ERROR);
        return QUuid();
    }
    if (m_queue.size() + m_hostLookupsInFlight >= MAX_QUEUE_LENGTH) {
        qWarning() << "The test queue is full: refusing" << request.fullCommand();
        if (!request.id().isEmpty())
            acknowledgeCommand(request.id(), CommandRequest::EXEC_ERROR);
        return QUuid();
    }

    request.setTestCode(QUuid::createUuid());
    const QString destination = request.arguments().split(QLatin1Char(' ')).first();

    const CommandRequest accepted = request;
    ++m_hostLookupsInFlight;
    QHostInfo::lookupHost(destination, this, [this, destination, accepted](const QHostInfo &info) {
        --m_hostLookupsInFlight;
        emit hostLookupFinished(destination, info, accepted);
    });
    return request.testCode();
}

QUuid Pelm::enqueueTestRequest(const QString &request, const QString &arguments,
    const QString &testNote, const QJsonObject &parameters, int priority)
{
    CommandRequest commandRequest(request, arguments, testNote);
    commandRequest.setPriority(priority);
    commandRequest.setParameters(parameters);
    commandRequest.setSeriesCode(QUuid::createUuid());
    return enqueueTestRequest(commandRequest);
}

void Pelm::onHostLookupFinished(
    QString destinationString, QHostInfo hostInfo, CommandRequest request)
{
    // A lookup that ends after the agent went into hibernation must not start a test.
    if (m_hibernating) {
        qDebug().noquote() << "Hibernating: dropping" << request.fullCommand()
                           << "after its host lookup";
        return;
    }
    if (!destinationString.isEmpty()) {
        request.setDestination(hostInfo);
        if (hostInfo.error() != QHostInfo::NoError) {
            qWarning().noquote() << QStringLiteral(
                "Error: Could not look up host: %1, test type: %2")
                                        .arg(destinationString, request.request());
        }
    }

    // Requests that already wait go first: an arrival starts at once only beside an empty queue,
    // or when it costs nothing and so takes no budget from them.
    const int cost = Catalogue::cost(request.request());
    if ((m_queue.isEmpty() || cost == 0) && cost + runningTestsCost() <= COST_BUDGET) {
        const bool started = executeTestRequest(request);
        acknowledgeTestRequest(request, started);
        return;
    }

    int index = 0;
    while (index < m_queue.size() && m_queue.at(index).priority() >= request.priority())
        ++index;
    acknowledgeTestRequest(request, true);
    request.setQueueInsertionTime(QDateTime::currentDateTimeUtc());
    m_queue.insert(index, request);

    // A request from the control channel pushes out running tests of lower priority when it
    // would fit without them. Tests that cost nothing are spared: killing them frees no budget
    // and only loses their results.
    if (request.priority() >= PREEMPTION_PRIORITY
        && runningTestsCostWithPriority(request.priority()) + cost <= COST_BUDGET) {
        QList<QUuid> lowerPriority;
        for (auto it = m_runningTests.cbegin(); it != m_runningTests.cend(); ++it) {
            if (it.value().priority() < request.priority()
                && Catalogue::cost(it.value().request()) > 0)
                lowerPriority.append(it.key());
        }
        for (const QUuid &testCode : qAsConst(lowerPriority))
            killRunningTest(testCode);
    }
    dispatchQueue();
}

bool Pelm::executeTestRequest(const CommandRequest &request)
{
    if (request.request().isEmpty()) {
        qDebug() << "Error - Invalid request.";
        return false;
    }

    const QUuid testCode = request.testCode();
    m_runningTests.insert(testCode, request);
    const QStringList parts = request.arguments().split(QLatin1Char(' '));
    const QString argument = parts.size() >= 2 ? parts.at(1) : QString();
    const QHostInfo destination = request.destination();
    const QString type = request.request();

    bool started = false;
    if (type == QLatin1String(Catalogue::TST_TRACEROUTE)) {
        started = handleTraceroute(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_NETINFO)) {
        handleNetworkInformation(testCode);
        started = true;
    } else if (type == QLatin1String(Catalogue::TST_ICMPPING)) {
        started = handleICMPPing(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_UDPPING)) {
        started = handleUDPPing(testCode, destination, argument);
    } else if (type == QLatin1String(Catalogue::TST_DNS)) {
        handleDNS(testCode, request.parameters());
        started = true;
    } else if (type == QLatin1String(Catalogue::TST_NATBINDINGTIMEOUT)) {
        started = handleNatBindingTimeout(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_NATBINDINSTRESS)) {
        started = handleNatBindingStress(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_SIPALG)) {
        started = handleSipAlg(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_UDPSTREAM)) {
        started = handleUDPStream(testCode, destination, argument);
    } else if (type == QLatin1String(Catalogue::TST_BANDWIDTH)) {
        started = handleBandwidth(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_REVERSETRACEROUTE)) {
        started = handleReverseTraceroute(testCode, destination);
    } else if (type == QLatin1String(Catalogue::TST_TCP)) {
        started = handleTCP(testCode, destination, argument);
    } else if (type == QLatin1String(Catalogue::TST_LOADEDLATENCY)) {
        started = handleLoadedLatency(testCode, destination);
    } else {
        qDebug().noquote() << "Pelm::executeTestRequest: Error - Unknown test request -"
                           << request.fullCommand();
    }

    if (!started) {
        m_runningTests.remove(testCode);
        dispatchQueue();
        return false;
    }
    // Found, not inserted: a run that has already been handled as finished must not come back
    // as a blank running entry.
    const auto running = m_runningTests.find(testCode);
    if (running != m_runningTests.end()) {
        running->setExecutionStartupTime(QDateTime::currentDateTimeUtc());
        emit sequenceStatusChanged(testCode,
            QStringLiteral("%1 %2").arg(Catalogue::displayName(type), request.arguments()),
            tr("Started"), request.testNote());
    }
    return true;
}

void Pelm::dispatchQueue()
{
    while (dequeueNextTestRequest()) { }
}

bool Pelm::dequeueNextTestRequest()
{
    if (m_queue.isEmpty())
        return false;
    if (runningTestsCost() + Catalogue::cost(m_queue.first().request()) > COST_BUDGET)
        return false;
    const CommandRequest next = m_queue.takeFirst();
    if (!executeTestRequest(next) && !next.id().isEmpty())
        acknowledgeCommand(next.id(), CommandRequest::EXEC_ERROR);
    return true;
}

void Pelm::acknowledgeTestRequest(CommandRequest &request, bool success) const
{
    if (request.id().isEmpty())
        return;
    QString state = request.type() == CommandRequest::TYPE_SCHEDULED && request.period() > 0
        ? CommandRequest::EXEC_PENDING
        : CommandRequest::EXEC_ACKNOWLEDGED;
    if (!success)
        state = CommandRequest::EXEC_ERROR;
    acknowledgeCommand(request.id(), state);
    request.setExecutionState(state);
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

namespace {

// Kills the first held test with the test code, in a map of tests or of inner maps.
template<typename Key, typename Test>
bool killIn(const QMap<Key, QSharedPointer<Test>> &tests, const QUuid &testCode)
{
    for (const auto &test : tests) {
        if (test->testCode() == testCode) {
            test->kill();
            return true;
        }
    }
    return false;
}

template<typename Key, typename Test>
bool killIn(const QMap<QUuid, QMap<Key, QSharedPointer<Test>>> &tests, const QUuid &testCode)
{
    for (const auto &inner : tests) {
        if (killIn(inner, testCode))
            return true;
    }
    return false;
}

template<typename Test>
void killAllIn(const QMap<QUuid, QSharedPointer<Test>> &tests)
{
    for (const auto &test : tests)
        test->kill();
}

template<typename Key, typename Test>
void killAllIn(const QMap<QUuid, QMap<Key, QSharedPointer<Test>>> &tests)
{
    for (const auto &inner : tests) {
        for (const auto &test : inner)
            test->kill();
    }
}

} // namespace

// Both kills walk copies: a killed test can finish at once, and its result handler edits the
// live maps.
void Pelm::killRunningTest(const QUuid &testCode)
{
    if (killIn(decltype(m_networkInformationTests)(m_networkInformationTests), testCode)
        || killIn(decltype(m_udpPingTests)(m_udpPingTests), testCode)
        || killIn(decltype(m_dnsTests)(m_dnsTests), testCode)
        || killIn(decltype(m_natBindingTimeoutTests)(m_natBindingTimeoutTests), testCode)
        || killIn(decltype(m_natBindingStressTests)(m_natBindingStressTests), testCode)
        || killIn(decltype(m_sipAlgTests)(m_sipAlgTests), testCode)
        || killIn(decltype(m_udpStreamTests)(m_udpStreamTests), testCode)
        || killIn(decltype(m_bandwidthTests)(m_bandwidthTests), testCode)
        || killIn(decltype(m_reverseTracerouteTests)(m_reverseTracerouteTests), testCode)
        || killIn(decltype(m_tcpTests)(m_tcpTests), testCode)
        || killIn(decltype(m_loadedLatencyTests)(m_loadedLatencyTests), testCode))
        return;
    m_tracerouteService->kill(testCode);
    m_icmpPingService->kill(testCode);
}

void Pelm::killRunningTests()
{
    killAllIn(decltype(m_networkInformationTests)(m_networkInformationTests));
    killAllIn(decltype(m_udpPingTests)(m_udpPingTests));
    killAllIn(decltype(m_dnsTests)(m_dnsTests));
    killAllIn(decltype(m_natBindingTimeoutTests)(m_natBindingTimeoutTests));
    killAllIn(decltype(m_natBindingStressTests)(m_natBindingStressTests));
    killAllIn(decltype(m_sipAlgTests)(m_sipAlgTests));
    killAllIn(decltype(m_udpStreamTests)(m_udpStreamTests));
    killAllIn(decltype(m_bandwidthTests)(m_bandwidthTests));
    killAllIn(decltype(m_reverseTracerouteTests)(m_reverseTracerouteTests));
    killAllIn(decltype(m_tcpTests)(m_tcpTests));
    killAllIn(decltype(m_loadedLatencyTests)(m_loadedLatencyTests));
    m_tracerouteService->killAll();
    m_icmpPingService->killAll();
}
