#include "testservice.h"

#include <QTcpServer>
#include <QUdpSocket>

TestService::TestService(const QString &name, const QString &portOption, QObject *parent)
    : QObject(parent)
    , m_name(name)
    , m_portOption(portOption)
    , m_rejectLog(new LogLimiter(name, QtWarningMsg, this))
{
    setObjectName(name);
}

TestService::~TestService() = default;

QHostAddress TestService::plainAddress(const QHostAddress &address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    return isIpv4 ? QHostAddress(ipv4) : address;
}

QString TestService::endpointText(const QHostAddress &address, quint16 port)
{
    const QHostAddress plain = plainAddress(address);
    if (plain.protocol() == QAbstractSocket::IPv6Protocol)
        return QStringLiteral("[%1]:%2").arg(plain.toString()).arg(port);
    return QStringLiteral("%1:%2").arg(plain.toString()).arg(port);
}

bool TestService::bindUdp(
    QUdpSocket *socket, const QHostAddress &address, quint16 port, QString *error)
{
    // No address sharing: a second server on the same port must fail, not split the traffic.
    if (socket->bind(address, port, QAbstractSocket::DontShareAddress))
        return true;
    *error = bindFailure(address, port, QStringLiteral("udp"), socket->errorString(),
        socket->error() == QAbstractSocket::SocketAccessError);
    return false;
}

bool TestService::listenTcp(
    QTcpServer *server, const QHostAddress &address, quint16 port, QString *error)
{
    if (server->listen(address, port))
        return true;
    *error = bindFailure(address, port, QStringLiteral("tcp"), server->errorString(),
        server->serverError() == QAbstractSocket::SocketAccessError);
    return false;
}

QString TestService::bindFailure(const QHostAddress &address, quint16 port,
    const QString &transport, const QString &reason, bool accessDenied) const
{
    QString text = QStringLiteral("cannot bind %1 to %2/%3: %4")
                       .arg(m_name, endpointText(address, port), transport, reason);
    if (accessDenied && port != 0 && port < 1024) {
        text += QStringLiteral(" (ports below 1024 need root or CAP_NET_BIND_SERVICE; choose "
                               "another port with %1 or leave the service out with --only)")
                    .arg(m_portOption);
    }
    return text;
}

void TestService::logRejected(const QString &text)
{
    m_rejectLog->write(text);
}
