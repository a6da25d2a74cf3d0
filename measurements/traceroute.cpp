#include "traceroute.h"

#include "commandrun.h"
#include "netutils.h"

#include <QJsonArray>
#include <QMetaObject>
#include <QTimer>
#include <QUrl>
#include <QtDebug>

#include <limits>

namespace {

bool isBlank(char character)
{
    return character == ' ' || character == '\t';
}

bool isNumberCharacter(char character)
{
    return (character >= '0' && character <= '9') || character == '.';
}

bool isDecimal(const QByteArray &word)
{
    if (word.isEmpty())
        return false;
    for (const char character : word) {
        if (character < '0' || character > '9')
            return false;
    }
    return true;
}

QString textOrAsterisk(const QByteArray &text)
{
    return text.isEmpty() ? QStringLiteral("*") : QString::fromLatin1(text);
}

} // namespace

namespace Traceroute {

CommandTest::CommandTest(const QHostAddress &destination, unsigned int maxHops,
    unsigned short probePort, int timeLimitMs, int pauseMs, const QUuid &testCode,
    const CommandTable &commandTable)
    : m_commandTable(commandTable)
    , m_destination(destination)
    , m_probePort(probePort)
    , m_testCode(testCode)
    , m_command(new CommandRun(commandTable.environment, this))
    , m_timeLimitMs(timeLimitMs)
    , m_limitTimer(new QTimer(this))
{
    Invocation invocation;
    invocation.maxHops = maxHops;
    invocation.probePort = probePort;
    invocation.pauseMs = pauseMs;
    invocation.destination = destination.toString();
    if (!SourceAddress::get().isNull())
        invocation.source = SourceAddress::get().toString();
    m_arguments = m_commandTable.buildArguments(invocation);

    m_limitTimer->setObjectName(QStringLiteral("tracerouteLimitTimer"));
    m_limitTimer->setInterval(m_timeLimitMs);
    m_limitTimer->setSingleShot(true);
    m_limitTimer->setTimerType(Qt::PreciseTimer);
    // Not through kill(): a trace cut short by the limit is not a killed one and reports the
    // hops printed so far.
    connect(m_limitTimer, &QTimer::timeout, this, &CommandTest::handleLimitTimeout);
    connect(m_command, &CommandRun::lineRead, this, &CommandTest::handleLine);
    connect(m_command, &CommandRun::ended, this, &CommandTest::handleCommandEnded);
}

void CommandTest::start()
{
    if (m_command->isRunning())
        return;
    beginRun();
    m_commandEnded = false;
    m_killed = false;
    m_command->start(m_commandTable.program, m_arguments);
    qDebug().noquote() << "Traceroute started:" << m_commandTable.program << m_arguments.join(' ');
    m_limitTimer->start();
}

void CommandTest::kill()
{
    if (deliverPendingReport())
        return;
    m_killed = true;
    if (m_command->isRunning())
        m_command->kill();
    else if (m_commandEnded)
        handleTracerouteFinished();
}

QUuid CommandTest::testCode() const
{
    return m_testCode;
}

void CommandTest::handleLine(const QByteArray &line)
{
    const int hops = m_path.size();
    parseLine(line);
    if (m_path.size() == hops)
        return;
    const int index = m_path.size() - 1;
    const TracerouteNode &node = m_path.at(index);
    if (node.address.isEmpty()) {
        reportProgress(QStringLiteral("hop %1: no answer").arg(node.depth));
    } else {
        reportProgress(QStringLiteral("hop %1: %2, %3 ms")
                           .arg(node.depth)
                           .arg(QString::fromLatin1(node.address))
                           .arg(node.roundTrip));
    }
    QJsonObject json;
    writeJson(json);
    reportPartial(json);
    if (node.address.isEmpty() || !node.hostName.isEmpty() || !m_commandTable.lookUpName)
        return;
    ++m_namesAwaited;
    m_commandTable.lookUpName(QString::fromLatin1(node.address), this,
        [this, index](const QString &name) { handleNameFound(index, name); });
}

void CommandTest::handleNameFound(int index, const QString &name)
{
    // A name that comes after the end stays out: the result has been reported.
    if (hasEnded() || index >= m_path.size())
        return;
    --m_namesAwaited;
    if (!name.isEmpty())
        m_path[index].hostName = QUrl::toAce(name);
    if (m_commandEnded && !awaitsNames())
        handleTracerouteFinished();
}

void CommandTest::handleCommandEnded()
{
    m_commandEnded = true;
    if (m_killed || !awaitsNames() || !m_limitTimer->isActive()) {
        handleTracerouteFinished();
        return;
    }
    qDebug().noquote().nospace() << "traceroute to " << m_destination.toString()
                                 << " waits for the names of " << m_namesAwaited << " hops";
}

void CommandTest::handleLimitTimeout()
{
    // Still probing: what was printed counts. Still looking up names: the hops without one keep
    // their address.
    if (m_command->isRunning())
        m_command->stop();
    else
        handleTracerouteFinished();
}

void CommandTest::handleTracerouteFinished()
{
    if (!endRun())
        return;
    qDebug().noquote().nospace() << "traceroute finished for: " << m_destination.toString() << ":"
                                 << m_probePort;
    m_limitTimer->stop();
    const bool success = !m_killed;
    reportLater([this, success] { emit testFinished(m_destination, m_probePort, success); });
}

// A hop line: depth, host name, address in parentheses, round trip, e.g.
// " 3  gw.example.net (203.0.113.1)  12.345 ms"; without name lookups the address alone,
// " 3  203.0.113.1  12.345 ms"; or an unanswered hop " 4  *".
void CommandTest::parseLine(const QByteArray &line)
{
    const int length = line.size();
    int position = 0;
    while (position < length && isBlank(line.at(position)))
        ++position;
    int wordEnd = position;
    while (wordEnd < length && !isBlank(line.at(wordEnd)))
        ++wordEnd;
    if (wordEnd >= length)
        return;
    // Linux's traceroute prints its header line ("traceroute to …") on standard output too.
    const QByteArray depthWord = line.mid(position, wordEnd - position);
    bool depthValid = false;
    const int depth = depthWord.toInt(&depthValid, 10);
    if (!isDecimal(depthWord) || !depthValid)
        return;

    position = wordEnd;
    while (position < length && isBlank(line.at(position)))
        ++position;
    if (position >= length)
        return;
    if (line.at(position) == '*') {
        TracerouteNode node;
        node.depth = depth;
        m_path.append(node);
        return;
    }

    wordEnd = position;
    while (wordEnd < length && !isBlank(line.at(wordEnd)))
        ++wordEnd;
    if (wordEnd >= length)
        return;
    const QByteArray word = line.mid(position, wordEnd - position);
    int afterWord = wordEnd;
    while (afterWord < length && isBlank(line.at(afterWord)))
        ++afterWord;

    QByteArray hostName;
    QByteArray address;
    int numberStart = wordEnd;
    if (afterWord < length && line.at(afterWord) == '(') {
        const int closing = line.indexOf(')', afterWord + 1);
        if (closing < 0)
            return;
        hostName = word;
        address = line.mid(afterWord + 1, closing - afterWord - 1);
        numberStart = closing + 1;
    } else {
        // Probed without name lookups, the hop is its address alone.
        if (QHostAddress(QString::fromLatin1(word)).isNull())
            return;
        address = word;
    }

    while (numberStart < length && !isNumberCharacter(line.at(numberStart)))
        ++numberStart;
    if (numberStart >= length)
        return;
    int numberEnd = numberStart;
    while (numberEnd < length && isNumberCharacter(line.at(numberEnd)))
        ++numberEnd;
    if (numberEnd >= length)
        return;
    // A lone '.' or a second decimal point is no time.
    bool roundTripValid = false;
    const double roundTrip
        = line.mid(numberStart, numberEnd - numberStart).toDouble(&roundTripValid);
    if (!roundTripValid)
        return;

    TracerouteNode node;
    node.address = address;
    node.hostName = hostName;
    node.roundTrip = NetUtils::roundedMilliseconds(roundTrip, std::numeric_limits<int>::max());
    node.depth = depth;
    m_path.append(node);
}

void CommandTest::writeJson(QJsonObject &json) const
{
    QJsonArray nodes;
    for (const TracerouteNode &node : m_path) {
        QJsonObject object;
        object.insert(QStringLiteral("node_address"), textOrAsterisk(node.address));
        // A hop without a name, or whose name did not come within the limit, goes by its
        // address, as traceroute writes it.
        object.insert(QStringLiteral("node_hostname"),
            textOrAsterisk(node.hostName.isEmpty() ? node.address : node.hostName));
        // "attained" is true for every node, unanswered ones too: an answer is a node whose
        // address is not "*".
        object.insert(QStringLiteral("attained"), true);
        object.insert(QStringLiteral("rtt"), node.roundTrip);
        object.insert(QStringLiteral("depth"), node.depth);
        nodes.append(object);
    }
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("nodes"), nodes);
    json.insert(QStringLiteral("nodes_count"), nodes.size());
    json.insert(QStringLiteral("protocol"), QStringLiteral("UDP"));
}

