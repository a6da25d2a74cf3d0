/*
 * Answers UDP requests by sending the same bytes back, at once or after the number of seconds the
 * request names. parseRequest() judges a datagram, and a delayed answer is held only once the
 * sender has returned the cookie it got as a challenge. Held answers sit in m_pending by due time,
 * m_byRequest points into it so that a repeated request finds its answer, and one single-shot
 * timer waits for the earliest. The two containers must change together, and each copy counted in
 * an answer holds a place in m_limit until it is sent. listen() creates the socket and has to come
 * first.
 */
#include "natbindingservice.h"

#include "natbindingrequest.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <cstring>

namespace {
// Datagrams read in one go before control returns to the event loop, so that a steady stream of
// requests cannot hold up the answer timer.
constexpr int NATBINDING_BATCH = 64;
constexpr int COOKIE_TIME_SIZE = 8;
// The cookie is the issue time in clear followed by as much of the code as fits into the rest.
constexpr int COOKIE_CODE_SIZE = NatBindingRequest::NAT_COOKIE_SIZE - COOKIE_TIME_SIZE;

// IPv4 addresses come out in their IPv6-mapped form, so both families give 16 bytes and the fields
// after them stay at fixed places.
QByteArray addressBytes(const QHostAddress &address)
{
    const Q_IPV6ADDR bytes = TestService::plainAddress(address).toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(bytes.c), 16);
}

// The code covers 26 bytes: 16 of address, 2 of port, 8 of time. The time has to be part of it, or
// a sender could renew an old cookie by changing its first bytes.
QByteArray cookieCode(
    const QByteArray &secret, const QHostAddress &address, quint16 port, qint64 issuedMs)
{
    QByteArray message = addressBytes(address);
    char tail[2 + COOKIE_TIME_SIZE];
    qToLittleEndian<quint16>(port, tail);
    qToLittleEndian<qint64>(issuedMs, tail + 2);
    message.append(tail, sizeof tail);
    return QMessageAuthenticationCode::hash(message, secret, QCryptographicHash::Sha256)
        .left(COOKIE_CODE_SIZE);
}
} // namespace

NatBindingService::NatBindingService(
    quint16 port, int maxPending, int maxDelaySeconds, QObject *parent)
    : TestService(QStringLiteral("natbinding"), QStringLiteral("--natbinding-port"), parent)
    , m_port(port)
    , m_maxDelaySeconds(maxDelaySeconds)
    , m_limit({maxPending, NATBINDING_MAX_PENDING_PER_PREFIX, NATBINDING_MAX_PENDING_PER_ADDRESS,
          NATBINDING_MAX_PENDING_PER_ENDPOINT})
    , m_answerTimer(new QTimer(this))
{
    m_answerTimer->setObjectName(QStringLiteral("natBindingAnswerTimer"));
    m_answerTimer->setSingleShot(true);
    // A coarse timer may fire some percent off, which on a 30 s delay would be more than a second.
    m_answerTimer->setTimerType(Qt::PreciseTimer);
    connect(m_answerTimer, &QTimer::timeout, this, &NatBindingService::handleAnswerTimeout);
    m_clock.start();
    // The key of the cookies: unknown outside this process, so that a cookie cannot be made
    // without having received it.
    m_secret.resize(32);
    // 8 words of 4 bytes fill the 32 bytes sized above; the two numbers must change together.
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(m_secret.data()), 8);
}

bool NatBindingService::listen(const QHostAddress &address, QString *error)
{
    m_socket = new QUdpSocket(this);
    if (!bindUdp(m_socket, address, m_port, error))
        return false;
    connect(m_socket, &QUdpSocket::readyRead, this, &NatBindingService::handleReadyRead);
    return true;
}

QVector<ServiceEndpoint> NatBindingService::endpoints() const
{
    return {{m_socket->localAddress(), m_socket->localPort(), QStringLiteral("udp")}};
}

