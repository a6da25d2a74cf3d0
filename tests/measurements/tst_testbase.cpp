/*
 * Checks how the end of a run is reported: posted to the event loop, emitted once, and sent out at
 * once by a kill that finds it still waiting. EndsAtOnce, a test that ends inside its own run(),
 * exercises these steps directly, with and without success. The table from kinds() then repeats
 * the kill case for the program's test classes by invoking each one's finish slot by name, so
 * nothing has to be measured. A QSignalSpy records the reports, and its count before and after the
 * event loop turns tells a posted report from a direct one.
 */
#include "testbase.h"

#include "bandwidth.h"
#include "dns.h"
#include "icmpping.h"
#include "natbindingstress.h"
#include "natbindingtimeout.h"
#include "netinfo.h"
#include "reversetraceroute.h"
#include "sipalg.h"
#include "tcp.h"
#include "traceroute.h"
#include "udpping.h"
#include "udpstream.h"

#include <QHostInfo>
#include <QJsonObject>
#include <QMetaMethod>
#include <QSignalSpy>
#include <QTest>

#include <functional>
#include <memory>

namespace {

// The smallest test: its run ends inside its start, with a result, and its kill follows the
// rule every test with a posted report keeps.
class EndsAtOnce final : public TestBase
{
    Q_OBJECT

public:
    explicit EndsAtOnce(const QUuid &testCode, bool success = true)
        : m_testCode(testCode)
        , m_success(success)
    { }

    void run()
    {
        // Each run() opens a run before ending it, and a report is posted only if endRun() accepts
        // the end. runAgainEndsAgain calls this twice on one object and expects a report from each
        // call.
        beginRun();
        if (!endRun())
            return;
        reportLater([this] {
            emit testFinished(m_testCode, QJsonObject {{QStringLiteral("measured"), 1}}, m_success);
        });
    }
    // Emits the waiting report inside this call. With none waiting it does nothing, which
    // reportComesFromTheEventLoopOnce checks.
    void kill() override { deliverPendingReport(); }
    QUuid testCode() const override { return m_testCode; }

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

private:
    QUuid m_testCode;
    bool m_success;
};

// Every kind of test, built without a run, and the slot that ends its run with a result.
struct Kind
{
    const char *name;
    // Builds a fresh object on each call, so rows share no state.
    std::function<std::unique_ptr<TestBase>()> make;
    // Looked up by string at run time: renaming the slot in its class still compiles here and only
    // fails when the row runs. The slot must be callable without arguments.
    const char *finish;
};

const QHostAddress NOWHERE(QStringLiteral("127.0.0.1"));

// Built once, on the first call. The data function and the test both index this table, so its
// order must stay fixed during the run.
const std::vector<Kind> &kinds()
{
    static const std::vector<Kind> table = {
        {"UDP ping",
            [] { return std::make_unique<UDPPing>(QUuid::createUuid(), NOWHERE, 9, 1, 20, 7, 50); },
            "handleUDPPingFinished"},
        {"TCP",
            [] {
                // The address is filled in by hand, so building the test needs no name lookup.
                QHostInfo host;
                host.setAddresses({NOWHERE});
                return std::make_unique<TCP>(QUuid::createUuid(), host, 9);
            },
            "handleTCPFinished"},
        {"DNS",
            [] {
                return std::make_unique<DNS>(QUuid::createUuid(),
                    DNSTestParameters(QJsonObject(), "a.test", "_s._udp.test"));
            },
            "handleDNSTestFinished"},
        {"NAT binding timeout",
            [] { return std::make_unique<NatBindingTimeout>(QUuid::createUuid(), NOWHERE, 7, 1); },
            "handleNatBindingTimeoutTestFinished"},
        {"NAT binding stress",
            [] { return std::make_unique<NatBindingStress>(QUuid::createUuid(), NOWHERE, 7, 1); },
            "handleNatBindingStressTestFinished"},
        {"SIP ALG",
            [] {
                return std::make_unique<SipAlg>(QUuid::createUuid(), NOWHERE, QUuid::createUuid());
            },
            "handleSipAlgTcpFinished"},
        {"UDP stream",
            [] { return std::make_unique<UdpStream>(QUuid::createUuid(), NOWHERE, 7, 1); },
            "handleUDPStreamFinished"},
        {"bandwidth",
            [] { return std::make_unique<Bandwidth>(QUuid::createUuid(), NOWHERE, 1000000); },
            "handleBandwidthFinished"},
        {"reverse traceroute",
            [] { return std::make_unique<ReverseTraceroute>(QUuid::createUuid(), NOWHERE); },
            "handleReverseTracerouteFinished"},
        {"network information", [] { return std::make_unique<NetInfo>(QUuid::createUuid()); },
            "handleNetworkInformationTestFinished"},
        {"ICMP ping",
            [] {
                return std::make_unique<ICMPPing::CommandTest>(
                    QUuid::createUuid(), NOWHERE, 1, 100, 7, 1000, 64);
            },
            "handlePingFinished"},
        {"traceroute",
            [] {
                return std::make_unique<Traceroute::CommandTest>(
                    NOWHERE, 1, 33434, 1000, 20, QUuid::createUuid());
            },
            "handleTracerouteFinished"},
    };
    return table;
}

// Finds the signal by name at run time, because the table hands out TestBase pointers while the
// signals differ in their arguments. The search starts at index 0 and so covers inherited methods
// too. Without a match it returns an invalid method, which the caller must check.
QMetaMethod finishedSignal(const QObject &test)
{
    const QMetaObject *meta = test.metaObject();
    for (int i = 0; i < meta->methodCount(); ++i) {
        const QMetaMethod method = meta->method(i);
        if (method.methodType() == QMetaMethod::Signal && method.name() == "testFinished")
            return method;
    }
    return QMetaMethod();
}

} // namespace

