/*
 * A set of independent helpers that share no state: two deal with host and MAC addresses, three
 * bring numbers read from text into a fixed range, and two make a TCP socket and ask how much of
 * its data is still unacknowledged. Failures are told through the return value, such as a null
 * address or -1.
 */
#include "netutils.h"

#include <QRegularExpression>
#include <QStringList>
#include <QUdpSocket>
#include <QtDebug>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <netdb.h>
#include <sys/ioctl.h>
#include <unistd.h>

#if defined(Q_OS_LINUX)
#include <linux/sockios.h>
#endif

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
    // Read before close(), which clears the socket's local address.
    const QHostAddress localAddress = socket.localAddress();
    socket.close();
    if (localAddress.isNull())
        qWarning() << "Warning: Active host address is null.";
    return localAddress;
}

QString normalizeMacAddress(const QString &macAddress)
{
    // The separator is optional and two digits are preferred to one, so "001A2B" gives "00:1a:2b".
    // Text without hexadecimal digits gives an empty string.
    static const QRegularExpression group(QStringLiteral("([0-9a-fA-F]{1,2})[-:]?"));
    QStringList parts;
    QRegularExpressionMatchIterator matches = group.globalMatch(macAddress);
    while (matches.hasNext())
        parts << matches.next().captured(1).rightJustified(2, QLatin1Char('0'));
    return parts.join(QLatin1Char(':')).toLower();
}

qint64 roundedMilliseconds(double value, qint64 maximum)
{
    // Written as a negation so that NaN, for which the comparison is false, also gives 0.
    if (!(value > 0))
        return 0;
    // Compared as a double before the cast, which also covers infinity. Below the limit, 12.4
    // gives 12 and 12.5 gives 13.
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
    // The minimum is taken in 64 bits, before narrowing: 3000000000 becomes 2147483647.
    return int(qMin<qulonglong>(count, std::numeric_limits<int>::max()));
}

double boundedMilliseconds(double value, double maximum)
{
    if (!(value > 0))
        return 0;
    return std::fmin(value, maximum);
}

int openNonBlockingTcp(
    const QHostAddress &destination, quint16 port, TcpTarget *target, QString *error)
{
    addrinfo hints = {};
    hints.ai_flags = AI_NUMERICHOST;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *found = nullptr;
    const int result = getaddrinfo(destination.toString().toLatin1().constData(),
        QByteArray::number(port).constData(), &hints, &found);
    if (result != 0) {
        *error
            = QStringLiteral("getaddrinfo: %1").arg(QString::fromLocal8Bit(gai_strerror(result)));
        return -1;
    }
    const int fd = socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (fd >= 0) {
        // Copied before freeaddrinfo() releases the list; sockaddr_storage has room for an IPv4 or
        // an IPv6 address.
        std::memcpy(&target->address, found->ai_addr, found->ai_addrlen);
        target->length = found->ai_addrlen;
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *error = QStringLiteral("socket: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        return -1;
    }
    // The present flags are read first so that setting O_NONBLOCK keeps the others.
    const int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        *error = QStringLiteral("fcntl: %1").arg(QString::fromLocal8Bit(strerror(errno)));
        ::close(fd);
        return -1;
    }
#if defined(Q_OS_MACOS)
    // Without this, writing to a connection the peer has closed would raise SIGPIPE, which by
    // default ends the process.
    const int noSignal = 1;
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &noSignal, sizeof noSignal);
#endif
    return fd;
}

quint64 unacknowledgedBytes(int fd)
{
#if defined(Q_OS_LINUX)
    int pending = 0;
    // A failed query also ends in 0, so 0 does not prove that everything was acknowledged.
    if (ioctl(fd, SIOCOUTQ, &pending) == 0 && pending > 0)
        return quint64(pending);
#elif defined(Q_OS_MACOS)
    int pending = 0;
    socklen_t length = sizeof pending;
    if (getsockopt(fd, SOL_SOCKET, SO_NWRITE, &pending, &length) == 0 && pending > 0)
        return quint64(pending);
#else
    Q_UNUSED(fd)
#endif
    return 0;
}

} // namespace NetUtils
