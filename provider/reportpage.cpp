/*
 * Renders the HTML pages of a network test report: the full page for one installation, a launcher
 * page that moves a link's fragment into the query, and a problem page. render() has Verdict rate
 * the latest documents first, because the rows of that rating word the failures of single tests,
 * then walks the catalogue's test types and turns each stored document into labelled, toned
 * figures. Figures stay plain text until a table row escapes them; the finished fragments go to
 * page(), which inserts them unchanged. The state kept between calls is two function-local
 * statics, the style sheet and the reader table, filled on first use and then only read.
 */
#include "reportpage.h"

#include "historychart.h"

#include "catalogue.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QHostAddress>
#include <QJsonArray>

#include <algorithm>
#include <cmath>
#include <functional>
#include <tuple>
#include <utility>

// Outside any namespace: the macro declares the resource's initialiser, which a static library
// must call, or the linker leaves the compiled-in file out.
static QString readStyle()
{
    Q_INIT_RESOURCE(reportpage);
    QFile file(QStringLiteral(":/provider/reportpage.css"));
    // A missing resource is logged and gives an empty sheet, so the page still renders, just
    // unstyled. page() keeps the first answer in a static, so neither the read nor the message is
    // repeated.
    if (!file.open(QIODevice::ReadOnly)) {
        qCritical("pelm-provider: the report page's style sheet is not compiled in");
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

namespace ReportPage {

namespace {

// Stored results carry the catalogue's result type name, not the test code. A code has to pass
// through here before it is compared with StoredResult::type or used as a key into the history.
QString resultTypeOf(const char *code)
{
    return Catalogue::resultType(QLatin1String(code));
}

QString testNameOf(const char *code, const ReportText &t)
{
    return t(Catalogue::displayName(QLatin1String(code)));
}

// Replaces <, >, & and the double quote with entities. A single quote stays as it is, so attribute
// values filled from here must stand in double quotes. Text should pass through once, where it
// enters the HTML: a second pass would show the reader the entities themselves.
QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// With the zone's abbreviation ("CEST", "UTC"), which tells summer from winter time.
QString timeText(qint64 ms, const QTimeZone &zone, bool withZone = true)
{
    return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(
        withZone ? QStringLiteral("yyyy-MM-dd HH:mm:ss t") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// The zone as the footer names it: its IANA name, or "UTC".
QString zoneName(const QTimeZone &zone)
{
    return zone == QTimeZone::utc() ? QStringLiteral("UTC") : QString::fromUtf8(zone.id());
}

// When the probe measured it, as its document says; else when it arrived.
qint64 measuredMs(const StoredResult &result)
{
    // A missing, empty or malformed timestamp parses to an invalid date, which selects the arrival
    // time. The result table and the charts both use this value, so a run delivered late still
    // stands at the moment it was measured.
    const QDateTime measured = QDateTime::fromString(
        result.document.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
    return measured.isValid() ? measured.toMSecsSinceEpoch() : result.receivedMs;
}

// A number with at most `decimals` decimals and no trailing zeros; null when not a number.
QString number(const QJsonValue &value, const ReportText &t, int decimals = 1)
{
    // An empty string is the sign for "no value" throughout the readers below: Figures::add()
    // drops it, and code that appends a unit tests for it first, or a lone "ms" would appear on
    // the page.
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return QString();
    return t.number(value.toDouble(), decimals);
}

// A missing key, null, an array or an object gives an empty string, so an optional field can be
// passed straight to Figures::add(). The result is plain text and still needs escaping before it
// goes into HTML.
QString text(const QJsonValue &value, const ReportText &t)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return number(value, t, 3);
    if (value.isBool())
        return value.toBool() ? t("yes") : t("no");
    return QString();
}

// Collects the figures of one result in the order they are added, which is the order they take on
// the page. The readers rely on add() skipping an empty value: they offer optional fields without
// testing for them, and a missing key leaves no bare label behind.
class Figures
{
public:
    void add(const QString &label, const QString &value, Figure::Tone tone = Figure::Tone::Neutral)
    {
        if (!value.isEmpty())
            m_figures.append({label, value, tone});
    }
    // Returns a copy that shares its data until one side changes; the collector keeps its own
    // list.
    QVector<Figure> take() { return m_figures; }

private:
    QVector<Figure> m_figures;
};

// The ping test writes its minimum and maximum rounded to whole milliseconds beside an exact
// average, so on a fast line the rounded maximum can lie below the average (0 beside 0.04). The
// true value is at most half a millisecond from the rounded one and never beyond the average:
// the average stands in where the rounding crossed it.
template<typename Beyond>
QJsonValue boundedByAverage(const QJsonObject &d, const char *key, Beyond beyond)
{
    // The caller passes std::less for the minimum and std::greater for the maximum. A maximum of 0
    // beside an average of 0.04 fails 0 > 0.04, so 0.04 is returned; a minimum of 1 beside 0.6
    // fails 1 < 0.6 and becomes 0.6. A maximum of 3 beside 2.4 passes and stays 3.
    const QJsonValue value = d.value(QLatin1String(key));
    const QJsonValue avg = d.value(QStringLiteral("rtt_avg"));
    // Without two numbers there is nothing to compare. The value goes back as it came, possibly
    // undefined, and number() then turns it into an empty string.
    if (!value.isDouble() || !avg.isDouble())
        return value;
    return beyond(value.toDouble(), avg.toDouble()) ? value : avg;
}

// Takes a fraction, not a percentage. Zero is good, 0.01 (1 %) warns, and 0.02 itself is already
// bad because the comparison is strict.
Figure::Tone lossTone(double ratio)
{
    if (ratio <= 0.0)
        return Figure::Tone::Good;
    return ratio < 0.02 ? Figure::Tone::Warning : Figure::Tone::Bad;
}

void pingFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const QJsonValue avg = d.value(QStringLiteral("rtt_avg"));
    // The average decides whether the figure appears at all; without it a minimum and maximum are
    // not shown either. An average of 12 with bounds 11 and 15 reads "12 ms (11–15)".
    if (!number(avg, t).isEmpty()) {
        f.add(t("Round trip"),
            QStringLiteral("%1 ms (%2–%3)")
                .arg(number(avg, t), number(boundedByAverage(d, "rtt_min", std::less<>()), t),
                    number(boundedByAverage(d, "rtt_max", std::greater<>()), t)));
    }
    const QJsonValue loss = d.value(QStringLiteral("loss_ratio"));
    // The text shows the ratio times 100, while the tone takes the raw fraction. With 10 sent and
    // 9 back the ratio is 0.1: the text says 10 % (9 of 10 back) and the tone is bad.
    if (loss.isDouble()) {
        f.add(t("Loss"),
            t("%1 % (%2 of %3 back)")
                .arg(t.number(loss.toDouble() * 100.0),
                    number(d.value(QStringLiteral("received_count")), t),
                    number(d.value(QStringLiteral("transmitted_count")), t)),
            lossTone(loss.toDouble()));
    }
    const QString stddev = number(d.value(QStringLiteral("rtt_stddev")), t);
    if (!stddev.isEmpty())
        f.add(t("Std dev"), stddev + QStringLiteral(" ms"));
    f.add(t("Port"), number(d.value(QStringLiteral("port")), t, 0));
}

// A hop that answered names its address. The traceroute marks every hop it printed as
// attained, a silent one ("*") as well, so the flag alone counts silence as an answer.
bool hopAnswered(const QJsonObject &node)
{
    const QString address = node.value(QStringLiteral("node_address")).toString();
    return node.value(QStringLiteral("attained")).toBool() && !address.isEmpty()
        && address != QLatin1String("*");
}

void pathFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
    // This count is the document's own nodes_count, whereas "Answered" below counts the nodes
    // array. A document without the array therefore still shows its number of hops.
    f.add(t("Hops"), number(d.value(QStringLiteral("nodes_count")), t, 0));
    // After the loop, last holds the final hop that answered, which need not be the final node. If
    // hops 1 and 3 of 4 answered, it is hop 3 and "Answered" reads 2 of 4. The arrival test
    // further down must therefore look at nodes.last() and not at this variable.
    int answered = 0;
    QJsonObject last;
    for (const QJsonValue &node : nodes) {
        if (hopAnswered(node.toObject())) {
            ++answered;
            last = node.toObject();
        }
    }
    if (!nodes.isEmpty()) {
        f.add(t("Answered"), t("%1 of %2").arg(answered).arg(nodes.size()),
            answered == nodes.size() ? Figure::Tone::Good : Figure::Tone::Neutral);
    }
    if (!last.isEmpty()) {
        f.add(t("Last hop"),
            QStringLiteral("%1, %2 ms")
                .arg(text(last.value(QStringLiteral("node_address")), t),
                    number(last.value(QStringLiteral("rtt")), t, 0)));
    }
    // The trace arrived where its last hop answered from the traceroute's destination, or the
    // reverse trace's target (its "destination" is the server that traced). A silent last hop
    // is no arrival, however far the hops before it went.
    const QString endKey = d.contains(QStringLiteral("target")) ? QStringLiteral("target")
                                                                : QStringLiteral("destination");
    if (!nodes.isEmpty()) {
        const QJsonObject lastNode = nodes.last().toObject();
        // QHostAddress parses address literals only, so a host name gives a null address. There is
        // then nothing to compare with, and a last hop that answered adds no "Destination" figure
        // instead of a false "not reached".
        const QHostAddress end(d.value(endKey).toString());
        if (!hopAnswered(lastNode)) {
            f.add(t("Destination"), t("not reached"), Figure::Tone::Warning);
        } else if (!end.isNull()) {
            // Comparing parsed addresses instead of strings lets two spellings of one IPv6 address
            // match. By default isEqual() also matches an IPv4-mapped IPv6 address with its plain
            // IPv4 form.
            const bool reached
                = QHostAddress(lastNode.value(QStringLiteral("node_address")).toString())
                      .isEqual(end);
            f.add(t("Destination"), reached ? t("reached") : t("not reached"),
                reached ? Figure::Tone::Good : Figure::Tone::Warning);
        }
    }
    f.add(t("Target"), text(d.value(QStringLiteral("target")), t));
}

// The A and SRV lookups are independent, and each appears only when the document has a status for
// it. Any status other than the exact word SUCCESS is toned bad; the raw word decides this, before
// outcome() words it for the reader.
void dnsFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const auto statusTone = [](const QString &status) {
        return status == QLatin1String("SUCCESS") ? Figure::Tone::Good : Figure::Tone::Bad;
    };
    const QString aStatus = text(d.value(QStringLiteral("a_lookup_status")), t);
    if (!aStatus.isEmpty()) {
        f.add(t("A lookup"), t.outcome(aStatus), statusTone(aStatus));
        // Several lookups can return the same address, so an address is listed once, at the place
        // it was first seen. With no records the joined text is empty and add() drops the row.
        QStringList addresses;
        for (const QJsonValue &lookup : d.value(QStringLiteral("a_lookups")).toArray()) {
            for (const QJsonValue &record :
                lookup.toObject().value(QStringLiteral("records")).toArray()) {
                const QString ip = text(record.toObject().value(QStringLiteral("ip")), t);
                if (!ip.isEmpty() && !addresses.contains(ip))
                    addresses.append(ip);
            }
        }
        f.add(t("Addresses"), addresses.join(QStringLiteral(", ")));
    }
    const QString srvStatus = text(d.value(QStringLiteral("srv_lookup_status")), t);
    if (!srvStatus.isEmpty()) {
        f.add(t("SRV lookup"), t.outcome(srvStatus), statusTone(srvStatus));
        // Formatted directly and so never empty: a lookup without records shows "0" instead of
        // losing its row.
        f.add(t("SRV records"),
            QString::number(d.value(QStringLiteral("srv_records")).toArray().size()));
    }
}

void bandwidthFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const auto mbits = [&d, &t](const char *key) {
        const QString value = number(d.value(QLatin1String(key)), t, 2);
        return value.isEmpty() ? QString() : value + QStringLiteral(" Mbit/s");
    };
    // A phase that reached the rate it asked for measured the test's ceiling, not the line.
    const auto phase = [&d, &t, &mbits](const char *key, const char *ceilingKey) {
        // Suppose the upload measured 98 with a nominal rate of 100. Without the ceiling flag the
        // figure is "98 Mbit/s"; with it, "at least 100 Mbit/s: the test's ceiling". If the
        // document names no nominal rate, the measured 98 takes its place. A missing flag counts
        // as not reached.
        const QString measured = mbits(key);
        if (measured.isEmpty() || !d.value(QLatin1String(ceilingKey)).toBool())
            return measured;
        const QString nominal = number(d.value(QStringLiteral("nominal_rate")), t, 2);
        return t("at least %1 Mbit/s: the test's ceiling")
            .arg(nominal.isEmpty() ? number(d.value(QLatin1String(key)), t, 2) : nominal);
    };
    f.add(t("Upstream"), phase("up_upstream_bandwidth_avg", "upload_ceiling_reached"));
    f.add(t("Downstream"), phase("down_downstream_bandwidth_avg", "download_ceiling_reached"));
    const QString up = mbits("simultaneous_upstream_bandwidth_avg");
    const QString down = mbits("simultaneous_downstream_bandwidth_avg");
    // Shown only when both directions were measured, since half of this figure would leave an
    // arrow without a rate.
    if (!up.isEmpty() && !down.isEmpty())
        f.add(t("Both ways"), QStringLiteral("↑ %1  ↓ %2").arg(up, down));
}

void streamFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    f.add(t("Channels"), number(d.value(QStringLiteral("channel_count")), t, 0));
    // The loss ratios are fractions of the packets expected.
    const auto percent = [&d, &t](const char *key) {
        const QJsonValue value = d.value(QLatin1String(key));
        // A direction without a value gets a dash, so the other one keeps its place and its arrow.
        // This text is never empty, which is why the caller checks for a number before it adds the
        // row.
        return value.isDouble() ? t.number(value.toDouble() * 100.0, 2) + QStringLiteral(" %")
                                : QStringLiteral("–");
    };
    const auto ms = [&d, &t](const char *key) {
        const QString value = number(d.value(QLatin1String(key)), t, 1);
        return value.isEmpty() ? QString() : value + QStringLiteral(" ms");
    };
    const QJsonValue lossDown = d.value(QStringLiteral("downstream_packet_loss_ratio"));
    const QJsonValue lossUp = d.value(QStringLiteral("upstream_packet_loss_ratio"));
    // One direction is enough for the row, and the tone follows the worse of the two. A missing
    // ratio counts as 0 in the maximum and cannot worsen it: 0 down and 0.03 up is toned bad.
    if (lossDown.isDouble() || lossUp.isDouble()) {
        f.add(t("Loss"),
            QStringLiteral("↓ %1  ↑ %2")
                .arg(
                    percent("downstream_packet_loss_ratio"), percent("upstream_packet_loss_ratio")),
            lossTone(std::max(lossDown.toDouble(), lossUp.toDouble())));
    }
    const auto jitterText = [&t](const std::optional<Verdict::Jitter> &jitter) {
        return jitter ? t.number(jitter->ms, 1) + QStringLiteral(" ms") : QStringLiteral("–");
    };
    const auto jitterDown = Verdict::streamJitter(d, true);
    const auto jitterUp = Verdict::streamJitter(d, false);
    // Side by side only when both directions are one statistic; an older document's two are
    // not, and each says which it is.
    if ((!jitterDown || jitterDown->rfc3550) && (!jitterUp || jitterUp->rfc3550)) {
        // A direction without jitter does not prevent the shared row; it shows as a dash beside
        // the other. With neither direction there is no row at all.
        if (jitterDown || jitterUp) {
            f.add(t("Jitter (RFC 3550)"),
                QStringLiteral("↓ %1  ↑ %2").arg(jitterText(jitterDown), jitterText(jitterUp)));
        }
    } else {
        f.add(t("Jitter ↓ (spread of the arrival intervals)"), jitterText(jitterDown));
        if (jitterUp)
            f.add(t("Jitter ↑ (RFC 3550)"), jitterText(jitterUp));
    }
    f.add(t("Round trip"), ms("rtt_avg"));
}

void loadedLatencyFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const QString idle = number(d.value(QStringLiteral("idle_rtt_median")), t);
    if (!idle.isEmpty())
        f.add(t("Idle round trip"), idle + QStringLiteral(" ms"));
    // A phase the server could not load is missing from the document, and so from the row.
    const auto loaded = [&d, &f, &t](const char *label, const QString &phase) {
        // The phase is the prefix of the document's keys: "upload" reads upload_latency_increase
        // and upload_bandwidth_avg. The increase is required and the rate optional, so 35 with a
        // rate of 20 reads "+35 ms at 20 Mbit/s", and 35 alone "+35 ms".
        const QString increase = number(d.value(phase + QStringLiteral("_latency_increase")), t);
        const QString rate = number(d.value(phase + QStringLiteral("_bandwidth_avg")), t, 2);
        if (increase.isEmpty())
            return;
        f.add(t(label),
            rate.isEmpty() ? QStringLiteral("+%1 ms").arg(increase)
                           : t("+%1 ms at %2 Mbit/s").arg(increase, rate));
    };
    loaded("Uploading", QStringLiteral("upload"));
    loaded("Downloading", QStringLiteral("download"));
}

void tcpFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    // The raw status is kept for the comparison below; the tone must not depend on the words
    // outcome() returns, which are meant for the reader.
    const QString status = text(d.value(QStringLiteral("status")), t);
    f.add(t("Connection"), t.outcome(status),
        status == QLatin1String("SUCCESS") ? Figure::Tone::Good : Figure::Tone::Bad);
    f.add(t("Port"), number(d.value(QStringLiteral("port")), t, 0));
}

void networkFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const auto pair = [&d, &t](const char *ip, const char *mac) {
        // The test writes "error" for what it could not learn; once in words is enough.
        const QString address = t.outcome(text(d.value(QLatin1String(ip)), t));
        // The hardware address is an addition in brackets. When it is missing or the test wrote
        // "error" for it, the address stands alone.
        const QString hardware = text(d.value(QLatin1String(mac)), t);
        if (hardware.isEmpty() || hardware == QLatin1String("error"))
            return address;
        return QStringLiteral("%1 (%2)").arg(address, hardware);
    };
    f.add(t("Local"), pair("local_ip", "local_mac"));
    f.add(t("Gateway"), pair("gateway_ip", "gateway_mac"));
}

void bindingTimeoutFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const QJsonValue value = d.value(QStringLiteral("nat_binding_timeout"));
    if (!value.isDouble())
        return;
    const double seconds = value.toDouble();
    // One number carries four outcomes, told apart in this order: below zero is a socket error,
    // zero is no answer, the test's longest wait or more is a lower bound, and anything between is
    // the time itself. Zero must be caught before the last branch, or it would read as a binding
    // kept for 0 s.
    if (seconds < 0)
        f.add(t("Binding"), t("socket error"), Figure::Tone::Bad);
    else if (seconds == 0)
        f.add(t("Binding"), t("no answer"), Figure::Tone::Bad);
    else if (seconds >= Verdict::NAT_TEST_LONGEST_S)
        f.add(t("Binding kept"), t("at least %1 s").arg(number(value, t, 0)));
    else
        f.add(t("Binding kept"), number(value, t, 0) + QStringLiteral(" s"));
}

void bindingStressFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    const QJsonValue tested = d.value(QStringLiteral("nat_bindings_tested"));
    const QJsonValue confirmed = d.value(QStringLiteral("nat_bindings_confirmed"));
    // Both counts are needed, since either alone says nothing about how many were kept. 100 of 100
    // is good; 98 of 100 warns.
    if (tested.isDouble() && confirmed.isDouble()) {
        f.add(t("Bindings kept"), t("%1 of %2").arg(number(confirmed, t, 0), number(tested, t, 0)),
            confirmed.toDouble() >= tested.toDouble() ? Figure::Tone::Good : Figure::Tone::Warning);
    }
}

// One figure per transport the test compared messages on; the UDP run's keys have no prefix,
// the TCP run's begin with "tcp_". A run that reached nothing shows no finding, only that it did
// not check.
void sipAlgFigures(const QJsonObject &d, Figures &f, const ReportText &t)
{
    // The braces deduce std::pair<const char *, const char *> for both entries. Their literals
    // differ in length, so without that decay the list would have no common element type.
    for (const auto &[transport, prefix] : {std::pair {"UDP", ""}, std::pair {"TCP", "tcp_"}}) {
        // The init-capture copies prefix under its own name because a structured binding cannot be
        // captured directly before C++20.
        const auto value = [&d, prefix = prefix](const char *suffix) {
            return d.value(QLatin1String(prefix) + QLatin1String(suffix));
        };
        const QString label = t("SIP ALG, %1").arg(QLatin1String(transport));
        QStringList altered;
        bool compared = false;
        for (const auto &[message, received, alteredKey] :
            {std::tuple {"INVITE", "received_invite", "invite_altered"},
                std::tuple {"200 OK", "received_200OK", "ok_altered"}}) {
            // A message that never came back tells nothing about rewriting.
            if (value(received).toString().isEmpty() || !value(alteredKey).isBool())
                continue;
            compared = true;
            if (value(alteredKey).toBool())
                altered.append(QLatin1String(message));
        }
        // The order of these branches sets what wins. An altered message is a finding even if the
        // run also reports a failure. "Not detected" needs at least one compared message and no
        // failure; a run that compared only the INVITE and then failed reads "not checked". A run
        // with neither a comparison nor a failure adds nothing.
        if (!altered.isEmpty()) {
            f.add(label, t("detected (%1 altered)").arg(altered.join(QStringLiteral(", "))),
                Figure::Tone::Bad);
        } else if (compared && value("failure").toString().isEmpty()) {
            f.add(label, t("not detected"), Figure::Tone::Good);
        } else if (!value("failure").toString().isEmpty()) {
            f.add(label, t("not checked"));
        }
    }
}

