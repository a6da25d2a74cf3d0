/*
 * Checks the test lists that TestPlan builds, row by row, and then what a live Pelm does with such
 * lists. For the live tests init() starts a controller on temporary settings and waits until six
 * pings are running, so that later requests stay in the queue. cleanup() ends those pings before
 * the controller is destroyed. Both describe() and queued() turn tests into strings joined by
 * bars, which lets a plan and the queue be compared as string lists.
 */
#include "pelm.h"

#include "testplan.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// Periodic and in-depth testing. The order of the plans is checked on the plans themselves;
// what reaches the queue is checked with the budget filled by six long pings of priority 4, so
// that everything the controller enqueues on its own waits in the queue, where it can be seen.
class TestPeriodic final : public QObject
{
    Q_OBJECT

private slots:
    void plan_data();
    void plan();
    void init();
    void cleanup();
    void batteryThenInDepthPass();
    void inDepthDue_data();
    void inDepthDue();

private:
    QStringList queued() const;

    // Pelm is given a raw pointer to the settings, and the settings file lies in the directory.
    // Members are destroyed in reverse order, so this order ends the controller first and the
    // directory last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

Q_DECLARE_METATYPE(PlannedTest)

namespace {

const QVector<TestDestination> THREE {TestDestination("a", "127.0.0.62"),
    TestDestination("b", "127.0.0.63"), TestDestination("c", "127.0.0.64")};

QStringList describe(const QVector<PlannedTest> &plan, bool withPriority)
{
    QStringList list;
    for (const PlannedTest &test : plan)
        list << test.type + QLatin1Char('|') + test.arguments
                + (withPriority ? QLatin1Char('|') + QString::number(test.priority) : QString());
    return list;
}

} // namespace

void TestPeriodic::plan_data()
{
    QTest::addColumn<QVector<PlannedTest>>("plan");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("battery, no destinations")
        << TestPlan::periodicBattery({}) << QStringList({"TST_NETINFO||2", "TST_DNS||2"});
    QTest::newRow("battery, three destinations")
        << TestPlan::periodicBattery(THREE)
        << QStringList({"TST_NETINFO||2", "TST_DNS||2", "TST_UDPSTREAM|127.0.0.62 1|3",
               "TST_UDPSTREAM|127.0.0.63 1|3", "TST_UDPSTREAM|127.0.0.64 1|3",
               "TST_UDPPING|127.0.0.62 5061|3", "TST_UDPPING|127.0.0.63 5061|3",
               "TST_UDPPING|127.0.0.64 5061|3", "TST_TRACEROUTE|127.0.0.62|2",
               "TST_TRACEROUTE|127.0.0.63|2", "TST_TRACEROUTE|127.0.0.64|2"});
    QTest::newRow("in-depth, no destinations")
        << TestPlan::inDepthSet({}, 5, 4) << QStringList({"TST_DNS||2", "TST_NETINFO||2"});
    // Clock 5 picks the third destination for the stress test, clock 4 the second.
    QTest::newRow("in-depth, three destinations")
        << TestPlan::inDepthSet(THREE, 5, 4)
        << QStringList({"TST_DNS||2", "TST_NETINFO||2", "TST_UDPPING|127.0.0.62 5061|2",
               "TST_UDPPING|127.0.0.62 69|2", "TST_ICMPPING|127.0.0.62|2",
               "TST_UDPPING|127.0.0.63 5061|2", "TST_UDPPING|127.0.0.63 69|2",
               "TST_ICMPPING|127.0.0.63|2", "TST_UDPPING|127.0.0.64 5061|2",
               "TST_UDPPING|127.0.0.64 69|2", "TST_ICMPPING|127.0.0.64|2",
               "TST_TRACEROUTE|127.0.0.62|2", "TST_SIPALG|127.0.0.62|2", "TST_TCP|127.0.0.62 80|2",
               "TST_TCP|127.0.0.62 443|2", "TST_TCP|127.0.0.62 1443|2",
               "TST_TRACEROUTE|127.0.0.63|2", "TST_SIPALG|127.0.0.63|2", "TST_TCP|127.0.0.63 80|2",
               "TST_TCP|127.0.0.63 443|2", "TST_TCP|127.0.0.63 1443|2",
               "TST_TRACEROUTE|127.0.0.64|2", "TST_SIPALG|127.0.0.64|2", "TST_TCP|127.0.0.64 80|2",
               "TST_TCP|127.0.0.64 443|2", "TST_TCP|127.0.0.64 1443|2",
               "TST_NATBINDINSTRESS|127.0.0.64|2", "TST_NATBINDINGTIMEOUT|127.0.0.63|2",
               "TST_UDPSTREAM|127.0.0.62 5|2", "TST_BANDWIDTH|127.0.0.62|2",
               "TST_UDPSTREAM|127.0.0.63 5|2", "TST_BANDWIDTH|127.0.0.63|2",
               "TST_UDPSTREAM|127.0.0.64 5|2", "TST_BANDWIDTH|127.0.0.64|2"});
}

void TestPeriodic::plan()
{
    QFETCH(QVector<PlannedTest>, plan);
    QFETCH(QStringList, expected);
    QCOMPARE(describe(plan, true), expected);
}

void TestPeriodic::init()
{
    // init() runs before every data row as well. The plan rows need no controller, so m_pelm stays
    // null and cleanup() returns early.
    if (QByteArray(QTest::currentTestFunction()) == "plan")
        return;
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_settings->setValue(
        QStringLiteral("system_test_code"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    m_settings->setValue(QStringLiteral("test_note"), QStringLiteral("site survey"));
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    QVERIFY(m_pelm->initForSingleTest());
    // The six requests are identical and all are expected to run, so enqueueTestRequest() must not
    // drop duplicates.
    for (int i = 0; i < 6; ++i)
        m_pelm->enqueueTestRequest(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"),
            QString(), QJsonObject(), 4);
    // Starting the pings needs the event loop, which this macro keeps running. A test that began
    // earlier could see its own requests start instead of wait.
    QTRY_COMPARE(m_pelm->runningTestsCost(), 6);
}

void TestPeriodic::cleanup()
{
    if (!m_pelm)
        return;
    // The controller must outlive its running tests, so it is destroyed only once it reports none.
    m_pelm->hibernate();
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    m_pelm.reset();
}

QStringList TestPeriodic::queued() const
{
    QStringList list;
    for (const CommandRequest &request : m_pelm->queuedTests())
        list << request.request() + QLatin1Char('|') + request.arguments();
    return list;
}

void TestPeriodic::batteryThenInDepthPass()
{
    // The pings are running by now, not waiting, and still count as enqueued. The next two checks
    // show that the arguments must match and that the type is case-sensitive.
    QVERIFY(
        m_pelm->isTestTypeEnqueued(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1")));
    QVERIFY(
        !m_pelm->isTestTypeEnqueued(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.2")));
    QVERIFY(
        !m_pelm->isTestTypeEnqueued(QStringLiteral("tst_icmpping"), QStringLiteral("127.0.0.1")));

    m_pelm->setTestDestinations(THREE);
    // The spy has to exist before the interval is set, because the count of 2 below covers both
    // that call and runPeriodicTests().
    QSignalSpy scheduled(m_pelm.get(), &Pelm::periodicTestingScheduled);
    // Calling by name yields false when no such slot or invokable method exists, hence the QVERIFY
    // around each call.
    QVERIFY(
        QMetaObject::invokeMethod(m_pelm.get(), "setPeriodicTestingInterval", Q_ARG(int, 1200)));
    int interval = 0;
    QVERIFY(QMetaObject::invokeMethod(
        m_pelm.get(), "periodicTestingInterval", Q_RETURN_ARG(int, interval)));
    // The interval is set in seconds and read back in milliseconds: 1200 * 1000 = 1200000.
    QCOMPARE(interval, 1200000);
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "runPeriodicTests"));
    QCOMPARE(scheduled.count(), 2);
    const QDateTime next = scheduled.last().first().toDateTime();
    QVERIFY(qAbs(QDateTime::currentDateTime().secsTo(next) - 1200) <= 2);

    // Everything but network information (free of cost, so it runs at once) waits.
    QStringList expected = describe(TestPlan::periodicBattery(THREE), false).mid(1);
    // mid(1) has dropped TST_NETINFO, the first of the 11 battery entries, which leaves 10. Both
    // sides are sorted because only the content of the queue is compared, not its order.
    expected.sort();
    QTRY_COMPARE(m_pelm->queuedTests().size(), expected.size());
    QStringList battery = queued();
    battery.sort();
    QCOMPARE(battery, expected);
    for (const CommandRequest &request : m_pelm->queuedTests())
        QCOMPARE(request.testNote(), QStringLiteral("site survey"));

    // An in-depth pass leaves out what the battery has queued; each test waits once.
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "tryInDepthTests"));
    // The timer is found by its object name, so renaming it in the controller breaks this test.
    auto *inDepthTimer = m_pelm->findChild<QTimer *>(QStringLiteral("inDepthTimer"));
    QVERIFY(inDepthTimer->isActive());
    // The delay may be anything from 30 minutes to 2 hours.
    QVERIFY(inDepthTimer->interval() >= 1800 * 1000 && inDepthTimer->interval() <= 7200 * 1000);
    // 34 in-depth tests: 2 free of cost, 7 already queued by the battery.
    QTRY_COMPARE(m_pelm->queuedTests().size(), 10 + 34 - 2 - 7);
    // The 7 shared tests are TST_DNS, three TST_UDPPING with 5061 and three TST_TRACEROUTE.
    // TST_UDPSTREAM is not shared, since its arguments end in 1 in the battery and in 5 here. That
    // makes 35 entries, and a set of the same size proves that no two are equal.
    const QStringList all = queued();
    QCOMPARE(QSet<QString>(all.cbegin(), all.cend()).size(), all.size());
}

void TestPeriodic::inDepthDue_data()
{
    // -1 stands for no recorded success. The rows with 31 and 29 days lie on either side of the
    // age limit, and the last row would be due by age, so only the waiting request can hold it
    // back.
    QTest::addColumn<int>("daysSinceSuccess");
    QTest::addColumn<bool>("alreadyQueued");
    QTest::addColumn<bool>("due");
    QTest::newRow("never succeeded") << -1 << false << true;
    QTest::newRow("31 days ago") << 31 << false << true;
    QTest::newRow("29 days ago") << 29 << false << false;
    QTest::newRow("already waiting") << -1 << true << false;
}

void TestPeriodic::inDepthDue()
{
    QFETCH(int, daysSinceSuccess);
    QFETCH(bool, alreadyQueued);
    QFETCH(bool, due);
    const QString type = QStringLiteral("TST_TCP");
    const QString args = QStringLiteral("127.0.0.65 80");
    if (daysSinceSuccess >= 0)
        m_settings->setValue(QStringLiteral("internal_use/last_success/%1 %2").arg(type, args),
            QDateTime::currentDateTime().addDays(-daysSinceSuccess));
    if (alreadyQueued) {
        m_pelm->enqueueTestRequest(type, args, QString(), QJsonObject(), 3);
        QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    }
    const int before = m_pelm->queuedTests().size();

    // This must be registered before the call. QTest fails the test if the message never comes, so
    // it also proves that the request was turned down.
    if (!due)
        QTest::ignoreMessage(QtDebugMsg, "Already enqueued or not time yet.");
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "tryInDepthTest", Q_ARG(QString, type),
        Q_ARG(QString, args), Q_ARG(QString, QString())));
    if (due) {
        QTRY_COMPARE(m_pelm->queuedTests().size(), before + 1);
        // In the due rows nothing was waiting before, so last() is the new request.
        QCOMPARE(m_pelm->queuedTests().last().priority(), 2);
    }
    QCOMPARE(queued().count(type + QLatin1Char('|') + args), due || alreadyQueued ? 1 : 0);
}

QTEST_GUILESS_MAIN(TestPeriodic)
#include "tst_periodic.moc"
