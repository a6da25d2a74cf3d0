/*
 * Runs the system's ping command as a child process and turns the lines it prints into JSON
 * results. SingleCommandService keeps each CommandTest in a map by test code and identifier; the
 * test's finish signal makes the service drop the entry and pass the result on. Within a test,
 * output lines go to parseLine() and the process's end goes to handlePingFinished(). Two sets of
 * figures are kept apart: those of the echo-reply lines feed the progress and partialJson(), those
 * of the closing summary feed writeJson().
 */
#include "icmpping.h"

#include "commandrun.h"
#include "netutils.h"
#include "runfailure.h"

#include <QList>
#include <QRegularExpressionMatch>
#include <QTimer>
#include <QtDebug>

#include <algorithm>
#include <limits>

namespace ICMPPing {

// The argument list is built once, here, so a source address that changes between construction and
// run() is not picked up.
CommandTest::CommandTest(const QUuid &testCode, const QHostAddress &destination, int count,
    int intervalMs, unsigned short identifier, int timeLimitMs, int timeToLive, QObject *parent,
    const CommandTable &commandTable)
    : TestBase(parent)
    , m_commandTable(commandTable)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_identifier(identifier)
    , m_command(new CommandRun(commandTable.environment, this))
    , m_progressTimer(new QTimer(this))
{
    // Raised before the invocation is filled in, so the command line carries the corrected value:
    // 20 becomes 100, 250 stays.
    if (intervalMs < PING_MINIMUM_INTERVAL_MS) {
        qWarning().nospace() << "OSXCommandTest: probe interval (" << intervalMs
                             << "ms) cannot be less than 100ms, increasing to 100ms";
        intervalMs = PING_MINIMUM_INTERVAL_MS;
    }
    Invocation invocation;
    invocation.count = count;
    invocation.intervalMs = intervalMs;
    invocation.timeLimitMs = timeLimitMs;
    invocation.timeToLive = timeToLive;
    invocation.destination = destination.toString();
    if (!SourceAddress::get().isNull())
        invocation.source = SourceAddress::get().toString();
    m_arguments = m_commandTable.buildArguments(invocation);
    m_progressTimer->setObjectName(QStringLiteral("pingProgressTimer"));
    m_progressTimer->setInterval(PING_PROGRESS_INTERVAL_MS);
    connect(m_progressTimer, &QTimer::timeout, this, &CommandTest::handleProgressTimeout);
    connect(m_command, &CommandRun::lineRead, this,
        [this](const QByteArray &line) { parseLine(QString::fromLatin1(line)); });
    connect(m_command, &CommandRun::ended, this, &CommandTest::handlePingFinished);
}

bool CommandTest::run()
{
    // Refused before beginRun(), so that a second call leaves the state of the run in progress
    // alone.
    if (m_command->isRunning())
        return false;
    beginRun();
    reportProgress(QStringLiteral("running %1 %2")
                       .arg(m_commandTable.program, m_arguments.join(QLatin1Char(' '))));
    m_command->start(m_commandTable.program, m_arguments);
    qDebug().noquote() << "ICMP Ping started:" << m_commandTable.program << m_arguments.join(' ');
    m_clock.start();
    m_progressTimer->start();
    return true;
}

void CommandTest::kill()
{
    if (deliverPendingReport())
        return;
    m_command->kill();
}

QUuid CommandTest::testCode() const
{
    return m_testCode;
}

void CommandTest::handleProgressTimeout()
{
    // Adding 500 rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
    const QString elapsed = QString::number((m_clock.elapsed() + 500) / 1000);
    reportPartial(partialJson());
    // Until the first reply m_lastReplyMs is still its initial 0, which would read like a measured
    // time.
    if (m_replies == 0) {
        reportProgress(QStringLiteral("%1 s: no echo reply yet").arg(elapsed));
        return;
    }
    reportProgress(
        QStringLiteral("%1 s: %2 echo replies, the last %3 ms")
            .arg(elapsed, QString::number(m_replies), QString::number(m_lastReplyMs, 'g', 4)));
}

void CommandTest::handlePingFinished()
{
    // Past this point the finish is handled once; when endRun() returns false nothing more is
    // reported.
    if (!endRun())
        return;
    m_progressTimer->stop();
    qDebug().noquote() << "ICMP Ping finished for:" << m_destination.toString();
    QJsonObject json = writeJson();
    // Only a kill makes a run unsuccessful. A run that ended by itself without a single reply
    // still counts as a success and carries a failure reason in its JSON instead.
    const bool success = !m_command->killed();
    // Nothing came back: the 0-of-N run is posted, with the reason.
    if (success && m_received == 0) {
        // The summary tells the two cases apart: 0 sent, or no summary at all, gives UNREACHABLE;
        // 150 sent and 0 received gives NO_ANSWER.
        RunFailure::mark(json,
            m_transmitted == 0 ? QLatin1String(RunFailure::UNREACHABLE)
                               : QLatin1String(RunFailure::NO_ANSWER));
    }
    // The lambda holds copies of the JSON and the flag, so the report shows the figures as they
    // stood at the process's end.
    reportLater(
        [this, json, success] { emit testFinished(m_testCode, m_identifier, json, success); });
}

// Tries the reply, counts and round-trip patterns in that order; the first match takes the line,
// and a line matching none is ignored.
void CommandTest::parseLine(const QString &line)
{
    // An empty pattern would match every line.
    const QRegularExpressionMatch reply = m_commandTable.replyPattern.pattern().isEmpty()
        ? QRegularExpressionMatch()
        : m_commandTable.replyPattern.match(line);
    if (reply.hasMatch()) {
        const double roundTrip = NetUtils::boundedMilliseconds(
            reply.captured(2).toDouble(), std::numeric_limits<int>::max());
        // The first reply sets the minimum, since the initial 0 would otherwise win every
        // comparison. This relies on m_replies being incremented only afterwards.
        m_replyMinimumMs = m_replies == 0 ? roundTrip : std::min(m_replyMinimumMs, roundTrip);
        m_replyMaximumMs = std::max(m_replyMaximumMs, roundTrip);
        m_replySumMs += roundTrip;
        m_lastReplyMs = roundTrip;
        ++m_replies;
        // Makes the sequence number zero-based: with a firstSequence of 1, a printed 5 is stored
        // as 4. Taking the maximum keeps a late, out-of-order reply from lowering it.
        m_lastSequence = std::max(m_lastSequence,
            NetUtils::boundedCount(reply.captured(1)) - m_commandTable.firstSequence);
        return;
    }
    const QRegularExpressionMatch counts = m_commandTable.countsPattern.match(line);
    if (counts.hasMatch()) {
        m_transmitted = NetUtils::boundedCount(counts.captured(1));
        m_received = NetUtils::boundedCount(counts.captured(2));
        return;
    }
    const QRegularExpressionMatch roundTrip = m_commandTable.roundTripPattern.match(line);
    if (roundTrip.hasMatch()) {
        // The captures are minimum, average, maximum and deviation, in that order. The extremes
        // are stored as whole milliseconds, the other two as doubles.
        m_minimumRoundTrip = int(NetUtils::roundedMilliseconds(
            roundTrip.captured(1).toDouble(), std::numeric_limits<int>::max()));
        m_averageRoundTrip = NetUtils::boundedMilliseconds(
            roundTrip.captured(2).toDouble(), std::numeric_limits<int>::max());
        m_maximumRoundTrip = int(NetUtils::roundedMilliseconds(
            roundTrip.captured(3).toDouble(), std::numeric_limits<int>::max()));
        m_roundTripDeviation = NetUtils::boundedMilliseconds(
            roundTrip.captured(4).toDouble(), std::numeric_limits<int>::max());
    }
}

// Uses the summary figures alone: 150 sent and 147 received give a loss ratio of 3 / 150 = 0.02.
// Round trips stay 0 when no round-trip line was printed.
QJsonObject CommandTest::writeJson() const
{
    QJsonObject json;
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("transmitted_count"), m_transmitted);
    json.insert(QStringLiteral("received_count"), m_received);
    // Without a summary line this is 0/0: not a number, which the JSON writer writes as null.
    json.insert(QStringLiteral("loss_ratio"),
        (m_transmitted - m_received) / static_cast<double>(m_transmitted));
    json.insert(QStringLiteral("rtt_min"), m_minimumRoundTrip);
    json.insert(QStringLiteral("rtt_avg"), m_averageRoundTrip);
    json.insert(QStringLiteral("rtt_max"), m_maximumRoundTrip);
    json.insert(QStringLiteral("rtt_stddev"), m_roundTripDeviation);
    return json;
}

