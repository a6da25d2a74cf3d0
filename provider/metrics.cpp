/*
 * Counts answered requests and refusals in memory and writes them out as Prometheus text. Request
 * threads call record() and refused(); a scrape calls render(), which joins those counters with
 * the figures its caller gathered in Gauges and appends renderFleet() when a fleet report is
 * present. The two maps share m_lock, while the refusal counters are atomics that need no lock.
 * Series whose figures are absent are left out instead of being written as zero, so a scraper can
 * tell "not known" from "none".
 */
#include "metrics.h"

#include <cmath>
#include <iterator>

namespace {

const std::string UNMATCHED = "unmatched";

// A label value with backslash, quote and line feed escaped.
QByteArray label(const std::string &value)
{
    // Label values stand between double quotes, one series per line, so a raw quote or line feed
    // would end the value or the line early. For example a"b becomes a\"b.
    QByteArray out;
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        // The line feed is replaced by a backslash and the letter n; the continue keeps the raw
        // character out of the output.
        if (c == '\n') {
            out += "\\n";
            continue;
        }
        out += c;
    }
    return out;
}

QByteArray number(double value)
{
    // Whole numbers (byte counts, counters) in full, never in exponent form.
    if (std::floor(value) == value && std::abs(value) < 1e15)
        return QByteArray::number(qint64(value));
    // Fractions, and values from 1e15 up, take at most ten significant digits: 0.0005 stays
    // 0.0005, while 2.0 has already left above as 2. The bound also keeps the cast to qint64 in
    // range, and infinity and NaN end up here too.
    return QByteArray::number(value, 'g', 10);
}

} // namespace

void ServiceMetrics::record(const std::string &route, int status, double seconds)
{
    // Both operands are lvalues of const std::string, so the reference binds to one of them
    // without a copy. Paths no route knows share this one key, which keeps the maps from growing
    // with whatever clients request.
    const std::string &key = route.empty() ? UNMATCHED : route;
    std::lock_guard<SpinLock> lock(m_lock);
    // Operator[] creates a missing entry with the value zero, so the first request of a route and
    // status counts as 1.
    ++m_requests[{key, status}];
    Histogram &histogram = m_latency[key];
    // Buckets are cumulative, as the format demands: a request raises each bucket whose bound is
    // not below its time. One of 0.03 s raises 0.05 and all larger bounds; one of 12 s raises none
    // and shows up in count and sum alone.
    for (std::size_t i = 0; i < BUCKETS.size(); ++i) {
        if (seconds <= BUCKETS[i])
            ++histogram.buckets[i];
    }
    ++histogram.count;
    histogram.sum += seconds;
}

void ServiceMetrics::refused(Refusal reason)
{
    // Relaxed order is enough, since no other data is published through these counters. The reason
    // is the array index, so Refusal::Count itself must not be passed.
    m_refusals[std::size_t(reason)].fetch_add(1, std::memory_order_relaxed);
}

