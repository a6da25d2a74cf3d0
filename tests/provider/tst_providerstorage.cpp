/*
 * Runs the provider server as a separate process and checks over HTTP what its store keeps. A test
 * starts a ProviderProcess, takes a client from it, posts results, mappings, requests or faults,
 * and reads them back through the admin paths, the probe's own paths, the report page or the
 * metrics. The tests pass no state to one another: they make fresh probe codes and start their own
 * processes. Where a database is opened a second time, a scope ends the first process before that.
 * The upgrade test also opens the file directly with SQLite, and the last test keeps two processes
 * on one database.
 */
#include "postgrescluster.h"
#include "providerprocess.h"

#include <sqlite3.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <thread>
#include <vector>

namespace {

// A random code in lower case with hyphens and no braces. Used for probes as well as for runs, it
// keeps the counts of one probe apart from those of another in the same store.
QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// The number n travels inside the stored document, so a test can tell which results were kept and
// in what order they come back.
std::string resultFor(const QString &code, int n)
{
    return bodyOf({{"system_test_code", code}, {"n", n}});
}

} // namespace

// What the server keeps: across restarts, in its default file, from a file of an older
// program, per probe within its limit, and shared by instances on one database.
class TestProviderStorage final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots one after another in this order. A failed QVERIFY or
    // QCOMPARE returns from the slot at once, so later steps of that slot may rely on the earlier
    // checks.
    void restartKeepsEverything();
    void resultsPrunedAndCounted();
    void resultOncePerRun();
    void defaultStoreIsAFileInTheDataFolder();
    void upgradesAFileWrittenBeforeSchemaVersions();
    void instancesOnOneDatabaseArePeers();
};

void TestProviderStorage::restartKeepsEverything()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // Both processes get this same list. The second one finds the data only because it opens the
    // same file, which lasts as long as dir does.
    const QStringList arguments {
        QStringLiteral("--db"), dir.filePath(QStringLiteral("provider.sqlite"))};
    const QString code = newCode();
    const std::string codePath = segment(code);
    QString requestId;
    QString reportId;
    {
        // The block limits the life of the first process and its client, so the second process
        // further down does not run beside it.
        ProviderProcess provider(arguments);
        QVERIFY(provider.start());
        auto client = provider.client();
        QCOMPARE(client
                     ->Post("/korvoview/bandwidth/",
                         bodyOf({{"system_test_code", code}, {"up_upstream_bandwidth_avg", 42.5}}),
                         "application/json")
                     ->status,
            200);
        QCOMPARE(
            client
                ->Post("/korvoview/syscodehashmap/",
                    bodyOf({{"system_test_code", code}, {"system_test_code_hash", "0000-0001"}}),
                    "application/json")
                ->status,
            200);
        // The server chooses the id of the request. It is kept outside the block because the
        // second process is asked for the same id.
        const auto posted = client->Post("/admin/probes/" + codePath + "/requests",
            bodyOf({{"request", "TST_TCP"}, {"period", 60}}), "application/json");
        requestId = jsonOf(posted).value("id").toString();
        // PENDING reports progress without closing the request: after the restart it still has to
        // appear in the probe's poll, together with the one acknowledgement stored here.
        QCOMPARE(client
                     ->Put("/korvoview/v2/probes/" + codePath + "/requests/" + segment(requestId)
                             + "/execution-state",
                         R"({"executionState":"PENDING"})", "application/json")
                     ->status,
            200);
        QCOMPARE(client->Put("/admin/killswitch/" + codePath)->status, 200);
        reportId = jsonOf(client->Post("/korvoview/prequal/v1/probes/" + codePath + "/prequals"))
                       .value("id")
                       .toString();
        // Stopped by hand rather than left to the end of the block, so that the exit can be
        // examined: a crash or a non-zero code on shutdown would otherwise go unnoticed, even if
        // the data survived.
        provider.stop();
        QCOMPARE(provider.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(provider.process().exitCode(), 0);
        QVERIFY(provider.output().contains("pelm-provider: stopped"));
    }

    ProviderProcess provider(arguments);
    QVERIFY(provider.start());
    auto client = provider.client();
    const QJsonArray results
        = jsonOf(client->Get("/admin/results?code=" + codePath)).value("items").toArray();
    // Exactly one: the restart neither loses the result nor stores it a second time.
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0)
                 .toObject()
                 .value("document")
                 .toObject()
                 .value("up_upstream_bandwidth_avg")
                 .toDouble(),
        42.5);
    const QJsonObject request = jsonOf(client->Get("/admin/requests/" + segment(requestId)));
    QCOMPARE(request.value("executionState").toString(), QStringLiteral("PENDING"));
    QCOMPARE(request.value("acknowledgements").toArray().size(), 1);
    QCOMPARE(jsonOf(client->Get("/korvoview/v2/probes/" + codePath + "/requests"))
                 .value("items")
                 .toArray()
                 .size(),
        1);
    // Status 200 is the answer for an engaged switch, here the one set through the admin path
    // before the restart.
    QCOMPARE(client->Get("/pelkillswitch/" + codePath)->status, 200);
    QCOMPARE(jsonOf(client->Get("/admin/probes/" + codePath))
                 .value("mapping")
                 .toObject()
                 .value("system_test_code_hash")
                 .toString(),
        QStringLiteral("0000-0001"));
    const QString page
        = QString::fromStdString(client
                                     ->Get("/en/network-test/prequal-tool/network-results/?code="
                                         + codePath + "&report=" + segment(reportId))
                                     ->body);
    // The report page needs two stored things: the report's id, which must not be shown as
    // unknown, and the probe's results, from which the posted average of 42.5 appears as a speed.
    QVERIFY(page.contains(reportId));
    QVERIFY(!page.contains("unknown here"));
    QVERIFY(page.contains("42.5 Mbit/s"));
}

