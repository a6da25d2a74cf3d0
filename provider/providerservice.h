#pragma once

#include "accesscontrol.h"
#include "connectionguard.h"
#include "faultinjector.h"
#include "metrics.h"
#include "pathrouter.h"
#include "sourcerates.h"

#include <QByteArray>
#include <QJsonArray>
#include <QSet>
#include <QUuid>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTimeZone>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class FleetView;
class ProviderStore;
class WorkerPool;
struct ProbeRequest;

// The bounds that keep one client from stopping or filling the service.
struct ServiceLimits
{
    ConnectionLimits connections;
    int newProbesPerHour = 100; // system codes the store has not seen, per source; 0: any
    int prequalsPerHour = 60; // pre-qualification reports per source; 0: any
    qint64 storeLimitBytes = 0; // 0: no limit
};

// The provider's web services on one listening socket: the probes' API, result ingester,
// system-code map, kill-switch files and pre-qualification report, plus the admin API that
// tests and operators steer it with. Requests are served on the HTTP library's worker threads;
// everything they share lives in the store or the fault injector, both of which lock.
//
// One class, one file per concern: providerservice.cpp (construction, the test destinations),
// providerservice_transport.cpp (listening, limits, faults, authentication, the client's
// address; connectionguard.cpp holds each connection to its deadlines and its client's cap),
// providerservice_agentapi.cpp (what the probes and their launcher call),
// providerservice_admin.cpp (the admin API) and providerservice_metrics.cpp (/metrics and what
// it counts).
class ProviderService
{
public:
    // targets: the array served as the test destinations.
    ProviderService(ProviderStore &store, const QJsonArray &targets);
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
    // Who may call what; without it (the default) every route is open.
    void setAccessControl(const AccessControl &access) { m_access = access; }
    // The names (host names or addresses) by which browsers and balancers reach the service,
    // beyond the --listen address: the admin API takes only requests whose Host names one of
    // them, and whose Origin, when given, is the same as the Host.
    void setPublicNames(const QStringList &names);
    // Before bind().
    void setLimits(const ServiceLimits &limits) { m_limits = limits; }
    // The zone of the report page's times (default UTC); before bind().
    void setTimeZone(const QTimeZone &zone) { m_timeZone = zone; }
    // Where the fleet view reads the vendor registry (default: Debian's ieee-data folder).
    void setVendorDirectory(const QString &directory);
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
    // and the admin API's checks of origin and body type before the router; serveWithBody()
    // reads a body within its limit first.
    void serve(const Request &request, Response &response);
    void serveWithBody(
        const Request &request, Response &response, const httplib::ContentReader &reader);
    // Refuses (and answers) a request the caller's credentials do not admit to its path.
    bool refusedAccess(const Request &request, Response &response) const;
    // Refuses an admin request that a browser may have sent on another site's behalf.
    bool refusedOrigin(const Request &request, Response &response) const;
    bool isAllowedHost(const std::string &host) const;
    // The probe's address as the store keeps it: the peer's, or a trusted proxy's client.
    QString clientAddress(const Request &request) const;
    bool isTrustedProxy(const std::string &address) const;
    // Admits a request from behind a trusted proxy within its client's cap; false (answered
    // with 503) beyond it.
    bool admitForwarded(const Request &request, Response &response);

    // Bounds: whether a request may bring a system code the store has not seen yet (within
    // its source's rate), make a report, or add to a store that is full; false when it is
    // refused, and then answered.
    bool admitProbe(const QString &probe, const Request &request, Response &response);
    bool admitPrequal(const Request &request, Response &response);
    bool refusedForSpace(Response &response);
    // The store's size, measured again once a second at most; -1 when unknown.
    qint64 storeBytes();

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
    void serveAdminFleet(const Request &, Response &, const QStringList &);
    void serveAdminFleetJson(const Request &, Response &, const QStringList &);
    void serveFleet(const Request &request, Response &response, bool json);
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
    std::optional<AccessControl> m_access;
    std::vector<std::string> m_allowedHosts; // lower case; numeric ones in canonical form
    bool m_anyNumericHost = false; // listening on every address: any address of the machine
    ServiceLimits m_limits;
    QTimeZone m_timeZone = QTimeZone::utc();
    std::unique_ptr<ConnectionGuard> m_guard;
    SourceRates m_newProbeRates;
    SourceRates m_prequalRates;
    std::mutex m_knownProbesMutex;
    QSet<QUuid> m_knownProbes; // codes the store holds, learnt by this instance
    std::atomic<qint64> m_storeBytes {-1};
    std::atomic<qint64> m_storeMeasuredMs {0};
    std::atomic<bool> m_measuringStore {false};
    FaultInjector m_faults;
    ServiceMetrics m_metrics;
    std::shared_ptr<FleetView> m_fleet; // made with the admin routes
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
