#include "fleetview.h"

#include "providerstore.h"

namespace {

constexpr qint64 METRICS_KEPT_MS = 30 * 1000;
constexpr qint64 METRICS_WINDOW_MS = 7LL * 24 * 3600 * 1000;

} // namespace

FleetView::FleetView() = default;
FleetView::~FleetView() = default;

const VendorRegistry &FleetView::vendors()
{
    std::call_once(m_vendorsLoaded, [this] {
        if (m_vendors.load(m_vendorDirectory) == 0) {
            qWarning("pelm-provider: no vendor registry in %s (Debian package ieee-data): every "
                     "gateway groups as unknown",
                qPrintable(m_vendorDirectory));
        }
    });
    return m_vendors;
}

std::optional<Fleet::Report> FleetView::report(
    ProviderStore &store, Fleet::Grouping by, qint64 nowMs, qint64 sinceMs, const QString &selected)
{
    const std::optional<QVector<Fleet::Probe>> probes = store.fleetProbes(sinceMs);
    if (!probes)
        return std::nullopt;
    Fleet::GroupOf groupOf;
    switch (by) {
    case Fleet::Grouping::Vendor: {
        const VendorRegistry &registry = vendors();
        groupOf = [&registry](const Fleet::Probe &p) { return registry.vendor(p.gatewayMac); };
        break;
    }
    case Fleet::Grouping::Network:
        std::call_once(
            m_namesStarted, [this] { m_names = std::make_unique<FleetNetwork::ReverseNames>(); });
        groupOf = [this, nowMs](
                      const Fleet::Probe &p) { return m_names->network(p.remoteAddress, nowMs); };
        break;
    case Fleet::Grouping::Version:
        groupOf = [](const Fleet::Probe &p) {
            return p.clientVersion.isEmpty() ? VendorRegistry::UNKNOWN : p.clientVersion;
        };
        break;
    }
    return Fleet::build(*probes, by, groupOf, nowMs, sinceMs, selected);
}

std::optional<Fleet::Report> FleetView::metricsReport(ProviderStore &store, qint64 nowMs)
{
    std::unique_lock<std::mutex> lock(m_metricsMutex);
    if (m_metricsReport && (nowMs - m_metricsDrawnMs < METRICS_KEPT_MS || m_metricsDrawing))
        return m_metricsReport;
    if (m_metricsDrawing) {
        // The first report is being drawn: the scrape goes without the fleet's series rather
        // than hold a worker until it is done.
        return std::nullopt;
    }
    // One scrape draws the next report, without the lock: scrapes that come meanwhile get the
    // last one, so a slow store cannot pile them up on this mutex, each holding a worker.
    m_metricsDrawing = true;
    lock.unlock();
    std::optional<Fleet::Report> drawn
        = report(store, Fleet::Grouping::Vendor, nowMs, nowMs - METRICS_WINDOW_MS, QString());
    lock.lock();
    m_metricsDrawing = false;
    if (drawn) {
        m_metricsReport = std::move(drawn);
        m_metricsDrawnMs = nowMs;
    }
    return m_metricsReport;
}