void TestProviderStorage::resultsPrunedAndCounted()
{
    // With a limit of three, the five results posted below for one probe must lose two.
    ProviderProcess provider({QStringLiteral("--results-per-probe"), QStringLiteral("3")});
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    const QString other = newCode();
    // The other probe's result is posted first and is therefore the oldest in the store. Pruning
    // by age across probes would remove it, pruning per probe leaves it alone.
    QCOMPARE(client->Post("/korvoview/tcp/", resultFor(other, 0), "application/json")->status, 200);
    for (int n = 1; n <= 5; ++n) {
        // Odd numbers go to tcp and even ones to dns: 1, 3 and 5 against 2 and 4. A limit kept per
        // type would prune nothing here, since neither type exceeds three.
        const char *type = n % 2 ? "/korvoview/tcp/" : "/korvoview/dns/";
        QCOMPARE(client->Post(type, resultFor(code, n), "application/json")->status, 200);
    }
    // The newest three of the probe stay, whatever their type; the other probe keeps its own.
    const QJsonArray kept = jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                                .value("items")
                                .toArray();
    QCOMPARE(kept.size(), 3);
    // Results come back oldest first, so after 1 and 2 are pruned the positions 0, 1 and 2 hold n
    // = 3, 4 and 5.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(kept.at(i).toObject().value("document").toObject().value("n").toInt(), 3 + i);
    QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + other).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        1);
    const QJsonObject probe = jsonOf(client->Get(("/admin/probes/" + code).toStdString()));
    QCOMPARE(probe.value("resultsStored").toInt(), 3);
    QCOMPARE(probe.value("resultsPruned").toInt(), 2);
    // Three results of the first probe and one of the other make four stored. The two pruned ones
    // are counted separately and are not part of this number.
    QCOMPARE(metric(*client, "pelm_provider_results_stored"), 4.0);
    QCOMPARE(metric(*client, "pelm_provider_results_pruned_total"), 2.0);
    QCOMPARE(metric(*client, "pelm_provider_probes_seen"), 2.0);
    QCOMPARE(metric(*client, "pelm_provider_store_errors_total"), 0.0);
    // Requests by route pattern and status, and their latency.
    QCOMPARE(metric(*client, R"(pelm_provider_requests_total{route="/korvoview/{}",status="200"})"),
        6.0);
    QCOMPARE(
        metric(*client, R"(pelm_provider_request_duration_seconds_count{route="/korvoview/{}"})"),
        6.0);
    // The +Inf bucket of a histogram takes in every observation, so it has to equal the count
    // checked just above.
    QCOMPARE(
        metric(*client,
            R"(pelm_provider_request_duration_seconds_bucket{route="/korvoview/{}",le="+Inf"})"),
        6.0);
    // The answer itself is not needed. The path fits no route and is counted under the label
    // "unmatched" rather than under its own text.
    client->Get("/no/such/thing");
    // A request is counted once its answer is out, so the next request may come first.
    QTRY_COMPARE(
        metric(*client, R"(pelm_provider_requests_total{route="unmatched",status="404"})"), 1.0);
    // Results of one probe that pass the limit together prune no more than their excess.
    const QString busy = newCode();
    constexpr int THREADS = 6;
    constexpr int POSTS = 10;
    // There is no check between starting the threads and joining them: a failed one would return
    // from the slot and destroy threads that are still joinable, which ends the whole program.
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            // Each thread takes its own client, so the posts really overlap instead of sharing one
            // connection object. The references captured by the lambda stay valid because the
            // threads are joined within this slot.
            auto mine = provider.client();
            for (int i = 0; i < POSTS; ++i)
                mine->Post("/korvoview/tcp/", resultFor(busy, i), "application/json");
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const QJsonObject busyProbe = jsonOf(client->Get(("/admin/probes/" + busy).toStdString()));
    QCOMPARE(busyProbe.value("resultsStored").toInt(), 3);
    // Of 6 * 10 = 60 posts three stay, so 57 must be pruned. The answers are not checked in the
    // threads, but a post that was not stored would make this sum come out short, and pruning too
    // much would leave fewer than three.
    QCOMPARE(busyProbe.value("resultsPruned").toInt(), THREADS * POSTS - 3);
    QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + busy).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        3);
    QCOMPARE(metric(*client, "pelm_provider_store_errors_total"), 0.0);
}

