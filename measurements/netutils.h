#pragma once

#include <QHostAddress>
#include <QString>

#include <sys/socket.h>

namespace NetUtils {

// The local address the system would use to reach remoteAddress: a UDP socket connected to it
// only selects a route, nothing is sent. Null when there is no route.
QHostAddress getActiveHostAddress(const QHostAddress &remoteAddress, quint16 port);

// "0:1a:2B:3:4:5" and "00-1A-2B-03-04-05" both become "00:1a:2b:03:04:05": every group of one
// or two hexadecimal digits, padded to two and joined by ':', in lower case.
QString normalizeMacAddress(const QString &macAddress);

// A time in milliseconds read from a command's output, rounded to a whole number within
// [0, maximum]: the text may hold any number of digits, and converting a double beyond the
// integer's range is undefined. Not a number gives 0.
qint64 roundedMilliseconds(double value, qint64 maximum);

// The same without rounding, for figures that stay fractional.
double boundedMilliseconds(double value, double maximum);

// A count written in decimal digits, at most the largest int.
int boundedCount(const QString &digits);

// Where a TCP socket of openNonBlockingTcp connects to.
struct TcpTarget
{
    sockaddr_storage address {};
    socklen_t length = 0;
    const sockaddr *sockAddress() const { return reinterpret_cast<const sockaddr *>(&address); }
};

// A non-blocking TCP socket for destination (a numeric address: nothing is looked up) and
// port, with *target filled for connect(). -1 when it cannot be made, with *error saying which
// call failed and why.
int openNonBlockingTcp(
    const QHostAddress &destination, quint16 port, TcpTarget *target, QString *error);

// Bytes written to a TCP socket that its peer has not acknowledged yet, queued or on the way:
// they have not crossed the line. 0 where the system does not tell.
quint64 unacknowledgedBytes(int fd);

} // namespace NetUtils
