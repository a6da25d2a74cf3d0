#pragma once

#include "loglimiter.h"

#include <QHostAddress>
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

    // The peer's address in the form a reply or a log line wants: IPv4-mapped IPv6 made plain.
    static QHostAddress plainAddress(const QHostAddress &address);
    static QString endpointText(const QHostAddress &address, quint16 port);

protected:
    bool bindUdp(QUdpSocket *socket, const QHostAddress &address, quint16 port, QString *error);
    bool listenTcp(QTcpServer *server, const QHostAddress &address, quint16 port, QString *error);
    // Lines about bad input go through here, so a flood cannot flood the log as well.
    void logRejected(const QString &text);

private:
    QString bindFailure(const QHostAddress &address, quint16 port, const QString &transport,
        const QString &reason, bool accessDenied) const;

    QString m_name;
    QString m_portOption;
    LogLimiter *m_rejectLog;
};
