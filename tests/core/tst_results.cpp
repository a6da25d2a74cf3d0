/*
 * Checks the documents an agent posts when a test ends, and which runs are posted, announced or
 * recorded as successes at all. A request goes in through enqueueTestRequest(), the agent runs it
 * and emits its status signals, and the result arrives at the local fixture, where
 * postedDocuments() parses it. init() gives each test a new agent with fresh settings and an empty
 * outbox, waits until the agent is awake and then clears the request log, so that what the log
 * holds afterwards comes from the test itself. Two tests also call or provoke endings that must
 * not count as a success.
 */
#include "pelm.h"

#include "httpfixture.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

// Result documents as the result service receives them: a real local HTTP server stands in for
// it, and real traceroutes of the loopback address provide the results.
class TestResults final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void envelope();
    void queuedTestHasQueueTime();
    void unsuccessfulRunIsNotPosted_data();
    void unsuccessfulRunIsNotPosted();
    void lateFinishIsIgnored();
    void runThatReachedNothingIsPostedAsNoSuccess();

private:
    QUuid trace(const QString &note = QString());
    QList<QJsonObject> postedDocuments() const;

    TestSupport::HttpFixture m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    // The agent holds a raw pointer to the settings. It is declared after them and so destroyed
    // first, and cleanup() resets it before init() replaces them.
    std::unique_ptr<Pelm> m_pelm;
};

void TestResults::initTestCase()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/traceroute")))
        QSKIP("traceroute is not installed");
    QVERIFY(m_server.start());
    qputenv("KORVOVIEW_API_URL", m_server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
    // Kill switch released: the agent wakes at once.
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    m_server.setStatus("/pelkillswitch/", 404);
}

void TestResults::init()
{
    // Every result goes to the outbox before its upload: one whose upload was still under way when
    // the previous test's agent was destroyed would be sent by this one.
    QVERIFY(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/outbox"))
                .removeRecursively());
    // New settings for each test, or a success recorded by one would still be there for the next.
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    // Connected before init() so that no change of state is missed.
    QSignalSpy hibernation(m_pelm.get(), &Pelm::hibernationStatusChanged);
    QVERIFY(m_pelm->init());
    // An agent in hibernation starts no tests, so nothing may be requested before the all-clear.
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());
    // The traced address is second in the list, so envelope() finds the name loopback only if the
    // agent matches by address rather than taking the first entry.
    m_pelm->setTestDestinations(
        {TestDestination(QStringLiteral("elsewhere"), QStringLiteral("192.0.2.1")),
            TestDestination(QStringLiteral("loopback"), QStringLiteral("127.0.0.1"))});
    // Drops what the agent asked for while starting up.
    m_server.clearRequests();
}

void TestResults::cleanup()
{
    // The kill only asks for the end; the agent is destroyed when no run is left.
    m_pelm->killRunningTests();
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    m_pelm.reset();
}

// The priority of 3 shows up again in the test_stats of the document, where the tests compare it.
QUuid TestResults::trace(const QString &note)
{
    return m_pelm->enqueueTestRequest(
        QStringLiteral("TST_TRACEROUTE"), QStringLiteral("127.0.0.1"), note, QJsonObject(), 3);
}

// A body that is not a JSON object yields an empty object here, so a check on its fields fails
// rather than the parsing.
QList<QJsonObject> TestResults::postedDocuments() const
{
    QList<QJsonObject> documents;
    for (const auto &request : m_server.requestsTo("/ingest/"))
        documents << QJsonDocument::fromJson(request.body).object();
    return documents;
}

