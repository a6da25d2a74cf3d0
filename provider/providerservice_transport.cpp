// Transport: the listening socket and its limits, the one entry every request goes through,
// staged faults, who may call what, the admin API's guard against other sites' pages, and the
// client's address behind a balancer.

#include "providerservice.h"

#include "connectionguard.h"
#include "requestbody.h"
#include "servicereply.h"
#include "workerpool.h"

#include <httplib.h>

#include <QUrl>

#include <algorithm>
#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using MetricsRefusal = ServiceMetrics::Refusal;
using ServiceReply::sendError;

namespace {

// Every open connection holds a worker, delay faults too; threads start as connections need
// them, so slow or idle clients do not keep real requests waiting.
constexpr int MIN_WORKERS = 8;
constexpr int MAX_WORKERS = 1024;
// The largest result or mapping a probe sends is a few dozen kilobytes. The library refuses a
// longer body with 413 when its length is announced; a chunked one is cut off while read.
constexpr std::size_t BODY_MAX_BYTES = 1024 * 1024;
// What the admin API takes: a request or a fault.
constexpr std::size_t ADMIN_BODY_MAX_BYTES = 64 * 1024;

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

bool isMetricsPath(const std::string &path)
{
    return path == "/metrics" || path == "/metrics/";
}

// Who may call a path: anyone (the kill-switch files and the report page stand for public
// static content), a probe (the routes the agent and its launcher call), or an operator.
enum class Audience { Anyone, Probes, Operators };

Audience audienceOf(const std::string &path)
{
    if (RequestBody::isAdminPath(path) || isMetricsPath(path))
        return Audience::Operators;
    return path.rfind("/korvoview/", 0) == 0 ? Audience::Probes : Audience::Anyone;
}

// The name and the port of a Host header (port 0 when it gives none), the name in lower case
// without the brackets of an IPv6 address or a trailing dot.
std::pair<std::string, int> splitHost(const std::string &host)
{
    std::string name = host;
    std::string port;
    if (!name.empty() && name.front() == '[') {
        const std::size_t close = name.find(']');
        if (close != std::string::npos) {
            if (close + 1 < name.size() && name[close + 1] == ':')
                port = name.substr(close + 2);
            name = name.substr(1, close - 1);
        }
    } else if (std::count(name.begin(), name.end(), ':') == 1) {
        port = name.substr(name.find(':') + 1);
        name = name.substr(0, name.find(':'));
    }
    std::transform(name.begin(), name.end(), name.begin(),
        [](unsigned char c) { return char(std::tolower(c)); });
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    bool ok = false;
    const int number = QString::fromStdString(port).toInt(&ok);
    return {name, ok && number > 0 && number < 65536 ? number : 0};
}

bool isLoopback(const std::string &canonical)
{
    return canonical.rfind("127.", 0) == 0 || canonical == "::1";
}

// The rest of the request's body is still on its way: the answer is the connection's last.
void closeAfter(httplib::Response &response)
{
    ConnectionGuard::closeAfterAnswer();
    response.set_header("Connection", "close");
}

MetricsRefusal metricsRefusal(ConnectionGuard::Refusal reason)
{
    switch (reason) {
    case ConnectionGuard::Refusal::ClientConnections:
        return MetricsRefusal::ClientConnections;
    case ConnectionGuard::Refusal::HeaderTimeout:
        return MetricsRefusal::HeaderTimeout;
    case ConnectionGuard::Refusal::BodyTimeout:
        return MetricsRefusal::BodyTimeout;
    }
    return MetricsRefusal::ClientConnections;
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
    case 408:
        return QStringLiteral("the request did not arrive in time");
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
    m_newProbeRates.setPerHour(m_limits.newProbesPerHour);
    m_prequalRates.setPerHour(m_limits.prequalsPerHour);
    m_guard = std::make_unique<ConnectionGuard>(
        m_limits.connections, [this](const std::string &peer) { return isTrustedProxy(peer); },
        [this](ConnectionGuard::Refusal reason) { m_metrics.refused(metricsRefusal(reason)); });
    if (m_tls) {
        auto server = std::make_unique<GuardedServer<httplib::SSLServer>>(
            *m_guard, certificatePath.toUtf8().constData(), keyPath.toUtf8().constData());
        if (!server->is_valid()) {
            *error = QStringLiteral("cannot load the TLS certificate %1 or key %2")
                         .arg(certificatePath, keyPath);
            return false;
        }
        m_server = std::move(server);
    } else {
        m_server = std::make_unique<GuardedServer<httplib::Server>>(*m_guard);
    }
    m_server->new_task_queue = [this] {
        m_workers = new WorkerPool(MIN_WORKERS, MAX_WORKERS);
        return m_workers.load();
    };
    m_server->set_payload_max_length(BODY_MAX_BYTES);
    // An answer longer than the guard gathers goes out in several writes: without this,
    // Nagle's algorithm holds the last until the client's delayed acknowledgement.
    m_server->set_tcp_nodelay(true);
    // What the answers announce; the guard holds the connections to it.
    m_server->set_keep_alive_max_count(std::size_t(m_limits.connections.keepAliveRequests));
    m_server->set_keep_alive_timeout(std::max(1, m_limits.connections.keepAliveMs / 1000));
    m_server->set_logger(
        [this](const httplib::Request &request, const httplib::Response &response) {
            recordAnswer(response);
            if (m_logRequests) {
                qInfo("pelm-provider: %s %s %s -> %d", request.remote_addr.c_str(),
                    printable(request.method).c_str(), printable(request.target).c_str(),
                    response.status);
            }
        });
    // Refusals that the library makes itself (a broken request line, a body too large, headers
    // cut off by their deadline) get the same one-line JSON as ours.
    m_server->set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request &, httplib::Response &response) {
            if (ConnectionGuard::timedOut()) {
                response.status = 408;
                response.body.clear();
            }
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
        ConnectionGuard::bodyRead();
        serve(request, response);
    };
    const auto entryWithBody
        = [this](const httplib::Request &request, httplib::Response &response,
              const httplib::ContentReader &reader) { serveWithBody(request, response, reader); };
    m_server->set_pre_routing_handler(
        [this](const httplib::Request &request, httplib::Response &response) {
            startTiming();
            ConnectionGuard::headersRead();
            if (!admitForwarded(request, response)) {
                closeAfter(response);
                return httplib::Server::HandlerResponse::Handled;
            }
            // A request with neither Content-Length nor Transfer-Encoding has no body (curl
            // -X POST sends such), but the library would wait for the client to close before
            // reading one and then refuse it: answer those before it tries.
            const bool mayHaveBody
                = request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
            if (!mayHaveBody || request.has_header("Content-Length")
                || request.has_header("Transfer-Encoding")) {
                return httplib::Server::HandlerResponse::Unhandled;
            }
            ConnectionGuard::bodyRead();
            serve(request, response);
            return httplib::Server::HandlerResponse::Handled;
        });
    // Everything goes through one entry, so that faults and authentication cover every path;
    // a body is read by the service itself, within its limit.
    const std::string any = "[\\s\\S]*";
    m_server->Get(any, entry);
    m_server->Post(any, entryWithBody);
    m_server->Put(any, entryWithBody);
    m_server->Delete(any, entry);
    m_server->Delete(any, entryWithBody);
    m_server->Patch(any, entryWithBody);
    m_server->Options(any, entry);

