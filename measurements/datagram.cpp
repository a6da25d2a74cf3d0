/*
 * Reads datagrams from a UDP socket without provoking an error on an empty queue, and dates their
 * arrival in microseconds.
 */
#include "datagram.h"

#include <QUdpSocket>

#include <chrono>

#ifdef Q_OS_LINUX
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <time.h>
#endif

namespace Datagram {

qint64 readNext(QUdpSocket &socket, char *data, qint64 maxSize)
{
    return socket.hasPendingDatagrams() ? socket.readDatagram(data, maxSize) : 0;
}

void watchArrivals(QUdpSocket &socket)
{
#ifdef Q_OS_LINUX
    // The first ask turns the socket's stamps on (and finds none yet).
    timespec stamp {};
    ::ioctl(int(socket.socketDescriptor()), SIOCGSTAMPNS, &stamp);
#else
    Q_UNUSED(socket)
#endif
}

qint64 lastArrivalUs(QUdpSocket &socket)
{
#ifdef Q_OS_LINUX
    timespec stamp {};
    // Seconds and nanoseconds join into microseconds: 2 s and 5000999 ns give 2005000. When the
    // ioctl fails, the clock below is used instead.
    if (::ioctl(int(socket.socketDescriptor()), SIOCGSTAMPNS, &stamp) == 0)
        return qint64(stamp.tv_sec) * 1000000 + stamp.tv_nsec / 1000;
#else
    Q_UNUSED(socket)
#endif
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace Datagram
