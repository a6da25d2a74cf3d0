#include "probesummary.h"

#include "verdict.h"

#include <QJsonArray>

#include <cmath>

namespace ProbeSummary {

namespace {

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
    if (type == QLatin1String("udpstream"))
        return {QStringLiteral("call_down"), QStringLiteral("call_up")};
    if (type == QLatin1String("natbindingtimeout"))
        return {QStringLiteral("nat_binding")};
    if (type == QLatin1String("sipalg"))
        return {QStringLiteral("sip_alg")};
    if (type == QLatin1String("tcp"))
        return {QStringLiteral("tcp")};
    if (type == QLatin1String("dns"))
        return {QStringLiteral("dns")};
    if (type == QLatin1String("bandwidth"))
        return {QStringLiteral("capacity")};
    if (type == QLatin1String("loadedlatency"))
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
    if (type == QLatin1String("icmpping") || type == QLatin1String("udpping"))
        return number(d, "received_count") > 0;
    if (type == QLatin1String("traceroute")) {
        const QJsonArray nodes = d.value(QStringLiteral("nodes")).toArray();
        return !nodes.isEmpty()
            && nodes.last().toObject().value(QStringLiteral("attained")).toBool();
    }
    if (type == QLatin1String("reversetraceroute"))
        return !d.value(QStringLiteral("nodes")).toArray().isEmpty();
    if (type == QLatin1String("dns"))
        return isSuccess(d, "a_lookup_status") || isSuccess(d, "srv_lookup_status");
    if (type == QLatin1String("tcp"))
        return isSuccess(d, "status");
    if (type == QLatin1String("natbindingtimeout"))
        return number(d, "nat_binding_timeout") > 0;
    if (type == QLatin1String("natbindingstress"))
        return number(d, "nat_bindings_confirmed") > 0;
    if (type == QLatin1String("sipalg"))
        return !text(d, "received_invite").isEmpty() || !text(d, "received_200OK").isEmpty();
    if (type == QLatin1String("udpstream"))
        return d.contains(QStringLiteral("downstream_jitter"))
            || d.contains(QStringLiteral("upstream_jitter"));
    if (type == QLatin1String("bandwidth")) {
        for (const char *key : {"up_upstream_bandwidth_avg", "down_downstream_bandwidth_avg",
                 "simultaneous_upstream_bandwidth_avg", "simultaneous_downstream_bandwidth_avg"}) {
            if (number(d, key) > 0)
                return true;
        }
        return false;
    }
    if (type == QLatin1String("netinfo")) {
        const QString local = text(d, "local_ip");
        return !local.isEmpty() && local != QLatin1String("error");
    }
    // A type this tool does not know yet: the run ended well, and that is all it can say.
    return true;
}

QStringList lines(const QString &type, const QJsonObject &d)
{
    QStringList out;
    if (type == QLatin1String("icmpping") || type == QLatin1String("udpping")) {
        out.append(QStringLiteral("%1 of %2 back, loss %3 %, round trip %4 ms (%5–%6)")
                       .arg(figure(number(d, "received_count"), 0),
                           figure(number(d, "transmitted_count"), 0),
                           figure(number(d, "loss_ratio") * 100), figure(number(d, "rtt_avg")),
                           figure(number(d, "rtt_min")), figure(number(d, "rtt_max"))));
    } else if (type == QLatin1String("traceroute") || type == QLatin1String("reversetraceroute")) {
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
    } else if (type == QLatin1String("netinfo")) {
        // The survey writes "error" for what it could not learn.
        const auto known = [&d](const char *key) {
            const QString value = text(d, key);
            return value.isEmpty() || value == QLatin1String("error") ? QStringLiteral("unknown")
                                                                      : value;
        };
        out.append(QStringLiteral("local %1 (%2), gateway %3 (%4)")
                       .arg(known("local_ip"), known("local_mac"), known("gateway_ip"),
                           known("gateway_mac")));
    } else if (type == QLatin1String("natbindingstress")) {
        out.append(QStringLiteral("%1 of %2 bindings kept")
                       .arg(figure(number(d, "nat_bindings_confirmed"), 0),
                           figure(number(d, "nat_bindings_tested"), 0)));
    } else if (type == QLatin1String("bandwidth")) {
        out.append(QStringLiteral("%1 Mbit/s up, %2 Mbit/s down; both at once %3 up, %4 down")
                       .arg(figure(number(d, "up_upstream_bandwidth_avg"), 2),
                           figure(number(d, "down_downstream_bandwidth_avg"), 2),
                           figure(number(d, "simultaneous_upstream_bandwidth_avg"), 2),
                           figure(number(d, "simultaneous_downstream_bandwidth_avg"), 2)));
    } else if (type == QLatin1String("udpstream")) {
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
