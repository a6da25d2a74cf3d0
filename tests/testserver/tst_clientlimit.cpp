/*
 * Checks the bookkeeping of ClientLimit directly, with no server or socket. Each test builds a
 * limiter from four numbers (total, per prefix, per address, per address and port), takes places
 * with tryTake() and compares the Outcome, which names the level that refused. Places add up
 * within one limiter, so the order of calls matters. give() returns a place, and the held counts
 * show what is left.
 */
#include "testservice.h"

#include <QtTest>

// The places a service shares between its clients: per prefix, per address, per address and
// port, and the fair share between prefixes once the service is half full.
class TestClientLimit : public QObject
{
    Q_OBJECT

private slots:
    void limitsEachLevel_data();
    void limitsEachLevel();
    void busyPrefixLeavesRoomForOthers();
    void givesBackWhatWasTaken();
};

namespace {

// One tryTake() call as table data; the address stays text so that a row can choose its spelling.
struct Take
{
    QString address;
    quint16 port;
};

} // namespace

// Qt Test keeps cells in QVariant-like storage, so the types of the columns must be known to the
// meta-type system.
Q_DECLARE_METATYPE(Take)
Q_DECLARE_METATYPE(QVector<Take>)
Q_DECLARE_METATYPE(ClientLimit::Outcome)

void TestClientLimit::limitsEachLevel_data()
{
    QTest::addColumn<QVector<Take>>("before");
    QTest::addColumn<Take>("next");
    QTest::addColumn<ClientLimit::Outcome>("outcome");
    using O = ClientLimit::Outcome;
    // Limits: total 100, 8 per prefix, 4 per address, 2 per address and port.
    QTest::newRow("two agents on one address")
        << QVector<Take> {{"198.51.100.7", 4000}, {"198.51.100.7", 4000}}
        << Take {"198.51.100.7", 4001} << O::Taken;
    // The address holds 2 of its 4 places, but port 4000 has both of its own.
    QTest::newRow("one endpoint at its limit")
        << QVector<Take> {{"198.51.100.7", 4000}, {"198.51.100.7", 4000}}
        << Take {"198.51.100.7", 4000} << O::EndpointFull;
    // Four ports with one place each: no port is full, yet the address has its 4.
    QTest::newRow("one address at its limit") << QVector<Take> {{"198.51.100.7", 1},
        {"198.51.100.7", 2}, {"198.51.100.7", 3}, {"198.51.100.7", 4}}
                                              << Take {"198.51.100.7", 5} << O::AddressFull;
    // 4 addresses with 2 places each fill the prefix's 8, so a neighbour that holds nothing is
    // refused.
    QTest::newRow("a neighbour in the /24 at the prefix limit") << QVector<Take> {
        {"198.51.100.1", 1}, {"198.51.100.1", 2}, {"198.51.100.2", 1}, {"198.51.100.2", 2},
        {"198.51.100.3", 1}, {"198.51.100.3", 2}, {"198.51.100.4", 1},
        {"198.51.100.4", 2}} << Take {"198.51.100.200", 1} << O::PrefixFull;
    QTest::newRow("the next /24 is another prefix") << QVector<Take> {{"198.51.100.1", 1},
        {"198.51.100.1", 2}, {"198.51.100.2", 1}, {"198.51.100.2", 2}, {"198.51.100.3", 1},
        {"198.51.100.3", 2}, {"198.51.100.4", 1}, {"198.51.100.4", 2}}
                                                    << Take {"198.51.101.1", 1} << O::Taken;
    // The last address differs only in its lower 64 bits, so it meets the 8 places already taken.
    QTest::newRow("IPv6 addresses of one /64 share a prefix") << QVector<Take> {{"2001:db8::1", 1},
        {"2001:db8::2", 1}, {"2001:db8::3", 1}, {"2001:db8::4", 1}, {"2001:db8::5", 1},
        {"2001:db8::6", 1}, {"2001:db8::7", 1},
        {"2001:db8::8", 1}} << Take {"2001:db8::ffff:1", 1} << O::PrefixFull;
    // The fourth group is 1 instead of 0, which makes it another /64.
    QTest::newRow("the next /64 is another prefix") << QVector<Take> {{"2001:db8::1", 1},
        {"2001:db8::2", 1}, {"2001:db8::3", 1}, {"2001:db8::4", 1}, {"2001:db8::5", 1},
        {"2001:db8::6", 1}, {"2001:db8::7", 1}, {"2001:db8::8", 1}}
                                                    << Take {"2001:db8:0:1::1", 1} << O::Taken;
    // Both spellings count for one endpoint, so the third take exceeds its 2 places.
    QTest::newRow("IPv4-mapped IPv6 is the IPv4 address")
        << QVector<Take> {{"::ffff:198.51.100.7", 9}, {"198.51.100.7", 9}}
        << Take {"198.51.100.7", 9} << O::EndpointFull;
}

