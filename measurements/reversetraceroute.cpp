/*
 * Asks a server for the nodes of a path, with one TCP connection per hop number, all opened
 * together in run(). A connected probe sends its hop number; the answer brings a node address, the
 * target and a round trip, after which the node's name is looked up. The run ends when the path is
 * complete up to the target, when the server is busy, when no probe can connect or when
 * m_limitTimer fires. handleReverseTracerouteFinished() then aborts the probes, trims the hops and
 * reports.
 */
#include "reversetraceroute.h"

#include "reversetraceroutewire.h"
#include "runfailure.h"

#include <QDebug>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTimer>

ReverseTracerouteHop::ReverseTracerouteHop(quint8 hopNumber)
    : m_socket(new QTcpSocket(this))
    , m_hopNumber(hopNumber)
{
    // Passed on as the hop's own signals, so that sender() in ReverseTraceroute is the hop and not
    // its socket.
    connect(m_socket, &QTcpSocket::connected, this, &ReverseTracerouteHop::connected);
    connect(m_socket, &QTcpSocket::readyRead, this, &ReverseTracerouteHop::readyRead);
    connect(m_socket, &QTcpSocket::errorOccurred, this, &ReverseTracerouteHop::error);
}

void ReverseTracerouteHop::setAnswer(
    const QHostAddress &nodeAddress, const QHostAddress &targetAddress, qint64 roundTrip)
{
    m_nodeAddress = nodeAddress;
    m_targetAddress = targetAddress;
    m_roundTrip = roundTrip;
}

void ReverseTracerouteHop::lookedUp(QHostInfo host)
{
    m_hostInfo = host;
}

ReverseTraceroute::ReverseTraceroute(
    QUuid testCode, const QHostAddress &destination, QObject *parent, int timeLimitMs, quint16 port)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_port(port)
    , m_limitTimer(new QTimer(this))
{
    m_limitTimer->setObjectName(QStringLiteral("reverseTracerouteTimeLimit"));
    m_limitTimer->setSingleShot(true);
    m_limitTimer->setTimerType(Qt::PreciseTimer);
    m_limitTimer->setInterval(timeLimitMs);
    connect(
        m_limitTimer, &QTimer::timeout, this, &ReverseTraceroute::handleReverseTracerouteFinished);
}

bool ReverseTraceroute::run()
{
    for (int number = 1; number <= REVERSE_TRACEROUTE_MAX_HOPS; ++number) {
        // The hops have no parent: the shared pointers in m_hops own them, and each hop owns its
        // socket.
        QSharedPointer<ReverseTracerouteHop> hop(new ReverseTracerouteHop(quint8(number)));
        connect(hop.data(), &ReverseTracerouteHop::connected, this,
            &ReverseTraceroute::handleProbeConnected);
        connect(hop.data(), &ReverseTracerouteHop::readyRead, this,
            &ReverseTraceroute::handleProbeResult);
        connect(
            hop.data(), &ReverseTracerouteHop::error, this, &ReverseTraceroute::handleProbeError);
        hop->socket()->connectToHost(m_destination, m_port, QIODevice::ReadWrite);
        m_hops.append(hop);
    }
    // One limit for all probes together, not one per hop.
    m_limitTimer->start();
    return true;
}

void ReverseTraceroute::kill()
{
    if (deliverPendingReport() || !endRun())
        return;
    m_limitTimer->stop();
    abortProbes();
    emit testFinished(m_testCode, QJsonObject(), false);
}

QUuid ReverseTraceroute::testCode() const
{
    return m_testCode;
}

void ReverseTraceroute::handleProbeConnected()
{
    auto *hop = qobject_cast<ReverseTracerouteHop *>(sender());
    if (!hop)
        return;
    // One connected probe shows that the server can be reached; from then on the socket errors of
    // other probes neither end the run early nor name its failure.
    m_connected = true;
    if (hop->socket()->write(ReverseTracerouteWire::buildRequest(hop->hopNumber())) < 0)
        qDebug().noquote() << "Error: write: " + hop->socket()->errorString();
}

void ReverseTraceroute::handleProbeResult()
{
    auto *hop = qobject_cast<ReverseTracerouteHop *>(sender());
    if (!hop || hasEnded())
        return;
    QTcpSocket *socket = hop->socket();
    // peek() leaves the bytes in the buffer, so an ordinary answer can still be read whole below.
    if (ReverseTracerouteWire::status(socket->peek(4))
        == ReverseTracerouteWire::REVERSE_STATUS_BUSY) {
        // The server is at its limits: the hops it did answer are no path.
        qDebug("Reverse traceroute: the server is busy");
        m_busy = true;
        // Not from here: the finish drops the hops, this one among them.
        postFinish("handleReverseTracerouteFinished");
        return;
    }
    // TCP may deliver an answer in pieces; what has come stays buffered until a later readyRead
    // completes it.
    if (socket->bytesAvailable() < ReverseTracerouteWire::REVERSE_ANSWER_SIZE)
        return;

    uchar answer[ReverseTracerouteWire::REVERSE_ANSWER_SIZE];
    const qint64 count = socket->read(reinterpret_cast<char *>(answer), sizeof answer);
    if (count < 0) {
        qWarning().nospace().noquote() << "Error reading data from socket: " << socket->error()
                                       << " " << socket->errorString();
        return;
    }
    if (count != ReverseTracerouteWire::REVERSE_ANSWER_SIZE) {
        qWarning("Error: Wrong size received.");
        return;
    }
    const ReverseTracerouteWire::Answer fields = ReverseTracerouteWire::parseAnswer(answer);
    hop->setAnswer(QHostAddress(fields.node), QHostAddress(fields.target), fields.roundTrip);
    // Looking up an address asks for its name. The hop is the receiver, so a result for a hop that
    // no longer exists is dropped.
    QHostInfo::lookupHost(hop->nodeAddress().toString(), hop, &ReverseTracerouteHop::lookedUp);

    if (isReverseTracerouteFinished()) {
        qDebug("Reverse traceroute can finish early");
        handleReverseTracerouteFinished();
    }
}

