/*
 * Answers SIP messages over UDP and TCP on one port number, and shows a client that has proved its
 * address how its INVITE arrived and which response left. Both transports hand whole messages to
 * answer(), which picks the responses by method and holds back those too large for an unproven
 * source. A client proves itself by sending back the tag of an earlier response, a keyed hash that
 * is recomputed rather than stored. UDP proofs are kept in m_proven until they expire, while a TCP
 * connection carries its own flag. A sweep timer ends expired proofs and overdue connections.
 */
#include "sipservice.h"

#include "sipwire.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

namespace {
// Datagrams taken in one call of handleReadyRead, so that a flood of them cannot keep the event
// loop from the TCP connections and the sweep.
constexpr int SIP_BATCH = 32;
// Expired proofs and overdue connections are removed up to about this much later than their limits
// say.
constexpr int SIP_SWEEP_MS = 1000;
// Connections refused at the limit get their 503 and close; beyond this many still closing, a
// new one is only reset.
constexpr int SIP_MAX_REFUSING = 64;
// Tried when the port is left to the system: the TCP side wants the port the UDP side got.
constexpr int SIP_BIND_ATTEMPTS = 16;
const QByteArray SIP_CRLF = QByteArrayLiteral("\r\n");
// A complete message that copies nothing from a request, because it is sent before anything has
// been read from the refused connection.
const QByteArray SIP_BUSY = QByteArrayLiteral(
    "SIP/2.0 503 Service Unavailable\r\nRetry-After: 10\r\nContent-Length: 0\r\n\r\n");

// Header values without their names, trimmed. Once readDialogHeaders has succeeded, all of them
// hold something except perhaps requestUri.
struct DialogHeaders
{
    QByteArray requestUri;
    QList<QByteArray> vias;
    QByteArray from;
    QByteArray to;
    QByteArray callId;
    QByteArray cseq;
};

// Header names compare without case, and the compact forms count as the long ones.
QByteArray canonicalName(const QByteArray &name)
{
    // Trimmed because a name may be followed by blanks before its colon: "Via : x" is cut to "Via
    // " and still has to match "via".
    const QByteArray lower = name.trimmed().toLower();
    if (lower == "v")
        return "via";
    if (lower == "f")
        return "from";
    if (lower == "t")
        return "to";
    if (lower == "i")
        return "call-id";
    // Other compact forms pass through unchanged, since readDialogHeaders looks for no header
    // beyond these four and CSeq, which has no compact form.
    return lower;
}

// Why a message is no request a response can be made for, or empty when it is one.
QString readDialogHeaders(const QByteArray &message, DialogHeaders *headers)
{
    // The headers end at the first empty line, with bare line feeds accepted as well. Without an
    // empty line the whole message is read as headers.
    int end = message.indexOf("\r\n\r\n");
    if (end < 0)
        end = message.indexOf("\n\n");
    const QByteArray head = end < 0 ? message : message.left(end);
    const QList<QByteArray> lines = head.split('\n');
    // "INVITE sip:a@b SIP/2.0" splits into three parts and gives "sip:a@b". Any other number of
    // parts is no error here: the URI stays empty, and buildAnswers then leaves out the Contact
    // header.
    const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
    if (requestLine.size() == 3)
        headers->requestUri = requestLine.at(1);
    // Starts after the request line, whose URI would otherwise pass for a header because of its
    // colon.
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        // A line without a colon, or with nothing before it, is skipped rather than making the
        // request invalid.
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = canonicalName(line.left(colon));
        const QByteArray value = line.mid(colon + 1).trimmed();
        // No client sends these; they only make the answers, which copy the headers, larger.
        if (value.isEmpty())
            return QStringLiteral("an empty header");
        // Checked before appending, so SIP_MAX_VIAS headers are accepted and the next one fails
        // the request. Of the other headers the first counts and repeated ones are ignored, which
        // also bounds what a response copies.
        if (name == "via" && headers->vias.size() == SipService::SIP_MAX_VIAS)
            return QStringLiteral("more than %1 Via headers").arg(SipService::SIP_MAX_VIAS);
        if (name == "via")
            headers->vias.append(value);
        else if (name == "from" && headers->from.isEmpty())
            headers->from = value;
        else if (name == "to" && headers->to.isEmpty())
            headers->to = value;
        else if (name == "call-id" && headers->callId.isEmpty())
            headers->callId = value;
        else if (name == "cseq" && headers->cseq.isEmpty())
            headers->cseq = value;
    }
    if (headers->vias.isEmpty() || headers->from.isEmpty() || headers->to.isEmpty()
        || headers->callId.isEmpty() || headers->cseq.isEmpty())
        return QStringLiteral("no Via, From, To, Call-ID or CSeq");
    return QString();
}

