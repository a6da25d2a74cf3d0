#include "pelm.h"

#include "httpfixture.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

constexpr quint16 NAT_BINDING_PORT = 9989;

} // namespace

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
    void arrivalQueuesBehindWaitingRequests();
    void finishStartsEveryHeadThatFits();
    void preemption_data();
    void preemption();
    void fittingArrivalKillsNothing();
    void startedBeforeDone_data();
    void startedBeforeDone();
    void failedStartDrainsQueue();
    void refusals();
    void loadedLatencyRunsAlone();
    void lookupEndingInHibernationStartsNothing();

private:
    QUuid ping(int priority, const QString &host = QStringLiteral("127.0.0.1"));
    void fillBudget(int priority);
    QStringList queuedPriorities() const;

    TestSupport::HttpFixture m_api;
    // A NAT binding service that never answers: the tests sent to it run until their limit or
    // kill. On an address of the test's own, since the agent sends to a fixed port.
    QHostAddress m_silentAddress;
    QUdpSocket m_silentServer;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

void TestQueue::initTestCase()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    QVERIFY(m_api.start());
    m_silentAddress
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, NAT_BINDING_PORT}});
    QVERIFY(m_silentServer.bind(m_silentAddress, NAT_BINDING_PORT));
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
    QTRY_COMPARE(m_pelm->runningTestsCost(), 6);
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
    // The budget is full and a request of the same priority waits: a test that costs nothing
    // takes nothing from it, so it starts at once instead of queueing behind it.
    fillBudget(2);
    const QUuid waiting = ping(2);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    QSignalSpy started(m_pelm.get(), &Pelm::sequenceStatusChanged);
    const QUuid code = m_pelm->enqueueTestRequest(
        QStringLiteral("TST_NETINFO"), QString(), QString(), QJsonObject(), 2);
    QTRY_VERIFY(m_pelm->runningTests().contains(code) || !started.isEmpty());
    QCOMPARE(started.first().at(0).toUuid(), code);
    QCOMPARE(started.first().at(2).toString(), QStringLiteral("Started"));
    QCOMPARE(m_pelm->queuedTests().size(), 1);
    QCOMPARE(m_pelm->queuedTests().first().testCode(), waiting);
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

void TestQueue::arrivalQueuesBehindWaitingRequests()
{
    // Five pings leave room for one more; the reverse traceroute (cost 2) waits for it.
    for (int i = 0; i < 5; ++i)
        ping(4);
    QTRY_COMPARE(m_pelm->runningTestsCost(), 5);
    m_pelm->enqueueTestRequest(QStringLiteral("TST_REVERSETRACEROUTE"), QStringLiteral("127.0.0.1"),
        QString(), QJsonObject(), 3);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);

    // The ping would fit, but a request of higher priority was there first.
    ping(2);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 2);
    QCOMPARE(queuedPriorities(), QStringList({"3", "2"}));
    QCOMPARE(m_pelm->runningTestsCost(), 5);
}

void TestQueue::finishStartsEveryHeadThatFits()
{
    // A NAT binding stress takes the whole budget; six pings wait for it.
    const QUuid stress = m_pelm->enqueueTestRequest(QStringLiteral("TST_NATBINDINSTRESS"),
        m_silentAddress.toString(), QString(), QJsonObject(), 2);
    QTRY_VERIFY(m_pelm->runningTests().contains(stress));
    for (int i = 0; i < 6; ++i)
        ping(2);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 6);

    // Its end frees the budget for all six at once, not for one after another.
    m_pelm->killRunningTest(stress);
    QTRY_VERIFY(m_pelm->queuedTests().isEmpty());
    QCOMPARE(m_pelm->runningTests().size(), 6);
    QCOMPARE(m_pelm->runningTestsCost(), 6);
}

void TestQueue::preemption_data()
{
    QTest::addColumn<int>("priority");
    QTest::addColumn<bool>("preempts");
    QTest::addColumn<bool>("costFreeBeside");
    QTest::newRow("control channel request") << 4 << true << false;
    QTest::newRow("priority 3") << 3 << false << false;
    // Killing a test that costs nothing frees nothing and loses its result.
    QTest::newRow("control channel request spares a cost-free test") << 4 << true << true;
}

void TestQueue::preemption()
{
    QFETCH(int, priority);
    QFETCH(bool, preempts);
    QFETCH(bool, costFreeBeside);
    QUuid costFree;
    if (costFreeBeside) {
        costFree = m_pelm->enqueueTestRequest(QStringLiteral("TST_NATBINDINGTIMEOUT"),
            m_silentAddress.toString(), QString(), QJsonObject(), 2);
        QTRY_VERIFY(m_pelm->runningTests().contains(costFree));
    }
    fillBudget(2);
    QList<QUuid> lowPriority = m_pelm->runningTests().keys();
    lowPriority.removeAll(costFree);
    const QUuid urgent = ping(priority);
    QTRY_VERIFY(m_pelm->queuedTests().size() == 1 || m_pelm->runningTests().contains(urgent));
    if (preempts) {
        // Every priority-2 test ends as killed; the urgent one starts once there is room.
        QTRY_VERIFY_WITH_TIMEOUT(m_pelm->runningTests().contains(urgent), 10000);
        for (const QUuid &code : lowPriority)
            QTRY_VERIFY(!m_pelm->runningTests().contains(code));
        if (costFreeBeside)
            QVERIFY(m_pelm->runningTests().contains(costFree));
    } else {
        // Nothing is to happen: give a wrong kill the time to show.
        QVERIFY(!QTest::qWaitFor(
            [this, &lowPriority] {
                return m_pelm->queuedTests().size() != 1
                    || m_pelm->runningTests().keys() != lowPriority;
            },
            300));
    }
}

