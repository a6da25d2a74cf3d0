// The test queue: acceptance, host lookup, the cost budget, priorities and pre-emption,
// dispatch to the launchers, acknowledgement of server requests, and killing running tests.
#include "pelm.h"

#include "catalogue.h"

#include <QDebug>

QUuid Pelm::enqueueTestRequest(CommandRequest &request)
{
    // While its host is looked up a request is neither queued nor running, but it is accepted:
    // a poll that lists it again in the meantime must not start it twice.
    if (m_queue.contains(request) || m_seriesInLookup.contains(request.seriesCode())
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
    if (m_queue.size() + m_seriesInLookup.size() >= MAX_QUEUE_LENGTH) {
        qWarning() << "The test queue is full: refusing" << request.fullCommand();
        if (!request.id().isEmpty())
            acknowledgeCommand(request.id(), CommandRequest::EXEC_ERROR);
        return QUuid();
    }

    request.setTestCode(QUuid::createUuid());
    const QString destination = request.arguments().split(QLatin1Char(' ')).first();

    const CommandRequest accepted = request;
    m_seriesInLookup.insert(accepted.seriesCode());
    QHostInfo::lookupHost(destination, this, [this, destination, accepted](const QHostInfo &info) {
        m_seriesInLookup.remove(accepted.seriesCode());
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

    // A request from the control channel that does not fit pushes out running tests of lower
    // priority when it would fit without them. One that fits only waits behind the queue's head
    // and kills nothing. Tests that cost nothing are spared: killing them frees no budget and
    // only loses their results.
    if (request.priority() >= PREEMPTION_PRIORITY && cost + runningTestsCost() > COST_BUDGET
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

    const Launcher *row = launcher(type);
    bool started = false;
    if (row) {
        started = row->start(*this, Launch {testCode, destination, argument, request.parameters()});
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
        // The run's code is the document's "run_code": the operator finds the result by it.
        const QString run = testCode.toString(QUuid::WithoutBraces);
        qInfo().noquote() << (request.arguments().isEmpty()
                ? QStringLiteral("%1 started (run %2)").arg(type, run)
                : QStringLiteral("%1 started (run %2, %3)").arg(type, run, request.arguments()));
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
    if (success)
        rememberRun(request, state);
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

void Pelm::killRunningTest(const QUuid &testCode)
{
    m_tests.kill(testCode);
}

void Pelm::killRunningTests()
{
    m_tests.killAll();
}