// The size is checked before anything is read, so a short datagram is not read past its end; the
// early return carries WrongSize, the default verdict. With a maximum of 32, a delay of 0 is
// answered now, 1 to 32 later, and 33 is too long.
NatBindingService::Request NatBindingService::parseRequest(
    const char *datagram, qint64 size, int maxDelaySeconds)
{
    Request request;
    if (size != NatBindingRequest::NAT_MESSAGE_SIZE
        && size != NatBindingRequest::NAT_COOKIE_REQUEST_SIZE)
        return request;
    request.hasCookie = size == NatBindingRequest::NAT_COOKIE_REQUEST_SIZE;
    const NatBindingRequest::Message message = NatBindingRequest::parseMessage(datagram);
    request.type = message.type;
    if (request.type != NatBindingRequest::NAT_MESSAGE_TYPE) {
        request.verdict = Verdict::WrongType;
        return request;
    }
    request.delaySeconds = message.delay;
    if (request.delaySeconds == 0)
        request.verdict = Verdict::AnswerNow;
    else if (request.delaySeconds > maxDelaySeconds)
        request.verdict = Verdict::DelayTooLong;
    else
        request.verdict = Verdict::AnswerLater;
    return request;
}

// Nothing is stored for an issued cookie: the time it carries and the secret are enough for
// checkCookie() to compute the code again.
QByteArray NatBindingService::makeCookie(
    const QByteArray &secret, const QHostAddress &address, quint16 port, qint64 nowMs)
{
    QByteArray cookie(COOKIE_TIME_SIZE, '\0');
    qToLittleEndian<qint64>(nowMs, cookie.data());
    return cookie + cookieCode(secret, address, port, nowMs);
}

NatBindingService::Cookie NatBindingService::checkCookie(const char *cookie,
    const QByteArray &secret, const QHostAddress &address, quint16 port, qint64 nowMs)
{
    const qint64 issuedMs = qFromLittleEndian<qint64>(cookie);
    // Recomputed from the address the datagram came from, so a cookie sent from another address or
    // port counts as wrong, not stale.
    const QByteArray code = cookieCode(secret, address, port, issuedMs);
    if (std::memcmp(cookie + COOKIE_TIME_SIZE, code.constData(), size_t(COOKIE_CODE_SIZE)) != 0)
        return Cookie::Wrong;
    // A cookie's time is the sender's to choose until the code is checked: compared, never
    // subtracted.
    if (issuedMs > nowMs || issuedMs < nowMs - NATBINDING_COOKIE_LIFETIME_MS)
        return Cookie::Stale;
    return Cookie::Good;
}

void NatBindingService::handleReadyRead()
{
    // One byte more than the longest request, so that a longer datagram shows as too long.
    char buffer[NatBindingRequest::NAT_COOKIE_REQUEST_SIZE + 1];
    for (int i = 0; i < NATBINDING_BATCH && m_socket->hasPendingDatagrams(); ++i) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &address, &port);
        // A failed read ends the batch; neither buffer nor address would hold a datagram to
        // handle.
        if (size < 0)
            break;
        countIn(quint64(size));
        handleRequest(parseRequest(buffer, size, m_maxDelaySeconds), buffer, size, address, port);
    }
}