// Estimates the sent count from the highest sequence seen: replies 0, 1, 2 and 4 give 5 sent, 4
// received and a loss ratio of 0.2. Duplicate replies can push m_replies above that estimate;
// taking the larger value keeps the ratio from going negative. Before any reply both counts are 0
// and the ratio is 0/0.
QJsonObject CommandTest::partialJson() const
{
    // The last request may still be on its way: at least as many were sent as came back.
    const int transmitted = std::max(m_lastSequence + 1, m_replies);
    QJsonObject json;
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("transmitted_count"), transmitted);
    json.insert(QStringLiteral("received_count"), m_replies);
    json.insert(
        QStringLiteral("loss_ratio"), (transmitted - m_replies) / static_cast<double>(transmitted));
    json.insert(QStringLiteral("rtt_min"),
        qint64(NetUtils::roundedMilliseconds(m_replyMinimumMs, std::numeric_limits<int>::max())));
    json.insert(QStringLiteral("rtt_avg"), m_replies > 0 ? m_replySumMs / m_replies : 0.0);
    json.insert(QStringLiteral("rtt_max"),
        qint64(NetUtils::roundedMilliseconds(m_replyMaximumMs, std::numeric_limits<int>::max())));
    return json;
}

SingleCommandService::SingleCommandService(
    QObject *parent, int count, int timeLimitMs, const CommandTable &commandTable)
    : IService(parent)
    , m_count(count)
    , m_timeLimitMs(timeLimitMs)
    , m_commandTable(commandTable)
{
    // The identifier's type in the finished signals, for queued connections and signal spies.
    qRegisterMetaType<uint16_t>("uint16_t");
}

