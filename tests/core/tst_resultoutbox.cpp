/*
 * Runs a real agent against a local HTTP fixture and follows a result document from the end of a
 * test run to its upload, through failures, refusals, hibernation and restarts. The usual path is
 * startPelm(), then runTrace(), whose traceroute posts to /ingest/; the status set on the fixture
 * decides whether the document stays in the outbox directory or leaves it. Tests then compare the
 * outbox count, the files on disk, the retry timer and the bytes received. The fixture, the outbox
 * directory and the environment variables are shared, so init() puts them back before a test, and
 * a test that needs another address sets it before startPelm(). The bound and the backoff are
 * tested on a ResultOutbox of their own, without an agent.
 */
#include "pelm.h"
#include "resultoutbox.h"

#include "httpfixture.h"
#include "networktimeouts.h"
#include "silentserver.h"

#include <QDir>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Results whose upload fails are kept and arrive later, byte for byte, also across a restart.
class TestResultOutbox final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void resultArrivesOnceTheServiceIsBack_data();
    void resultArrivesOnceTheServiceIsBack();
    void keptAcrossRestart();
    void refusedResultIsDropped();
    void boundDropsTheOldest();
    void backoffDoubles();
    void keptBeforeTheFirstAttempt();
    void resultEndingInHibernationWaitsForTheWake();
    void emptyAndCorruptFilesOnLoad();

private:
    std::unique_ptr<Pelm> startPelm(bool expectAllClear = true);
    void runTrace(Pelm &pelm);
    QByteArray firstPostedBody() const;
    static QString outboxPath();
    static QTimer *retryTimer(Pelm &pelm);

    TestSupport::HttpFixture m_server;
    QTemporaryDir m_dir;
    // Holds the configuration for all agents of this class, so a second agent within one test
    // starts with the same settings, as after a restart. The agents are locals of the tests and
    // get a raw pointer to it, so it has to outlive them.
    std::unique_ptr<QSettings> m_settings;
};

