#pragma once

#include "testservice.h"

#include <QElapsedTimer>
#include <QHash>
#include <QPair>
#include <QSharedPointer>

class QTimer;
class QUdpSocket;
struct UdpStreamSession;

struct UdpStreamSettings
{
    // Spacing of the server's stream packets; a media stream sends one every 20 ms.
    int intervalMs = 20;
    // How long after the client's last stream packet the report goes out when not all arrived.
    int reportWaitMs = 2000;
    // A session that hears nothing from its client for this long is forgotten.
    int idleSeconds = 60;
    int maxSessions = 1000;
};

// UDP stream: per client address and port, an opening control packet starts a session in which
// the server sends a numbered stream of 1000 packets, one per interval, and watches the
// client's stream of 1000 packets: it counts them, follows the interarrival jitter of RFC 3550
// and the mean one-way latency, and reports the three to the client. One timer drives all
// sessions.
class UdpStreamService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(UdpStreamService)

public:
    static constexpr int STREAM_PACKET_SIZE = 172;
    static constexpr quint16 STREAM_MAGIC = 0x2222;
    static constexpr quint16 STREAM_TYPE_STREAM = 30;
    static constexpr quint16 STREAM_TYPE_CONTROL = 31;
    static constexpr quint16 STREAM_TYPE_REPORT = 32;
    // Packets of each side's stream.
    static constexpr int STREAM_PACKETS = 1000;
    static constexpr int STREAM_REPORT_COPIES = 3;
    static constexpr int STREAM_REPORT_SPACING_MS = 20;

    UdpStreamService(quint16 port, const UdpStreamSettings &settings, QObject *parent = nullptr);
    ~UdpStreamService() override;

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;

private:
    using SessionKey = QPair<QHostAddress, quint16>;

    void handleReadyRead();
    void handleTick();
    void handlePacket(const uchar *packet, const QHostAddress &address, quint16 port);
    void openSession(const SessionKey &key, qint64 nowUs);
    void recordClientPacket(
        UdpStreamSession &session, quint16 sequence, qint64 sentMs, qint64 nowUs);
    void sendStreamPacket(UdpStreamSession &session);
    void sendReport(UdpStreamSession &session);
    void send(const uchar *packet, const UdpStreamSession &session);
    void scheduleTick(qint64 dueUs);
    qint64 nowUs() const;

    quint16 m_port;
    UdpStreamSettings m_settings;
    QUdpSocket *m_socket = nullptr;
    QTimer *m_tickTimer;
    qint64 m_scheduledUs = 0;
    QElapsedTimer m_clock;
    QHash<SessionKey, QSharedPointer<UdpStreamSession>> m_sessions;
    LogLimiter *m_eventLog;
};
