#pragma once

#include <httplib.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

// What every connection is held to, whatever it sends.
struct ConnectionLimits
{
    int headerTimeoutMs = 10000; // from the wait for a request to its last header
    int bodyTimeoutMs = 30000; // from the last header to the body's last byte
    int perClient = 64; // open connections per client address; 0: no cap
    int readTimeoutMs = 5000; // the longest wait for one read, within the deadlines
    int writeTimeoutMs = 5000;
    int keepAliveMs = 2000; // idle time before a kept-alive connection is closed
    int keepAliveRequests = 100000;
};

// The HTTP library serves each connection on one worker thread from its first byte to its
// close, with a timeout per read only: a client that sends a byte every few seconds keeps its
// thread as long as it likes, and one client can open as many connections as there are
// threads. The guard serves a connection instead (see GuardedServer): it counts the open
// connections per client address and refuses those beyond the cap at once, and reads through
// a stream that knows the deadline of the request under way, headers first, then the body.
// The service tells it where a request stands through the static calls below, which act on
// the connection of the calling worker thread.
class ConnectionGuard
{
public:
    enum class Refusal { ClientConnections, HeaderTimeout, BodyTimeout };
    // One request of the library on the stream: false when the connection cannot go on.
    using Process = std::function<bool(httplib::Stream &, bool closeConnection, bool &closed)>;

    // isTrustedProxy: a balancer's connections carry many clients, so they are not capped
    // (their requests are, per forwarded address: admitForwarded). refused: counts a refusal.
    ConnectionGuard(const ConnectionLimits &limits,
        std::function<bool(const std::string &address)> isTrustedProxy,
        std::function<void(Refusal)> refused);
    ConnectionGuard(const ConnectionGuard &) = delete;
    ConnectionGuard &operator=(const ConnectionGuard &) = delete;

    // Serves an accepted socket until it closes, then closes it. tls: the context of HTTPS,
    // null for plain HTTP; listening: false once the server stops.
    void serve(
        int fd, SSL_CTX *tls, const Process &process, const std::function<bool()> &listening);

    int openConnections() const { return m_open; }
    const ConnectionLimits &limits() const { return m_limits; }

    // The request's headers are read: its body's deadline starts.
    static void headersRead();
    // Its body is read: what the service does with it has no deadline (a staged delay may
    // hold it for minutes).
    static void bodyRead();
    // The connection closes once the answer is out (a body was left unread).
    static void closeAfterAnswer();
    // The request ran past its deadline.
    static bool timedOut();
    // One request more from this client behind a trusted proxy, counted until the next request
    // on the connection or its end; false when the client has as many under way as the cap.
    bool admitForwarded(const std::string &client);

private:
    bool admit(std::map<std::string, int> &counts, const std::string &client);
    void release(std::map<std::string, int> &counts, const std::string &client);

    const ConnectionLimits m_limits;
    const std::function<bool(const std::string &)> m_isTrustedProxy;
    const std::function<void(Refusal)> m_refused;
    std::mutex m_mutex;
    std::map<std::string, int> m_connections; // open connections per client address
    std::map<std::string, int> m_forwarded; // requests under way per forwarded address
    std::atomic<int> m_open {0};
};

// The library's server (plain or TLS) with each connection served by the guard. The library
// declares the function that serves a connection private: overriding it is allowed, calling
// it is not, and the guard does not need to.
template<class Base>
class GuardedServer final : public Base
{
public:
    template<class... Args>
    explicit GuardedServer(ConnectionGuard &guard, Args &&...args)
        : Base(std::forward<Args>(args)...)
        , m_guard(guard)
    { }

private:
    bool process_and_close_socket(socket_t sock) override
    {
        SSL_CTX *tls = nullptr;
        if constexpr (std::is_base_of_v<httplib::SSLServer, Base>)
            tls = this->ssl_context();
        m_guard.serve(
            sock, tls,
            [this](httplib::Stream &stream, bool closeConnection, bool &closed) {
                return this->process_request(stream, closeConnection, closed, nullptr);
            },
            [this] { return this->svr_sock_ != INVALID_SOCKET; });
        return true;
    }

    ConnectionGuard &m_guard;
};
