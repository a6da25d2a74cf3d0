#include "providerservice.h"

#include "providerstore.h"
#include "reporttext.h"
#include "reportpage.h"
#include "requestbody.h"
#include "verdict.h"
#include "workerpool.h"

#include "catalogue.h"

#include <QDateTime>
#include <QFile>
#include <QJsonDocument>

#include <httplib.h>

#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

namespace {

using RequestBody::acknowledgedState;
using RequestBody::canonicalCode;
using RequestBody::isAdminPath;
using RequestBody::isLanguageTag;
using RequestBody::parseAdminRequest;
using RequestBody::parseFault;
using RequestBody::parseObject;
using RequestBody::parseTime;
using RequestBody::systemCode;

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

const QString SCOPE_KILLALL = QStringLiteral("killall");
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
constexpr int RESULT_LIMIT_MAX = 10000;

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QJsonValue isoTime(qint64 ms)
{
    if (ms < 0)
        return QJsonValue(QJsonValue::Null);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

std::string toStd(const QByteArray &bytes)
{
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

void sendJson(httplib::Response &response, int status, const QJsonObject &object)
{
    response.status = status;
    response.set_content(
        toStd(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n'), "application/json");
}

// Every refusal is one line of JSON, so a client (or a person with curl) sees why.
void sendError(httplib::Response &response, int status, const QString &message)
{
    sendJson(response, status, {{QStringLiteral("error"), message}});
}

void sendHtml(httplib::Response &response, int status, const QString &html)
{
    response.status = status;
    response.set_content(toStd(html.toUtf8()), "text/html; charset=utf-8");
}

bool isResultType(const QString &type)
{
    for (const Catalogue::TestType &testType : Catalogue::testTypes()) {
        if (type == QLatin1String(testType.resultType))
            return true;
    }
    return false;
}

QString param(const httplib::Request &request, const char *name)
{
    if (!request.has_param(name))
        return QString();
    return QString::fromStdString(request.get_param_value(name));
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

// The route and start of the request a worker thread is serving, for the metrics.
thread_local std::string t_route;
thread_local std::chrono::steady_clock::time_point t_started;
thread_local bool t_timed = false;

// The pre-qualification POST comes from a launcher that offers no credentials, and the
// kill-switch files and the report page stand for public static content.
bool isProtectedPath(const std::string &path)
{
    if (isAdminPath(path) || isMetricsPath(path))
        return true;
    return path.rfind("/korvoview/", 0) == 0 && path.rfind("/korvoview/prequal/", 0) != 0;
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

QJsonObject faultJson(const Fault &fault)
{
    return {{QStringLiteral("id"), fault.id}, {QStringLiteral("pathPrefix"), fault.pathPrefix},
        {QStringLiteral("status"), fault.status > 0 ? QJsonValue(fault.status) : QJsonValue()},
        {QStringLiteral("delayMs"), fault.delayMs},
        {QStringLiteral("remaining"),
            fault.remaining >= 0 ? QJsonValue(fault.remaining) : QJsonValue()},
        {QStringLiteral("hits"), fault.hits}};
}

} // namespace

ProviderService::ProviderService(
    ProviderStore &store, const QJsonArray &targets, std::optional<Credentials> credentials)
    : m_store(store)
    , m_targetsReply(toStd(QJsonDocument(QJsonObject {{QStringLiteral("items"), targets}})
                               .toJson(QJsonDocument::Compact)
          + '\n'))
    , m_faults(store)
{
    if (credentials)
        m_expectedCredentials
            = (credentials->user + QLatin1Char(':') + credentials->password).toUtf8();
    addRoutes();
}

ProviderService::~ProviderService() = default;

void ProviderService::addRoutes()
{
    using namespace std::placeholders;
    const auto route = [this](const char *method, const char *pattern, auto member) {
        m_router.add(method, QLatin1String(pattern), std::bind(member, this, _1, _2, _3));
    };
    route("GET", "/korvoview/v2/health", &ProviderService::serveHealth);
    route("GET", "/korvoview/v2/targets", &ProviderService::serveTargets);
    route("GET", "/metrics", &ProviderService::serveMetrics);
    route("GET", "/korvoview/v2/probes/{}/requests", &ProviderService::servePoll);
    route("PUT", "/korvoview/v2/probes/{}/requests/{}/execution-state",
        &ProviderService::serveAcknowledgement);
    route("POST", "/korvoview/prequal/v1/probes/{}/prequals", &ProviderService::servePrequal);
    route("POST", "/korvoview/syscodehashmap", &ProviderService::serveMapping);
    route("POST", "/korvoview/{}", &ProviderService::serveResult);
    route("GET", "/pelkillswitch/{}", &ProviderService::serveKillSwitch);
    route(
        "GET", "/{}/network-test/prequal-tool/network-results", &ProviderService::serveReportPage);

    route("GET", "/admin/probes", &ProviderService::serveAdminProbes);
    route("GET", "/admin/probes/{}", &ProviderService::serveAdminProbe);
    route("GET", "/admin/probes/{}/verdict", &ProviderService::serveAdminVerdict);
    route("POST", "/admin/probes/{}/requests", &ProviderService::serveAdminPostRequest);
    route("GET", "/admin/probes/{}/requests", &ProviderService::serveAdminProbeRequests);
    route("GET", "/admin/requests/{}", &ProviderService::serveAdminRequest);
    route("POST", "/admin/requests/{}/cancel", &ProviderService::serveAdminCancel);
    route("GET", "/admin/killswitch", &ProviderService::serveAdminKillSwitches);
    m_router.add("PUT", QStringLiteral("/admin/killswitch/{}"),
        [this](const Request &q, Response &r, const QStringList &c) {
            serveAdminSetKillSwitch(q, r, c, true);
        });
    m_router.add("DELETE", QStringLiteral("/admin/killswitch/{}"),
        [this](const Request &q, Response &r, const QStringList &c) {
            serveAdminSetKillSwitch(q, r, c, false);
        });
    route("GET", "/admin/results", &ProviderService::serveAdminResults);
    route("GET", "/admin/faults", &ProviderService::serveAdminFaults);
    route("POST", "/admin/faults", &ProviderService::serveAdminAddFault);
    route("DELETE", "/admin/faults", &ProviderService::serveAdminClearFaults);
    route("DELETE", "/admin/faults/{}", &ProviderService::serveAdminRemoveFault);
}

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
    m_server->set_logger([this](
                             const httplib::Request &request, const httplib::Response &response) {
        const double seconds = t_timed
            ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t_started).count()
            : 0.0;
        m_metrics.record(t_route, response.status, seconds);
        t_route.clear();
        t_timed = false;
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
            t_started = std::chrono::steady_clock::now();
            t_timed = true;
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

bool ProviderService::loadTargets(const QString &path, QJsonArray *targets, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1 is not JSON: %2").arg(path, parseError.errorString());
        return false;
    }
    const QJsonArray list = document.isArray()
        ? document.array()
        : document.object().value(QStringLiteral("items")).toArray();
    if (!document.isArray() && !document.object().value(QStringLiteral("items")).isArray()) {
        *error
            = QStringLiteral("%1 must hold a JSON array of {\"name\", \"ip\"} objects").arg(path);
        return false;
    }
    for (const QJsonValue &entry : list) {
        const QJsonObject target = entry.toObject();
        if (!target.value(QStringLiteral("name")).isString()
            || !target.value(QStringLiteral("ip")).isString()) {
            *error
                = QStringLiteral("%1: every target needs a string \"name\" and \"ip\"").arg(path);
            return false;
        }
    }
    *targets = list;
    return true;
}

void ProviderService::serve(const Request &request, Response &response)
{
    if (!isAdminPath(request.path) && !isMetricsPath(request.path)) {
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
    if (isAdminPath(request.path) && request.body.size() > ADMIN_BODY_MAX_BYTES) {
        sendError(response, 413,
            QStringLiteral("the body is longer than %1 bytes").arg(ADMIN_BODY_MAX_BYTES));
        return;
    }
    QString allowed;
    switch (m_router.dispatch(request, response, &allowed, &t_route)) {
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

void ProviderService::serveHealth(const Request &, Response &response, const QStringList &)
{
    sendJson(response, 200, {{QStringLiteral("status"), QStringLiteral("ok")}});
}

void ProviderService::serveTargets(const Request &, Response &response, const QStringList &)
{
    response.status = 200;
    response.set_content(m_targetsReply, "application/json");
}

void ProviderService::servePoll(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const auto open = m_store.poll(*probe, clientAddress(request), nowMs());
    if (!open) {
        sendError(response, 500, QStringLiteral("cannot read the requests"));
        return;
    }
    QJsonArray items;
    for (const ProbeRequest &r : *open)
        items.append(r.toJson());
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAcknowledgement(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const auto acknowledged = acknowledgedState(request.body);
    if (!acknowledged) {
        sendError(response, 400,
            QStringLiteral("the body must be {\"executionState\": STATE} with STATE one of "
                           "REQUESTED, PENDING, ACKNOWLEDGED, CANCELLED, ERROR"));
        return;
    }
    const QString state = *acknowledged;
    switch (m_store.acknowledge(*probe, captures.at(1), state, clientAddress(request), nowMs())) {
    case ProviderStore::AcknowledgeOutcome::Recorded:
        sendJson(response, 200,
            {{QStringLiteral("id"), captures.at(1)}, {QStringLiteral("executionState"), state}});
        return;
    case ProviderStore::AcknowledgeOutcome::UnknownRequest:
        sendError(response, 404, QStringLiteral("this probe has no request with that id"));
        return;
    case ProviderStore::AcknowledgeOutcome::Failed:
        sendError(response, 500, QStringLiteral("cannot store the execution state"));
        return;
    }
}

void ProviderService::serveResult(
    const Request &request, Response &response, const QStringList &captures)
{
    const QString type = captures.at(0);
    if (!isResultType(type)) {
        sendError(response, 404, QStringLiteral("unknown result type"));
        return;
    }
    const auto document = parseObject(request.body);
    if (!document) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    const QString probe = systemCode(*document).value_or(QString());
    const auto id = m_store.storeResult(type, probe, *document, clientAddress(request), nowMs());
    if (!id) {
        sendError(response, 500, QStringLiteral("cannot store the result"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("id"), double(*id)}});
}

void ProviderService::serveMapping(const Request &request, Response &response, const QStringList &)
{
    const auto mapping = parseObject(request.body);
    if (!mapping) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    const auto probe = systemCode(*mapping);
    if (!probe) {
        sendError(response, 400, QStringLiteral("\"system_test_code\" must be a UUID"));
        return;
    }
    if (!m_store.storeMapping(*probe, *mapping, clientAddress(request), nowMs())) {
        sendError(response, 500, QStringLiteral("cannot store the mapping"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("status"), QStringLiteral("stored")}});
}

void ProviderService::serveKillSwitch(
    const Request &, Response &response, const QStringList &captures)
{
    // Like files on a static host: a name that is neither killall nor a system code is absent.
    const QString scope = captures.at(0) == SCOPE_KILLALL
        ? SCOPE_KILLALL
        : canonicalCode(captures.at(0)).value_or(QString());
    if (scope.isEmpty() || !m_store.isKillSwitchEngaged(scope)) {
        sendError(response, 404, QStringLiteral("not found"));
        return;
    }
    response.status = 200;
    response.set_content("engaged\n", "text/plain");
}

void ProviderService::servePrequal(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const auto report = m_store.createPrequal(*probe, clientAddress(request), nowMs());
    if (!report) {
        sendError(response, 500, QStringLiteral("cannot create the report"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("id"), report->id}});
}

void ProviderService::serveReportPage(
    const Request &request, Response &response, const QStringList &captures)
{
    const QString pathLanguage = captures.at(0);
    if (!isLanguageTag(pathLanguage)) {
        sendError(response, 404, QStringLiteral("no such resource"));
        return;
    }
    const QString language = ReportText::choose(param(request, "locale"),
        QString::fromStdString(request.get_header_value("Accept-Language")), pathLanguage);
    if (!request.has_param("code")) {
        sendHtml(response, 200, ReportPage::renderLauncher(language));
        return;
    }
    const auto probe = canonicalCode(param(request, "code"));
    if (!probe) {
        sendHtml(response, 400,
            ReportPage::renderProblem(language,
                QStringLiteral("The link does not name a "
                               "valid system code.")));
        return;
    }
    ReportPage::Context context;
    context.language = language;
    context.probe = *probe;
    context.codec = Verdict::codec(param(request, "codec"));
    if (!context.codec) {
        sendHtml(
            response, 400, ReportPage::renderProblem(language, QStringLiteral("Unknown codec.")));
        return;
    }
    context.reportId = param(request, "report");
    if (!context.reportId.isEmpty()) {
        context.report = m_store.prequal(context.reportId);
        if (context.report && context.report->probe != *probe)
            context.report.reset();
    }
    context.probeRecord = m_store.probe(*probe);
    context.latest = m_store.latestResultPerType(*probe);
    for (const char *type : {"icmpping", "udpping", "udpstream", "bandwidth"}) {
        ResultFilter filter;
        filter.probe = *probe;
        filter.type = QLatin1String(type);
        filter.limit = ReportPage::HISTORY_RUNS;
        context.history.insert(filter.type, m_store.results(filter));
    }
    sendHtml(response, 200, ReportPage::render(context));
}

void ProviderService::serveAdminVerdict(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("not a system code"));
        return;
    }
    const Verdict::Codec *codec = Verdict::codec(param(request, "codec"));
    if (!codec) {
        sendError(response, 400, QStringLiteral("unknown codec"));
        return;
    }
    const ReportText text(ReportText::choose(param(request, "locale"), QString(), QString()));
    QJsonObject verdict = Verdict::toJson(Verdict::evaluate(
        ReportPage::verdictInput(m_store.latestResultPerType(*probe)), *codec, text));
    verdict.insert(QStringLiteral("probe"), *probe);
    sendJson(response, 200, verdict);
}

QJsonObject ProviderService::adminRequestJson(const ProbeRequest &request, qint64 now)
{
    QJsonObject json = request.toJson();
    json.insert(QStringLiteral("probe"), request.probe);
    json.insert(QStringLiteral("open"), request.needsProbe(now));
    json.insert(QStringLiteral("createdAt"), isoTime(request.createdMs));
    json.insert(QStringLiteral("cancelledAt"), isoTime(request.cancelledMs));
    json.insert(QStringLiteral("closedAt"), isoTime(request.closedMs));
    QJsonArray history;
    for (const Acknowledgement &ack : m_store.acknowledgements(request.id)) {
        history.append(QJsonObject {{QStringLiteral("executionState"), ack.executionState},
            {QStringLiteral("receivedAt"), isoTime(ack.receivedMs)},
            {QStringLiteral("remoteAddress"), ack.remoteAddress}});
    }
    json.insert(QStringLiteral("acknowledgements"), history);
    return json;
}

void ProviderService::serveAdminPostRequest(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const auto body = parseObject(request.body);
    if (!body) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    const qint64 now = nowMs();
    ProbeRequest posted;
    QString error;
    if (!parseAdminRequest(*body, *probe, now, &posted, &error)) {
        sendError(response, 400, error);
        return;
    }
    switch (m_store.insertRequest(posted)) {
    case ProviderStore::InsertOutcome::Inserted:
        sendJson(response, 201, adminRequestJson(posted, now));
        return;
    case ProviderStore::InsertOutcome::DuplicateId:
        sendError(response, 409, QStringLiteral("a request with this id exists"));
        return;
    case ProviderStore::InsertOutcome::Failed:
        sendError(response, 500, QStringLiteral("cannot store the request"));
        return;
    }
}

void ProviderService::serveAdminProbeRequests(
    const Request &, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const qint64 now = nowMs();
    QJsonArray items;
    for (const ProbeRequest &r : m_store.requestsOf(*probe))
        items.append(adminRequestJson(r, now));
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminRequest(
    const Request &, Response &response, const QStringList &captures)
{
    const auto found = m_store.request(captures.at(0));
    if (!found) {
        sendError(response, 404, QStringLiteral("no request with that id"));
        return;
    }
    sendJson(response, 200, adminRequestJson(*found, nowMs()));
}

void ProviderService::serveAdminCancel(
    const Request &, Response &response, const QStringList &captures)
{
    const qint64 now = nowMs();
    switch (m_store.cancel(captures.at(0), now)) {
    case ProviderStore::CancelOutcome::Cancelled:
        sendJson(response, 200, adminRequestJson(*m_store.request(captures.at(0)), now));
        return;
    case ProviderStore::CancelOutcome::UnknownRequest:
        sendError(response, 404, QStringLiteral("no request with that id"));
        return;
    case ProviderStore::CancelOutcome::AlreadyFinished:
        sendError(response, 409, QStringLiteral("the request is finished; nothing to cancel"));
        return;
    case ProviderStore::CancelOutcome::Failed:
        sendError(response, 500, QStringLiteral("cannot store the cancellation"));
        return;
    }
}

namespace {

QJsonObject probeJson(const ProbeRecord &probe)
{
    return {{QStringLiteral("code"), probe.code},
        {QStringLiteral("firstSeen"), isoTime(probe.firstSeenMs)},
        {QStringLiteral("lastContact"), isoTime(probe.lastContactMs)},
        {QStringLiteral("lastPoll"), isoTime(probe.lastPollMs)},
        {QStringLiteral("lastMapping"), isoTime(probe.lastMappingMs)},
        {QStringLiteral("lastResult"), isoTime(probe.lastResultMs)},
        {QStringLiteral("remoteAddress"), probe.remoteAddress},
        {QStringLiteral("mapping"),
            probe.mapping.isEmpty() ? QJsonValue() : QJsonValue(probe.mapping)},
        {QStringLiteral("resultsStored"), double(probe.resultsStored)},
        {QStringLiteral("resultsPruned"), double(probe.resultsPruned)}};
}

} // namespace

void ProviderService::serveAdminProbes(
    const Request &request, Response &response, const QStringList &)
{
    const QString hash = param(request, "hash");
    const QString seenBy = param(request, "seenBy");
    if (!seenBy.isNull() && seenBy != QLatin1String("poll") && seenBy != QLatin1String("mapping")) {
        sendError(response, 400, QStringLiteral("seenBy must be poll or mapping"));
        return;
    }
    QJsonArray items;
    for (const ProbeRecord &probe : m_store.probes()) {
        const QString probeHash
            = probe.mapping.value(QStringLiteral("system_test_code_hash")).toString();
        if (!hash.isEmpty() && probeHash.compare(hash, Qt::CaseInsensitive) != 0)
            continue;
        if (seenBy == QLatin1String("poll") && probe.lastPollMs < 0)
            continue;
        if (seenBy == QLatin1String("mapping") && probe.lastMappingMs < 0)
            continue;
        items.append(probeJson(probe));
    }
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminProbe(
    const Request &, Response &response, const QStringList &captures)
{
    const auto code = canonicalCode(captures.at(0));
    const auto probe = code ? m_store.probe(*code) : std::nullopt;
    if (!probe) {
        sendError(response, 404, QStringLiteral("no probe with that system code was seen"));
        return;
    }
    sendJson(response, 200, probeJson(*probe));
}

QJsonObject ProviderService::killSwitchesJson()
{
    const QStringList engaged = m_store.engagedKillSwitches();
    QJsonArray probes;
    for (const QString &scope : engaged) {
        if (scope != SCOPE_KILLALL)
            probes.append(scope);
    }
    return {{QStringLiteral("killall"), engaged.contains(SCOPE_KILLALL)},
        {QStringLiteral("probes"), probes}};
}

void ProviderService::serveAdminKillSwitches(
    const Request &, Response &response, const QStringList &)
{
    sendJson(response, 200, killSwitchesJson());
}

void ProviderService::serveAdminSetKillSwitch(
    const Request &, Response &response, const QStringList &captures, bool engaged)
{
    const QString scope = captures.at(0) == SCOPE_KILLALL
        ? SCOPE_KILLALL
        : canonicalCode(captures.at(0)).value_or(QString());
    if (scope.isEmpty()) {
        sendError(response, 400, QStringLiteral("name killall or a system code"));
        return;
    }
    if (!m_store.setKillSwitch(scope, engaged, nowMs())) {
        sendError(response, 500, QStringLiteral("cannot store the kill switch"));
        return;
    }
    sendJson(response, 200, killSwitchesJson());
}

void ProviderService::serveAdminResults(
    const Request &request, Response &response, const QStringList &)
{
    ResultFilter filter;
    const QString code = param(request, "code");
    if (!code.isEmpty()) {
        const auto probe = canonicalCode(code);
        if (!probe) {
            sendError(response, 400, QStringLiteral("code must be a system code"));
            return;
        }
        filter.probe = *probe;
    }
    filter.type = param(request, "type");
    if (!filter.type.isEmpty() && !isResultType(filter.type)) {
        sendError(response, 400, QStringLiteral("unknown result type"));
        return;
    }
    const QString since = param(request, "since");
    if (!since.isEmpty()) {
        const auto sinceMs = parseTime(since);
        if (!sinceMs) {
            sendError(response, 400, QStringLiteral("since must be an ISO 8601 date and time"));
            return;
        }
        filter.sinceMs = *sinceMs;
    }
    const QString limit = param(request, "limit");
    if (!limit.isEmpty()) {
        bool ok = false;
        filter.limit = limit.toInt(&ok);
        if (!ok || filter.limit < 1 || filter.limit > RESULT_LIMIT_MAX) {
            sendError(response, 400, QStringLiteral("limit must be 1 to %1").arg(RESULT_LIMIT_MAX));
            return;
        }
    }
    QJsonArray items;
    for (const StoredResult &result : m_store.results(filter)) {
        items.append(QJsonObject {{QStringLiteral("id"), double(result.id)},
            {QStringLiteral("type"), result.type}, {QStringLiteral("systemCode"), result.probe},
            {QStringLiteral("receivedAt"), isoTime(result.receivedMs)},
            {QStringLiteral("document"), result.document}});
    }
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminFaults(const Request &, Response &response, const QStringList &)
{
    const auto faults = m_faults.faults();
    if (!faults) {
        sendError(response, 500, QStringLiteral("cannot read the faults"));
        return;
    }
    QJsonArray items;
    for (const Fault &fault : *faults)
        items.append(faultJson(fault));
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminAddFault(
    const Request &request, Response &response, const QStringList &)
{
    const auto body = parseObject(request.body);
    if (!body) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    Fault fault;
    QString error;
    if (!parseFault(*body, &fault, &error)) {
        sendError(response, 400, error);
        return;
    }
    fault.id = m_faults.add(fault);
    if (fault.id == 0) {
        sendError(response, 500, QStringLiteral("cannot store the fault"));
        return;
    }
    sendJson(response, 201, faultJson(fault));
}

void ProviderService::serveAdminClearFaults(
    const Request &, Response &response, const QStringList &)
{
    if (!m_faults.clear()) {
        sendError(response, 500, QStringLiteral("cannot remove the faults"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("items"), QJsonArray()}});
}

void ProviderService::serveAdminRemoveFault(
    const Request &, Response &response, const QStringList &captures)
{
    bool ok = false;
    const int id = captures.at(0).toInt(&ok);
    if (!ok || !m_faults.remove(id)) {
        sendError(response, 404, QStringLiteral("no fault with that id"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("removed"), id}});
}

void ProviderService::serveMetrics(const Request &, Response &response, const QStringList &)
{
    ServiceMetrics::Gauges gauges;
    if (const auto totals = m_store.totals()) {
        gauges.storeAnswered = true;
        gauges.resultsStored = totals->resultsStored;
        gauges.resultsPruned = totals->resultsPruned;
        gauges.probes = totals->probes;
    }
    gauges.storeErrors = m_store.errors();
    if (WorkerPool *workers = m_workers) {
        gauges.workerThreads = workers->threads();
        gauges.busyWorkers = workers->busy();
    }
    response.status = 200;
    response.set_content(toStd(m_metrics.render(gauges)), "text/plain; version=0.0.4");
}
