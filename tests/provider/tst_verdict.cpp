#include "providerprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QUuid>

using Documents = QVector<QPair<QString, QJsonObject>>;
Q_DECLARE_METATYPE(Documents)

namespace {

QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

const QJsonObject GOOD_STREAM {{"rtt_avg", 80}, {"downstream_jitter", 5}, {"upstream_jitter", 5},
    {"downstream_packet_loss_ratio", 0.01}, {"upstream_packet_loss_ratio", 0.01}};

QJsonObject withOut(QJsonObject document, const char *key)
{
    document.remove(QLatin1String(key));
    return document;
}

const std::string PAGE = "/en/network-test/prequal-tool/network-results/";

} // namespace

// The voice-quality verdict as support staff read it: from result documents posted like a
// probe posts them, through the admin API's JSON and the report page.
class TestVerdict final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void rows_data();
    void rows();
    void language_data();
    void language();
    void history();
    void roundTripChart();
    void oneRunChart();
    void refusals();

private:
    void post(const QString &code, const QString &type, QJsonObject document);
    QJsonObject verdict(const QString &code, const QString &query = QString());
    QString page(const QString &code, const QString &query = QString(),
        const httplib::Headers &headers = httplib::Headers());

    std::unique_ptr<ProviderProcess> m_provider;
    std::unique_ptr<httplib::Client> m_client;
};

void TestVerdict::initTestCase()
{
    m_provider = std::make_unique<ProviderProcess>();
    QVERIFY(m_provider->start());
    m_client = m_provider->client();
}

void TestVerdict::cleanupTestCase()
{
    m_client.reset();
    m_provider.reset();
}

void TestVerdict::post(const QString &code, const QString &type, QJsonObject document)
{
    document.insert("system_test_code", code);
    const auto reply = m_client->Post(
        "/korvoview/" + type.toStdString() + "/", bodyOf(document), "application/json");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
}

QJsonObject TestVerdict::verdict(const QString &code, const QString &query)
{
    const auto reply = m_client->Get("/admin/probes/" + segment(code) + "/verdict"
        + (query.isEmpty() ? "" : "?") + query.toStdString());
    if (!reply || reply->status != 200)
        return QJsonObject();
    return jsonOf(reply);
}

QString TestVerdict::page(
    const QString &code, const QString &query, const httplib::Headers &headers)
{
    const auto reply
        = m_client->Get(PAGE + "?code=" + segment(code) + query.toStdString(), headers);
    return reply && reply->status == 200 ? QString::fromStdString(reply->body) : QString();
}

