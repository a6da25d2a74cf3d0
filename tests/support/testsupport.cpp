#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTest>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace TestSupport {

QString dataPath(const QString &relativePath)
{
    return QDir(QStringLiteral(PELM_TEST_DATA_DIR)).filePath(relativePath);
}

QByteArray readData(const QString &relativePath)
{
    QFile file(dataPath(relativePath));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("cannot read test data %s", qPrintable(file.fileName()));
        return QByteArray();
    }
    return file.readAll();
}

QString binPath(const QString &program)
{
    return QDir(QStringLiteral(PELM_BIN_DIR)).filePath(program);
}

QHostAddress freeLoopbackAddress(const QList<QPair<QAbstractSocket::SocketType, quint16>> &ports)
{
    // 127.0.0.0/24 is left to the demo and the tests that still need a fixed address; the rest
    // of 127/8 is wide enough that two concurrent runs practically never draw the same one, and
    // the bind check below catches the rare case where they do.
    constexpr int attempts = 50;
    auto *random = QRandomGenerator::global();
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const quint32 ip = (127u << 24) | (quint32(random->bounded(1, 255)) << 16)
            | (quint32(random->bounded(0, 256)) << 8) | quint32(random->bounded(1, 255));
        // Plain sockets rather than Qt's, so that a test may ask before its application
        // exists (for a global constant); all are held at once, so that one address serves
        // the whole list. Without SO_REUSEADDR any socket already on the port, whatever its
        // own options, makes the bind fail.
        std::vector<int> held;
        int error = 0;
        for (const auto &port : ports) {
            const int fd = ::socket(AF_INET,
                (port.first == QAbstractSocket::TcpSocket ? SOCK_STREAM : SOCK_DGRAM)
                    | SOCK_CLOEXEC,
                0);
            if (fd < 0) {
                error = errno;
                break;
            }
            held.push_back(fd);
            sockaddr_in address = {};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(ip);
            address.sin_port = htons(port.second);
            if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
                error = errno;
                break;
            }
        }
        for (const int fd : held)
            ::close(fd);
        if (error == 0)
            return QHostAddress(ip);
        // A privileged port stays closed to a plain user on every address.
        if (error == EACCES || error == EPERM) {
            qWarning("cannot bind the requested ports on loopback: %s", std::strerror(error));
            return QHostAddress();
        }
    }
    qWarning("no loopback address with the requested ports free after %d attempts", attempts);
    return QHostAddress();
}

} // namespace TestSupport