// Verdicts that need no waiting end inside the switch. AnswerLater alone goes on below, first to
// the challenge and, on the second try with a good cookie, to holdAnswer().
void NatBindingService::handleRequest(const Request &request, const char *datagram, qint64 size,
    const QHostAddress &address, quint16 port)
{
    using namespace NatBindingRequest;
    switch (request.verdict) {
    case Verdict::WrongSize:
        refuse("malformed",
            QStringLiteral("ignored a datagram of %1 bytes from %2 (a request has %3)")
                .arg(size > NAT_COOKIE_REQUEST_SIZE
                        ? QStringLiteral("%1 or more").arg(NAT_COOKIE_REQUEST_SIZE + 1)
                        : QString::number(size))
                .arg(endpointText(address, port))
                .arg(NAT_MESSAGE_SIZE));
        return;
    case Verdict::WrongType:
        refuse("malformed",
            QStringLiteral("ignored a datagram of type 0x%1 from %2")
                .arg(request.type, 4, 16, QLatin1Char('0'))
                .arg(endpointText(address, port)));
        return;
    case Verdict::AnswerNow:
        // Just the message goes back, without a cookie that may have followed it. No cookie is
        // asked for here, as nothing is held and the answer is no larger than the request.
        send(QByteArray(datagram, NAT_MESSAGE_SIZE), address, port);
        return;
    case Verdict::DelayTooLong:
        refuse("delay_too_long",
            QStringLiteral("refused a request from %1 for an answer in %2 s (at most %3 s)")
                .arg(endpointText(address, port))
                .arg(request.delaySeconds)
                .arg(m_maxDelaySeconds));
        return;
    case Verdict::AnswerLater:
        break;
    }
    const qint64 now = m_clock.elapsed();
    if (!request.hasCookie) {
        // Nothing is held for a sender that may be forged: it gets one datagram the size of
        // its own, and what it asked for only when it sends the cookie back.
        send(buildChallenge(datagram, makeCookie(m_secret, address, port, now).constData()),
            address, port);
        return;
    }
    const Cookie cookie = checkCookie(datagram + NAT_MESSAGE_SIZE, m_secret, address, port, now);
    if (cookie != Cookie::Good) {
        refuse("bad_cookie",
            QStringLiteral("ignored a request from %1 with a %2 cookie")
                .arg(endpointText(address, port),
                    cookie == Cookie::Stale ? QStringLiteral("stale") : QStringLiteral("wrong")));
        return;
    }
    holdAnswer(request, datagram, address, port);
}

// Sender and message together, without the cookie: copies of one request that carry different
// cookies still meet in the same entry. The fixed 18 bytes of address and port keep the parts from
// running into each other.
QByteArray NatBindingService::requestKey(
    const char *datagram, const QHostAddress &address, quint16 port)
{
    QByteArray key = addressBytes(address);
    key.append(char(port >> 8));
    key.append(char(port & 0xff));
    key.append(datagram, NatBindingRequest::NAT_MESSAGE_SIZE);
    return key;
}

// A worked case: copies with a delay of 2 s arriving at 5000, 5010 and 5020 ms move the due time
// from 7001 to 7011 and then 7021, when the answer goes out three times. A fourth copy at 5030
// would move it to 7031 and still leave three.
void NatBindingService::holdAnswer(
    const Request &request, const char *datagram, const QHostAddress &address, quint16 port)
{
    // A millisecond beyond the delay: the clock reads whole milliseconds, and an answer that
    // left a fraction early would find a binding that lasts exactly the delay still open.
    const qint64 due = m_clock.elapsed() + qint64(request.delaySeconds) * 1000 + 1;
    const QByteArray key = requestKey(datagram, address, port);
    const auto found = m_byRequest.find(key);
    if (found != m_byRequest.end()) {
        // A further copy: the binding has been idle only since the last one, so the answer
        // counts the delay from there.
        auto node = m_pending.extract(*found);
        // A copy that finds no free place is not counted, but it moves the answer all the same.
        // Raising copies without taking a place would make handleAnswerTimeout() give back more
        // than was taken.
        if (node.mapped().copies < NATBINDING_MAX_COPIES
            && m_limit.tryTake(address, port) == ClientLimit::Outcome::Taken)
            ++node.mapped().copies;
        node.key() = due;
        *found = m_pending.insert(std::move(node));
        // The moved answer may have been the earliest, so the timer has to follow whatever is
        // first now.
        armTimer();
        return;
    }
    const ClientLimit::Outcome outcome = m_limit.tryTake(address, port);
    if (outcome != ClientLimit::Outcome::Taken) {
        refuseAtLimit(outcome, datagram, address, port);
        return;
    }
    const auto held = m_pending.emplace(due,
        PendingAnswer {QByteArray(datagram, NatBindingRequest::NAT_MESSAGE_SIZE), address, port});
    // Iterators of a multimap stay valid while other entries come and go, which is what lets them
    // be stored here.
    m_byRequest.insert(key, held);
    qDebug().noquote() << QStringLiteral("natbinding: %1 asks for an answer in %2 s")
                              .arg(endpointText(address, port))
                              .arg(request.delaySeconds);
    // If it is not the first, the timer is already set for an earlier answer.
    if (held == m_pending.begin())
        armTimer();
}

