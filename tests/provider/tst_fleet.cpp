/*
 * Tests the fleet view by posting results to a running pelm-provider and reading back
 * /admin/fleet.json, the HTML page and /metrics. FleetProvider holds the store's location and a
 * small address registry, so that the program can be stopped and started again on the same data.
 * Most tests post documents for fresh probe codes, then compare counts and shares with figures
 * worked out by hand. Two of them also open a ProviderStore in the test itself, to reach states
 * that a running server would pass through too fast. The last ones call the pure functions and
 * promtool without a server.
 */
#include "fleet.h"
#include "fleetnetwork.h"
#include "postgrescluster.h"
#include "providerprocess.h"
#include "providerstore.h"
#include "sqlconnection.h"

#include <QDateTime>
#include <QFile>
#include <QJsonArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// Each call stands for a probe, or a run, that the store has not seen.
QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A registry of our own, so that the test does not follow the IEEE's changes: a 36-bit block
// inside the 24-bit block the IEEE keeps for them, as the real files have it.
void writeRegistry(const QString &dir)
{
    // A failed QVERIFY returns from the lambda alone; the test is marked as failed, yet the calls
    // after it still run.
    const auto write = [&dir](const char *name, const QByteArray &rows) {
        QFile file(dir + QLatin1Char('/') + QLatin1String(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("Registry,Assignment,Organization Name,Organization Address\n" + rows);
    };
    // One vendor's name holds a comma, so a reader that splits rows without heeding quotes would
    // cut it short.
    write("oui.csv",
        "MA-L,F4BD9E,\"Cisco Systems, Inc\",80 West Tasman Drive San Jose CA US 94568 \n"
        "MA-L,70B3D5,IEEE Registration Authority,445 Hoes Lane Piscataway NJ US 08554 \n");
    write("mam.csv", "MA-M,208593B,IOG Products LLC,9737 LURLINE AVENUE CHATSWORTH CA US 91311 \n");
    write("oui36.csv", "MA-S,70B3D5F2F,TELEPLATFORMS,\"Polbina st., 3/1 Moscow  RU 109388 \"\n");
}

// A provider with a store the test can also reach directly (to set a probe's last contact back
// in time), the test's registry, and no cap on new probes per address.
class FleetProvider
{
public:
    // The registry and the database are made once, here and not in start(), which is what lets a
    // second start() find the data of the first.
    explicit FleetProvider(const QStringList &options = QStringList())
        : m_options(options)
    {
        writeRegistry(m_dir.path());
        m_database = providerTestsUsePostgres() ? PostgresCluster::shared().createDatabase()
                                                : m_dir.filePath(QStringLiteral("provider.sqlite"));
    }
    // A fresh program each time, on the same store.
    bool start()
    {
        // As --db is named, ProviderProcess adds no store of its own. A test's options come after
        // the common ones.
        m_provider = std::make_unique<ProviderProcess>(
            QStringList {QStringLiteral("--db"), m_database, QStringLiteral("--oui-dir"),
                m_dir.path(), QStringLiteral("--new-probes-per-hour"), QStringLiteral("0")}
            + m_options);
        return m_provider->start();
    }
    ProviderProcess &provider() { return *m_provider; }
    const QString &database() const { return m_database; }

    // Takes the document by value, as it adds the probe's code to it. A failed check ends this
    // helper and not the calling test, which goes on with the failure recorded.
    void post(const QString &type, const QString &code, QJsonObject document)
    {
        document.insert(QStringLiteral("system_test_code"), code);
        auto client = m_provider->client();
        const auto reply
            = call(*client, "POST", "/korvoview/" + type.toStdString() + "/", bodyOf(document));
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
    // The query begins with its question mark and must be percent-encoded already. A failed
    // request gives an empty object, so it shows up as zeros and empty texts in the comparisons
    // that follow.
    QJsonObject view(const std::string &query = std::string())
    {
        auto client = m_provider->client();
        return jsonOf(client->Get("/admin/fleet.json" + query));
    }
    // Moves the probe's last contact back.
    bool setLastContact(const QString &code, qint64 ms)
    {
        QString error;
        // A second connection to the store while the provider keeps running. Results posted later
        // would set the contact time anew, so tests post first and move the time afterwards.
        auto pool = SqlConnectionPool::open(m_database, &error);
        if (!pool)
            return false;
        SqlConnectionPool::Lease db = pool->acquire();
        return db && db->run("UPDATE probes SET last_contact_ms = ?1 WHERE code = ?2", {ms, code});
    }

private:
    QStringList m_options;
    QTemporaryDir m_dir;
    QString m_database;
    // Declared last, so it is destroyed before the temporary folder that holds its registry and
    // perhaps its database.
    std::unique_ptr<ProviderProcess> m_provider;
};

// Gives an empty object when no group has the name, which one test uses to show that a group is
// gone.
QJsonObject groupNamed(const QJsonObject &view, const QString &name)
{
    for (const QJsonValue &group : view.value("groups").toArray()) {
        if (group.toObject().value("name").toString() == name)
            return group.toObject();
    }
    return QJsonObject();
}

QJsonObject netinfo(const QString &mac)
{
    QJsonObject document {{"local_ip", "192.168.1.23"}, {"gateway_ip", "192.168.1.1"}};
    // A null text leaves the key out, while an empty one would still be written; the two are
    // different documents to the server.
    if (!mac.isNull())
        document.insert("gateway_mac", mac);
    return document;
}

} // namespace

// The fleet view on both stores: groupings by vendor and version, the keep-alive for a table of
// binding timeouts, silent probes, runs counted once, refusals, an upgraded store, the German
// page and the example alert rules; beside them the pure pieces (percentiles, registered
// domains, address blocks).
class TestFleet final : public QObject
{
    Q_OBJECT

private slots:
    void vendorGroups();
    void versionGroupsAndStates();
    void keepAlive_data();
    void keepAlive();
    void silentProbesOldestFirst();
    void runCountedOnce();
    void refusedCountedPerProbe();
    void summariesBuiltForAnOlderStore();
    void summaryLeftUndrawnDrawnAtStart();
    void summaryDrawnOnceResultsPause();
    void germanPage();
    void windowAndGroupingChecked_data();
    void windowAndGroupingChecked();
    void registeredDomain_data();
    void registeredDomain();
    void addressBlock_data();
    void addressBlock();
    void percentiles();
    void alertRulesAccepted();
};

void TestFleet::vendorGroups()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    const struct
    {
        const char *mac; // nullptr: the document names none
        const char *vendor;
    } lines[] = {
        {"f4:bd:9e:11:22:33", "Cisco Systems, Inc"}, // oui.csv
        {"20-85-93-B1-22-33", "IOG Products LLC"}, // mam.csv, hyphens and upper case
        {"70:b3:d5:f2:f1:23", "TELEPLATFORMS"}, // oui36.csv before its 24-bit block
        {"70:b3:d5:00:00:01", "IEEE Registration Authority"},
        {"02:00:5e:10:00:01", "unknown"}, // locally administered
        {"error", "unknown"}, // the agent found no MAC
        {nullptr, "unknown"}, {"f4:bd:9e:11:22", "unknown"}, // too short
    };
    // A null pointer becomes a null QString here, so that probe's document has no gateway_mac at
    // all.
    for (const auto &line : lines)
        fleet.post("netinfo", newCode(), netinfo(line.mac ? QLatin1String(line.mac) : QString()));
    // The latest network information decides: a probe behind a new router moves.
    const QString moved = newCode();
    fleet.post("netinfo", moved, netinfo("f4:bd:9e:00:00:01"));
    fleet.post("netinfo", moved, netinfo("20:85:93:b0:00:01"));

    const QJsonObject view = fleet.view("?by=vendor");
    QCOMPARE(view.value("by").toString(), QStringLiteral("vendor"));
    // Eight lines of the table and the probe that moved; its two documents count as one probe.
    QCOMPARE(view.value("all").toObject().value("probes").toInt(), 9);
    QMap<QString, int> expected;
    // The expected counts come from the table itself, so a line added there needs no change here,
    // though the total of 9 above does. Now they are unknown 4, IOG Products LLC 2 with the moved
    // probe, and 1 for each of the other three.
    for (const auto &line : lines)
        ++expected[QLatin1String(line.vendor)];
    ++expected[QStringLiteral("IOG Products LLC")];
    QMap<QString, int> groups;
    for (const QJsonValue &group : view.value("groups").toArray())
        groups[group.toObject().value("name").toString()]
            = group.toObject().value("probes").toInt();
    // Comparing the whole maps also catches a group that should not exist, such as the moved
    // probe's old vendor counted twice.
    QCOMPARE(groups, expected);
    // Most probes first.
    QCOMPARE(view.value("groups").toArray().first().toObject().value("name").toString(),
        QStringLiteral("unknown"));

    // A group's probes, each with its report page.
    const QJsonObject listed
        = fleet.view("?by=vendor&group=IOG%20Products%20LLC").value("selected").toObject();
    QCOMPARE(listed.value("group").toString(), QStringLiteral("IOG Products LLC"));
    // The probe from mam.csv and the one that moved there.
    QCOMPARE(listed.value("probes").toArray().size(), 2);
    QVERIFY(listed.value("probes").toArray().first().toObject().value("report").toString().contains(
        "/network-test/prequal-tool/network-results/?locale=en&code="));
}

// Three probes on two versions, chosen so that measured, altered and unmeasured SIP runs all
// occur. The counts must keep apart a run that found nothing altered and a run that brought no
// report.
void TestFleet::versionGroupsAndStates()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    const QString altered = newCode();
    const QString clean = newCode();
    const QString silentAboutAlg = newCode();
    fleet.post("sipalg", altered,
        {{"client_version", "2.7.3"}, {"received_invite", "INVITE sip:a@b SIP/2.0"},
            {"received_200OK", "SIP/2.0 200 OK"}, {"invite_altered", true}, {"ok_altered", false},
            {"tcp_received_invite", "INVITE sip:a@b SIP/2.0"},
            {"tcp_received_200OK", "SIP/2.0 200 OK"}, {"tcp_invite_altered", false},
            {"tcp_ok_altered", true}});
    fleet.post("sipalg", clean,
        {{"client_version", "2.8.0"}, {"received_invite", "INVITE sip:a@b SIP/2.0"},
            {"received_200OK", "SIP/2.0 200 OK"}, {"invite_altered", false}, {"ok_altered", false},
            {"tcp_failure", "refused"}});
    fleet.post("sipalg", silentAboutAlg,
        {{"client_version", "2.8.0"}, {"received_invite", ""}, {"received_200OK", ""},
            {"failure", "no_answer"}});
    // A later result of another type keeps what the SIP ALG result told.
    fleet.post("udpstream", clean,
        {{"client_version", "2.8.0"}, {"rtt_avg", 38}, {"downstream_jitter", 3.1},
            {"upstream_jitter", 2.4}, {"downstream_packet_loss_ratio", 0.01},
            {"upstream_packet_loss_ratio", 0}});
    // Latency that fell under load: the store hands negative figures back as they were.
    fleet.post("loadedlatency", clean,
        {{"client_version", "2.8.0"}, {"upload_latency_increase", -2.5},
            {"download_latency_increase", -4}});

    const QJsonObject view = fleet.view("?by=version");
    const QJsonObject all = view.value("all").toObject();
    QCOMPARE(all.value("levels").toObject().value("bad").toInt(), 1);
    // Over UDP two probes have a report and one of them was altered; the third stayed without an
    // answer and is in neither count. Over TCP only the first probe reported, with its 200 OK
    // altered and not its INVITE, so either message is enough.
    QCOMPARE(all.value("sipAlg").toObject().value("udp").toObject().value("measured").toInt(), 2);
    QCOMPARE(all.value("sipAlg").toObject().value("udp").toObject().value("present").toInt(), 1);
    QCOMPARE(all.value("sipAlg").toObject().value("tcp").toObject().value("measured").toInt(), 1);
    QCOMPARE(all.value("sipAlg").toObject().value("tcp").toObject().value("present").toInt(), 1);
    const QJsonObject older = groupNamed(view, "2.7.3");
    const QJsonObject newer = groupNamed(view, "2.8.0");
    QCOMPARE(older.value("probes").toInt(), 1);
    QCOMPARE(newer.value("probes").toInt(), 2);
    QCOMPARE(
        older.value("sipAlg").toObject().value("udp").toObject().value("share").toDouble(), 1.0);
    // Two probes have this version but only one has a UDP report, so the share is 0 of 1; the
    // silent one does not enter the division.
    QCOMPARE(
        newer.value("sipAlg").toObject().value("udp").toObject().value("share").toDouble(), 0.0);
    // The stream's figures come from the verdict's E-model: loss as a percentage.
    const QJsonObject loss = newer.value("lossPercent").toObject();
    // One probe gives one figure although the document has a loss for each direction: the expected
    // 1.0 is the 0.01 downstream as a percentage, not the 0 upstream.
    QCOMPARE(loss.value("count").toInt(), 1);
    QCOMPARE(loss.value("p50").toDouble(), 1.0);
    QVERIFY(newer.value("mosDown").toObject().value("p50").toDouble() > 4.0);
    const QJsonObject load = newer.value("loadIncreaseMs").toObject();
    QCOMPARE(load.value("count").toInt(), 1);
    // Of -2.5 and -4 the greater one is expected, with its sign kept; a reader that takes negative
    // numbers for missing ones would leave the count at 0.
    QCOMPARE(load.value("p50").toDouble(), -2.5);

    // The same figures on /metrics, by vendor (every gateway here is unknown).
    auto client = fleet.provider().client();
    QCOMPARE(metric(*client, "pelm_provider_fleet_probes{level=\"bad\"}"), 1.0);
    // Both versions together: one altered of two measured over UDP. No probe here sent network
    // information, so they share the vendor "unknown".
    QCOMPARE(
        metric(*client, "pelm_provider_fleet_sip_alg_share{vendor=\"unknown\",transport=\"udp\"}"),
        0.5);
    // The version stands in the label and the sample's value is 1, so finding the line at all is
    // what proves the version.
    QVERIFY(metric(*client, "pelm_provider_build_info{version=\"" PELM_VERSION_TEXT "\"}") == 1.0);
}

