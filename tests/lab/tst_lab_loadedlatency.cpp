// Latency under load behind a rate-limited router with a deep and with a shallow queue, beside
// iputils ping during an iperf3 upload over the same path in the same run; and behind a router
// bloated downstream only, the common case, beside ping during a loss-based iperf3 download.
#include "labnetwork.h"

#include <QJsonDocument>
#include <QRegularExpression>
#include <QtTest>

namespace {

constexpr int RATE_MBIT = 20;
// lab/lab's tbf burst at this rate (40 kbit): a full queue also holds it, 2 ms at 20 Mbit/s.
constexpr double BURST_MS = 40.0 / (RATE_MBIT * 1000.0) * 1000.0;
constexpr int IDLE_MS = 2000;
constexpr int LOADED_MS = 8000;

// Packets a router queue (toward the server: veth-rs, toward home: veth-rh) has dropped at its
// tail since the last up or set, each one because the queue was full; -1 when tc tells nothing.
qint64 queueDrops(const LabNetwork &lab, const QString &device)
{
    const LabNetwork::Run run = lab.exec(QStringLiteral("router"), QStringLiteral("tc"),
        {QStringLiteral("-s"), QStringLiteral("qdisc"), QStringLiteral("show"),
            QStringLiteral("dev"), device});
    const QRegularExpressionMatch dropped
        = QRegularExpression(QStringLiteral("dropped (\\d+)")).match(QString::fromUtf8(run.out));
    return dropped.hasMatch() ? dropped.captured(1).toLongLong() : -1;
}

// iputils ping's average while a loss-based iperf3 transfer fills the queue: one upload
// connection, or a download on four as the agent's.
double pingDuringLoad(const LabNetwork &lab, bool download, QString *error)
{
    const QString device = download ? QStringLiteral("veth-rh") : QStringLiteral("veth-rs");
    // Without what the system remembers of the agent's connections to the same server (a small
    // window after their losses), the transfer starts afresh and fills the queue within seconds.
    lab.exec(download ? QStringLiteral("server") : QStringLiteral("home"), QStringLiteral("ip"),
        {QStringLiteral("tcp_metrics"), QStringLiteral("flush"), QStringLiteral("all")});
    const qint64 dropsBefore = queueDrops(lab, device);
    QStringList arguments {QStringLiteral("-c"), lab.server(), QStringLiteral("-C"),
        QStringLiteral("cubic"), QStringLiteral("-t"), QStringLiteral("12")};
    if (download)
        arguments += {QStringLiteral("-R"), QStringLiteral("-P"), QStringLiteral("4")};
    QScopedPointer<QProcess> upload(
        lab.startIn(QStringLiteral("home"), QStringLiteral("iperf3"), arguments));
    // Ping once the transfer has filled the queue (within a second at this rate, several when
    // the system remembers a small window of the agent's connections to the same server): the
    // router has dropped at the queue's tail again. The transfer lasts long enough for the two
    // seconds of pings after the longest wait.
    if (dropsBefore < 0
        || !QTest::qWaitFor([&] { return queueDrops(lab, device) > dropsBefore; }, 9000)) {
        *error = QStringLiteral("the transfer did not fill the router's queue (%1 drops before)")
                     .arg(dropsBefore);
        return -1;
    }
    const LabNetwork::Run ping = lab.exec(QStringLiteral("home"), QStringLiteral("ping"),
        {QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("100"), QStringLiteral("-i"),
            QStringLiteral("0.02"), lab.server()});
    upload->waitForFinished(20000);
    const QRegularExpressionMatch summary
        = QRegularExpression(QStringLiteral("= ([\\d.]+)/([\\d.]+)/([\\d.]+)/([\\d.]+) ms"))
              .match(QString::fromUtf8(ping.out));
    if (!summary.hasMatch() || upload->exitCode() != 0) {
        *error = QStringLiteral("ping: %1 iperf3: %2")
                     .arg(QString::fromUtf8(ping.out + ping.err),
                         QString::fromUtf8(upload->readAll()));
        return -1;
    }
    return summary.captured(2).toDouble();
}

} // namespace

class TestLabLoadedLatency final : public QObject
{
    Q_OBJECT

private slots:
    void uploadIncreaseFollowsTheQueue();
    void downloadIncreaseFollowsADownstreamQueue();
};