void TestClientLimit::limitsEachLevel()
{
    QFETCH(QVector<Take>, before);
    QFETCH(Take, next);
    QFETCH(ClientLimit::Outcome, outcome);
    ClientLimit limit({100, 8, 4, 2});
    // The preparing takes must all succeed, or the last outcome would rest on other counts than
    // the row describes.
    for (const Take &take : before)
        QCOMPARE(limit.tryTake(QHostAddress(take.address), take.port), ClientLimit::Outcome::Taken);
    QCOMPARE(limit.tryTake(QHostAddress(next.address), next.port), outcome);
}

void TestClientLimit::busyPrefixLeavesRoomForOthers()
{
    // Two networks, each allowed up to 30 of 40 places: once half the service is held, the one
    // that already holds its share waits, so the other still gets in.
    ClientLimit limit({40, 30, 0, 0});
    int busy = 0;
    // A limit of 0 switches its level off: all 30 places go to one address.
    while (limit.tryTake(QHostAddress(QStringLiteral("203.0.113.9")), quint16(busy))
        == ClientLimit::Outcome::Taken)
        ++busy;
    QCOMPARE(busy, 30);
    int other = 0;
    // With 30 of 40 places gone, the first 10 tries succeed and the other 30 fail.
    for (int i = 0; i < 40; ++i) {
        if (limit.tryTake(QHostAddress(QStringLiteral("192.0.2.1")), quint16(i))
            == ClientLimit::Outcome::Taken)
            ++other;
    }
    QCOMPARE(other, 10);
    QCOMPARE(limit.held(), 40);
    // This network holds 10 of its 30 places, so only the total can refuse it.
    QCOMPARE(limit.tryTake(QHostAddress(QStringLiteral("192.0.2.1")), 999),
        ClientLimit::Outcome::ServiceFull);

    // A prefix past its fair share, while there is room: a third network's first place is
    // granted, the busy one's next is not.
    ClientLimit shared({40, 40, 0, 0});
    for (int i = 0; i < 20; ++i)
        QCOMPARE(shared.tryTake(QHostAddress(QStringLiteral("203.0.113.9")), quint16(i)),
            ClientLimit::Outcome::Taken);
    QCOMPARE(
        shared.tryTake(QHostAddress(QStringLiteral("192.0.2.1")), 1), ClientLimit::Outcome::Taken);
    // The busy network is below its own limit of 40 and 19 places are free. An even split of 40
    // between two networks is 20, though, and it has those already.
    QCOMPARE(shared.tryTake(QHostAddress(QStringLiteral("203.0.113.9")), 100),
        ClientLimit::Outcome::PrefixFull);
}

void TestClientLimit::givesBackWhatWasTaken()
{
    ClientLimit limit({10, 2, 2, 1});
    const QHostAddress address(QStringLiteral("198.51.100.7"));
    QCOMPARE(limit.tryTake(address, 1), ClientLimit::Outcome::Taken);
    QCOMPARE(limit.tryTake(address, 2), ClientLimit::Outcome::Taken);
    // Prefix and address are both at their limit of 2 here; the outcome names the prefix.
    QCOMPARE(limit.tryTake(address, 3), ClientLimit::Outcome::PrefixFull);
    limit.give(address, 1);
    // A place never taken, or given twice, changes nothing.
    limit.give(address, 1);
    limit.give(address, 77);
    // Only port 2 is still held. Had the repeated or unknown give() counted, this would be lower.
    QCOMPARE(limit.held(), 1);
    QCOMPARE(limit.heldByPrefix(address), 1);
    QCOMPARE(limit.heldByAddress(address), 1);
    QCOMPARE(limit.tryTake(address, 3), ClientLimit::Outcome::Taken);
    QCOMPARE(limit.tryTake(address, 4), ClientLimit::Outcome::PrefixFull);
    limit.give(address, 2);
    limit.give(address, 3);
    QCOMPARE(limit.held(), 0);
    // A prefix without places is dropped, not kept with a count of 0.
    QCOMPARE(limit.prefixes(), 0);
}

QTEST_GUILESS_MAIN(TestClientLimit)
#include "tst_clientlimit.moc"
