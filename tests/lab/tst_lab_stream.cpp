// The UDP stream's jitter, one statistic both ways: the agent follows the server's stream as the
// server follows the agent's (RFC 3550's interarrival jitter), so a path that treats both
// directions alike reads alike both ways.
#include "labnetwork.h"

#include <QtTest>

class TestLabStream final : public QObject
{
    Q_OBJECT

private slots:
    void jitterReadsAlikeBothWays_data();
    void jitterReadsAlikeBothWays();
};

void TestLabStream::jitterReadsAlikeBothWays_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("delayed");
    QTest::newRow("clean path") << QStringList() << false;
    // Uniform ±2 ms each way: the difference of two transits has a mean size of 4/3 ms, which
    // the running figure follows in both directions.
    QTest::newRow("15 ms ± 2 ms each way")
        << QStringList {QStringLiteral("--delay"), QStringLiteral("15+2")} << true;
}

void TestLabStream::jitterReadsAlikeBothWays()
{
    QFETCH(QStringList, options);
    QFETCH(bool, delayed);
    LabNetwork lab(QStringLiteral("sj"), 77);
    QVERIFY2(lab.up(options), lab.lastOutput().constData());
    const QString target = delayed ? lab.delayedServer() : lab.server();
    const QJsonObject result
        = lab.probe(QStringLiteral("TST_UDPSTREAM"), {target, QStringLiteral("4")});
    QVERIFY(!result.isEmpty());
    QVERIFY2(!result.contains(QStringLiteral("failure")),
        qPrintable(result.value(QStringLiteral("failure")).toString()));
    const double down = result.value(QStringLiteral("downstream_jitter_rfc3550")).toDouble(-1);
    const double up = result.value(QStringLiteral("upstream_jitter_rfc3550")).toDouble(-1);
    qInfo("TRUTH udp stream jitter %s: RFC 3550 downstream %.3f ms, upstream %.3f ms; "
          "downstream_jitter %.3f ms, upstream_jitter %.3f ms; agent's send lateness p99 %.3f ms",
        QTest::currentDataTag(), down, up,
        result.value(QStringLiteral("downstream_jitter")).toDouble(-1),
        result.value(QStringLiteral("upstream_jitter")).toDouble(-1),
        result.value(QStringLiteral("send_lateness_p99")).toDouble(-1));
    QVERIFY(down >= 0 && up >= 0);
    QVERIFY2(qAbs(down - up) <= 1.0, qPrintable(QStringLiteral("%1 vs %2").arg(down).arg(up)));
    if (delayed) {
        QVERIFY2(down >= 0.5 && up >= 0.5,
            qPrintable(QStringLiteral("the staged jitter: %1 and %2").arg(down).arg(up)));
    }
    QVERIFY(result.contains(QStringLiteral("send_lateness_p99")));
}

PELM_LAB_TEST_MAIN(TestLabStream, QStringLiteral("vde_switch"), QStringLiteral("wirefilter"),
    QStringLiteral("unixterm"))
#include "tst_lab_stream.moc"
