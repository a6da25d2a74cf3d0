/*
 * Runs a TCP service that reads a fixed-size request, answers it, then sends filler at the
 * requested rate while it counts and drops what the client sends. A listener hands accepted
 * descriptors to accept(), which keeps a Connection for each one in a map keyed by descriptor.
 * Socket notifiers and one shared timer move a connection from Request through Transfer to
 * Closing; a refused one goes straight to Closing. close() erases the entry and ends the
 * descriptor, so code that may have called it has to look the descriptor up again before it uses a
 * Connection reference.
 */
#include "bandwidthservice.h"

#include <QSocketNotifier>
#include <QTcpServer>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
// The largest piece handed to the kernel at once, and the one buffer all connections send from.
constexpr int BANDWIDTH_CHUNK = 256 * 1024;
// Credit a connection may gather: what it missed over a few slow ticks, so that a busy moment
// of the loop does not lower its rate, but no more.
constexpr double BANDWIDTH_BURST_SECONDS = 0.05;
// Reads per readiness event, so that one fast sender cannot starve the others.
constexpr int BANDWIDTH_READS_PER_EVENT = 8;

const char *fillerChunk()
{
    // Built on the first call and kept until the program ends, so the pointer stays valid and the
    // connections send from the same bytes.
    static const QByteArray chunk(BANDWIDTH_CHUNK, BandwidthRequest::BANDWIDTH_FILLER);
    return chunk.constData();
}

char *sink()
{
    // Shared by the connections, and each read overwrites the last one. That works because the
    // content is never looked at, only its size.
    static char buffer[BANDWIDTH_CHUNK];
    return buffer;
}

// CUBIC where this process may choose it, else Reno, which every Linux allows; false when the
// system lets it choose neither.
bool chooseLossBasedCongestionControl(int fd)
{
#if defined(TCP_CONGESTION)
    for (const char *name : {"cubic", "reno"}) {
        // The option applies to this one socket, not to the system. The length leaves out the
        // terminating zero.
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, socklen_t(std::strlen(name))) == 0)
            return true;
    }
#else
    Q_UNUSED(fd)
#endif
    return false;
}

// The client has closed or reset the connection. Its state tells, where the system shows it:
// an upload's unread data still waits in front of the end of the stream or the reset.
bool clientGone(int fd)
{
#if defined(Q_OS_LINUX)
    // ESTABLISHED means that neither side has closed. The two FIN_WAIT states mean that only this
    // side has, as after a refusal or a finished transfer, so the client still counts as present.
    tcp_info info {};
    socklen_t length = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) == 0)
        return info.tcpi_state != TCP_ESTABLISHED && info.tcpi_state != TCP_FIN_WAIT1
            && info.tcpi_state != TCP_FIN_WAIT2;
#endif
    // Peeking leaves the byte in the queue for the normal read. A size of 0 is the end of the
    // stream; an error counts as gone unless it only says that nothing is there yet or that the
    // call was interrupted.
    char byte = 0;
    const ssize_t size = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return size == 0 || (size < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}
} // namespace

// Hands the service the accepted descriptors themselves, without a socket object around them.
class BandwidthListener final : public QTcpServer
{
public:
    explicit BandwidthListener(BandwidthService *service)
        : QTcpServer(service)
        , m_service(service)
    { }

protected:
    // Replaces the default, which would wrap the descriptor in a QTcpSocket. From here on the
    // service owns the descriptor and has to close it.
    void incomingConnection(qintptr descriptor) override { m_service->accept(int(descriptor)); }

private:
    BandwidthService *m_service;
};

// Sets up the timer without starting it: accept() starts it with a connection, and handleTick()
// stops it when none is left.
BandwidthService::BandwidthService(quint16 port, int phaseSeconds, bool reject, QObject *parent)
    : TestService(QStringLiteral("bandwidth"), QStringLiteral("--bandwidth-port"), parent)
    , m_port(port)
    , m_phaseSeconds(phaseSeconds)
    , m_reject(reject)
    , m_tickTimer(new QTimer(this))
    , m_connectionLimit(BANDWIDTH_CONNECTION_LIMITS)
    , m_transferLimit(BANDWIDTH_TRANSFER_LIMITS)
{
    m_tickTimer->setObjectName(QStringLiteral("bandwidthTimer"));
    m_tickTimer->setInterval(BANDWIDTH_TICK_MS);
    m_tickTimer->setTimerType(Qt::PreciseTimer);
    connect(m_tickTimer, &QTimer::timeout, this, &BandwidthService::handleTick);
    // The times kept in a Connection are milliseconds counted from this moment.
    m_clock.start();
}