// What every response of the transaction carries (RFC 3261, section 20): the request's Via
// headers, the source recorded in the topmost one, as a SIP server does (the branch is then
// followed by exactly this one parameter), From, To with the tag of this side, Call-ID and
// CSeq.
bool responseHeaders(const QByteArray &request, const QHostAddress &source, const QByteArray &toTag,
    DialogHeaders *headers, QString *reason)
{
    *reason = readDialogHeaders(request, headers);
    if (!reason->isEmpty())
        return false;
    // A topmost Via ending in ";branch=z9hG4bKa" then ends in ";branch=z9hG4bKa;received=" and the
    // source address. first() needs a non-empty list, which readDialogHeaders has just ensured.
    headers->vias.first() += ";received=" + TestService::plainAddress(source).toString().toLatin1();
    // A tag already in To is kept, as a request within a dialog must get it back unchanged. toTag
    // is therefore used only for a request that brings none.
    if (SipWire::tagOf(headers->to).isEmpty())
        headers->to += ";tag=" + toTag;
    return true;
}

// The Via headers keep their order, because a response finds its way back through them. The block
// has no closing empty line: callers add Content-Length and the end of the headers.
QByteArray dialogBlock(const DialogHeaders &headers)
{
    QByteArray block;
    for (const QByteArray &via : headers.vias)
        block += "Via: " + via + SIP_CRLF;
    block += "From: " + headers.from + SIP_CRLF;
    block += "To: " + headers.to + SIP_CRLF;
    block += "Call-ID: " + headers.callId + SIP_CRLF;
    block += "CSeq: " + headers.cseq + SIP_CRLF;
    return block;
}

// Empty when there is no space or the message starts with one; answer() then refuses the message
// like one with an unknown method.
QByteArray methodOf(const QByteArray &message)
{
    const int space = message.indexOf(' ');
    return space <= 0 ? QByteArray() : message.left(space);
}

// Padded to eight digits so that small numbers give tags of the same length: 0x1a2b becomes
// "00001a2b".
QByteArray randomTag()
{
    return QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
}
} // namespace

SipService::SipService(quint16 port, QObject *parent)
    : TestService(QStringLiteral("sip"), QStringLiteral("--sip-port"), parent)
    , m_port(port)
    , m_sweepTimer(new QTimer(this))
    , m_secret(32, '\0')
    , m_provenLimit({SIP_MAX_PROVEN, 0, SIP_MAX_PROVEN_PER_ADDRESS, 1})
    , m_connectionLimit({SIP_MAX_CONNECTIONS, 0, SIP_MAX_CONNECTIONS_PER_ADDRESS, 1})
{
    // Fills the 32 bytes as eight 32-bit words from the system's generator. The secret is new for
    // each service object, so tags from before a restart no longer prove anything.
    QRandomGenerator::system()->fillRange(
        reinterpret_cast<quint32 *>(m_secret.data()), m_secret.size() / 4);
    m_sweepTimer->setObjectName(QStringLiteral("sipSweepTimer"));
    m_sweepTimer->setInterval(SIP_SWEEP_MS);
    connect(m_sweepTimer, &QTimer::timeout, this, &SipService::handleSweep);
    // Has to run before anything calls elapsed(): cookie slots, proof expiry and connection ages
    // are all measured on this clock.
    m_clock.start();
}

