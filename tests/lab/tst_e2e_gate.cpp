// The daemon in the lab's home against the lab's provider and test server: the kill switch
// holds it, and once released it wakes, announces itself and runs its battery.
#include "labagent.h"
#include "labnetwork.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// What each result of the battery must carry around the test's own keys; empty when all is
// right, else what is wrong.
QStringList envelopeProblems(const QJsonObject &document, const QString &systemCode,
    const QDateTime &notBefore, int priority, const QString &destinationName)
{
    // Problems are gathered instead of returned at the first one, so a single failing run names
    // each key that is wrong.
    QStringList problems;
    const auto expect = [&](bool ok, const QString &what) {
        if (!ok)
            problems << what;
    };
    expect(document.value(QStringLiteral("system_test_code")).toString() == systemCode,
        QStringLiteral("system_test_code"));
    // The length test goes with the parse because QUuid also reads the braced form: 32 hex digits
    // and 4 hyphens make 36 characters, while braces would make 38. An absent key reads as an
    // empty string and fails on length.
    const QString testCode = document.value(QStringLiteral("test_code")).toString();
    expect(testCode.size() == 36 && !QUuid::fromString(testCode).isNull(),
        QStringLiteral("test_code ") + testCode);
    // The Z is required because a stamp without a zone would be read as local time. The second of
    // slack at the lower end covers stamps in whole seconds: a daemon started at 12:00:00.700 may
    // write 12:00:00, which is before notBefore but after 11:59:59.700.
    const QString stamp = document.value(QStringLiteral("timestamp")).toString();
    const QDateTime time = QDateTime::fromString(stamp, Qt::ISODate);
    expect(stamp.endsWith(QLatin1Char('Z')) && time.isValid() && time >= notBefore.addSecs(-1)
            && time <= QDateTime::currentDateTimeUtc().addSecs(1),
        QStringLiteral("timestamp ") + stamp);
    expect(document.value(QStringLiteral("client_version")).toString() == QLatin1String("2.7.3"),
        QStringLiteral("client_version"));
    // isString() has to be asked separately, since toString() gives an empty string for an absent
    // key as well.
    expect(document.value(QStringLiteral("test_note")).isString()
            && document.value(QStringLiteral("test_note")).toString().isEmpty(),
        QStringLiteral("test_note"));
    const QJsonObject stats = document.value(QStringLiteral("test_stats")).toObject();
    expect(stats.value(QStringLiteral("priority")).toInt() == priority,
        QStringLiteral("test_stats.priority %1")
            .arg(stats.value(QStringLiteral("priority")).toInt()));
    // The default of -1 makes an absent or non-numeric time fail; with the usual default of 0 it
    // would pass as a valid duration.
    expect(stats.value(QStringLiteral("queue_time_ms")).toDouble(-1) >= 0,
        QStringLiteral("test_stats.queue_time_ms"));
    expect(stats.value(QStringLiteral("elapsed_time_ms")).toDouble(-1) >= 0,
        QStringLiteral("test_stats.elapsed_time_ms"));
    // Without a destination the key must be absent altogether; an empty destination_name counts as
    // a problem too.
    if (destinationName.isEmpty())
        expect(!document.contains(QStringLiteral("destination_name")),
            QStringLiteral("destination_name present"));
    else
        expect(document.value(QStringLiteral("destination_name")).toString() == destinationName,
            QStringLiteral("destination_name"));
    return problems;
}

// True for an empty log as well, so it says something only once the switch checks are known to
// have been logged; the caller waits for both of them first.
bool onlyKillSwitchChecks(const QStringList &log)
{
    for (const QString &line : log) {
        if (!line.contains(QStringLiteral(" GET /pelkillswitch/")))
            return false;
    }
    return true;
}

// Index of the first line containing text, or -1. The log is taken to be in order of arrival, so
// comparing two indexes compares two moments.
int firstLine(const QStringList &log, const QString &text)
{
    for (int i = 0; i < log.size(); ++i) {
        if (log.at(i).contains(text))
            return i;
    }
    return -1;
}

} // namespace

// Each test stages its own lab under its own name and network number (91 and 92), so neither sees
// the other's requests, counters or results.
class TestE2eGate final : public QObject
{
    Q_OBJECT

private slots:
    void engagedFromTheStartNothingHappens();
    void releasedFromTheStartTheBatteryArrives();
};