void TestLabLoadedLatency::uploadIncreaseFollowsTheQueue()
{
    LabNetwork lab(QStringLiteral("ll"), 119);
    QVERIFY2(lab.up({QStringLiteral("--rate"), QString::number(RATE_MBIT),
                 QStringLiteral("--queue-ms"), QStringLiteral("200")}),
        lab.lastOutput().constData());
    QScopedPointer<QProcess> iperfServer(
        lab.startIn(QStringLiteral("server"), QStringLiteral("iperf3"),
            {QStringLiteral("-s"), QStringLiteral("--forceflush"), QStringLiteral("-B"),
                lab.server()}));
    QByteArray serverOutput;
    QTRY_VERIFY_WITH_TIMEOUT(
        (serverOutput += iperfServer->readAll()).contains("Server listening"), 10000);

    double deepIncrease = 0;
    for (const int queueMs : {200, 10}) {
        QVERIFY2(lab.set({QStringLiteral("--queue-ms"), QString::number(queueMs)}),
            lab.lastOutput().constData());
        const LabNetwork::Run run
            = lab.exec(QStringLiteral("home"), QStringLiteral(PELM_BIN_DIR "/lab-loadedlatency"),
                {lab.server(), QString::number(IDLE_MS), QString::number(LOADED_MS)}, 60000);
        const QJsonObject result = QJsonDocument::fromJson(run.out).object();
        QVERIFY2(run.ok() && result.contains(QStringLiteral("upload_latency_increase")),
            (run.out + run.err).constData());
        QString error;
        const double ping = pingDuringLoad(lab, false, &error);
        QVERIFY2(ping >= 0, qPrintable(error));

        const auto value
            = [&result](const char *key) { return result.value(QLatin1String(key)).toDouble(); };
        const double queueDelay = queueMs + BURST_MS;
        const double increase = value("upload_latency_increase");
        qInfo("TRUTH latency under load: tbf %d Mbit/s, latency %d ms (a full queue: %.0f ms); "
              "iputils ping during an iperf3 cubic upload avg %.1f ms; agent idle median %.3f ms, "
              "upload median %.3f p90 %.3f increase %.3f ms at %.2f Mbit/s, download increase "
              "%.3f ms at %.2f Mbit/s",
            RATE_MBIT, queueMs, queueDelay, ping, value("idle_rtt_median"),
            value("upload_rtt_median"), value("upload_rtt_p90"), increase,
            value("upload_bandwidth_avg"), value("download_latency_increase"),
            value("download_bandwidth_avg"));

        // Four loss-based connections keep the queue close to full, while iperf3's one
        // connection halves its window now and then and lets it drain a little: the agent
        // sees at least what ping sees, and no more than a full queue.
        QVERIFY2(increase >= 0.8 * ping && increase <= queueDelay * 1.15 + 5,
            qPrintable(QStringLiteral("increase %1 ms, ping %2 ms, queue %3 ms")
                           .arg(increase)
                           .arg(ping)
                           .arg(queueDelay)));
        QVERIFY(value("upload_bandwidth_avg") > RATE_MBIT * 0.8);
        if (queueMs == 200) {
            QVERIFY2(increase >= queueDelay * 0.75, qPrintable(QString::number(increase)));
            deepIncrease = increase;
        } else {
            QVERIFY2(increase <= deepIncrease / 3, qPrintable(QString::number(increase)));
        }
    }
    iperfServer->kill();
    iperfServer->waitForFinished(5000);
}

void TestLabLoadedLatency::downloadIncreaseFollowsADownstreamQueue()
{
    // Only the queue toward home is limited and deep; the server's load has to fill it.
    LabNetwork lab(QStringLiteral("ld"), 118);
    QVERIFY2(lab.up({QStringLiteral("--rate-down"), QString::number(RATE_MBIT),
                 QStringLiteral("--queue-ms"), QStringLiteral("200")}),
        lab.lastOutput().constData());
    QScopedPointer<QProcess> iperfServer(
        lab.startIn(QStringLiteral("server"), QStringLiteral("iperf3"),
            {QStringLiteral("-s"), QStringLiteral("--forceflush"), QStringLiteral("-B"),
                lab.server()}));
    QByteArray serverOutput;
    QTRY_VERIFY_WITH_TIMEOUT(
        (serverOutput += iperfServer->readAll()).contains("Server listening"), 10000);

    const LabNetwork::Run run
        = lab.exec(QStringLiteral("home"), QStringLiteral(PELM_BIN_DIR "/lab-loadedlatency"),
            {lab.server(), QString::number(IDLE_MS), QString::number(LOADED_MS)}, 60000);
    const QJsonObject result = QJsonDocument::fromJson(run.out).object();
    QVERIFY2(run.ok() && result.contains(QStringLiteral("download_latency_increase")),
        (run.out + run.err).constData());
    QString error;
    const double ping = pingDuringLoad(lab, true, &error);
    QVERIFY2(ping >= 0, qPrintable(error));

    const auto value
        = [&result](const char *key) { return result.value(QLatin1String(key)).toDouble(); };
    const double increase = value("download_latency_increase");
    qInfo("TRUTH latency under load downstream: tbf %d Mbit/s toward home, latency 200 ms; "
          "iputils ping during a 4-connection iperf3 cubic download avg %.1f ms; agent idle "
          "median %.3f ms, download median %.3f p90 %.3f increase %.3f ms at %.2f Mbit/s for "
          "%.3f s, upload increase %.3f ms",
        RATE_MBIT, ping, value("idle_rtt_median"), value("download_rtt_median"),
        value("download_rtt_p90"), increase, value("download_bandwidth_avg"),
        value("download_phase_seconds"), value("upload_latency_increase"));

    QVERIFY2(qAbs(increase - ping) <= 0.2 * ping,
        qPrintable(QStringLiteral("increase %1 ms, ping %2 ms").arg(increase).arg(ping)));
    QVERIFY(value("download_bandwidth_avg") > RATE_MBIT * 0.8);
    QVERIFY2(qAbs(value("download_phase_seconds") - LOADED_MS / 1000.0) < 0.1,
        qPrintable(QString::number(value("download_phase_seconds"))));
    // Upwards the line is not limited: no queue there to fill.
    QVERIFY2(value("upload_latency_increase") < 20,
        qPrintable(QString::number(value("upload_latency_increase"))));
    iperfServer->kill();
    iperfServer->waitForFinished(5000);
}

PELM_LAB_TEST_MAIN(TestLabLoadedLatency, QStringLiteral("iperf3"), QStringLiteral("ping"))
#include "tst_lab_loadedlatency.moc"
