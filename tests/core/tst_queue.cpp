#include "pelm.h"

#include "httpfixture.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

// The queue with real tests: ICMP pings of the loopback address run long enough (150 probes at
// 0.1 s) to hold their cost while a test looks at the budget, and end when killed.
class TestQueue final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void costFreeTestsAlwaysStart();
    void queueOrderByPriority();
    void preemption_data();
    void preemption();
    void failedStartDrainsQueue();
    void refusals();

private:
    QUuid ping(int priority, const QString &host = QStringLiteral("127.0.0.1"));
    void fillBudget(int priority);
    QStringList queuedPriorities() const;

    TestSupport::HttpFixture m_api;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

void TestQueue::initTestCase()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    QVERIFY(m_api.start());
    qputenv("KORVOVIEW_API_URL", m_api.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_api.url(QStringLiteral("/ingest/")).toUtf8());
}

void TestQueue::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_settings->setValue(
        QStringLiteral("system_test_code"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    QVERIFY(m_pelm->initForSingleTest());
    m_api.clearRequests();
}

void TestQueue::cleanup()
{
    // Killing lets queued tests in, so kill until nothing runs or waits.
    const auto idle = [this] {
        m_pelm->killRunningTests();
        return m_pelm->runningTests().isEmpty() && m_pelm->queuedTests().isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
    m_pelm.reset();
}

QUuid TestQueue::ping(int priority, const QString &host)
{
    return m_pelm->enqueueTestRequest(
        QStringLiteral("TST_ICMPPING"), host, QString(), QJsonObject(), priority);
}

void TestQueue::fillBudget(int priority)
{
    for (int i = 0; i < 6; ++i)
        ping(priority);
    QTRY_COMPARE(m_pelm->runningTests().size(), 6);
    QCOMPARE(m_pelm->runningTestsCost(), 6);
}

QStringList TestQueue::queuedPriorities() const
{
    QStringList priorities;
    for (const CommandRequest &request : m_pelm->queuedTests())
        priorities << QString::number(request.priority());
    return priorities;
}

void TestQueue::costFreeTestsAlwaysStart()
{
    fillBudget(2);
    QSignalSpy started(m_pelm.get(), &Pelm::sequenceStatusChanged);
    const QUuid code = m_pelm->enqueueTestRequest(
        QStringLiteral("TST_NETINFO"), QString(), QString(), QJsonObject(), 2);
    QTRY_VERIFY(m_pelm->runningTests().contains(code) || !started.isEmpty());
    QCOMPARE(started.first().at(2).toString(), QStringLiteral("Started"));
    QVERIFY(m_pelm->queuedTests().isEmpty());
    QCOMPARE(m_pelm->runningTestsCost(), 6);
}

void TestQueue::queueOrderByPriority()
{
    // Running tests of priority 4 cannot be pushed out, so everything that arrives waits.
    fillBudget(4);
    int waiting = 0;
    for (int priority : {2, 4, 2, 4}) {
        ping(priority);
        ++waiting;
        // Host lookups end in any order; one at a time keeps the order of arrival.
        QTRY_COMPARE(m_pelm->queuedTests().size(), waiting);
    }
    QCOMPARE(queuedPriorities(), QStringList({"4", "4", "2", "2"}));
    for (const CommandRequest &request : m_pelm->queuedTests())
        QVERIFY(request.queueInsertionTime().isValid());

    // A finished test lets exactly the head of the queue in.
    m_pelm->killRunningTest(m_pelm->runningTests().firstKey());
    QTRY_COMPARE(m_pelm->queuedTests().size(), 3);
    QCOMPARE(queuedPriorities(), QStringList({"4", "2", "2"}));
    QCOMPARE(m_pelm->runningTests().size(), 6);
}

void TestQueue::preemption_data()
{
    QTest::addColumn<int>("priority");
    QTest::addColumn<bool>("preempts");
    QTest::newRow("control channel request") << 4 << true;
    QTest::newRow("priority 3") << 3 << false;
}

void TestQueue::preemption()
{
    QFETCH(int, priority);
    QFETCH(bool, preempts);
    fillBudget(2);
    const QList<QUuid> lowPriority = m_pelm->runningTests().keys();
    const QUuid urgent = ping(priority);
    QTRY_VERIFY(m_pelm->queuedTests().size() == 1 || m_pelm->runningTests().contains(urgent));
    if (preempts) {
        // Every priority-2 test ends as killed; the urgent one starts once there is room.
        QTRY_VERIFY_WITH_TIMEOUT(m_pelm->runningTests().contains(urgent), 10000);
        for (const QUuid &code : lowPriority)
            QTRY_VERIFY(!m_pelm->runningTests().contains(code));
    } else {
        // Nothing is to happen: give a wrong kill the time to show.
        QTest::qWait(300);
        QCOMPARE(m_pelm->queuedTests().size(), 1);
        QCOMPARE(m_pelm->runningTests().keys(), lowPriority);
    }
}

void TestQueue::failedStartDrainsQueue()
{
    fillBudget(4);
    // The head cannot start (no destination); the ping behind it must not wait for another finish.
    ping(4, QString());
    ping(4);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 2);
    m_pelm->killRunningTest(m_pelm->runningTests().firstKey());
    QTRY_VERIFY(m_pelm->queuedTests().isEmpty());
    QTRY_COMPARE(m_pelm->runningTests().size(), 6);
}

void TestQueue::refusals()
{
    // A command word outside the catalogue is acknowledged as an error and never queued.
    CommandRequest unknown(QStringLiteral("TST_NOPE"), QStringLiteral("127.0.0.1"), QString());
    unknown.setId(QStringLiteral("r/1"));
    unknown.setSeriesCode(QUuid::createUuid());
    QVERIFY(m_pelm->enqueueTestRequest(unknown).isNull());
    QTRY_COMPARE(m_api.requestsTo("/api/").size(), 1);
    const auto ack = m_api.requestsTo("/api/").first();
    QCOMPARE(ack.method, QByteArray("PUT"));
    // The id is one path segment, whatever it holds.
    QVERIFY2(ack.path.endsWith("/requests/r%2F1/execution-state"), ack.path);
    QCOMPARE(QJsonDocument::fromJson(ack.body)
                 .object()
                 .value(QStringLiteral("executionState"))
                 .toString(),
        QStringLiteral("ERROR"));

    // The same request twice, while the first copy runs, is refused.
    CommandRequest request(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"), QString());
    request.setSeriesCode(QUuid::createUuid());
    CommandRequest copy = request;
    QVERIFY(!m_pelm->enqueueTestRequest(request).isNull());
    QTRY_COMPARE(m_pelm->runningTests().size(), 1);
    QVERIFY(m_pelm->enqueueTestRequest(copy).isNull());
}

QTEST_GUILESS_MAIN(TestQueue)
#include "tst_queue.moc"