// How a run's end reaches the controller: once, from the event loop, and with its result even
// when a kill comes while its report still waits.
class TestTestBase final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reportComesFromTheEventLoopOnce();
    void killWhileTheReportWaitsDeliversIt_data();
    void killWhileTheReportWaitsDeliversIt();
    void everyKindKeepsAFinishedRun_data();
    void everyKindKeepsAFinishedRun();
    void runAgainEndsAgain();
};

// QSignalSpy can only record argument types that are registered. The first is registered under its
// alias because the signal's signature spells it that way.
void TestTestBase::initTestCase()
{
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<QHostAddress>("QHostAddress");
}

void TestTestBase::reportComesFromTheEventLoopOnce()
{
    EndsAtOnce test(QUuid::createUuid());
    QSignalSpy finished(&test, &EndsAtOnce::testFinished);
    test.run();
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.first().at(2).toBool(), true);
    // Here the wait is meant to time out: false after 100 ms means that no second report came.
    QVERIFY(!QTest::qWaitFor([&finished] { return finished.count() > 1; }, 100));
    // A kill after the report has gone changes nothing.
    test.kill();
    QCOMPARE(finished.count(), 1);
}

void TestTestBase::killWhileTheReportWaitsDeliversIt_data()
{
    QTest::addColumn<bool>("success");
    QTest::newRow("a run that ended well") << true;
    QTest::newRow("a run that ended without success") << false;
}

void TestTestBase::killWhileTheReportWaitsDeliversIt()
{
    // No event loop runs between run() and kill(), so the report is certain to be still waiting
    // when the kill arrives.
    QFETCH(bool, success);
    EndsAtOnce test(QUuid::createUuid(), success);
    QSignalSpy finished(&test, &EndsAtOnce::testFinished);
    test.run();
    test.kill();
    // At once, and the completed result with the run's own success.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject({{"measured", 1}}));
    QCOMPARE(finished.first().at(2).toBool(), success);
    // The report delivered early stays silent when its turn comes.
    QVERIFY(!QTest::qWaitFor([&finished] { return finished.count() > 1; }, 100));
}

void TestTestBase::everyKindKeepsAFinishedRun_data()
{
    QTest::addColumn<int>("kind");
    // Rows carry an index, since a test column needs a type known to the meta-object system and
    // Kind is not declared as one.
    for (size_t i = 0; i < kinds().size(); ++i)
        QTest::newRow(kinds().at(i).name) << int(i);
}

void TestTestBase::everyKindKeepsAFinishedRun()
{
    QFETCH(int, kind);
    const Kind &row = kinds().at(size_t(kind));
    const std::unique_ptr<TestBase> test = row.make();
    const QMetaMethod signal = finishedSignal(*test);
    QVERIFY(signal.isValid());
    QSignalSpy finished(test.get(), signal);
    QVERIFY(finished.isValid());

    // The run ends, and the kill comes in the same turn, before the report has gone out.
    QVERIFY(QMetaObject::invokeMethod(test.get(), row.finish));
    // The slot runs directly in this thread and has returned by now, so a count above zero would
    // mean that it emitted the report itself instead of posting it.
    QCOMPARE(finished.count(), 0);
    test->kill();

    QCOMPARE(finished.count(), 1);
    const QList<QVariant> arguments = finished.first();
    // Arguments are counted from the end because the signals differ at the front. With three
    // arguments, size - 2 is index 1: the document in most signals, the port in the traceroute's.
    QCOMPARE(arguments.last().toBool(), true);
    // The traceroute's signal carries no document: its service writes it on success.
    const QVariant data = arguments.at(arguments.size() - 2);
    if (data.userType() == QMetaType::QJsonObject)
        QVERIFY(!data.toJsonObject().isEmpty());
    QVERIFY(!QTest::qWaitFor([&finished] { return finished.count() > 1; }, 100));
}

// The end of the first run must not block the second: the same object reports twice, once for each
// run().
void TestTestBase::runAgainEndsAgain()
{
    EndsAtOnce test(QUuid::createUuid());
    QSignalSpy finished(&test, &EndsAtOnce::testFinished);
    test.run();
    QVERIFY(finished.wait(1000));
    test.run();
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.count(), 2);
}

// The moc output is included below because this source file itself declares classes with Q_OBJECT.
QTEST_GUILESS_MAIN(TestTestBase)
#include "tst_testbase.moc"