void TestResults::envelope()
{
    QSignalSpy finished(m_pelm.get(), &Pelm::testFinished);
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    QVERIFY(!trace(QStringLiteral("a note")).isNull());
    // A real traceroute runs first, hence the long limit.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsTo("/ingest/").size(), 1, 20000);

    const auto post = m_server.requestsTo("/ingest/").first();
    QCOMPARE(post.method, QByteArray("POST"));
    QCOMPARE(post.path, QByteArray("/ingest/traceroute/"));
    QCOMPARE(post.headers.value("content-type"), QByteArray("application/json"));

    const QJsonObject document = QJsonDocument::fromJson(post.body).object();
    QCOMPARE(document.value(QStringLiteral("destination")).toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(
        document.value(QStringLiteral("destination_name")).toString(), QStringLiteral("loopback"));
    QCOMPARE(document.value(QStringLiteral("system_test_code")).toString(),
        m_settings->value(QStringLiteral("system_test_code")).toString());
    // A UUID as text without braces: 32 hexadecimal digits and 4 hyphens.
    QCOMPARE(document.value(QStringLiteral("test_code")).toString().size(), 36);
    // The run itself, apart from the request it ran for.
    QCOMPARE(document.value(QStringLiteral("run_code")).toString().size(), 36);
    QVERIFY(
        document.value(QStringLiteral("run_code")) != document.value(QStringLiteral("test_code")));
    // The field is absent as long as no document was lost; init() emptied the outbox.
    QVERIFY(!document.contains(QStringLiteral("results_lost")));
    // Fixed text, so this has to change together with the version the agent reports.
    QCOMPARE(document.value(QStringLiteral("client_version")).toString(), QStringLiteral("2.7.3"));
    QCOMPARE(document.value(QStringLiteral("test_note")).toString(), QStringLiteral("a note"));
    const QDateTime stamp = QDateTime::fromString(
        document.value(QStringLiteral("timestamp")).toString(), Qt::ISODate);
    // The Z marks UTC. Together with the one-minute limit below it catches a local time passed off
    // as UTC, which would be off by the zone's offset.
    QVERIFY(document.value(QStringLiteral("timestamp")).toString().endsWith(QLatin1Char('Z')));
    QVERIFY(qAbs(stamp.secsTo(QDateTime::currentDateTimeUtc())) < 60);

    const QJsonObject stats = document.value(QStringLiteral("test_stats")).toObject();
    QCOMPARE(stats.value(QStringLiteral("priority")).toInt(), 3);
    // The budget was free, so the trace never waited.
    QCOMPARE(stats.value(QStringLiteral("queue_time_ms")).toInt(), 0);
    QVERIFY(stats.value(QStringLiteral("elapsed_time_ms")).toDouble() >= 0);

    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toString(), QStringLiteral("traceroute"));
    QCOMPARE(status.count(), 2);
    QCOMPARE(status.at(0).at(1).toString(), QStringLiteral("Traceroute 127.0.0.1"));
    QCOMPARE(status.at(0).at(2).toString(), QStringLiteral("Started"));
    QCOMPARE(status.at(1).at(2).toString(), QStringLiteral("Done"));
    // The key is made of the command word and the arguments, and is written only for a success;
    // runThatReachedNothingIsPostedAsNoSuccess() checks that it is missing.
    QVERIFY(m_settings->value(QStringLiteral("internal_use/last_success/TST_TRACEROUTE 127.0.0.1"))
                .toDateTime()
                .isValid());
}

void TestResults::queuedTestHasQueueTime()
{
    // Six long pings fill the budget; the trace waits until two of them are gone.
    QList<QUuid> pings;
    // Priority 4 is above the trace's 3, so the trace cannot push the pings out and has to wait.
    for (int i = 0; i < 6; ++i)
        pings << m_pelm->enqueueTestRequest(QStringLiteral("TST_ICMPPING"),
            QStringLiteral("127.0.0.1"), QString(), QJsonObject(), 4);
    QTRY_COMPARE(m_pelm->runningTestsCost(), 6);
    trace();
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    // Started when the trace is already seen in the queue, so the time the agent measures can only
    // be longer than this one.
    QElapsedTimer queued;
    queued.start();
    QVERIFY(QTest::qWaitFor([&queued] { return queued.elapsed() >= 50; }, 1000));
    // One ping less is not enough: 5 running and the trace's 2 make 7, above the budget of 6.
    // After the second kill, 4 and 2 fit exactly.
    m_pelm->killRunningTest(pings.at(0));
    m_pelm->killRunningTest(pings.at(1));

    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsTo("/ingest/").size(), 1, 20000);
    const QJsonObject stats
        = postedDocuments().first().value(QStringLiteral("test_stats")).toObject();
    QVERIFY2(stats.value(QStringLiteral("queue_time_ms")).toDouble() >= 50,
        QJsonDocument(stats).toJson().constData());
    QCOMPARE(stats.value(QStringLiteral("priority")).toInt(), 3);
}

