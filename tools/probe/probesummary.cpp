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
        return QStringLiteral("the server refused the test: it is at its limits");
    if (failure == QLatin1String("partial"))
        return QStringLiteral("only some phases ran");
    return QStringLiteral("reached nothing");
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
    // The run says so itself; the rules below read the results of runs that do not.
    if (d.contains(QLatin1String(FAILURE_KEY)))
        return false;
    if (is(type, TST_ICMPPING) || is(type, TST_UDPPING))
        return number(d, "received_count") > 0;
    if (is(type, TST_TRACEROUTE)) {
        const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
        return !nodes.isEmpty()
            && nodes.last().toObject().value(QStringLiteral("attained")).toBool();
    }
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

QStringList lines(const QString &type, const QJsonObject &d)
{
    QStringList out;
    const QString failure = text(d, FAILURE_KEY);
    if (!failure.isEmpty())
        out.append(QStringLiteral("failure: %1 (%2)").arg(failureText(failure), failure));
    if (is(type, TST_ICMPPING) || is(type, TST_UDPPING)) {
        out.append(QStringLiteral("%1 of %2 back, loss %3 %, round trip %4 ms (%5–%6)")
                       .arg(figure(number(d, "received_count"), 0),
                           figure(number(d, "transmitted_count"), 0),
                           figure(number(d, "loss_ratio") * 100), figure(number(d, "rtt_avg")),
                           figure(number(d, "rtt_min")), figure(number(d, "rtt_max"))));
    } else if (is(type, TST_TRACEROUTE) || is(type, TST_REVERSETRACEROUTE)) {
        const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
        int answered = 0;
        for (const QJsonValue &node : nodes)
            answered += node.toObject().value(QStringLiteral("attained")).toBool() ? 1 : 0;
        out.append(QStringLiteral("%1 hops, %2 answered").arg(nodes.size()).arg(answered));
        if (!nodes.isEmpty()) {
            const QJsonObject last = nodes.last().toObject();
            out.append(QStringLiteral("last hop %1, %2 ms")
                           .arg(last.value(QStringLiteral("node_address")).toString(),
                               figure(last.value(QStringLiteral("rtt")).toDouble())));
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
        out.append(QStringLiteral("%1 Mbit/s up, %2 Mbit/s down; both at once %3 up, %4 down")
                       .arg(measured(d, "up_upstream_bandwidth_avg", 2),
                           measured(d, "down_downstream_bandwidth_avg", 2),
                           measured(d, "simultaneous_upstream_bandwidth_avg", 2),
                           measured(d, "simultaneous_downstream_bandwidth_avg", 2)));
    } else if (is(type, TST_UDPSTREAM)) {
        out.append(QStringLiteral("round trip %1 ms; jitter %2 / %3 ms; loss %4 / %5 % (down / up)")
                       .arg(measured(d, "rtt_avg"), measured(d, "downstream_jitter"),
                           measured(d, "upstream_jitter"),
                           measured(d, "downstream_packet_loss_ratio", 2, 100),
                           measured(d, "upstream_packet_loss_ratio", 2, 100)));
    }

    const QStringList keys = verdictKeys(type);
    if (keys.isEmpty())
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
