#include "probesummary.h"

#include "catalogue.h"
#include "verdict.h"

#include <QJsonArray>

#include <cmath>

namespace ProbeSummary {

namespace {

using namespace Catalogue;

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
                       .arg(figure(number(d, "up_upstream_bandwidth_avg"), 2),
                           figure(number(d, "down_downstream_bandwidth_avg"), 2),
                           figure(number(d, "simultaneous_upstream_bandwidth_avg"), 2),
                           figure(number(d, "simultaneous_downstream_bandwidth_avg"), 2)));
    } else if (is(type, TST_UDPSTREAM)) {
        out.append(QStringLiteral("round trip %1 ms; jitter %2 / %3 ms; loss %4 / %5 % (down / up)")
                       .arg(figure(number(d, "rtt_avg")), figure(number(d, "downstream_jitter")),
                           figure(number(d, "upstream_jitter")),
                           figure(number(d, "downstream_packet_loss_ratio") * 100, 2),
                           figure(number(d, "upstream_packet_loss_ratio") * 100, 2)));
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
