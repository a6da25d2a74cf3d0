#include "verdict.h"

#include <QTest>

namespace {

const QJsonObject GOOD_STREAM {{"rtt_avg", 80}, {"downstream_jitter", 5}, {"upstream_jitter", 5},
    {"downstream_packet_loss_ratio", 0.01}, {"upstream_packet_loss_ratio", 0.01}};

Verdict::Row rowOf(const Verdict::Result &result, const QString &key)
{
    for (const Verdict::Row &row : result.rows) {
        if (row.key == key)
            return row;
    }
    return Verdict::Row();
}

} // namespace

// The E-model's edges and the rows that the provider cannot be fed yet: what the HTTP tests of
// the provider do not reach.
class TestVoiceQuality final : public QObject
{
    Q_OBJECT

private slots:
    void score_data();
    void score();
    void loadedLatency_data();
    void loadedLatency();
};

void TestVoiceQuality::score_data()
{
    QTest::addColumn<double>("oneWayMs");
    QTest::addColumn<double>("jitterMs");
    QTest::addColumn<double>("lossRatio");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<double>("r");
    QTest::addColumn<double>("mos");

    // Ta = 40 + 20 + 20: the worked example.
    QTest::newRow("worked example") << 40.0 << 5.0 << 0.01 << "g711" << 87.64 << 4.28;
    // Only the fixed 20 ms buffer and 20 ms packets: Ta = 40, Id = 0.96.
    QTest::newRow("no delay, no loss") << 0.0 << 0.0 << 0.0 << "g711" << 92.24 << 4.39;
    // Ta = 200 + 20 + 20 = 240 ms, past the knee: Id = 5.76 + 0.11 x 62.7.
    QTest::newRow("past the delay knee") << 200.0 << 5.0 << 0.0 << "g711" << 80.54 << 4.04;
    // A jitter of 30 ms: the buffer grows to 60 ms.
    QTest::newRow("buffer of twice the jitter") << 40.0 << 30.0 << 0.0 << "g711" << 90.32 << 4.35;
    // Without concealment 1 % costs 95 / 5.3.
    QTest::newRow("G.711 without concealment")
        << 40.0 << 5.0 << 0.01 << "g711-noplc" << 73.36 << 3.75;
    // Everything lost and a long way: R below 0 reads as MOS 1.
    QTest::newRow("below the scale") << 600.0 << 5.0 << 1.0 << "g711" << -49.0 << 1.0;
}

void TestVoiceQuality::score()
{
    QFETCH(double, oneWayMs);
    QFETCH(double, jitterMs);
    QFETCH(double, lossRatio);
    QFETCH(QString, codec);
    QFETCH(double, r);
    QFETCH(double, mos);

    const Verdict::Codec *chosen = Verdict::codec(codec);
    QVERIFY(chosen);
    const Verdict::Score s = Verdict::score(oneWayMs, jitterMs, lossRatio, *chosen);
    QVERIFY2(qAbs(s.r - r) < 0.01, qPrintable(QString::number(s.r)));
    QVERIFY2(qAbs(s.mos - mos) < 0.005, qPrintable(QString::number(s.mos)));
}

void TestVoiceQuality::loadedLatency_data()
{
    QTest::addColumn<bool>("withStream");
    QTest::addColumn<QJsonObject>("loaded");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("overall");

    // Upstream one way 40 + 250 ms: Ta = 330, Id = 7.92 + 0.11 x 152.7, R = 64.8.
    QTest::newRow("a deep upload queue")
        << true
        << QJsonObject {{"upload_latency_increase", 250.0}, {"download_latency_increase", 20.0}}
        << "warning"
        << "MOS 3.35 upstream while the line is busy (+250 ms)"
        << "Calls may break up: MOS 3.35 upstream while the line is busy (+250 ms)";
    QTest::newRow("a short queue")
        << true
        << QJsonObject {{"upload_latency_increase", 10.0}, {"download_latency_increase", 3.0}}
        << "good"
        << "MOS 4.27 upstream while the line is busy (+10 ms)"
        << "";
    // Without a stream score the rise alone grades the line, and the calls stay unscored.
    QTest::newRow("no stream: the rise alone")
        << false << QJsonObject {{"upload_latency_increase", 450.0}} << "bad"
        << "round trip +450 ms under load"
        << "Not ready: round trip +450 ms under load";
    QTest::newRow("nothing learnt") << true << QJsonObject() << "unknown"
                                    << "latency under load not measured"
                                    << "";
}

void TestVoiceQuality::loadedLatency()
{
    QFETCH(bool, withStream);
    QFETCH(QJsonObject, loaded);
    QFETCH(QString, level);
    QFETCH(QString, figure);
    QFETCH(QString, overall);

    QVector<Verdict::Document> latest {{QStringLiteral("loadedlatency"), loaded}};
    if (withStream)
        latest.append({QStringLiteral("udpstream"), GOOD_STREAM});
    const Verdict::Result result
        = Verdict::evaluate(latest, *Verdict::codec(QString()), ReportText());
    const Verdict::Row row = rowOf(result, QStringLiteral("loaded_latency"));
    QCOMPARE(Verdict::levelName(row.level), level);
    QCOMPARE(row.figure, figure);
    if (!overall.isEmpty())
        QCOMPARE(result.overall, overall);
    // The row sits right after the call rows it qualifies.
    QCOMPARE(result.rows.at(2).key, QStringLiteral("loaded_latency"));
}

QTEST_GUILESS_MAIN(TestVoiceQuality)
#include "tst_voicequality.moc"
