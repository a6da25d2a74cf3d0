// The bandwidth test under a tbf rate limit on the router, against iperf3 over the same path in
// the same run; and the upload's best second behind a deep queue, which holds what the agent
// wrote long after its write.
#include "labnetwork.h"

#include <QJsonDocument>
#include <QtTest>

namespace {

constexpr int RATE_MBIT = 50;
constexpr int PHASE_SECONDS = 6;

struct Figures
{
    double up = 0, down = 0, simultaneousUp = 0, simultaneousDown = 0;
};

// What the path carried, as the receiving side of each iperf3 run saw it.
bool measureWithIperf(const LabNetwork &lab, Figures *figures, QString *error)
{
    const auto run = [&](const QStringList &mode) {
        const LabNetwork::Run client = lab.exec(QStringLiteral("home"), QStringLiteral("iperf3"),
            QStringList {QStringLiteral("-c"), lab.server(), QStringLiteral("-t"),
                QString::number(PHASE_SECONDS), QStringLiteral("-J")}
                + mode,
            (PHASE_SECONDS + 30) * 1000);
        const QJsonObject end
            = QJsonDocument::fromJson(client.out).object().value(QStringLiteral("end")).toObject();
        if (!client.ok() || end.isEmpty())
            *error
                = QStringLiteral("iperf3 %1: %2")
                      .arg(mode.join(QLatin1Char(' ')), QString::fromUtf8(client.out + client.err));
        return end;
    };
    const auto mbit = [](const QJsonObject &end, const char *key) {
        return end.value(QLatin1String(key))
                   .toObject()
                   .value(QStringLiteral("bits_per_second"))
                   .toDouble()
            / 1e6;
    };
    figures->up = mbit(run({}), "sum_received");
    figures->down = mbit(run({QStringLiteral("-R")}), "sum_received");
    const QJsonObject both = run({QStringLiteral("--bidir")});
    figures->simultaneousUp = mbit(both, "sum_received");
    figures->simultaneousDown = mbit(both, "sum_received_bidir_reverse");
    return error->isEmpty();
}

double deviation(double agent, double iperf)
{
    return iperf > 0 ? qAbs(agent - iperf) / iperf : 1.0;
}

} // namespace

class TestLabBandwidth final : public QObject
{
    Q_OBJECT

private slots:
    void averagesMatchIperf();
    void uploadMaximumIsWhatCrossedTheLine();
};

void TestLabBandwidth::averagesMatchIperf()
{
    LabNetwork lab(QStringLiteral("bw"), 86);
    QVERIFY2(lab.up({QStringLiteral("--rate"), QString::number(RATE_MBIT),
                 QStringLiteral("--bandwidth-seconds"), QString::number(PHASE_SECONDS)}),
        lab.lastOutput().constData());
    QScopedPointer<QProcess> iperfServer(
        lab.startIn(QStringLiteral("server"), QStringLiteral("iperf3"),
            {QStringLiteral("-s"), QStringLiteral("--forceflush"), QStringLiteral("-B"),
                lab.server()}));
    QByteArray serverOutput;
    QTRY_VERIFY_WITH_TIMEOUT(
        (serverOutput += iperfServer->readAll()).contains("Server listening"), 10000);

    // A shared CI host may stall either program for part of a second, and TCP on one
    // connection both ways swings now and then; a real fault of the agent fails every
    // attempt, a stall or a swing only one.
    QString failure;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        Figures iperf;
        QString error;
        QVERIFY2(measureWithIperf(lab, &iperf, &error), qPrintable(error));
        const QJsonObject result = lab.probe(QStringLiteral("TST_BANDWIDTH"), {lab.server()});
        QVERIFY(!result.isEmpty());
        const auto value
            = [&](const char *key) { return result.value(QLatin1String(key)).toDouble(); };
        const Figures agent {value("up_upstream_bandwidth_avg"),
            value("down_downstream_bandwidth_avg"), value("simultaneous_upstream_bandwidth_avg"),
            value("simultaneous_downstream_bandwidth_avg")};
        qInfo(
            "TRUTH bandwidth (attempt %d): tbf %d Mbit/s; iperf3 up %.2f down %.2f both %.2f/%.2f; "
            "agent up %.2f down %.2f simultaneous %.2f/%.2f",
            attempt, RATE_MBIT, iperf.up, iperf.down, iperf.simultaneousUp, iperf.simultaneousDown,
            agent.up, agent.down, agent.simultaneousUp, agent.simultaneousDown);

        failure.clear();
        const struct
        {
            const char *what;
            double agent, iperf, bound;
        } rows[] = {
            {"up", agent.up, iperf.up, 0.03},
            {"down", agent.down, iperf.down, 0.03},
            // Both ways at once the agent uses one connection with a fixed 250000-byte send
            // buffer, iperf3 --bidir two connections whose buffers grow as needed. That costs
            // the agent's downstream 1 to 6 % on this path (now and then more), so these rows
            // get a wider bound, which still catches a phase that counts wrong.
            {"simultaneous up", agent.simultaneousUp, iperf.simultaneousUp, 0.08},
            {"simultaneous down", agent.simultaneousDown, iperf.simultaneousDown, 0.08},
        };
        for (const auto &row : rows) {
            if (deviation(row.agent, row.iperf) > row.bound)
                failure += QStringLiteral("%1: agent %2, iperf3 %3 (more than %4 %); ")
                               .arg(QLatin1String(row.what))
                               .arg(row.agent)
                               .arg(row.iperf)
                               .arg(row.bound * 100);
            // TCP/IP headers keep both under the staged rate.
            if (row.agent >= RATE_MBIT || row.iperf >= RATE_MBIT)
                failure += QStringLiteral("%1 above the rate; ").arg(QLatin1String(row.what));
        }
        if (failure.isEmpty())
            break;
        qWarning().noquote() << "attempt" << attempt << ":" << failure;
    }
    QVERIFY2(failure.isEmpty(), qPrintable(failure));
    iperfServer->kill();
    iperfServer->waitForFinished(5000);
}

