#pragma once

#include "fleet.h"
#include "spinlock.h"

#include <QByteArray>

#include <array>
#include <atomic>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>

// What one instance served, by route pattern (so the label set stays small whatever paths the
// clients try) and status, with a latency histogram per route; rendered in the Prometheus text
// format together with the store's figures.
class ServiceMetrics
{
public:
    static constexpr std::array<double, 14> BUCKETS {
        0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};

    // route: the matched pattern, or empty for a path no route knows.
    void record(const std::string &route, int status, double seconds);

    // What the service refused to protect itself, by the limit that refused it.
    enum class Refusal {
        ClientConnections, // a client with as many connections (or requests) open as allowed
        HeaderTimeout,
        BodyTimeout,
        NewProbeRate, // a source that brought too many new system codes lately
        PrequalRate,
        StoreFull,
        Count
    };
    void refused(Refusal reason);

    struct Gauges
    {
        bool storeAnswered = false;
        qint64 resultsStored = 0;
        qint64 resultsPruned = 0;
        qint64 probes = 0;
        quint64 storeErrors = 0;
        int summariesPending = 0;
        int workerThreads = 0;
        int busyWorkers = 0;
        int openConnections = 0;
        qint64 storeBytes = -1; // -1: not measured
        qint64 storeLimitBytes = 0; // 0: no limit
        // The fleet of the last week by vendor; unset when the store did not answer.
        std::optional<Fleet::Report> fleet;
    };
    // Vendors whose SIP ALG share is a series of its own; the others are summed up under
    // "other", so that the number of series stays small however many vendors there are.
    static constexpr int FLEET_TOP_VENDORS = 10;
    QByteArray render(const Gauges &gauges) const;
    static QByteArray renderFleet(const Fleet::Report &report);

private:
    struct Histogram
    {
        std::array<quint64, BUCKETS.size()> buckets {};
        quint64 count = 0;
        double sum = 0;
    };

    mutable SpinLock m_lock;
    std::map<std::pair<std::string, int>, quint64> m_requests;
    std::map<std::string, Histogram> m_latency;
    std::array<std::atomic<quint64>, std::size_t(Refusal::Count)> m_refusals {};
};