QByteArray ServiceMetrics::render(const Gauges &gauges) const
{
    QByteArray out;
    out += "# HELP pelm_provider_requests_total HTTP requests answered, by route and status.\n"
           "# TYPE pelm_provider_requests_total counter\n";
    // Held until the function returns, so the request counts and the histograms belong to the same
    // moment: record() changes both under this lock. Nothing called from here may take m_lock
    // again.
    std::lock_guard<SpinLock> lock(m_lock);
    for (const auto &entry : m_requests) {
        out += "pelm_provider_requests_total{route=\"" + label(entry.first.first) + "\",status=\""
            + QByteArray::number(entry.first.second) + "\"} " + QByteArray::number(entry.second)
            + '\n';
    }
    out += "# HELP pelm_provider_request_duration_seconds Time from a request's headers to its "
           "answer, by route.\n"
           "# TYPE pelm_provider_request_duration_seconds histogram\n";
    for (const auto &entry : m_latency) {
        const QByteArray route = "route=\"" + label(entry.first) + "\"";
        for (std::size_t i = 0; i < BUCKETS.size(); ++i) {
            out += "pelm_provider_request_duration_seconds_bucket{" + route + ",le=\""
                + number(BUCKETS[i]) + "\"} " + QByteArray::number(entry.second.buckets[i]) + '\n';
        }
        // The +Inf bucket has no place in BUCKETS; it equals the count of all requests, including
        // those slower than the last bound.
        out += "pelm_provider_request_duration_seconds_bucket{" + route + ",le=\"+Inf\"} "
            + QByteArray::number(entry.second.count) + '\n';
        out += "pelm_provider_request_duration_seconds_sum{" + route + "} "
            + number(entry.second.sum) + '\n';
        out += "pelm_provider_request_duration_seconds_count{" + route + "} "
            + QByteArray::number(entry.second.count) + '\n';
    }
    // Writes a complete metric with a single unlabelled sample. The type is a parameter because
    // totals that come from Gauges are counters. The value travels as a double, and number() turns
    // whole ones back into plain digits.
    const auto gauge = [&out](const char *name, const char *type, const char *help, double value) {
        out += QByteArray("# HELP ") + name + ' ' + help + "\n# TYPE " + name + ' ' + type + '\n'
            + name + ' ' + number(value) + '\n';
    };
    // The store's figures are those of the whole database, the same on every instance.
    if (gauges.storeAnswered) {
        gauge("pelm_provider_results_stored", "gauge", "Results kept in the store.",
            double(gauges.resultsStored));
        gauge("pelm_provider_results_pruned_total", "counter",
            "Oldest results dropped to keep within the limit per probe.",
            double(gauges.resultsPruned));
        gauge("pelm_provider_probes_seen", "gauge", "Probes that ever made contact.",
            double(gauges.probes));
    }
    // Tested apart from storeAnswered, as the size has its own mark for "not measured"; -1 must
    // not appear as a size.
    if (gauges.storeBytes >= 0) {
        gauge("pelm_provider_store_bytes", "gauge",
            "Size of the store's database as last measured (all instances).",
            double(gauges.storeBytes));
    }
    gauge("pelm_provider_store_limit_bytes", "gauge",
        "Size of the store beyond which new data is refused with 507; 0: no limit.",
        double(gauges.storeLimitBytes));
    // Indexed by Refusal, so the names must stand in the order of the enumerators. The assertion
    // below catches a missing or surplus name but not two that are swapped.
    static const char *const REASONS[] = {"connections_per_client", "header_timeout",
        "body_timeout", "new_probe_rate", "prequal_rate", "store_full"};
    static_assert(std::size(REASONS) == std::size_t(Refusal::Count));
    out += "# HELP pelm_provider_refused_total Connections and requests refused by a limit of "
           "this instance, by the limit.\n"
           "# TYPE pelm_provider_refused_total counter\n";
    // Reasons that never occurred are written with 0, so their series exist from the first scrape
    // and an increase can be computed from it.
    for (std::size_t i = 0; i < std::size(REASONS); ++i) {
        out += QByteArray("pelm_provider_refused_total{reason=\"") + REASONS[i] + "\"} "
            + QByteArray::number(m_refusals[i].load(std::memory_order_relaxed)) + '\n';
    }
    gauge("pelm_provider_open_connections", "gauge", "Client connections open.",
        gauges.openConnections);
    gauge("pelm_provider_store_errors_total", "counter",
        "Database statements of this instance that failed.", double(gauges.storeErrors));
    gauge("pelm_provider_fleet_summaries_pending", "gauge",
        "Probes whose fleet summaries wait to be drawn from results this instance stored.",
        gauges.summariesPending);
    gauge("pelm_provider_worker_threads", "gauge", "Threads serving connections.",
        gauges.workerThreads);
    gauge(
        "pelm_provider_busy_workers", "gauge", "Threads holding a connection.", gauges.busyWorkers);
    // The information sits in the label; the value is a constant 1.
    out += "# HELP pelm_provider_build_info The program's version.\n"
           "# TYPE pelm_provider_build_info gauge\n"
           "pelm_provider_build_info{version=\""
        + label(PELM_VERSION) + "\"} 1\n";
    if (gauges.fleet)
        out += renderFleet(*gauges.fleet);
    return out;
}