// A probe sends a result again when its upload timed out though the first one arrived: the
// run code keeps it once, however the copies race, and no count or page shows it twice.
// Results without one (older probes) are all kept. What a probe reports as lost adds up.
void TestProviderStorage::resultOncePerRun()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    const QString run = newCode();
    // Returns the parsed answer. The tests below need only its id and the "duplicate" member,
    // which is absent for a result stored for the first time.
    const auto post = [&client](const QJsonObject &document) {
        return jsonOf(client->Post("/korvoview/tcp/", bodyOf(document), "application/json"));
    };
    // The run code goes out in upper case here and in lower case in the repeat below, so the two
    // match only if letter case is ignored.
    const QJsonObject first = post({{"system_test_code", code}, {"run_code", run.toUpper()},
        {"results_lost", 3}, {"status", "SUCCESS"}});
    QVERIFY(first.value("id").toDouble() > 0);
    QVERIFY(!first.contains("duplicate"));
    const QJsonObject again = post({{"system_test_code", code}, {"run_code", run},
        {"results_lost", 3}, {"status", "SUCCESS"}});
    // The repeat is answered with the id of the stored result, so a probe that missed the first
    // answer still learns it.
    QCOMPARE(again.value("id"), first.value("id"));
    QCOMPARE(again.value("duplicate").toBool(), true);
    // Copies of one run arriving together.
    const QString raced = newCode();
    // Eight copies race with a run code not seen before. Whichever arrives first is stored, and
    // its loss of 2 may be added only once, not eight times.
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            auto mine = provider.client();
            mine->Post("/korvoview/tcp/",
                bodyOf({{"system_test_code", code}, {"run_code", raced}, {"results_lost", 2}}),
                "application/json");
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    // The same run code of another probe is another run; results without one are all kept.
    QVERIFY(!post({{"system_test_code", newCode()}, {"run_code", run}}).contains("duplicate"));
    // Two identical documents without a run code: equal content alone does not make a duplicate.
    for (int i = 0; i < 2; ++i)
        QVERIFY(!post({{"system_test_code", code}, {"status", "ERROR"}}).contains("duplicate"));

    // Four remain for this probe: one for the first run, one for the raced run and the two without
    // a run code.
    QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        4);
    const QJsonObject probe = jsonOf(client->Get(("/admin/probes/" + code).toStdString()));
    QCOMPARE(probe.value("resultsStored").toInt(), 4);
    // The first run lost 3 and the raced run 2, which makes 5. Adding the losses of the repeats as
    // well would give 3 * 2 + 2 * 8 = 22.
    QCOMPARE(probe.value("resultsLost").toInt(), 5);
    // The store holds one more than the probe's four, the result sent for another probe with the
    // same run code.
    QCOMPARE(metric(*client, "pelm_provider_results_stored"), 5.0);
    const std::string page
        = "/en/network-test/prequal-tool/network-results/?code=" + code.toStdString();
    const QString english = QString::fromStdString(client->Get(page + "&locale=en")->body);
    QVERIFY(english.contains("4 runs"));
    QVERIFY(english.contains(
        "<dt>Results lost</dt><dd>5, dropped by the probe before they reached the server</dd>"));
    // The path still begins with /en/, so the locale parameter takes precedence over the language
    // in the path.
    const QString german = QString::fromStdString(client->Get(page + "&locale=de")->body);
    QVERIFY(german.contains("4 Läufe"));
    QVERIFY(german.contains("<dt>Verlorene Ergebnisse</dt><dd>5, von der Sonde verworfen"));
    // A probe that lost nothing shows no such line.
    QVERIFY(!QString::fromStdString(
        client->Get("/en/network-test/prequal-tool/network-results/?code=" + segment(newCode()))
            ->body)
                 .contains("Results lost"));
}

