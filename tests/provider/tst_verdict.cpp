/*
 * Checks how posted result documents turn into a voice-quality verdict, by way of one provider
 * process that runs for the whole class. The documents of a data row are posted under a fresh
 * code, which keeps rows apart in the shared store; the tests then read the verdict as JSON, as
 * the HTML report page, or both. Tables of documents and expected words cover the rows, the page's
 * texts and the language, while the chart tests take coordinates out of the page's SVG. Many
 * expected figures follow from the constants at the top, so a change to one of those shifts many
 * rows.
 */
#include "providerprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>
#include <QUuid>

using Documents = QVector<QPair<QString, QJsonObject>>;
// addColumn and QFETCH carry the type through QVariant, which needs it declared. The alias is
// needed as well: the comma in QPair<QString, QJsonObject> would split the macro's argument in
// two.
Q_DECLARE_METATYPE(Documents)

namespace {

QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// An older probe's form, without the keys ending in _rfc3550: its downstream jitter counts as a
// spread of arrival intervals, its upstream jitter as RFC 3550. Losses are ratios, 0.01 being 1 %.
// With the default codec these figures make the R 87.4 and MOS 4.27 expected in many rows and in
// the language test: the E-model's default of 93.2, less an Id of 2.12 and an Ie,eff of 3.64, is
// 87.44.
const QJsonObject GOOD_STREAM {{"rtt_avg", 80}, {"downstream_jitter", 5}, {"upstream_jitter", 5},
    {"downstream_packet_loss_ratio", 0.01}, {"upstream_packet_loss_ratio", 0.01}};
// A newer probe's: the RFC 3550 jitter both ways beside a downstream spread of the arrival
// intervals many times larger, which a score must not take for the jitter.
const QJsonObject RFC3550_STREAM {{"rtt_avg", 80}, {"downstream_jitter", 40},
    {"upstream_jitter", 5}, {"downstream_jitter_rfc3550", 5}, {"upstream_jitter_rfc3550", 5},
    {"downstream_packet_loss_ratio", 0.01}, {"upstream_packet_loss_ratio", 0.01}};
// The received texts must not be empty: an empty one means that the message did not arrive, and
// then the altered flags prove nothing.
const QJsonObject SIP_UDP_CLEAN {{"invite_altered", false}, {"ok_altered", false},
    {"received_invite", "INVITE …"}, {"received_200OK", "SIP/2.0 200 OK …"}};

// Takes a copy, so the shared constants stay as they are. A key in both objects gets the value
// from more: that is how a row turns invite_altered from false to true.
QJsonObject with(QJsonObject document, const QJsonObject &more)
{
    for (auto it = more.constBegin(); it != more.constEnd(); ++it)
        document.insert(it.key(), it.value());
    return document;
}

// The received texts equal the originals even when a flag is true, and rows with such a document
// still expect an ALG: the verdict goes by the flags, not by comparing the texts.
QJsonObject tcpSip(bool inviteAltered, bool okAltered)
{
    return {{"tcp_original_invite", "INVITE …"}, {"tcp_received_invite", "INVITE …"},
        {"tcp_invite_altered", inviteAltered}, {"tcp_original_200OK", "SIP/2.0 200 OK …"},
        {"tcp_received_200OK", "SIP/2.0 200 OK …"}, {"tcp_ok_altered", okAltered}};
}

// A trace of hops (address, round trip); "*" is a hop that stayed silent, which the traceroute
// marks attained all the same.
QJsonObject trace(const QString &destination, const QStringList &hops)
{
    // Round trips rise by 2 ms a hop, so the second hop has 4 ms and the fourth 8 ms, the figures
    // the page rows expect. A silent hop gets 0 but is counted in nodes_count.
    QJsonArray nodes;
    for (int i = 0; i < hops.size(); ++i) {
        nodes.append(QJsonObject {{"node_address", hops.at(i)}, {"node_hostname", "*"},
            {"attained", true}, {"rtt", hops.at(i) == "*" ? 0 : 2 * (i + 1)}, {"depth", i + 1}});
    }
    return {{"destination", destination}, {"nodes", nodes}, {"nodes_count", hops.size()},
        {"protocol", "UDP"}};
}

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
    void pageTexts_data();
    void pageTexts();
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

