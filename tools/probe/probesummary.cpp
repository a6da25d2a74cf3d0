#include "probesummary.h"

#include "catalogue.h"
#include "verdict.h"

#include <QJsonArray>

#include <cmath>

namespace ProbeSummary {

namespace {

using namespace Catalogue;

// The key under which a run that reached nothing gives its reason.
constexpr char FAILURE_KEY[] = "failure";

// Whether a result type name is that of the test type with the code.
bool is(const QString &type, const char *code)
{
    return type == resultType(QLatin1String(code));
}

double number(const QJsonObject &d, const char *key)
{
    return d.value(QLatin1String(key)).toDouble();
}

QString text(const QJsonObject &d, const char *key)
{
    return d.value(QLatin1String(key)).toString();
}

bool isSuccess(const QJsonObject &d, const char *key)
{
    return text(d, key) == QLatin1String("SUCCESS");
}

QString figure(double value, int decimals = 1)
{
    return ReportText().number(value, decimals);
}

// The figure of a key, "-" where the run did not measure it: a phase that did not run is no zero.
QString measured(const QJsonObject &d, const char *key, int decimals = 1, double scale = 1)
{
    const QJsonValue value = d.value(QLatin1String(key));
    return value.isDouble() ? figure(value.toDouble() * scale, decimals) : QStringLiteral("-");
}

// A whole-millisecond figure of a run that got answers: 0 there means under a millisecond.
QString wholeMilliseconds(double value)
{
    return value < 0.5 ? QStringLiteral("<1") : figure(value, 0);
}

// A hop answered when it has an address; "attained" is true for the silent ones as well.
bool answered(const QJsonValue &node)
{
    const QString address = node.toObject().value(QStringLiteral("node_address")).toString();
    return !address.isEmpty() && address != QLatin1String("*");
}

// The trace got an answer from its destination itself, as its last hop.
bool reachedDestination(const QJsonObject &d)
{
    const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
    if (nodes.isEmpty() || !answered(nodes.last()))
        return false;
    const QString destination = text(d, "destination");
    return destination.isEmpty()
        || nodes.last().toObject().value(QStringLiteral("node_address")).toString() == destination;
}

// The verdict's rows that come from this result type.
QStringList verdictKeys(const QString &type)
{
    if (is(type, TST_UDPSTREAM))
        return {QStringLiteral("call_down"), QStringLiteral("call_up")};
    if (is(type, TST_NATBINDINGTIMEOUT))
        return {QStringLiteral("nat_binding")};
    if (is(type, TST_SIPALG))
        return {QStringLiteral("sip_alg")};
    if (is(type, TST_TCP))
        return {QStringLiteral("tcp")};
    if (is(type, TST_DNS))
        return {QStringLiteral("dns")};
    if (is(type, TST_BANDWIDTH))
        return {QStringLiteral("capacity")};
    if (is(type, TST_LOADEDLATENCY))
        return {QStringLiteral("loaded_latency")};
    return {};
}

// A reason of a run that reached nothing, in words.
QString failureText(const QString &failure)
{
    if (failure == QLatin1String("no_answer"))
        return QStringLiteral("the server stayed silent");
    if (failure == QLatin1String("refused"))
        return QStringLiteral("the port was closed (port unreachable or reset)");
    if (failure == QLatin1String("unreachable"))
        return QStringLiteral("the server could not be reached (no route, nothing could be sent)");
    if (failure == QLatin1String("server_busy"))
        return QStringLiteral("the test server was busy");
    if (failure == QLatin1String("partial"))
        return QStringLiteral("only some phases ran");
    return QStringLiteral("reached nothing");
}

// A phase's rate, or, where it reached the rate the run asked for, that rate as the least the line
// carries; empty for a phase that did not run.
QString rate(const QJsonObject &d, const char *key, const char *ceilingKey = nullptr)
{
    const QJsonValue value = d.value(QLatin1String(key));
    if (!value.isDouble())
        return QString();
    if (!ceilingKey || !d.value(QLatin1String(ceilingKey)).toBool())
        return QStringLiteral("%1 Mbit/s").arg(figure(value.toDouble(), 2));
    const double nominal = number(d, "nominal_rate");
    return QStringLiteral("at least %1 Mbit/s (the test's ceiling)")
        .arg(figure(nominal > 0 ? nominal : value.toDouble(), 2));
}

QString bandwidthLine(const QJsonObject &d)
{
    QStringList alone;
    const QString up = rate(d, "up_upstream_bandwidth_avg", "upload_ceiling_reached");
    if (!up.isEmpty())
        alone.append(QStringLiteral("%1 up").arg(up));
    const QString down = rate(d, "down_downstream_bandwidth_avg", "download_ceiling_reached");
    if (!down.isEmpty())
        alone.append(QStringLiteral("%1 down").arg(down));
    QStringList parts;
    if (!alone.isEmpty())
        parts.append(alone.join(QStringLiteral(", ")));
    const QString bothUp = rate(d, "simultaneous_upstream_bandwidth_avg");
    const QString bothDown = rate(d, "simultaneous_downstream_bandwidth_avg");
    if (!bothUp.isEmpty() || !bothDown.isEmpty()) {
        parts.append(QStringLiteral("both at once %1 up, %2 down")
                         .arg(bothUp.isEmpty() ? QStringLiteral("-") : bothUp,
                             bothDown.isEmpty() ? QStringLiteral("-") : bothDown));
    }
    return parts.isEmpty() ? QStringLiteral("no phase measured") : parts.join(QStringLiteral("; "));
}

// The stream's jitter per direction. The RFC 3550 figures where the run has them, for both
// directions alike; an older document's two keys are different statistics, each named.
QString jitterText(const QJsonObject &d)
{
    if (d.contains(QLatin1String("downstream_jitter_rfc3550"))
        || d.contains(QLatin1String("upstream_jitter_rfc3550"))) {
        return QStringLiteral("jitter (RFC 3550) %1 / %2 ms")
            .arg(measured(d, "downstream_jitter_rfc3550", 3),
                measured(d, "upstream_jitter_rfc3550", 3));
    }
    return QStringLiteral("jitter %1 ms (standard deviation of arrival gaps) / %2 ms (RFC 3550)")
        .arg(measured(d, "downstream_jitter", 3), measured(d, "upstream_jitter", 3));
}

// One transport's SIP ALG finding: the keys of the UDP run, or those of the TCP run ("tcp_").
QString sipLine(const QJsonObject &d, const QString &transport, const QString &prefix)
{
    const auto altered = [&d, &prefix](const char *key) {
        const QJsonValue value = d.value(prefix + QLatin1String(key));
        return !value.isBool() ? QStringLiteral("not compared")
            : value.toBool()   ? QStringLiteral("altered")
                               : QStringLiteral("not altered");
    };
    const QString failure = d.value(prefix + QLatin1String(FAILURE_KEY)).toString();
    if (failure.isEmpty()) {
        return QStringLiteral("%1: INVITE %2, 200 OK %3")
            .arg(transport, altered("invite_altered"), altered("ok_altered"));
    }
    QString line
        = QStringLiteral("%1: no report: %2 (%3)").arg(transport, failureText(failure), failure);
    if (d.value(prefix + QLatin1String("ok_altered")).isBool())
        line += QStringLiteral("; 200 OK %1").arg(altered("ok_altered"));
    return line;
}

// The TCP run reported, whatever became of the UDP one.
bool sipTcpReported(const QJsonObject &d)
{
    return d.value(QStringLiteral("tcp_invite_altered")).isBool();
}

QString levelMark(Verdict::Level level)
{
    switch (level) {
    case Verdict::Level::Good:
        return QStringLiteral("ok     ");
    case Verdict::Level::Warning:
        return QStringLiteral("check  ");
    case Verdict::Level::Bad:
        return QStringLiteral("problem");
    case Verdict::Level::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

} // namespace

bool reachedServer(const QString &type, const QJsonObject &d)
{
    // The SIP server reached over TCP was reached, though the UDP run's "failure" says why
    // that one reached nothing.
    if (is(type, TST_SIPALG) && sipTcpReported(d))
        return true;
    // The run says so itself; the rules below read the results of runs that do not.
    if (d.contains(QLatin1String(FAILURE_KEY)))
        return false;
    if (is(type, TST_ICMPPING) || is(type, TST_UDPPING))
        return number(d, "received_count") > 0;
    if (is(type, TST_TRACEROUTE))
        return reachedDestination(d);
    if (is(type, TST_REVERSETRACEROUTE))
        return !d.value(QStringLiteral("nodes")).toArray().isEmpty();
    if (is(type, TST_DNS))
        return isSuccess(d, "a_lookup_status") || isSuccess(d, "srv_lookup_status");
    if (is(type, TST_TCP))
        return isSuccess(d, "status");
    if (is(type, TST_NATBINDINGTIMEOUT))
        return number(d, "nat_binding_timeout") > 0;
    if (is(type, TST_NATBINDINSTRESS))
        return number(d, "nat_bindings_confirmed") > 0;
    if (is(type, TST_SIPALG))
        return !text(d, "received_invite").isEmpty() || !text(d, "received_200OK").isEmpty();
    if (is(type, TST_UDPSTREAM))
        return d.contains(QStringLiteral("downstream_jitter"))
            || d.contains(QStringLiteral("upstream_jitter"));
    if (is(type, TST_BANDWIDTH)) {
        for (const char *key : {"up_upstream_bandwidth_avg", "down_downstream_bandwidth_avg",
                 "simultaneous_upstream_bandwidth_avg", "simultaneous_downstream_bandwidth_avg"}) {
            if (number(d, key) > 0)
                return true;
        }
        return false;
    }
    if (is(type, TST_NETINFO)) {
        const QString local = text(d, "local_ip");
        return !local.isEmpty() && local != QLatin1String("error");
    }
    // A type this tool does not know yet: the run ended well, and that is all it can say.
    return true;
}

QString milliseconds(double value)
{
    const int decimals = value >= 100 ? 0 : value >= 10 ? 1 : value >= 1 ? 2 : 3;
    const QString text = figure(value, decimals);
    return value > 0 && text == QLatin1String("0") ? QStringLiteral("<0.001") : text;
}

QStringList figures(const QString &type, const QJsonObject &d)
{
    QStringList out;
    if (is(type, TST_ICMPPING) || is(type, TST_UDPPING)) {
        const double received = number(d, "received_count");
        const QString sent = figure(number(d, "transmitted_count"), 0);
        if (received <= 0) {
            out.append(QStringLiteral("no answer: 0 of %1 back").arg(sent));
        } else {
            out.append(
                QStringLiteral("%1 of %2 back, loss %3 %, round trip %4 ms (min %5, max %6)")
                    .arg(figure(received, 0), sent, figure(number(d, "loss_ratio") * 100),
                        milliseconds(number(d, "rtt_avg")), wholeMilliseconds(number(d, "rtt_min")),
                        wholeMilliseconds(number(d, "rtt_max"))));
        }
    } else if (is(type, TST_TRACEROUTE) || is(type, TST_REVERSETRACEROUTE)) {
        const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
        int answers = 0;
        for (const QJsonValue &node : nodes)
            answers += answered(node) ? 1 : 0;
        out.append(QStringLiteral("%1 hops, %2 answered").arg(nodes.size()).arg(answers));
        if (is(type, TST_TRACEROUTE) && !reachedDestination(d)) {
            out.append(QStringLiteral("not reached: %1 did not answer")
                           .arg(text(d, "destination").isEmpty() ? QStringLiteral("the destination")
                                                                 : text(d, "destination")));
        }
        for (int i = nodes.size() - 1; i >= 0; --i) {
            if (!answered(nodes.at(i)))
                continue;
            const QJsonObject last = nodes.at(i).toObject();
            out.append(QStringLiteral("last answer from hop %1, %2, %3 ms")
                           .arg(last.value(QStringLiteral("depth")).toInt())
                           .arg(last.value(QStringLiteral("node_address")).toString(),
                               milliseconds(last.value(QStringLiteral("rtt")).toDouble())));
            break;
        }
    } else if (is(type, TST_NETINFO)) {
        // The survey writes "error" for what it could not learn.
        const auto known = [&d](const char *key) {
            const QString value = text(d, key);
            return value.isEmpty() || value == QLatin1String("error") ? QStringLiteral("unknown")
                                                                      : value;
        };
        out.append(QStringLiteral("local %1 (%2), gateway %3 (%4)")
                       .arg(known("local_ip"), known("local_mac"), known("gateway_ip"),
                           known("gateway_mac")));
    } else if (is(type, TST_NATBINDINSTRESS)) {
        out.append(QStringLiteral("%1 of %2 bindings kept")
                       .arg(figure(number(d, "nat_bindings_confirmed"), 0),
                           figure(number(d, "nat_bindings_tested"), 0)));
    } else if (is(type, TST_BANDWIDTH)) {
        out.append(bandwidthLine(d));
    } else if (is(type, TST_UDPSTREAM)) {
        out.append(QStringLiteral("round trip %1 ms; %2; loss %3 / %4 % (down / up)")
                       .arg(measured(d, "rtt_avg", 3), jitterText(d),
                           measured(d, "downstream_packet_loss_ratio", 2, 100),
                           measured(d, "upstream_packet_loss_ratio", 2, 100)));
    } else if (is(type, TST_SIPALG)) {
        out.append(sipLine(d, QStringLiteral("UDP"), QString()));
        // A document without a TCP run has none of its keys.
        if (d.contains(QStringLiteral("tcp_original_invite"))
            || d.contains(QStringLiteral("tcp_failure")))
            out.append(sipLine(d, QStringLiteral("TCP"), QStringLiteral("tcp_")));
    }
    return out;
}

QStringList lines(const QString &type, const QJsonObject &d)
{
    QStringList out;
    const QString failure = text(d, FAILURE_KEY);
    if (!failure.isEmpty() && !reachedServer(type, d))
        out.append(QStringLiteral("failure: %1 (%2)").arg(failureText(failure), failure));
    out += figures(type, d);

    const QStringList keys = verdictKeys(type);
    if (keys.isEmpty())
        return out;
    // The calls a line carries come from the upload and the download phase alone: a run asked
    // to leave one out (--direction) has no verdict, and no "not measured" either.
    if (is(type, TST_BANDWIDTH) && failure.isEmpty()
        && !(d.contains(QLatin1String("up_upstream_bandwidth_avg"))
            && d.contains(QLatin1String("down_downstream_bandwidth_avg"))))
        return out;
    const Verdict::Result verdict
        = Verdict::evaluate({{type, d}}, *Verdict::codec(QString()), ReportText());
    for (const Verdict::Row &row : verdict.rows) {
        if (!keys.contains(row.key))
            continue;
        out.append(QStringLiteral("%1 %2: %3").arg(levelMark(row.level), row.title, row.figure));
        if (!row.advice.isEmpty())
            out.append(QStringLiteral("        %1").arg(row.advice));
    }
    return out;
}

} // namespace ProbeSummary
