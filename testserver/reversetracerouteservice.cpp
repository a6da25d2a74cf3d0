/*
 * Takes a TCP connection, reads one short request for a hop number, runs a traceroute toward the
 * client and answers with the router found at that hop. handleRequest() serves from m_cache, joins
 * a run already under way to the same address, or starts one; endRun() then answers those waiting.
 * m_connections and m_runs mirror the places taken in m_connectionLimit and m_runLimit, so what
 * leaves a container must give its place back once. A sweep timer enforces the time limits and
 * empties the cache. Handlers find their socket or process through sender(), so they work only as
 * slots.
 */
#include "reversetracerouteservice.h"

#include "reversetraceroutewire.h"

#include <QRegularExpression>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <cmath>

namespace {
// The time limits below are checked at this interval, so a connection or run may outlast its limit
// by about a second.
constexpr int REVERSE_SWEEP_MS = 1000;
constexpr int REVERSE_MAX_HOP = 255;
// A day: more than any round trip a traceroute waits for.
constexpr double REVERSE_MAX_RTT_MS = 86400000.0;
// Refused connections get their refusal and close; beyond this many still closing, a new one
// is only reset.
constexpr int REVERSE_MAX_REFUSING = 64;

QString describe(QTcpSocket *socket)
{
    return TestService::endpointText(socket->peerAddress(), socket->peerPort());
}
} // namespace

ReverseTracerouteService::ReverseTracerouteService(
    quint16 port, const QString &program, int cacheSeconds, QObject *parent)
    : TestService(
        QStringLiteral("reversetraceroute"), QStringLiteral("--reversetraceroute-port"), parent)
    , m_port(port)
    , m_program(program)
    , m_cacheSeconds(cacheSeconds)
    , m_sweepTimer(new QTimer(this))
    , m_connectionLimit({REVERSE_MAX_CONNECTIONS, 0, REVERSE_MAX_CONNECTIONS_PER_ADDRESS, 1})
    , m_runLimit({REVERSE_MAX_RUNS, REVERSE_MAX_RUNS_PER_PREFIX, 1, 0})
{
    m_sweepTimer->setObjectName(QStringLiteral("reverseTracerouteSweepTimer"));
    m_sweepTimer->setInterval(REVERSE_SWEEP_MS);
    connect(m_sweepTimer, &QTimer::timeout, this, &ReverseTracerouteService::handleSweep);
    m_clock.start();
}

ReverseTracerouteService::~ReverseTracerouteService()
{
    for (auto it = m_connections.keyBegin(); it != m_connections.keyEnd(); ++it)
        (*it)->disconnect(this);
    for (const Run &run : qAsConst(m_runs)) {
        // waitForFinished() emits finished() from inside this loop. Still connected, it would lead
        // to endRun(), which takes the run out of the container being walked.
        run.process->disconnect(this);
        run.process->kill();
        run.process->waitForFinished(1000);
    }
}

// Numeric output, one probe per hop, two seconds of waiting for each. The parser depends on -n: it
// knows a router by a token that reads as an address, and a host name would leave the hop
// unanswered.
QStringList ReverseTracerouteService::tracerouteArguments()
{
    return {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-w"),
        QStringLiteral("2")};
}

