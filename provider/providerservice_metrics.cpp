// Metrics: what this instance answered, by route and status, how long each answer took, and
// /metrics with the store's and the fleet's figures beside them.

#include "providerservice.h"

#include "fleetview.h"
#include "providerstore.h"
#include "servicereply.h"
#include "workerpool.h"

#include <httplib.h>

#include <chrono>

namespace {

// The route and start of the request a worker thread is serving.
thread_local std::string t_route;
thread_local std::chrono::steady_clock::time_point t_started;
thread_local bool t_timed = false;

} // namespace

void ProviderService::addMetricsRoutes()
{
    route("GET", "/metrics", &ProviderService::serveMetrics);
}

void ProviderService::startTiming()
{
    t_started = std::chrono::steady_clock::now();
    t_timed = true;
}

std::string *ProviderService::currentRoute()
{
    return &t_route;
}

void ProviderService::recordAnswer(const Response &response)
{
    const double seconds = t_timed
        ? std::chrono::duration<double>(std::chrono::steady_clock::now() - t_started).count()
        : 0.0;
    m_metrics.record(t_route, response.status, seconds);
    t_route.clear();
    t_timed = false;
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
    gauges.fleet = m_fleet->metricsReport(m_store, ServiceReply::nowMs());
    gauges.storeBytes = storeBytes();
    gauges.storeLimitBytes = m_limits.storeLimitBytes;
    gauges.storeErrors = m_store.errors();
    gauges.summariesPending = m_store.pendingSummaries();
    if (m_guard)
        gauges.openConnections = m_guard->openConnections();
    if (WorkerPool *workers = m_workers) {
        gauges.workerThreads = workers->threads();
        gauges.busyWorkers = workers->busy();
    }
    response.status = 200;
    response.set_content(
        ServiceReply::toStd(m_metrics.render(gauges)), "text/plain; version=0.0.4");
}
