// UDP ping and UDP stream under loss staged on the router, one rate per direction.
//
// Bounds: the router drops each packet on its own with the staged probability, so a count of
// n packets is binomial. The loss ratio must lie within 4 standard deviations of the staged
// rate (a false alarm in about one run of 16000). Sharper, the agent's lost packets are
// compared with the router's own drop counters of the same run.
#include "labnetwork.h"

#include <QtTest>

#include <cmath>

namespace {

constexpr double LOSS_UP = 0.10;
constexpr double LOSS_DOWN = 0.05;

const QStringList STAGED_LOSS {QStringLiteral("--loss-up"), QStringLiteral("10"),
    QStringLiteral("--loss-down"), QStringLiteral("5")};

double binomialBound(double p, int n)
{
    return 4.0 * std::sqrt(p * (1.0 - p) / n);
}

} // namespace

class TestLabLoss final : public QObject
{
    Q_OBJECT

private slots:
    void udpPingLossIsTheRoundTripLoss();
    void udpStreamLossIsThatOfEachDirection();
};

void TestLabLoss::udpPingLossIsTheRoundTripLoss()
{
    LabNetwork lab(QStringLiteral("lp"), 84);
    QVERIFY2(lab.up(STAGED_LOSS), lab.lastOutput().constData());
    const QJsonObject result = lab.probe(QStringLiteral("TST_UDPPING"), {lab.server()});
    QVERIFY(!result.isEmpty());
    const int sent = result.value(QStringLiteral("transmitted_count")).toInt();
    const int received = result.value(QStringLiteral("received_count")).toInt();
    const double ratio = result.value(QStringLiteral("loss_ratio")).toDouble();
    QCOMPARE(sent, 250);

    // A probe is lost when its way out or its echo's way back drops it.
    const double staged = 1.0 - (1.0 - LOSS_UP) * (1.0 - LOSS_DOWN);
    const double bound = binomialBound(staged, sent);
    const qint64 dropped
        = lab.counter(QStringLiteral("up_lost")) + lab.counter(QStringLiteral("down_lost"));
    qInfo("TRUTH udp ping loss: staged %.4f (up 0.10, down 0.05), router dropped %lld of %d "
          "probes and echoes, agent loss_ratio %.4f (%d lost)",
        staged, dropped, sent, ratio, sent - received);
    QVERIFY2(qAbs(ratio - staged) <= bound,
        qPrintable(QStringLiteral("%1 vs %2 ± %3").arg(ratio).arg(staged).arg(bound)));
    QCOMPARE(qAbs(ratio - double(sent - received) / sent) < 1e-6, true);
    // Only the probes and their echoes cross the router (lookups are spared the loss), so
    // every drop the router counted is a probe the agent missed.
    QCOMPARE(qint64(sent - received), dropped);
}

void TestLabLoss::udpStreamLossIsThatOfEachDirection()
{
    LabNetwork lab(QStringLiteral("lu"), 85);
    QVERIFY2(lab.up(STAGED_LOSS), lab.lastOutput().constData());
    const QJsonObject result
        = lab.probe(QStringLiteral("TST_UDPSTREAM"), {lab.server(), QStringLiteral("1")});
    QVERIFY(!result.isEmpty());
    const double up = result.value(QStringLiteral("upstream_packet_loss_ratio")).toDouble(-1);
    const double down = result.value(QStringLiteral("downstream_packet_loss_ratio")).toDouble(-1);
    const qint64 upPackets = lab.counter(QStringLiteral("up_packets"));
    const qint64 downPackets = lab.counter(QStringLiteral("down_packets"));
    const qint64 upLost = lab.counter(QStringLiteral("up_lost"));
    const qint64 downLost = lab.counter(QStringLiteral("down_lost"));
    qInfo("TRUTH udp stream loss: staged up 0.10 down 0.05, router dropped up %lld of %lld, "
          "down %lld of %lld, agent upstream %.4f downstream %.4f",
        upLost, upPackets, downLost, downPackets, up, down);
    QVERIFY2(qAbs(up - LOSS_UP) <= binomialBound(LOSS_UP, 1000), qPrintable(QString::number(up)));
    QVERIFY2(qAbs(down - LOSS_DOWN) <= binomialBound(LOSS_DOWN, 1000),
        qPrintable(QString::number(down)));
    // 1000 stream packets each way; the few others (opening and control copies, reports) may
    // or may not be among the router's drops.
    const qint64 agentUpLost = qRound64(up * 1000);
    const qint64 agentDownLost = qRound64(down * 1000);
    QVERIFY2(agentUpLost <= upLost && upLost - agentUpLost <= upPackets - 1000,
        qPrintable(QStringLiteral("%1 vs %2").arg(agentUpLost).arg(upLost)));
    QVERIFY2(agentDownLost <= downLost && downLost - agentDownLost <= downPackets - 1000,
        qPrintable(QStringLiteral("%1 vs %2").arg(agentDownLost).arg(downLost)));
    // Loss does not cost the other figures.
    QVERIFY(result.contains(QStringLiteral("upstream_jitter")));
    QVERIFY(result.contains(QStringLiteral("downstream_jitter")));
    QVERIFY(result.contains(QStringLiteral("rtt_avg")));
}

PELM_LAB_TEST_MAIN(TestLabLoss)
#include "tst_lab_loss.moc"