// The expected figures are four fifths of the timeout that decides, rounded down: 32 s gives 25,
// 20 gives 16, 15 gives 12 and 3 gives 2. The deciding timeout is the longest one that still
// leaves the asked share of lines with at least that much. atLeast is true in the rows where the
// 95 % figure rests on 32.
void TestFleet::keepAlive_data()
{
    QTest::addColumn<QVector<int>>("timeouts");
    QTest::addColumn<int>("keepAlive95");
    QTest::addColumn<int>("keepAlive99");
    QTest::addColumn<bool>("atLeast");
    QTest::newRow("all at the test's longest")
        << QVector<int> {32, 32, 32, 32, 32} << 25 << 25 << true;
    QVector<int> oneShort(19, 32);
    oneShort << 10;
    // 95 % of twenty lines are nineteen, which all have 32 s, hence 25. 99 % needs all twenty, so
    // the 10 s line decides and gives 8.
    QTest::newRow("one short among twenty: 95 % leaves it out") << oneShort << 25 << 8 << true;
    // Of ten lines, 95 % already means all ten, so both figures follow from the shortest, 15 s.
    // The values are out of order, so the provider has to sort them.
    QTest::newRow("ten spread") << QVector<int> {30, 20, 25, 15, 28, 31, 32, 32, 32, 32} << 12 << 12
                                << false;
    QVector<int> hundred(94, 32);
    hundred << 5 << 10 << 20 << 20 << 20 << 20;
    // 95 lines are the 94 with 32 s and one with 20, which gives 16. 99 lines leave out just the 5
    // s one, so 10 s decides and gives 8.
    QTest::newRow("a hundred: 99 % leaves the shortest out") << hundred << 16 << 8 << false;
    QTest::newRow("one line") << QVector<int> {3} << 2 << 2 << false;
}