    m_address = address;
    const std::string host = address.toStdString();
    if (const auto listening = canonicalAddress(host)) {
        if (*listening == "0.0.0.0" || *listening == "::")
            m_anyNumericHost = true;
        else
            m_allowedHosts.push_back(*listening);
        if (isLoopback(*listening) || m_anyNumericHost)
            m_allowedHosts.push_back("localhost");
    } else {
        m_allowedHosts.push_back(splitHost(host).first);
    }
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
    if (refusedAccess(request, response) || refusedOrigin(request, response))
        return;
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

void ProviderService::serveWithBody(
    const Request &request, Response &response, const httplib::ContentReader &reader)
{
    // Nothing of a body is read for a caller that may not send it.
    if (refusedAccess(request, response) || refusedOrigin(request, response)) {
        closeAfter(response);
        return;
    }
    const std::size_t limit
        = RequestBody::isAdminPath(request.path) ? ADMIN_BODY_MAX_BYTES : BODY_MAX_BYTES;
    std::string body;
    bool tooLong = false;
    const bool read = reader([&](const char *data, std::size_t size) {
        if (body.size() + size > limit) {
            tooLong = true;
            return false;
        }
        body.append(data, size);
        return true;
    });
    ConnectionGuard::bodyRead();
    if (!read) {
        // The library reads (and drops) a body whose announced length is too long; of any
        // other the rest is still on its way.
        const bool skipped = response.status == 413;
        if (!skipped)
            closeAfter(response);
        if (tooLong || skipped)
            sendError(response, 413, QStringLiteral("the body is longer than %1 bytes").arg(limit));
        else if (ConnectionGuard::timedOut())
            sendError(response, 408, reasonOf(408));
        else
            sendError(response, 400, QStringLiteral("the body could not be read"));
        return;
    }
    // The library's request object is its own and not const; handlers see it as const.
    const_cast<Request &>(request).body = std::move(body);
    serve(request, response);
}

bool ProviderService::refusedAccess(const Request &request, Response &response) const
{
    if (!m_access)
        return false;
    const Audience audience = audienceOf(request.path);
    if (audience == Audience::Anyone
        || (audience == Audience::Probes && !m_access->guardsProbeRoutes())) {
        return false;
    }
    const AccessControl::Role role = m_access->roleOf(request.get_header_value("Authorization"));
    if (role == AccessControl::Role::None) {
        response.set_header("WWW-Authenticate", "Basic realm=\"pelm-provider\", charset=\"UTF-8\"");
        sendError(response, 401, QStringLiteral("authentication required"));
        return true;
    }
    if (audience == Audience::Operators && role != AccessControl::Role::Operator) {
        sendError(response, 403, QStringLiteral("this needs an operator's credentials"));
        return true;
    }
    return false;
}

void ProviderService::setPublicNames(const QStringList &names)
{
    for (const QString &name : names) {
        const std::string host = splitHost(name.toStdString()).first;
        m_allowedHosts.push_back(canonicalAddress(host).value_or(host));
    }
}

bool ProviderService::isAllowedHost(const std::string &host) const
{
    const std::optional<std::string> numeric = canonicalAddress(host);
    if (numeric && m_anyNumericHost)
        return true;
    return std::find(m_allowedHosts.begin(), m_allowedHosts.end(), numeric.value_or(host))
        != m_allowedHosts.end();
}

// A page in the operator's browser may send requests to the admin API (a form, a script's
// request without credentials), or reach it under a name of its own that resolves to the
// service (DNS rebinding). The browser names the page's origin and the name it used, and
// neither can a page change: the service answers only under the names it knows, to requests
// from its own origin or from no browser at all; and a change takes a JSON body, which no
// page can send to another site without the service's consent.
bool ProviderService::refusedOrigin(const Request &request, Response &response) const
{
    if (!RequestBody::isAdminPath(request.path))
        return false;
    const auto [host, hostPort] = splitHost(request.get_header_value("Host"));
    if (!isAllowedHost(host)) {
        sendError(response, 403,
            QStringLiteral("the admin API answers under the names of --listen and "
                           "--public-name only"));
        return true;
    }
    if (request.has_header("Origin")) {
        const QUrl origin(QString::fromStdString(request.get_header_value("Origin")));
        const bool web
            = origin.scheme() == QLatin1String("http") || origin.scheme() == QLatin1String("https");
        const int defaultPort = origin.scheme() == QLatin1String("https") ? 443 : 80;
        const std::string originHost = splitHost(origin.host().toStdString()).first;
        const bool same = web && !originHost.empty()
            && canonicalAddress(originHost).value_or(originHost)
                == canonicalAddress(host).value_or(host)
            && origin.port(defaultPort) == (hostPort ? hostPort : defaultPort);
        if (!same) {
            sendError(response, 403,
                QStringLiteral("the admin API takes no requests from pages "
                               "of other sites"));
            return true;
        }
    }
    const bool changes
        = request.method != "GET" && request.method != "HEAD" && request.method != "OPTIONS";
    if (changes && (!request.body.empty() || request.has_header("Content-Type"))) {
        std::string type = request.get_header_value("Content-Type");
        type = type.substr(0, type.find(';'));
        type.erase(0, type.find_first_not_of(" \t"));
        type.erase(type.find_last_not_of(" \t") + 1);
        std::transform(type.begin(), type.end(), type.begin(),
            [](unsigned char c) { return char(std::tolower(c)); });
        if (type != "application/json") {
            sendError(response, 415, QStringLiteral("the admin API takes application/json only"));
            return true;
        }
    }
    return false;
}

bool ProviderService::isTrustedProxy(const std::string &address) const
{
    if (m_trustedProxies.empty())
        return false;
    const std::optional<std::string> canonical = canonicalAddress(address);
    return canonical
        && std::find(m_trustedProxies.begin(), m_trustedProxies.end(), *canonical)
        != m_trustedProxies.end();
}

bool ProviderService::admitForwarded(const Request &request, Response &response)
{
    if (!isTrustedProxy(request.remote_addr)
        || m_guard->admitForwarded(clientAddress(request).toStdString())) {
        return true;
    }
    m_metrics.refused(MetricsRefusal::ClientConnections);
    response.set_header("Retry-After", "10");
    sendError(response, 503,
        QStringLiteral("too many requests from this address under way; try again later"));
    return false;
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