using FigureReader = void (*)(const QJsonObject &, Figures &, const ReportText &);

// The figures of each test type, by the result type name the catalogue gives it.
const QHash<QString, FigureReader> &figureReaders()
{
    // Built on the first call. C++ guarantees that threads arriving together wait for that one
    // initialisation, and the table is only read afterwards, so rendering in parallel needs no
    // lock.
    static const QHash<QString, FigureReader> readers = [] {
        const std::pair<const char *, FigureReader> byCode[] = {
            {Catalogue::TST_ICMPPING, pingFigures},
            {Catalogue::TST_UDPPING, pingFigures},
            {Catalogue::TST_TRACEROUTE, pathFigures},
            {Catalogue::TST_REVERSETRACEROUTE, pathFigures},
            {Catalogue::TST_DNS, dnsFigures},
            {Catalogue::TST_TCP, tcpFigures},
            {Catalogue::TST_NETINFO, networkFigures},
            {Catalogue::TST_NATBINDINGTIMEOUT, bindingTimeoutFigures},
            {Catalogue::TST_NATBINDINSTRESS, bindingStressFigures},
            {Catalogue::TST_SIPALG, sipAlgFigures},
            {Catalogue::TST_UDPSTREAM, streamFigures},
            {Catalogue::TST_BANDWIDTH, bandwidthFigures},
            {Catalogue::TST_LOADEDLATENCY, loadedLatencyFigures},
        };
        // Both ping tests share a reader, as do both traceroutes, because their documents use the
        // same keys. A new test type needs an entry in the list above; without one its row appears
        // on the page but says it has no figures.
        QHash<QString, FigureReader> map;
        for (const auto &[code, reader] : byCode)
            map.insert(resultTypeOf(code), reader);
        return map;
    }();
    return readers;
}

} // namespace

// The types whose trends historyCharts() draws; it looks them up in Context::history under these
// same names. The traceroutes are not among them because their hop bars come from Context::latest.
QStringList historyTypes()
{
    return {resultTypeOf(Catalogue::TST_ICMPPING), resultTypeOf(Catalogue::TST_UDPPING),
        resultTypeOf(Catalogue::TST_UDPSTREAM), resultTypeOf(Catalogue::TST_BANDWIDTH)};
}

// Keeps the order of the results and hands on only type and document; arrival time and run count
// do not reach the rating.
QVector<Verdict::Document> verdictInput(const QVector<StoredResult> &results)
{
    QVector<Verdict::Document> documents;
    for (const StoredResult &result : results)
        documents.append({result.type, result.document});
    return documents;
}

QVector<Figure> keyFigures(const QString &type, const QJsonObject &d, const ReportText &t)
{
    Figures f;
    // value() returns a null pointer for a type without a reader. The list then stays empty, and
    // resultRow() puts a note in its place.
    if (const FigureReader reader = figureReaders().value(type))
        reader(d, f, t);
    return f.take();
}

namespace {

// The frame shared by the three public pages. subtitle, body and script are inserted unchanged, so
// the caller must already have escaped any text in them. The zone is named in the footer and must
// be the one the body's times were formatted in; pages without times leave it at UTC.
QString page(const ReportText &t, const QString &subtitle, const QString &body,
    const QTimeZone &zone = QTimeZone::utc(), const QString &script = QString())
{
    QString html;
    html += QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"%1\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>%2</title>\n<style>")
                .arg(escaped(t.language()), escaped(t("Network test results")));
    // Read once; the page is rendered on many threads at once.
    static const QString style = readStyle();
    // The style sheet, like the script and the body below, is appended and not passed through
    // arg(). A percent sign followed by a digit inside it is thus never mistaken for a
    // placeholder.
    html += QLatin1Char('\n') + style + QStringLiteral("</style>\n");
    // Placed in the head, the script runs before the body is parsed, so the launcher can leave the
    // page before its explanation is displayed.
    if (!script.isEmpty())
        html += QStringLiteral("<script>") + script + QStringLiteral("</script>\n");
    html += QStringLiteral("</head>\n<body>\n<header><div class=\"wrap\"><h1>%1</h1>"
                           "<p>%2</p></div></header>\n<main><div class=\"wrap\">\n")
                .arg(escaped(t("Network test results")), subtitle);
    html += body;
    html += QStringLiteral("<footer>%1</footer>\n</div></main>\n</body>\n</html>\n")
                .arg(escaped(t("Times are in %1. Served by pelm-provider.").arg(zoneName(zone))));
    return html;
}

// An empty value gives an empty string, so a fact that is not known leaves no trace. render()
// relies on this when it tests whether there are any facts before writing the list around them.
QString fact(const QString &label, const QString &value, bool code = false)
{
    if (value.isEmpty())
        return QString();
    return QStringLiteral("<div><dt>%1</dt><dd%2>%3</dd></div>")
        .arg(escaped(label), code ? QStringLiteral(" class=\"code\"") : QString(), escaped(value));
}

// The names begin with a space because they are appended directly to "fig" inside a class
// attribute; a neutral figure adds nothing.
QString toneClass(Figure::Tone tone)
{
    switch (tone) {
    case Figure::Tone::Good:
        return QStringLiteral(" good");
    case Figure::Tone::Warning:
        return QStringLiteral(" warn");
    case Figure::Tone::Bad:
        return QStringLiteral(" bad");
    case Figure::Tone::Neutral:
        break;
    }
    return QString();
}