void TestFleet::keepAlive()
{
    QFETCH(QVector<int>, timeouts);
    FleetProvider fleet;
    QVERIFY(fleet.start());
    for (const int timeout : timeouts)
        fleet.post("natbindingtimeout", newCode(), {{"nat_binding_timeout", timeout}});
    // Runs that measured nothing are no timeout.
    fleet.post("natbindingtimeout", newCode(), {{"nat_binding_timeout", 0}});
    fleet.post("natbindingtimeout", newCode(), {{"failure", "no_answer"}});
    const QJsonObject nat = fleet.view().value("all").toObject().value("natBinding").toObject();
    // Equal to the number of timeouts in the row, so neither the zero nor the failed run below
    // them was counted; as a timeout of 0 either would pull the keep-alive down.
    QCOMPARE(nat.value("measured").toInt(), timeouts.size());
    QTEST(nat.value("keepAlive95").toInt(), "keepAlive95");
    QTEST(nat.value("keepAlive99").toInt(), "keepAlive99");
    QTEST(nat.value("atLeast").toBool(), "atLeast");
}

void TestFleet::silentProbesOldestFirst()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    // Taken once, so that the ages set below differ by exactly the intended amounts.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString fresh = newCode();
    const QString quiet = newCode();
    const QString longQuiet = newCode();
    const QString gone = newCode();
    for (const QString &code : {fresh, quiet, longQuiet, gone})
        fleet.post("netinfo", code, netinfo("f4:bd:9e:11:22:33"));
    QVERIFY(fleet.setLastContact(quiet, now - 20 * 60 * 1000));
    QVERIFY(fleet.setLastContact(longQuiet, now - 2 * 3600 * 1000));
    QVERIFY(fleet.setLastContact(gone, now - 10LL * 24 * 3600 * 1000));
    // Just inside the 15 minutes.
    QVERIFY(fleet.setLastContact(fresh, now - 14 * 60 * 1000));

    const QJsonObject view = fleet.view();
    // The probe ten days back lies outside the default window, so it is missing from the total and
    // from the silent ones alike.
    QCOMPARE(view.value("all").toObject().value("probes").toInt(), 3); // the last week's
    QCOMPARE(view.value("all").toObject().value("silent").toInt(), 2);
    const QJsonArray silent = view.value("silentProbes").toArray();
    QCOMPARE(silent.size(), 2);
    // The order of the list is the reverse of the order in which these two were posted, so it
    // cannot come from insertion.
    QCOMPARE(silent.at(0).toObject().value("code").toString(), longQuiet);
    QCOMPARE(silent.at(1).toObject().value("code").toString(), quiet);
    QCOMPARE(
        silent.at(0).toObject().value("group").toString(), QStringLiteral("Cisco Systems, Inc"));
    // A wider window holds the one gone for ten days too, silent the longest.
    const QJsonArray wider = fleet.view("?since=30d").value("silentProbes").toArray();
    QCOMPARE(wider.size(), 3);
    QCOMPARE(wider.at(0).toObject().value("code").toString(), gone);

    auto client = fleet.provider().client();
    // The metric uses the same default window as the page, hence 2 and not 3.
    QCOMPARE(metric(*client, "pelm_provider_fleet_silent_probes"), 2.0);
}

