/*
 * Shares a service's limited places among its clients, and gives the services common ways to bind
 * sockets, name peers, and count and log refused input. A place is booked at three levels, under
 * keys made of raw address bytes: tryTake() tests the levels before it changes a count, and give()
 * undoes one take. A service therefore gives back with the address and port it took with, once for
 * each Taken. The bind helpers report failure through bindFailure(), so their messages read alike,
 * and refuse() joins the refusal counter with the limited log.
 */
#include "testservice.h"

#include <QTcpServer>
#include <QUdpSocket>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

// An IPv4 address and its IPv4-mapped IPv6 form give the same 16 bytes, so a client counts once
// whichever way the socket reports it.
QByteArray ClientLimit::addressKey(const QHostAddress &address)
{
    const Q_IPV6ADDR bytes = TestService::plainAddress(address).toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(bytes.c), 16);
}

// The key is 4 bytes long for IPv4 and 8 for IPv6, so the two families cannot collide in one map.
QByteArray ClientLimit::prefixKey(const QHostAddress &address)
{
    bool isIpv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIpv4);
    if (isIpv4) {
        const quint32 network = ipv4 & 0xffffff00u;
        return QByteArray(reinterpret_cast<const char *>(&network), 4);
    }
    const Q_IPV6ADDR bytes = address.toIPv6Address();
    return QByteArray(reinterpret_cast<const char *>(bytes.c), 8);
}

// The result has 18 bytes, the port last with its high byte first: port 5060 adds 0x13 and 0xc4.
// The fixed length needs no separator.
QByteArray ClientLimit::endpointKey(const QHostAddress &address, quint16 port)
{
    QByteArray key = addressKey(address);
    key.append(char(port >> 8));
    key.append(char(port & 0xff));
    return key;
}

int ClientLimit::heldByPrefix(const QHostAddress &address) const
{
    return m_prefix.value(prefixKey(address));
}

int ClientLimit::heldByAddress(const QHostAddress &address) const
{
    return m_address.value(addressKey(address));
}

int ClientLimit::heldByEndpoint(const QHostAddress &address, quint16 port) const
{
    return m_endpoint.value(endpointKey(address, port));
}

// Tests run from the whole service down to the endpoint, and the first limit reached names the
// outcome. Nothing is counted until they all pass, so a refusal leaves nothing to undo.
ClientLimit::Outcome ClientLimit::tryTake(const QHostAddress &address, quint16 port)
{
    const QByteArray prefix = prefixKey(address);
    const QByteArray host = addressKey(address);
    const QByteArray endpoint = endpointKey(address, port);
    const int prefixHeld = m_prefix.value(prefix);
    if (m_limits.total > 0 && m_total >= m_limits.total)
        return Outcome::ServiceFull;
    if (m_limits.perPrefix > 0 && prefixHeld >= m_limits.perPrefix)
        return Outcome::PrefixFull;
    if (m_limits.total > 0 && 2 * m_total >= m_limits.total) {
        // A newcomer counts itself among the holders. With a total of 100, 60 places held and 4
        // prefixes holding them, a fifth prefix makes the share 100 / 5 = 20, while one of the 4
        // is stopped at 25.
        const int holders = m_prefix.size() + (prefixHeld == 0 ? 1 : 0);
        const int fairShare = std::max(1, m_limits.total / holders);
        if (prefixHeld >= fairShare)
            return Outcome::PrefixFull;
    }
    if (m_limits.perAddress > 0 && m_address.value(host) >= m_limits.perAddress)
        return Outcome::AddressFull;
    if (m_limits.perEndpoint > 0 && m_endpoint.value(endpoint) >= m_limits.perEndpoint)
        return Outcome::EndpointFull;
    ++m_prefix[prefix];
    ++m_address[host];
    ++m_endpoint[endpoint];
    ++m_total;
    return Outcome::Taken;
}

