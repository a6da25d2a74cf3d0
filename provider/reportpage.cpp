#include "reportpage.h"

#include "catalogue.h"

#include <QDateTime>
#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace ReportPage {

namespace {

const char *const STYLE = R"css(
:root { --ink: #1c2733; --muted: #5e6b7b; --line: #e2e7ee; --page: #f3f5f8; --card: #ffffff;
        --band: #13324f; --good: #17753a; --good-bg: #e5f4ea; --warn: #8a5a00;
        --warn-bg: #fdf1d8; --bad: #b3261e; --bad-bg: #fbe6e4; --chip: #eef2f7; }
* { box-sizing: border-box; }
body { margin: 0; background: var(--page); color: var(--ink);
       font: 15px/1.45 Inter, "Noto Sans", "DejaVu Sans", system-ui, sans-serif; }
header { background: var(--band); color: #fff; padding: 22px 0 20px; }
.wrap { max-width: 980px; margin: 0 auto; padding: 0 28px; }
header h1 { margin: 0; font-size: 22px; font-weight: 600; letter-spacing: -0.01em; }
header p { margin: 6px 0 0; color: #b8c8da; font-size: 14px; }
header .code { color: #fff; }
main { padding: 22px 0 36px; }
h2 { font-size: 13px; font-weight: 600; text-transform: uppercase; letter-spacing: 0.06em;
     color: var(--muted); margin: 24px 0 10px; }
.facts { display: grid; grid-template-columns: repeat(3, minmax(0, 1fr)); gap: 14px 28px;
         margin: 0; padding: 16px 20px; background: var(--card); border: 1px solid var(--line);
         border-radius: 8px; }
.facts div { min-width: 0; }
.facts dt { font-size: 12px; color: var(--muted); }
.facts dd { margin: 2px 0 0; font-weight: 500; overflow-wrap: anywhere; }
.code { font-family: "DejaVu Sans Mono", ui-monospace, monospace; font-size: 13px; }
table { width: 100%; border-collapse: separate; border-spacing: 0; background: var(--card);
        border: 1px solid var(--line); border-radius: 8px; overflow: hidden; }
th { text-align: left; font-size: 12px; font-weight: 600; color: var(--muted);
     background: #f8fafc; padding: 9px 14px; border-bottom: 1px solid var(--line); }
td { padding: 10px 14px; border-bottom: 1px solid var(--line); vertical-align: top; }
tr:last-child td { border-bottom: 0; }
td.test { font-weight: 600; white-space: nowrap; }
.sub { display: block; color: var(--muted); font-size: 12px; font-weight: 400; }
td.when { white-space: nowrap; font-variant-numeric: tabular-nums; }
.summary { display: flex; flex-wrap: wrap; gap: 8px; margin: 0 0 12px; }
.summary .fig { font-size: 14px; padding: 4px 12px; border-radius: 14px; margin: 0; }
.fig { display: inline-block; margin: 0 6px 5px 0; padding: 2px 9px; border-radius: 11px;
       background: var(--chip); font-size: 13px; white-space: nowrap; }
.fig span { color: var(--muted); margin-right: 4px; }
.fig.good { background: var(--good-bg); color: var(--good); }
.fig.warn { background: var(--warn-bg); color: var(--warn); }
.fig.bad { background: var(--bad-bg); color: var(--bad); }
.fig.good span, .fig.warn span, .fig.bad span { color: inherit; opacity: 0.8; }
.note { background: var(--card); border: 1px solid var(--line); border-radius: 8px;
        padding: 16px 20px; }
.note.problem { border-color: #f0c4c0; background: var(--bad-bg); color: var(--bad); }
.pending { color: var(--muted); }
footer { color: var(--muted); font-size: 12px; margin-top: 26px; }
)css";

QString escaped(const QString &text)
{
    return text.toHtmlEscaped();
}

QString utcText(qint64 ms, bool withZone = true)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC)
        .toString(withZone ? QStringLiteral("yyyy-MM-dd HH:mm:ss 'UTC'")
                           : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

// A number with at most `decimals` decimals and no trailing zeros; null when not a number.
QString number(const QJsonValue &value, int decimals = 1)
{
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return QString();
    QString text = QString::number(value.toDouble(), 'f', decimals);
    if (text.contains(QLatin1Char('.'))) {
        while (text.endsWith(QLatin1Char('0')))
            text.chop(1);
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
    }
    return text;
}

QString text(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    if (value.isDouble())
        return number(value, 3);
    if (value.isBool())
        return value.toBool() ? QStringLiteral("yes") : QStringLiteral("no");
    return QString();
}

class Figures
{
public:
    void add(const QString &label, const QString &value, Figure::Tone tone = Figure::Tone::Neutral)
    {
        if (!value.isEmpty())
            m_figures.append({label, value, tone});
    }
    QVector<Figure> take() { return m_figures; }

private:
    QVector<Figure> m_figures;
};

Figure::Tone lossTone(double ratio)
{
    if (ratio <= 0.0)
        return Figure::Tone::Good;
    return ratio < 0.02 ? Figure::Tone::Warning : Figure::Tone::Bad;
}

void pingFigures(const QJsonObject &d, Figures &f)
{
    const QString avg = number(d.value(QStringLiteral("rtt_avg")));
    if (!avg.isEmpty()) {
        f.add(QStringLiteral("Round trip"),
            QStringLiteral("%1 ms (%2–%3)")
                .arg(avg, number(d.value(QStringLiteral("rtt_min"))),
                    number(d.value(QStringLiteral("rtt_max")))));
    }
    const QJsonValue loss = d.value(QStringLiteral("loss_ratio"));
    if (loss.isDouble()) {
        f.add(QStringLiteral("Loss"),
            QStringLiteral("%1 % (%2 of %3 back)")
                .arg(number(loss.toDouble() * 100.0),
                    number(d.value(QStringLiteral("received_count"))),
                    number(d.value(QStringLiteral("transmitted_count")))),
            lossTone(loss.toDouble()));
    }
    const QString stddev = number(d.value(QStringLiteral("rtt_stddev")));
    if (!stddev.isEmpty())
        f.add(QStringLiteral("Std dev"), stddev + QStringLiteral(" ms"));
    f.add(QStringLiteral("Port"), number(d.value(QStringLiteral("port")), 0));
}

void pathFigures(const QJsonObject &d, Figures &f)
{
    const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
    f.add(QStringLiteral("Hops"), number(d.value(QStringLiteral("nodes_count")), 0));
    int answered = 0;
    QJsonObject last;
    for (const QJsonValue &node : nodes) {
        if (node.toObject().value(QStringLiteral("attained")).toBool()) {
            ++answered;
            last = node.toObject();
        }
    }
    if (!nodes.isEmpty()) {
        f.add(QStringLiteral("Answered"),
            QStringLiteral("%1 of %2").arg(answered).arg(nodes.size()),
            answered == nodes.size() ? Figure::Tone::Good : Figure::Tone::Neutral);
    }
    if (!last.isEmpty()) {
        f.add(QStringLiteral("Last hop"),
            QStringLiteral("%1, %2 ms")
                .arg(text(last.value(QStringLiteral("node_address"))),
                    number(last.value(QStringLiteral("rtt")), 0)));
    }
    f.add(QStringLiteral("Target"), text(d.value(QStringLiteral("target"))));
}

void dnsFigures(const QJsonObject &d, Figures &f)
{
    const auto statusTone = [](const QString &status) {
        return status == QLatin1String("SUCCESS") ? Figure::Tone::Good : Figure::Tone::Bad;
    };
    const QString aStatus = text(d.value(QStringLiteral("a_lookup_status")));
    if (!aStatus.isEmpty()) {
        f.add(QStringLiteral("A lookup"), aStatus, statusTone(aStatus));
        QStringList addresses;
        for (const QJsonValue &lookup : d.value(QStringLiteral("a_lookups")).toArray()) {
            for (const QJsonValue &record :
                lookup.toObject().value(QStringLiteral("records")).toArray()) {
                const QString ip = text(record.toObject().value(QStringLiteral("ip")));
                if (!ip.isEmpty() && !addresses.contains(ip))
                    addresses.append(ip);
            }
        }
        f.add(QStringLiteral("Addresses"), addresses.join(QStringLiteral(", ")));
    }
    const QString srvStatus = text(d.value(QStringLiteral("srv_lookup_status")));
    if (!srvStatus.isEmpty()) {
        f.add(QStringLiteral("SRV lookup"), srvStatus, statusTone(srvStatus));
        f.add(QStringLiteral("SRV records"),
            number(double(d.value(QStringLiteral("srv_records")).toArray().size()), 0));
    }
}

void bandwidthFigures(const QJsonObject &d, Figures &f)
{
    const auto mbits = [&d](const char *key) {
        const QString value = number(d.value(QLatin1String(key)), 2);
        return value.isEmpty() ? QString() : value + QStringLiteral(" Mbit/s");
    };
    f.add(QStringLiteral("Upstream"), mbits("up_upstream_bandwidth_avg"));
    f.add(QStringLiteral("Downstream"), mbits("down_downstream_bandwidth_avg"));
    const QString up = mbits("simultaneous_upstream_bandwidth_avg");
    const QString down = mbits("simultaneous_downstream_bandwidth_avg");
    if (!up.isEmpty() && !down.isEmpty())
        f.add(QStringLiteral("Both ways"), QStringLiteral("↑ %1  ↓ %2").arg(up, down));
}

void streamFigures(const QJsonObject &d, Figures &f)
{
    f.add(QStringLiteral("Channels"), number(d.value(QStringLiteral("channel_count")), 0));
    const auto perMille = [&d](const char *key) {
        const QJsonValue value = d.value(QLatin1String(key));
        return value.isDouble() ? number(value, 1) + QStringLiteral(" ‰") : QString();
    };
    const auto jitter = [&d](const char *key) {
        const QString value = number(d.value(QLatin1String(key)), 1);
        return value.isEmpty() ? QString() : value + QStringLiteral(" ms");
    };
    const double lossDown = d.value(QStringLiteral("downstream_packet_loss_ratio")).toDouble();
    const double lossUp = d.value(QStringLiteral("upstream_packet_loss_ratio")).toDouble();
    const QString down = perMille("downstream_packet_loss_ratio");
    const QString up = perMille("upstream_packet_loss_ratio");
    if (!down.isEmpty() || !up.isEmpty()) {
        f.add(QStringLiteral("Loss"), QStringLiteral("↓ %1  ↑ %2").arg(down, up),
            lossTone(std::max(lossDown, lossUp) / 1000.0));
    }
    const QString jitterDown = jitter("downstream_jitter");
    const QString jitterUp = jitter("upstream_jitter");
    if (!jitterDown.isEmpty() || !jitterUp.isEmpty()) {
        f.add(QStringLiteral("Jitter"),
            QStringLiteral("↓ %1  ↑ %2")
                .arg(jitterDown.isEmpty() ? QStringLiteral("–") : jitterDown,
                    jitterUp.isEmpty() ? QStringLiteral("–") : jitterUp));
    }
    f.add(QStringLiteral("Round trip"), jitter("rtt_avg"));
}

} // namespace

QVector<Figure> keyFigures(const QString &type, const QJsonObject &d)
{
    Figures f;
    if (type == QLatin1String("icmpping") || type == QLatin1String("udpping")) {
        pingFigures(d, f);
    } else if (type == QLatin1String("traceroute") || type == QLatin1String("reversetraceroute")) {
        pathFigures(d, f);
    } else if (type == QLatin1String("dns")) {
        dnsFigures(d, f);
    } else if (type == QLatin1String("tcp")) {
        const QString status = text(d.value(QStringLiteral("status")));
        f.add(QStringLiteral("Connection"), status,
            status == QLatin1String("SUCCESS") ? Figure::Tone::Good : Figure::Tone::Bad);
        f.add(QStringLiteral("Port"), number(d.value(QStringLiteral("port")), 0));
    } else if (type == QLatin1String("netinfo")) {
        const auto pair = [&d](const char *ip, const char *mac) {
            const QString address = text(d.value(QLatin1String(ip)));
            const QString hardware = text(d.value(QLatin1String(mac)));
            return hardware.isEmpty() ? address : QStringLiteral("%1 (%2)").arg(address, hardware);
        };
        f.add(QStringLiteral("Local"), pair("local_ip", "local_mac"));
        f.add(QStringLiteral("Gateway"), pair("gateway_ip", "gateway_mac"));
    } else if (type == QLatin1String("natbindingtimeout")) {
        const QJsonValue value = d.value(QStringLiteral("nat_binding_timeout"));
        if (value.isDouble()) {
            const double seconds = value.toDouble();
            if (seconds < 0)
                f.add(QStringLiteral("Binding"), QStringLiteral("socket error"), Figure::Tone::Bad);
            else if (seconds == 0)
                f.add(QStringLiteral("Binding"), QStringLiteral("no answer"), Figure::Tone::Bad);
            else
                f.add(QStringLiteral("Binding kept"), number(value, 0) + QStringLiteral(" s"));
        }
    } else if (type == QLatin1String("natbindingstress")) {
        const QJsonValue tested = d.value(QStringLiteral("nat_bindings_tested"));
        const QJsonValue confirmed = d.value(QStringLiteral("nat_bindings_confirmed"));
        if (tested.isDouble() && confirmed.isDouble()) {
            f.add(QStringLiteral("Bindings kept"),
                QStringLiteral("%1 of %2").arg(number(confirmed, 0), number(tested, 0)),
                confirmed.toDouble() >= tested.toDouble() ? Figure::Tone::Good
                                                          : Figure::Tone::Warning);
        }
    } else if (type == QLatin1String("sipalg")) {
        const bool invite = d.value(QStringLiteral("invite_altered")).toBool();
        const bool ok = d.value(QStringLiteral("ok_altered")).toBool();
        if (d.contains(QStringLiteral("invite_altered"))
            || d.contains(QStringLiteral("ok_altered"))) {
            if (!invite && !ok) {
                f.add(
                    QStringLiteral("SIP ALG"), QStringLiteral("not detected"), Figure::Tone::Good);
            } else {
                QStringList altered;
                if (invite)
                    altered.append(QStringLiteral("INVITE"));
                if (ok)
                    altered.append(QStringLiteral("200 OK"));
                f.add(QStringLiteral("SIP ALG"),
                    QStringLiteral("detected (%1 altered)").arg(altered.join(QStringLiteral(", "))),
                    Figure::Tone::Bad);
            }
        }
    } else if (type == QLatin1String("udpstream")) {
        streamFigures(d, f);
    } else if (type == QLatin1String("bandwidth")) {
        bandwidthFigures(d, f);
    }
    return f.take();
}

namespace {

QString page(const QString &language, const QString &subtitle, const QString &body,
    const QString &script = QString())
{
    QString html;
    html += QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"%1\">\n<head>\n<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
        "<title>Network test results</title>\n<style>")
                .arg(escaped(language));
    html += QLatin1String(STYLE);
    html += QStringLiteral("</style>\n");
    if (!script.isEmpty())
        html += QStringLiteral("<script>") + script + QStringLiteral("</script>\n");
    html += QStringLiteral(
        "</head>\n<body>\n<header><div class=\"wrap\"><h1>Network test results</h1>"
        "<p>%1</p></div></header>\n<main><div class=\"wrap\">\n")
                .arg(subtitle);
    html += body;
    html += QStringLiteral("<footer>Times are in UTC. Served by pelm-provider.</footer>\n"
                           "</div></main>\n</body>\n</html>\n");
    return html;
}

QString fact(const QString &label, const QString &value, bool code = false)
{
    if (value.isEmpty())
        return QString();
    return QStringLiteral("<div><dt>%1</dt><dd%2>%3</dd></div>")
        .arg(escaped(label), code ? QStringLiteral(" class=\"code\"") : QString(), escaped(value));
}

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

QString whenText(const StoredResult &result)
{
    const QDateTime measured = QDateTime::fromString(
        result.document.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
    return utcText(measured.isValid() ? measured.toMSecsSinceEpoch() : result.receivedMs, false);
}

QString destinationCell(const QJsonObject &d)
{
    const QString name = text(d.value(QStringLiteral("destination_name")));
    QString address = text(d.value(QStringLiteral("destination")));
    if (address.isEmpty())
        address = text(d.value(QStringLiteral("a_lookup_name")));
    if (address.isEmpty())
        address = text(d.value(QStringLiteral("srv_lookup_name")));
    if (name.isEmpty() && address.isEmpty())
        return QStringLiteral("<span class=\"pending\">–</span>");
    if (name.isEmpty())
        return escaped(address);
    return QStringLiteral("%1<span class=\"sub\">%2</span>").arg(escaped(name), escaped(address));
}

QString resultRow(const QString &displayName, const StoredResult &result)
{
    QString figures;
    for (const Figure &figure : keyFigures(result.type, result.document)) {
        figures += QStringLiteral("<span class=\"fig%1\"><span>%2</span>%3</span>")
                       .arg(toneClass(figure.tone), escaped(figure.label), escaped(figure.value));
    }
    if (figures.isEmpty())
        figures = QStringLiteral("<span class=\"pending\">no figures in this result</span>");
    const QString runs = result.countOfType == 1
        ? QStringLiteral("1 run")
        : QStringLiteral("%1 runs").arg(result.countOfType);
    return QStringLiteral("<tr><td class=\"test\">%1<span class=\"sub\">%2</span></td>"
                          "<td class=\"when\">%3</td><td>%4</td><td>%5</td></tr>\n")
        .arg(escaped(displayName), runs, escaped(whenText(result)),
            destinationCell(result.document), figures);
}

} // namespace

QString render(const Context &context)
{
    QString subtitle
        = QStringLiteral("System code <span class=\"code\">%1</span>").arg(escaped(context.probe));
    if (context.report) {
        subtitle += QStringLiteral(" &nbsp;·&nbsp; report <span class=\"code\">%1</span>")
                        .arg(escaped(context.report->id));
    } else if (!context.reportId.isEmpty()) {
        subtitle += QStringLiteral(" &nbsp;·&nbsp; report <span class=\"code\">%1</span> "
                                   "(unknown here)")
                        .arg(escaped(context.reportId));
    }

    QString facts;
    if (context.probeRecord) {
        const QJsonObject &mapping = context.probeRecord->mapping;
        facts += fact(QStringLiteral("Hash"),
            text(mapping.value(QStringLiteral("system_test_code_hash"))), true);
        facts += fact(QStringLiteral("Passphrase"),
            text(mapping.value(QStringLiteral("system_test_code_hash_word_list"))));
        facts
            += fact(QStringLiteral("Operating system"), text(mapping.value(QStringLiteral("os"))));
        facts += fact(QStringLiteral("Last contact"), utcText(context.probeRecord->lastContactMs));
        facts += fact(QStringLiteral("Client version"),
            text(mapping.value(QStringLiteral("client_version"))));
    }
    if (context.report)
        facts += fact(QStringLiteral("Report created"), utcText(context.report->createdMs));

    QString rows;
    QStringList pending;
    QStringList bad;
    QStringList warned;
    for (const Catalogue::TestType &type : Catalogue::testTypes()) {
        const QString resultType = QLatin1String(type.resultType);
        const QString name = QLatin1String(type.displayName);
        const auto found = std::find_if(context.latest.cbegin(), context.latest.cend(),
            [&](const StoredResult &r) { return r.type == resultType; });
        if (found == context.latest.cend()) {
            pending.append(name);
            continue;
        }
        rows += resultRow(name, *found);
        const QVector<Figure> figures = keyFigures(found->type, found->document);
        const auto has = [&figures](Figure::Tone tone) {
            return std::any_of(figures.cbegin(), figures.cend(),
                [tone](const Figure &figure) { return figure.tone == tone; });
        };
        if (has(Figure::Tone::Bad))
            bad.append(name);
        else if (has(Figure::Tone::Warning))
            warned.append(name);
    }

    QString body;
    if (!facts.isEmpty())
        body += QStringLiteral("<dl class=\"facts\">") + facts + QStringLiteral("</dl>\n");
    body += QStringLiteral("<h2>Latest result per test</h2>\n");
    if (rows.isEmpty()) {
        body += QStringLiteral(
            "<p class=\"note\">No results from this installation have reached "
            "the server yet. They appear here as soon as its tests report.</p>\n");
    } else {
        const int measured = Catalogue::testTypes().size() - pending.size();
        body += QStringLiteral(
            "<div class=\"summary\"><span class=\"fig\">%1 of %2 tests measured</span>")
                    .arg(measured)
                    .arg(Catalogue::testTypes().size());
        if (!bad.isEmpty()) {
            body += QStringLiteral("<span class=\"fig bad\">Needs attention: %1</span>")
                        .arg(escaped(bad.join(QStringLiteral(", "))));
        }
        if (!warned.isEmpty()) {
            body += QStringLiteral("<span class=\"fig warn\">Worth a look: %1</span>")
                        .arg(escaped(warned.join(QStringLiteral(", "))));
        }
        if (bad.isEmpty() && warned.isEmpty())
            body += QStringLiteral("<span class=\"fig good\">No problems found</span>");
        body += QStringLiteral("</div>\n<table>\n<thead><tr><th>Test</th><th>Measured</th>"
                               "<th>Destination</th><th>Key figures</th></tr></thead>\n<tbody>\n");
        body += rows;
        body += QStringLiteral("</tbody>\n</table>\n");
        if (!pending.isEmpty()) {
            body += QStringLiteral("<h2>Not measured yet</h2>\n<p class=\"pending\">%1</p>\n")
                        .arg(escaped(pending.join(QStringLiteral(" · "))));
        }
    }
    return page(context.language, subtitle, body);
}

QString renderLauncher(const QString &language)
{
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
    const QString body = QStringLiteral(
        "<p class=\"note\">Open this page from the probe's window (menu entry for the "
        "pre-qualification report): its link names the installation. Without JavaScript, add "
        "<span class=\"code\">&amp;code=SYSTEM-CODE</span> to the address.</p>\n");
    return page(language, QStringLiteral("Pre-qualification report"), body, script);
}

QString renderProblem(const QString &language, const QString &message)
{
    return page(language, QStringLiteral("Pre-qualification report"),
        QStringLiteral("<p class=\"note problem\">%1</p>\n").arg(escaped(message)));
}

} // namespace ReportPage