void TestFleet::runCountedOnce()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    const QString code = newCode();
    const QString run = newCode();
    // results_lost belongs to a run, so the run code is what tells a repeated upload from a new
    // run.
    const QJsonObject document {
        {"run_code", run}, {"results_lost", 3}, {"nat_binding_timeout", 20}};
    fleet.post("natbindingtimeout", code, document);
    // Sent again after an upload that timed out, though the first one arrived.
    fleet.post("natbindingtimeout", code, document);
    fleet.post("natbindingtimeout", code,
        {{"run_code", newCode()}, {"results_lost", 1}, {"nat_binding_timeout", 20}});
    const QJsonObject all = fleet.view().value("all").toObject();
    QCOMPARE(all.value("probes").toInt(), 1);
    // 3 from the first run and 1 from the second; counting the repeated upload would make it 7.
    QCOMPARE(all.value("resultsLost").toInt(), 4);
    // Three uploads, yet one probe and so one timeout: this figure goes by probe, not by run.
    QCOMPARE(all.value("natBinding").toObject().value("measured").toInt(), 1);
}

void TestFleet::refusedCountedPerProbe()
{
    // A limit of 1 MiB is small enough for two documents of 700 KiB to pass it.
    FleetProvider fleet({QStringLiteral("--store-limit-mb"), QStringLiteral("1")});
    QVERIFY(fleet.start());
    const QString code = newCode();
    auto client = fleet.provider().client();
    // Known by its poll: a refusal for a code the store has never seen is not kept.
    QCOMPARE(
        client->Get(("/korvoview/v2/probes/" + code + "/requests").toStdString())->status, 200);
    // A PostgreSQL database is past 1 MiB from the start; a SQLite file gets there.
    const QString padding(700 * 1024, QLatin1Char('x'));
    // Counts the 507 replies really received. How many there are depends on the store and on
    // timing, so the final check compares with this count and not with a fixed number.
    int refused = 0;
    // Returns the running total, so that the call can stand inside the polling macro below: each
    // evaluation posts one more document and may add one more refusal.
    const auto send = [&](const QJsonObject &extra) {
        QJsonObject document = extra;
        document.insert("system_test_code", code);
        document.insert("status", "SUCCESS");
        const auto reply = call(*client, "POST", "/korvoview/tcp/", bodyOf(document));
        refused += reply && reply->status == 507;
        return refused;
    };
    send({{"padding", padding}});
    send({{"padding", padding}});
    // The store's size is measured once a second.
    QTRY_VERIFY_WITH_TIMEOUT(send({}) >= 2, 5000);
    QCOMPARE(fleet.view().value("all").toObject().value("resultsRefused").toInt(), refused);
}

