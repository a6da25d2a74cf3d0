/*
 * Streams a fixed number of packets to each client at an even pace over one UDP socket, measures
 * the packets the client streams back, and reports the result to it. A control packet without a
 * cookie gets one; its echo opens a session. handleReadable() passes datagrams to handlePacket(),
 * which answers them or updates a session, while serveDue() takes sessions from m_schedule and
 * lets serve() send what is due. Both paths queue packets in m_out, which flush() sends, and end
 * by setting one timer for the earliest wake. listen() must succeed first, as it creates the
 * socket and the timer.
 */
#include "udpstreamservice.h"

#include "streampacket.h"

#include <QDateTime>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QtEndian>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

namespace {
// The largest value, so "nothing planned" loses in qMin() and fails an "is it due" test without a
// flag of its own. It is for comparing; adding to it would overflow.
constexpr qint64 NEVER = std::numeric_limits<qint64>::max();
// Datagrams taken per system call, and per readiness event before the schedule gets its turn.
constexpr int RECEIVE_BATCH = 64;
constexpr int RECEIVE_BUDGET = 1024;
constexpr int SEND_BATCH = 256;
// What is due this soon goes out with what is due now, so that one wake serves many sessions.
constexpr qint64 EARLY_US = 300;
// Room for a few hundred ms of 2000 channels each way.
constexpr int SOCKET_BUFFER = 8 * 1024 * 1024;
// A session that has sent its stream and its reports stays this long for late packets at most.
constexpr qint64 DONE_LINGER_US = 10 * 1000 * 1000;
// The first 16 of the 32 bytes of an HMAC-SHA-256. With the 8-byte time before it, a cookie takes
// 24 bytes of the packet.
constexpr int MAC_SIZE = 16;

constexpr std::array<qint64, 8> LATENESS_BOUNDS_US
    = {250, 500, 1000, 2000, 5000, 10000, 20000, 50000};

// Wall clock in µs: the one-way latency compares it with the client's send time, which is in
// milliseconds since the epoch.
qint64 wallClockUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// Used for the schedule, the silence checks and the cookie times, since a correction of the wall
// clock must not move them. The timer runs on the same clock, so these values can be armed as
// absolute times.
qint64 monotonicUs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// The IPv4 address stays in network byte order: the key only has to come out the same for the same
// peer within this process. The port is converted, as the place limits and log lines use it as a
// number.
UdpStreamService::PeerKey peerKey(const void *peer)
{
    UdpStreamService::PeerKey key;
    const auto *address = static_cast<const sockaddr *>(peer);
    if (address->sa_family == AF_INET6) {
        const auto *in6 = static_cast<const sockaddr_in6 *>(peer);
        std::memcpy(&key.high, in6->sin6_addr.s6_addr, 8);
        std::memcpy(&key.low, in6->sin6_addr.s6_addr + 8, 8);
        key.port = ntohs(in6->sin6_port);
    } else {
        const auto *in4 = static_cast<const sockaddr_in *>(peer);
        key.low = (quint64(0xffff) << 32) | in4->sin_addr.s_addr;
        key.port = ntohs(in4->sin_port);
    }
    return key;
}

QHostAddress peerAddress(const void *peer)
{
    return TestService::plainAddress(QHostAddress(static_cast<const sockaddr *>(peer)));
}

quint16 peerPort(const void *peer)
{
    return peerKey(peer).port;
}
} // namespace

// m_byId owns the session and m_byPeer points to it, so both entries go together in endSession().
// Wake-ups refer to it by id, which is not reused, and so cannot reach a session that has ended.
struct UdpStreamSession
{
    quint64 id = 0;
    UdpStreamService::PeerKey key;
    sockaddr_storage peer {};
    socklen_t peerLength = 0;
    QHostAddress address;
    // Monotonic µs: when the first stream packet left, and when the client was last heard.
    qint64 startUs = 0;
    qint64 lastHeardUs = 0;
    // Monotonic ms at the start, against which an echoed cookie tells an old run from a new one.
    qint64 openedMs = 0;
    // The time of the session's entry in the schedule that counts; others are stale.
    qint64 wakeUs = NEVER;
    // Cleared when the place is given back, which can be before the session ends; it prevents
    // giving it back twice.
    bool holdsPlace = false;
    int sent = 0;
    std::array<quint64, 65536 / 64> seen {};
    int distinct = 0;
    bool haveTransit = false;
    double lastTransitUs = 0.0;
    double jitterUs = 0.0;
    double transitSumUs = 0.0;
    qint64 reportDueUs = NEVER;
    int reportCopiesLeft = 0;
    qint64 nextReportCopyUs = NEVER;