// The descriptors are plain numbers that no object closes, so this has to be done by hand. The
// notifiers go first, because they must not watch a descriptor that is already closed.
BandwidthService::~BandwidthService()
{
    for (auto &entry : m_connections) {
        delete entry.second.reader;
        delete entry.second.writer;
        ::close(entry.first);
    }
}

// Has to be called before endpoints(), which reads the server created here.
bool BandwidthService::listen(const QHostAddress &address, QString *error)
{
    m_server = new BandwidthListener(this);
    return listenTcp(m_server, address, m_port, error);
}

QVector<ServiceEndpoint> BandwidthService::endpoints() const
{
    // Reports the port the server is really bound to, which differs from the configured one when
    // that is 0.
    return {{m_server->serverAddress(), m_server->serverPort(), QStringLiteral("tcp")}};
}

// Takes ownership of the descriptor. Beyond the overall maximum it is closed at once; otherwise it
// gets an entry and notifiers, and only then is a slot for its address and network sought. A
// connection that gets no slot stays in the map just long enough to deliver the refusal.
void BandwidthService::accept(int fd)
{
    // Zeroed, so that without a peer address the family matches neither case below and the port
    // stays 0.
    sockaddr_storage peer {};
    socklen_t length = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length);
    const QHostAddress address = plainAddress(QHostAddress(reinterpret_cast<sockaddr *>(&peer)));
    quint16 port = 0;
    if (peer.ss_family == AF_INET)
        port = ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
    else if (peer.ss_family == AF_INET6)
        port = ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port);
    const QString text = endpointText(address, port);
    countIn(0);
    // Counts every entry of the map, including refused and closing ones, since each still uses a
    // descriptor. No refusal message is sent here.
    if (int(m_connections.size()) >= BANDWIDTH_MAX_CONNECTIONS) {
        refuse("connection_limit",
            QStringLiteral("refused a connection from %1: %2 connections open")
                .arg(text)
                .arg(m_connections.size()));
        ::close(fd);
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    Connection &connection = m_connections[fd];
    connection.fd = fd;
    connection.address = address;
    connection.port = port;
    connection.peer = text;
    connection.sinceMs = m_clock.elapsed();
    connection.lastProgressMs = connection.sinceMs;
    connection.reader = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(
        connection.reader, &QSocketNotifier::activated, this, [this, fd] { handleReadable(fd); });
    connection.writer = new QSocketNotifier(fd, QSocketNotifier::Write, this);
    // A socket with room in its buffer is writable nearly all the time, so this notifier would
    // fire without pause. pace() enables it only while a send is held up.
    connection.writer->setEnabled(false);
    connect(
        connection.writer, &QSocketNotifier::activated, this, [this, fd] { handleWritable(fd); });
    if (!m_tickTimer->isActive())
        m_tickTimer->start();

    // The new entry holds no slot yet, so reapGone() passes over it and the reference stays valid
    // after this call.
    const ClientLimit::Outcome outcome = take(m_connectionLimit, connection);
    if (outcome != ClientLimit::Outcome::Taken) {
        QString why = QStringLiteral("%1 connections open").arg(m_connectionLimit.held());
        if (outcome == ClientLimit::Outcome::AddressFull)
            why = QStringLiteral("its address has %1 connections open")
                      .arg(m_connectionLimit.heldByAddress(address));
        else if (outcome == ClientLimit::Outcome::PrefixFull)
            why = QStringLiteral("its network has %1 connections open")
                      .arg(m_connectionLimit.heldByPrefix(address));
        refuse(outcome == ClientLimit::Outcome::ServiceFull ? "connection_limit"
                                                            : ClientLimit::cause(outcome),
            QStringLiteral("refused a connection from %1: %2").arg(text, why));
        refuseConnection(connection, connection.sinceMs);
        return;
    }
    // Set only after the slot is taken. close() gives a slot back only when this is set, so a
    // refused connection returns nothing it never had.
    connection.holdsConnection = true;
}