ReverseTracerouteService::Path ReverseTracerouteService::parseTraceroute(
    const QByteArray &output, const QHostAddress &target)
{
    static const QRegularExpression hopLine(QStringLiteral("^\\s*(\\d+)\\s+(.*)$"));
    static const QRegularExpression space(QStringLiteral("\\s+"));
    Path path;
    const QList<QByteArray> lines = output.split('\n');
    for (const QByteArray &rawLine : lines) {
        const QRegularExpressionMatch match = hopLine.match(QString::fromLatin1(rawLine));
        if (!match.hasMatch())
            continue;
        const int number = match.captured(1).toInt();
        // A number too large for an int converts to 0 and is skipped here as well. The upper bound
        // also keeps a stray number from growing the list.
        if (number < 1 || number > REVERSE_MAX_HOP)
            continue;
        // A hop line lists its probes: "*" for one without answer, else the address of the
        // router that answered and the round trip ("10.0.0.1  0.123 ms"), perhaps with flags
        // such as "!H". The first answered probe speaks for the hop.
        const QStringList tokens = match.captured(2).split(space, Qt::SkipEmptyParts);
        Hop hop;
        // Looks for the first token that is an address. With none, as on a line of "*", the hop is
        // stored as unanswered and still counts toward the length of the path.
        for (int i = 0; i < tokens.size(); ++i) {
            const QHostAddress address(tokens.at(i));
            if (address.isNull())
                continue;
            hop.answered = true;
            hop.node = address;
            // Stays 0 if no number followed by "ms" comes after the address.
            hop.rttMs = 0;
            for (int j = i + 1; j + 1 < tokens.size(); ++j) {
                bool isNumber = false;
                const double ms = tokens.at(j).toDouble(&isNumber);
                if (isNumber && tokens.at(j + 1) == QLatin1String("ms")) {
                    // Clamped before the conversion: a time out of range (or "inf", "nan") is
                    // no round trip, and rounding it to an integer would be undefined.
                    hop.rttMs = std::isfinite(ms) ? qRound64(qBound(0.0, ms, REVERSE_MAX_RTT_MS))
                                                  : qint64(REVERSE_MAX_RTT_MS);
                    break;
                }
            }
            break;
        }
        // Grows only. Hop numbers left out of the output become unanswered entries in between.
        if (path.hops.size() < number)
            path.hops.resize(number);
        path.hops[number - 1] = hop;
        if (hop.answered && hop.node == target) {
            // Anything listed beyond the target is cut off, so the last entry is the target
            // itself; buildAnswer() relies on that.
            path.hops.resize(number);
            path.reachedTarget = true;
            break;
        }
    }
    return path;
}

// An empty result means there is nothing to say about that hop. On a path that reached its target
// at hop 5, a request for hop 9 gets the entry of hop 5 under the number 9; had the path ended at
// 5 without reaching it, the result would be empty.
QByteArray ReverseTracerouteService::buildAnswer(const Path &path, quint8 hop, quint32 target)
{
    if (hop == 0)
        return QByteArray();
    const Hop *found = nullptr;
    if (hop <= path.hops.size())
        found = &path.hops.at(hop - 1);
    else if (path.reachedTarget)
        found = &path.hops.last(); // beyond the target the path stays at the target
    if (!found || !found->answered)
        return QByteArray();
    return ReverseTracerouteWire::buildAnswer(
        hop, {found->node.toIPv4Address(), target, found->rttMs});
}

bool ReverseTracerouteService::listen(const QHostAddress &address, QString *error)
{
    m_server = new QTcpServer(this);
    if (!listenTcp(m_server, address, m_port, error))
        return false;
    connect(
        m_server, &QTcpServer::newConnection, this, &ReverseTracerouteService::handleNewConnection);
    return true;
}

QVector<ServiceEndpoint> ReverseTracerouteService::endpoints() const
{
    return {{m_server->serverAddress(), m_server->serverPort(), QStringLiteral("tcp")}};
}

// Starting a running QTimer begins its interval anew, so connections arriving more often than once
// a second would put the sweep off without end. Hence the check.
void ReverseTracerouteService::startSweep()
{
    if (!m_sweepTimer->isActive())
        m_sweepTimer->start();
}

void ReverseTracerouteService::handleNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        countIn(0);
        const QHostAddress address = plainAddress(socket->peerAddress());
        const ClientLimit::Outcome outcome = m_connectionLimit.tryTake(address, socket->peerPort());
        if (outcome != ClientLimit::Outcome::Taken) {
            refuse(ClientLimit::cause(outcome),
                QStringLiteral("refused a connection from %1: %2 connections open, %3 from its "
                               "address")
                    .arg(describe(socket))
                    .arg(m_connectionLimit.held())
                    .arg(m_connectionLimit.heldByAddress(address)));
            refuseBusy(socket, 0);
            continue;
        }
        Connection connection;
        // Kept with the connection because the limit has to get back the same address and port it
        // was given, and a closed socket no longer reports them.
        connection.address = address;
        connection.port = socket->peerPort();
        connection.sinceMs = m_clock.elapsed();
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, &ReverseTracerouteService::handleReadyRead);
        connect(
            socket, &QTcpSocket::disconnected, this, &ReverseTracerouteService::handleDisconnected);
        startSweep();
    }
}

