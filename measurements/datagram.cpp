#include "datagram.h"

#include <QUdpSocket>

namespace Datagram {

qint64 readNext(QUdpSocket &socket, char *data, qint64 maxSize)
{
    return socket.hasPendingDatagrams() ? socket.readDatagram(data, maxSize) : 0;
}

} // namespace Datagram