void TestFleet::summariesBuiltForAnOlderStore()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    const QString code = newCode();
    fleet.post("netinfo", code, netinfo("f4:bd:9e:11:22:33"));
    fleet.post(
        "natbindingtimeout", code, {{"client_version", "2.6.0"}, {"nat_binding_timeout", 12}});
    // Stopped before the tables are changed, so that the program neither uses nor redraws the
    // summaries meanwhile.
    fleet.provider().stop();
    {
        // Back to the store as the program before the summaries left it.
        QString error;
        auto pool = SqlConnectionPool::open(fleet.database(), &error);
        QVERIFY2(pool, qPrintable(error));
        SqlConnectionPool::Lease db = pool->acquire();
        QVERIFY(db->run("DROP TABLE probe_summaries"));
        // The index goes before the column, as SQLite does not drop a column that an index still
        // uses.
        QVERIFY(db->run("DROP INDEX probes_stale"));
        QVERIFY(db->run("ALTER TABLE probes DROP COLUMN summary_stale"));
        // Leaves 4 as the highest version recorded, so the next start sees a store that lacks the
        // later steps.
        QVERIFY(db->run("DELETE FROM schema_version WHERE version > 4"));
    }
    QVERIFY(fleet.start());
    const QJsonObject view = fleet.view("?by=version");
    const QJsonObject group = groupNamed(view, "2.6.0");
    QCOMPARE(group.value("probes").toInt(), 1);
    // Nothing is posted after the restart, so the figures can only come from the results already
    // stored: 12 s gives a keep-alive of 9, and the vendor below comes from the earlier network
    // information.
    QCOMPARE(group.value("natBinding").toObject().value("keepAlive95").toInt(), 9);
    QCOMPARE(groupNamed(fleet.view(), "Cisco Systems, Inc").value("probes").toInt(), 1);
}