void ReverseTracerouteService::handleReadyRead()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    auto found = m_connections.find(socket);
    // The socket is no longer tracked, or there is no sender at all; what it still sends is thrown
    // away.
    if (found == m_connections.end()) {
        if (socket)
            socket->readAll();
        return;
    }
    Connection &connection = *found;
    if (connection.waiting
        || connection.request.size() >= ReverseTracerouteWire::REVERSE_REQUEST_SIZE) {
        // One request per connection; anything after it is not looked at.
        socket->readAll();
        return;
    }
    // Reads no more than is missing, so the request grows to exactly its size even when it comes
    // in several segments.
    const QByteArray part
        = socket->read(ReverseTracerouteWire::REVERSE_REQUEST_SIZE - connection.request.size());
    countIn(quint64(part.size()), 0);
    connection.request += part;
    // Has to stay the last step: handleRequest() may remove the entry that the connection
    // reference points to.
    if (connection.request.size() == ReverseTracerouteWire::REVERSE_REQUEST_SIZE)
        handleRequest(socket, connection);
}

// The checks run from cheap to costly: a valid hop, an IPv4 peer, a fresh cache entry, a run to
// join, and last a new process. The target is the peer's own address; the request chooses nothing
// but the hop.
void ReverseTracerouteService::handleRequest(QTcpSocket *socket, Connection &connection)
{
    const quint8 hop = ReverseTracerouteWire::requestedHop(connection.request);
    if (hop == 0) {
        refuse("malformed",
            QStringLiteral("closed a connection from %1 that sent no request")
                .arg(describe(socket)));
        drop(socket);
        return;
    }
    bool isIpv4 = false;
    const quint32 target = socket->peerAddress().toIPv4Address(&isIpv4);
    if (!isIpv4) {
        refuse("ipv6",
            QStringLiteral("closed a connection from %1: the answer has room for IPv4 "
                           "addresses only")
                .arg(describe(socket)));
        drop(socket);
        return;
    }
    qDebug().noquote()
        << QStringLiteral("reversetraceroute: %1 asks for hop %2").arg(describe(socket)).arg(hop);
    const auto cached = m_cache.constFind(target);
    // With 60 cache seconds, a path finished at 1000 ms is served up to 60999 ms. With 0 the test
    // fails at once and the path is traced again.
    if (cached != m_cache.constEnd()
        && m_clock.elapsed() - cached->finishedMs < qint64(m_cacheSeconds) * 1000) {
        answer(socket, hop, target, cached->path);
        return;
    }
    const auto running = m_runs.find(target);
    if (running != m_runs.end()) {
        // A waiting connection is exempt from the request timeout in handleSweep(); from here the
        // run's own limit ends the wait.
        connection.waiting = true;
        running->waiters.append(qMakePair(socket, hop));
        return;
    }
    const ClientLimit::Outcome outcome = m_runLimit.tryTake(QHostAddress(target), 0);
    if (outcome != ClientLimit::Outcome::Taken) {
        refuse(ClientLimit::cause(outcome),
            QStringLiteral("refused a connection from %1: %2 traceroutes running, %3 toward its "
                           "network")
                .arg(describe(socket))
                .arg(m_runLimit.held())
                .arg(m_runLimit.heldByPrefix(QHostAddress(target))));
        // The place is given back and the entry erased before the refusal, because refuseBusy()
        // deals with untracked sockets and counts them in m_refusing. Cutting the signals keeps
        // handleDisconnected() from deleting the socket too.
        const auto found = m_connections.find(socket);
        m_connectionLimit.give(found->address, found->port);
        m_connections.erase(found);
        socket->disconnect(this);
        refuseBusy(socket, hop);
        return;
    }
    // Set before the run starts: if the program cannot be started, the connection may be closed
    // and its entry gone by the time startRun() returns.
    connection.waiting = true;
    startRun(target, socket, hop);
}