    // Stays true after the first report. Without it, a session whose client has sent nothing would
    // look done as soon as its stream is out, as no report is due then either.
    bool reported = false;

    bool streamDone() const { return sent >= UdpStreamService::STREAM_PACKETS; }
    // Streamed and reported: the session has given its client all it came for.
    bool done() const
    {
        return streamDone() && reported && reportDueUs == NEVER && reportCopiesLeft == 0;
    }
};

// The same slot of the four arrays describes one packet, and the headers point into the other
// arrays, so the object must stay in place while packets are queued.
struct UdpStreamService::Outgoing
{
    std::array<std::array<uchar, StreamPacket::STREAM_PACKET_SIZE>, SEND_BATCH> packets {};
    std::array<sockaddr_storage, SEND_BATCH> peers {};
    std::array<mmsghdr, SEND_BATCH> headers {};
    std::array<iovec, SEND_BATCH> vectors {};
    int count = 0;
};

// The per-endpoint limit is 0, meaning none: m_byPeer already keeps one session per address and
// port.
UdpStreamService::UdpStreamService(quint16 port, const UdpStreamSettings &settings, QObject *parent)
    : TestService(QStringLiteral("udpstream"), QStringLiteral("--udpstream-port"), parent)
    , m_port(port)
    , m_settings(settings)
    , m_places(
          {settings.maxSessions, settings.maxSessionsPerPrefix, settings.maxSessionsPerAddress, 0})
    , m_out(new Outgoing)
    , m_eventLog(new LogLimiter(QStringLiteral("udpstream"), QtInfoMsg, this))
{
    // The key of the cookies: unknown outside this process, so that a cookie cannot be made
    // without having received it.
    m_secret.resize(32);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(m_secret.data()), 8);
}

UdpStreamService::~UdpStreamService()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (m_timerFd >= 0)
        ::close(m_timerFd);
}