// An instance keeps the marks of the results it stored in memory: one that stops before it
// drew them leaves summaries behind their results, which the next start finds.
void TestFleet::summaryLeftUndrawnDrawnAtStart()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    const QString code = newCode();
    fleet.post("natbindingtimeout", code, {{"client_version", "2.6.0"}});
    // Reading the view draws the summary, so the store holds a finished one for 2.6.0 before the
    // provider stops. Without this the later check could not tell an outdated summary from a
    // missing one.
    QCOMPARE(groupNamed(fleet.view("?by=version"), "2.6.0").value("probes").toInt(), 1);
    fleet.provider().stop();
    {
        // Stored and gone before its thread's first round, a second after it opened.
        ProviderStore store;
        QString error;
        QVERIFY2(store.open(fleet.database(), &error), qPrintable(error));
        // Stored through the test's own ProviderStore, which is gone at the end of the block. The
        // result says 2.7.0 while the summary in the store still says 2.6.0.
        QVERIFY(store.storeResult(QStringLiteral("natbindingtimeout"), code,
            QJsonObject {{"system_test_code", code}, {"client_version", "2.7.0"}}, QString(), 0,
            QString(), QDateTime::currentMSecsSinceEpoch()));
    }
    QVERIFY(fleet.start());
    const QJsonObject view = fleet.view("?by=version");
    QCOMPARE(groupNamed(view, "2.7.0").value("probes").toInt(), 1);
    // The probe has moved to the new version and was not added there a second time.
    QVERIFY(groupNamed(view, "2.6.0").isEmpty());
}