SingleCommandService::~SingleCommandService()
{
    // The tests go by deleteLater, which never comes once the event loop has ended: stop their
    // processes now rather than leave them running after the agent.
    killAll();
}

bool SingleCommandService::pingHost(QUuid testCode, QHostAddress host, unsigned short identifier)
{
    // The test gets no QObject parent because the shared pointer owns it; a parent would be a
    // second owner.
    QSharedPointer<CommandTest> test(
        new CommandTest(testCode, host, m_count, PING_INTERVAL_MS, identifier, m_timeLimitMs,
            PING_TIME_TO_LIVE, nullptr, m_commandTable),
        &QObject::deleteLater);

    // Creates the missing map levels on the way, so a null pointer here means that no run is held
    // under these keys.
    QSharedPointer<CommandTest> &stored = m_runningPings[testCode][identifier];
    // A run replaced under the same two keys must not take its successor's entry with it
    // when it ends.
    if (stored)
        disconnect(stored.data(), nullptr, this, nullptr);
    // Releases a replaced test, if there was one, through its deleter.
    stored = test;
    // Connected before run(), so that no finish can be missed.
    connect(
        test.data(), &CommandTest::testFinished, this, &SingleCommandService::handlePingFinished);

    if (test->run())
        return true;
    m_runningPings.remove(testCode);
    return false;
}

int SingleCommandService::runningPingCount() const
{
    return m_runningPings.size();
}

void SingleCommandService::killAll()
{
    CommandRuns::killAll(m_runningPings);
}

void SingleCommandService::kill(const QUuid &testCode)
{
    CommandRuns::killFirst(m_runningPings, testCode);
}

void SingleCommandService::handlePingFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    // Releasing the test here is safe: its deleter is deleteLater.
    QMap<uint16_t, QSharedPointer<CommandTest>> &byIdentifier = m_runningPings[testCode];
    byIdentifier.remove(identifier);
    // An empty inner map left behind would keep runningPingCount() counting a test code with no
    // runs. The removal leaves byIdentifier dangling, so it must not be used below.
    if (byIdentifier.isEmpty())
        m_runningPings.remove(testCode);
    // Emitted last, so that a receiver which asks for the count or starts the same ping again
    // finds this run already gone.
    emit testFinished(testCode, identifier, logData, success);
}

} // namespace ICMPPing