// Binds UDP first and then asks for the same port number on TCP. With a fixed port one failure is
// final; with port 0 a TCP port already in use leads to another try, up to SIP_BIND_ATTEMPTS in
// all.
bool SipService::listen(const QHostAddress &address, QString *error)
{
    for (int attempt = 0;; ++attempt) {
        // Both sockets are replaced on each attempt, which releases the UDP port that had no free
        // TCP counterpart and lets the system pick again.
        delete m_socket;
        delete m_server;
        m_socket = new QUdpSocket(this);
        m_server = new QTcpServer(this);
        if (!bindUdp(m_socket, address, m_port, error))
            return false;
        QString tcpError;
        if (listenTcp(m_server, address, m_socket->localPort(), &tcpError))
            break;
        // Only the error of the last attempt reaches the caller. With port 0, attempts 0 to 15 are
        // made and the failure of number 15 ends the loop.
        if (m_port != 0 || attempt + 1 == SIP_BIND_ATTEMPTS) {
            *error = tcpError;
            return false;
        }
    }
    // Connected only once both sockets are bound, so a socket discarded by an earlier attempt
    // never has a handler.
    connect(m_socket, &QUdpSocket::readyRead, this, &SipService::handleReadyRead);
    connect(m_server, &QTcpServer::newConnection, this, &SipService::handleNewConnection);
    return true;
}

// Reads the ports from the sockets, since m_port may be 0. Needs a successful listen() first.
QVector<ServiceEndpoint> SipService::endpoints() const
{
    return {{m_socket->localAddress(), m_socket->localPort(), QStringLiteral("udp")},
        {m_server->serverAddress(), m_server->serverPort(), QStringLiteral("tcp")}};
}

// Builds a response without a body. An empty result means the request lacked usable headers, and
// *reason then says why.
QByteArray SipService::buildResponse(const QByteArray &request, const QHostAddress &source,
    const QByteArray &toTag, const QByteArray &statusLine, QString *reason)
{
    DialogHeaders headers;
    if (!responseHeaders(request, source, toTag, &headers, reason))
        return QByteArray();
    return statusLine + SIP_CRLF + dialogBlock(headers) + "Content-Length: 0" + SIP_CRLF + SIP_CRLF;
}

// Fills in all three messages or, on failure, leaves *answers untouched and sets *reason. The 200
// OK has to be built first because the response report contains it.
bool SipService::buildAnswers(const QByteArray &invite, const QHostAddress &source,
    const QByteArray &toTag, Answers *answers, QString *reason)
{
    if (!invite.startsWith("INVITE ")) {
        *reason = QStringLiteral("not an INVITE");
        return false;
    }
    DialogHeaders headers;
    if (!responseHeaders(invite, source, toTag, &headers, reason))
        return false;
    // Shared by the three messages, so they agree on the Via headers, Call-ID, CSeq and To tag.
    const QByteArray block = dialogBlock(headers);
    // A 2xx to an INVITE names where the dialog goes on: here, as the client addressed it.
    const QByteArray contact
        = headers.requestUri.isEmpty() ? QByteArray() : "Contact: <" + headers.requestUri + ">\r\n";
    answers->ok
        = "SIP/2.0 200 OK" + SIP_CRLF + block + contact + "Content-Length: 0" + SIP_CRLF + SIP_CRLF;
    // The Base64 header comes first, so that a client reading only the start of a datagram still
    // gets the whole of it; the reports carry the tag the 200 OK gives, so that a SIP stack sees
    // one dialog.
    answers->requestReport = "SIP/2.0 101 Request Report" + SIP_CRLF + "X-Request-Base64: "
        + invite.toBase64() + SIP_CRLF + block + "Content-Length: 0" + SIP_CRLF + SIP_CRLF;
    answers->responseReport = "SIP/2.0 102 Response Report" + SIP_CRLF + "X-Response-Base64: "
        + answers->ok.toBase64() + SIP_CRLF + block + "Content-Length: 0" + SIP_CRLF + SIP_CRLF;
    return true;
}

// The tag that proves an address: SHA-256 over the secret, slot, port and address, cut to 8 bytes
// and written as 16 hex digits. Nothing is stored per client until the tag comes back.
QByteArray SipService::cookie(const QHostAddress &address, quint16 port, qint64 slot) const
{
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(m_secret);
    // Fixed widths keep the fields from running into each other: bytes 0 to 7 hold the slot, bytes
    // 8 and 9 the port, both in big-endian order.
    uchar bytes[10];
    qToBigEndian<qint64>(slot, bytes);
    qToBigEndian<quint16>(port, bytes + 8);
    hash.addData(reinterpret_cast<const char *>(bytes), sizeof bytes);
    // An IPv4 address becomes its IPv4-mapped IPv6 form, so both families add 16 bytes to the
    // hash.
    const Q_IPV6ADDR ip = plainAddress(address).toIPv6Address();
    hash.addData(reinterpret_cast<const char *>(ip.c), 16);
    return hash.result().left(8).toHex();
}

