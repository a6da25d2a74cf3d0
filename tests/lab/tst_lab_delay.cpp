// UDP ping over the VDE link with a wirefilter delay, against iputils ping in the same run.
#include "labnetwork.h"

#include <QRegularExpression>
#include <QtTest>

class TestLabDelay final : public QObject
{
    Q_OBJECT

private slots:
    void udpPingMatchesIcmpPing_data();
    void udpPingMatchesIcmpPing();
};

void TestLabDelay::udpPingMatchesIcmpPing_data()
{
    QTest::addColumn<QString>("delay");
    QTest::addColumn<double>("roundTrip");
    QTest::newRow("15 ms each way") << QStringLiteral("15") << 30.0;
    // ±2 ms spread uniformly in each direction: 1.6 ms standard deviation per round trip, so
    // the mean of 250 probes lies within 0.1 ms of the true one (0.15 ms for the difference of
    // the two means), well inside the 1 ms bound.
    QTest::newRow("15 ms ± 2 ms each way") << QStringLiteral("15+2") << 30.0;
}

void TestLabDelay::udpPingMatchesIcmpPing()
{
    QFETCH(QString, delay);
    QFETCH(double, roundTrip);
    LabNetwork lab(QStringLiteral("dl"), 88);
    QVERIFY2(lab.up({QStringLiteral("--delay"), delay}), lab.lastOutput().constData());
    const QString target = lab.delayedServer();

    // A first packet resolves the link's neighbours, which would otherwise cost one probe of
    // either side a few round trips.
    lab.exec(QStringLiteral("home"), QStringLiteral("ping"),
        {QStringLiteral("-c"), QStringLiteral("2"), target});

    // iputils ping runs beside the agent, with as many probes at the same pace, so that a stall
    // of the wirefilter process (it forwards every packet in user space) meets both alike.
    QScopedPointer<QProcess> icmp(lab.startIn(QStringLiteral("home"), QStringLiteral("ping"),
        {QStringLiteral("-c"), QStringLiteral("250"), QStringLiteral("-i"), QStringLiteral("0.02"),
            QStringLiteral("-q"), target}));
    const QJsonObject result = lab.probe(QStringLiteral("TST_UDPPING"), {target});
    QVERIFY(icmp->waitForFinished(30000));
    const QByteArray icmpOutput = icmp->readAll();
    const QRegularExpressionMatch summary
        = QRegularExpression(QStringLiteral("= ([\\d.]+)/([\\d.]+)/([\\d.]+)/([\\d.]+) ms"))
              .match(QString::fromUtf8(icmpOutput));
    QVERIFY2(icmp->exitCode() == 0 && summary.hasMatch(), icmpOutput.constData());
    const double icmpAverage = summary.captured(2).toDouble();
    QVERIFY(!result.isEmpty());
    const double udpAverage = result.value(QStringLiteral("rtt_avg")).toDouble();
    qInfo("TRUTH udp ping delay %s ms: staged %.1f ms round trip, iputils ping avg %.3f ms, agent "
          "rtt_avg %.3f "
          "(stddev %.3f, iputils mdev %s)",
        qPrintable(delay), roundTrip, icmpAverage, udpAverage,
        result.value(QStringLiteral("rtt_stddev")).toDouble(), qPrintable(summary.captured(4)));
    QCOMPARE(result.value(QStringLiteral("received_count")).toInt(), 250);
    QVERIFY2(qAbs(udpAverage - icmpAverage) <= 1.0,
        qPrintable(QStringLiteral("agent %1 ms, ping %2 ms").arg(udpAverage).arg(icmpAverage)));
    // and both see the staged delay (wirefilter keeps time to the millisecond and adds a
    // fraction of one of its own)
    QVERIFY2(icmpAverage >= roundTrip - 1.0 && icmpAverage <= roundTrip + 2.0,
        qPrintable(QString::number(icmpAverage)));
}

PELM_LAB_TEST_MAIN(TestLabDelay, QStringLiteral("ping"), QStringLiteral("vde_switch"),
    QStringLiteral("wirefilter"), QStringLiteral("unixterm"))
#include "tst_lab_delay.moc"
