#include "connectionguard.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Connection
{
    int fd = -1;
    const ConnectionLimits *limits = nullptr;
    // Asked for by the library on every request; a connection's ends do not change.
    std::string peerAddress;
    int peerPort = 0;
    std::string localAddress;
    int localPort = -1; // -1: not looked up yet
    Clock::time_point deadline = Clock::time_point::max();
    bool inBody = false;
    bool expired = false;
    bool mustClose = false;
    std::string forwardedClient; // empty: no request of a forwarded client under way
};

thread_local Connection *t_connection = nullptr;

int millisecondsUntil(Clock::time_point until)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    return int(std::clamp<long long>(left.count(), 0, INT_MAX));
}

std::string numericAddress(const sockaddr_storage &address, socklen_t length, int *port)
{
    char host[NI_MAXHOST];
    char service[NI_MAXSERV];
    if (getnameinfo(reinterpret_cast<const sockaddr *>(&address), length, host, sizeof host,
            service, sizeof service, NI_NUMERICHOST | NI_NUMERICSERV)
        != 0) {
        return std::string();
    }
    if (port)
        *port = std::atoi(service);
    return host;
}

// Reads through a buffer (the library reads the request line and the headers one byte at a
// time) and never waits past the deadline of the request under way. A deadline that passes
// fails the read, marks the connection and counts the refusal once. An answer is gathered and
// sent at once when the request is done (flush), since the library writes its status line and
// headers apart from its body: two sends wake the client twice, and the second one waits for
// the client's acknowledgement of the first unless Nagle's algorithm is off.
class GuardedStream : public httplib::Stream
{
public:
    GuardedStream(
        Connection &connection, const std::function<void(ConnectionGuard::Refusal)> &refused)
        : m_connection(connection)
        , m_refused(refused)
    { }

    bool is_readable() const override
    {
        return m_begin < m_end || pending() || wait(POLLIN, m_connection.limits->readTimeoutMs);
    }
    bool is_writable() const override { return wait(POLLOUT, m_connection.limits->writeTimeoutMs); }
    ssize_t read(char *ptr, size_t size) override
    {
        if (m_begin == m_end) {
            // The client may wait for what is gathered (an interim 100 Continue) before it
            // sends more.
            if (!flush())
                return -1;
            if (!beforeDeadline())
                return -1;
            // A large read (a body) goes to the caller directly.
            if (size >= sizeof m_buffer)
                return receive(ptr, size);
            const ssize_t n = receive(m_buffer, sizeof m_buffer);
            if (n <= 0)
                return n;
            m_begin = 0;
            m_end = std::size_t(n);
        }
        const std::size_t n = std::min(size, m_end - m_begin);
        std::memcpy(ptr, m_buffer + m_begin, n);
        m_begin += n;
        return ssize_t(n);
    }
    ssize_t write(const char *ptr, size_t size) override
    {
        if (m_out.size() + size <= OUT_MAX) {
            m_out.append(ptr, size);
            return ssize_t(size);
        }
        if (!flush())
            return -1;
        if (size <= OUT_MAX) {
            m_out.append(ptr, size);
            return ssize_t(size);
        }
        return send(ptr, size);
    }
    void get_remote_ip_and_port(std::string &ip, int &port) const override
    {
        ip = m_connection.peerAddress;
        port = m_connection.peerPort;
    }
    void get_local_ip_and_port(std::string &ip, int &port) const override
    {
        if (m_connection.localPort < 0) {
            sockaddr_storage address {};
            socklen_t length = sizeof address;
            m_connection.localPort = 0;
            if (getsockname(m_connection.fd, reinterpret_cast<sockaddr *>(&address), &length)
                == 0) {
                m_connection.localAddress
                    = numericAddress(address, length, &m_connection.localPort);
            }
        }
        ip = m_connection.localAddress;
        port = m_connection.localPort;
    }
    socket_t socket() const override { return m_connection.fd; }

    // Whether bytes of a next request are here already.
    bool hasBuffered() const { return m_begin < m_end || pending(); }

    // Sends what is gathered; false when the client cannot take it.
    bool flush()
    {
        std::size_t sent = 0;
        while (sent < m_out.size()) {
            const ssize_t n = send(m_out.data() + sent, m_out.size() - sent);
            if (n <= 0) {
                m_out.clear();
                return false;
            }
            sent += std::size_t(n);
        }
        m_out.clear();
        return true;
    }

    // Waits until the socket is ready for events, at most timeoutMs and, for reading, not past
    // the request's deadline.
    bool wait(short events, int timeoutMs) const
    {
        const auto until = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const bool deadlineFirst = (events & POLLIN) && m_connection.deadline < until;
            const int left = millisecondsUntil(deadlineFirst ? m_connection.deadline : until);
            if (left == 0) {
                if (deadlineFirst)
                    expire();
                return false;
            }
            pollfd ready {m_connection.fd, events, 0};
            const int n = ::poll(&ready, 1, left);
            if (n > 0)
                return true;
            if (n < 0 && errno != EINTR)
                return false;
        }
    }

