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

// How many places one source address holds in a service, against a limit per address. Places
// are taken and given back by the service; an address without places costs nothing.
class SourceLimit
{
public:
    explicit SourceLimit(int perSource)
        : m_perSource(perSource)
    { }

    int perSource() const { return m_perSource; }
    bool tryTake(const QHostAddress &address);
    void give(const QHostAddress &address);
    int held(const QHostAddress &address) const { return m_held.value(key(address)); }

private:
    static QByteArray key(const QHostAddress &address);

    int m_perSource;
    QHash<QByteArray, int> m_held;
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
