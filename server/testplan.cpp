/*
 * Turns the list of destinations into ordered lists of planned tests, without running or enqueuing
 * any. Pelm walks a list from front to back and hands over each entry, so the order of the append
 * calls is the order of enqueuing. The periodic battery is enqueued whole with the priorities
 * given here, while the in-depth set is filtered entry by entry for what is due.
 */
#include "testplan.h"

#include "catalogue.h"

namespace TestPlan {

namespace {

constexpr int PRIORITY_NORMAL = 2;
constexpr int PRIORITY_STREAMS = 3;

// The finished string is also part of the last-success key and of the search for duplicates in
// Pelm, so another format would make tests that have succeeded look due again.
QString withArgument(const QString &ip, const QString &argument)
{
    return QStringLiteral("%1 %2").arg(ip, argument);
}

} // namespace

QVector<PlannedTest> periodicBattery(const QVector<TestDestination> &destinations)
{
    QVector<PlannedTest> plan {
        {QLatin1String(Catalogue::TST_NETINFO), QString(), PRIORITY_NORMAL},
        {QLatin1String(Catalogue::TST_DNS), QString(), PRIORITY_NORMAL},
    };
    // Separate loops group the tests by kind: for destinations A and B the order is stream A,
    // stream B, ping A, ping B, traceroute A, traceroute B.
    for (const TestDestination &destination : destinations)
        plan.append({QLatin1String(Catalogue::TST_UDPSTREAM),
            withArgument(destination.ip, QStringLiteral("1")), PRIORITY_STREAMS});
    for (const TestDestination &destination : destinations)
        plan.append({QLatin1String(Catalogue::TST_UDPPING),
            withArgument(destination.ip, QString::number(UDP_PING_PORT)), PRIORITY_STREAMS});
    for (const TestDestination &destination : destinations)
        plan.append({QLatin1String(Catalogue::TST_TRACEROUTE), destination.ip, PRIORITY_NORMAL});
    return plan;
}

// Gives 2 entries without destinations, otherwise 4 plus 10 for each destination: 24 for two.
QVector<PlannedTest> inDepthSet(
    const QVector<TestDestination> &destinations, quint64 stressClock, quint64 timeoutClock)
{
    QVector<PlannedTest> plan {
        {QLatin1String(Catalogue::TST_DNS), QString(), PRIORITY_NORMAL},
        {QLatin1String(Catalogue::TST_NETINFO), QString(), PRIORITY_NORMAL},
    };
    for (const TestDestination &destination : destinations) {
        plan.append({QLatin1String(Catalogue::TST_UDPPING),
            withArgument(destination.ip, QString::number(UDP_PING_PORT)), PRIORITY_NORMAL});
        // A second ping that differs in its port argument, so its due date is kept apart from the
        // first one's.
        plan.append({QLatin1String(Catalogue::TST_UDPPING),
            withArgument(destination.ip, QStringLiteral("69")), PRIORITY_NORMAL});
        plan.append({QLatin1String(Catalogue::TST_ICMPPING), destination.ip, PRIORITY_NORMAL});
    }
    for (const TestDestination &destination : destinations) {
        plan.append({QLatin1String(Catalogue::TST_TRACEROUTE), destination.ip, PRIORITY_NORMAL});
        plan.append({QLatin1String(Catalogue::TST_SIPALG), destination.ip, PRIORITY_NORMAL});
        for (const char *port : {"80", "443", "1443"})
            plan.append({QLatin1String(Catalogue::TST_TCP),
                withArgument(destination.ip, QLatin1String(port)), PRIORITY_NORMAL});
    }
    // With an empty list the remainder below would divide by zero.
    if (!destinations.isEmpty()) {
        const auto count = quint64(destinations.size());
        // The remainder is taken in 64 bits and narrowed afterwards, since a clock in milliseconds
        // does not fit an int. With 3 destinations, 1700000000000 leaves 2 and picks the third.
        // Due dates include the address, so a success here leaves the other destinations due.
        plan.append({QLatin1String(Catalogue::TST_NATBINDINSTRESS),
            destinations.at(int(stressClock % count)).ip, PRIORITY_NORMAL});
        // Has its own reading, but equal readings pick the same destination for both tests.
        plan.append({QLatin1String(Catalogue::TST_NATBINDINGTIMEOUT),
            destinations.at(int(timeoutClock % count)).ip, PRIORITY_NORMAL});
    }
    for (const TestDestination &destination : destinations) {
        plan.append({QLatin1String(Catalogue::TST_UDPSTREAM),
            withArgument(destination.ip, QStringLiteral("5")), PRIORITY_NORMAL});
        plan.append({QLatin1String(Catalogue::TST_BANDWIDTH), destination.ip, PRIORITY_NORMAL});
    }
    return plan;
}

} // namespace TestPlan
