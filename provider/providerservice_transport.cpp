// Transport: the listening socket and its limits, the one entry every request goes through,
// staged faults, authentication and the client's address behind a balancer.

#include "providerservice.h"

#include "requestbody.h"
#include "servicereply.h"
#include "workerpool.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

using ServiceReply::sendError;

namespace {

// Every open connection holds a worker, delay faults too; threads start as connections need
// them, so slow or idle clients do not keep real requests waiting.
constexpr int MIN_WORKERS = 8;
constexpr int MAX_WORKERS = 1024;
// The largest result or mapping a probe sends is a few dozen kilobytes; the library refuses a
// longer body with 413 before reading it.
constexpr std::size_t BODY_MAX_BYTES = 1024 * 1024;
// What the admin API takes: a request or a fault.
constexpr std::size_t ADMIN_BODY_MAX_BYTES = 64 * 1024;
// Keep-alive: requests on one connection before the server closes it, and the idle time.
constexpr std::size_t KEEP_ALIVE_REQUESTS = 100000;
constexpr int KEEP_ALIVE_SECONDS = 2;

// An IPv4 or IPv6 address in the form inet_ntop prints it, or nothing when text is not one.
std::optional<std::string> canonicalAddress(const std::string &text)
{
    unsigned char bytes[sizeof(in6_addr)];
    char printed[INET6_ADDRSTRLEN];
    for (const int family : {AF_INET, AF_INET6}) {
        if (inet_pton(family, text.c_str(), bytes) == 1
            && inet_ntop(family, bytes, printed, sizeof printed)) {
            return std::string(printed);
        }
    }
    return std::nullopt;
}

// Compares every byte, so the time taken tells nothing about how much of a guess was right.
bool constantTimeEquals(const QByteArray &a, const QByteArray &b)
{
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (int i = 0; i < a.size(); ++i)
        difference |= static_cast<unsigned char>(a.at(i) ^ b.at(i));
    return difference == 0;
}

bool isMetricsPath(const std::string &path)
{
    return path == "/metrics" || path == "/metrics/";
}

std::string printable(const std::string &text)
{
    std::string out = text;
    for (char &c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    }
    return out;
}

// The HTTP library listens with a backlog of 5 connections: a burst of new connections (a fleet
// after an outage, a balancer opening its pool) overflows it, and each refused handshake costs
// the client a retransmission a second later. Listening again on the bound socket widens it.
void widenListenBacklog(int port)
{
    for (int fd = 3; fd < 1024; ++fd) {
        int listening = 0;
        socklen_t size = sizeof listening;
        if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || !listening)
            continue;
        sockaddr_storage address {};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            continue;
        const int bound = address.ss_family == AF_INET6
            ? ntohs(reinterpret_cast<const sockaddr_in6 *>(&address)->sin6_port)
            : ntohs(reinterpret_cast<const sockaddr_in *>(&address)->sin_port);
        if (bound == port)
            ::listen(fd, SOMAXCONN);
    }
}

QString reasonOf(int status)
{
    switch (status) {
    case 400:
        return QStringLiteral("bad request");
    case 404:
        return QStringLiteral("not found");
    case 405:
        return QStringLiteral("method not allowed");
    case 413:
        return QStringLiteral("payload too large");
    case 414:
        return QStringLiteral("URI too long");
    case 416:
        return QStringLiteral("range not satisfiable");
    case 500:
        return QStringLiteral("internal error");
    case 503:
        return QStringLiteral("service unavailable");
    default:
        return QStringLiteral("HTTP %1").arg(status);
    }
}

} // namespace

