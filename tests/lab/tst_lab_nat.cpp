// The NAT tests against a real NAT: the router's conntrack lifetime and mapping limit.
#include "labnetwork.h"

#include <QtTest>

class TestLabNat final : public QObject
{
    Q_OBJECT

private slots:
    void bindingTimeoutIsTheConntrackLifetime();
    void bindingStressCountsTheMappingLimit();
};

void TestLabNat::bindingTimeoutIsTheConntrackLifetime()
{
    // The agent's own search with its maximum of 32 s: 0, 1, 2, 4, 8, 16, then 32, 24 and 20
    // lost and 18, 19 kept, about 160 s in all.
    const int lifetime = 20;
    LabNetwork lab(QStringLiteral("nt"), 81);
    QVERIFY2(lab.up({QStringLiteral("--nat-timeout"), QString::number(lifetime)}),
        lab.lastOutput().constData());
    const QJsonObject result
        = lab.probe(QStringLiteral("TST_NATBINDINGTIMEOUT"), {lab.server()}, {}, 240000);
    QVERIFY(!result.isEmpty());
    QCOMPARE(result.value(QStringLiteral("destination")).toString(), lab.server());
    const int reported = result.value(QStringLiteral("nat_binding_timeout")).toInt(-100);
    qInfo("TRUTH nat binding timeout: staged %d s (conntrack udp timeouts), agent %d s", lifetime,
        reported);
    // The first whole second that lost the binding is the lifetime itself: each delay counts
    // from the last copy of its request, which is what refreshed the binding.
    QCOMPARE(reported, lifetime);
}

void TestLabNat::bindingStressCountsTheMappingLimit()
{
    const int limit = 40; // below the agent's 100 bindings
    LabNetwork lab(QStringLiteral("ns"), 82);
    QVERIFY2(lab.up({QStringLiteral("--max-bindings"), QString::number(limit)}),
        lab.lastOutput().constData());
    const QJsonObject result = lab.probe(QStringLiteral("TST_NATBINDINSTRESS"), {lab.server()});
    QVERIFY(!result.isEmpty());
    const int confirmed = result.value(QStringLiteral("nat_bindings_confirmed")).toInt(-1);
    qInfo("TRUTH nat binding stress: staged %d mappings, agent %d of %d confirmed", limit,
        confirmed, result.value(QStringLiteral("nat_bindings_tested")).toInt());
    QCOMPARE(result.value(QStringLiteral("nat_bindings_tested")).toInt(), 100);
    QCOMPARE(confirmed, limit);
    // The refusals happened at the router: three copies from each of the 60 sockets left out.
    QCOMPARE(lab.counter(QStringLiteral("bindings_refused")), qint64(3 * (100 - limit)));
}

PELM_LAB_TEST_MAIN(TestLabNat)
#include "tst_lab_nat.moc"