// Expects that no run to this target exists and that its place in m_runLimit is taken; endRun()
// gives that place back.
void ReverseTracerouteService::startRun(quint32 target, QTcpSocket *socket, quint8 hop)
{
    Run run;
    run.target = QHostAddress(target);
    run.startedMs = m_clock.elapsed();
    run.waiters.append(qMakePair(socket, hop));
    run.process = new QProcess(this);
    run.process->setObjectName(QStringLiteral("traceroute %1").arg(run.target.toString()));
    connect(run.process, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        &ReverseTracerouteService::handleRunFinished);
    connect(run.process, &QProcess::errorOccurred, this, &ReverseTracerouteService::handleRunError);
    // Entered before start(), which may itself report a failure. The handlers look the process up
    // in m_runs and would ignore one they do not find.
    m_runs.insert(target, run);
    startSweep();
    qInfo().noquote()
        << QStringLiteral("reversetraceroute: tracing the path to %1").arg(run.target.toString());
    // The address is one argument of its own, never text for a shell.
    run.process->start(m_program, tracerouteArguments() << run.target.toString());
}

// A plain walk is enough, as m_runLimit keeps the runs few. 0 can stand for "none" because no
// client connects from 0.0.0.0.
quint32 ReverseTracerouteService::runOf(QObject *process) const
{
    for (auto it = m_runs.constBegin(); it != m_runs.constEnd(); ++it) {
        if (it->process == process)
            return it.key();
    }
    return 0;
}

void ReverseTracerouteService::handleRunFinished(int exitCode, QProcess::ExitStatus status)
{
    auto *process = qobject_cast<QProcess *>(sender());
    const quint32 target = runOf(process);
    if (target == 0)
        return;
    const Path path = parseTraceroute(process->readAllStandardOutput(), QHostAddress(target));
    // What counts is the hops, not the exit code: a traceroute stopped by the sweep or ended with
    // an error still yields the hops it had printed, and those are cached and answered.
    if (path.hops.isEmpty()) {
        const QByteArray problem = process->readAllStandardError().trimmed().split('\n').first();
        logRejected(
            QStringLiteral("%1 toward %2 gave no hops (%3 %4)%5")
                .arg(m_program, QHostAddress(target).toString(),
                    status == QProcess::NormalExit ? QStringLiteral("exit code")
                                                   : QStringLiteral("crashed, code"))
                .arg(exitCode)
                .arg(problem.isEmpty() ? QString()
                                       : QStringLiteral(": ") + QString::fromLocal8Bit(problem)));
        // A failure is not cached, so the next request toward this address starts a new run.
        endRun(target, nullptr);
        return;
    }
    qInfo().noquote() << QStringLiteral("reversetraceroute: the path to %1 has %2 hops%3")
                             .arg(QHostAddress(target).toString())
                             .arg(path.hops.size())
                             .arg(path.reachedTarget ? QString()
                                                     : QStringLiteral(" and does not reach it"));
    m_cache.insert(target, {path, m_clock.elapsed()});
    endRun(target, &path);
}

void ReverseTracerouteService::handleRunError(QProcess::ProcessError error)
{
    // A run that started reports its end through finished(); only one that never started ends
    // here.
    if (error != QProcess::FailedToStart)
        return;
    auto *process = qobject_cast<QProcess *>(sender());
    const quint32 target = runOf(process);
    if (target == 0)
        return;
    logRejected(QStringLiteral("cannot run %1: %2").arg(m_program, process->errorString()));
    endRun(target, nullptr);
}

// The common end of a run, with a path or with a null pointer when there is none; in the latter
// case the clients are closed without an answer.
void ReverseTracerouteService::endRun(quint32 target, const Path *path)
{
    // Taken out first, so that m_runs no longer holds the run while its clients are being
    // answered.
    const Run run = m_runs.take(target);
    m_runLimit.give(QHostAddress(target), 0);
    run.process->disconnect(this);
    // This runs inside a signal of the process, which therefore must not be deleted on the spot.
    run.process->deleteLater();
    for (const auto &waiter : run.waiters) {
        // handleDisconnected() drops a client that left from m_connections but not from the
        // waiters, so the list may name sockets that are gone.
        if (!m_connections.contains(waiter.first))
            continue;
        if (path)
            answer(waiter.first, waiter.second, target, *path);
        else
            closeConnection(waiter.first);
    }
}