// Compares the time itself, because an expired entry stays in m_proven until the next sweep.
bool SipService::isProven(const QHostAddress &address, quint16 port) const
{
    const auto found = m_proven.constFind(endpointText(address, port).toLatin1());
    return found != m_proven.constEnd() && found->untilMs > m_clock.elapsed();
}

// Records or renews the proof of a UDP client; false when the limits leave no room for a new one.
bool SipService::prove(const QHostAddress &address, quint16 port)
{
    const QByteArray key = endpointText(address, port).toLatin1();
    const qint64 until = m_clock.elapsed() + qint64(SIP_PROOF_SECONDS) * 1000;
    const auto found = m_proven.find(key);
    // A renewal takes no second place in m_provenLimit, since handleSweep gives back just one per
    // entry. This also holds for an entry that has expired but is not yet swept.
    if (found != m_proven.end()) {
        found->untilMs = until;
        return true;
    }
    const ClientLimit::Outcome outcome = m_provenLimit.tryTake(address, port);
    if (outcome != ClientLimit::Outcome::Taken) {
        refuse(ClientLimit::cause(outcome),
            QStringLiteral("answered %1 busy: %2 proven clients, %3 at its address")
                .arg(endpointText(address, port))
                .arg(m_provenLimit.held())
                .arg(m_provenLimit.heldByAddress(address)));
        return false;
    }
    m_proven.insert(key, {address, port, until});
    startSweep();
    return true;
}

// Hands out the address tag and checks it when it returns. A request without a To tag gets the
// current cookie as its tag; a matching tag marks the sender as proven; an unknown or expired one
// is merely echoed in a normal 200 OK.
QByteArray SipService::answerOptions(const QByteArray &request, const QHostAddress &address,
    quint16 port, bool *proven, QString *reason)
{
    // The previous slot is accepted too, so a tag given just before a slot ends still works. With
    // slots of 60 s, for instance, a tag given at 119 s belongs to slot 1 and is accepted until
    // slot 3 begins at 180 s.
    const qint64 slot = m_clock.elapsed() / (qint64(SIP_COOKIE_SECONDS) * 1000);
    const QByteArray own = cookie(address, port, slot);
    const QByteArray tag = SipWire::tagOf(SipWire::headerValue(request, "to"));
    if (!tag.isEmpty() && (tag == own || tag == cookie(address, port, slot - 1))) {
        // The tag went out only toward this address and port: whoever sends it back receives
        // there.
        bool taken = true;
        // A TCP connection only sets its own flag, which ends with it, and takes no place in
        // m_provenLimit. A null pointer means UDP, where the proof must outlive the datagram.
        if (proven)
            *proven = true;
        else
            taken = prove(address, port);
        if (!taken)
            return buildResponse(request, address, own, "SIP/2.0 503 Service Unavailable", reason);
        qDebug().noquote()
            << QStringLiteral("sip: %1 proved its address").arg(endpointText(address, port));
    }
    return buildResponse(request, address, own, "SIP/2.0 200 OK", reason);
}

// Returns the messages to send, in order, or an empty list when nothing is to be sent. proven
// points to the connection's flag for TCP and is null for UDP.
QList<QByteArray> SipService::answer(
    const QByteArray &message, const QHostAddress &address, quint16 port, bool *proven)
{
    const QString from = endpointText(address, port);
    const QByteArray method = methodOf(message);
    // Responses and acknowledgements need no answer.
    if (message.startsWith("SIP/2.0 ") || method == "ACK")
        return {};
    QString reason;
    QList<QByteArray> answers;
    bool reported = false;
    if (method == "INVITE") {
        Answers built;
        if (buildAnswers(message, address, randomTag(), &built, &reason)) {
            reported = proven ? *proven : isProven(address, port);
            // The 200 OK goes last because a final response ends the INVITE transaction, and
            // provisional ones such as the reports have to come before it.
            if (reported)
                answers = {built.requestReport, built.responseReport, built.ok};
            else
                answers = {built.ok};
        }
    } else if (method == SipWire::SIP_REPORT_REQUEST) {
        const QByteArray response = answerOptions(message, address, port, proven, &reason);
        if (!response.isEmpty())
            answers = {response};
    } else if (method == "BYE") {
        const QByteArray response
            = buildResponse(message, address, randomTag(), "SIP/2.0 200 OK", &reason);
        if (!response.isEmpty())
            answers = {response};
    } else {
        reason = QStringLiteral("not an INVITE");
    }
    if (answers.isEmpty()) {
        refuse("malformed",
            QStringLiteral("ignored %1 bytes from %2: %3").arg(message.size()).arg(from, reason));
        return {};
    }
    qDebug().noquote() << QStringLiteral("sip: %1 from %2%3")
                              .arg(QString::fromLatin1(method), from,
                                  reported ? QStringLiteral(", reported") : QString());
    // A source that has not proved itself may be forged: what goes toward it stays a small
    // multiple of what came in. The answers copy little beyond the request's own headers, so
    // only a request made for it comes near.
    qint64 total = 0;
    for (const QByteArray &part : qAsConst(answers))
        total += part.size();
    // With a ratio of 3, for instance, a request of 400 bytes may draw at most 1200 bytes.
    // Reported answers are exempt, as they carry the request and the 200 OK in Base64, which adds
    // a third, and go only to proven clients.
    if (!reported && total > qint64(SIP_MAX_UNPROVEN_RATIO) * message.size()) {
        refuse("too_large",
            QStringLiteral("ignored %1 bytes from %2: its answer would have %3 bytes")
                .arg(message.size())
                .arg(from)
                .arg(total));
        return {};
    }
    return answers;
}

