#include "testbase.h"

#include <QJsonObject>
#include <QSignalSpy>
#include <QTest>

namespace {

// The smallest test: its run ends inside its start, with a result, and its kill follows the
// rule every test with a posted report keeps.
class EndsAtOnce final : public TestBase
{
    Q_OBJECT

public:
    explicit EndsAtOnce(const QUuid &testCode)
        : m_testCode(testCode)
    { }

    void run()
    {
        beginRun();
        if (!endRun())
            return;
        reportLater([this] {
            emit testFinished(m_testCode, QJsonObject {{QStringLiteral("measured"), 1}}, true);
        });
    }
    void kill() override
    {
        if (dropPendingReport())
            emit testFinished(m_testCode, QJsonObject(), false);
    }
    QUuid testCode() const override { return m_testCode; }

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

private:
    QUuid m_testCode;
};

} // namespace

// How a run's end reaches the controller: once, from the event loop, and as killed when a kill
// comes while its report still waits.
class TestTestBase final : public QObject
{
    Q_OBJECT

private slots:
    void reportComesFromTheEventLoopOnce();
    void killWhileTheReportWaitsIsTheKilledFinish();
    void runAgainEndsAgain();
};

void TestTestBase::reportComesFromTheEventLoopOnce()
{
    EndsAtOnce test(QUuid::createUuid());
    QSignalSpy finished(&test, &EndsAtOnce::testFinished);
    test.run();
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.first().at(2).toBool(), true);
    QVERIFY(!QTest::qWaitFor([&finished] { return finished.count() > 1; }, 100));
    // A kill after the report has gone changes nothing.
    test.kill();
    QCOMPARE(finished.count(), 1);
}

void TestTestBase::killWhileTheReportWaitsIsTheKilledFinish()
{
    EndsAtOnce test(QUuid::createUuid());
    QSignalSpy finished(&test, &EndsAtOnce::testFinished);
    test.run();
    test.kill();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject());
    QCOMPARE(finished.first().at(2).toBool(), false);
    // The dropped report stays silent.
    QVERIFY(!QTest::qWaitFor([&finished] { return finished.count() > 1; }, 100));
}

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

QTEST_GUILESS_MAIN(TestTestBase)
#include "tst_testbase.moc"
