#pragma once

#include <QtGlobal>

class QUdpSocket;

namespace Datagram {

// The next datagram of a loop over what readyRead announced: its size, or 0 when nothing more
// is pending. Reading with nothing pending makes QUdpSocket report a TemporaryError through
// errorOccurred, which would end the run as a socket error; so only the read that readyRead
// announced (a datagram, or an error such as a refusal from the peer) goes to the socket unasked.
qint64 readNext(QUdpSocket &socket, char *data, qint64 maxSize);

} // namespace Datagram