// A battery's results come one after the other: the store's thread draws the probe's summary
// once they pause, a fleet view at once.
void TestFleet::summaryDrawnOnceResultsPause()
{
    // Runs on a SQLite file in this process, whichever store the tests were asked to use, since
    // the count of pending summaries is read from the object itself.
    QTemporaryDir dir;
    ProviderStore store;
    QString error;
    QVERIFY2(store.open(dir.filePath("store.sqlite"), &error), qPrintable(error));
    const QString code = newCode();
    for (const char *type : {"netinfo", "natbindingtimeout", "natbindingtimeout"}) {
        QVERIFY(store.storeResult(QString::fromLatin1(type), code,
            QJsonObject {{"system_test_code", code}, {"client_version", "2.6.0"}}, QString(), 0,
            QString(), QDateTime::currentMSecsSinceEpoch()));
    }
    // Three results of one probe leave one mark, so a battery costs one drawing and not one for
    // each result.
    QCOMPARE(store.pendingSummaries(), 1);
    // Asked this soon after the last result it draws nothing, and the mark stays. The return value
    // is the number drawn.
    QCOMPARE(store.refreshSummaries(500, true), 0);
    QCOMPARE(store.pendingSummaries(), 1);
    // Reading the probes draws what is pending first, without waiting for the pause, so a view is
    // never behind the stored results.
    const auto probes = store.fleetProbes(0);
    QVERIFY(probes);
    QCOMPARE(probes->size(), 1);
    QCOMPARE(probes->at(0).clientVersion, QStringLiteral("2.6.0"));
    QCOMPARE(store.pendingSummaries(), 0);
}

void TestFleet::germanPage()
{
    FleetProvider fleet;
    QVERIFY(fleet.start());
    const QString code = newCode();
    fleet.post("netinfo", code, netinfo("f4:bd:9e:11:22:33"));
    fleet.post("natbindingtimeout", code, {{"nat_binding_timeout", 20}});
    auto client = fleet.provider().client();
    const auto german = client->Get("/admin/fleet?locale=de");
    QVERIFY(german);
    QCOMPARE(german->status, 200);
    QVERIFY(german->get_header_value("Content-Type").find("text/html") != std::string::npos);
    const QString page = QString::fromStdString(german->body);
    QVERIFY(page.contains("<html lang=\"de\">"));
    // The sentence with the keep-alive follows from the 20 s posted above: four fifths are 16, and
    // with a single probe the 95 % and the 99 % figure are the same.
    for (const char *text : {"Flotte", "Sonden nach Bewertung", "Keep-alive für die SIP-Plattform",
             "Ein Keep-alive alle 16 s hält 95 % der Anschlüsse offen, alle 16 s 99 %.",
             "Stumme Sonden", "Cisco Systems, Inc", "<svg"})
        QVERIFY2(page.contains(QString::fromUtf8(text)), text);
    QVERIFY(!page.contains("<script"));
    // The browser's language when the query names none.
    const auto byHeader = client->Get("/admin/fleet", {{"Accept-Language", "de-DE,de;q=0.9"}});
    QVERIFY(QString::fromStdString(byHeader->body).contains("Sonden nach Bewertung"));
    // With neither a locale in the query nor a language header the page is in English.
    const auto english = client->Get("/admin/fleet");
    QVERIFY(QString::fromStdString(english->body).contains("Probes by verdict state"));
}

// These rows check which queries are accepted, not what the view holds, as the fleet is empty in
// each of them.
void TestFleet::windowAndGroupingChecked_data()
{
    QTest::addColumn<QByteArray>("query");
    QTest::addColumn<int>("status");
    QTest::newRow("hours") << QByteArray("?since=24h") << 200;
    QTest::newRow("an ISO time") << QByteArray("?since=2030-01-01T00:00:00Z") << 200;
    QTest::newRow("network") << QByteArray("?by=network") << 200;
    QTest::newRow("a unit it does not know") << QByteArray("?since=7w") << 400;
    QTest::newRow("no number") << QByteArray("?since=d") << 400;
    QTest::newRow("a grouping it does not know") << QByteArray("?by=colour") << 400;
}