bool ProviderService::bind(const QString &address, int port, const QString &certificatePath,
    const QString &keyPath, QString *error)
{
    m_tls = !certificatePath.isEmpty();
    if (m_tls) {
        auto server = std::make_unique<httplib::SSLServer>(
            certificatePath.toUtf8().constData(), keyPath.toUtf8().constData());
        if (!server->is_valid()) {
            *error = QStringLiteral("cannot load the TLS certificate %1 or key %2")
                         .arg(certificatePath, keyPath);
            return false;
        }
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<httplib::Server>();
    }
    m_server->new_task_queue = [this] {
        m_workers = new WorkerPool(MIN_WORKERS, MAX_WORKERS);
        return m_workers.load();
    };
    m_server->set_payload_max_length(BODY_MAX_BYTES);
    // An answer goes out as two writes (headers, body): without this, Nagle's algorithm holds
    // the second until the client's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    m_server->set_keep_alive_max_count(KEEP_ALIVE_REQUESTS);
    // Short, so that stopping does not wait long for idle keep-alive connections.
    m_server->set_keep_alive_timeout(KEEP_ALIVE_SECONDS);
    m_server->set_logger(
        [this](const httplib::Request &request, const httplib::Response &response) {
            recordAnswer(response);
            if (m_logRequests) {
                qInfo("pelm-provider: %s %s %s -> %d", request.remote_addr.c_str(),
                    printable(request.method).c_str(), printable(request.target).c_str(),
                    response.status);
            }
        });
    // Refusals that the library makes itself (a broken request line, a body too large) get
    // the same one-line JSON as ours.
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &response) {
            if (!response.body.empty())
                return httplib::Server::HandlerResponse::Unhandled;
            sendError(response, response.status, reasonOf(response.status));
            return httplib::Server::HandlerResponse::Handled;
        }));
    m_server->set_exception_handler(
        [](const httplib::Request &, httplib::Response &response, std::exception_ptr) {
            sendError(response, 500, reasonOf(500));
        });
    const auto entry = [this](const httplib::Request &request, httplib::Response &response) {
        serve(request, response);
    };
    // A request with neither Content-Length nor Transfer-Encoding has no body (curl -X POST
    // sends such), but the library would wait for the client to close before reading one and
    // then refuse it: answer those before it tries.
    m_server->set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            startTiming();
            const bool mayHaveBody
                = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
            if (!mayHaveBody || request.has_header("Content-Length")
                || request.has_header("Transfer-Encoding")) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            serve(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    // Everything goes through one entry, so that faults and authentication cover every path.
    const std::string any = "[\\s\\S]*";
    m_server->Get(any, entry);
    m_server->Post(any, entry);
    m_server->Put(any, entry);
    m_server->Delete(any, entry);
    m_server->Patch(any, entry);
    m_server->Options(any, entry);

    m_address = address;
    const std::string host = address.toStdString();
    if (port == 0) {
        m_port = m_server->bind_to_any_port(host);
        if (m_port < 0) {
            *error = QStringLiteral("cannot listen on %1").arg(address);
            return false;
        }
    } else if (!m_server->bind_to_port(host, port)) {
        *error = QStringLiteral("cannot listen on %1 port %2").arg(address).arg(port);
        return false;
    } else {
        m_port = port;
    }
    widenListenBacklog(m_port);
    return true;
}

QString ProviderService::baseUrl() const
{
    const QString host
        = m_address.contains(QLatin1Char(':')) ? QStringLiteral("[%1]").arg(m_address) : m_address;
    return QStringLiteral("%1://%2:%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"), host)
        .arg(m_port);
}

bool ProviderService::run()
{
    return m_server && m_server->listen_after_bind();
}

void ProviderService::stop()
{
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
    }
    m_stopCondition.notify_all();
    if (m_server)
        m_server->stop();
}

