#pragma once

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <optional>

// The fleet view: what all probes tell at once. Each probe has a summary that the store draws
// again from its latest results after they arrive (the verdict's level and the figures behind
// it, client version, gateway MAC; see ProviderStore::refreshSummaries), so that a fleet
// question reads one row per probe and never the result history. This file holds the
// summary's figures and the groupings and percentiles computed from the rows.
namespace Fleet {

// The figures of one probe's summary as the store keeps them: whole numbers in fixed units, so
// that both stores compare and print them alike. Unset: not measured.
struct Figures
{
    QString level; // the verdict's: "good", "warning", "bad", "unknown"
    std::optional<int> natTimeoutS;
    std::optional<bool> sipAlgUdp; // an ALG altered a message over UDP
    std::optional<bool> sipAlgTcp;
    std::optional<int> mosDownCenti; // MOS × 100
    std::optional<int> mosUpCenti;
    std::optional<int> lossCenti; // percent × 100, the worse direction
    std::optional<int> jitterCenti; // ms × 100, the worse direction
    std::optional<int> loadIncreaseDeci; // ms × 10, the larger of upload and download
};

// Whether the verdict reads the latest document of this result type (the summary keeps those).
bool feedsVerdict(const QString &type);
// The verdict's level and figures from the probe's latest documents (result type → document),
// for the default codec.
Figures evaluate(const QJsonObject &latest);

// One row of the fleet: a probe's summary with its contact.
struct Probe
{
    QString code;
    qint64 lastContactMs = -1;
    qint64 lastResultMs = -1;
    QString remoteAddress;
    QString clientVersion;
    QString gatewayMac;
    Figures figures;
    qint64 lost = 0;
    qint64 refused = 0;
};

enum class Grouping { Vendor, Network, Version };
// "vendor", "network", "version"; nullopt for anything else.
std::optional<Grouping> grouping(const QString &name);
QString groupingName(Grouping grouping);

// A probe is silent after this long without contact (it polls every 30 s).
constexpr qint64 SILENT_AFTER_MS = 15 * 60 * 1000;
// The silent probes a report lists, the longest silent first; its counts cover all.
constexpr int SILENT_LISTED = 1000;
// RFC 5626 keep-alives go out between 80 and 100 % of their interval: 80 % of a timeout keeps
// every one of them inside it (as the verdict advises a single line).
constexpr double KEEPALIVE_SHARE = 0.8;
// The agent's NAT binding test tries at most this long: a timeout of this value is a lower bound.
constexpr int NAT_LONGEST_S = 32;

// The longest keep-alive interval that keeps the given share of lines bound, from their
// binding timeouts; nullopt without timeouts. The interval fits the shortest timeout among the
// share of lines with the longest ones.
std::optional<int> keepAliveFor(QVector<int> timeouts, double share);

struct Percentiles
{
    int count = 0;
    std::optional<double> p10, p50, p90;
};
// Nearest-rank percentiles of the values.
Percentiles percentiles(QVector<double> values);

struct Group
{
    QString name;
    int probes = 0;
    QMap<QString, int> levels; // verdict level → probes
    int silent = 0;
    QMap<int, int> natTimeouts; // seconds → probes
    std::optional<int> keepAlive95;
    std::optional<int> keepAlive99;
    bool keepAliveLowerBound = false; // the deciding timeout was the test's longest
    int algUdpMeasured = 0;
    int algUdpPresent = 0;
    int algTcpMeasured = 0;
    int algTcpPresent = 0;
    Percentiles mosDown, mosUp, loss, jitter, loadIncrease;
    qint64 lost = 0;
    qint64 refused = 0;
};

struct Report
{
    qint64 nowMs = 0;
    qint64 sinceMs = 0;
    Grouping by = Grouping::Vendor;
    Group all; // every probe of the window
    QVector<Group> groups; // most probes first
    QVector<Probe> silent; // oldest contact first, at most SILENT_LISTED (all.silent counts all)
    QStringList silentGroups; // the group of each of silent
    QString selected; // the group whose probes are listed; empty: none
    QVector<Probe> selectedProbes; // most recent contact first
};

// The group of a probe under a grouping (the vendor from its gateway's MAC, the network from
// its address, the client version).
using GroupOf = std::function<QString(const Probe &)>;

Report build(const QVector<Probe> &probes, Grouping by, const GroupOf &groupOf, qint64 nowMs,
    qint64 sinceMs, const QString &selected = QString());

QJsonObject toJson(const Report &report);

// "7d", "24h", "90m" (or an ISO 8601 time): the start of the window in ms since the epoch;
// nullopt for anything else.
std::optional<qint64> windowStart(const QString &since, qint64 nowMs);

} // namespace Fleet
