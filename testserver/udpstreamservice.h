#pragma once

#include "streampacket.h"
#include "testservice.h"

#include <QByteArray>

#include <array>

#include <memory>
#include <queue>
#include <unordered_map>
#include <vector>

class QSocketNotifier;
struct UdpStreamSession;

struct UdpStreamSettings
{
    // Spacing of the server's stream packets; a media stream sends one every 20 ms.
    int intervalMs = 20;
    // How long after the client's last stream packet the report goes out when not all arrived.
    int reportWaitMs = 2000;
    // A session that hears nothing from its client for this long is forgotten.
    int idleSeconds = 60;
    int maxSessions = 5000;
    // Sessions one address may stream at once: ten agents' largest runs, for the homes behind
    // one address of a carrier-grade NAT; and one /24 or /64, so that no fewer than ten
    // networks can hold every session. Once half of them are held, a network gets no more
    // than its fair share.
    int maxSessionsPerAddress = 250;
    int maxSessionsPerPrefix = 500;
};

// UDP stream: per client address and port, an opening control packet is answered by one
// control packet that carries a keyed cookie; the client echoes it, and only then the server
// sends a numbered stream of 1000 packets, one per interval, and watches the client's stream of
// 1000 packets: it counts them, follows the interarrival jitter of RFC 3550 and the mean
// one-way latency, and reports the three to the client. An address that never receives thus
// gets no more than one packet per packet it sent, and holds no state. A client the limits
// leave no place gets a short refusal instead of the control packet or the stream, so that its
// run says the server was busy rather than report a channel as lost. The sessions' sends are
// kept in one schedule of due times, served by one high-resolution timer, and leave in batches.
class UdpStreamService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(UdpStreamService)

public:
    // Packets of each side's stream.
    static constexpr int STREAM_PACKETS = 1000;
    static constexpr int STREAM_REPORT_COPIES = 3;
    static constexpr int STREAM_REPORT_SPACING_MS = 20;
    // How long a cookie stays good: a few round trips of the slowest path.
    static constexpr int STREAM_COOKIE_LIFETIME_MS = 5000;

    UdpStreamService(quint16 port, const UdpStreamSettings &settings, QObject *parent = nullptr);
    ~UdpStreamService() override;

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return int(m_byId.size()); }
    // How late the stream packets left against their schedule, as a histogram.
    QByteArray extraMetrics() const override;

    struct PeerKey
    {
        quint64 high = 0;
        quint64 low = 0;
        quint16 port = 0;
        bool operator==(const PeerKey &other) const
        {
            return high == other.high && low == other.low && port == other.port;
        }
    };
    struct PeerKeyHash
    {
        size_t operator()(const PeerKey &key) const
        {
            // A full mix (of splitmix64), so that neighbouring addresses and ports spread.
            quint64 x = key.high ^ (key.low * 0x9E3779B97F4A7C15ULL) ^ (quint64(key.port) << 48);
            x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
            x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
            return size_t(x ^ (x >> 31));
        }
    };

    // What a datagram is, told by its bytes alone; whether its client holds a session is the
    // service's to look up.
    enum class PacketKind { WrongSize, WrongMagic, Opening, Echo, Stream, Other };
    struct Packet
    {
        PacketKind kind = PacketKind::WrongSize;
        quint16 magic = 0;
        quint16 type = 0;
        quint16 sequence = 0;
        qint64 clientSentMs = 0;
        // An echo's: when its cookie was issued, as the sender says until the code is checked.
        qint64 cookieIssuedMs = 0;
    };
    static Packet parsePacket(const uchar *bytes, int size);

    enum class Cookie { Good, Wrong, Stale };
    // The cookie of a control packet toward key, issued at nowMs (ms of the monotonic clock),
    // and what an echoed one is worth at nowMs.
    static void writeCookie(
        uchar *packet, const QByteArray &secret, const PeerKey &key, qint64 nowMs);
    static Cookie checkCookie(
        const uchar *packet, const QByteArray &secret, const PeerKey &key, qint64 nowMs);

private:
    struct Due
    {
        qint64 atUs;
        quint64 id;
        bool operator>(const Due &other) const { return atUs > other.atUs; }
    };
    struct Outgoing;

    void handleReadable();
    void handleTimer();
    // arrivalWallUs: when the datagram arrived, µs of the wall clock.
    void handlePacket(
        const uchar *packet, int size, const void *peer, unsigned peerLength, qint64 arrivalWallUs);
    void answerOpening(const PeerKey &key, const void *peer, unsigned peerLength, qint64 nowUs);
    void handleEcho(const uchar *packet, qint64 issuedMs, const PeerKey &key, const void *peer,
        unsigned peerLength, qint64 nowUs);
    void openSession(const PeerKey &key, const void *peer, unsigned peerLength, qint64 nowUs);
    void endSession(quint64 id);
    void releasePlace(UdpStreamSession &session);
    void recordClientPacket(UdpStreamSession &session, quint16 sequence, qint64 sentMs,
        qint64 nowUs, qint64 arrivalWallUs);
    // Sends what is due, and returns when the session next has something to do.
    qint64 serve(UdpStreamSession &session, qint64 nowUs, qint64 wallMs);
    void schedule(UdpStreamSession &session, qint64 atUs);
    void serveDue();
    void armTimer();
    uchar *queuePacket(const UdpStreamSession &session);
    uchar *queuePacket(
        const void *peer, unsigned peerLength, int size = StreamPacket::STREAM_PACKET_SIZE);
    void flush();
    // Whether the limits leave the client a place, taken only when keep is set (an opening only
    // asks, the echo of its cookie takes it); a refusal is counted, logged and told the client.
    bool takePlace(const PeerKey &key, const void *peer, unsigned peerLength, bool keep);
    void refuseSession(ClientLimit::Outcome outcome, const PeerKey &key,
        const QHostAddress &address, const void *peer, unsigned peerLength);

    quint16 m_port;
    UdpStreamSettings m_settings;
    int m_fd = -1;
    int m_timerFd = -1;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_timerNotifier = nullptr;
    qint64 m_armedUs = -1;
    QByteArray m_secret;
    quint64 m_nextId = 1;
    std::unordered_map<quint64, std::unique_ptr<UdpStreamSession>> m_byId;
    // The sessions by their client, for the receive path; owned by m_byId.
    std::unordered_map<PeerKey, UdpStreamSession *, PeerKeyHash> m_byPeer;
    std::priority_queue<Due, std::vector<Due>, std::greater<Due>> m_schedule;
    ClientLimit m_places;
    std::unique_ptr<Outgoing> m_out;
    // Stream packets by how late they left: up to 0.25, 0.5, 1, 2, 5, 10, 20, 50 ms, later.
    std::array<quint64, 9> m_lateness {};
    double m_latenessSumUs = 0;
    LogLimiter *m_eventLog;
};