void NatBindingService::refuseAtLimit(
    ClientLimit::Outcome outcome, const char *datagram, const QHostAddress &address, quint16 port)
{
    QString text;
    const char *cause = ClientLimit::cause(outcome);
    switch (outcome) {
    case ClientLimit::Outcome::ServiceFull:
        // The name the operator's counters have always had for this service's cap.
        cause = "pending_limit";
        text = QStringLiteral("%1 answers already pending").arg(m_limit.held());
        break;
    case ClientLimit::Outcome::PrefixFull:
        text = QStringLiteral("%1 answers to its network already pending")
                   .arg(m_limit.heldByPrefix(address));
        break;
    case ClientLimit::Outcome::AddressFull:
        text = QStringLiteral("%1 answers to its address already pending")
                   .arg(m_limit.heldByAddress(address));
        break;
    case ClientLimit::Outcome::EndpointFull:
        text = QStringLiteral("%1 answers to its port already pending")
                   .arg(m_limit.heldByEndpoint(address, port));
        break;
    case ClientLimit::Outcome::Taken:
        // Leaves before the refusal is counted or a busy answer sent.
        return;
    }
    refuse(cause,
        QStringLiteral("refused a request from %1: %2").arg(endpointText(address, port), text));
    // The sender has shown its address; the refusal is smaller than the request it answers.
    send(NatBindingRequest::buildBusy(datagram), address, port);
}

// Bytes count as sent only when the socket took them; a failed write is counted as a refusal
// instead and not tried again.
void NatBindingService::send(const QByteArray &datagram, const QHostAddress &address, quint16 port)
{
    if (m_socket->writeDatagram(datagram, address, port) >= 0)
        countOut(quint64(datagram.size()));
    else
        refuse("send_failed",
            QStringLiteral("cannot answer %1: %2")
                .arg(endpointText(address, port), m_socket->errorString()));
}

// Sends everything due by one reading of the clock. If the timer fires a little early the loop
// finds nothing, and armTimer() sets it again for the rest.
void NatBindingService::handleAnswerTimeout()
{
    const qint64 now = m_clock.elapsed();
    while (!m_pending.empty() && m_pending.begin()->first <= now) {
        const PendingAnswer &pending = m_pending.begin()->second;
        for (int copy = 0; copy < pending.copies; ++copy) {
            send(pending.datagram, pending.address, pending.port);
            // One place per copy, matching the one tryTake() for the first request and one for
            // each counted copy.
            m_limit.give(pending.address, pending.port);
        }
        // The key is built from the entry itself, so this comes before the erase, which ends the
        // life of the pending reference.
        m_byRequest.remove(requestKey(pending.datagram.constData(), pending.address, pending.port));
        m_pending.erase(m_pending.begin());
    }
    armTimer();
}

void NatBindingService::armTimer()
{
    if (m_pending.empty()) {
        m_answerTimer->stop();
        return;
    }
    // An answer already overdue gives 0 and so fires on the next turn of the event loop. The int
    // is wide enough: the delay has 16 bits, so the wait is at most 65535001 ms.
    m_answerTimer->start(int(qMax<qint64>(0, m_pending.begin()->first - m_clock.elapsed())));
}