// Tries for a slot and, if that fails, closes connections of the same network whose clients have
// gone, then tries once more. The caller's own connection may be among those closed; the first
// outcome is then returned, and a caller whose connection already holds a slot has to check the
// map before using its reference.
ClientLimit::Outcome BandwidthService::take(ClientLimit &limit, const Connection &connection)
{
    // Copied: reaping may close the connection itself when its client has gone too.
    const int fd = connection.fd;
    const QHostAddress address = connection.address;
    const quint16 port = connection.port;
    const ClientLimit::Outcome outcome = limit.tryTake(address, port);
    if (outcome == ClientLimit::Outcome::Taken)
        return outcome;
    reapGone(address);
    if (m_connections.find(fd) == m_connections.end())
        return outcome;
    return limit.tryTake(address, port);
}

// Looks only at connections of the same network that hold a slot, because closing the others would
// free nothing in either limit.
void BandwidthService::reapGone(const QHostAddress &address)
{
    const QByteArray prefix = ClientLimit::prefixKey(address);
    std::vector<int> gone;
    for (const auto &entry : m_connections) {
        if (ClientLimit::prefixKey(entry.second.address) == prefix
            && (entry.second.holdsConnection || entry.second.holdsTransfer)
            && clientGone(entry.first))
            gone.push_back(entry.first);
    }
    // Closed in a second loop, because close() erases from the map that the first one walks.
    for (const int fd : gone)
        close(fd);
}