// Proves an absence, so it first waits for a sign of life (both switch checks answered) and then
// watches for a while. Silence alone would also be what a daemon that never started produces.
void TestE2eGate::engagedFromTheStartNothingHappens()
{
    // The order of the locals matters: they are destroyed in reverse, so the agent goes first,
    // then its home directory, then the network it ran in. This also holds when a failed check
    // returns early.
    LabNetwork lab(QStringLiteral("gk"), 91);
    QVERIFY2(lab.up(), lab.lastOutput().constData());
    // The switch is engaged before the agent starts, so that even its first check meets it. The
    // reply is searched to confirm the new state before anything relies on it.
    QVERIFY(lab.provider(QStringLiteral("PUT"), QStringLiteral("/admin/killswitch/killall"))
                .out.contains("\"killall\":true"));
    QVERIFY(lab.set({})); // counters from zero
    QTemporaryDir home;
    LabAgent agent(lab, home.path());
    QVERIFY(agent.start());

    // It asks both switches, is told to hold by one ...
    QTRY_VERIFY_WITH_TIMEOUT(firstLine(ProviderAdmin::requestLog(lab),
                                 QStringLiteral("GET /pelkillswitch/killall -> 200"))
            >= 0,
        20000);
    QTRY_VERIFY_WITH_TIMEOUT(
        firstLine(ProviderAdmin::requestLog(lab),
            QStringLiteral("GET /pelkillswitch/%1 -> 404").arg(agent.systemCode()))
            >= 0,
        20000);
    // ... and then does nothing: no poll, no mapping, no destinations, no result, and not a
    // packet of a test crosses the router (the switch checks are all it sends).
    const auto quiet = [&] {
        // Each packet counted towards the outside must also be counted as one to the provider: 40
        // and 40 is quiet, 41 and 40 means that something else was sent.
        return onlyKillSwitchChecks(ProviderAdmin::requestLog(lab))
            && lab.counter(QStringLiteral("up_packets"))
            == lab.counter(QStringLiteral("up_provider"))
            && lab.counter(QStringLiteral("up_dns")) == 0;
    };
    // The outcome is stored and asserted only after the summary line, so the counters and the log
    // are printed for a failing run too.
    const bool stayedQuiet = keepsHolding(quiet, 10000);
    qInfo("TRUTH gate engaged: staged killall engaged, agent sent %lld packets besides %lld to the "
          "provider, "
          "%lld lookups, provider log %s",
        lab.counter(QStringLiteral("up_packets")) - lab.counter(QStringLiteral("up_provider")),
        lab.counter(QStringLiteral("up_provider")), lab.counter(QStringLiteral("up_dns")),
        qPrintable(ProviderAdmin::requestLog(lab).join(QStringLiteral(" | "))));
    QVERIFY2(stayedQuiet, qPrintable(ProviderAdmin::requestLog(lab).join(QLatin1Char('\n'))));
    // A daemon that had crashed would be just as quiet, so it must still be alive for the silence
    // to count.
    QVERIFY2(agent.isRunning(), agent.output().constData());
    QCOMPARE(ProviderAdmin::results(lab, agent.systemCode()).size(), 0);
    QCOMPARE(ProviderAdmin::get(lab, QStringLiteral("/admin/probes"))
                 .value(QStringLiteral("items"))
                 .toArray()
                 .size(),
        0);
    // The provider's lists can't show a result that was made but not delivered; the outbox would.
    QCOMPARE(agent.outbox().size(), 0);
}