void TestLabBandwidth::uploadMaximumIsWhatCrossedTheLine()
{
    // 10 Mbit/s up behind a 200 ms queue: the agent's first second hands its socket the line's
    // second and the socket buffer besides, and the queue takes a fifth of a second more.
    const int rateMbit = 10;
    LabNetwork lab(QStringLiteral("bu"), 87);
    QVERIFY2(lab.up({QStringLiteral("--rate-up"), QString::number(rateMbit),
                 QStringLiteral("--queue-ms"), QStringLiteral("200"),
                 QStringLiteral("--bandwidth-seconds"), QString::number(PHASE_SECONDS)}),
        lab.lastOutput().constData());
    QScopedPointer<QProcess> iperfServer(
        lab.startIn(QStringLiteral("server"), QStringLiteral("iperf3"),
            {QStringLiteral("-s"), QStringLiteral("--forceflush"), QStringLiteral("-B"),
                lab.server()}));
    QByteArray serverOutput;
    QTRY_VERIFY_WITH_TIMEOUT(
        (serverOutput += iperfServer->readAll()).contains("Server listening"), 10000);
    const LabNetwork::Run iperf = lab.exec(QStringLiteral("home"), QStringLiteral("iperf3"),
        {QStringLiteral("-c"), lab.server(), QStringLiteral("-t"), QString::number(PHASE_SECONDS),
            QStringLiteral("-J")},
        (PHASE_SECONDS + 30) * 1000);
    const double iperfUp = QJsonDocument::fromJson(iperf.out)
                               .object()
                               .value(QStringLiteral("end"))
                               .toObject()
                               .value(QStringLiteral("sum_received"))
                               .toObject()
                               .value(QStringLiteral("bits_per_second"))
                               .toDouble()
        / 1e6;
    QVERIFY2(iperf.ok() && iperfUp > 0, (iperf.out + iperf.err).constData());

    const QJsonObject result = lab.probe(QStringLiteral("TST_BANDWIDTH"), {lab.server()});
    QVERIFY(!result.isEmpty());
    const auto value = [&](const char *key) { return result.value(QLatin1String(key)).toDouble(); };
    qInfo("TRUTH upload behind a deep queue: tbf %d Mbit/s, latency 200 ms; iperf3 up %.2f; "
          "agent up avg %.2f max %.2f min %.2f",
        rateMbit, iperfUp, value("up_upstream_bandwidth_avg"), value("up_upstream_bandwidth_max"),
        value("up_upstream_bandwidth_min"));
    // No second carried more than the line; TCP/IP headers keep the data under its rate.
    QVERIFY2(value("up_upstream_bandwidth_max") < rateMbit,
        qPrintable(QString::number(value("up_upstream_bandwidth_max"))));
    QVERIFY2(deviation(value("up_upstream_bandwidth_avg"), iperfUp) <= 0.05,
        qPrintable(QString::number(value("up_upstream_bandwidth_avg"))));
    // The line, not the test, set the rate.
    QCOMPARE(result.value(QStringLiteral("upload_ceiling_reached")).toBool(), false);
    QCOMPARE(result.value(QStringLiteral("download_ceiling_reached")).toBool(), true);
    iperfServer->kill();
    iperfServer->waitForFinished(5000);
}

PELM_LAB_TEST_MAIN(TestLabBandwidth, QStringLiteral("iperf3"))
#include "tst_lab_bandwidth.moc"