// Tells the client it is refused and leaves the entry in Closing. It ends when the client closes,
// or in handleTick() once the close timeout has passed.
void BandwidthService::refuseConnection(Connection &connection, qint64 now)
{
    // MSG_NOSIGNAL below turns a write to a connection the client has closed into an error code,
    // where the signal would end the process.
    const QByteArray refusal = BandwidthRequest::encode({BandwidthRequest::Message::Refusal});
    ::send(connection.fd, refusal.constData(), size_t(refusal.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    countOut(quint64(refusal.size()));
    // Half-closed: what the client still sends (its request) is read and dropped, so that no
    // reset destroys the refusal before the client has read it.
    ::shutdown(connection.fd, SHUT_WR);
    connection.state = State::Closing;
    connection.endMs = now + BANDWIDTH_CLOSE_TIMEOUT_MS;
}

// The flag makes a second call harmless: finishTransfer() gives the slot back early, and close()
// calls this again for the same connection.
void BandwidthService::giveTransfer(Connection &connection)
{
    if (!connection.holdsTransfer)
        return;
    m_transferLimit.give(connection.address, connection.port);
    connection.holdsTransfer = false;
}

// Reads up to a fixed number of pieces. Until the request is complete the bytes go into the
// connection's own buffer; after that they go to the shared sink and are only counted. If data is
// left after the last round, the notifier fires again.
void BandwidthService::handleReadable(int fd)
{
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    Connection &connection = found->second;
    for (int i = 0; i < BANDWIDTH_READS_PER_EVENT; ++i) {
        char *into = sink();
        qint64 room = BANDWIDTH_CHUNK;
        if (connection.state == State::Request) {
            into = reinterpret_cast<char *>(connection.request) + connection.requestBytes;
            // Never more than the request still lacks, so load sent right behind it stays in the
            // socket and is read into the sink in a later round.
            room = BandwidthRequest::BANDWIDTH_MESSAGE_SIZE - connection.requestBytes;
        }
        const ssize_t size = ::recv(fd, into, size_t(room), MSG_DONTWAIT);
        // Nothing more to read for now. The notifier reports the next data, so no retry is needed
        // here.
        if (size < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            return;
        if (size <= 0) {
            // The client is done (or gone): nothing is left to send it.
            if (connection.state == State::Transfer)
                qInfo().noquote() << QStringLiteral("bandwidth: %1 closed after %2 bytes sent, "
                                                    "%3 bytes received")
                                         .arg(connection.peer)
                                         .arg(connection.sent)
                                         .arg(connection.received);
            close(fd);
            return;
        }
        countIn(quint64(size), 0);
        connection.lastProgressMs = m_clock.elapsed();
        if (connection.state != State::Request) {
            // Whatever the client sends after its request is load, not content.
            connection.received += size;
            continue;
        }
        connection.requestBytes += int(size);
        if (connection.requestBytes < BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)
            continue;
        handleRequest(connection);
        // handleRequest() may have closed the connection, and the reference would then point to an
        // erased entry.
        if (m_connections.find(fd) == m_connections.end())
            return;
    }
}

// Turns the raw message into a request within the service's limits. A wrong size or another kind
// of message returns early, before valid is set.
BandwidthService::Request BandwidthService::parseRequest(
    const uchar *bytes, int size, int phaseSeconds)
{
    Request request;
    if (size != BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)
        return request;
    const BandwidthRequest::Message message = BandwidthRequest::decode(bytes);
    if (message.kind != BandwidthRequest::Message::Request)
        return request;
    request.valid = true;
    request.upstreamRate = qMin(message.upstreamRate, BANDWIDTH_MAX_RATE);
    request.downstreamRate = qMin(message.downstreamRate, BANDWIDTH_MAX_RATE);
    request.options = message.options;
    const quint32 requestedSeconds = message.seconds;
    // The client's duration may shorten the phase, never lengthen it.
    request.seconds = requestedSeconds > 0 && requestedSeconds < quint32(phaseSeconds)
        ? requestedSeconds
        : quint32(phaseSeconds);
    return request;
}

// Decides on a complete request in a fixed order: malformed ones are closed without an answer,
// then reject mode and the transfer limit send a refusal. Only a connection that holds a transfer
// slot is accepted and moved to Transfer.
void BandwidthService::handleRequest(Connection &connection)
{
    const Request request = parseRequest(
        connection.request, BandwidthRequest::BANDWIDTH_MESSAGE_SIZE, m_phaseSeconds);
    if (!request.valid) {
        refuse("malformed",
            QStringLiteral("closed a connection from %1 that sent no request")
                .arg(connection.peer));
        close(connection.fd);
        return;
    }
    const quint32 upstreamRate = request.upstreamRate;
    const quint32 downstreamRate = request.downstreamRate;
    const quint32 seconds = request.seconds;

    const qint64 now = m_clock.elapsed();
    if (m_reject) {
        qInfo().noquote()
            << QStringLiteral("bandwidth: refused the request of %1").arg(connection.peer);
        refuseConnection(connection, now);
        return;
    }
    // Copied because take() may close this very connection, which already holds a connection slot;
    // the check below must not touch the reference.
    const int fd = connection.fd;
    const ClientLimit::Outcome outcome = take(m_transferLimit, connection);
    if (m_connections.find(fd) == m_connections.end())
        return;
    if (outcome != ClientLimit::Outcome::Taken) {
        QString why = QStringLiteral("too many transfers");
        if (outcome == ClientLimit::Outcome::AddressFull)
            why = QStringLiteral("its address holds %1 transfers")
                      .arg(m_transferLimit.heldByAddress(connection.address));
        else if (outcome == ClientLimit::Outcome::PrefixFull)
            why = QStringLiteral("its network holds %1 transfers")
                      .arg(m_transferLimit.heldByPrefix(connection.address));
        refuse(outcome == ClientLimit::Outcome::ServiceFull ? "transfer_limit"
                                                            : ClientLimit::cause(outcome),
            QStringLiteral("refused the request of %1: %2").arg(connection.peer, why));
        refuseConnection(connection, now);
        return;
    }
    // Set before the answer is sent, so that close() gives the slot back if the send fails.
    connection.holdsTransfer = true;

    // Only for a download that asks: the kernel's default may keep queues short, and that is
    // what a rate measurement wants, a latency test under load not.
    quint8 applied = 0;
    // Done before the answer is encoded, because the answer tells the client which options really
    // took effect. If the system refuses, the transfer goes on with the option left out.
    if ((request.options & BandwidthRequest::LossBasedSender) && downstreamRate > 0) {
        if (chooseLossBasedCongestionControl(connection.fd))
            applied |= BandwidthRequest::LossBasedSender;
        else
            qInfo().noquote() << QStringLiteral(
                "bandwidth: %1 asked for a loss-based sender, which the system does not allow")
                                     .arg(connection.peer);
    }
    const QByteArray answer = BandwidthRequest::encode(
        {BandwidthRequest::Message::Acceptance, upstreamRate, downstreamRate, seconds, applied});
    // An empty socket takes 16 bytes whole.
    if (::send(
            connection.fd, answer.constData(), size_t(answer.size()), MSG_DONTWAIT | MSG_NOSIGNAL)
        != ssize_t(answer.size())) {
        close(connection.fd);
        return;
    }
    countOut(quint64(answer.size()));

    connection.state = State::Transfer;
    connection.sinceMs = now;
    // Widened before the multiplication, so the product is not computed in 32 bits. endMs is the
    // end of the phase here and becomes the closing deadline in finishTransfer().
    connection.endMs = now + qint64(seconds) * 1000;
    // Bits per second to bytes per millisecond: 100000000 bit/s gives 12500. With a rate of 0 no
    // credit builds up, and the connection only receives.
    connection.bytesPerMs = double(downstreamRate) / 8.0 / 1000.0;
    connection.lastRefillMs = now;
    qInfo().noquote() << QStringLiteral(
        "bandwidth: %1 sends %2 bit/s and receives %3 bit/s for %4 s%5")
                             .arg(connection.peer)
                             .arg(upstreamRate)
                             .arg(downstreamRate)
                             .arg(seconds)
                             .arg(applied & BandwidthRequest::LossBasedSender
                                     ? QStringLiteral(", sent on a loss-based control")
                                     : QString());
}

// Adds the bytes earned since the last refill to the credit that pace() spends. Both handleTick()
// and handleWritable() call it; lastRefillMs keeps them from counting the same time twice.
void BandwidthService::refill(Connection &connection, qint64 now)
{
    // The last refill reaches up to the end and no further, so that the phase carries its
    // full rate times its duration.
    const qint64 until = qMin(now, connection.endMs);
    // At 12500 bytes per ms the cap is 625000 bytes, which is 50 ms of sending. At 1250 bytes per
    // ms it would be 62500, so one chunk of 262144 bytes is used instead.
    const double burst
        = qMax(connection.bytesPerMs * 1000.0 * BANDWIDTH_BURST_SECONDS, double(BANDWIDTH_CHUNK));
    if (until > connection.lastRefillMs) {
        // Ten milliseconds at 12500 bytes per ms add 125000 bytes. Credit above the cap is
        // dropped, not saved for later.
        connection.credit = qMin(
            connection.credit + connection.bytesPerMs * double(until - connection.lastRefillMs),
            burst);
        connection.lastRefillMs = until;
    }
}

// Sends filler until less than one byte of credit is left or the socket takes no more. In the
// second case the writer notifier is enabled and handleWritable() carries on. A hard send error
// closes the connection, so callers must look it up again before using it.
void BandwidthService::pace(Connection &connection)
{
    while (connection.credit >= 1.0) {
        const size_t piece = size_t(qMin<double>(connection.credit, BANDWIDTH_CHUNK));
        const ssize_t written
            = ::send(connection.fd, fillerChunk(), piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (written < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
                // The socket is full: go on when it has room, not before.
                connection.writer->setEnabled(true);
                return;
            }
            close(connection.fd);
            return;
        }
        countOut(quint64(written), 0);
        // Only what the kernel took is paid for; the rest of the credit stays for the next call.
        connection.credit -= double(written);
        connection.sent += written;
        connection.lastProgressMs = m_clock.elapsed();
        // A short write means that the socket's buffer is full, so the rest waits for the notifier
        // just as after EAGAIN.
        if (size_t(written) < piece) {
            connection.writer->setEnabled(true);
            return;
        }
    }
    // The credit is spent, and the next tick brings more. An enabled notifier would only fire on a
    // socket that has nothing to send.
    connection.writer->setEnabled(false);
}

void BandwidthService::handleWritable(int fd)
{
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    Connection &connection = found->second;
    if (connection.state != State::Transfer) {
        connection.writer->setEnabled(false);
        return;
    }
    // Credit went on growing while the socket was full, so it is brought up to date before sending
    // goes on.
    refill(connection, m_clock.elapsed());
    pace(connection);
}

void BandwidthService::finishTransfer(Connection &connection, qint64 now)
{
    qInfo().noquote() << QStringLiteral("bandwidth: %1 done: %2 bytes sent, %3 bytes received")
                             .arg(connection.peer)
                             .arg(connection.sent)
                             .arg(connection.received);
    // Half-close: the kernel sends what it holds and then the end of the stream; the client
    // reads it and closes, while whatever it still sends is read and dropped, so that no reset
    // cuts its last bytes.
    connection.writer->setEnabled(false);
    ::shutdown(connection.fd, SHUT_WR);
    connection.state = State::Closing;
    connection.endMs = now + BANDWIDTH_CLOSE_TIMEOUT_MS;
    // The slot is free from here on, although the connection may stay open until the client closes
    // or the deadline passes.
    giveTransfer(connection);
}

// Keeps the time limits of each state and paces the downloads, with one timer for all connections.
void BandwidthService::handleTick()
{
    const qint64 now = m_clock.elapsed();
    // A copy of the keys, because close() erases entries while the loop runs. An entry that has
    // gone meanwhile is skipped by the lookup.
    std::vector<int> descriptors;
    descriptors.reserve(m_connections.size());
    for (const auto &entry : m_connections)
        descriptors.push_back(entry.first);
    for (const int fd : descriptors) {
        const auto found = m_connections.find(fd);
        if (found == m_connections.end())
            continue;
        Connection &connection = found->second;
        switch (connection.state) {
        case State::Request:
            if (now - connection.sinceMs >= BANDWIDTH_REQUEST_TIMEOUT_MS) {
                refuse("request_timeout",
                    QStringLiteral("closed a connection from %1: no request within %2 ms")
                        .arg(connection.peer)
                        .arg(BANDWIDTH_REQUEST_TIMEOUT_MS));
                close(fd);
            }
            break;
        case State::Transfer:
            refill(connection, now);
            // An enabled writer means that the socket was full at the last send. Its notifier
            // resumes the sending, so the tick only adds credit.
            if (!connection.writer->isEnabled())
                pace(connection);
            // pace() closes the connection on a send error, and the reference must not be used
            // after that.
            if (m_connections.find(fd) == m_connections.end())
                break;
            // The end alone is not enough: credit earned up to the end is still sent first. An
            // upload without a download has no credit and finishes at the first tick after its
            // end.
            if (now >= connection.endMs && connection.credit < 1.0) {
                finishTransfer(connection, now);
            } else if (now - connection.lastProgressMs >= BANDWIDTH_STALL_TIMEOUT_MS) {
                refuse("stalled",
                    QStringLiteral("closed a connection from %1: nothing moved for %2 ms")
                        .arg(connection.peer)
                        .arg(BANDWIDTH_STALL_TIMEOUT_MS));
                close(fd);
            } else if (now >= connection.endMs + BANDWIDTH_CLOSE_TIMEOUT_MS) {
                // A client that reads too slowly for the end of its phase gets the end anyway.
                finishTransfer(connection, now);
            }
            break;
        case State::Closing:
            if (now >= connection.endMs)
                close(fd);
            break;
        }
    }
    if (m_connections.empty())
        m_tickTimer->stop();
}

// The one way out for a connection while the service runs: it stops the notifiers, returns the
// slots it holds and closes the descriptor. An unknown descriptor is ignored, so a second call
// does nothing.
void BandwidthService::close(int fd)
{
    const auto found = m_connections.find(fd);
    if (found == m_connections.end())
        return;
    // Deleted later: close() may run inside one of these notifiers' own signals.
    found->second.reader->setEnabled(false);
    // Switched off at once, because the system may hand the same number to a new connection before
    // the old notifiers are deleted.
    found->second.writer->setEnabled(false);
    found->second.reader->deleteLater();
    found->second.writer->deleteLater();
    giveTransfer(found->second);
    if (found->second.holdsConnection)
        m_connectionLimit.give(found->second.address, found->second.port);
    // Erased last among the bookkeeping, since the lines above still read the entry, and before
    // the descriptor is closed, so that a reused number never meets an old entry.
    m_connections.erase(found);
    ::close(fd);
}
