// Runs that reached nothing, against causes the lab stages for real: no route out of home, a
// host that drops everything, a stopped test server. Each is posted with the test's keys as
// measured and the reason under "failure".
#include "labnetwork.h"

#include <QtTest>

class TestLabReachedNothing final : public QObject
{
    Q_OBJECT

private slots:
    void postedWithTheReason_data();
    void postedWithTheReason();
};

void TestLabReachedNothing::postedWithTheReason_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("arguments");
    // "noroute": home loses its default route; "silent": the server's address that drops every
    // packet; "stopped": pelm-testserver is stopped, so the server's kernel refuses its ports.
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("failure");
    // Keys the document must hold, and keys it must not (a finding the run could not make).
    QTest::addColumn<QStringList>("present");
    QTest::addColumn<QStringList>("absent");

    const QStringList pingKeys {"transmitted_count", "received_count", "loss_ratio"};
    QTest::newRow("UDP ping without a route") << "TST_UDPPING" << QStringList() << "noroute"
                                              << "unreachable" << pingKeys << QStringList();
    QTest::newRow("UDP ping to a silent host") << "TST_UDPPING" << QStringList() << "silent"
                                               << "no_answer" << pingKeys << QStringList();
    QTest::newRow("bandwidth to a stopped server")
        << "TST_BANDWIDTH" << QStringList() << "stopped"
        << "refused" << QStringList {"destination", "phase_duration"}
        << QStringList {"up_upstream_bandwidth_avg", "down_downstream_bandwidth_avg",
               "simultaneous_upstream_bandwidth_avg", "simultaneous_downstream_bandwidth_avg"};
    // Neither the echo probes nor the load found anyone: not a line that lost every probe.
    QTest::newRow("latency under load to a dead host")
        << "TST_LOADEDLATENCY" << QStringList() << "silent"
        << "unreachable" << QStringList {"idle_loss_ratio"}
        << QStringList {"upload_bandwidth_avg", "download_bandwidth_avg", "upload_latency_increase",
               "download_latency_increase"};
    QTest::newRow("UDP stream to a stopped server")
        << "TST_UDPSTREAM" << QStringList {"1"} << "stopped"
        << "refused" << QStringList {"channel_count"}
        << QStringList {"downstream_packet_loss_ratio", "upstream_packet_loss_ratio",
               "downstream_jitter", "upstream_jitter", "rtt_avg"};
}

void TestLabReachedNothing::postedWithTheReason()
{
    QFETCH(QString, type);
    QFETCH(QStringList, arguments);
    QFETCH(QString, cause);
    QFETCH(QString, failure);
    QFETCH(QStringList, present);
    QFETCH(QStringList, absent);

    LabNetwork lab(QStringLiteral("rn"), 98);
    QVERIFY2(lab.up(), lab.lastOutput().constData());
    QString target = lab.server();
    if (cause == QLatin1String("noroute")) {
        QVERIFY(lab.exec(QStringLiteral("home"), QStringLiteral("ip"),
                       {QStringLiteral("route"), QStringLiteral("del"), QStringLiteral("default")})
                    .ok());
    } else if (cause == QLatin1String("silent")) {
        target = lab.silentNameserver();
    } else {
        QVERIFY(lab.service(QStringLiteral("testserver"), QStringLiteral("stop")));
    }

    const QJsonObject result = lab.probe(type, QStringList {target} + arguments);
    qInfo("TRUTH reached nothing: %s, staged %s, agent failure %s", qPrintable(type),
        qPrintable(cause), qPrintable(result.value(QStringLiteral("failure")).toString()));
    QVERIFY(!result.isEmpty());
    QCOMPARE(result.value(QStringLiteral("failure")).toString(), failure);
    QCOMPARE(result.value(QStringLiteral("destination")).toString(), target);
    for (const QString &key : qAsConst(present))
        QVERIFY2(result.contains(key), qPrintable(key));
    for (const QString &key : qAsConst(absent))
        QVERIFY2(!result.contains(key), qPrintable(key));
    if (type == QLatin1String("TST_UDPPING")) {
        // Without a route nothing left home; to a silent host every probe went and none came.
        const int sent = result.value(QStringLiteral("transmitted_count")).toInt();
        QVERIFY(cause == QLatin1String("noroute") ? sent == 0 : sent > 0);
        QCOMPARE(result.value(QStringLiteral("received_count")).toInt(), 0);
    }
}

PELM_LAB_TEST_MAIN(TestLabReachedNothing)
#include "tst_lab_reachednothing.moc"
