/*
 * Checks how PortPool hands out ports, takes them back and reports that it has run out. A released
 * port goes through a cooling period before it can be handed out again, and port 0 stands for
 * "none left". Log lines are announced with ignoreMessage() just before the call that must cause
 * them.
 */
#include "portpool.h"

#include <QSet>
#include <QTest>

class TestPortPool final : public QObject
{
    Q_OBJECT

private slots:
    void fullRangeNeverHandsOutZero();
    void coolingPeriod();
    void emptyRange();
    void getPorts();
};

void TestPortPool::fullRangeNeverHandsOutZero()
{
    PortPool pool(1, 65535);
    QCOMPARE(pool.availableCount(), 65535);
    QSet<quint16> seen;
    for (int i = 0; i < 65535; ++i) {
        const quint16 port = pool.getPort();
        QVERIFY(port != 0);
        seen.insert(port);
    }
    // As many different ports as calls: none was given out twice.
    QCOMPARE(seen.size(), 65535);
    QTest::ignoreMessage(QtDebugMsg, "PortPool::getPort - No more ports.");
    QCOMPARE(pool.getPort(), quint16(0));
}

void TestPortPool::coolingPeriod()
{
    // A range of one port, so any second getPort() depends on the release alone.
    PortPool pool(7, 7, 200);
    QCOMPARE(pool.getPort(), quint16(7));
    QTest::ignoreMessage(QtDebugMsg, "PortPool::getPort - No more ports.");
    QCOMPARE(pool.getPort(), quint16(0));

    pool.releasePort(7);
    QTest::ignoreMessage(QtDebugMsg, "PortPool::getPort - No more ports.");
    QCOMPARE(pool.getPort(), quint16(0)); // still cooling
    QCOMPARE(pool.coolingCount(), 1);

    QTest::ignoreMessage(QtDebugMsg, "Port 7 has finished cooling!");
    quint16 port = 0;
    // QTRY_VERIFY evaluates its expression again after it has succeeded; without the check for 0
    // that call would overwrite the port with 0.
    const auto poll = [&] {
        if (port == 0)
            port = pool.getPort();
        return port != 0;
    };
    QTRY_VERIFY_WITH_TIMEOUT(poll(), 2000);
    QCOMPARE(port, quint16(7));
    QCOMPARE(pool.coolingCount(), 0);
}

void TestPortPool::emptyRange()
{
    // First port above last: an empty pool, not an error.
    PortPool pool(10, 5);
    QCOMPARE(pool.availableCount(), 0);
    QTest::ignoreMessage(QtDebugMsg, "PortPool::getPort - No more ports.");
    QCOMPARE(pool.getPort(), quint16(0));
}

void TestPortPool::getPorts()
{
    PortPool pool(100, 109);
    const QVector<quint16> ports = pool.getPorts(4);
    QCOMPARE(ports.size(), 4);
    for (quint16 port : ports)
        QVERIFY(port >= 100 && port <= 109);
    // 10 ports less 4 leaves 6, so a request for 7 gets none at all rather than 6.
    QTest::ignoreMessage(QtWarningMsg, "Error: Not enough free ports.");
    QVERIFY(pool.getPorts(7).isEmpty());
    pool.releasePorts(ports);
    QCOMPARE(pool.coolingCount(), 4);
}

QTEST_GUILESS_MAIN(TestPortPool)
#include "tst_portpool.moc"