protected:
    // Both take what the socket has room or bytes for at once, and wait only when it has none.
    virtual ssize_t receive(char *ptr, size_t size) = 0;
    virtual ssize_t send(const char *ptr, size_t size) = 0;
    virtual bool pending() const { return false; }

    Connection &m_connection;

private:
    // An answer of the API fits; a longer one (a page, a list of results) goes out in parts.
    static constexpr std::size_t OUT_MAX = 16 * 1024;

    // Bytes that are here already count as late too once the deadline has passed, as if the
    // read had waited for them.
    bool beforeDeadline() const
    {
        if (m_connection.deadline == Clock::time_point::max()
            || Clock::now() < m_connection.deadline) {
            return true;
        }
        expire();
        return false;
    }

    void expire() const
    {
        if (m_connection.expired)
            return;
        m_connection.expired = true;
        m_refused(m_connection.inBody ? ConnectionGuard::Refusal::BodyTimeout
                                      : ConnectionGuard::Refusal::HeaderTimeout);
    }

    const std::function<void(ConnectionGuard::Refusal)> &m_refused;
    char m_buffer[4096];
    std::size_t m_begin = 0;
    std::size_t m_end = 0;
    std::string m_out;
};

class PlainStream final : public GuardedStream
{
public:
    using GuardedStream::GuardedStream;

protected:
    ssize_t receive(char *ptr, size_t size) override
    {
        for (;;) {
            const ssize_t n = ::recv(m_connection.fd, ptr, size, MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK)
                || !wait(POLLIN, m_connection.limits->readTimeoutMs)) {
                return -1;
            }
        }
    }
    ssize_t send(const char *ptr, size_t size) override
    {
        for (;;) {
            const ssize_t n = ::send(m_connection.fd, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n >= 0)
                return n;
            if (errno == EINTR)
                continue;
            if ((errno != EAGAIN && errno != EWOULDBLOCK)
                || !wait(POLLOUT, m_connection.limits->writeTimeoutMs)) {
                return -1;
            }
        }
    }
};

// TLS on a non-blocking socket, so that a partial record cannot hold a read past the deadline.
class TlsStream final : public GuardedStream
{
public:
    TlsStream(SSL *ssl, Connection &connection,
        const std::function<void(ConnectionGuard::Refusal)> &refused)
        : GuardedStream(connection, refused)
        , m_ssl(ssl)
    { }

    bool handshake()
    {
        return retry([this] { return SSL_accept(m_ssl); }) == 1;
    }

protected:
    ssize_t receive(char *ptr, size_t size) override
    {
        const int length = int(std::min<size_t>(size, INT_MAX));
        return retry([&] { return SSL_read(m_ssl, ptr, length); });
    }
    ssize_t send(const char *ptr, size_t size) override
    {
        const int length = int(std::min<size_t>(size, INT_MAX));
        return retry([&] { return SSL_write(m_ssl, ptr, length); });
    }
    bool pending() const override { return SSL_pending(m_ssl) > 0; }

private:
    template<class Operation>
    int retry(const Operation &operation)
    {
        for (;;) {
            const int n = operation();
            if (n > 0)
                return n;
            switch (SSL_get_error(m_ssl, n)) {
            case SSL_ERROR_WANT_READ:
                if (!wait(POLLIN, m_connection.limits->readTimeoutMs))
                    return -1;
                break;
            case SSL_ERROR_WANT_WRITE:
                if (!wait(POLLOUT, m_connection.limits->writeTimeoutMs))
                    return -1;
                break;
            case SSL_ERROR_ZERO_RETURN:
                return 0;
            default:
                return -1;
            }
        }
    }

    SSL *m_ssl;
};

// Waits for the first byte of the next request, for the keep-alive time at most and only
// while the server listens (so that a stop does not wait for idle connections).
bool awaitRequest(const GuardedStream &stream, const Connection &connection,
    const std::function<bool()> &listening)
{
    if (stream.hasBuffered())
        return true;
    const auto until = Clock::now() + std::chrono::milliseconds(connection.limits->keepAliveMs);
    constexpr int SLICE_MS = 100;
    while (listening()) {
        const int left = millisecondsUntil(until);
        if (left == 0)
            return false;
        pollfd ready {connection.fd, POLLIN, 0};
        const int n = ::poll(&ready, 1, std::min(left, SLICE_MS));
        if (n > 0)
            return true;
        if (n < 0 && errno != EINTR)
            return false;
    }
    return false;
}

// After an answer to a request whose body was left unread: closing at once would reset the
// connection, and a client still sending would lose the answer. So the server stops sending
// and reads what still comes, for a moment.
void closeGently(int fd)
{
    ::shutdown(fd, SHUT_WR);
    const auto until = Clock::now() + std::chrono::seconds(1);
    char sink[4096];
    for (int left = millisecondsUntil(until); left > 0; left = millisecondsUntil(until)) {
        pollfd ready {fd, POLLIN, 0};
        if (::poll(&ready, 1, left) <= 0 || ::recv(fd, sink, sizeof sink, 0) <= 0)
            break;
    }
}

