#pragma once

#include "spinlock.h"

#include <QByteArray>

#include <array>
#include <map>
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

    struct Gauges
    {
        bool storeAnswered = false;
        qint64 resultsStored = 0;
        qint64 resultsPruned = 0;
        qint64 probes = 0;
        quint64 storeErrors = 0;
        int workerThreads = 0;
        int busyWorkers = 0;
    };
    QByteArray render(const Gauges &gauges) const;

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
};