void TestResultOutbox::initTestCase()
{
    // A skip here skips the whole class, including the tests that run no trace.
    if (!QFile::exists(QStringLiteral("/usr/bin/traceroute")))
        QSKIP("traceroute is not installed");
    QVERIFY(m_server.start());
    qputenv("KORVOVIEW_API_URL", m_server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    m_settings = std::make_unique<QSettings>(
        m_dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
}

void TestResultOutbox::init()
{
    // The directory lies outside m_dir and outlives the agents: a document left by an earlier test
    // would be counted and sent by the next one.
    QDir(outboxPath()).removeRecursively();
    m_server.clearRequests();
    // Statuses apply to path prefixes: the one for /ingest/ also answers /ingest/traceroute/.
    m_server.setStatus("/", 200);
    // A 404 at the kill switch is the all-clear; without it the agent stays in hibernation and
    // uploads nothing.
    m_server.setStatus("/pelkillswitch/", 404);
    m_server.setStatus("/ingest/", 200);
    // keptBeforeTheFirstAttempt() points this at a server that is gone when the test returns, and
    // shrinks the timeouts; both would otherwise carry over into the tests after it.
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    NetworkTimeouts::setScale(1);
}

QString TestResultOutbox::outboxPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/outbox");
}

// Starts an agent and waits for its first word on hibernation. The signal carries true for
// hibernating, so a value equal to expectAllClear is the wrong one: with true expected, a last
// value of false means awake and passes. A mismatch only warns, because QVERIFY returns without a
// value and cannot be used in a function that returns one; the agent is handed back either way.
std::unique_ptr<Pelm> TestResultOutbox::startPelm(bool expectAllClear)
{
    auto pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    QSignalSpy hibernation(pelm.get(), &Pelm::hibernationStatusChanged);
    pelm->init();
    if (!hibernation.wait(5000) || hibernation.last().first().toBool() == expectAllClear)
        qWarning("the kill switch did not answer as expected");
    return pelm;
}

// Finds the timer by its object name, at any depth below the agent, and gives null if that name
// changes.
QTimer *TestResultOutbox::retryTimer(Pelm &pelm)
{
    return pelm.findChild<QTimer *>(QStringLiteral("outboxRetryTimer"));
}

// Returns when the fixture has logged the post, which can be before the agent has read the answer;
// callers therefore wait for the count or the timer to change. It expects one post in total, so a
// second run in the same test needs clearRequests() first. A timeout leaves only this helper, not
// the calling test.
void TestResultOutbox::runTrace(Pelm &pelm)
{
    pelm.enqueueTestRequest(
        QStringLiteral("TST_TRACEROUTE"), QStringLiteral("127.0.0.1"), QString(), QJsonObject(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsTo("/ingest/").size(), 1, 20000);
}

// Empty when nothing was posted, so a caller can check for that instead of calling first() on an
// empty list.
QByteArray TestResultOutbox::firstPostedBody() const
{
    const auto posts = m_server.requestsTo("/ingest/");
    return posts.isEmpty() ? QByteArray() : posts.first().body;
}

void TestResultOutbox::resultArrivesOnceTheServiceIsBack_data()
{
    QTest::addColumn<int>("failure");
    QTest::newRow("503") << 503;
    QTest::newRow("429") << 429;
    QTest::newRow("408") << 408;
    // Answers about the provider's set-up, not about the document: a rotated password, a
    // balancer during a deploy, a wrong ingester address.
    QTest::newRow("401") << 401;
    QTest::newRow("403") << 403;
    QTest::newRow("404") << 404;
    QTest::newRow("405") << 405;
}

void TestResultOutbox::resultArrivesOnceTheServiceIsBack()
{
    QFETCH(int, failure);
    m_server.setStatus("/ingest/", failure);
    auto pelm = startPelm();
    runTrace(*pelm);
    const QByteArray first = firstPostedBody();
    QVERIFY(!first.isEmpty());
    // An active timer shows that the failed answer has been handled, so the checks below need no
    // waiting.
    QTRY_VERIFY(retryTimer(*pelm)->isActive());
    QCOMPARE(pelm->resultOutbox()->count(), 1);
    QCOMPARE(QDir(outboxPath()).entryList(QDir::Files).size(), 1);
    QCOMPARE(retryTimer(*pelm)->interval(), ResultOutbox::FIRST_RETRY_MS);

    // The service is back; the next successful exchange with the provider sends it.
    m_server.setStatus("/ingest/", 201);
    pelm->resultOutbox()->exchangeSucceeded();
    // The log still holds the failed post, so the repeat makes two.
    QTRY_COMPARE(m_server.requestsTo("/ingest/").size(), 2);
    const auto again = m_server.requestsTo("/ingest/").last();
    // The type is kept along with the body, as it decides the path of the repeat.
    QCOMPARE(again.path, QByteArray("/ingest/traceroute/"));
    QCOMPARE(again.body, first);
    QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
    QCOMPARE(QDir(outboxPath()).entryList(QDir::Files).size(), 0);
}

void TestResultOutbox::keptAcrossRestart()
{
    // Declared outside the block, since the agent that produced it is destroyed at the block's end
    // and the bytes are compared after the restart.
    QByteArray first;
    {
        m_server.setStatus("/ingest/", 502);
        auto pelm = startPelm();
        runTrace(*pelm);
        first = firstPostedBody();
        QVERIFY(!first.isEmpty());
        QTRY_COMPARE(pelm->resultOutbox()->count(), 1);
    }
    // The provider is down altogether when the agent restarts: the agent waits at the kill
    // switch and sends nothing.
    const int port = m_server.port();
    // The port was read before the stop: the addresses in the environment contain it, so the
    // fixture has to come back on the same one.
    m_server.stop();
    auto pelm = startPelm(false);
    QCOMPARE(pelm->resultOutbox()->count(), 1);
    QVERIFY(!retryTimer(*pelm)->isActive());
    pelm->resultOutbox()->sendPending();
    QCOMPARE(pelm->resultOutbox()->count(), 1);

    // Back where it was: the next kill-switch check gives the all-clear and the result goes.
    QVERIFY(m_server.start(port));
    m_server.setStatus("/ingest/", 200);
    m_server.clearRequests();
    QSignalSpy hibernation(pelm.get(), &Pelm::hibernationStatusChanged);
    // Called by name so that the test need not wait for the agent's own next check. invokeMethod()
    // returns false if no such method exists.
    QVERIFY(QMetaObject::invokeMethod(pelm.get(), "checkKillSwitch"));
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());
    pelm->resultOutbox()->sendPending(); // what the retry timer does when it fires
    QTRY_COMPARE(m_server.requestsTo("/ingest/").size(), 1);
    QCOMPARE(firstPostedBody(), first);
    QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
}

void TestResultOutbox::refusedResultIsDropped()
{
    // A 4xx other than 408 and 429 means the service will never take that document.
    m_server.setStatus("/ingest/", 400);
    auto pelm = startPelm();
    runTrace(*pelm);
    // A document is stored before its upload starts, so the count falls to 0 only when the 400 has
    // been handled.
    QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
    QVERIFY(!retryTimer(*pelm)->isActive());

    m_server.setStatus("/ingest/", 503);
    m_server.clearRequests();
    runTrace(*pelm);
    QTRY_COMPARE(pelm->resultOutbox()->count(), 1);
    QTRY_VERIFY(retryTimer(*pelm)->isActive());
    // The same rule on a repeat: a document kept after a 503 is dropped as soon as a later answer
    // refuses it.
    m_server.setStatus("/ingest/", 422);
    pelm->resultOutbox()->sendPending();
    QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
    QCOMPARE(QDir(outboxPath()).entryList(QDir::Files).size(), 0);
}

void TestResultOutbox::boundDropsTheOldest()
{
    QTemporaryDir dir;
    QNetworkAccessManager manager;
    // The address callback gives an empty URL, as only storing matters here. No event loop runs
    // during this test, so neither the timer nor a network answer can change the counts.
    ResultOutbox outbox(dir.path(), &manager, [](const QString &) { return QUrl(); });
    // The loop stores one document more than the bound. With a bound of 3 the bodies would be 0,
    // 1, 2 and 3; storing 3 pushes out 0, which leaves 1 as the oldest and one document lost.
    for (int i = 0; i <= ResultOutbox::MAX_DOCUMENTS; ++i)
        outbox.store(QStringLiteral("udpping"), QByteArray::number(i));
    QCOMPARE(outbox.count(), ResultOutbox::MAX_DOCUMENTS);
    QCOMPARE(outbox.lost(), 1);
    // File names begin with a part that grows with age of storing, so the first by name is the
    // oldest.
    QStringList files = QDir(dir.path()).entryList(QDir::Files, QDir::Name);
    QCOMPARE(files.size(), ResultOutbox::MAX_DOCUMENTS);
    QFile oldest(dir.filePath(files.first()));
    QVERIFY(oldest.open(QIODevice::ReadOnly));
    QCOMPARE(oldest.readAll(), QByteArray("1"));

    // The byte bound works the same way.
    const QByteArray big(ResultOutbox::MAX_BYTES / 2 + 1, 'x');
    // Each body is just over half the byte bound: with a bound of 100 it would be 51, and two make
    // 102. The second store therefore has to push out the first along with all the small
    // documents.
    outbox.store(QStringLiteral("bandwidth"), big);
    outbox.store(QStringLiteral("bandwidth"), big);
    QVERIFY(outbox.bytes() <= ResultOutbox::MAX_BYTES);
    QCOMPARE(outbox.count(), 1);

    // Not ours, or a half-written temporary: ignored when the outbox loads.
    QFile stray(dir.filePath(QStringLiteral("notes.txt")));
    QVERIFY(stray.open(QIODevice::WriteOnly));
    stray.close();
    ResultOutbox reloaded(dir.path(), &manager, [](const QString &) { return QUrl(); });
    QCOMPARE(reloaded.count(), 1);
}

void TestResultOutbox::backoffDoubles()
{
    QTemporaryDir dir;
    QNetworkAccessManager manager;
    m_server.setStatus("/ingest/", 500);
    ResultOutbox outbox(dir.path(), &manager,
        [this](const QString &type) { return QUrl(m_server.url("/ingest/" + type + "/")); });
    outbox.store(QStringLiteral("tcp"), "{}");
    auto *timer = outbox.findChild<QTimer *>(QStringLiteral("outboxRetryTimer"));
    // Storing alone arms the timer, at the first interval, without an attempt having been made.
    QVERIFY(timer && timer->isActive());
    int expected = ResultOutbox::FIRST_RETRY_MS;
    // Stopping the timer and calling sendPending() takes the place of waiting for it to fire. The
    // intervals go 1, 2, 4 and so on times the first one, up to the longest. Eight doublings give
    // a factor of 256, so the final check needs LAST_RETRY_MS to be no more than 256 times
    // FIRST_RETRY_MS.
    for (int attempt = 0; attempt < 8; ++attempt) {
        QCOMPARE(timer->interval(), expected);
        timer->stop();
        outbox.sendPending();
        // The timer is armed again when the 500 has been handled; only then does its interval show
        // the next step.
        QTRY_VERIFY(timer->isActive());
        expected = qMin(expected * 2, ResultOutbox::LAST_RETRY_MS);
    }
    QCOMPARE(timer->interval(), ResultOutbox::LAST_RETRY_MS);
    // While the backoff runs, a successful exchange elsewhere does not send at once, but the
    // backoff starts over rather than staying at its longest.
    const int before = m_server.requestsTo("/ingest/").size();
    outbox.exchangeSucceeded();
    QVERIFY(timer->isActive());
    QCOMPARE(timer->interval(), ResultOutbox::FIRST_RETRY_MS);
    const auto sentMore
        = [this, before] { return m_server.requestsTo("/ingest/").size() > before; };
    QVERIFY(!QTest::qWaitFor(sentMore, 100));

    // Pausing stops the timer, and an explicit send is held back as well.
    outbox.setPaused(true);
    QVERIFY(!timer->isActive());
    outbox.sendPending();
    QVERIFY(!QTest::qWaitFor(sentMore, 100));
}

void TestResultOutbox::keptBeforeTheFirstAttempt()
{
    // An ingester that takes the upload and never answers: the document is on disk while its
    // first attempt hangs, a restart then finds it, and a timed-out attempt keeps it.
    TestSupport::SilentServer silent;
    QVERIFY(silent.listen());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", silent.url(QStringLiteral("/ingest/")).toUtf8());
    const QJsonObject result {{QStringLiteral("destination"), QStringLiteral("192.0.2.1")}};
    QByteArray kept;
    {
        auto pelm = startPelm();
        // Hands the agent a finished result without running a test. The call is made in the
        // agent's own thread and so runs directly: when it returns the document must already be
        // stored, hence the plain comparison below.
        QVERIFY(QMetaObject::invokeMethod(pelm.get(), "handleTestFinished",
            Q_ARG(QUuid, QUuid::createUuid()), Q_ARG(QString, QStringLiteral("tcp")),
            Q_ARG(QJsonObject, result), Q_ARG(bool, true)));
        QCOMPARE(pelm->resultOutbox()->count(), 1);
        const QStringList files = QDir(outboxPath()).entryList(QDir::Files);
        QCOMPARE(files.size(), 1);
        QFile file(QDir(outboxPath()).filePath(files.first()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        kept = file.readAll();
        QVERIFY(QJsonDocument::fromJson(kept).isObject());
        QTRY_COMPARE(silent.countRequestsTo("/ingest/tcp/"), 1);
        // The outbox does not send it a second time while the first attempt runs.
        pelm->resultOutbox()->sendPending();
        QVERIFY(!QTest::qWaitFor(
            [&silent] { return silent.countRequestsTo("/ingest/tcp/") > 1; }, 100));
    } // the agent ends while the upload hangs

    // The second agent gets an ingester that answers; it must find the document on disk, as
    // nothing new is finished here.
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    {
        auto pelm = startPelm();
        QCOMPARE(pelm->resultOutbox()->count(), 1);
        pelm->resultOutbox()->exchangeSucceeded();
        QTRY_COMPARE(m_server.requestsTo("/ingest/tcp/").size(), 1);
        QCOMPARE(m_server.requestsTo("/ingest/tcp/").first().body, kept);
        QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
    }

    // Timed out: kept for later, with the retry armed.
    NetworkTimeouts::setScale(0.01);
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", silent.url(QStringLiteral("/ingest/")).toUtf8());
    auto pelm = startPelm();
    QVERIFY(QMetaObject::invokeMethod(pelm.get(), "handleTestFinished",
        Q_ARG(QUuid, QUuid::createUuid()), Q_ARG(QString, QStringLiteral("tcp")),
        Q_ARG(QJsonObject, result), Q_ARG(bool, true)));
    // The timer is armed only after the attempt has given up, so this also waits out the shortened
    // timeout.
    QTRY_VERIFY(retryTimer(*pelm)->isActive());
    QCOMPARE(pelm->resultOutbox()->count(), 1);
    QCOMPARE(pelm->resultOutbox()->lost(), 0);
}

void TestResultOutbox::resultEndingInHibernationWaitsForTheWake()
{
    // A run that ends as the kill switch engages: nothing goes to the provider until the
    // all-clear, and the result is not lost meanwhile.
    auto pelm = startPelm();
    pelm->hibernate();
    m_server.clearRequests();
    const QJsonObject result {{QStringLiteral("port"), 5060}};
    QVERIFY(QMetaObject::invokeMethod(pelm.get(), "handleTestFinished",
        Q_ARG(QUuid, QUuid::createUuid()), Q_ARG(QString, QStringLiteral("tcp")),
        Q_ARG(QJsonObject, result), Q_ARG(bool, true)));
    // Storing does not depend on being awake; only sending does.
    QCOMPARE(pelm->resultOutbox()->count(), 1);
    QVERIFY(!QTest::qWaitFor([this] { return !m_server.requestsTo("/ingest/").isEmpty(); }, 200));

    // The test asks for no send itself: waking has to bring the upload about.
    pelm->wakeFromHibernation();
    QTRY_COMPARE(m_server.requestsTo("/ingest/tcp/").size(), 1);
    QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
}

void TestResultOutbox::emptyAndCorruptFilesOnLoad()
{
    // What an agent that did not check its writes left on a full disk, and a torn document.
    QVERIFY(QDir().mkpath(outboxPath()));
    // The part of the name before .json is the type, and the outbox takes the upload path from it:
    // the second file goes to /ingest/udpping/.
    const QString empty = QStringLiteral("1700000000000-000001.tcp.json");
    const QString corrupt = QStringLiteral("1700000000001-000002.udpping.json");
    // Opening for writing creates the file, and the temporary QFile closes it again with no
    // content.
    QFile(QDir(outboxPath()).filePath(empty)).open(QIODevice::WriteOnly);
    QFile torn(QDir(outboxPath()).filePath(corrupt));
    QVERIFY(torn.open(QIODevice::WriteOnly));
    torn.write("{\"destination\": \"192.0");
    torn.close();
    // A refusal ends the torn document after a single post, so the log and the directory can be
    // checked without repeats.
    m_server.setStatus("/ingest/", 400);

    auto pelm = startPelm();
    // The empty file is removed on loading, while the torn one counts: the outbox does not parse
    // what it holds.
    QCOMPARE(pelm->resultOutbox()->count(), 1);
    QVERIFY(!QFile::exists(QDir(outboxPath()).filePath(empty)));
    pelm->resultOutbox()->sendPending();
    QTRY_COMPARE(pelm->resultOutbox()->count(), 0);
    const auto posts = m_server.requestsTo("/ingest/");
    QCOMPARE(posts.size(), 1);
    QCOMPARE(posts.first().path, QByteArray("/ingest/udpping/"));
    // The bytes go out unchanged, and it is left to the service to refuse them.
    QCOMPARE(posts.first().body, QByteArray("{\"destination\": \"192.0"));
    QCOMPARE(QDir(outboxPath()).entryList(QDir::Files).size(), 0);
}

QTEST_GUILESS_MAIN(TestResultOutbox)
#include "tst_resultoutbox.moc"
