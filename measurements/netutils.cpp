#include "netutils.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUdpSocket>
#include <QtDebug>

#include <cmath>
#include <limits>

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

qint64 roundedMilliseconds(double value, qint64 maximum)
{
    if (!(value > 0))
        return 0;
    if (value >= double(maximum))
        return maximum;
    return static_cast<qint64>(value + 0.5);
}

int boundedCount(const QString &digits)
{
    bool valid = false;
    const qulonglong count = digits.toULongLong(&valid);
    // The patterns take digits only: what does not convert is too long for any integer.
    if (!valid)
        return digits.isEmpty() ? 0 : std::numeric_limits<int>::max();
    return int(qMin<qulonglong>(count, std::numeric_limits<int>::max()));
}

double boundedMilliseconds(double value, double maximum)
{
    if (!(value > 0))
        return 0;
    return std::fmin(value, maximum);
}

} // namespace NetUtils