void SipService::handleReadyRead()
{
    // One byte more than the limit: readDatagram cuts a longer datagram to the buffer, and a size
    // of SIP_MAX_INVITE_SIZE + 1 then reveals it.
    char buffer[SIP_MAX_INVITE_SIZE + 1];
    for (int i = 0; i < SIP_BATCH && m_socket->hasPendingDatagrams(); ++i) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &address, &port);
        if (size < 0)
            break;
        countIn(quint64(size));
        if (size > SIP_MAX_INVITE_SIZE) {
            refuse("too_large",
                QStringLiteral("ignored a datagram of more than %1 bytes from %2")
                    .arg(SIP_MAX_INVITE_SIZE)
                    .arg(endpointText(address, port)));
            continue;
        }
        const QList<QByteArray> answers
            = answer(QByteArray(buffer, int(size)), address, port, nullptr);
        for (const QByteArray &datagram : answers) {
            // A failed send drops the remaining answers to this datagram only; the outer loop goes
            // on with the next one.
            if (m_socket->writeDatagram(datagram, address, port) < 0) {
                refuse("send_failed",
                    QStringLiteral("cannot answer %1: %2")
                        .arg(endpointText(address, port), m_socket->errorString()));
                break;
            }
            countOut(quint64(datagram.size()));
        }
    }
}

void SipService::handleNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        countIn(0);
        // The same form of the address is stored in the connection, so closeConnection gives back
        // to the limit exactly what was taken here.
        const QHostAddress address = plainAddress(socket->peerAddress());
        const quint16 port = socket->peerPort();
        const ClientLimit::Outcome outcome = m_connectionLimit.tryTake(address, port);
        if (outcome != ClientLimit::Outcome::Taken) {
            refuse(ClientLimit::cause(outcome),
                QStringLiteral("answered a connection from %1 busy: %2 connections open, %3 from "
                               "its address")
                    .arg(endpointText(address, port))
                    .arg(m_connectionLimit.held())
                    .arg(m_connectionLimit.heldByAddress(address)));
            if (m_refusing >= SIP_MAX_REFUSING) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            // The client learns why before the connection closes; it has proved its address.
            ++m_refusing;
            // Connected before disconnectFromHost(), so that the signal cannot be missed and
            // m_refusing is lowered again. The socket is not in m_connections and holds no place
            // in m_connectionLimit.
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                --m_refusing;
                socket->deleteLater();
            });
            socket->write(SIP_BUSY);
            countOut(quint64(SIP_BUSY.size()));
            socket->disconnectFromHost();
            continue;
        }
        // Each answer leaves in a segment of its own: a SIP helper on the path reads only whole
        // messages within one segment.
        socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
        Connection connection;
        connection.address = address;
        connection.port = port;
        connection.sinceMs = m_clock.elapsed();
        connection.lastMs = connection.sinceMs;
        m_connections.insert(socket, connection);
        connect(socket, &QTcpSocket::readyRead, this, &SipService::handleConnectionData);
        connect(socket, &QTcpSocket::disconnected, this, &SipService::handleConnectionClosed);
        startSweep();
    }
}