void TestProviderStorage::defaultStoreIsAFileInTheDataFolder()
{
    // The tests' data folder is one of their own (XDG_DATA_HOME).
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/pelm-provider");
    // This check has to come before the removal below: with the variable empty, folder would name
    // a directory directly under the root.
    QVERIFY(!qEnvironmentVariable("XDG_DATA_HOME").isEmpty());
    QDir(folder).removeRecursively();
    const QString code = newCode();
    // The first round starts without the folder and stores one result, and the second looks for
    // it. The provider is local to the loop body, so the first process is gone before the second
    // one starts.
    for (int run = 0; run < 2; ++run) {
        // No --db is given, so the program picks the path itself. Its output must name the file
        // inside the data folder.
        ProviderProcess provider({}, ProviderProcess::Store::ProgramDefault);
        QVERIFY(provider.start());
        QVERIFY(provider.output().contains(
            QStringLiteral("database %1/provider.sqlite").arg(folder).toUtf8()));
        auto client = provider.client();
        if (run == 0)
            QCOMPARE(
                client->Post("/korvoview/tcp/", resultFor(code, 1), "application/json")->status,
                200);
        else
            QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                         .value("items")
                         .toArray()
                         .size(),
                1);
    }
    QVERIFY(QFile::exists(folder + QStringLiteral("/provider.sqlite")));
}

