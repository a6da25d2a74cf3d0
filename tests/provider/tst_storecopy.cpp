/*
 * Runs the provider binary as a separate process in three roles: filling a source store over HTTP,
 * copying it with --copy-to, and serving the copy. The main test saves the source's replies to a
 * list of GET paths, stops that provider, copies, and expects the same bytes from a provider on
 * the target. It then writes to the copy to see ids and counts go on. The refusal test goes
 * through a table of unusable sources and targets and checks the exit code, the message and that
 * no file was left behind.
 */
#include "postgrescluster.h"
#include "providerprocess.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// Without braces, the form used here in bodies, URL paths and queries; random, so one test does
// not meet another's data.
QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// exitCode is the program's own after a normal exit and -1 after a crash, so a crash cannot pass
// for the 1 of a refusal.
struct CopyRun
{
    int exitCode = -1;
    QString output;
};

// pelm-provider --db SOURCE --copy-to TARGET, as an operator runs it.
CopyRun copyStore(const QString &source, const QString &target)
{
    QProcess process;
    // One stream for stdout and stderr: the tests search for messages, and for a password that
    // must not show, whichever of the two carried them.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(TestSupport::binPath(QStringLiteral("pelm-provider")),
        {QStringLiteral("--db"), source, QStringLiteral("--copy-to"), target});
    if (!process.waitForFinished(60000))
        process.kill();
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
        QString::fromLocal8Bit(process.readAll())};
}

} // namespace

// Moving a provider's store into PostgreSQL with --copy-to: everything the admin API shows of
// the old store shows the same from the new one, and the new one goes on where the old ended.
// Run on SQLite the source is a file; run on PostgreSQL it is a database of its own.
class TestStoreCopy final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void copiesEveryTable();
    void refusals_data();
    void refusals();

private:
    QString newSource();

    QTemporaryDir m_dir;
    int m_sources = 0;
};

void TestStoreCopy::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Every copy needs a PostgreSQL target: skips the executable where there is no server.
    PostgresCluster::shared();
}

// Names a store that nothing has written to yet. For SQLite the counter makes each call a new
// name, source-1.sqlite, then source-2.sqlite; the file itself appears when a provider opens it.
QString TestStoreCopy::newSource()
{
    if (providerTestsUsePostgres())
        return PostgresCluster::shared().createDatabase();
    return m_dir.filePath(QStringLiteral("source-%1.sqlite").arg(++m_sources));
}