void TestE2eGate::releasedFromTheStartTheBatteryArrives()
{
    LabNetwork lab(QStringLiteral("gr"), 92);
    QVERIFY2(lab.up(), lab.lastOutput().constData());
    QTemporaryDir home;
    LabAgent agent(lab, home.path());
    // Taken before the start, so it is a lower bound for the timestamp of every result checked
    // below.
    const QDateTime started = QDateTime::currentDateTimeUtc();
    QVERIFY(agent.start());
    const QString code = agent.systemCode();

    // It wakes: the mapping of its system code arrives and it fetches the destinations.
    QJsonObject probe;
    // Each try assigns a fresh reply to probe, and the last one is used afterwards. Both
    // conditions are needed: an absent key gives an undefined value, for which isNull() is false,
    // so an empty reply would otherwise pass as a mapping.
    QTRY_VERIFY_WITH_TIMEOUT(
        !(probe = ProviderAdmin::get(lab, QStringLiteral("/admin/probes/") + code))
                .value(QStringLiteral("lastMapping"))
                .isNull()
            && probe.contains(QStringLiteral("lastMapping")),
        20000);
    const QJsonObject mapping = probe.value(QStringLiteral("mapping")).toObject();
    QCOMPARE(mapping.value(QStringLiteral("system_test_code")).toString(), code);
    // Upper-case hex in two groups of four: 1A2F-09BC matches, 1a2f-09bc does not.
    QVERIFY2(QRegularExpression(QStringLiteral("^[0-9A-F]{4}-[0-9A-F]{4}$"))
                 .match(mapping.value(QStringLiteral("system_test_code_hash")).toString())
                 .hasMatch(),
        qPrintable(mapping.value(QStringLiteral("system_test_code_hash")).toString()));
    QTRY_VERIFY_WITH_TIMEOUT(firstLine(ProviderAdmin::requestLog(lab),
                                 QStringLiteral("GET /korvoview/v2/targets -> 200"))
            >= 0,
        20000);

    // The battery: network information, DNS, and a UDP stream, a UDP ping and a traceroute
    // towards the one destination.
    const QStringList battery {QStringLiteral("dns"), QStringLiteral("netinfo"),
        QStringLiteral("traceroute"), QStringLiteral("udpping"), QStringLiteral("udpstream")};
    QJsonArray results;
    // Only the list of types is sorted, to match the alphabetical battery; results keeps the
    // provider's order. The lists must be equal, so a missing, extra or repeated type keeps the
    // wait going until it times out.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            results = ProviderAdmin::results(lab, code);
            QStringList types = ProviderAdmin::resultTypes(results);
            types.sort();
            return types == battery;
        }(),
        90000);
    qInfo(
        "TRUTH gate released: agent posted the mapping, fetched the destinations and delivered %s",
        qPrintable(ProviderAdmin::resultTypes(results).join(QStringLiteral(", "))));

    // The provider saw the wake-up in order: both switches, then mapping and destinations,
    // then results.
    const QStringList log = ProviderAdmin::requestLog(lab);
    const int released = qMax(firstLine(log, QStringLiteral("GET /pelkillswitch/killall -> 404")),
        firstLine(log, QStringLiteral("GET /pelkillswitch/%1 -> 404").arg(code)));
    const int mapped = firstLine(log, QStringLiteral("POST /korvoview/syscodehashmap/ -> 200"));
    const int targets = firstLine(log, QStringLiteral("GET /korvoview/v2/targets -> 200"));
    // The wait above ended with five results, so at(0) exists.
    const int firstResult = firstLine(log,
        QStringLiteral("POST /korvoview/")
            + results.at(0).toObject().value(QStringLiteral("type")).toString());
    // Mapping and destinations must each follow the release, but their order between themselves is
    // left open. A line that was not found is -1 and fails the comparison.
    QVERIFY2(released >= 0 && mapped > released && targets > released && firstResult > targets,
        qPrintable(log.join(QLatin1Char('\n'))));

    QSet<QString> testCodes;
    for (const QJsonValue &item : results) {
        const QString type = item.toObject().value(QStringLiteral("type")).toString();
        const QJsonObject document = item.toObject().value(QStringLiteral("document")).toObject();
        // The document itself decides which rule applies: one with a destination must name it, one
        // without must carry no name, which the empty string passed below demands.
        const bool towardsDestination = document.contains(QStringLiteral("destination"));
        const int priority
            = type == QLatin1String("udpping") || type == QLatin1String("udpstream") ? 3 : 2;
        const QStringList problems = envelopeProblems(document, code, started, priority,
            towardsDestination ? QStringLiteral("lab-server") : QString());
        QVERIFY2(problems.isEmpty(),
            qPrintable(type + QStringLiteral(": ") + problems.join(QStringLiteral(", "))));
        if (towardsDestination)
            QCOMPARE(document.value(QStringLiteral("destination")).toString(), lab.server());
        testCodes.insert(document.value(QStringLiteral("test_code")).toString());

        // and each one measured the lab
        if (type == QLatin1String("netinfo")) {
            QCOMPARE(document.value(QStringLiteral("local_ip")).toString(), lab.home());
            QCOMPARE(document.value(QStringLiteral("gateway_ip")).toString(), lab.routerInside());
        } else if (type == QLatin1String("dns")) {
            QCOMPARE(document.value(QStringLiteral("a_lookup_status")).toString(),
                QStringLiteral("SUCCESS"));
            QCOMPARE(document.value(QStringLiteral("srv_lookup_status")).toString(),
                QStringLiteral("SUCCESS"));
        } else if (type == QLatin1String("udpping")) {
            // An exact count: a single lost reply would give 249 and fail.
            QCOMPARE(document.value(QStringLiteral("received_count")).toInt(), 250);
        } else if (type == QLatin1String("udpstream")) {
            // Qt's fuzzy comparison of doubles is relative, so against 0.0 it leaves no tolerance
            // and even a ratio of 0.001 fails.
            QCOMPARE(
                document.value(QStringLiteral("downstream_packet_loss_ratio")).toDouble(), 0.0);
        } else if (type == QLatin1String("traceroute")) {
            // The two nodes are the router and the server behind it.
            QCOMPARE(document.value(QStringLiteral("nodes_count")).toInt(), 2);
        }
    }
    // A set drops duplicates, so five entries mean that no two results share a test code.
    QCOMPARE(testCodes.size(), battery.size());
    QVERIFY2(agent.isRunning(), agent.output().constData());
    QCOMPARE(agent.outbox().size(), 0);
}

// curl is what the provider calls run in the server namespace, and the battery includes a
// traceroute; without either tool the test is skipped, not failed.
PELM_LAB_TEST_MAIN(TestE2eGate, QStringLiteral("curl"), QStringLiteral("traceroute"))
#include "tst_e2e_gate.moc"