void TestProviderStorage::upgradesAFileWrittenBeforeSchemaVersions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.sqlite"));
    const QString code = newCode();
    // The tables as they were before versions were kept, holding one result and one request.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // This schema has no schema_version table, which is how the file differs from a versioned one.
    // The request's end date, in milliseconds since 1970, lies many decades ahead, so the request
    // is still open when it is polled below. Keep the text as it is when the current schema
    // changes, since it stands for the old layout.
    const QByteArray old = QByteArray(R"sql(
CREATE TABLE requests (id TEXT PRIMARY KEY, probe TEXT NOT NULL, test_code TEXT NOT NULL,
    request_type TEXT NOT NULL, execution_state TEXT NOT NULL, request TEXT NOT NULL,
    arguments TEXT, parameters TEXT, test_note TEXT, period INTEGER NOT NULL,
    timestamp_ms INTEGER NOT NULL, date_start_ms INTEGER NOT NULL, date_end_ms INTEGER NOT NULL,
    created_ms INTEGER NOT NULL, cancelled_ms INTEGER, closed_ms INTEGER);
CREATE INDEX requests_by_probe ON requests (probe);
CREATE TABLE acknowledgements (id INTEGER PRIMARY KEY, request_id TEXT NOT NULL,
    probe TEXT NOT NULL, execution_state TEXT NOT NULL, received_ms INTEGER NOT NULL,
    remote_address TEXT);
CREATE INDEX acknowledgements_by_request ON acknowledgements (request_id);
CREATE TABLE results (id INTEGER PRIMARY KEY, type TEXT NOT NULL, probe TEXT NOT NULL,
    received_ms INTEGER NOT NULL, document TEXT NOT NULL);
CREATE INDEX results_by_probe ON results (probe, type, id);
CREATE TABLE mappings (id INTEGER PRIMARY KEY, probe TEXT NOT NULL, received_ms INTEGER NOT NULL,
    document TEXT NOT NULL);
CREATE TABLE probes (code TEXT PRIMARY KEY, first_seen_ms INTEGER NOT NULL,
    last_contact_ms INTEGER NOT NULL, last_poll_ms INTEGER, last_mapping_ms INTEGER,
    last_result_ms INTEGER, remote_address TEXT, mapping TEXT);
CREATE TABLE kill_switches (scope TEXT PRIMARY KEY, engaged_ms INTEGER NOT NULL);
CREATE TABLE prequals (id TEXT PRIMARY KEY, probe TEXT NOT NULL, created_ms INTEGER NOT NULL);
INSERT INTO results (type, probe, received_ms, document) VALUES ('tcp', 'CODE', 1, '{"n":7}');
INSERT INTO requests VALUES ('r1', 'CODE', 'CODE', 'IMMEDIATE', 'REQUESTED', 'TST_TCP', '',
    NULL, NULL, 0, 1, 1, 4102444800000, 1, NULL, NULL);
)sql")
                               .replace("CODE", code.toUtf8());
    // The call runs the statements in turn and stops at the first that fails, so this one result
    // covers the tables, the indexes and both rows. The replacement above respects case and
    // changes only the quoted CODE values, not the column named code.
    QCOMPARE(sqlite3_exec(db, old.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);

    {
        ProviderProcess provider({QStringLiteral("--db"), path});
        QVERIFY(provider.start());
        auto client = provider.client();
        const QJsonArray results
            = jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                  .value("items")
                  .toArray();
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.at(0).toObject().value("document").toObject().value("n").toInt(), 7);
        // The count includes rows that were in the file before this process started, not just the
        // results it received itself.
        QCOMPARE(metric(*client, "pelm_provider_results_stored"), 1.0);
        const QJsonArray poll
            = jsonOf(client->Get(("/korvoview/v2/probes/" + code + "/requests").toStdString()))
                  .value("items")
                  .toArray();
        QCOMPARE(poll.size(), 1);
        QCOMPARE(poll.at(0).toObject().value("id").toString(), QStringLiteral("r1"));
        // The old tables have no place for faults. Staging one shows that the upgraded file also
        // takes new kinds of data, beyond the old rows being readable.
        QCOMPARE(
            client->Post("/admin/faults", R"({"pathPrefix":"/x","status":500})", "application/json")
                ->status,
            201);
    }
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *version = nullptr;
    sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &version, nullptr);
    QCOMPARE(sqlite3_step(version), SQLITE_ROW);
    // The highest version after the upgrade. A further schema version changes this number, and the
    // test has to follow.
    QCOMPARE(sqlite3_column_int(version, 0), 6);
    // SQLite refuses to close a connection that still has an unfinalized statement, so this must
    // come before sqlite3_close.
    sqlite3_finalize(version);
    // A file from a newer program is refused rather than misread.
    QCOMPARE(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    // The file now has version 99 as its maximum, above the 6 reached by the upgrade. The start
    // must fail, and the output must give the reason.
    ProviderProcess newer({QStringLiteral("--db"), path});
    QVERIFY(!newer.start());
    QVERIFY(newer.output().contains("schema version 99 is newer"));
}