void TestQueue::fittingArrivalKillsNothing()
{
    // Five priority-2 pings run and a reverse traceroute (cost 2) waits: a polled ping fits
    // beside the pings (5 + 1) and starts without killing any of them.
    QList<QUuid> pings;
    for (int i = 0; i < 5; ++i)
        pings << ping(2);
    QTRY_COMPARE(m_pelm->runningTestsCost(), 5);
    m_pelm->enqueueTestRequest(QStringLiteral("TST_REVERSETRACEROUTE"), m_silentAddress.toString(),
        QString(), QJsonObject(), 2);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    const QUuid polled = ping(4);
    QTRY_VERIFY(m_pelm->runningTests().contains(polled));
    QVERIFY(!QTest::qWaitFor(
        [this, &pings] {
            return std::any_of(pings.cbegin(), pings.cend(),
                [this](const QUuid &code) { return !m_pelm->runningTests().contains(code); });
        },
        300));
    QCOMPARE(m_pelm->queuedTests().size(), 1);
}

void TestQueue::startedBeforeDone_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("arguments");
    // A link-local address without an interface: the socket fails inside the test's start.
    QTest::newRow("UDP ping") << "TST_UDPPING"
                              << "fe80::1 5061";
    QTest::newRow("UDP stream") << "TST_UDPSTREAM"
                                << "fe80::1 1";
    QTest::newRow("NAT binding timeout") << "TST_NATBINDINGTIMEOUT"
                                         << "fe80::1";
    QTest::newRow("NAT binding stress") << "TST_NATBINDINSTRESS"
                                        << "fe80::1";
    QTest::newRow("SIP ALG") << "TST_SIPALG"
                             << "fe80::1";
    QTest::newRow("TCP") << "TST_TCP"
                         << "fe80::1 5060";
    QTest::newRow("bandwidth") << "TST_BANDWIDTH"
                               << "fe80::1";
}

void TestQueue::startedBeforeDone()
{
    QFETCH(QString, type);
    QFETCH(QString, arguments);
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    QSignalSpy documents(m_pelm.get(), &Pelm::resultDocumentReady);
    const QUuid code = m_pelm->enqueueTestRequest(type, arguments, QString(), QJsonObject(), 2);
    QVERIFY(!code.isNull());
    QTRY_VERIFY_WITH_TIMEOUT(documents.count() == 1, 10000);

    QStringList statuses;
    for (const QList<QVariant> &change : qAsConst(status))
        statuses << change.at(2).toString();
    QCOMPARE(statuses, QStringList({"Started", "Done"}));
    // Nothing of the run stays behind: no running entry, no cost.
    QVERIFY(m_pelm->runningTests().isEmpty());
    QCOMPARE(m_pelm->runningTestsCost(), 0);
    const QJsonObject document = documents.first().at(2).toJsonObject();
    if (documents.first().at(3).toBool()) {
        QVERIFY2(document.value(QStringLiteral("test_stats"))
                     .toObject()
                     .contains(QStringLiteral("elapsed_time_ms")),
            QJsonDocument(document).toJson().constData());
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

    // The same request twice, while the first copy's host is looked up and while it runs, is
    // refused.
    CommandRequest request(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"), QString());
    request.setSeriesCode(QUuid::createUuid());
    CommandRequest copy = request;
    CommandRequest again = request;
    QVERIFY(!m_pelm->enqueueTestRequest(request).isNull());
    QVERIFY(m_pelm->enqueueTestRequest(again).isNull());
    QTRY_COMPARE(m_pelm->runningTests().size(), 1);
    QVERIFY(m_pelm->enqueueTestRequest(copy).isNull());
    QVERIFY(!QTest::qWaitFor([this] { return m_pelm->runningTests().size() > 1; }, 300));
}

void TestQueue::loadedLatencyRunsAlone()
{
    // It fills the line, so it takes the whole budget: a ping waits behind it. Killed, it ends
    // like any other test, without a result, and lets the ping in. Its probes go to a loopback
    // address of this test's own, where nothing answers.
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    const QUuid code = m_pelm->enqueueTestRequest(QStringLiteral("TST_LOADEDLATENCY"),
        QStringLiteral("127.0.119.3"), QString(), QJsonObject(), 2);
    QTRY_VERIFY(m_pelm->runningTests().contains(code));
    QCOMPARE(m_pelm->runningTestsCost(), 6);
    const QUuid waiting = ping(2);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    m_pelm->killRunningTest(code);
    QCOMPARE(status.last().at(0).toUuid(), code);
    QCOMPARE(status.last().at(2).toString(), QStringLiteral("Done"));
    QTRY_COMPARE(m_pelm->runningTests().keys(), QList<QUuid>({waiting}));
    QVERIFY(m_pelm->queuedTests().isEmpty());
    QCOMPARE(m_api.requestsTo("/ingest/").size(), 0);
}

void TestQueue::lookupEndingInHibernationStartsNothing()
{
    // Accepted, then the kill switch engages while the host is still being looked up.
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    QVERIFY(!ping(4).isNull());
    m_pelm->hibernate();
    QVERIFY(!QTest::qWaitFor(
        [this, &status] {
            return !status.isEmpty() || !m_pelm->runningTests().isEmpty()
                || !m_pelm->queuedTests().isEmpty();
        },
        1000));
}

QTEST_GUILESS_MAIN(TestQueue)
#include "tst_queue.moc"
