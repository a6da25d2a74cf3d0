#include "netutils.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUdpSocket>
#include <QtDebug>

namespace NetUtils {

QHostAddress getActiveHostAddress(const QHostAddress &remoteAddress, quint16 port)
{
    QUdpSocket socket;
    // For UDP, connecting with an address literal completes (or fails) before it returns.
    socket.connectToHost(remoteAddress, port, QIODevice::ReadWrite);
    if (socket.state() != QAbstractSocket::ConnectedState) {
        qCritical() << "NetUtils::getActiveHostAddress                   - Error conneting UDP "
                       "socket.";
        return QHostAddress();
    }
    const QHostAddress localAddress = socket.localAddress();
    socket.close();
    if (localAddress.isNull())
        qWarning() << "Warning: Active host address is null.";
    return localAddress;
}

QString normalizeMacAddress(const QString &macAddress)
{
    static const QRegularExpression group(QStringLiteral("([0-9a-fA-F]{1,2})[-:]?"));
    QStringList parts;
    QRegularExpressionMatchIterator matches = group.globalMatch(macAddress);
    while (matches.hasNext())
        parts << matches.next().captured(1).rightJustified(2, QLatin1Char('0'));
    return parts.join(QLatin1Char(':')).toLower();
}

} // namespace NetUtils