// Told without reading the request: the client may be sending yet, so it may see a reset
// instead; either way it learns to come back later.
void refuseConnection(int fd)
{
    static const std::string body
        = "{\"error\":\"too many connections from this address; try again later\"}\n";
    static const std::string reply = "HTTP/1.1 503 Service Unavailable\r\n"
                                     "Content-Type: application/json\r\n"
                                     "Content-Length: "
        + std::to_string(body.size()) + "\r\nRetry-After: 10\r\nConnection: close\r\n\r\n" + body;
    ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
}

} // namespace

ConnectionGuard::ConnectionGuard(const ConnectionLimits &limits,
    std::function<bool(const std::string &)> isTrustedProxy, std::function<void(Refusal)> refused)
    : m_limits(limits)
    , m_isTrustedProxy(std::move(isTrustedProxy))
    , m_refused(std::move(refused))
{ }

bool ConnectionGuard::admit(std::map<std::string, int> &counts, const std::string &client)
{
    if (m_limits.perClient <= 0)
        return true;
    std::lock_guard<std::mutex> lock(m_mutex);
    int &count = counts[client];
    if (count >= m_limits.perClient)
        return false;
    ++count;
    return true;
}

void ConnectionGuard::release(std::map<std::string, int> &counts, const std::string &client)
{
    if (m_limits.perClient <= 0)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = counts.find(client);
    if (found != counts.end() && --found->second <= 0)
        counts.erase(found);
}

void ConnectionGuard::serve(
    int fd, SSL_CTX *tls, const Process &process, const std::function<bool()> &listening)
{
    sockaddr_storage address {};
    socklen_t length = sizeof address;
    int peerPort = 0;
    const std::string peer = getpeername(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0
        ? numericAddress(address, length, &peerPort)
        : std::string();
    const bool capped = !m_isTrustedProxy(peer);
    if (capped && !admit(m_connections, peer)) {
        m_refused(Refusal::ClientConnections);
        if (!tls)
            refuseConnection(fd);
        ::close(fd);
        return;
    }
    ++m_open;
    Connection connection;
    connection.fd = fd;
    connection.limits = &m_limits;
    connection.peerAddress = peer;
    connection.peerPort = peerPort;
    t_connection = &connection;
    {
        std::unique_ptr<SSL, void (*)(SSL *)> ssl(nullptr, [](SSL *s) {
            SSL_shutdown(s);
            SSL_free(s);
        });
        std::unique_ptr<GuardedStream> stream;
        bool ready = true;
        connection.deadline = Clock::now() + std::chrono::milliseconds(m_limits.headerTimeoutMs);
        if (tls) {
            ssl.reset(SSL_new(tls));
            ready = ssl && SSL_set_fd(ssl.get(), fd) == 1
                && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) == 0;
            if (ready) {
                auto tlsStream = std::make_unique<TlsStream>(ssl.get(), connection, m_refused);
                ready = tlsStream->handshake();
                stream = std::move(tlsStream);
            }
        } else {
            stream = std::make_unique<PlainStream>(connection, m_refused);
        }
        for (int left = m_limits.keepAliveRequests; ready && left > 0; --left) {
            connection.inBody = false;
            connection.deadline
                = Clock::now() + std::chrono::milliseconds(m_limits.headerTimeoutMs);
            if (!awaitRequest(*stream, connection, listening))
                break;
            bool closed = false;
            const bool processed = process(*stream, left == 1, closed);
            const bool answered = stream->flush() && processed;
            if (!connection.forwardedClient.empty()) {
                release(m_forwarded, connection.forwardedClient);
                connection.forwardedClient.clear();
            }
            if (!answered || closed || connection.mustClose || connection.expired)
                break;
        }
        if (connection.mustClose && !tls)
            closeGently(fd);
    }
    t_connection = nullptr;
    if (!connection.forwardedClient.empty())
        release(m_forwarded, connection.forwardedClient);
    if (capped)
        release(m_connections, peer);
    --m_open;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

bool ConnectionGuard::admitForwarded(const std::string &client)
{
    if (!t_connection)
        return true;
    if (!t_connection->forwardedClient.empty()) {
        release(m_forwarded, t_connection->forwardedClient);
        t_connection->forwardedClient.clear();
    }
    if (!admit(m_forwarded, client))
        return false;
    if (m_limits.perClient > 0)
        t_connection->forwardedClient = client;
    return true;
}

void ConnectionGuard::headersRead()
{
    if (!t_connection)
        return;
    t_connection->inBody = true;
    t_connection->deadline
        = Clock::now() + std::chrono::milliseconds(t_connection->limits->bodyTimeoutMs);
}

void ConnectionGuard::bodyRead()
{
    if (t_connection)
        t_connection->deadline = Clock::time_point::max();
}

void ConnectionGuard::closeAfterAnswer()
{
    if (t_connection)
        t_connection->mustClose = true;
}

bool ConnectionGuard::timedOut()
{
    return t_connection && t_connection->expired;
}