// Unlike toneClass() this returns a full class name without a leading space, and an unknown level
// has a class of its own. The switch has no default, so a compiler that warns about unhandled
// enumerators points here when a level is added.
QString levelClass(Verdict::Level level)
{
    switch (level) {
    case Verdict::Level::Good:
        return QStringLiteral("good");
    case Verdict::Level::Warning:
        return QStringLiteral("warn");
    case Verdict::Level::Bad:
        return QStringLiteral("bad");
    case Verdict::Level::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

// In words as well as colour, so that a printed page or a colour-blind reader loses nothing.
QString levelWord(Verdict::Level level, const ReportText &t)
{
    switch (level) {
    case Verdict::Level::Good:
        return t("OK");
    case Verdict::Level::Warning:
        return t("Check");
    case Verdict::Level::Bad:
        return t("Problem");
    case Verdict::Level::Unknown:
        break;
    }
    return t("Unknown");
}

// The verdict's row for the result of that type, when the verdict rates it.
const Verdict::Row *verdictRowOf(const QString &type, const QVector<Verdict::Row> &rows)
{
    // Pairs a test with the key of the verdict row that speaks for it. Types not listed, such as
    // the pings and traceroutes, have no row here and get nullptr. The returned pointer leads into
    // the caller's vector and is valid only while that vector lives unchanged.
    const std::pair<const char *, const char *> keys[] = {
        {Catalogue::TST_UDPSTREAM, "call_down"},
        {Catalogue::TST_LOADEDLATENCY, "loaded_latency"},
        {Catalogue::TST_NATBINDINGTIMEOUT, "nat_binding"},
        {Catalogue::TST_SIPALG, "sip_alg"},
        {Catalogue::TST_TCP, "tcp"},
        {Catalogue::TST_DNS, "dns"},
        {Catalogue::TST_BANDWIDTH, "capacity"},
    };
    for (const auto &[code, key] : keys) {
        if (resultTypeOf(code) != type)
            continue;
        for (const Verdict::Row &row : rows) {
            if (row.key == QLatin1String(key))
                return &row;
        }
    }
    return nullptr;
}

// Why a run reached nothing, in words: the verdict's where it rates the test, else the
// failure word's own.
QString failureText(
    const StoredResult &result, const QVector<Verdict::Row> &rows, const ReportText &t)
{
    // An empty return means the run did not fail, and shownFigures() branches on exactly that.
    const QString failure = result.document.value(QStringLiteral("failure")).toString();
    if (failure.isEmpty())
        return QString();
    if (const Verdict::Row *row = verdictRowOf(result.type, rows)) {
        // The row's detail explains the failure only if the row was built from the same failure
        // word. Otherwise it talks about something else, and the word list below is used.
        if (row->values.value(QStringLiteral("failure")).toString() == failure)
            return row->detail;
    }
    const std::pair<const char *, const char *> words[] = {
        {"no_answer", "the server did not answer"},
        {"refused", "the server refused the test"},
        {"unreachable", "the server could not be reached"},
        {"server_busy", "the server was busy"},
        {"partial", "only part of the test ran"},
    };
    for (const auto &[word, text] : words) {
        if (failure == QLatin1String(word))
            return t(text);
    }
    // A word the list does not know is shown as the document wrote it, so the run is still marked
    // as failed instead of passing for a success.
    return failure;
}

// The figures the page shows for a result: a run that reached nothing shows why, and the zeros
// it measured stay off the page; a partial run shows what it measured as well.
QVector<Figure> shownFigures(
    const StoredResult &result, const QVector<Verdict::Row> &rows, const ReportText &t)
{
    const QString reason = failureText(result, rows, t);
    if (reason.isEmpty())
        return keyFigures(result.type, result.document, t);
    // The reason comes first and is toned bad, which also puts the test under "Needs attention" in
    // the summary. A bandwidth run with "refused" shows this single figure; with "partial" it
    // shows the reason as a warning followed by what was measured.
    QVector<Figure> figures {{t("Result"), reason, Figure::Tone::Bad}};
    if (result.document.value(QStringLiteral("failure")).toString() == QLatin1String("partial")) {
        figures.first().tone = Figure::Tone::Warning;
        figures += keyFigures(result.type, result.document, t);
    } else if (result.type == resultTypeOf(Catalogue::TST_SIPALG)) {
        // The failure is the UDP run's; the TCP run beside it may have found what it is for,
        // and the figures show only what a run compared.
        figures += keyFigures(result.type, result.document, t);
    }
    return figures;
}

// Returns finished HTML with its text already escaped, so resultRow() inserts it without escaping
// it again.
QString destinationCell(const QJsonObject &d, const ReportText &t)
{
    const QString name = text(d.value(QStringLiteral("destination_name")), t);
    QString address = text(d.value(QStringLiteral("destination")), t);
    // A document without a destination falls back to the name it looked up, the A lookup before
    // the SRV lookup. If no name is given either, the cell shows a dash.
    if (address.isEmpty())
        address = text(d.value(QStringLiteral("a_lookup_name")), t);
    if (address.isEmpty())
        address = text(d.value(QStringLiteral("srv_lookup_name")), t);
    if (name.isEmpty() && address.isEmpty())
        return QStringLiteral("<span class=\"pending\">–</span>");
    if (name.isEmpty())
        return escaped(address);
    return QStringLiteral("%1<span class=\"sub\">%2</span>").arg(escaped(name), escaped(address));
}

// The singular is a text of its own, so that a translation can word it separately; zero takes the
// plural form.
QString runsText(int count, const ReportText &t)
{
    return count == 1 ? t("1 run") : t("%1 runs").arg(count);
}

QString resultRow(const QString &displayName, const StoredResult &result,
    const QVector<Figure> &shown, const QTimeZone &zone, const ReportText &t)
{
    QString figures;
    // Label and value can hold text from the probe's document, and this is where they are escaped.
    // All arguments go into one arg() call, which fills the placeholders in a single pass; in a
    // chain of calls, a "%3" inside a value would be taken for a placeholder by the next call.
    for (const Figure &figure : shown) {
        figures += QStringLiteral("<span class=\"fig%1\"><span>%2</span>%3</span>")
                       .arg(toneClass(figure.tone), escaped(figure.label), escaped(figure.value));
    }
    if (figures.isEmpty()) {
        figures = QStringLiteral("<span class=\"pending\">%1</span>")
                      .arg(escaped(t("no figures in this result")));
    }
    // The time is written without its zone because the table's heading names it once for the
    // column. destinationCell() and the figures are HTML already and go in as they are.
    return QStringLiteral("<tr><td class=\"test\">%1<span class=\"sub\">%2</span></td>"
                          "<td class=\"when\">%3</td><td>%4</td><td>%5</td></tr>\n")
        .arg(escaped(displayName), escaped(runsText(result.countOfType, t)),
            escaped(timeText(measuredMs(result), zone, false)), destinationCell(result.document, t),
            figures);
}

QString codecForm(const Context &context, const Verdict::Codec &codec, const ReportText &t)
{
    // A plain GET form: choosing another codec works without script.
    QString options;
    // The selected entry is found by address, not by id. The codec passed in must therefore be the
    // element of Verdict::codecs() itself; with a copy, no option would be marked as selected.
    for (const Verdict::Codec &candidate : Verdict::codecs()) {
        options += QStringLiteral("<option value=\"%1\"%2>%3</option>")
                       .arg(QLatin1String(candidate.id),
                           &candidate == &codec ? QStringLiteral(" selected") : QString(),
                           escaped(t(candidate.name)));
    }
    // Submitting a GET form replaces the address's whole query. Language, system code and report
    // id must travel along as hidden fields, or choosing a codec would lose the installation the
    // page is about.
    QString hidden = QStringLiteral("<input type=\"hidden\" name=\"locale\" value=\"%1\">"
                                    "<input type=\"hidden\" name=\"code\" value=\"%2\">")
                         .arg(escaped(context.language), escaped(context.probe));
    if (!context.reportId.isEmpty()) {
        hidden += QStringLiteral("<input type=\"hidden\" name=\"report\" value=\"%1\">")
                      .arg(escaped(context.reportId));
    }
    return QStringLiteral(
        "<form method=\"get\"><label>%1 <select name=\"codec\">%2</select></label>"
        " %3<button type=\"submit\">%4</button></form>")
        .arg(escaped(t("Rated for")), options, hidden, escaped(t("Rate")));
}

QString verdictSection(const Context &context, const Verdict::Result &verdict,
    const Verdict::Codec &codec, const ReportText &t)
{
    // The level appears twice in the markup: as a class for the style sheet and as data-level with
    // the name Verdict gives it. The rows below follow the same scheme and keep the order of the
    // verdict.
    QString html = QStringLiteral("<h2>%1</h2>\n").arg(escaped(t("Ready for calls?")));
    html += QStringLiteral("<section class=\"verdict %1\" id=\"verdict\" data-level=\"%2\">"
                           "<p class=\"overall\">%3</p>%4</section>\n")
                .arg(levelClass(verdict.level), Verdict::levelName(verdict.level),
                    escaped(verdict.overall), codecForm(context, codec, t));
    html += QStringLiteral("<table class=\"rows\">\n<thead><tr><th></th><th>%1</th><th>%2</th>"
                           "</tr></thead>\n<tbody>\n")
                .arg(escaped(t("Area")), escaped(t("What it means")));
    for (const Verdict::Row &row : verdict.rows) {
        // Escaped here and not in the arg() call below, because the advice is added with markup of
        // its own that must survive.
        QString detail = escaped(row.detail);
        if (!row.advice.isEmpty())
            detail += QStringLiteral("<span class=\"advice\">%1</span>").arg(escaped(row.advice));
        html += QStringLiteral("<tr id=\"row-%1\" data-level=\"%2\"><td class=\"level\">"
                               "<span class=\"fig %3\">%4</span></td><td class=\"test\">%5"
                               "<span class=\"sub\">%6</span></td><td>%7</td></tr>\n")
                    .arg(row.key, Verdict::levelName(row.level), levelClass(row.level),
                        escaped(levelWord(row.level, t)), escaped(row.title), escaped(row.figure),
                        detail);
    }
    html += QStringLiteral("</tbody>\n</table>\n");
    return html;
}

// The caption is escaped, while the SVG is inserted as markup.
QString chart(const QString &caption, const QString &svg)
{
    return QStringLiteral("<figure><figcaption>%1</figcaption>%2</figure>\n")
        .arg(escaped(caption), svg);
}

// A partial run does not count: it measured something, and its values belong in the charts.
bool reachedNothing(const QJsonObject &document)
{
    const QString failure = document.value(QStringLiteral("failure")).toString();
    return !failure.isEmpty() && failure != QLatin1String("partial");
}

// A run that reached nothing measured no round trip or rate, only zeros: it leaves a gap. Its
// loss (all of it) is real and stays.
HistoryChart::Series seriesOf(const QString &name, const QVector<StoredResult> &runs,
    const std::function<std::optional<double>(const QJsonObject &)> &value,
    bool withFailedRuns = false)
{
    HistoryChart::Series series {name, {}};
    for (const StoredResult &run : runs) {
        // Skipping the run leaves no point at all, where a point at 0 would draw the failure as an
        // excellent round trip. withFailedRuns keeps it for a value that stays true when nothing
        // came back.
        if (!withFailedRuns && reachedNothing(run.document))
            continue;
        if (const auto v = value(run.document))
            series.points.append({measuredMs(run), *v});
    }
    // The order of the runs is not relied on, since a late delivery can come after a newer
    // measurement. The sort is stable, so runs with the same time keep the order they came in.
    std::stable_sort(series.points.begin(), series.points.end(),
        [](const HistoryChart::Point &a, const HistoryChart::Point &b) {
            return a.timeMs < b.timeMs;
        });
    return series;
}

// Builds the value reader that seriesOf() calls for each run. The scale converts units: with 100,
// a loss ratio of 0.02 becomes 2 for a percent axis. The closure keeps the bare pointer, so name
// must outlive it; the callers pass string literals.
std::function<std::optional<double>(const QJsonObject &)> key(const char *name, double scale = 1)
{
    return [name, scale](const QJsonObject &d) -> std::optional<double> {
        const QJsonValue value = d.value(QLatin1String(name));
        if (!value.isDouble() || !std::isfinite(value.toDouble()))
            return std::nullopt;
        return value.toDouble() * scale;
    };
}

// The runs, oldest first, from which on the destination differs from the run before; a run
// that names none changes nothing.
QVector<HistoryChart::Change> destinationChanges(const QVector<StoredResult> &runs)
{
    QVector<std::pair<qint64, QString>> destinations;
    for (const StoredResult &run : runs) {
        const QString destination = run.document.value(QStringLiteral("destination")).toString();
        if (!destination.isEmpty())
            destinations.append({measuredMs(run), destination});
    }
    std::stable_sort(destinations.begin(), destinations.end(),
        [](const auto &a, const auto &b) { return a.first < b.first; });
    QVector<HistoryChart::Change> changes;
    // Starts at the second entry because the first destination is where the history begins, not a
    // change. Runs to A, to none, to A, to B and to B again give the list A, A, B, B and thus one
    // change, at the time of the first run to B.
    for (int i = 1; i < destinations.size(); ++i) {
        if (destinations.at(i).second != destinations.at(i - 1).second)
            changes.append({destinations.at(i).first, destinations.at(i).second});
    }
    return changes;
}

// Draws one block per test that has runs, then the hops of the latest traces. Tests without runs
// are passed over, and if nothing was drawn the result is empty, so the page carries no heading
// without charts.
QString historyCharts(const Context &context, const ReportText &t)
{
    // The same fallback as in render(): with no codec chosen, the first in the list applies, so
    // the MOS curve and the verdict rate for the same codec.
    const Verdict::Codec &codec = context.codec ? *context.codec : Verdict::codecs().first();
    const QTimeZone &zone = context.timeZone;
    const auto runsOf
        = [&context](const char *code) { return context.history.value(resultTypeOf(code)); };
    const auto caption = [&t](const char *code, const QVector<StoredResult> &runs) {
        return QStringLiteral("%1 · %2").arg(testNameOf(code, t), runsText(runs.size(), t));
    };
    QString charts;
    for (const char *code : {Catalogue::TST_ICMPPING, Catalogue::TST_UDPPING}) {
        const QVector<StoredResult> runs = runsOf(code);
        if (runs.isEmpty())
            continue;
        const QVector<HistoryChart::Change> changes = destinationChanges(runs);
        // Goes through boundedByAverage() as the table does. With the rounded maximum taken
        // directly, its line could run below that of the average on a fast connection.
        const auto maximum = [](const QJsonObject &d) -> std::optional<double> {
            const QJsonValue value = boundedByAverage(d, "rtt_max", std::greater<>());
            if (!value.isDouble() || !std::isfinite(value.toDouble()))
                return std::nullopt;
            return value.toDouble();
        };
        charts += chart(caption(code, runs) + QStringLiteral(": ") + t("round trip"),
            HistoryChart::lines(t("round trip"), QStringLiteral("ms"),
                {seriesOf(t("average"), runs, key("rtt_avg")),
                    seriesOf(t("maximum"), runs, maximum)},
                t, zone, changes));
        // The one series that keeps runs which reached nothing: a ping without any answer has a
        // loss ratio of 1, drawn as 100 %.
        charts += chart(caption(code, runs) + QStringLiteral(": ") + t("loss"),
            HistoryChart::lines(t("loss"), QStringLiteral("%"),
                {seriesOf(t("loss"), runs, key("loss_ratio", 100), true)}, t, zone, changes));
    }
    const QVector<StoredResult> stream = runsOf(Catalogue::TST_UDPSTREAM);
    if (!stream.isEmpty()) {
        const QVector<HistoryChart::Change> changes = destinationChanges(stream);
        charts += chart(
            caption(Catalogue::TST_UDPSTREAM, stream) + QStringLiteral(": ") + t("round trip"),
            HistoryChart::lines(t("round trip"), QStringLiteral("ms"),
                {seriesOf(t("average"), stream, key("rtt_avg"))}, t, zone, changes));
        charts
            += chart(caption(Catalogue::TST_UDPSTREAM, stream) + QStringLiteral(": ") + t("loss"),
                HistoryChart::lines(t("loss"), QStringLiteral("%"),
                    {seriesOf(t("downstream"), stream, key("downstream_packet_loss_ratio", 100)),
                        seriesOf(t("upstream"), stream, key("upstream_packet_loss_ratio", 100))},
                    t, zone, changes));
        // Yields a reader for one direction. down is copied into the inner lambda because the
        // outer parameter is gone by the time the series is built; the codec can be held by
        // reference since it outlives the whole function. A run that streamScore() cannot rate
        // gives no point.
        const auto mos = [&codec](bool down) {
            return [&codec, down](const QJsonObject &d) -> std::optional<double> {
                const auto s = Verdict::streamScore(d, down, codec);
                return s ? std::optional<double>(s->mos) : std::nullopt;
            };
        };
        charts += chart(caption(Catalogue::TST_UDPSTREAM, stream) + QStringLiteral(": MOS (")
                + t(codec.name) + QLatin1Char(')'),
            HistoryChart::lines(QStringLiteral("MOS"), QStringLiteral("MOS"),
                {seriesOf(t("downstream"), stream, mos(true)),
                    seriesOf(t("upstream"), stream, mos(false))},
                t, zone, changes, HistoryChart::Scale {5, 5}));
    }
    const QVector<StoredResult> bandwidth = runsOf(Catalogue::TST_BANDWIDTH);
    if (!bandwidth.isEmpty()) {
        charts += chart(caption(Catalogue::TST_BANDWIDTH, bandwidth),
            HistoryChart::lines(t("Bandwidth"), QStringLiteral("Mbit/s"),
                {seriesOf(t("upstream"), bandwidth, key("up_upstream_bandwidth_avg")),
                    seriesOf(t("downstream"), bandwidth, key("down_downstream_bandwidth_avg"))},
                t, zone, destinationChanges(bandwidth)));
    }
    for (const char *code : {Catalogue::TST_TRACEROUTE, Catalogue::TST_REVERSETRACEROUTE}) {
        const QString type = resultTypeOf(code);
        // Takes the first result of the type in the latest ones, as render() does for its rows, so
        // chart and table describe the same trace.
        const auto found = std::find_if(context.latest.cbegin(), context.latest.cend(),
            [&type](const StoredResult &r) { return r.type == type; });
        if (found == context.latest.cend())
            continue;
        QStringList labels;
        QVector<std::optional<double>> values;
        // Labels and values are appended together so that both lists keep the same length and
        // match by position. A silent hop gets an empty value instead of 0, or the chart could not
        // tell it from a hop that answered at once.
        for (const QJsonValue &node : found->document.value(QStringLiteral("nodes")).toArray()) {
            const QJsonObject hop = node.toObject();
            labels.append(QString::number(hop.value(QStringLiteral("depth")).toInt()));
            const QJsonValue rtt = hop.value(QStringLiteral("rtt"));
            values.append(hopAnswered(hop) && rtt.isDouble() ? std::optional<double>(rtt.toDouble())
                                                             : std::nullopt);
        }
        charts += chart(
            QStringLiteral("%1 · %2").arg(testNameOf(code, t), t("hops of the last trace")),
            HistoryChart::bars(t("round trip per hop"), QStringLiteral("ms"), labels, values, t));
    }
    if (charts.isEmpty())
        return QString();
    return QStringLiteral("<h2>%1</h2>\n<p class=\"pending\">%2</p>\n<div class=\"charts\">\n")
               .arg(escaped(t("History")),
                   escaped(t("The runs the server keeps, oldest on the left; * marks a hop "
                             "that did not answer.")))
        + charts + QStringLiteral("</div>\n");
}

} // namespace

// Builds the page from the top down: facts about the installation, verdict, latest results,
// charts, tests still to run. Report, probe record and codec may be unset in the context, and each
// is tested before use.
QString render(const Context &context)
{
    const ReportText t(context.language);
    QString subtitle = QStringLiteral("%1 <span class=\"code\">%2</span>")
                           .arg(escaped(t("System code")), escaped(context.probe));
    if (context.report) {
        subtitle += QStringLiteral(" &nbsp;·&nbsp; %1 <span class=\"code\">%2</span>")
                        .arg(escaped(t("report")), escaped(context.report->id));
    }

    QString facts;
    if (context.probeRecord) {
        const QJsonObject &mapping = context.probeRecord->mapping;
        // These fields are offered without a check of their own. fact() returns nothing for an
        // absent one, so a sparse record simply gives a shorter list.
        facts += fact(
            t("Hash"), text(mapping.value(QStringLiteral("system_test_code_hash")), t), true);
        facts += fact(t("Passphrase"),
            text(mapping.value(QStringLiteral("system_test_code_hash_word_list")), t));
        facts += fact(t("Operating system"), text(mapping.value(QStringLiteral("os")), t));
        facts += fact(
            t("Last contact"), timeText(context.probeRecord->lastContactMs, context.timeZone));
        // What the probe had to drop never arrived: the page says so rather than look complete.
        if (context.probeRecord->resultsLost > 0) {
            facts += fact(t("Results lost"),
                t("%1, dropped by the probe before they reached the server")
                    .arg(context.probeRecord->resultsLost));
        }
        facts
            += fact(t("Client version"), text(mapping.value(QStringLiteral("client_version")), t));
    }
    if (context.report)
        facts += fact(t("Report created"), timeText(context.report->createdMs, context.timeZone));

    const Verdict::Codec &codec = context.codec ? *context.codec : Verdict::codecs().first();
    // Must come before the loop over the tests, because shownFigures() takes the wording of a
    // failure from the verdict's rows. The rating sees all of the latest results, including any
    // whose type the catalogue does not list.
    const Verdict::Result verdict = Verdict::evaluate(verdictInput(context.latest), codec, t);
    QString rows;
    QStringList pending;
    QStringList bad;
    QStringList warned;
    // The catalogue sets the order of the table, not the order in which results arrived. A test
    // without a result is noted as pending, so nothing the catalogue lists drops out silently.
    for (const Catalogue::TestType &type : Catalogue::testTypes()) {
        const QString resultType = QLatin1String(type.resultType);
        const QString name = t(type.displayName);
        const auto found = std::find_if(context.latest.cbegin(), context.latest.cend(),
            [&](const StoredResult &r) { return r.type == resultType; });
        if (found == context.latest.cend()) {
            pending.append(name);
            continue;
        }
        const QVector<Figure> figures = shownFigures(*found, verdict.rows, t);
        rows += resultRow(name, *found, figures, context.timeZone, t);
        const auto has = [&figures](Figure::Tone tone) {
            return std::any_of(figures.cbegin(), figures.cend(),
                [tone](const Figure &figure) { return figure.tone == tone; });
        };
        // A test is listed once, under its worst tone: one bad figure outweighs any number of
        // warnings. These lists come from the tones of the figures, not from the levels of the
        // verdict above.
        if (has(Figure::Tone::Bad))
            bad.append(name);
        else if (has(Figure::Tone::Warning))
            warned.append(name);
    }

    QString body;
    if (!facts.isEmpty())
        body += QStringLiteral("<dl class=\"facts\">") + facts + QStringLiteral("</dl>\n");
    body += verdictSection(context, verdict, codec, t);
    body += QStringLiteral("<h2>%1</h2>\n").arg(escaped(t("Latest result per test")));
    // With no row at all, the note replaces the summary, the charts and the list of pending tests,
    // which would only name the whole catalogue.
    if (rows.isEmpty()) {
        body += QStringLiteral("<p class=\"note\">%1</p>\n")
                    .arg(escaped(t("No results from this installation have reached the server "
                                   "yet. They appear here as soon as its tests report.")));
    } else {
        // Each test type ended up either as a row or in pending, so the difference is the number
        // of rows: 10 types with 3 pending read "7 of 10 tests measured".
        const int measured = Catalogue::testTypes().size() - pending.size();
        body += QStringLiteral("<div class=\"summary\"><span class=\"fig\">%1</span>")
                    .arg(escaped(t("%1 of %2 tests measured")
                                     .arg(measured)
                                     .arg(Catalogue::testTypes().size())));
        if (!bad.isEmpty()) {
            body += QStringLiteral("<span class=\"fig bad\">%1</span>")
                        .arg(escaped(t("Needs attention: %1").arg(bad.join(QStringLiteral(", ")))));
        }
        if (!warned.isEmpty()) {
            body += QStringLiteral("<span class=\"fig warn\">%1</span>")
                        .arg(escaped(t("Worth a look: %1").arg(warned.join(QStringLiteral(", ")))));
        }
        // Speaks only for the tests that were measured; pending ones count for neither list, and
        // the number beside it shows how many are still out.
        if (bad.isEmpty() && warned.isEmpty()) {
            body += QStringLiteral("<span class=\"fig good\">%1</span>")
                        .arg(escaped(t("No problems found")));
        }
        // The heading carries the zone for the whole "Measured" column, whose cells are written
        // without one.
        body += QStringLiteral("</div>\n<table>\n<thead><tr><th>%1</th><th>%2<span class=\"sub\">"
                               "%3</span></th><th>%4</th><th>%5</th></tr></thead>\n<tbody>\n")
                    .arg(escaped(t("Test")), escaped(t("Measured")),
                        escaped(zoneName(context.timeZone)), escaped(t("Destination")),
                        escaped(t("Key figures")));
        body += rows;
        body += QStringLiteral("</tbody>\n</table>\n");
        body += historyCharts(context, t);
        if (!pending.isEmpty()) {
            body += QStringLiteral("<h2>%1</h2>\n<p class=\"pending\">%2</p>\n")
                        .arg(escaped(t("Not measured yet")),
                            escaped(pending.join(QStringLiteral(" · "))));
        }
    }
    return page(t, subtitle, body, context.timeZone);
}

// A browser does not send the part after "#" to the server, so the script moves it into the query
// and loads the page again. "#ab12/7" becomes code=ab12 and report=7; other parameters, such as
// the language, are kept. With nothing after "#" the script returns at once and the explanation
// stays. location.replace() keeps the launcher out of the back button's history, and render()
// passes no script, so its page does not redirect again.
QString renderLauncher(const QString &language)
{
    const ReportText t(language);
    // Decoding may throw on a hand-edited link; the page then stays on its explanation.
    const QString script = QStringLiteral(
        "(function () {"
        " var parts = location.hash.replace(/^#/, '').split('/');"
        " if (!parts[0]) return;"
        " try {"
        "  var query = new URLSearchParams(location.search);"
        "  query.set('code', decodeURIComponent(parts[0]));"
        "  if (parts[1]) query.set('report', decodeURIComponent(parts[1]));"
        "  location.replace(location.pathname + '?' + query.toString() + location.hash);"
        " } catch (e) {}"
        "})();");
    // What the reader sees when the script did not move on: no code in the link, a decoding error,
    // or JavaScript switched off. Escaping matters even for this fixed text because it contains an
    // ampersand.
    const QString body = QStringLiteral("<p class=\"note\">%1</p>\n")
                             .arg(escaped(t("Open this page from the probe's window (menu entry "
                                            "for the pre-qualification report): its link names "
                                            "the installation. Without JavaScript, add "
                                            "&code=SYSTEM-CODE to the address.")));
    return page(t, escaped(t("Pre-qualification report")), body, QTimeZone::utc(), script);
}

// The message is looked up through ReportText for the requested language and then escaped, so the
// caller passes plain text, not markup.
QString renderProblem(const QString &language, const QString &message)
{
    const ReportText t(language);
    return page(t, escaped(t("Pre-qualification report")),
        QStringLiteral("<p class=\"note problem\">%1</p>\n").arg(escaped(t(message))));
}

} // namespace ReportPage