void TestStoreCopy::copiesEveryTable()
{
    const QString source = newSource();
    const QString code = newCode();
    const std::string codePath = segment(code);
    QStringList views;
    QMap<QString, QByteArray> before;
    qint64 lastResultId = 0;
    {
        ProviderProcess provider({QStringLiteral("--db"), source,
            QStringLiteral("--results-per-probe"), QStringLiteral("2")});
        QVERIFY(provider.start());
        auto client = provider.client();
        // Three results past a limit of two: one is pruned and counted.
        for (int n = 1; n <= 3; ++n) {
            QCOMPARE(client
                         ->Post("/korvoview/tcp/",
                             bodyOf({{"system_test_code", code}, {"n", n}, {"run_code", newCode()},
                                 {"results_lost", n == 3 ? 4 : 0}}),
                             "application/json")
                         ->status,
                200);
        }
        QCOMPARE(
            client
                ->Post("/korvoview/syscodehashmap/",
                    bodyOf({{"system_test_code", code}, {"system_test_code_hash", "0000-0002"}}),
                    "application/json")
                ->status,
            200);
        QStringList requestIds;
        for (const char *type : {"TST_TCP", "TST_DNS"}) {
            const auto posted = client->Post("/admin/probes/" + codePath + "/requests",
                bodyOf({{"request", type}, {"arguments", "192.0.2.1 5060"}, {"period", 60},
                    {"parameters", QJsonObject {{"count", 3}}}}),
                "application/json");
            requestIds << jsonOf(posted).value("id").toString();
        }
        // Leaves the two requests in different states, the first acknowledged and the second
        // cancelled. This one PUT is the single row of "copied acknowledgements: 1 rows" below.
        QCOMPARE(client
                     ->Put("/korvoview/v2/probes/" + codePath + "/requests/"
                             + segment(requestIds.at(0)) + "/execution-state",
                         R"({"executionState":"PENDING"})", "application/json")
                     ->status,
            200);
        QCOMPARE(client
                     ->Post("/admin/requests/" + segment(requestIds.at(1)) + "/cancel", "",
                         "application/json")
                     ->status,
            200);
        QCOMPARE(client->Put("/admin/killswitch/" + codePath)->status, 200);
        QCOMPARE(client->Put("/admin/killswitch/killall")->status, 200);
        const QString report
            = jsonOf(client->Post("/korvoview/prequal/v1/probes/" + codePath + "/prequals"))
                  .value("id")
                  .toString();
        QVERIFY(!report.isEmpty());
        // No call in the test goes to a path under this prefix, so the count of 2 is not used up
        // and reads the same from both stores.
        QCOMPARE(
            client
                ->Post("/admin/faults",
                    bodyOf({{"pathPrefix", "/korvoview/never/"}, {"status", 503}, {"count", 2}}),
                    "application/json")
                ->status,
            201);

        // The results list has to stay first: views.first() is read below for the row count and
        // the last id. Replies are compared as bytes, so a view added here must not hold anything
        // that changes between two requests.
        views = QStringList {QStringLiteral("/admin/results?code=%1").arg(code),
            QStringLiteral("/admin/probes/%1").arg(code), QStringLiteral("/admin/probes"),
            QStringLiteral("/admin/probes/%1/requests").arg(code),
            QStringLiteral("/admin/requests/%1").arg(requestIds.at(0)),
            QStringLiteral("/admin/requests/%1").arg(requestIds.at(1)),
            QStringLiteral("/admin/killswitch"), QStringLiteral("/admin/faults"),
            QStringLiteral("/en/network-test/prequal-tool/network-results/?code=%1&report=%2")
                .arg(code, report)};
        for (const QString &view : qAsConst(views)) {
            const auto reply = client->Get(view.toStdString());
            QVERIFY2(reply && reply->status == 200, qPrintable(view));
            before.insert(view, QByteArray::fromStdString(reply->body));
        }
        const QJsonArray results
            = QJsonDocument::fromJson(before.value(views.first()))["items"].toArray();
        QCOMPARE(results.size(), 2);
        lastResultId = qint64(results.last()["id"].toDouble());
        // Stopped before the copy, so this provider no longer writes to the source while it is
        // read.
        provider.stop();
    }

    const QString target = PostgresCluster::shared().createDatabase();
    const CopyRun run = copyStore(source, target);
    QVERIFY2(run.exitCode == 0, qPrintable(run.output));
    QVERIFY2(run.output.contains(QLatin1String("pelm-provider: copied results: 2 rows")),
        qPrintable(run.output));
    QVERIFY2(run.output.contains(QLatin1String("pelm-provider: copied acknowledgements: 1 rows")),
        qPrintable(run.output));

    // Started without --results-per-probe, so the limit of two is not set here: the two copied
    // results and the one posted below add up to the 3 expected at the end.
    ProviderProcess provider({QStringLiteral("--db"), target});
    QVERIFY(provider.start());
    auto client = provider.client();
    // Has to come before the posts below, which change several of these views.
    for (const QString &view : qAsConst(views)) {
        const auto reply = client->Get(view.toStdString());
        QVERIFY2(reply && reply->status == 200, qPrintable(view));
        QCOMPARE(QByteArray::fromStdString(reply->body), before.value(view));
    }
    // The ids go on after the copied ones; a run already stored is still known as such.
    QCOMPARE(client
                 ->Post("/korvoview/dns/", bodyOf({{"system_test_code", code}, {"n", 4}}),
                     "application/json")
                 ->status,
        200);
    const QJsonArray results
        = jsonOf(client->Get("/admin/results?type=dns&code=" + codePath)).value("items").toArray();
    QCOMPARE(results.size(), 1);
    // PostgreSQL does not advance a sequence for rows inserted with ids of their own, so a copy
    // could leave new ids starting low again; this check would catch it.
    QVERIFY(qint64(results.at(0)["id"].toDouble()) > lastResultId);
    QCOMPARE(client
                 ->Post("/admin/probes/" + codePath + "/requests",
                     bodyOf({{"request", "TST_TCP"}, {"arguments", "192.0.2.1 5060"}}),
                     "application/json")
                 ->status,
        201);
    QCOMPARE(jsonOf(client->Get("/admin/probes/" + codePath + "/requests"))
                 .value("items")
                 .toArray()
                 .size(),
        3);

    // Copied once: a second copy into the same database is refused and changes nothing.
    const CopyRun again = copyStore(source, target);
    QCOMPARE(again.exitCode, 1);
    QVERIFY2(again.output.contains(QLatin1String("holds data already")), qPrintable(again.output));
    // Three is neither the source's two, which an overwriting copy would leave, nor the five of an
    // appending one.
    QCOMPARE(
        jsonOf(client->Get("/admin/results?code=" + codePath)).value("items").toArray().size(), 3);
}

void TestStoreCopy::refusals_data()
{
    QTest::addColumn<QString>("source"); // "new": a store made by the provider
    QTest::addColumn<QString>("target"); // "new": an empty database of the cluster
    QTest::addColumn<QString>("message");
    QTest::newRow("into SQLite") << "new"
                                 << "other.sqlite"
                                 << "give a postgresql:// URI";
    QTest::newRow("no such file") << "missing.sqlite"
                                  << "new"
                                  << "no store";
    // Starts with a colon, so refusals() passes it on as it is instead of making it a file name.
    QTest::newRow("from memory") << ":memory:"
                                 << "new"
                                 << "nothing to copy";
    // host names a directory without a server socket, so connecting fails; the password is there
    // to show that the error does not repeat it.
    QTest::newRow("unreachable target")
        << "new"
        << "postgresql:///pelm?host=/nonexistent&password=secret-word"
        << "cannot open the target";
}

void TestStoreCopy::refusals()
{
    QFETCH(QString, source);
    QFETCH(QString, target);
    QFETCH(QString, message);
    // Starting a provider and stopping it again makes a real store, so in these rows the refusal
    // is down to the target.
    if (source == QLatin1String("new")) {
        source = newSource();
        ProviderProcess provider({QStringLiteral("--db"), source});
        QVERIFY(provider.start());
        provider.stop();
    } else if (!source.startsWith(QLatin1Char(':'))) {
        source = m_dir.filePath(source);
    }
    if (target == QLatin1String("new"))
        target = PostgresCluster::shared().createDatabase();
    else if (!target.contains(QLatin1Char(':')))
        target = m_dir.filePath(target);

    const CopyRun run = copyStore(source, target);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains(message), qPrintable(run.output));
    QVERIFY2(!run.output.contains(QLatin1String("secret-word")), qPrintable(run.output));
    // Nothing was made where nothing was to be found.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("missing.sqlite"))));
    // SQLite by default makes a missing file when it opens one, so these checks show that the
    // refusal came before that.
    QVERIFY(!QFile::exists(m_dir.filePath(QStringLiteral("other.sqlite"))));
}

QTEST_GUILESS_MAIN(TestStoreCopy)
#include "tst_storecopy.moc"