QString CommandTest::currentPathToString() const
{
    QString text;
    for (const TracerouteNode &node : m_path) {
        const QByteArray name = !node.hostName.isEmpty() ? node.hostName : node.address;
        text += QStringLiteral("%1 %2 (%3) %4 ms %5\n")
                    .arg(node.depth)
                    .arg(textOrAsterisk(name), textOrAsterisk(node.address))
                    .arg(node.roundTrip)
                    .arg(m_probePort);
    }
    return text;
}

SingleCommandService::SingleCommandService(unsigned short basePort, QObject *parent,
    int timeLimitMs, int pauseMs, const CommandTable &commandTable)
    : IService(parent)
    , m_basePort(basePort)
    , m_timeLimitMs(timeLimitMs)
    , m_pauseMs(pauseMs)
    , m_commandTable(commandTable)
{
    // The probe port's type in the finished signals, for queued connections and signal spies.
    qRegisterMetaType<uint16_t>("uint16_t");
}

SingleCommandService::~SingleCommandService()
{
    // The tests go by deleteLater, which never comes once the event loop has ended: stop their
    // processes now rather than leave them running after the agent.
    killAll();
}

void SingleCommandService::traceHost(
    const QUuid &testCode, const QHostAddress &host, unsigned int maxHops)
{
    const QString key = host.toString();
    uint16_t probePort = m_basePort;
    const auto running = m_runningTraces.constFind(key);
    if (running != m_runningTraces.constEnd() && !running->isEmpty()) {
        probePort = static_cast<uint16_t>(running->lastKey() + 1);
        if (probePort >= TRACE_PROBE_PORT_LIMIT) {
            qDebug() << "TracerouteServiceSingleCommand::traceHost - Hold on, too many traces for "
                        "this host.";
            // The controller counts the request as running until it hears of its end, so it
            // must hear of it; posted, because it is still inside its launcher now.
            QMetaObject::invokeMethod(
                this, [this, testCode]() { emit testFinished(testCode, QJsonObject(), false); },
                Qt::QueuedConnection);
            return;
        }
    }

    QSharedPointer<CommandTest> test(new CommandTest(host, maxHops, probePort, m_timeLimitMs,
                                         m_pauseMs, testCode, m_commandTable),
        &QObject::deleteLater);
    m_runningTraces[key].insert(probePort, test);
    connect(test.data(), &CommandTest::testFinished, this,
        &SingleCommandService::handleTracerouteFinished);
    test->start();
}

