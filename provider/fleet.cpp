/*
 * Reduces each probe's latest test documents to a few whole-number figures, then aggregates many
 * probes into a report and prints it as JSON. evaluate() runs the shared verdict over the
 * documents and picks figures out of its rows, while feedsVerdict() tells which result types
 * matter to it. build() takes probes with those figures, feeds each one of the window into a total
 * and into its group, and draws percentiles and keep-alive advice once all are in. toJson() turns
 * the finished report into the answer. Unmeasured stays distinct from zero throughout: an unset
 * optional adds nothing to a statistic and is printed as null.
 */
#include "fleet.h"

#include "catalogue.h"
#include "requestbody.h"
#include "reporttext.h"
#include "verdict.h"

#include <QDateTime>
#include <QHash>
#include <QJsonArray>
#include <QSet>

#include <algorithm>
#include <cmath>
#include <vector>

namespace Fleet {

namespace {

// Reads a number in the fixed unit the summary keeps: a "mos" of 4.126 with scale 100 becomes 413.
// A missing key, a non-number or a value out of range gives nullopt, so it later counts as not
// measured instead of as zero.
std::optional<int> scaled(const QJsonObject &values, const char *key, double scale)
{
    const QJsonValue value = values.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    // A probe may send any number: beyond what an int holds it is no figure of a line.
    const double figure = value.toDouble() * scale;
    // This must come before the conversion, since rounding a double into an int that cannot hold
    // it has no defined result. It also catches a finite number that the scaling turned into
    // infinity.
    if (std::fabs(figure) > 2e9)
        return std::nullopt;
    return int(std::lround(figure));
}

// Takes the worse of two directions. When one direction was not measured the other stands alone,
// and the result is unset only when both are.
std::optional<int> larger(std::optional<int> a, std::optional<int> b)
{
    if (a && b)
        return std::max(*a, *b);
    return a ? a : b;
}

// An ALG over TCP: one of the messages came back over the TCP run, and came back altered.
std::optional<bool> tcpAlg(const QJsonObject &sipalg)
{
    // An absent SIP ALG document arrives here as an empty object, so it ends as not measured, just
    // like a TCP run that failed.
    if (sipalg.isEmpty() || sipalg.contains(QStringLiteral("tcp_failure")))
        return std::nullopt;
    const bool invite = !sipalg.value(QStringLiteral("tcp_received_invite")).toString().isEmpty();
    const bool ok = !sipalg.value(QStringLiteral("tcp_received_200OK")).toString().isEmpty();
    if (!invite && !ok)
        return std::nullopt;
    // An "altered" flag counts only together with its own message having been received. If the
    // INVITE came back intact and no 200 OK did, the answer is false (measured, no ALG), whatever
    // tcp_ok_altered says.
    return (invite && sipalg.value(QStringLiteral("tcp_invite_altered")).toBool())
        || (ok && sipalg.value(QStringLiteral("tcp_ok_altered")).toBool());
}

// Rounds to two decimals, 4.126 to 4.13, and gives JSON null for an unset value, so the key stays
// in the object and a reader can tell unmeasured from 0.
QJsonValue optionalValue(const std::optional<double> &value)
{
    return value ? QJsonValue(std::round(*value * 100) / 100) : QJsonValue();
}

QJsonValue optionalValue(const std::optional<int> &value)
{
    return value ? QJsonValue(*value) : QJsonValue();
}

QJsonObject percentilesJson(const Percentiles &p)
{
    return {{QStringLiteral("count"), p.count}, {QStringLiteral("p10"), optionalValue(p.p10)},
        {QStringLiteral("p50"), optionalValue(p.p50)},
        {QStringLiteral("p90"), optionalValue(p.p90)}};
}

QJsonObject shareJson(int measured, int present)
{
    return {{QStringLiteral("measured"), measured}, {QStringLiteral("present"), present},
        {QStringLiteral("share"),
            measured > 0 ? QJsonValue(std::round(1000.0 * present / measured) / 1000)
                         : QJsonValue()}};
}

// Negative times are the "never" of a probe's contact fields, which start at -1, and become null
// instead of a date just before 1970.
QJsonValue isoTime(qint64 ms)
{
    if (ms < 0)
        return QJsonValue();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

// What one group gathers before its percentiles are drawn.
struct Gathered
{
    // Counters go straight into the group. The vectors hold the raw values that percentiles need,
    // so the order is add() for each probe, then finish() once.
    Group group;
    QVector<int> timeouts;
    QVector<double> mosDown, mosUp, loss, jitter, loadIncrease;

    void add(const Probe &probe, qint64 nowMs)
    {
        const Figures &f = probe.figures;
        ++group.probes;
        ++group.levels[f.level.isEmpty() ? QStringLiteral("unknown") : f.level];
        // The same test as in build(), so that a group's silent count and the report's silent list
        // agree on who is silent. Keep the two alike.
        if (probe.lastContactMs < nowMs - SILENT_AFTER_MS)
            ++group.silent;
        if (f.natTimeoutS) {
            timeouts.append(*f.natTimeoutS);
            ++group.natTimeouts[*f.natTimeoutS];
        }
        if (f.sipAlgUdp) {
            ++group.algUdpMeasured;
            // The bool adds 1 or 0, so present cannot exceed measured.
            group.algUdpPresent += *f.sipAlgUdp;
        }
        if (f.sipAlgTcp) {
            ++group.algTcpMeasured;
            group.algTcpPresent += *f.sipAlgTcp;
        }
        // The fixed units are undone here: 413 hundredths become a MOS of 4.13. The load increase
        // below is kept in tenths and is divided by 10 instead.
        if (f.mosDownCenti)
            mosDown.append(*f.mosDownCenti / 100.0);
        if (f.mosUpCenti)
            mosUp.append(*f.mosUpCenti / 100.0);
        if (f.lossCenti)
            loss.append(*f.lossCenti / 100.0);
        if (f.jitterCenti)
            jitter.append(*f.jitterCenti / 100.0);
        if (f.loadIncreaseDeci)
            loadIncrease.append(*f.loadIncreaseDeci / 10.0);
        group.lost += probe.lost;
        group.refused += probe.refused;
    }

    Group finish()
    {
        group.keepAlive95 = keepAliveFor(timeouts, 0.95);
        group.keepAlive99 = keepAliveFor(timeouts, 0.99);
        if (!timeouts.isEmpty()) {
            // Finds the timeout that decided keepAlive95, by the same rank as keepAliveFor(): of
            // 20 timeouts 19 are kept, so the second shortest decides. If that one reached the
            // test's longest wait, the line may hold its binding longer still, and the interval is
            // only a lower bound. The flag speaks for the 95 % figure, not for the 99 % one.
            const int kept = int(std::ceil(0.95 * timeouts.size()));
            const auto deciding = timeouts.begin() + (timeouts.size() - kept);
            std::nth_element(timeouts.begin(), deciding, timeouts.end());
            group.keepAliveLowerBound = *deciding >= NAT_LONGEST_S;
        }
        group.mosDown = percentiles(mosDown);
        group.mosUp = percentiles(mosUp);
        group.loss = percentiles(loss);
        group.jitter = percentiles(jitter);
        group.loadIncrease = percentiles(loadIncrease);
        return group;
    }
};

QJsonObject groupJson(const Group &g)
{
    QJsonObject levels;
    // Writes all four levels even at zero, as value() gives 0 for a missing key, so a reader finds
    // the same keys in each group. A new level needs adding here too, or its probes would be
    // missing from the output.
    for (const char *level : {"good", "warning", "bad", "unknown"})
        levels.insert(QLatin1String(level), g.levels.value(QLatin1String(level)));
    QJsonObject timeouts;
    int measured = 0;
    // JSON keys are strings, so the seconds are printed as text. Each measured probe sits under
    // exactly one timeout, which makes the sum of the counts the number of probes measured.
    for (auto it = g.natTimeouts.cbegin(); it != g.natTimeouts.cend(); ++it) {
        timeouts.insert(QString::number(it.key()), it.value());
        measured += it.value();
    }
    return {{QStringLiteral("name"), g.name}, {QStringLiteral("probes"), g.probes},
        {QStringLiteral("levels"), levels}, {QStringLiteral("silent"), g.silent},
        {QStringLiteral("natBinding"),
            QJsonObject {{QStringLiteral("measured"), measured},
                {QStringLiteral("timeouts"), timeouts},
                {QStringLiteral("keepAlive95"), optionalValue(g.keepAlive95)},
                {QStringLiteral("keepAlive99"), optionalValue(g.keepAlive99)},
                {QStringLiteral("atLeast"), g.keepAliveLowerBound}}},
        {QStringLiteral("sipAlg"),
            QJsonObject {{QStringLiteral("udp"), shareJson(g.algUdpMeasured, g.algUdpPresent)},
                {QStringLiteral("tcp"), shareJson(g.algTcpMeasured, g.algTcpPresent)}}},
        {QStringLiteral("mosDown"), percentilesJson(g.mosDown)},
        {QStringLiteral("mosUp"), percentilesJson(g.mosUp)},
        {QStringLiteral("lossPercent"), percentilesJson(g.loss)},
        {QStringLiteral("jitterMs"), percentilesJson(g.jitter)},
        {QStringLiteral("loadIncreaseMs"), percentilesJson(g.loadIncrease)},
        {QStringLiteral("resultsLost"), double(g.lost)},
        {QStringLiteral("resultsRefused"), double(g.refused)}};
}

QJsonObject probeJson(const Probe &p, const QString &group)
{
    QJsonObject json {{QStringLiteral("code"), p.code},
        {QStringLiteral("lastContact"), isoTime(p.lastContactMs)},
        {QStringLiteral("lastResult"), isoTime(p.lastResultMs)},
        {QStringLiteral("remoteAddress"), p.remoteAddress},
        {QStringLiteral("level"),
            p.figures.level.isEmpty() ? QStringLiteral("unknown") : p.figures.level},
        {QStringLiteral("clientVersion"), p.clientVersion},
        {QStringLiteral("report"),
            QStringLiteral("/en/network-test/prequal-tool/network-results/?locale=en&code=")
                + p.code}};
    // A null group leaves the key out, which the list of the selected group uses because the group
    // is named once beside it.
    if (!group.isNull())
        json.insert(QStringLiteral("group"), group);
    return json;
}

} // namespace

bool feedsVerdict(const QString &type)
{
    // Built on the first call and only read afterwards. The initialisation of a local static is
    // thread-safe, so concurrent first calls are fine. The list has to cover what the verdict and
    // evaluate() read: a type left out here would not count as feeding them.
    static const QSet<QString> types = [] {
        QSet<QString> set;
        for (const char *code : {Catalogue::TST_UDPSTREAM, Catalogue::TST_LOADEDLATENCY,
                 Catalogue::TST_NATBINDINGTIMEOUT, Catalogue::TST_SIPALG, Catalogue::TST_TCP,
                 Catalogue::TST_DNS, Catalogue::TST_BANDWIDTH})
            set.insert(Catalogue::resultType(QLatin1String(code)));
        return set;
    }();
    return types.contains(type);
}

Figures evaluate(const QJsonObject &latest)
{
    QVector<Verdict::Document> documents;
    for (auto it = latest.constBegin(); it != latest.constEnd(); ++it)
        documents.append({it.key(), it.value().toObject()});
    // Kept across calls, so the report texts are set up once and not for each probe evaluated.
    static const ReportText english;
    const Verdict::Result verdict
        = Verdict::evaluate(documents, *Verdict::codec(QString()), english);
    Figures f;
    f.level = Verdict::levelName(verdict.level);
    std::optional<int> lossDown, lossUp, jitterDown, jitterUp, loadUp, loadDown;
    // Rows are matched by key and may be absent, in which case their figures stay unset. Loss and
    // jitter are collected per direction first and merged after the loop, because the two call
    // rows arrive separately.
    for (const Verdict::Row &row : verdict.rows) {
        const QJsonObject &v = row.values;
        if (row.key == QLatin1String("call_down")) {
            f.mosDownCenti = scaled(v, "mos", 100);
            lossDown = scaled(v, "loss_percent", 100);
            jitterDown = scaled(v, "jitter_ms", 100);
        } else if (row.key == QLatin1String("call_up")) {
            f.mosUpCenti = scaled(v, "mos", 100);
            lossUp = scaled(v, "loss_percent", 100);
            jitterUp = scaled(v, "jitter_ms", 100);
        } else if (row.key == QLatin1String("loaded_latency")) {
            loadUp = scaled(v, "upload_latency_increase_ms", 10);
            loadDown = scaled(v, "download_latency_increase_ms", 10);
        } else if (row.key == QLatin1String("nat_binding")) {
            f.natTimeoutS = scaled(v, "timeout_s", 1);
        } else if (row.key == QLatin1String("sip_alg")
            && v.value(QStringLiteral("present")).isBool()) {
            f.sipAlgUdp = v.value(QStringLiteral("present")).toBool();
        }
    }
    f.lossCenti = larger(lossDown, lossUp);
    f.jitterCenti = larger(jitterDown, jitterUp);
    f.loadIncreaseDeci = larger(loadUp, loadDown);
    // The TCP figure comes from the raw SIP ALG document, not from a verdict row as the UDP one
    // does.
    f.sipAlgTcp = tcpAlg(
        latest.value(Catalogue::resultType(QLatin1String(Catalogue::TST_SIPALG))).toObject());
    return f;
}

std::optional<Grouping> grouping(const QString &name)
{
    // No name means the default, vendor. An unknown name gives nullopt, so a caller can tell a
    // mistake from an omission.
    if (name.isEmpty() || name == QLatin1String("vendor"))
        return Grouping::Vendor;
    if (name == QLatin1String("network"))
        return Grouping::Network;
    if (name == QLatin1String("version"))
        return Grouping::Version;
    return std::nullopt;
}

QString groupingName(Grouping grouping)
{
    // Without a default label, a compiler that warns about switches can point here when a grouping
    // is added. grouping() needs the same name.
    switch (grouping) {
    case Grouping::Vendor:
        return QStringLiteral("vendor");
    case Grouping::Network:
        return QStringLiteral("network");
    case Grouping::Version:
        return QStringLiteral("version");
    }
    return QString();
}

std::optional<int> keepAliveFor(QVector<int> timeouts, double share)
{
    if (timeouts.isEmpty())
        return std::nullopt;
    std::sort(timeouts.begin(), timeouts.end());
    // The number of lines that must stay bound, rounded up and at least one. The small subtraction
    // keeps a product that should be whole, but lands a hair above it in floating point, from
    // being rounded up by one line.
    const int kept = std::max(1, int(std::ceil(share * timeouts.size() - 1e-9)));
    // The one value that decides, without sorting all of a large fleet's.
    const auto deciding = timeouts.begin() + (timeouts.size() - kept);
    std::nth_element(timeouts.begin(), deciding, timeouts.end());
    // With 20 timeouts and a share of 0.95, the second shortest decides; if it is 32 s, the
    // interval is floor(25.6) = 25 s. Rounding down keeps it within the timeout's share, and the
    // lower limit of 1 prevents an interval of zero for very short timeouts.
    return std::max(1, int(std::floor(*deciding * KEEPALIVE_SHARE)));
}

Percentiles percentiles(QVector<double> values)
{
    Percentiles p;
    p.count = values.size();
    if (values.isEmpty())
        return p;
    // Each rank's value on its own, without sorting all of a large fleet's.
    const auto at = [&values](double share) {
        // Ranks start at 1, the index at 0: for ten values p90 is rank 9, index 8. The clamp keeps
        // the index inside the vector. Each call reorders the same vector, which does not disturb
        // the next one, as it depends on the values and not on their order.
        const int rank = int(std::ceil(share * values.size() - 1e-9));
        const auto value = values.begin() + std::clamp(rank - 1, 0, int(values.size()) - 1);
        std::nth_element(values.begin(), value, values.end());
        return *value;
    };
    p.p10 = at(0.1);
    p.p50 = at(0.5);
    p.p90 = at(0.9);
    return p;
}

Report build(const QVector<Probe> &probes, Grouping by, const GroupOf &groupOf, qint64 nowMs,
    qint64 sinceMs, const QString &selected)
{
    Report report;
    report.nowMs = nowMs;
    report.sinceMs = sinceMs;
    report.by = by;
    report.selected = selected;
    Gathered all;
    QHash<QString, Gathered> groups;
    struct Silent
    {
        // Points into the caller's probes, which stay unchanged during build(), so probes are
        // copied into the report only once they are known to be listed.
        const Probe *probe;
        QString group;
    };
    // A fleet cut off from the provider may be all silent: only those listed are sorted.
    std::vector<Silent> silent;
    for (const Probe &probe : probes) {
        // Probes without contact in the window are left out of everything, the silent count
        // included. With a window of 24 hours, a probe last seen two days ago does not appear as
        // silent.
        if (probe.lastContactMs < sinceMs)
            continue;
        const QString group = groupOf(probe);
        all.add(probe, nowMs);
        // The first probe of a group creates its entry. The reference is used before the next
        // lookup, which may move the entries when the hash grows.
        Gathered &gathered = groups[group];
        gathered.group.name = group;
        gathered.add(probe, nowMs);
        if (probe.lastContactMs < nowMs - SILENT_AFTER_MS)
            silent.push_back({&probe, group});
        // A null selection means none, while an empty but non-null one selects the group whose
        // name is empty. toJson() makes the same distinction.
        if (!selected.isNull() && group == selected)
            report.selectedProbes.append(probe);
    }
    const auto listed = silent.begin() + std::min(silent.size(), std::size_t(SILENT_LISTED));
    // Orders only the front part, longest silent first. The code breaks ties, so that equal
    // contact times do not make the cut at the limit vary between calls.
    std::partial_sort(silent.begin(), listed, silent.end(), [](const Silent &a, const Silent &b) {
        return a.probe->lastContactMs != b.probe->lastContactMs
            ? a.probe->lastContactMs < b.probe->lastContactMs
            : a.probe->code < b.probe->code;
    });
    for (auto it = silent.begin(); it != listed; ++it) {
        report.silent.append(*it->probe);
        report.silentGroups.append(it->group);
    }
    all.group.name = QStringLiteral("all");
    report.all = all.finish();
    // The hash yields its groups in no fixed order. The sort below settles it by size, then by
    // name, which is unique per group.
    for (Gathered &gathered : groups)
        report.groups.append(gathered.finish());
    std::sort(report.groups.begin(), report.groups.end(), [](const Group &a, const Group &b) {
        return a.probes != b.probes ? a.probes > b.probes : a.name < b.name;
    });
    std::sort(report.selectedProbes.begin(), report.selectedProbes.end(),
        [](const Probe &a, const Probe &b) {
            return a.lastContactMs != b.lastContactMs ? a.lastContactMs > b.lastContactMs
                                                      : a.code < b.code;
        });
    return report;
}

QJsonObject toJson(const Report &report)
{
    QJsonArray groups;
    for (const Group &group : report.groups)
        groups.append(groupJson(group));
    QJsonArray silent;
    for (int i = 0; i < report.silent.size(); ++i)
        silent.append(probeJson(report.silent.at(i), report.silentGroups.at(i)));
    QJsonObject json {{QStringLiteral("now"), isoTime(report.nowMs)},
        {QStringLiteral("since"), isoTime(report.sinceMs)},
        {QStringLiteral("by"), groupingName(report.by)},
        {QStringLiteral("silentAfterSeconds"), int(SILENT_AFTER_MS / 1000)},
        {QStringLiteral("all"), groupJson(report.all)}, {QStringLiteral("groups"), groups},
        {QStringLiteral("silentProbes"), silent}};
    if (!report.selected.isNull()) {
        QJsonArray listed;
        for (const Probe &probe : report.selectedProbes)
            listed.append(probeJson(probe, QString()));
        json.insert(QStringLiteral("selected"),
            QJsonObject {
                {QStringLiteral("group"), report.selected}, {QStringLiteral("probes"), listed}});
    }
    return json;
}

// Turns "7d" into now minus 604,800,000 ms; no text at all means the same seven days.
std::optional<qint64> windowStart(const QString &since, qint64 nowMs)
{
    if (since.isEmpty())
        return nowMs - 7LL * 24 * 3600 * 1000;
    static const struct
    {
        QChar unit;
        qint64 ms;
    } UNITS[] = {{QLatin1Char('d'), 24LL * 3600 * 1000}, {QLatin1Char('h'), 3600LL * 1000},
        {QLatin1Char('m'), 60LL * 1000}};
    for (const auto &unit : UNITS) {
        if (since.endsWith(unit.unit)) {
            bool ok = false;
            // Text without a number, such as "d" alone, fails to parse and is refused. The limit
            // is expressed in the unit given, 3650 for days or 87,600 for hours, and checking it
            // before the multiplication below keeps that from overflowing.
            const qint64 count = since.chopped(1).toLongLong(&ok);
            // At most ten years: beyond, the window holds every probe anyway.
            if (!ok || count < 0 || count > 3650LL * 24 * 3600 * 1000 / unit.ms)
                return std::nullopt;
            return nowMs - count * unit.ms;
        }
    }
    return RequestBody::parseTime(since);
}

} // namespace Fleet