// Collects the stream into messages, as one read may hold part of a message or several. The record
// is looked up again for each read, and its reference must not be used once closeConnection has
// erased it.
void SipService::handleConnectionData()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    for (;;) {
        const auto found = m_connections.find(socket);
        if (found == m_connections.end())
            return;
        Connection &connection = *found;
        const QByteArray data = socket->read(SipWire::SIP_MAX_MESSAGE);
        if (data.isEmpty())
            return;
        countIn(quint64(data.size()), 0);
        connection.buffer += data;
        connection.lastMs = m_clock.elapsed();
        for (;;) {
            // Zero means that the message is not complete yet, so the buffer waits for more data.
            // If messages of 400 and 300 bytes arrive together, the inner loop cuts off and
            // answers one after the other.
            const int length = SipWire::messageLength(connection.buffer);
            if (length == 0)
                break;
            // A stream offers no way to skip to the next message once the length of this one is
            // unusable, so the connection is dropped.
            if (length < 0 || length > SIP_MAX_INVITE_SIZE) {
                refuse("malformed",
                    QStringLiteral("closed a connection from %1: no SIP message within %2 bytes")
                        .arg(endpointText(connection.address, connection.port))
                        .arg(SIP_MAX_INVITE_SIZE));
                closeConnection(socket, true);
                return;
            }
            const QByteArray message = connection.buffer.left(length);
            connection.buffer.remove(0, length);
            const QList<QByteArray> answers
                = answer(message, connection.address, connection.port, &connection.proven);
            for (const QByteArray &part : answers) {
                socket->write(part);
                countOut(quint64(part.size()));
            }
        }
    }
}

void SipService::handleConnectionClosed()
{
    auto *socket = qobject_cast<QTcpSocket *>(sender());
    if (m_connections.contains(socket))
        closeConnection(socket, false);
}

// Gives the place in the limit back once, guarded by the entry in m_connections, and then ends the
// socket: at once with abort, otherwise after the data already written has been sent.
void SipService::closeConnection(QTcpSocket *socket, bool abort)
{
    const auto found = m_connections.find(socket);
    if (found != m_connections.end()) {
        m_connectionLimit.give(found->address, found->port);
        m_connections.erase(found);
    }
    // Must come before abort(), which can emit disconnected at once and would call
    // handleConnectionClosed in the middle of this function.
    socket->disconnect(this);
    if (abort) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Reached when the peer has closed: disconnected has already been emitted and would not come
    // again to delete the socket.
    if (socket->state() == QAbstractSocket::UnconnectedState) {
        socket->deleteLater();
        return;
    }
    // The socket itself is the receiver here, so this connection is separate from those to the
    // service that were just removed.
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    socket->disconnectFromHost();
}

void SipService::startSweep()
{
    if (!m_sweepTimer->isActive())
        m_sweepTimer->start();
}

void SipService::handleSweep()
{
    const qint64 now = m_clock.elapsed();
    // Each entry gives back the place that prove() took for it; erase() returns the next entry, so
    // only the other branch advances.
    for (auto it = m_proven.begin(); it != m_proven.end();) {
        if (it->untilMs <= now) {
            m_provenLimit.give(it->address, it->port);
            it = m_proven.erase(it);
        } else {
            ++it;
        }
    }
    // A copy of the keys, because closeConnection removes entries from m_connections during the
    // loop.
    const QList<QTcpSocket *> sockets = m_connections.keys();
    for (QTcpSocket *socket : sockets) {
        const Connection &connection = m_connections.value(socket);
        // Idle time alone would let a client stay for good by sending a little now and then, so
        // the total age is limited as well.
        if (now - connection.lastMs >= SIP_CONNECTION_IDLE_MS
            || now - connection.sinceMs >= SIP_CONNECTION_LIFE_MS) {
            refuse("request_timeout",
                QStringLiteral("closed a connection from %1: idle for %2 ms or open for %3 ms")
                    .arg(endpointText(connection.address, connection.port))
                    .arg(SIP_CONNECTION_IDLE_MS)
                    .arg(SIP_CONNECTION_LIFE_MS));
            closeConnection(socket, false);
        }
    }
    // prove() and handleNewConnection start the timer again with the next entry.
    if (m_proven.isEmpty() && m_connections.isEmpty())
        m_sweepTimer->stop();
}