void TestFleet::windowAndGroupingChecked()
{
    QFETCH(QByteArray, query);
    FleetProvider fleet;
    QVERIFY(fleet.start());
    auto client = fleet.provider().client();
    const auto reply = client->Get(("/admin/fleet.json" + query).toStdString());
    QVERIFY(reply);
    QTEST(reply->status, "status");
    // A refusal must also have the server's error form; a 200 has no such body, so the check is
    // skipped for it.
    if (reply->status != 200)
        QVERIFY(isOneLineJsonError(reply));
}

// The registered domain is the public suffix with one label before it: under "co.uk" that is
// example.co.uk, under "net" example.net. The expected names are in lower case and without the
// trailing dot, whatever the input had.
void TestFleet::registeredDomain_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("domain");
    QTest::newRow("a line's name") << "p5b0c1d2e.dip0.t-ipconnect.de"
                                   << "t-ipconnect.de";
    QTest::newRow("two labels under the suffix") << "host-1.dsl.example.co.uk"
                                                 << "example.co.uk";
    QTest::newRow("a trailing dot") << "a.b.example.net."
                                    << "example.net";
    QTest::newRow("no label beyond the suffix") << "localhost"
                                                << "localhost";
    QTest::newRow("upper case") << "Host.Example.COM"
                                << "example.com";
}

void TestFleet::registeredDomain()
{
    // The suffix list comes from a system package and not from the source tree, so its absence
    // skips the test instead of failing it.
    if (!QFile::exists(QLatin1String(FleetNetwork::PUBLIC_SUFFIX_FILE)))
        QSKIP("no public suffix list (Debian package publicsuffix)");
    QFETCH(QString, name);
    QTEST(FleetNetwork::PublicSuffixes::shared().registeredDomain(name), "domain");
}

void TestFleet::addressBlock_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("block");
    QTest::newRow("IPv4") << "192.0.2.77"
                          << "192.0.2.0/24";
    QTest::newRow("IPv6") << "2001:db8:1:2::5"
                          << "2001:db8:1::/48";
    QTest::newRow("IPv4 in IPv6") << "::ffff:198.51.100.9"
                                  << "198.51.100.0/24";
    QTest::newRow("not an address") << "example"
                                    << "";
}

void TestFleet::addressBlock()
{
    QFETCH(QString, address);
    QTEST(FleetNetwork::addressBlock(address), "block");
}

void TestFleet::percentiles()
{
    // The numbers 1 to 10 out of order, so the function has to sort. Each percentile is one of the
    // values and not a mean: the 50th is the fifth of ten, 5 and not 5.5, and the 90th is the
    // ninth.
    const Fleet::Percentiles p = Fleet::percentiles({5, 1, 4, 2, 3, 10, 9, 8, 7, 6});
    QCOMPARE(p.count, 10);
    QCOMPARE(*p.p10, 1.0);
    QCOMPARE(*p.p50, 5.0);
    QCOMPARE(*p.p90, 9.0);
    // No values give no percentile, not a 0, which would read like a measured figure.
    QVERIFY(!Fleet::percentiles({}).p50);
}

// Lets Prometheus' own checker read the packaged rules, so a mistake in their syntax or
// expressions shows up here and not first on a monitoring server.
void TestFleet::alertRulesAccepted()
{
    const QString promtool = QStandardPaths::findExecutable(QStringLiteral("promtool"));
    if (promtool.isEmpty())
        QSKIP("promtool is not installed (Debian package prometheus)");
    QProcess check;
    check.start(promtool,
        {QStringLiteral("check"), QStringLiteral("rules"),
            QStringLiteral(PELM_SOURCE_DIR "/packaging/prometheus/pelm-provider-alerts.yml")});
    // The exit code and the output are read only after the program has ended; both streams go into
    // the failure message, as they say which rule was refused.
    QVERIFY(check.waitForFinished(30000));
    QVERIFY2(check.exitCode() == 0, check.readAllStandardOutput() + check.readAllStandardError());
}

QTEST_GUILESS_MAIN(TestFleet)
#include "tst_fleet.moc"