    // One provider and one client serve the whole class. The client is declared last and so
    // destroyed first, the order cleanupTestCase keeps as well.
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

// The type is also the last part of the path: udpstream goes to /korvoview/udpstream/. The code is
// added here, so the documents in the tables carry none. A failed check leaves this helper alone:
// the calling test is marked failed but runs on.
void TestVerdict::post(const QString &code, const QString &type, QJsonObject document)
{
    document.insert("system_test_code", code);
    const auto reply = m_client->Post(
        "/korvoview/" + type.toStdString() + "/", bodyOf(document), "application/json");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
}

// query comes without its leading question mark, such as codec=g729a. A missing reply or a status
// other than 200 gives an empty object, so callers have to rule that out before they trust the
// rows.
QJsonObject TestVerdict::verdict(const QString &code, const QString &query)
{
    const auto reply = m_client->Get("/admin/probes/" + segment(code) + "/verdict"
        + (query.isEmpty() ? "" : "?") + query.toStdString());
    if (!reply || reply->status != 200)
        return QJsonObject();
    return jsonOf(reply);
}

// Unlike in verdict(), query starts with an ampersand, since ?code= already stands in the URL. An
// empty string stands for a failed request; a check that some text is missing would pass on it.
QString TestVerdict::page(
    const QString &code, const QString &query, const httplib::Headers &headers)
{
    const auto reply
        = m_client->Get(PAGE + "?code=" + segment(code) + query.toStdString(), headers);
    return reply && reply->status == 200 ? QString::fromStdString(reply->body) : QString();
}

// Each data row names one row of the verdict by its key and what it should say. The overall
// sentences show how the levels combine: a bad row gives "Not ready" even with no stream result, a
// warning gives "Calls may break up", and with neither, a call direction without a score gives
// "Cannot tell yet". Where both directions score well, tests still missing are listed behind
// "Ready for calls".
void TestVerdict::rows_data()
{
    QTest::addColumn<Documents>("documents");
    // Empty leaves the codec out of the query, and the provider then scores for G.711.
    QTest::addColumn<QString>("codec");
    QTest::addColumn<QString>("row");
    QTest::addColumn<QString>("level");
    QTest::addColumn<QString>("figure");
    QTest::addColumn<QJsonObject>("values"); // a subset of the row's values
    QTest::addColumn<QString>("overall");

    // In Mbit/s. The G.711 counts in the rows below agree with 0.24 Mbit/s a call each way,
    // rounded down: 0.72 gives 3, 10.0 gives 41 and 99.6 gives 415. The smaller direction decides,
    // so this line carries 3.
    const QJsonObject bandwidth3 {
        {"up_upstream_bandwidth_avg", 0.72}, {"down_downstream_bandwidth_avg", 10.0}};
    const QJsonObject sipClean = SIP_UDP_CLEAN;

    // The worked example: Ta = 80 ms, Id = 2.12 (the talker echo 1.60 of it), Ie,eff = 3.64.
    QTest::newRow("stream, G.711 by default")
        << Documents {{"udpstream", GOOD_STREAM}} << ""
        << "call_down"
        << "good"
        << "MOS 4.27 downstream (R 87.4)"
        << QJsonObject {{"mos", 4.27}, {"r", 87.4}, {"category", "high"}, {"mouth_to_ear_ms", 80}}
        << "Ready for calls; still unknown: NAT binding, SIP ALG, TCP reachability, DNS, Calls "
           "the line carries";
    // Ta = 85 ms with the look-ahead; Ie,eff = 11 + 84 / 20 = 15.2.
    QTest::newRow("stream, G.729A chosen")
        << Documents {{"udpstream", GOOD_STREAM}} << "g729a"
        << "call_up"
        << "warning"
        << "MOS 3.85 upstream (R 75.8)"
        << QJsonObject {{"mos", 3.85}, {"r", 75.8}, {"category", "medium"}}
        << "Calls may break up: MOS 3.85 downstream (R 75.8)";
    // The spread of 40 ms would make a buffer of 80 ms and R 86.2: the RFC 3550 figure rules.
    QTest::newRow("jitter: RFC 3550 both ways")
        << Documents {{"udpstream", RFC3550_STREAM}} << ""
        << "call_down"
        << "good"
        << "MOS 4.27 downstream (R 87.4)"
        << QJsonObject {{"jitter_ms", 5}, {"jitter_statistic", "rfc3550"}, {"jitter_buffer_ms", 20}}
        << "";
    // The same document serves twice, here for its downstream jitter and in the next row for the
    // upstream one: both are 5 ms and score the same, but the statistic named in values differs.
    QTest::newRow("jitter: an older document's downstream spread, labelled")
        << Documents {{"udpstream", GOOD_STREAM}} << ""
        << "call_down"
        << "good"
        << "MOS 4.27 downstream (R 87.4)"
        << QJsonObject {{"jitter_ms", 5}, {"jitter_statistic", "arrival_interval_stddev"}} << "";
    QTest::newRow("jitter: an older document's upstream, the server's RFC 3550")
        << Documents {{"udpstream", GOOD_STREAM}} << ""
        << "call_up"
        << "good"
        << "MOS 4.27 upstream (R 87.4)" << QJsonObject {{"jitter_statistic", "rfc3550"}} << "";
    // A newer document without the downstream RFC 3550 figure: no score from the other statistic.
    QTest::newRow("jitter: RFC 3550 upstream only")
        << Documents {{"udpstream", withOut(RFC3550_STREAM, "downstream_jitter_rfc3550")}} << ""
        << "call_down"
        << "unknown"
        << "no stream packets came back downstream" << QJsonObject()
        << "Cannot tell yet: no stream packets came back downstream";
    QTest::newRow("stream missing")
        << Documents {{"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 32}}}} << ""
        << "call_down"
        << "unknown"
        << "no UDP stream result" << QJsonObject() << "Cannot tell yet: no UDP stream result";
    // The downstream figures are complete and could be scored, yet the overall sentence is "Cannot
    // tell yet": one direction without a score is enough.
    QTest::newRow("no jitter upstream: no score, never a guess")
        << Documents {{"udpstream", withOut(GOOD_STREAM, "upstream_jitter")}} << ""
        << "call_up"
        << "unknown"
        << "no stream packets arrived upstream" << QJsonObject()
        << "Cannot tell yet: no stream packets arrived upstream";
    // The keepalive has to be shorter than the binding lasts: 24 s is 80 % of 30 s. RFC 4787 asks
    // for at least two minutes, so 30 s does not meet it.
    QTest::newRow("NAT timeout of 30 s")
        << Documents {{"udpstream", GOOD_STREAM},
               {"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 30}}}}
        << ""
        << "nat_binding"
        << "warning"
        << "NAT binding lost after 30 s"
        << QJsonObject {{"timeout_s", 30}, {"keepalive_s", 24}, {"meets_rfc4787", false}}
        << "Calls may break up: NAT binding lost after 30 s";
    // The binding outlived the test, so 32 s is a lower bound: whether it would last two minutes
    // stays open, hence null and not false. Leaving the key out would not pass, as undefined and
    // null differ in QJsonValue.
    QTest::newRow("NAT kept for the whole test")
        << Documents {{"natbindingtimeout", QJsonObject {{"nat_binding_timeout", 32}}}} << ""
        << "nat_binding"
        << "good"
        << "NAT binding kept at least 32 s" << QJsonObject {{"meets_rfc4787", QJsonValue::Null}}
        << "";
    // 0 stands for no answer, not for a binding lost at once, so the level is unknown and not bad.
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
                                                 << "SIP ALG rewrites INVITE on UDP"
                                                 << QJsonObject {{"present", true},
                                                        {"altered", QJsonArray {"INVITE"}}}
                                                 << "Not ready: SIP ALG rewrites INVITE on UDP";
    // With no TCP keys at all, TCP goes unmentioned. A document whose TCP run was tried and
    // reached nothing, further down, gets "TCP not checked" instead.
    QTest::newRow("SIP: an older document checked UDP")
        << Documents {{"sipalg", sipClean}} << ""
        << "sip_alg"
        << "good"
        << "no SIP ALG on UDP"
        << QJsonObject {{"present", false}, {"transports", QJsonArray {"UDP"}}} << "";
    QTest::newRow("SIP: no ALG on UDP and TCP")
        << Documents {{"sipalg", with(sipClean, tcpSip(false, false))}} << ""
        << "sip_alg"
        << "good"
        << "no SIP ALG on UDP and TCP"
        << QJsonObject {{"present", false}, {"transports", QJsonArray {"UDP", "TCP"}}} << "";
    QTest::newRow("SIP: ALG on TCP only")
        << Documents {{"udpstream", GOOD_STREAM}, {"sipalg", with(sipClean, tcpSip(true, false))}}
        << ""
        << "sip_alg"
        << "bad"
        << "SIP ALG rewrites INVITE on TCP"
        << QJsonObject {{"present", true}, {"altered", QJsonArray()},
               {"tcp_altered", QJsonArray {"INVITE"}}}
        << "Not ready: SIP ALG rewrites INVITE on TCP";
    QTest::newRow("SIP: ALG on both") << Documents {{"sipalg",
        with(with(sipClean, {{"invite_altered", true}, {"ok_altered", true}}), tcpSip(true, true))}}
                                      << ""
                                      << "sip_alg"
                                      << "bad"
                                      << "SIP ALG rewrites INVITE and 200 OK on UDP and TCP"
                                      << QJsonObject {{"present", true}} << "";
    // The UDP run reached nothing; the TCP run's rewrite is proof enough.
    QTest::newRow("SIP: UDP silent, ALG on TCP")
        << Documents {{"sipalg",
               with(tcpSip(false, true),
                   {{"received_invite", ""}, {"received_200OK", ""}, {"failure", "no_answer"}})}}
        << ""
        << "sip_alg"
        << "bad"
        << "SIP ALG rewrites 200 OK on TCP"
        << QJsonObject {{"present", true}, {"transports", QJsonArray {"TCP"}}} << "";
    // The counterpart of the row before: an ALG seen on TCP settles the question, but a clean TCP
    // run does not settle it for UDP. The other way round, a clean UDP run is good even with TCP
    // unchecked, as the next row shows.
    QTest::newRow("SIP: UDP silent, TCP clean")
        << Documents {{"sipalg",
               with(tcpSip(false, false),
                   {{"received_invite", ""}, {"received_200OK", ""}, {"failure", "no_answer"}})}}
        << ""
        << "sip_alg"
        << "unknown"
        << "no SIP ALG on TCP; UDP not checked" << QJsonObject {{"failure", "no_answer"}} << "";
    // A TCP run that reached nothing checked nothing: no "no ALG" for TCP.
    QTest::newRow("SIP: TCP not checked")
        << Documents {{"sipalg",
               with(sipClean,
                   {{"tcp_original_invite", "INVITE …"}, {"tcp_received_invite", ""},
                       {"tcp_original_200OK", ""}, {"tcp_received_200OK", ""},
                       {"tcp_failure", "refused"}})}}
        << ""
        << "sip_alg"
        << "good"
        << "no SIP ALG on UDP; TCP not checked"
        << QJsonObject {{"transports", QJsonArray {"UDP"}}, {"tcp_failure", "refused"}} << "";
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
    // refused and no_answer both leave the level unknown but get different words, as a closed port
    // is not silence.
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
    // A busy server says nothing about the line, so capacity is unknown and not bad. The two rows
    // after this one hold the same for the stream and the NAT test.
    QTest::newRow("bandwidth server busy")
        << Documents {{"bandwidth",
               QJsonObject {{"phase_duration", 30}, {"failure", "server_busy"}}}}
        << ""
        << "capacity"
        << "unknown"
        << "the bandwidth server was busy" << QJsonObject {{"failure", "server_busy"}} << "";
    QTest::newRow("stream server busy")
        << Documents {{"udpstream",
               QJsonObject {{"channel_count", 13}, {"failure", "server_busy"}}}}
        << ""
        << "call_down"
        << "unknown"
        << "the UDP stream server was busy" << QJsonObject {{"failure", "server_busy"}}
        << "Cannot tell yet: the UDP stream server was busy";
    QTest::newRow("NAT binding server busy")
        << Documents {{"natbindingtimeout", QJsonObject {{"failure", "server_busy"}}}} << ""
        << "nat_binding"
        << "unknown"
        << "the NAT binding server was busy" << QJsonObject {{"failure", "server_busy"}} << "";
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
    // 99.6 Mbit/s up reached the test's ceiling of 100: a lower bound, never the line's rate.
    const QJsonObject fastUp {{"up_upstream_bandwidth_avg", 99.6},
        {"down_downstream_bandwidth_avg", 10.0}, {"nominal_rate", 100},
        {"upload_ceiling_reached", true}, {"download_ceiling_reached", false}};
    // calls is the smaller of 415 and 41. The downstream rate stayed under the ceiling, so 41 is a
    // measured count and calls_at_least is false, although the upstream count is a lower bound.
    QTest::newRow("ceiling upstream, downstream decides")
        << Documents {{"bandwidth", fastUp}} << ""
        << "capacity"
        << "good"
        << "the line carries 41 calls at a time"
        << QJsonObject {{"calls_up", 415}, {"calls_down", 41}, {"upstream_ceiling_reached", true},
               {"downstream_ceiling_reached", false}, {"calls_at_least", false}}
        << "";
    // Now both counts are lower bounds, 415 from 99.6 and 416 from 99.9 at 0.24 Mbit/s a call, so
    // the smaller one is a lower bound too: at least 415.
    QTest::newRow("ceiling both ways: at least")
        << Documents {{"bandwidth",
               with(fastUp,
                   {{"down_downstream_bandwidth_avg", 99.9}, {"download_ceiling_reached", true}})}}
        << ""
        << "capacity"
        << "good"
        << "the line carries at least 415 calls at a time"
        << QJsonObject {{"calls", 415}, {"calls_at_least", true}} << "";
    // The same 0.72 Mbit/s upstream as for G.711, but a G.729A call takes less: 10 fit, at about
    // 0.072 Mbit/s each.
    QTest::newRow("line carries 10 calls of G.729A")
        << Documents {{"bandwidth", bandwidth3}} << "g729a"
        << "capacity"
        << "good"
        << "the line carries 10 calls at a time" << QJsonObject {{"calls_up", 10}} << "";
    // A rate of 0 is read as a phase that measured nothing, here both of them, and so the level is
    // unknown. A low rate above 0 does count against the line, as the 0.2 Mbit/s two rows down
    // shows.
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
    // 0.2 is a measured rate below what one call needs, so it yields 0 calls and bad. No stream
    // was posted, and overall still says "Not ready".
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
    // The A lookup succeeded, but one failed lookup is enough, and the figure names the one that
    // failed.
    QTest::newRow("DNS SRV failed") << Documents {{"dns",
        QJsonObject {{"a_lookup_name", "sip.example"}, {"a_lookup_status", "SUCCESS"},
            {"srv_lookup_name", "_sip._udp.example"}, {"srv_lookup_status", "NXDOMAIN"}}}}
                                    << ""
                                    << "dns"
                                    << "bad"
                                    << "DNS lookup of _sip._udp.example failed" << QJsonObject()
                                    << "Not ready: DNS lookup of _sip._udp.example failed";
    // One document for each of the six tests behind the verdict, so the overall sentence has no
    // "still unknown" tail. The DNS document has no SRV lookup, which does not count as a failure.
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

// Checks the same verdict row twice, in the JSON and on the page, so that the two cannot drift
// apart unnoticed.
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
    // Keys beyond the expected ones are ignored, but the values named are compared exactly and
    // with their type: the provider has to send 4.27 rounded, not 4.271.
    for (auto it = values.constBegin(); it != values.constEnd(); ++it)
        QCOMPARE(found.value("values").toObject().value(it.key()), it.value());
    if (!overall.isEmpty())
        QCOMPARE(json.value("overall").toString(), overall);

    const QString html = page(code, codec.isEmpty() ? QString() : "&codec=" + codec);
    QVERIFY(html.contains(QStringLiteral("id=\"row-%1\" data-level=\"%2\"").arg(row, level)));
    QVERIFY2(html.contains(figure.toHtmlEscaped()), qPrintable(figure));
    // Escaped first, as the page holds its texts as HTML. This one is taken from the JSON, so rows
    // without an expected overall sentence are covered too.
    QVERIFY(html.contains(json.value("overall").toString().toHtmlEscaped()));
}

// What the report page and the verdict's words say beside the rows: which statistic a jitter is,
// a rate that is only the test's ceiling, the hops that answered.
void TestVerdict::pageTexts_data()
{
    QTest::addColumn<Documents>("documents");
    QTest::addColumn<QString>("query");
    QTest::addColumn<QStringList>("holds");
    // Texts that would show a wrong reading, such as the 40 ms spread taken for the jitter or a
    // silent hop counted as an answer.
    QTest::addColumn<QStringList>("lacks");

    QTest::newRow("jitter: one statistic both ways")
        << Documents {{"udpstream", RFC3550_STREAM}} << ""
        << QStringList {"<span>Jitter (RFC 3550)</span>↓ 5 ms  ↑ 5 ms",
               "jitter 5 ms (RFC 3550, buffer 20 ms)"}
        << QStringList {"jitter 40 ms", "buffer 80 ms", "spread"};
    // The two figures are different statistics here, so they stand under separate labels; the
    // joint form with both arrows must not appear.
    QTest::newRow("jitter: an older document, each with its statistic")
        << Documents {{"udpstream", GOOD_STREAM}} << ""
        << QStringList {"<span>Jitter ↓ (spread of the arrival intervals)</span>5 ms",
               "<span>Jitter ↑ (RFC 3550)</span>5 ms",
               "jitter 5 ms (spread of the arrival intervals, as older probes measured "
               "downstream; buffer 20 ms)",
               "jitter 5 ms (RFC 3550, buffer 20 ms)"}
        << QStringList {"↓ 5 ms  ↑ 5 ms"};
    const QJsonObject fastUp {{"up_upstream_bandwidth_avg", 99.6},
        {"down_downstream_bandwidth_avg", 10.0}, {"nominal_rate", 100},
        {"upload_ceiling_reached", true}, {"download_ceiling_reached", false}};
    // 99.6 is the measured rate, but at the ceiling the page gives the nominal 100 as a lower
    // bound. The measured figure must not show, with a decimal point or with a comma.
    QTest::newRow("bandwidth at the test's ceiling")
        << Documents {{"bandwidth", fastUp}} << ""
        << QStringList {"<span>Upstream</span>at least 100 Mbit/s: the test's ceiling",
               "<span>Downstream</span>10 Mbit/s",
               "Upstream at least 100 Mbit/s: the test's ceiling, downstream 10 Mbit/s;"}
        << QStringList {"99.6 Mbit/s", "99,6 Mbit/s"};
    QTest::newRow("bandwidth at the test's ceiling, German")
        << Documents {{"bandwidth", fastUp}} << "&locale=de"
        << QStringList {"<span>Senden</span>mindestens 100 Mbit/s: die Obergrenze des Tests",
               "Senden mindestens 100 Mbit/s: die Obergrenze des Tests, Empfang 10 Mbit/s;"}
        << QStringList {"99,6 Mbit/s"};
    // Three of the four hops have an address. The silent one still has to be drawn, as a star, and
    // the last hop's 8 ms is 2 × 4.
    QTest::newRow("trace: a silent hop")
        << Documents {{"traceroute",
               trace("192.0.2.9", {"10.0.0.1", "*", "198.51.100.1", "192.0.2.9"})}}
        << ""
        << QStringList {"<span>Answered</span>3 of 4", "<span>Destination</span>reached",
               "<span>Last hop</span>192.0.2.9, 8 ms", ">*</text>"}
        << QStringList {"4 of 4"};
    // The trace helper marks silent hops attained, so counting that flag would give 4 of 4 and a
    // destination reached. The last hop shown is the last that answered: the second, at 4 ms.
    QTest::newRow("trace: a silent destination")
        << Documents {{"traceroute", trace("192.0.2.9", {"10.0.0.1", "198.51.100.1", "*", "*"})}}
        << ""
        << QStringList {"<span>Answered</span>2 of 4", "<span>Destination</span>not reached",
               "<span>Last hop</span>198.51.100.1, 4 ms"}
        << QStringList {"4 of 4", "<span>Destination</span>reached"};
    QTest::newRow("trace: ends short of the destination")
        << Documents {{"traceroute", trace("192.0.2.9", {"10.0.0.1", "198.51.100.1"})}} << ""
        << QStringList {"<span>Answered</span>2 of 2", "<span>Destination</span>not reached"}
        << QStringList();
    // The reverse trace runs from the server (its destination) towards the probe's address.
    QTest::newRow("reverse trace: reached its target")
        << Documents {{"reversetraceroute",
               with(trace("192.0.2.9", {"198.51.100.1", "*", "203.0.113.7"}),
                   {{"target", "203.0.113.7"}})}}
        << "" << QStringList {"<span>Answered</span>2 of 3", "<span>Destination</span>reached"}
        << QStringList();
    QTest::newRow("SIP: TCP not checked")
        << Documents {{"sipalg", with(SIP_UDP_CLEAN, {{"tcp_failure", "no_answer"}})}} << ""
        << QStringList {"<span>SIP ALG, UDP</span>not detected",
               "<span>SIP ALG, TCP</span>not checked",
               "SIP over TCP was not checked: the SIP test server did not answer over TCP."}
        << QStringList {"no SIP ALG on UDP and TCP"};
    // "not detected" must be absent from the whole page: the silent UDP run proved nothing and
    // must not look like a clean one.
    QTest::newRow("SIP: UDP silent, ALG on TCP")
        << Documents {{"sipalg",
               with(tcpSip(true, false),
                   {{"received_invite", ""}, {"received_200OK", ""}, {"failure", "no_answer"}})}}
        << ""
        << QStringList {"<span>SIP ALG, TCP</span>detected (INVITE altered)",
               "<span>SIP ALG, UDP</span>not checked"}
        << QStringList {"not detected"};
}

void TestVerdict::pageTexts()
{
    QFETCH(Documents, documents);
    QFETCH(QString, query);
    QFETCH(QStringList, holds);
    QFETCH(QStringList, lacks);

    const QString code = newCode();
    for (const auto &document : documents)
        post(code, document.first, document.second);
    const QString html = page(code, query);
    // Needed for the second loop: texts that must be missing are missing from an empty page as
    // well.
    QVERIFY(!html.isEmpty());
    for (const QString &text : holds)
        QVERIFY2(html.contains(text), qPrintable(text));
    for (const QString &text : lacks)
        QVERIFY2(!html.contains(text), qPrintable(text));
}

void TestVerdict::language_data()
{
    QTest::addColumn<QString>("query");
    QTest::addColumn<QString>("acceptLanguage");
    QTest::addColumn<QString>("lang");

    QTest::newRow("locale=de") << "&locale=de"
                               << ""
                               << "de";
    // French ranks first but the page comes in German: 0.9 beats the 0.8 of English.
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
    // Each phrase is compared with a bool, so the test checks both that the right language is
    // there and that the other is not. German also brings the decimal comma: 4,27 for 4.27.
    const bool german = lang == QLatin1String("de");
    QCOMPARE(html.contains("MOS 4,27 im Empfang (R 87,4)"), german);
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
    // Takes what follows the first points attribute up to its closing quote; pairs are parted by
    // spaces, so three runs give three pieces.
    const QString points = html.mid(polyline).section("points=\"", 1).section('"', 0, 0);
    QCOMPARE(points.split(' ').size(), 3);
    QVERIFY(html.contains("2030-05-01 10:00") && html.contains("2030-05-03 10:00"));
}

namespace {

// The points of every line of the first chart whose caption holds the text, one list per line.
QVector<QVector<QPointF>> linesOf(const QString &html, const QString &caption)
{
    // The caption has to be on the page and stand before its chart's lines: the text from the
    // caption up to the next closing svg tag is taken as the chart.
    const int start = html.indexOf(caption);
    const QString svg = html.mid(start, html.indexOf("</svg>", start) - start);
    QVector<QVector<QPointF>> lines;
    // mid(1) drops the part before the first points attribute; each later part begins with the
    // pairs of one line. 10,20 30,15 gives the points (10, 20) and (30, 15).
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
    // In runs 1, 2 and 4 the whole-millisecond maximum lies below the average (0 under 0.04, 12
    // under 12.4, 20 under 20.3); in runs 3 and 5 it is higher. The destination changes after the
    // third run.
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
    // Lines come series by series: the average's two pieces, then the maximum's. Three runs went
    // to the first destination and two to the second.
    QCOMPARE(lines.at(0).size(), 3);
    QCOMPARE(lines.at(1).size(), 2);
    // Joining the pieces makes index i stand for the same run in both series.
    const QVector<QPointF> average = lines.at(0) + lines.at(1);
    const QVector<QPointF> maximum = lines.at(2) + lines.at(3);
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(maximum.at(i).x(), average.at(i).x());
        // Upwards is a smaller y.
        QVERIFY2(maximum.at(i).y() <= average.at(i).y(), qPrintable(QString::number(i)));
    }
    // The third run has a maximum of 14 over an average of 12.6. Without this strict check a chart
    // that drew the average twice would pass.
    QVERIFY(maximum.at(2).y() < average.at(2).y());
    QVERIFY(html.contains("<title>destination changed to 192.0.2.9</title>"));
    QVERIFY(html.contains("→ 192.0.2.9"));
    // The figure beside it: the rounded maximum does not undercut the average either.
    QVERIFY(html.contains("21 ms (0–23)"));
}

// One run of two series with equal values: both markers show, side by side.
void TestVerdict::oneRunChart()
{
    // Both losses in GOOD_STREAM are 0.01 and there is one run, so the two markers would fall on
    // one spot if they were not moved apart.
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
    // An unknown codec is refused by the JSON endpoint and by the page alike, even for a probe
    // without results.
    const auto unknownCodec
        = m_client->Get("/admin/probes/" + segment(code) + "/verdict?codec=opus");
    QCOMPARE(unknownCodec->status, 400);
    QVERIFY(isOneLineJsonError(unknownCodec));
    // Here the code itself has the wrong form. A well-formed code without data is another matter:
    // verdict() gives an empty object, which has no level, for a status other than 200, so the
    // checks below prove a 200 as well.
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