bool UdpStreamService::listen(const QHostAddress &address, QString *error)
{
    m_fd = bindNativeUdp(address, m_port, error);
    if (m_fd < 0)
        return false;
    // A larger buffer carries a burst of many channels' packets over a busy moment of the loop;
    // the forced form needs privileges, the plain one is capped by the system's maximum.
    for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
        const int forced = option == SO_RCVBUF ? SO_RCVBUFFORCE : SO_SNDBUFFORCE;
        if (::setsockopt(m_fd, SOL_SOCKET, forced, &SOCKET_BUFFER, sizeof SOCKET_BUFFER) != 0)
            ::setsockopt(m_fd, SOL_SOCKET, option, &SOCKET_BUFFER, sizeof SOCKET_BUFFER);
    }
    // The kernel's arrival time of each datagram, for the jitter: a busy moment of the loop
    // must not show as the client's jitter.
    const int on = 1;
    ::setsockopt(m_fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    // Non-blocking, because handleTimer() reads until nothing is left; a blocking timer would hang
    // the event loop there.
    m_timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (m_timerFd < 0) {
        *error = QStringLiteral("udpstream: cannot create a timer: %1")
                     .arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    m_readNotifier = new QSocketNotifier(m_fd, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &UdpStreamService::handleReadable);
    m_timerNotifier = new QSocketNotifier(m_timerFd, QSocketNotifier::Read, this);
    connect(m_timerNotifier, &QSocketNotifier::activated, this, &UdpStreamService::handleTimer);
    return true;
}

QVector<ServiceEndpoint> UdpStreamService::endpoints() const
{
    sockaddr_storage local {};
    socklen_t length = sizeof local;
    ::getsockname(m_fd, reinterpret_cast<sockaddr *>(&local), &length);
    return {{QHostAddress(reinterpret_cast<sockaddr *>(&local)), peerPort(&local),
        QStringLiteral("udp")}};
}

void UdpStreamService::handleReadable()
{
    constexpr size_t CONTROL_SIZE = CMSG_SPACE(sizeof(timespec));
    // One byte more than a packet: a datagram that is too long either fills the extra byte or
    // arrives with MSG_TRUNC, and both are passed on as STREAM_PACKET_SIZE + 1, which
    // parsePacket() rejects.
    std::array<std::array<uchar, StreamPacket::STREAM_PACKET_SIZE + 1>, RECEIVE_BATCH> buffers;
    std::array<sockaddr_storage, RECEIVE_BATCH> peers;
    std::array<std::array<char, CONTROL_SIZE>, RECEIVE_BATCH> controls;
    std::array<mmsghdr, RECEIVE_BATCH> headers {};
    std::array<iovec, RECEIVE_BATCH> vectors {};
    // When the budget ends the loop after 16 full batches with datagrams still waiting, the
    // notifier fires again on the next turn of the event loop.
    for (int taken = 0; taken < RECEIVE_BUDGET;) {
        for (int i = 0; i < RECEIVE_BATCH; ++i) {
            vectors[i] = {buffers[i].data(), buffers[i].size()};
            // Set up again before each call, since recvmmsg() overwrites the name length, control
            // length and flags with what it received.
            headers[i].msg_hdr = {};
            headers[i].msg_hdr.msg_name = &peers[i];
            headers[i].msg_hdr.msg_namelen = sizeof peers[i];
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_control = controls[i].data();
            headers[i].msg_hdr.msg_controllen = CONTROL_SIZE;
        }
        const int count = ::recvmmsg(m_fd, headers.data(), RECEIVE_BATCH, MSG_DONTWAIT, nullptr);
        if (count <= 0)
            break;
        for (int i = 0; i < count; ++i) {
            msghdr &message = headers[i].msg_hdr;
            // -1 means that no kernel stamp was found. The stamp is wall-clock time, which is why
            // wallClockUs() can stand in for it.
            qint64 arrivalUs = -1;
            for (cmsghdr *control = CMSG_FIRSTHDR(&message); control;
                 control = CMSG_NXTHDR(&message, control)) {
                if (control->cmsg_level == SOL_SOCKET && control->cmsg_type == SCM_TIMESTAMPNS) {
                    timespec stamp {};
                    std::memcpy(&stamp, CMSG_DATA(control), sizeof stamp);
                    arrivalUs = qint64(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
                }
            }
            const bool longer = (message.msg_flags & MSG_TRUNC) != 0;
            handlePacket(buffers[i].data(),
                longer ? StreamPacket::STREAM_PACKET_SIZE + 1 : int(headers[i].msg_len), &peers[i],
                message.msg_namelen, arrivalUs >= 0 ? arrivalUs : wallClockUs());
        }
        taken += count;
        // What falls due while a backlog is read goes out between its batches, not after it.
        if (!m_schedule.empty() && m_schedule.top().atUs <= monotonicUs())
            serveDue();
        if (count < RECEIVE_BATCH)
            break;
    }
    flush();
    if (!m_schedule.empty() && m_schedule.top().atUs <= monotonicUs() + EARLY_US)
        serveDue();
    else
        armTimer();
}

void UdpStreamService::handlePacket(
    const uchar *packet, int size, const void *peer, unsigned peerLength, qint64 arrivalWallUs)
{
    countIn(quint64(size));
    const Packet parsed = parsePacket(packet, size);
    if (parsed.kind == PacketKind::WrongSize) {
        refuse("malformed",
            QStringLiteral("ignored a datagram of %1 bytes from %2 (a packet has %3)")
                .arg(size > StreamPacket::STREAM_PACKET_SIZE ? QStringLiteral("173 or more")
                                                             : QString::number(size))
                .arg(endpointText(peerAddress(peer), peerPort(peer)))
                .arg(StreamPacket::STREAM_PACKET_SIZE));
        return;
    }
    if (parsed.kind == PacketKind::WrongMagic) {
        refuse("malformed",
            QStringLiteral("ignored a packet with magic 0x%1 from %2")
                .arg(parsed.magic, 4, 16, QLatin1Char('0'))
                .arg(endpointText(peerAddress(peer), peerPort(peer))));
        return;
    }
    const PeerKey key = peerKey(peer);
    const qint64 now = monotonicUs();
    const auto found = m_byPeer.find(key);
    UdpStreamSession *session = found == m_byPeer.end() ? nullptr : found->second;

    if (parsed.kind == PacketKind::Echo) {
        handleEcho(packet, parsed.cookieIssuedMs, key, peer, peerLength, now);
        return;
    }
    if (parsed.kind == PacketKind::Opening) {
        // The client sends its opening three times; one for a session that is still streaming
        // is one of those copies.
        if (session && !session->streamDone()) {
            session->lastHeardUs = now;
            return;
        }
        // A finished session is left alone here: the opening only earns a cookie, and the old
        // session ends when that cookie comes back.
        answerOpening(key, peer, peerLength, now);
        return;
    }
    if (!session) {
        refuse("no_session",
            QStringLiteral("ignored a packet of type %1 from %2, which opened no session")
                .arg(parsed.type)
                .arg(endpointText(peerAddress(peer), peerPort(peer))));
        return;
    }
    // Any packet that gets here counts as a sign of life, an unknown type included, though that is
    // refused below.
    session->lastHeardUs = now;
    if (parsed.kind == PacketKind::Stream) {
        recordClientPacket(*session, parsed.sequence, parsed.clientSentMs, now, arrivalWallUs);
        return;
    }
    refuse("malformed",
        QStringLiteral("ignored a packet of type %1 from %2")
            .arg(parsed.type)
            .arg(endpointText(peerAddress(peer), peerPort(peer))));
}

// Sorts a datagram by its form alone; whether an echoed cookie is genuine is for checkCookie() to
// decide. A wrong size returns the Packet untouched, so its default kind has to be the one
// handlePacket() treats as WrongSize.
UdpStreamService::Packet UdpStreamService::parsePacket(const uchar *bytes, int size)
{
    Packet packet;
    if (size != StreamPacket::STREAM_PACKET_SIZE)
        return packet;
    packet.magic = StreamPacket::fieldAt<quint16>(bytes, StreamPacket::OFFSET_MAGIC);
    if (packet.magic != StreamPacket::STREAM_MAGIC) {
        packet.kind = PacketKind::WrongMagic;
        return packet;
    }
    packet.type = StreamPacket::fieldAt<quint16>(bytes, StreamPacket::OFFSET_TYPE);
    if (packet.type == StreamPacket::TYPE_CONTROL) {
        static const uchar zero[StreamPacket::COOKIE_SIZE] = {};
        // An all-zero cookie field is a request for a cookie; anything else is taken as an echo,
        // and its first 8 bytes as the time of issue.
        if (std::memcmp(bytes + StreamPacket::OFFSET_COOKIE, zero, StreamPacket::COOKIE_SIZE)
            == 0) {
            packet.kind = PacketKind::Opening;
        } else {
            packet.kind = PacketKind::Echo;
            packet.cookieIssuedMs
                = StreamPacket::fieldAt<qint64>(bytes, StreamPacket::OFFSET_COOKIE);
        }
        return packet;
    }
    if (packet.type == StreamPacket::TYPE_STREAM) {
        packet.kind = PacketKind::Stream;
        packet.sequence = StreamPacket::fieldAt<quint16>(bytes, StreamPacket::OFFSET_SEQUENCE);
        packet.clientSentMs
            = StreamPacket::fieldAt<qint64>(bytes, StreamPacket::OFFSET_CLIENT_SENT);
        return packet;
    }
    packet.kind = PacketKind::Other;
    return packet;
}

namespace {
QByteArray cookieCode(
    const QByteArray &secret, const UdpStreamService::PeerKey &key, qint64 issuedMs)
{
    // A fixed layout of 26 bytes: address halves at 0 and 8, port at 16, time of issue at 18.
    // Because the code covers all of them, a cookie fails when it comes from another address or
    // port, or with its time changed.
    uchar message[8 + 8 + 2 + 8];
    qToLittleEndian<quint64>(key.high, message);
    qToLittleEndian<quint64>(key.low, message + 8);
    qToLittleEndian<quint16>(key.port, message + 16);
    qToLittleEndian<qint64>(issuedMs, message + 18);
    return QMessageAuthenticationCode::hash(
        QByteArray::fromRawData(reinterpret_cast<const char *>(message), sizeof message), secret,
        QCryptographicHash::Sha256)
        .left(MAC_SIZE);
}
} // namespace

// The time goes out in the clear, followed by the code. checkCookie() recomputes the code from it,
// so the server keeps nothing for a client until the cookie returns.
void UdpStreamService::writeCookie(
    uchar *packet, const QByteArray &secret, const PeerKey &key, qint64 nowMs)
{
    StreamPacket::setFieldAt<qint64>(packet, StreamPacket::OFFSET_COOKIE, nowMs);
    const QByteArray code = cookieCode(secret, key, nowMs);
    std::memcpy(packet + StreamPacket::OFFSET_COOKIE + 8, code.constData(), MAC_SIZE);
}

UdpStreamService::Cookie UdpStreamService::checkCookie(
    const uchar *packet, const QByteArray &secret, const PeerKey &key, qint64 nowMs)
{
    const qint64 issuedMs = StreamPacket::fieldAt<qint64>(packet, StreamPacket::OFFSET_COOKIE);
    const QByteArray code = cookieCode(secret, key, issuedMs);
    // The code is checked before the age, so Stale means a cookie that was made with this secret
    // for this peer.
    if (std::memcmp(packet + StreamPacket::OFFSET_COOKIE + 8, code.constData(), MAC_SIZE) != 0)
        return Cookie::Wrong;
    // A cookie's time is the sender's to choose until the code is checked: compared, never
    // subtracted.
    if (issuedMs > nowMs || issuedMs < nowMs - STREAM_COOKIE_LIFETIME_MS)
        return Cookie::Stale;
    return Cookie::Good;
}

// With keep false this is only a probe: the place is taken and given straight back, which tells a
// client early that the server is full without reserving anything. With keep true the place stays
// taken until releasePlace().
bool UdpStreamService::takePlace(
    const PeerKey &key, const void *peer, unsigned peerLength, bool keep)
{
    const QHostAddress address = peerAddress(peer);
    const ClientLimit::Outcome outcome = m_places.tryTake(address, key.port);
    if (outcome == ClientLimit::Outcome::Taken) {
        if (!keep)
            m_places.give(address, key.port);
        return true;
    }
    refuseSession(outcome, key, address, peer, peerLength);
    return false;
}

void UdpStreamService::refuseSession(ClientLimit::Outcome outcome, const PeerKey &key,
    const QHostAddress &address, const void *peer, unsigned peerLength)
{
    const QString peerText = endpointText(address, key.port);
    QString text;
    switch (outcome) {
    case ClientLimit::Outcome::ServiceFull:
        text = QStringLiteral("refused a session from %1: %2 sessions open")
                   .arg(peerText)
                   .arg(m_places.held());
        break;
    case ClientLimit::Outcome::PrefixFull:
        text = QStringLiteral("refused a session from %1: its network streams %2 sessions already")
                   .arg(peerText)
                   .arg(m_places.heldByPrefix(address));
        break;
    default:
        text = QStringLiteral("refused a session from %1: its address streams %2 sessions already")
                   .arg(peerText)
                   .arg(m_places.heldByAddress(address));
        break;
    }
    refuse(ClientLimit::cause(outcome), text);
    // One short datagram for the one that came: the client's run then ends as refused by a busy
    // server, and a forged source gets less than it sent.
    StreamPacket::startBusy(queuePacket(peer, peerLength, StreamPacket::BUSY_SIZE));
}

void UdpStreamService::answerOpening(
    const PeerKey &key, const void *peer, unsigned peerLength, qint64 nowUs)
{
    if (!takePlace(key, peer, peerLength, false))
        return;
    // The stream starts only when this comes back: until then the client's address has not
    // shown that it receives, and gets one packet for the one it sent.
    uchar *packet = queuePacket(peer, peerLength);
    StreamPacket::start(packet, StreamPacket::TYPE_CONTROL, 0);
    writeCookie(packet, m_secret, key, nowUs / 1000);
}

void UdpStreamService::handleEcho(const uchar *packet, qint64 issuedMs, const PeerKey &key,
    const void *peer, unsigned peerLength, qint64 nowUs)
{
    const Cookie cookie = checkCookie(packet, m_secret, key, nowUs / 1000);
    if (cookie != Cookie::Good) {
        refuse("bad_cookie",
            QStringLiteral("ignored a control packet from %1 with a %2 cookie")
                .arg(endpointText(peerAddress(peer), key.port),
                    cookie == Cookie::Stale ? QStringLiteral("stale") : QStringLiteral("wrong")));
        return;
    }
    // Take a session opened at 5000 ms: an echo of a cookie issued at 4990 is a repeat and only
    // keeps it alive. One issued at 5200 starts a new run if the stream is finished, and otherwise
    // also just keeps the session alive.
    const auto found = m_byPeer.find(key);
    if (found != m_byPeer.end()) {
        UdpStreamSession &session = *found->second;
        session.lastHeardUs = nowUs;
        // Further echoes of the cookies of this run; a cookie issued after the run's start
        // belongs to a new run from the same port, once the old one has streamed.
        if (issuedMs <= session.openedMs || !session.streamDone())
            return;
        // The old session ends first, so that its place, if still held, is free for the new one;
        // otherwise a client at its limit could not start again. The reference to the old session
        // is dead from here on.
        endSession(session.id);
    }
    openSession(key, peer, peerLength, nowUs);
}

void UdpStreamService::openSession(
    const PeerKey &key, const void *peer, unsigned peerLength, qint64 nowUs)
{
    if (!takePlace(key, peer, peerLength, true))
        return;
    const QHostAddress address = peerAddress(peer);
    const QString peerText = endpointText(address, key.port);
    auto owned = std::make_unique<UdpStreamSession>();
    UdpStreamSession &session = *owned;
    session.id = m_nextId++;
    session.key = key;
    std::memcpy(&session.peer, peer, qMin<size_t>(peerLength, sizeof session.peer));
    session.peerLength = socklen_t(peerLength);
    session.address = address;
    session.startUs = nowUs;
    session.lastHeardUs = nowUs;
    session.openedMs = nowUs / 1000;
    session.holdsPlace = true;
    // The plain pointer stays good after the move on the next line, which hands over ownership but
    // leaves the object where it is.
    m_byPeer[key] = &session;
    m_byId.emplace(session.id, std::move(owned));
    m_eventLog->write(QStringLiteral("session from %1 opened").arg(peerText));
    // Due now, so the first stream packet leaves within this call. serveDue() can end sessions, so
    // references to them must not be used after it.
    schedule(session, nowUs);
    serveDue();
}

// May be called repeatedly: serve() calls it once a session is done, endSession() again at the
// end. A done session that lingers for late packets thus takes no place from others.
void UdpStreamService::releasePlace(UdpStreamSession &session)
{
    if (!session.holdsPlace)
        return;
    session.holdsPlace = false;
    m_places.give(session.address, session.key.port);
}

void UdpStreamService::endSession(quint64 id)
{
    const auto found = m_byId.find(id);
    if (found == m_byId.end())
        return;
    releasePlace(*found->second);
    // The key is read from the session, so this comes before the erase that destroys it. Entries
    // left in m_schedule find no session under the id and are dropped later.
    m_byPeer.erase(found->second->key);
    m_byId.erase(found);
}

void UdpStreamService::recordClientPacket(
    UdpStreamSession &session, quint16 sequence, qint64 sentMs, qint64 nowUs, qint64 arrivalWallUs)
{
    // One bit stands for each sequence number: 130, for instance, is bit 2 of word 2. A duplicate
    // finds its bit set and changes neither the figures nor the time the report is due.
    quint64 &word = session.seen[sequence / 64];
    const quint64 bit = quint64(1) << (sequence % 64);
    if (word & bit)
        return;
    word |= bit;
    ++session.distinct;

    // RFC 3550, 6.4.1: the transit time carries the unknown clock offset between the hosts,
    // which cancels in the differences; in the mean latency it cancels against the client's
    // own downstream mean, to which the client adds it.
    const double transitUs = double(arrivalWallUs) - double(sentMs) * 1000.0;
    // The first packet has nothing to be compared with. From then on each difference moves the
    // jitter by a sixteenth of the gap: from 0, a difference of 1600 µs gives 100, and another
    // gives 100 + 1500 / 16 = 193.75.
    if (session.haveTransit)
        session.jitterUs
            += (std::fabs(transitUs - session.lastTransitUs) - session.jitterUs) / 16.0;
    session.haveTransit = true;
    session.lastTransitUs = transitUs;
    session.transitSumUs += transitUs;

    // A complete stream is reported at once; otherwise each new packet moves the report back by
    // the wait, so it follows a pause. A new packet after a report makes another one due, with the
    // new figures.
    if (session.distinct == STREAM_PACKETS)
        session.reportDueUs = nowUs;
    else
        session.reportDueUs = nowUs + qint64(m_settings.reportWaitMs) * 1000;
    // schedule() ignores a time later than the planned wake: the session then wakes at the earlier
    // time, and serve() plans the next wake from reportDueUs.
    schedule(session, session.reportDueUs);
}

// Returns a slot for the caller to fill before it queues another packet or calls flush(), which
// sends whatever the slot holds.
uchar *UdpStreamService::queuePacket(const void *peer, unsigned peerLength, int size)
{
    if (m_out->count == SEND_BATCH)
        flush();
    const int slot = m_out->count++;
    // Copied, because the caller's address may be gone by the time the queue is sent: it can lie
    // in the receive buffers or in a session that ends first.
    std::memcpy(&m_out->peers[slot], peer, qMin<size_t>(peerLength, sizeof(sockaddr_storage)));
    m_out->headers[slot].msg_hdr = {};
    m_out->headers[slot].msg_hdr.msg_name = &m_out->peers[slot];
    m_out->headers[slot].msg_hdr.msg_namelen = socklen_t(peerLength);
    m_out->vectors[slot] = {m_out->packets[slot].data(), size_t(size)};
    m_out->headers[slot].msg_hdr.msg_iov = &m_out->vectors[slot];
    m_out->headers[slot].msg_hdr.msg_iovlen = 1;
    return m_out->packets[slot].data();
}

uchar *UdpStreamService::queuePacket(const UdpStreamSession &session)
{
    return queuePacket(&session.peer, session.peerLength);
}

void UdpStreamService::flush()
{
    int done = 0;
    while (done < m_out->count) {
        // sendmmsg() stops at the first packet that fails and reports the error only when that is
        // the first of the call. With 10 queued and the fourth failing, the calls return 3, then
        // -1 for the fourth alone, then 6 for the rest.
        const int sent
            = ::sendmmsg(m_fd, m_out->headers.data() + done, unsigned(m_out->count - done), 0);
        if (sent <= 0) {
            // A full buffer or an unreachable peer costs the rest of this batch, not the loop.
            const int error = errno;
            const bool full = error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
            const int failed = full ? m_out->count - done : 1;
            countRefusal("send_failed", quint64(failed));
            logRejected(QStringLiteral("cannot send %1 packets: %2")
                            .arg(failed)
                            .arg(QString::fromLocal8Bit(std::strerror(error))));
            if (full)
                break;
            ++done; // the first one failed for itself (its peer); the others may still go
            continue;
        }
        quint64 bytes = 0;
        for (int i = done; i < done + sent; ++i)
            bytes += m_out->vectors[i].iov_len;
        countOut(bytes, quint64(sent));
        done += sent;
    }
    m_out->count = 0;
}

// Sends what is due for one session and returns when it next needs a wake: for a stream packet,
// for the report or its next copy, or to end it when its client stays silent. The caller puts that
// time into the schedule.
qint64 UdpStreamService::serve(UdpStreamSession &session, qint64 nowUs, qint64 wallMs)
{
    const qint64 intervalUs = qint64(m_settings.intervalMs) * 1000;
    const qint64 idleUs = qint64(m_settings.idleSeconds) * 1000000;
    const qint64 horizon = nowUs + EARLY_US;
    // Due times count from the start, not from the last packet, so delays do not add up. At an
    // interval of 20 ms and a wake 105 ms after the start, with 3 packets sent, packets 3, 4 and 5
    // (due at 60, 80 and 100 ms) go out together, 45, 25 and 5 ms late.
    while (!session.streamDone() && session.startUs + session.sent * intervalUs <= horizon) {
        const qint64 lateUs
            = qMax<qint64>(0, nowUs - (session.startUs + session.sent * intervalUs));
        // A lateness of 250 µs stays in bucket 0, 251 goes to bucket 1, and 60000 runs past the
        // bounds into bucket 8, the one for the rest.
        size_t bucket = 0;
        while (bucket < LATENESS_BOUNDS_US.size() && lateUs > LATENESS_BOUNDS_US[bucket])
            ++bucket;
        ++m_lateness[bucket];
        m_latenessSumUs += double(lateUs);
        uchar *packet = queuePacket(session);
        StreamPacket::start(packet, StreamPacket::TYPE_STREAM, quint16(session.sent));
        StreamPacket::setFieldAt<qint64>(packet, StreamPacket::OFFSET_SERVER_SENT, wallMs);
        ++session.sent;
    }
    if (session.reportDueUs <= horizon) {
        session.reportDueUs = NEVER;
        session.reportCopiesLeft = STREAM_REPORT_COPIES;
        session.nextReportCopyUs = nowUs;
    }
    if (session.reportCopiesLeft > 0 && session.nextReportCopyUs <= horizon) {
        uchar *bytes = queuePacket(session);
        StreamPacket::start(bytes, StreamPacket::TYPE_REPORT, 0);
        const double jitter = std::round(session.jitterUs);
        const double latency = std::round(session.transitSumUs / qMax(1, session.distinct));
        // Clamped rather than wrapped: clocks hours apart must not turn into a small latency.
        const double int32Max = std::numeric_limits<qint32>::max();
        const double uint32Max = std::numeric_limits<quint32>::max();
        StreamPacket::setFieldAt<qint32>(
            bytes, StreamPacket::OFFSET_REPORT_RECEIVED, session.distinct);
        StreamPacket::setFieldAt<quint32>(
            bytes, StreamPacket::OFFSET_REPORT_JITTER, quint32(qBound(0.0, jitter, uint32Max)));
        // A signed 32-bit field holds about 35 minutes in µs: with clocks an hour apart the mean
        // is near 3600000000 and is sent as 2147483647.
        StreamPacket::setFieldAt<qint32>(bytes, StreamPacket::OFFSET_REPORT_LATENCY,
            qint32(qBound(-int32Max, latency, int32Max)));
        --session.reportCopiesLeft;
        session.reported = true;
        session.nextReportCopyUs
            = session.reportCopiesLeft > 0 ? nowUs + STREAM_REPORT_SPACING_MS * 1000 : NEVER;
    }
    if (session.done())
        releasePlace(session);

    qint64 next = qMin(session.reportDueUs, session.nextReportCopyUs);
    if (!session.streamDone())
        next = qMin(next, session.startUs + session.sent * intervalUs);
    // The silence limit takes part in every result, so a session wakes again even when nothing
    // else is planned and an abandoned one gets removed.
    const qint64 expiry = session.done() ? qMin(idleUs, DONE_LINGER_US) : idleUs;
    return qMin(next, session.lastHeardUs + expiry);
}

// Asks for a wake at atUs unless one is already planned as early. The entry of a later wake stays
// in the queue and is recognised as stale because its time differs from wakeUs.
void UdpStreamService::schedule(UdpStreamSession &session, qint64 atUs)
{
    if (atUs >= session.wakeUs)
        return;
    session.wakeUs = atUs;
    m_schedule.push({atUs, session.id});
    if (m_armedUs < 0 || atUs < m_armedUs)
        armTimer();
}

// Runs from the timer, between the batches of a receive round and from openSession(), and ends by
// sending the queue and setting the timer, so callers need do neither.
void UdpStreamService::serveDue()
{
    qint64 now = monotonicUs();
    const qint64 idleUs = qint64(m_settings.idleSeconds) * 1000000;
    while (!m_schedule.empty() && m_schedule.top().atUs <= now + EARLY_US) {
        // Read afresh for every session: a batch that went out in between took its time, and
        // the packets carry their true send time.
        now = monotonicUs();
        const qint64 wallMs = QDateTime::currentMSecsSinceEpoch();
        const Due due = m_schedule.top();
        m_schedule.pop();
        const auto found = m_byId.find(due.id);
        if (found == m_byId.end() || found->second->wakeUs != due.atUs)
            continue;
        UdpStreamSession &session = *found->second;
        session.wakeUs = NEVER;
        const qint64 expiry = session.done() ? qMin(idleUs, DONE_LINGER_US) : idleUs;
        if (now - session.lastHeardUs >= expiry) {
            if (!session.done())
                m_eventLog->write(
                    QStringLiteral("session from %1 ended after %2 s of silence: %3 of %4 "
                                   "packets received")
                        .arg(endpointText(session.address, session.key.port))
                        .arg(m_settings.idleSeconds)
                        .arg(session.distinct)
                        .arg(STREAM_PACKETS));
            endSession(session.id);
            continue;
        }
        const qint64 next = serve(session, now, wallMs);
        if (next != NEVER) {
            session.wakeUs = next;
            m_schedule.push({next, session.id});
        }
    }
    flush();
    armTimer();
}

void UdpStreamService::handleTimer()
{
    quint64 expirations = 0;
    // Emptying the counter keeps the notifier from firing again for the same expiry.
    while (::read(m_timerFd, &expirations, sizeof expirations) > 0) { }
    // The timer fires once per setting. Left at the old value, m_armedUs could make armTimer()
    // take the same time for still armed and skip it.
    m_armedUs = -1;
    serveDue();
}

void UdpStreamService::armTimer()
{
    // Entries of ended or rescheduled sessions are dropped here, so that the timer wakes for a
    // session that still has something to do.
    while (!m_schedule.empty()) {
        const Due &top = m_schedule.top();
        const auto found = m_byId.find(top.id);
        if (found != m_byId.end() && found->second->wakeUs == top.atUs)
            break;
        m_schedule.pop();
    }
    // Left at zero, this disarms the timer when nothing is scheduled; it_interval stays zero in
    // either case, so the timer does not repeat.
    itimerspec wake {};
    if (m_schedule.empty()) {
        if (m_armedUs < 0)
            return;
        m_armedUs = -1;
    } else {
        // Zero would disarm the timer: the start of the clock stands for "at once".
        const qint64 at = qMax<qint64>(1, m_schedule.top().atUs);
        if (at == m_armedUs)
            return;
        wake.it_value.tv_sec = at / 1000000;
        wake.it_value.tv_nsec = long(at % 1000000) * 1000;
        m_armedUs = at;
    }
    ::timerfd_settime(m_timerFd, TFD_TIMER_ABSTIME, &wake, nullptr);
}

QByteArray UdpStreamService::extraMetrics() const
{
    const QByteArray name = "pelm_testserver_stream_send_lateness_seconds";
    QByteArray page = "# HELP " + name
        + " How late the stream packets left against their schedule.\n# TYPE " + name
        + " histogram\n";
    quint64 cumulative = 0;
    for (size_t i = 0; i < m_lateness.size(); ++i) {
        // A Prometheus histogram wants each bucket to include the smaller ones, while m_lateness
        // counts them apart: 5, 3, 0 becomes 5, 8, 8. The last sum covers all the packets and
        // serves as _count.
        cumulative += m_lateness[i];
        const QByteArray bound = i < LATENESS_BOUNDS_US.size()
            ? QByteArray::number(double(LATENESS_BOUNDS_US[i]) / 1e6)
            : QByteArray("+Inf");
        page += name + "_bucket{le=\"" + bound + "\"} " + QByteArray::number(cumulative) + '\n';
    }
    page += name + "_sum " + QByteArray::number(m_latenessSumUs / 1e6, 'f', 6) + '\n';
    page += name + "_count " + QByteArray::number(cumulative) + '\n';
    return page;
}