int SingleCommandService::runningTracesCount() const
{
    return m_runningTraces.size();
}

void SingleCommandService::killAll()
{
    CommandRuns::killAll(m_runningTraces);
}

void SingleCommandService::kill(const QUuid &testCode)
{
    CommandRuns::killFirst(m_runningTraces, testCode);
}

QList<uint16_t> SingleCommandService::probePorts(const QHostAddress &host) const
{
    return m_runningTraces.value(host.toString()).keys();
}

void SingleCommandService::handleTracerouteFinished(
    QHostAddress host, uint16_t basePort, bool success)
{
    const QString key = host.toString();
    // Released at the end of this slot; its deleter is deleteLater.
    QSharedPointer<CommandTest> test;
    const auto byPort = m_runningTraces.find(key);
    if (byPort != m_runningTraces.end())
        test = byPort->take(basePort);
    if (!test) {
        qDebug().noquote().nospace()
            << "traceroute finished for " << key << ":" << basePort << ", which is not running";
        return;
    }
    QJsonObject json;
    if (success)
        test->writeJson(json);
    emit testFinished(test->testCode(), json, success);
    qDebug().noquote() << test->currentPathToString();

    // Looked up afresh: a receiver of the signal may have started another trace.
    const auto remaining = m_runningTraces.find(key);
    if (remaining != m_runningTraces.end() && remaining->isEmpty()) {
        qDebug().noquote() << "Removing traceroute map entry for" << key;
        m_runningTraces.remove(key);
    }
}

} // namespace Traceroute