QByteArray ServiceMetrics::renderFleet(const Fleet::Report &report)
{
    const Fleet::Group &all = report.all;
    QByteArray out = "# HELP pelm_provider_fleet_probes Probes in contact in the last week, by "
                     "the verdict's level (all instances).\n"
                     "# TYPE pelm_provider_fleet_probes gauge\n";
    // A fixed list, so the same four series appear in each report. A level outside it would not be
    // shown.
    for (const char *level : {"good", "warning", "bad", "unknown"}) {
        out += QByteArray("pelm_provider_fleet_probes{level=\"") + level + "\"} "
            + QByteArray::number(all.levels.value(QLatin1String(level))) + '\n';
    }
    out += "# HELP pelm_provider_fleet_silent_probes Probes of the last week without contact "
           "for 15 minutes.\n"
           "# TYPE pelm_provider_fleet_silent_probes gauge\n"
           "pelm_provider_fleet_silent_probes "
        + QByteArray::number(all.silent) + '\n';
    // Without a value neither the sample nor its header is written.
    const auto keepAlive
        = [&out](const char *name, const char *share, const std::optional<int> &value) {
              if (!value)
                  return;
              out += QByteArray("# HELP ") + name + " The keep-alive interval that keeps " + share
                  + " % of the lines' NAT bindings open.\n# TYPE " + name + " gauge\n" + name + ' '
                  + QByteArray::number(*value) + '\n';
          };
    keepAlive("pelm_provider_fleet_keepalive_p95_seconds", "95", all.keepAlive95);
    keepAlive("pelm_provider_fleet_keepalive_p99_seconds", "99", all.keepAlive99);
    out += "# HELP pelm_provider_fleet_sip_alg_share Share of the lines with a SIP ALG among "
           "those measured, by gateway vendor (the largest vendors, the rest as other) and "
           "transport.\n"
           "# TYPE pelm_provider_fleet_sip_alg_share gauge\n";
    // Sums over the vendors beyond the top ones, kept as counts so that the common share weighs
    // each vendor by its lines: 1 of 2 and 1 of 8 give 2 / 10 = 0.2, not the mean of 0.5 and
    // 0.125.
    int udpMeasured = 0;
    int udpPresent = 0;
    int tcpMeasured = 0;
    int tcpPresent = 0;
    const auto share
        = [&out](const QByteArray &vendor, const char *transport, int measured, int present) {
              // Avoids a division by zero, and keeps a vendor without measurements from looking
              // like one without an ALG. With 3 present of 12 measured the sample is 0.25.
              if (measured == 0)
                  return;
              out += "pelm_provider_fleet_sip_alg_share{vendor=\"" + vendor + "\",transport=\""
                  + transport + "\"} " + number(double(present) / measured) + '\n';
          };
    // Nothing is sorted here: the groups have to arrive with the largest first for the top vendors
    // to be the ones named.
    for (int i = 0; i < report.groups.size(); ++i) {
        const Fleet::Group &g = report.groups.at(i);
        if (i < FLEET_TOP_VENDORS) {
            const QByteArray vendor = label(g.name.toStdString());
            share(vendor, "udp", g.algUdpMeasured, g.algUdpPresent);
            share(vendor, "tcp", g.algTcpMeasured, g.algTcpPresent);
            continue;
        }
        udpMeasured += g.algUdpMeasured;
        udpPresent += g.algUdpPresent;
        tcpMeasured += g.algTcpMeasured;
        tcpPresent += g.algTcpPresent;
    }
    // With no more than FLEET_TOP_VENDORS groups the sums are still 0, and share() writes nothing.
    share("other", "udp", udpMeasured, udpPresent);
    share("other", "tcp", tcpMeasured, tcpPresent);
    out += "# HELP pelm_provider_fleet_results_lost Results the probes of the last week report "
           "they had to drop.\n"
           "# TYPE pelm_provider_fleet_results_lost gauge\n"
           "pelm_provider_fleet_results_lost "
        + QByteArray::number(all.lost) + '\n';
    return out;
}
