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
    void delayTable_data();
    void delayTable();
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

    // Ta = 40 + 20 + 20: the worked example. Id = Idte 1.60 + Idle 0.67 - Id(0) 0.15 = 2.12,
    // Ie,eff = 95 / 26.1 = 3.64; the talker echo is what a two-line fit of Id leaves out.
    QTest::newRow("worked example") << 40.0 << 5.0 << 0.01 << "g711" << 87.44 << 4.271;
    // Only the fixed 20 ms buffer and 20 ms packets: Ta = 40.
    QTest::newRow("no delay, no loss") << 0.0 << 0.0 << 0.0 << "g711" << 91.99 << 4.385;
    // Ta = 200 + 20 + 20 = 240 ms: Idd has begun to count.
    QTest::newRow("a long way") << 200.0 << 5.0 << 0.0 << "g711" << 80.54 << 4.044;
    // A jitter of 30 ms: the buffer grows to 60 ms, Ta = 120.
    QTest::newRow("buffer of twice the jitter") << 40.0 << 30.0 << 0.0 << "g711" << 90.26 << 4.345;
    // Without concealment 1 % costs 95 / 5.3.
    QTest::newRow("G.711 without concealment")
        << 40.0 << 5.0 << 0.01 << "g711-noplc" << 73.15 << 3.741;
    // Everything lost and a long way: R below 0 reads as MOS 1.
    QTest::newRow("below the scale") << 600.0 << 5.0 << 1.0 << "g711" << -28.15 << 1.0;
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

void TestVoiceQuality::delayTable_data()
{
    QTest::addColumn<double>("mouthToEarMs");
    QTest::addColumn<double>("delayImpairment");
    QTest::addColumn<double>("r");
    QTest::addColumn<double>("mos");

    // A full G.107 calculation with its default echo values, G.711 without loss. Beyond 300 ms
    // the long-delay term takes over, which a fit to short delays misses by up to 21 R.
    const struct
    {
        int ta;
        double id;
        double r;
        double mos;
    } table[] = {{40, 1.2, 92.0, 4.38}, {80, 2.1, 91.1, 4.36}, {100, 2.5, 90.7, 4.35},
        {150, 3.7, 89.5, 4.33}, {200, 7.4, 85.8, 4.22}, {250, 14.0, 79.2, 3.99},
        {300, 20.5, 72.7, 3.72}, {350, 26.2, 67.0, 3.45}, {400, 31.0, 62.2, 3.22},
        {420, 32.7, 60.5, 3.13}, {500, 38.4, 54.8, 2.83}, {600, 43.7, 49.5, 2.55},
        {800, 50.4, 42.8, 2.20}, {1000, 54.1, 39.1, 2.02}};
    for (const auto &row : table) {
        QTest::addRow("%d ms", row.ta) << double(row.ta) << row.id << row.r << row.mos;
    }
}

void TestVoiceQuality::delayTable()
{
    QFETCH(double, mouthToEarMs);
    QFETCH(double, delayImpairment);
    QFETCH(double, r);
    QFETCH(double, mos);

    // No jitter and no loss: Ta is the one-way delay with the 20 ms buffer and 20 ms packets.
    const Verdict::Score s
        = Verdict::score(mouthToEarMs - 40.0, 0.0, 0.0, *Verdict::codec(QStringLiteral("g711")));
    QCOMPARE(s.mouthToEarMs, mouthToEarMs);
    QVERIFY2(qAbs(s.delayImpairment - delayImpairment) < 0.5,
        qPrintable(QString::number(s.delayImpairment)));
    QVERIFY2(qAbs(s.r - r) < 0.5, qPrintable(QString::number(s.r)));
    QVERIFY2(qAbs(s.mos - mos) < 0.02, qPrintable(QString::number(s.mos)));
}

void TestVoiceQuality::loadedLatency_data()
{
    QTest::addColumn<bool>("withStream");
    QTest::addColumn<QJsonObject>("loaded");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QString>("overall");

    // Upstream one way 40 + 250 ms: Ta = 330, Id = 26.0, R = 65.5.
    QTest::newRow("a deep upload queue")
        << true
        << QJsonObject {{"upload_latency_increase", 250.0}, {"download_latency_increase", 20.0}}
        << "warning"
        << "MOS 3.38 upstream while the line is busy (+250 ms)"
        << "Calls may break up: MOS 3.38 upstream while the line is busy (+250 ms)";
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