void TestVerdict::rows_data()
{
    QTest::addColumn<Documents>("documents");
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QJsonObject>("values"); // a subset of the row's values
    QTest::addColumn<QString>("overall");

    const QJsonObject bandwidth3 {
        {"up_upstream_bandwidth_avg", 0.72}, {"down_downstream_bandwidth_avg", 10.0}};
    const QJsonObject sipClean {{"invite_altered", false}, {"ok_altered", false},
        {"received_invite", "INVITE …"}, {"received_200OK", "SIP/2.0 200 OK …"}};

    // The worked example: Ta = 80 ms, Id = 1.92, Ie,eff = 3.64.
    QTest::newRow("stream, G.711 by default")
        << Documents {{"udpstream", GOOD_STREAM}} << ""
        << "call_down"
        << "good"
        << "MOS 4.28 downstream (R 87.6)"
        << QJsonObject {{"mos", 4.28}, {"r", 87.6}, {"category", "high"}, {"mouth_to_ear_ms", 80}}
        << "Ready for calls; still unknown: NAT binding, SIP ALG, TCP reachability, DNS, Calls "
           "the line carries";
    // Ta = 85 ms with the look-ahead; Ie,eff = 11 + 84 / 20 = 15.2.
    QTest::newRow("stream, G.729A chosen")
        << Documents {{"udpstream", GOOD_STREAM}} << "g729a"
        << "call_up"
        << "warning"
        << "MOS 3.86 upstream (R 76)"
        << QJsonObject {{"mos", 3.86}, {"r", 76.0}, {"category", "medium"}}
        << "Calls may break up: MOS 3.86 downstream (R 76)";
    QTest::newRow("stream missing")
        << Documents {{"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 32}}}} << ""
        << "call_down"
        << "unknown"
        << "no UDP stream result" << QJsonObject() << "Cannot tell yet: no UDP stream result";
    QTest::newRow("no jitter upstream: no score, never a guess")
        << Documents {{"udpstream", withOut(GOOD_STREAM, "upstream_jitter")}} << ""
        << "call_up"
        << "unknown"
        << "no stream packets arrived upstream" << QJsonObject()
        << "Cannot tell yet: no stream packets arrived upstream";
    QTest::newRow("NAT timeout of 30 s")
        << Documents {{"udpstream", GOOD_STREAM},
               {"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 30}}}}
        << ""
        << "nat_binding"
        << "warning"
        << "NAT binding lost after 30 s"
        << QJsonObject {{"timeout_s", 30}, {"keepalive_s", 24}, {"meets_rfc4787", false}}
        << "Calls may break up: NAT binding lost after 30 s";
    QTest::newRow("NAT kept for the whole test")
        << Documents {{"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 32}}}} << ""
        << "nat_binding"
        << "good"
        << "NAT binding kept at least 32 s" << QJsonObject {{"meets_rfc4787", QJsonValue::Null}}
        << "";
    QTest::newRow("NAT without answer")
        << Documents {{"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 0}}}} << ""
        << "nat_binding"
        << "unknown"
        << "NAT binding test got no answer" << QJsonObject() << "";
    QTest::newRow("SIP ALG rewrites the INVITE") << Documents {{"udpstream", GOOD_STREAM},
        {"sipalg",
            QJsonObject {{"invite_altered", true}, {"ok_altered", false},
                {"received_invite", "INVITE (rewritten)"}, {"received_200OK", "SIP/2.0 200 OK"}}}}
                                                 << ""
                                                 << "sip_alg"
                                                 << "bad"
                                                 << "SIP ALG rewrites INVITE"
                                                 << QJsonObject {{"present", true},
                                                        {"altered", QJsonArray {"INVITE"}}}
                                                 << "Not ready: SIP ALG rewrites INVITE";
    // Nothing came back, so "altered" compares a message with nothing: no ALG is proven.
    QTest::newRow("SIP ALG test without answer") << Documents {{"sipalg",
        QJsonObject {{"invite_altered", true}, {"ok_altered", true}, {"received_invite", ""},
            {"received_200OK", ""}}}} << ""
                                                 << "sip_alg"
                                                 << "unknown"
                                                 << "SIP ALG test got no answer" << QJsonObject()
                                                 << "";
    // A run that reached nothing says why, and the row says it in words, never as a finding.
    QTest::newRow("SIP ALG test, server silent") << Documents {{"sipalg",
        QJsonObject {{"received_invite", ""}, {"received_200OK", ""}, {"failure", "no_answer"}}}}
                                                 << ""
                                                 << "sip_alg"
                                                 << "unknown"
                                                 << "the SIP test server did not answer"
                                                 << QJsonObject {{"failure", "no_answer"}} << "";
    QTest::newRow("SIP ALG test, port closed") << Documents {{"sipalg",
        QJsonObject {{"received_invite", ""}, {"received_200OK", ""}, {"failure", "refused"}}}}
                                               << ""
                                               << "sip_alg"
                                               << "unknown"
                                               << "the SIP test server refused SIP"
                                               << QJsonObject {{"failure", "refused"}} << "";
    QTest::newRow("UDP stream server silent")
        << Documents {{"udpstream", QJsonObject {{"channel_count", 1}, {"failure", "no_answer"}}}}
        << ""
        << "call_up"
        << "unknown"
        << "the UDP stream server did not answer" << QJsonObject {{"failure", "no_answer"}}
        << "Cannot tell yet: the UDP stream server did not answer";
    QTest::newRow("bandwidth server busy")
        << Documents {{"bandwidth",
               QJsonObject {{"phase_duration", 30}, {"failure", "server_busy"}}}}
        << ""
        << "capacity"
        << "unknown"
        << "the bandwidth server was busy" << QJsonObject {{"failure", "server_busy"}} << "";
    // The phases that ran still count; the one that did not is no zero.
    QTest::newRow("bandwidth, downstream phase did not run")
        << Documents {{"bandwidth",
               QJsonObject {{"up_upstream_bandwidth_avg", 0.72}, {"failure", "partial"}}}}
        << ""
        << "capacity"
        << "unknown"
        << "bandwidth downstream not measured" << QJsonObject() << "";
    QTest::newRow("line carries 3 calls")
        << Documents {{"bandwidth", bandwidth3}} << ""
        << "capacity"
        << "good"
        << "the line carries 3 calls at a time"
        << QJsonObject {{"calls_up", 3}, {"calls_down", 41}, {"calls", 3}} << "";
    QTest::newRow("line carries 10 calls of G.729A")
        << Documents {{"bandwidth", bandwidth3}} << "g729a"
        << "capacity"
        << "good"
        << "the line carries 10 calls at a time" << QJsonObject {{"calls_up", 10}} << "";
    QTest::newRow("bandwidth without any connection") << Documents {{"bandwidth",
        QJsonObject {{"up_upstream_bandwidth_avg", 0}, {"down_downstream_bandwidth_avg", 0}}}}
                                                      << ""
                                                      << "capacity"
                                                      << "unknown"
                                                      << "bandwidth test made no connection"
                                                      << QJsonObject() << "";
    QTest::newRow("one bandwidth phase without data") << Documents {{"bandwidth",
        QJsonObject {{"up_upstream_bandwidth_avg", 0}, {"down_downstream_bandwidth_avg", 20.0}}}}
                                                      << ""
                                                      << "capacity"
                                                      << "unknown"
                                                      << "bandwidth upstream not measured"
                                                      << QJsonObject() << "";
    QTest::newRow("too slow for one call") << Documents {{"bandwidth",
        QJsonObject {{"up_upstream_bandwidth_avg", 0.2}, {"down_downstream_bandwidth_avg", 20.0}}}}
                                           << ""
                                           << "capacity"
                                           << "bad"
                                           << "no call fits upstream"
                                           << QJsonObject {{"calls_up", 0}}
                                           << "Not ready: no call fits upstream";
    QTest::newRow("TCP refused") << Documents {{"udpstream", GOOD_STREAM},
        {"tcp", QJsonObject {{"destination", "192.0.2.7"}, {"port", 5060}, {"status", "ERROR"}}}}
                                 << ""
                                 << "tcp"
                                 << "bad"
                                 << "TCP port 5060 not reachable" << QJsonObject()
                                 << "Not ready: TCP port 5060 not reachable";
    QTest::newRow("DNS SRV failed") << Documents {{"dns",
        QJsonObject {{"a_lookup_name", "sip.example"}, {"a_lookup_status", "SUCCESS"},
            {"srv_lookup_name", "_sip._udp.example"}, {"srv_lookup_status", "NXDOMAIN"}}}}
                                    << ""
                                    << "dns"
                                    << "bad"
                                    << "DNS lookup of _sip._udp.example failed" << QJsonObject()
                                    << "Not ready: DNS lookup of _sip._udp.example failed";
    QTest::newRow("everything good") << Documents {{"udpstream", GOOD_STREAM},
        {"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 32}}}, {"sipalg", sipClean},
        {"tcp", QJsonObject {{"destination", "192.0.2.7"}, {"port", 5060}, {"status", "SUCCESS"}}},
        {"dns", QJsonObject {{"a_lookup_name", "sip.example"}, {"a_lookup_status", "SUCCESS"}}},
        {"bandwidth", bandwidth3}} << ""
                                     << "tcp"
                                     << "good"
                                     << "TCP port 5060 reachable" << QJsonObject()
                                     << "Ready for calls";
}

void TestVerdict::rows()
{
    QFETCH(Documents, documents);
    QFETCH(QString, codec);
    QFETCH(QString, row);
    QFETCH(QString, level);
    QFETCH(QString, figure);
    QFETCH(QJsonObject, values);
    QFETCH(QString, overall);

    const QString code = newCode();
    for (const auto &document : documents)
        post(code, document.first, document.second);
    const QString query = codec.isEmpty() ? QString() : QStringLiteral("codec=") + codec;

    const QJsonObject json = verdict(code, query);
    QVERIFY2(!json.isEmpty(), "no verdict");
    QJsonObject found;
    for (const QJsonValue &item : json.value("rows").toArray()) {
        if (item.toObject().value("key").toString() == row)
            found = item.toObject();
    }
    QVERIFY2(!found.isEmpty(), qPrintable(row));
    QCOMPARE(found.value("level").toString(), level);
    QCOMPARE(found.value("figure").toString(), figure);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        QCOMPARE(found.value("values").toObject().value(it.key()), it.value());
    if (!overall.isEmpty())
        QCOMPARE(json.value("overall").toString(), overall);

    const QString html = page(code, codec.isEmpty() ? QString() : "&codec=" + codec);
    QVERIFY(html.contains(QStringLiteral("id=\"row-%1\" data-level=\"%2\"").arg(row, level)));
    QVERIFY2(html.contains(figure.toHtmlEscaped()), qPrintable(figure));
    QVERIFY(html.contains(json.value("overall").toString().toHtmlEscaped()));
}

void TestVerdict::language_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("acceptLanguage");
    QTest::addColumn<QString>("lang");

    QTest::newRow("locale=de") << "&locale=de"
                               << ""
                               << "de";
    QTest::newRow("browser prefers German") << ""
                                            << "fr-CH, de;q=0.9, en;q=0.8"
                                            << "de";
    QTest::newRow("locale wins over the browser") << "&locale=en"
                                                  << "de-DE"
                                                  << "en";
    QTest::newRow("neither: English") << ""
                                      << ""
                                      << "en";
}

void TestVerdict::language()
{
    QFETCH(QString, query);
    QFETCH(QString, acceptLanguage);
    QFETCH(QString, lang);

    const QString code = newCode();
    post(code, "udpstream", GOOD_STREAM);
    httplib::Headers headers;
    if (!acceptLanguage.isEmpty())
        headers.emplace("Accept-Language", acceptLanguage.toStdString());
    const QString html = page(code, query, headers);
    QVERIFY(html.contains(QStringLiteral("<html lang=\"%1\">").arg(lang)));
    const bool german = lang == QLatin1String("de");
    QCOMPARE(html.contains("MOS 4,28 im Empfang (R 87,6)"), german);
    QCOMPARE(html.contains("Bereit für Telefonate?"), german);
    QCOMPARE(html.contains("Ready for calls?"), !german);
    QCOMPARE(html.contains("Latest result per test"), !german);
}

void TestVerdict::history()
{
    const QString code = newCode();
    for (int run = 1; run <= 3; ++run) {
        post(code, "icmpping",
            {{"timestamp", QStringLiteral("2030-05-0%1T10:00:00Z").arg(run)},
                {"rtt_avg", 10.0 * run}, {"rtt_max", 12.0 * run}, {"loss_ratio", 0.01 * run}});
    }
    post(code, "udpstream", GOOD_STREAM);
    post(code, "traceroute",
        {{"nodes_count", 2},
            {"nodes",
                QJsonArray {QJsonObject {{"depth", 1}, {"attained", true}, {"rtt", 1.5}},
                    QJsonObject {{"depth", 2}, {"attained", false}, {"rtt", 0}}}}});
    const QString html = page(code);
    // Two charts per ping, three for the stream, one for the trace; drawn, not scripted.
    QCOMPARE(html.count("<svg class=\"chart\""), 6);
    QVERIFY(!html.contains("<script"));
    QVERIFY(html.contains("ICMP Ping · 3 runs: round trip"));
    // The three runs of one series, as a line through three markers at distinct places.
    const int polyline = html.indexOf("<polyline");
    QVERIFY(polyline > 0);
    const QString points = html.mid(polyline).section("points=\"", 1).section('"', 0, 0);
    QCOMPARE(points.split(' ').size(), 3);
    QVERIFY(html.contains("2030-05-01 10:00") && html.contains("2030-05-03 10:00"));
}

namespace {

// The points of every line of the first chart whose caption holds the text, one list per line.
QVector<QVector<QPointF>> linesOf(const QString &html, const QString &caption)
{
    const int start = html.indexOf(caption);
    const QString svg = html.mid(start, html.indexOf("</svg>", start) - start);
    QVector<QVector<QPointF>> lines;
    for (const QString &part : svg.split("points=\"").mid(1)) {
        QVector<QPointF> points;
        for (const QString &pair : part.section('"', 0, 0).split(' ')) {
            points.append(
                QPointF(pair.section(',', 0, 0).toDouble(), pair.section(',', 1, 1).toDouble()));
        }
        lines.append(points);
    }
    return lines;
}

} // namespace

// The ping test writes a whole-millisecond maximum beside an exact average: the chart's maximum
// never lies below its average. Runs against another destination break the lines at a mark.
void TestVerdict::roundTripChart()
{
    const QString code = newCode();
    const struct
    {
        const char *destination;
        double avg;
        int max;
    } runs[] = {{"192.0.2.1", 0.04, 0}, {"192.0.2.1", 12.4, 12}, {"192.0.2.1", 12.6, 14},
        {"192.0.2.9", 20.3, 20}, {"192.0.2.9", 21.0, 23}};
    for (int i = 0; i < 5; ++i) {
        post(code, "icmpping",
            {{"timestamp", QStringLiteral("2030-05-0%1T10:00:00Z").arg(i + 1)},
                {"destination", runs[i].destination}, {"rtt_avg", runs[i].avg}, {"rtt_min", 0},
                {"rtt_max", runs[i].max}, {"loss_ratio", 0}});
    }
    const QString html = page(code);
    const QVector<QVector<QPointF>> lines = linesOf(html, "ICMP Ping · 5 runs: round trip");
    // Average and maximum, each broken once where the destination changed.
    QCOMPARE(lines.size(), 4);
    QCOMPARE(lines.at(0).size(), 3);
    QCOMPARE(lines.at(1).size(), 2);
    const QVector<QPointF> average = lines.at(0) + lines.at(1);
    const QVector<QPointF> maximum = lines.at(2) + lines.at(3);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(maximum.at(i).x(), average.at(i).x());
        // Upwards is a smaller y.
        QVERIFY2(maximum.at(i).y() <= average.at(i).y(), qPrintable(QString::number(i)));
    }
    QVERIFY(maximum.at(2).y() < average.at(2).y());
    QVERIFY(html.contains("<title>destination changed to 192.0.2.9</title>"));
    QVERIFY(html.contains("→ 192.0.2.9"));
    // The figure beside it: the rounded maximum does not undercut the average either.
    QVERIFY(html.contains("21 ms (0–23)"));
}

// One run of two series with equal values: both markers show, side by side.
void TestVerdict::oneRunChart()
{
    const QString code = newCode();
    post(code, "udpstream", GOOD_STREAM);
    const QString html = page(code);
    const int start = html.indexOf("UDP Stream · 1 run: loss");
    QVERIFY(start > 0);
    const QString svg = html.mid(start, html.indexOf("</svg>", start) - start);
    const QString circle = svg.section("<circle cx=\"", 1, 1).section('"', 0, 0);
    const QString square = svg.section("<rect x=\"", 1, 1).section('"', 0, 0);
    QVERIFY(!circle.isEmpty() && !square.isEmpty());
    // The square's x is its left edge, 4.5 left of its centre.
    QVERIFY(qAbs(circle.toDouble() - (square.toDouble() + 4.5)) >= 9);
}

void TestVerdict::refusals()
{
    const QString code = newCode();
    const auto unknownCodec
        = m_client->Get("/admin/probes/" + segment(code) + "/verdict?codec=opus");
    QCOMPARE(unknownCodec->status, 400);
    QVERIFY(isOneLineJsonError(unknownCodec));
    QCOMPARE(m_client->Get("/admin/probes/nonsense/verdict")->status, 400);
    QCOMPARE(m_client->Get(PAGE + "?code=" + segment(code) + "&codec=opus")->status, 400);
    // A probe never heard of has a verdict of nothing measured, not an error.
    const QJsonObject empty = verdict(code);
    QCOMPARE(empty.value("level").toString(), QStringLiteral("unknown"));
    for (const QJsonValue &row : empty.value("rows").toArray())
        QCOMPARE(row.toObject().value("level").toString(), QStringLiteral("unknown"));
}

QTEST_GUILESS_MAIN(TestVerdict)
#include "tst_verdict.moc"