namespace {

// Entries go when they reach zero: m_prefix.size() is the number of prefixes that hold places, and
// tryTake() divides by it.
void giveOne(QHash<QByteArray, int> &held, const QByteArray &key)
{
    const auto found = held.find(key);
    if (found != held.end() && --*found <= 0)
        held.erase(found);
}

} // namespace

// The endpoint entry decides first, because it shows whether this very client holds a place; the
// wider levels could be non-zero through others.
void ClientLimit::give(const QHostAddress &address, quint16 port)
{
    const auto endpoint = m_endpoint.find(endpointKey(address, port));
    // A place that was never taken (or given back twice) changes nothing.
    if (endpoint == m_endpoint.end())
        return;
    if (--*endpoint <= 0)
        m_endpoint.erase(endpoint);
    giveOne(m_address, addressKey(address));
    giveOne(m_prefix, prefixKey(address));
    --m_total;
}

// Taken has no cause, so callers must handle it before they pass the result to refuse().
const char *ClientLimit::cause(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Taken:
        return nullptr;
    case Outcome::EndpointFull:
    case Outcome::AddressFull:
        return "per_source_limit";
    case Outcome::PrefixFull:
        return "per_prefix_limit";
    case Outcome::ServiceFull:
        return "session_limit";
    }
    return nullptr;
}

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
    // The form of arg() that takes all four texts replaces them in one pass, so a %1 inside the
    // reason stays as it is.
    QString text = QStringLiteral("cannot bind %1 to %2/%3: %4")
                       .arg(m_name, endpointText(address, port), transport, reason);
    // Port 0 asks the system for a free port, so the hint about low ports does not apply to it.
    if (accessDenied && port != 0 && port < 1024) {
        text += QStringLiteral(" (ports below 1024 need root or CAP_NET_BIND_SERVICE; choose "
                               "another port with %1 or leave the service out with --only)")
                    .arg(m_portOption);
    }
    return text;
}

// The descriptor belongs to the caller, which has to close it. A failed bind closes it here before
// -1 is returned.
int TestService::bindNativeUdp(const QHostAddress &address, quint16 port, QString *error)
{
    sockaddr_storage storage {};
    socklen_t length = 0;
    const bool ipv6 = address.protocol() == QAbstractSocket::IPv6Protocol;
    if (ipv6) {
        auto *in6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        const Q_IPV6ADDR bytes = address.toIPv6Address();
        std::memcpy(&in6->sin6_addr, bytes.c, 16);
        in6->sin6_scope_id = address.scopeId().toUInt();
        length = sizeof(sockaddr_in6);
    } else {
        auto *in4 = reinterpret_cast<sockaddr_in *>(&storage);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        in4->sin_addr.s_addr = htonl(address.toIPv4Address());
        length = sizeof(sockaddr_in);
    }
    const int fd = ::socket(storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = bindFailure(address, port, QStringLiteral("udp"),
            QString::fromLocal8Bit(std::strerror(errno)), false);
        return -1;
    }
    if (ipv6) {
        // As for the other services: an IPv6 address serves IPv6 only.
        const int only = 1;
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof only);
    }
    if (::bind(fd, reinterpret_cast<sockaddr *>(&storage), length) != 0) {
        // Saved first, because close() may overwrite errno before the message and the EACCES test
        // use it.
        const int bindErrno = errno;
        ::close(fd);
        *error = bindFailure(address, port, QStringLiteral("udp"),
            QString::fromLocal8Bit(std::strerror(bindErrno)), bindErrno == EACCES);
        return -1;
    }
    return fd;
}

void TestService::logRejected(const QString &text)
{
    m_rejectLog->write(text);
}

void TestService::refuse(const char *cause, const QString &text)
{
    countRefusal(cause);
    m_rejectLog->write(text);
}

void TestService::countRefusal(const char *cause, quint64 count)
{
    m_counters.refusals[QString::fromLatin1(cause)] += count;
}