void ReverseTraceroute::handleProbeError(QAbstractSocket::SocketError error)
{
    auto *hop = qobject_cast<ReverseTracerouteHop *>(sender());
    if (!hop || hasEnded())
        return;
    // The server's way of saying that it has no node for a hop.
    if (error == QAbstractSocket::RemoteHostClosedError) {
        m_closedByServer = true;
        return;
    }
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(error);
    // Refused or unreachable for every hop: nothing can come any more.
    if (++m_failedProbes == m_hops.size() && !m_connected)
        handleReverseTracerouteFinished();
}

// Tells why the run has no path, or gives an empty string. The order matters: busy outweighs all
// else, a connection closed by the server counts as a reply, and a socket error is named only if
// no probe ever connected.
QString ReverseTraceroute::failure() const
{
    if (m_busy)
        return QLatin1String(RunFailure::SERVER_BUSY);
    if (m_closedByServer)
        return QString();
    for (const auto &hop : m_hops) {
        if (!hop->nodeAddress().isNull())
            return QString();
    }
    if (!m_connected && !m_socketFailure.isEmpty())
        return m_socketFailure;
    return QLatin1String(RunFailure::NO_ANSWER);
}

bool ReverseTraceroute::isReverseTracerouteFinished() const
{
    for (const auto &hop : m_hops) {
        // Hops are checked in order, so a gap before the target holds the early end back: with 1,
        // 2 and 4 answered and 4 the target, hop 3 gives false. Hops behind the target are not
        // looked at.
        if (hop->nodeAddress().isNull())
            return false;
        if (hop->hostInfo().error() == QHostInfo::UnknownError)
            return false;
        if (hop->nodeAddress() == hop->targetAddress())
            return true;
    }
    return false;
}

void ReverseTraceroute::handleReverseTracerouteFinished()
{
    if (!endRun())
        return;
    m_limitTimer->stop();
    // Answers that arrive from now on belong to no run.
    abortProbes();
    if (m_busy)
        m_hops.clear();

    for (int i = 0; i < m_hops.size(); ++i) {
        const auto &hop = m_hops.at(i);
        // The null check is needed because a hop without an answer has two null addresses, which
        // compare equal and would pass for the target.
        if (!hop->nodeAddress().isNull() && hop->nodeAddress() == hop->targetAddress()) {
            // Hops behind the target only repeat it.
            while (m_hops.size() > i + 1)
                m_hops.removeLast();
            break;
        }
    }

    QJsonObject json;
    writeJson(json);
    // Success is true even when json names a failure; false is left to kill().
    reportLater([this, json] { emit testFinished(m_testCode, json, true); });
}

void ReverseTraceroute::abortProbes()
{
    for (const auto &hop : qAsConst(m_hops)) {
        // Disconnected before abort(), so that nothing the sockets emit while closing reaches this
        // object's slots.
        hop->disconnect(this);
        hop->socket()->abort();
    }
}

void ReverseTraceroute::writeJson(QJsonObject &json) const
{
    const QString targetKey = QStringLiteral("target");
    json.insert(QStringLiteral("destination"), m_destination.toString());
    QJsonArray nodes;
    for (int i = 0; i < m_hops.size(); ++i) {
        const auto &hop = m_hops.at(i);
        // A hop without an answer gives an empty text, so the target comes from the first hop that
        // names one.
        if (json.value(targetKey).toString().isEmpty())
            json.insert(targetKey, hop->targetAddress().toString());
        const QHostAddress node = hop->nodeAddress();
        const QString hostName = hop->hostInfo().hostName();
        // m_hops starts at hop 1 and is shortened only from its end, so i + 1 is the hop number.
        nodes.append(QJsonObject {
            {QStringLiteral("node_address"), node.isNull() ? QStringLiteral("*") : node.toString()},
            {QStringLiteral("node_hostname"), hostName.isNull() ? QStringLiteral("*") : hostName},
            {QStringLiteral("attained"), !node.isNull()},
            {QStringLiteral("rtt"), hop->roundTrip()},
            {QStringLiteral("depth"), i + 1},
        });
    }
    // With no hops left, as after a busy reply, the loop sets no target; the key is written all
    // the same.
    if (!json.contains(targetKey))
        json.insert(targetKey, QString(QLatin1String("")));
    json.insert(QStringLiteral("nodes"), nodes);
    json.insert(QStringLiteral("nodes_count"), nodes.size());
    RunFailure::mark(json, failure());
}
