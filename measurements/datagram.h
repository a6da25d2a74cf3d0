#pragma once

#include <QtGlobal>

class QUdpSocket;

namespace Datagram {

// The next datagram of a loop over what readyRead announced: its size, or 0 when nothing more
// is pending. Reading with nothing pending makes QUdpSocket report a TemporaryError through
// errorOccurred, which would end the run as a socket error; so only the read that readyRead
// announced (a datagram, or an error such as a refusal from the peer) goes to the socket unasked.
qint64 readNext(QUdpSocket &socket, char *data, qint64 maxSize);

// When the datagram read last from a socket arrived, in µs since the Unix epoch: the kernel's
// receive time where the platform keeps one (Linux, once watchArrivals() asked for it), so that
// a busy moment of the event loop does not show as jitter of the line; else the time of the
// call.
void watchArrivals(QUdpSocket &socket);
qint64 lastArrivalUs(QUdpSocket &socket);

} // namespace Datagram