void ProviderService::serve(const Request &request, Response &response)
{
    if (!RequestBody::isAdminPath(request.path) && !isMetricsPath(request.path)) {
        if (const auto fault = m_faults.take(QString::fromStdString(request.path))) {
            if (fault->delayMs > 0) {
                std::unique_lock<std::mutex> lock(m_stopMutex);
                m_stopCondition.wait_for(
                    lock, std::chrono::milliseconds(fault->delayMs), [this] { return m_stopping; });
            }
            if (fault->status > 0) {
                sendError(
                    response, fault->status, QStringLiteral("injected fault %1").arg(fault->id));
                return;
            }
        }
    }
    if (isProtectedPath(request.path) && !isAuthorised(request)) {
        response.set_header("WWW-Authenticate", "Basic realm=\"pelm-provider\", charset=\"UTF-8\"");
        sendError(response, 401, QStringLiteral("authentication required"));
        return;
    }
    if (RequestBody::isAdminPath(request.path) && request.body.size() > ADMIN_BODY_MAX_BYTES) {
        sendError(response, 413,
            QStringLiteral("the body is longer than %1 bytes").arg(ADMIN_BODY_MAX_BYTES));
        return;
    }
    QString allowed;
    switch (m_router.dispatch(request, response, &allowed, currentRoute())) {
    case PathRouter::Outcome::Handled:
        return;
    case PathRouter::Outcome::MalformedPath:
        sendError(response, 400, QStringLiteral("malformed path"));
        return;
    case PathRouter::Outcome::NotFound:
        sendError(response, 404, QStringLiteral("no such resource"));
        return;
    case PathRouter::Outcome::MethodNotAllowed:
        response.set_header("Allow", allowed.toStdString());
        sendError(response, 405, QStringLiteral("method not allowed here; use %1").arg(allowed));
        return;
    }
}

// The pre-qualification POST comes from a launcher that offers no credentials, and the
// kill-switch files and the report page stand for public static content.
bool ProviderService::isProtectedPath(const std::string &path)
{
    if (RequestBody::isAdminPath(path) || isMetricsPath(path))
        return true;
    return path.rfind("/korvoview/", 0) == 0 && path.rfind("/korvoview/prequal/", 0) != 0;
}

bool ProviderService::isAuthorised(const Request &request) const
{
    if (!m_expectedCredentials)
        return true;
    const std::string header = request.get_header_value("Authorization");
    if (header.size() < 6 || strncasecmp(header.c_str(), "Basic ", 6) != 0)
        return false;
    const auto decoded
        = QByteArray::fromBase64Encoding(QByteArray::fromStdString(header.substr(6)).trimmed(),
            QByteArray::AbortOnBase64DecodingErrors);
    return decoded && constantTimeEquals(*decoded, *m_expectedCredentials);
}

bool ProviderService::setTrustedProxies(const QStringList &addresses)
{
    m_trustedProxies.clear();
    for (const QString &address : addresses) {
        const std::optional<std::string> canonical = canonicalAddress(address.toStdString());
        if (!canonical)
            return false;
        m_trustedProxies.push_back(*canonical);
    }
    return true;
}

QString ProviderService::clientAddress(const Request &request) const
{
    const auto trusted = [this](const std::string &address) {
        return std::find(m_trustedProxies.begin(), m_trustedProxies.end(), address)
            != m_trustedProxies.end();
    };
    const QString direct = QString::fromStdString(request.remote_addr);
    // Without trusted proxies (the default) nothing is parsed on this path every request takes.
    if (m_trustedProxies.empty() || !request.has_header("X-Forwarded-For"))
        return direct;
    const std::optional<std::string> peer = canonicalAddress(request.remote_addr);
    if (!peer || !trusted(*peer))
        return direct;
    // Each proxy appends the address it got the request from; anyone before the first trusted
    // one may have written what they liked. So the client is the last address that is not a
    // trusted proxy's, read from the end; a header that is not a list of addresses is ignored.
    std::string client = *peer;
    std::vector<std::string> hops;
    const std::size_t headers = request.get_header_value_count("X-Forwarded-For");
    for (std::size_t h = 0; h < headers; ++h) {
        const std::string value = request.get_header_value("X-Forwarded-For", h);
        std::size_t start = 0;
        while (start <= value.size()) {
            std::size_t end = value.find(',', start);
            if (end == std::string::npos)
                end = value.size();
            std::string hop = value.substr(start, end - start);
            hop.erase(0, hop.find_first_not_of(" \t"));
            hop.erase(hop.find_last_not_of(" \t") + 1);
            hops.push_back(hop);
            start = end + 1;
        }
    }
    for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
        const std::optional<std::string> address = canonicalAddress(*hop);
        if (!address)
            return direct;
        client = *address;
        if (!trusted(client))
            break;
    }
    return QString::fromStdString(client);
}