void ReverseTracerouteService::answer(
    QTcpSocket *socket, quint8 hop, quint32 target, const Path &path)
{
    const QByteArray bytes = buildAnswer(path, hop, target);
    if (bytes.isEmpty()) {
        // No router known at that hop: the client keeps the hop unanswered.
        closeConnection(socket);
        return;
    }
    socket->write(bytes);
    countOut(quint64(bytes.size()));
    closeConnection(socket);
}

// The orderly end: bytes already written still go out, and the socket deletes itself once it is
// disconnected. drop() is the abrupt counterpart.
void ReverseTracerouteService::closeConnection(QTcpSocket *socket)
{
    const auto found = m_connections.find(socket);
    if (found != m_connections.end()) {
        m_connectionLimit.give(found->address, found->port);
        m_connections.erase(found);
    }
    socket->disconnect(this);
    // Connected before disconnectFromHost(), which emits disconnected right away when there is
    // nothing left to send. The receiver is the socket itself, so the line above does not undo it.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

// Resets the connection at once and loses unsent data, which suits clients that get no answer.
// References to the entry in m_connections end here.
void ReverseTracerouteService::drop(QTcpSocket *socket)
{
    const auto found = m_connections.find(socket);
    if (found != m_connections.end()) {
        m_connectionLimit.give(found->address, found->port);
        m_connections.erase(found);
    }
    socket->disconnect(this);
    socket->abort();
    socket->deleteLater();
}

// Takes over a socket that is not, or no longer, in m_connections. The hop is 0 when the client is
// turned away before its request was read.
void ReverseTracerouteService::refuseBusy(QTcpSocket *socket, quint8 hop)
{
    // The 64th socket still closing gets its refusal; with 64 counted, the next one is reset
    // without a word.
    if (m_refusing >= REVERSE_MAX_REFUSING) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    ++m_refusing;
    // Comes before the write and the close, so that the decrement matching the line above cannot
    // be missed.
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        --m_refusing;
        socket->deleteLater();
    });
    const QByteArray refusal
        = ReverseTracerouteWire::buildRefusal(hop, ReverseTracerouteWire::REVERSE_STATUS_BUSY);
    socket->write(refusal);
    countOut(quint64(refusal.size()));
    socket->disconnectFromHost();
}

// The client hung up first. If it was waiting, the run goes on and its path still reaches the
// cache for the next request.
void ReverseTracerouteService::handleDisconnected()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    const auto found = m_connections.find(socket);
    if (found == m_connections.end())
        return;
    m_connectionLimit.give(found->address, found->port);
    m_connections.erase(found);
    socket->deleteLater();
}

void ReverseTracerouteService::handleSweep()
{
    const qint64 now = m_clock.elapsed();
    // A copy of the keys, since drop() erases from m_connections while the loop runs.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        const Connection &connection = m_connections.value(socket);
        if (!connection.waiting && now - connection.sinceMs >= REVERSE_REQUEST_TIMEOUT_MS) {
            refuse("request_timeout",
                QStringLiteral("closed a connection from %1: no request within %2 ms")
                    .arg(describe(socket))
                    .arg(REVERSE_REQUEST_TIMEOUT_MS));
            drop(socket);
        }
    }
    // The kill only asks for the end. The run stays in m_runs until finished() arrives and
    // handleRunFinished() makes use of the partial output, so this loop does not change the
    // container.
    for (const Run &run : qAsConst(m_runs)) {
        if (now - run.startedMs >= REVERSE_RUN_LIMIT_MS
            && run.process->state() != QProcess::NotRunning) {
            refuse("run_timeout",
                QStringLiteral("stopped the traceroute to %1 after %2 ms")
                    .arg(run.target.toString())
                    .arg(REVERSE_RUN_LIMIT_MS));
            run.process->kill();
        }
    }
    for (auto it = m_cache.begin(); it != m_cache.end();) {
        // The exact opposite of the freshness test in handleRequest(), so an entry is removed only
        // once it could no longer be served.
        if (now - it->finishedMs >= qint64(m_cacheSeconds) * 1000)
            it = m_cache.erase(it);
        else
            ++it;
    }
    // Stops only when nothing is left to time out. A cached path keeps the timer going after its
    // run has ended, and the next connection starts it again.
    if (m_connections.isEmpty() && m_runs.isEmpty() && m_cache.isEmpty())
        m_sweepTimer->stop();
}