void TestProviderStorage::instancesOnOneDatabaseArePeers()
{
    QTemporaryDir dir;
    // Either kind of database can be shared: a fresh one in the test cluster, or one SQLite file
    // opened by both processes.
    const QString database = providerTestsUsePostgres()
        ? PostgresCluster::shared().createDatabase()
        : dir.filePath(QStringLiteral("shared.sqlite"));
    ProviderProcess first({QStringLiteral("--db"), database});
    ProviderProcess second({QStringLiteral("--db"), database});
    QVERIFY(first.start());
    QVERIFY(second.start());
    auto a = first.client();
    auto b = second.client();
    const QString code = newCode();
    const std::string poll = ("/korvoview/v2/probes/" + code + "/requests").toStdString();

    // A request posted on one is polled and answered on the other.
    const auto posted = a->Post(("/admin/probes/" + code + "/requests").toStdString(),
        R"({"request":"TST_TCP","arguments":"192.0.2.1 5060"})", "application/json");
    QCOMPARE(posted->status, 201);
    const QString id = jsonOf(posted).value("id").toString();
    QCOMPARE(jsonOf(b->Get(poll)).value("items").toArray().size(), 1);
    // ACKNOWLEDGED closes the request, unlike PENDING in the restart test. The first instance then
    // no longer offers it to the probe and shows it as not open.
    QCOMPARE(call(*b, "PUT", poll + "/" + segment(id) + "/execution-state",
                 R"({"executionState":"ACKNOWLEDGED"})")
                 ->status,
        200);
    QCOMPARE(jsonOf(a->Get(poll)).value("items").toArray().size(), 0);
    QVERIFY(!jsonOf(a->Get("/admin/requests/" + segment(id))).value("open").toBool());
    QVERIFY(!jsonOf(a->Get(("/admin/probes/" + code).toStdString())).value("lastPoll").isNull());

    // Kill switches, results and the report's inputs are shared too.
    QCOMPARE(a->Put(("/admin/killswitch/" + code).toStdString())->status, 200);
    QCOMPARE(b->Get(("/pelkillswitch/" + code).toStdString())->status, 200);
    QCOMPARE(b->Post("/korvoview/tcp/", resultFor(code, 1), "application/json")->status, 200);
    QCOMPARE(jsonOf(a->Get(("/admin/results?code=" + code).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        1);

    // A counted fault hits exactly its count over both, once the other has seen it.
    QCOMPARE(
        a->Post("/admin/faults", R"({"pathPrefix":"/korvoview/v2/health","status":503,"count":3})",
             "application/json")
            ->status,
        201);
    // The other instance refreshes its copy of the fault list within half a second: a marker
    // staged after the counted fault shows when that copy holds both, without using it up.
    const auto marker = a->Post("/admin/faults",
        R"({"pathPrefix":"/korvoview/v2/targets","status":418})", "application/json");
    QCOMPARE(marker->status, 201);
    QTRY_COMPARE_WITH_TIMEOUT(b->Get("/korvoview/v2/targets")->status, 418, 5000);
    // The marker has no count and would stay staged for good. It is removed so that the fault list
    // can be empty at the end.
    QCOMPARE(
        a->Delete("/admin/faults/" + std::to_string(jsonOf(marker).value("id").toInt()))->status,
        200);
    int refused = 0;
    int refusedBySecond = 0;
    // The two instances are asked in turn: first, second and first again are refused, which uses
    // up the count of 3. The other nine of the twelve requests pass, so the second instance
    // accounts for one refusal. Separate counts in each process would give six refusals, three of
    // them by the second.
    for (int i = 0; i < 6; ++i) {
        refused += a->Get("/korvoview/v2/health")->status == 503;
        const bool second = b->Get("/korvoview/v2/health")->status == 503;
        refused += second;
        refusedBySecond += second;
    }
    QCOMPARE(refused, 3);
    QCOMPARE(refusedBySecond, 1);
    // The used-up fault is no longer listed and the marker was deleted, as seen from the instance
    // that staged neither.
    QCOMPARE(jsonOf(b->Get("/admin/faults")).value("items").toArray().size(), 0);
}

// Supplies a main() with a core application and no GUI, so the tests run without a display. The
// moc file is included below because the Q_OBJECT class is defined in a source file and not in a
// header.
QTEST_GUILESS_MAIN(TestProviderStorage)
#include "tst_providerstorage.moc"
