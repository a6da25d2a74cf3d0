#pragma once

#include "faultinjector.h"
#include "metrics.h"
#include "pathrouter.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class ProviderStore;
class WorkerPool;
struct ProbeRequest;

namespace httplib {
class Server;
} // namespace httplib

struct Credentials
{
    QString user;
    QString password;
};

// The provider's web services on one listening socket: the probes' API, result ingester,
// system-code map, kill-switch files and pre-qualification report, plus the admin API that
// tests and operators steer it with. Requests are served on the HTTP library's worker threads;
// everything they share lives in the store or the fault injector, both of which lock.
//
// One class, one file per concern: providerservice.cpp (construction, the test destinations),
// providerservice_transport.cpp (listening, limits, faults, authentication, the client's
// address), providerservice_agentapi.cpp (what the probes and their launcher call),
// providerservice_admin.cpp (the admin API) and providerservice_metrics.cpp (/metrics and what
// it counts).
class ProviderService
{
public:
    // targets: the array served as the test destinations; credentials: when set, the API, the
    // ingester and the admin API ask for Basic authentication.
    ProviderService(
        ProviderStore &store, const QJsonArray &targets, std::optional<Credentials> credentials);
    ~ProviderService();
    ProviderService(const ProviderService &) = delete;
    ProviderService &operator=(const ProviderService &) = delete;

    // port 0 takes any free port; with a certificate and key it speaks HTTPS.
    bool bind(const QString &address, int port, const QString &certificatePath,
        const QString &keyPath, QString *error);
    int port() const { return m_port; }
    // "http://ADDR:PORT" or "https://…", as clients reach the bound socket.
    QString baseUrl() const;
    // One log line per request (the default); off for load tests, where writing them costs more
    // than answering.
    void setLogRequests(bool on) { m_logRequests = on; }
    // Balancers in front of the service: for a request that comes from one of them, the
    // client is the address X-Forwarded-For names before them. Addresses in numeric form;
    // false when one is not.
    bool setTrustedProxies(const QStringList &addresses);
    // Serves until stop(); false when serving could not go on.
    bool run();
    void stop();

    // Reads a JSON array of {"name", "ip"} objects (or an object holding it under "items").
    static bool loadTargets(const QString &path, QJsonArray *targets, QString *error);

private:
    using Request = httplib::Request;
    using Response = httplib::Response;
    using RouteHandler
        = void (ProviderService::*)(const Request &, Response &, const QStringList &);

    void route(const char *method, const char *pattern, RouteHandler handler);

    // Transport: every request enters through serve(), which applies faults, authentication
    // and the admin body limit before the router.
    void serve(const Request &request, Response &response);
    // Which paths need credentials, and whether a request carries them.
    static bool isProtectedPath(const std::string &path);
    bool isAuthorised(const Request &request) const;
    // The probe's address as the store keeps it: the peer's, or a trusted proxy's client.
    QString clientAddress(const Request &request) const;

    // Agent API: the probes' poll, acknowledgements, results, mapping, kill switch, health,
    // targets, and the launcher's pre-qualification and report page.
    void addAgentRoutes();
    void servePoll(const Request &, Response &, const QStringList &);
    void serveAcknowledgement(const Request &, Response &, const QStringList &);
    void serveHealth(const Request &, Response &, const QStringList &);
    void serveTargets(const Request &, Response &, const QStringList &);
    void serveResult(const Request &, Response &, const QStringList &);
    void serveMapping(const Request &, Response &, const QStringList &);
    void serveKillSwitch(const Request &, Response &, const QStringList &);
    void servePrequal(const Request &, Response &, const QStringList &);
    void serveReportPage(const Request &, Response &, const QStringList &);

    // Admin API: requests, probes, verdicts, kill switches, results and faults.
    void addAdminRoutes();
    void serveAdminPostRequest(const Request &, Response &, const QStringList &);
    void serveAdminProbeRequests(const Request &, Response &, const QStringList &);
    void serveAdminRequest(const Request &, Response &, const QStringList &);
    void serveAdminCancel(const Request &, Response &, const QStringList &);
    void serveAdminProbes(const Request &, Response &, const QStringList &);
    void serveAdminProbe(const Request &, Response &, const QStringList &);
    void serveAdminVerdict(const Request &, Response &, const QStringList &);
    void serveAdminKillSwitches(const Request &, Response &, const QStringList &);
    void serveAdminEngageKillSwitch(const Request &, Response &, const QStringList &);
    void serveAdminReleaseKillSwitch(const Request &, Response &, const QStringList &);
    void serveAdminSetKillSwitch(Response &response, const QString &name, bool engaged);
    void serveAdminResults(const Request &, Response &, const QStringList &);
    void serveAdminFaults(const Request &, Response &, const QStringList &);
    void serveAdminAddFault(const Request &, Response &, const QStringList &);
    void serveAdminClearFaults(const Request &, Response &, const QStringList &);
    void serveAdminRemoveFault(const Request &, Response &, const QStringList &);
    QJsonObject adminRequestJson(const ProbeRequest &request, qint64 nowMs);
    QJsonObject killSwitchesJson();

    // Metrics: the route and duration of every answer, and /metrics.
    void addMetricsRoutes();
    void serveMetrics(const Request &, Response &, const QStringList &);
    // Called when a worker thread starts on a request, and once its answer is out.
    static void startTiming();
    void recordAnswer(const Response &response);
    // Where the router puts the pattern of the route it chose for this thread's request.
    static std::string *currentRoute();

    ProviderStore &m_store;
    std::string m_targetsReply;
    std::optional<QByteArray> m_expectedCredentials; // "user:password"
    FaultInjector m_faults;
    ServiceMetrics m_metrics;
    std::atomic<WorkerPool *> m_workers {nullptr}; // owned by the server while it runs
    bool m_logRequests = true;
    std::vector<std::string> m_trustedProxies; // canonical numeric form
    PathRouter m_router;
    std::unique_ptr<httplib::Server> m_server;
    // stop() ends the delays of injected faults, which would otherwise hold the stop for as long.
    std::mutex m_stopMutex;
    std::condition_variable m_stopCondition;
    bool m_stopping = false;
    QString m_address;
    int m_port = 0;
    bool m_tls = false;
};
