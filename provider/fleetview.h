#pragma once

#include "fleet.h"
#include "fleetnetwork.h"
#include "fleetvendors.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <mutex>

class ProviderStore;

// What the service keeps for the fleet view besides the store: the vendor registry, read on
// first use, the reverse-DNS names of the probes' addresses, and the fleet figures of
// /metrics, drawn at most every half minute however often it is scraped.
class FleetView
{
public:
    FleetView();
    ~FleetView();
    FleetView(const FleetView &) = delete;
    FleetView &operator=(const FleetView &) = delete;

    // Where the registry's files are (default: Debian's ieee-data); before the first view.
    void setVendorDirectory(const QString &directory) { m_vendorDirectory = directory; }
    const VendorRegistry &vendors();

    // The report for one view; nullopt when the store failed.
    std::optional<Fleet::Report> report(ProviderStore &store, Fleet::Grouping by, qint64 nowMs,
        qint64 sinceMs, const QString &selected);
    // The last week's report by vendor for /metrics, drawn again after 30 s.
    std::optional<Fleet::Report> metricsReport(ProviderStore &store, qint64 nowMs);

private:
    QString m_vendorDirectory = VendorRegistry::DEFAULT_DIRECTORY;
    std::once_flag m_vendorsLoaded;
    VendorRegistry m_vendors;
    std::once_flag m_namesStarted;
    std::unique_ptr<FleetNetwork::ReverseNames> m_names;
    std::mutex m_metricsMutex;
    std::optional<Fleet::Report> m_metricsReport;
    qint64 m_metricsDrawnMs = 0;
    bool m_metricsDrawing = false;
};
