#pragma once

#include "loglimiter.h"

#include <QHash>
#include <QHostAddress>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVector>

class QTcpServer;
class QUdpSocket;

// One bound socket of a service, as the ready output tells it.
struct ServiceEndpoint
{
    QHostAddress address;
    quint16 port = 0;
    QString transport;
};

// What a service has done since the start, for the operator's metrics page.
struct ServiceCounters
{
    quint64 packetsIn = 0;
    quint64 bytesIn = 0;
    quint64 packetsOut = 0;
    quint64 bytesOut = 0;
    // Refused or ignored input, by cause ("malformed", "per_source_limit", ...).
    QMap<QString, quint64> refusals;
};

// The places a service holds for its clients, shared fairly between them. Clients are grouped
// the way addresses are handed out: by prefix (/24 for IPv4, /64 for IPv6), then by address,
// then by address and port, so a carrier-grade NAT that puts thousands of homes behind one
// address, or one customer's several computers, still get their places. Each level has a limit
// (0 means none); once half of the total is held, a prefix that already holds its fair share
// (the total divided by the prefixes holding places) gets no more, so one busy network cannot
// starve the others. Places are taken and given back by the service; a client without places
// costs nothing.
class ClientLimit
{
public:
    enum class Outcome { Taken, EndpointFull, AddressFull, PrefixFull, ServiceFull };

    struct Limits
    {
        int total = 0;
        int perPrefix = 0;
        int perAddress = 0;
        int perEndpoint = 0;
    };

    explicit ClientLimit(const Limits &limits)
        : m_limits(limits)
    { }

    const Limits &limits() const { return m_limits; }
    Outcome tryTake(const QHostAddress &address, quint16 port);
    void give(const QHostAddress &address, quint16 port);

    int held() const { return m_total; }
    int heldByPrefix(const QHostAddress &address) const;
    int heldByAddress(const QHostAddress &address) const;
    int heldByEndpoint(const QHostAddress &address, quint16 port) const;
    int prefixes() const { return m_prefix.size(); }

    // The refusal cause of an outcome for the metrics page ("per_source_limit", ...); nullptr
    // for Taken.
    static const char *cause(Outcome outcome);
    // The /24 or /64 a client address belongs to, IPv4-mapped IPv6 taken as IPv4.
    static QByteArray prefixKey(const QHostAddress &address);

private:
    static QByteArray addressKey(const QHostAddress &address);
    static QByteArray endpointKey(const QHostAddress &address, quint16 port);

    Limits m_limits;
    int m_total = 0;
    QHash<QByteArray, int> m_prefix;
    QHash<QByteArray, int> m_address;
    QHash<QByteArray, int> m_endpoint;
};

// What main() needs of every service: bind it, ask where it listens. Each service runs on the
// main event loop and keeps its own bounded state; nothing it receives may take it down.
class TestService : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(TestService)

public:
    // portOption names the command-line option that moves the service, for the bind-failure hint.
    TestService(const QString &name, const QString &portOption, QObject *parent = nullptr);
    ~TestService() override;

    QString name() const { return m_name; }
    // Binds every socket of the service; false with a readable reason when one cannot be bound.
    virtual bool listen(const QHostAddress &address, QString *error) = 0;
    virtual QVector<ServiceEndpoint> endpoints() const = 0;
    // Sessions, pending answers or connections the service holds now.
    virtual int sessions() const = 0;
    const ServiceCounters &counters() const { return m_counters; }
    // Further metric families of the service's own, as Prometheus text; none by default.
    virtual QByteArray extraMetrics() const { return QByteArray(); }

    // The peer's address in the form a reply or a log line wants: IPv4-mapped IPv6 made plain.
    static QHostAddress plainAddress(const QHostAddress &address);
    static QString endpointText(const QHostAddress &address, quint16 port);

protected:
    bool bindUdp(QUdpSocket *socket, const QHostAddress &address, quint16 port, QString *error);
    bool listenTcp(QTcpServer *server, const QHostAddress &address, quint16 port, QString *error);
    // A UDP socket of the service's own, non-blocking, for the services that batch their
    // datagrams; -1 with a readable reason when it cannot be bound.
    int bindNativeUdp(const QHostAddress &address, quint16 port, QString *error);
    // Lines about bad input go through here, so a flood cannot flood the log as well.
    void logRejected(const QString &text);
    // Counts a refusal under its cause and logs it, bounded.
    void refuse(const char *cause, const QString &text);
    // Counts without a log line, for floods that a line per event would only repeat.
    void countRefusal(const char *cause, quint64 count = 1);
    void countIn(quint64 bytes, quint64 packets = 1)
    {
        m_counters.packetsIn += packets;
        m_counters.bytesIn += bytes;
    }
    void countOut(quint64 bytes, quint64 packets = 1)
    {
        m_counters.packetsOut += packets;
        m_counters.bytesOut += bytes;
    }

private:
    QString bindFailure(const QHostAddress &address, quint16 port, const QString &transport,
        const QString &reason, bool accessDenied) const;

    QString m_name;
    QString m_portOption;
    LogLimiter *m_rejectLog;
    ServiceCounters m_counters;
};