void TestResults::unsuccessfulRunIsNotPosted_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("kill");
    QTest::newRow("killed trace") << "TST_TRACEROUTE"
                                  << "127.0.0.1" << true;
    QTest::newRow("killed UDP ping") << "TST_UDPPING"
                                     << "127.0.0.1 5061" << true;
}

void TestResults::unsuccessfulRunIsNotPosted()
{
    QFETCH(QString, type);
    QFETCH(QString, arguments);
    QFETCH(bool, kill);
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    QSignalSpy finished(m_pelm.get(), &Pelm::testFinished);
    const QUuid code = m_pelm->enqueueTestRequest(type, arguments, QString(), QJsonObject(), 3);
    // Waits for the start, since only a running test can be killed.
    QTRY_VERIFY(!status.isEmpty());
    if (kill)
        m_pelm->killRunningTest(code);
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    // A killed run still reports both Started and Done, so a listener sees its end; what it lacks
    // is the post and testFinished.
    QTRY_COMPARE(status.count(), 2);
    QCOMPARE(status.last().at(2).toString(), QStringLiteral("Done"));
    // Nothing is expected, so an unwanted post gets 200 ms to show up.
    QVERIFY(!QTest::qWaitFor([this] { return !m_server.requestsTo("/ingest/").isEmpty(); }, 200));
    QCOMPARE(finished.count(), 0);
}

// A finish whose code belongs to no running test, as when a test reports after it was removed,
// must leave no trace: no status, no signal, no post.
void TestResults::lateFinishIsIgnored()
{
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    QSignalSpy finished(m_pelm.get(), &Pelm::testFinished);
    const QJsonObject data {{QStringLiteral("destination"), QStringLiteral("127.0.0.1")}};
    // The argument types have to match the slot's signature, or invokeMethod() returns false. The
    // call runs directly, so the signal counts below can be compared at once.
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "handleTracerouteFinished",
        Q_ARG(QUuid, QUuid::createUuid()), Q_ARG(QJsonObject, data), Q_ARG(bool, true)));
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "handleICMPPingFinished",
        Q_ARG(QUuid, QUuid::createUuid()), Q_ARG(uint16_t, 7), Q_ARG(QJsonObject, data),
        Q_ARG(bool, true)));
    QCOMPARE(status.count(), 0);
    QCOMPARE(finished.count(), 0);
    QVERIFY(!QTest::qWaitFor([this] { return !m_server.requestsTo("/ingest/").isEmpty(); }, 200));
}

void TestResults::runThatReachedNothingIsPostedAsNoSuccess()
{
    // A link-local address without an interface: the socket fails before the first probe. The
    // provider hears why; neither the window nor the in-depth plan counts it as a success.
    QSignalSpy finished(m_pelm.get(), &Pelm::testFinished);
    m_pelm->enqueueTestRequest(
        QStringLiteral("TST_UDPPING"), QStringLiteral("fe80::1 5061"), QString(), QJsonObject(), 3);
    QTRY_COMPARE(m_server.requestsTo("/ingest/udpping/").size(), 1);
    const QJsonObject document = postedDocuments().first();
    // The document is posted because it carries the reason for the failure.
    QCOMPARE(document.value(QStringLiteral("failure")).toString(), QStringLiteral("unreachable"));
    QCOMPARE(document.value(QStringLiteral("run_code")).toString().size(), 36);
    // Posted and successful are separate things: the upload above took place, yet testFinished is
    // not emitted and no last success is written.
    QCOMPARE(finished.count(), 0);
    QVERIFY(!m_settings->contains(
        QStringLiteral("internal_use/last_success/TST_UDPPING fe80::1 5061")));
}

QTEST_GUILESS_MAIN(TestResults)
#include "tst_results.moc"
