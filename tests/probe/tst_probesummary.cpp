/*
 * Feeds hand-written result documents to ProbeSummary and checks the text it makes of them. The
 * rows of lines_data() drive lines(), which runs once per row: it maps the row's test code to a
 * result type through Catalogue, asks whether the server was reached, then asks for the lines.
 * Expected lines are looked up one by one, so a further line in the summary does not fail a row.
 * The rows derive their documents from a few base objects by inserting or removing keys, so the
 * difference from the base is what a row tests.
 */
#include "probesummary.h"

#include "catalogue.h"

#include <QJsonObject>
#include <QTest>

// The summary's lines for people: each figure says which statistic it is, a figure at the test's
// own ceiling is a lower bound, and the TCP run of the SIP test is read as well as the UDP one.
class TestProbeSummary final : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
};

// The values of a row are streamed in the order of the columns declared here, so a new column
// means a new value in every row.
void TestProbeSummary::lines_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<bool>("reached");
    // Each of these is one of the lines.
    QTest::addColumn<QStringList>("expected");
    // None of the lines holds this.
    QTest::addColumn<QString>("absent");

    // The base has neither of the _rfc3550 keys, which makes it the older form by itself; the two
    // rows before that one add keys to copies. Loss is a ratio here and a percentage in the text:
    // 0.01 becomes 1 %.
    const QJsonObject stream {{"rtt_avg", 20}, {"downstream_jitter", 4.25},
        {"upstream_jitter", 1.5}, {"downstream_packet_loss_ratio", 0.01},
        {"upstream_packet_loss_ratio", 0}};
    // The copy keeps downstream_jitter 4.25 beside the new 2.5, so the row's absent text shows
    // that the old figure gives way instead of being printed as well.
    QJsonObject rfc3550 = stream;
    rfc3550.insert("downstream_jitter_rfc3550", 2.5);
    rfc3550.insert("upstream_jitter_rfc3550", 1.75);
    QTest::newRow("stream: the RFC 3550 figures both ways, not the deviation")
        << Catalogue::TST_UDPSTREAM << rfc3550 << true
        << QStringList {"round trip 20 ms; jitter (RFC 3550) 2.5 / 1.75 ms; loss 1 / 0 % (down / "
                        "up)"}
        << "4.25";
    // With the RFC 3550 figure for one way only, the other way is a dash. The document still holds
    // upstream_jitter 1.5, and the row checks that it is not put in the gap.
    QJsonObject oneWay = stream;
    oneWay.insert("downstream_jitter_rfc3550", 2.5);
    QTest::newRow("stream: RFC 3550 one way only, the other statistic not beside it")
        << Catalogue::TST_UDPSTREAM << oneWay << true
        << QStringList {"round trip 20 ms; jitter (RFC 3550) 2.5 / - ms; loss 1 / 0 % (down / up)"}
        << "1.5";
    // Without the newer keys the two plain jitter figures differ in kind: the downstream one is a
    // standard deviation, the upstream one RFC 3550. The line therefore names the statistic after
    // each value instead of once for both.
    QTest::newRow("stream: an older document's two statistics, each named")
        << Catalogue::TST_UDPSTREAM << stream << true
        << QStringList {"round trip 20 ms; jitter 4.25 ms (standard deviation of arrival gaps) / "
                        "1.5 ms (RFC 3550); loss 1 / 0 % (down / up)"}
        << "";

    // The UDP run uses the plain keys and the TCP run the same names with tcp_ before them. The
    // two verdicts differ on purpose, so that a line built from the wrong run's keys would show.
    const QJsonObject sip {{"destination", "192.0.2.5"}, {"original_invite", "INVITE …"},
        {"received_invite", "INVITE …"}, {"invite_altered", false},
        {"original_200OK", "SIP/2.0 200 OK"}, {"received_200OK", "SIP/2.0 200 OK"},
        {"ok_altered", false}, {"tcp_original_invite", "INVITE …"},
        {"tcp_received_invite", "INVITE … altered"}, {"tcp_invite_altered", true},
        {"tcp_original_200OK", "SIP/2.0 200 OK"}, {"tcp_received_200OK", "SIP/2.0 200 OK"},
        {"tcp_ok_altered", false}};
    QTest::newRow("SIP ALG: both transports")
        << Catalogue::TST_SIPALG << sip << true
        << QStringList {"UDP: INVITE not altered, 200 OK not altered",
               "TCP: INVITE altered, 200 OK not altered"}
        << "failure";
    // A run without a report has no verdict keys, empty received texts and a failure key. The tcp_
    // keys stay as they were, and they alone make the expected reached value true.
    QJsonObject udpRefused = sip;
    udpRefused.remove("invite_altered");
    udpRefused.remove("ok_altered");
    udpRefused.insert("received_invite", "");
    udpRefused.insert("received_200OK", "");
    udpRefused.insert("failure", "refused");
    // The absent text has a colon because a failure line of its own starts with "failure:", as in
    // the busy server's row. Here the reason belongs in the UDP line and must not appear a second
    // time.
    QTest::newRow("SIP ALG: UDP refused, TCP reported: the server was reached")
        << Catalogue::TST_SIPALG << udpRefused << true
        << QStringList {"UDP: no report: the port was closed (port unreachable or reset) "
                        "(refused)",
               "TCP: INVITE altered, 200 OK not altered"}
        << "failure:";
    // The mirror of the case above: the UDP run reported, so the server counts as reached although
    // the TCP run has only a failure.
    QJsonObject tcpSilent = sip;
    for (const char *key : {"tcp_invite_altered", "tcp_ok_altered"})
        tcpSilent.remove(key);
    tcpSilent.insert("tcp_received_invite", "");
    tcpSilent.insert("tcp_received_200OK", "");
    tcpSilent.insert("tcp_failure", "no_answer");
    QTest::newRow("SIP ALG: the TCP run reached nothing")
        << Catalogue::TST_SIPALG << tcpSilent << true
        << QStringList {"UDP: INVITE not altered, 200 OK not altered",
               "TCP: no report: the server stayed silent (no_answer)"}
        << "";
    // With no tcp_ key at all there is no TCP line, not even one saying that there is no report.
    QTest::newRow("SIP ALG: an older document without a TCP run")
        << Catalogue::TST_SIPALG
        << QJsonObject {{"received_invite", "INVITE …"}, {"invite_altered", true},
               {"ok_altered", false}}
        << true << QStringList {"UDP: INVITE altered, 200 OK not altered"} << "TCP";

    // The upload reached the ceiling, so its measured 96.5 is replaced by "at least" the nominal
    // 100; the download did not, so its 48.25 is printed as measured.
    const QJsonObject bandwidth {{"nominal_rate", 100}, {"phase_duration", 30},
        {"up_upstream_bandwidth_avg", 96.5}, {"upload_ceiling_reached", true},
        {"down_downstream_bandwidth_avg", 48.25}, {"download_ceiling_reached", false},
        {"simultaneous_upstream_bandwidth_avg", 40}, {"simultaneous_downstream_bandwidth_avg", 45}};
    QTest::newRow("bandwidth: at the test's ceiling, the rate asked for as the least")
        << Catalogue::TST_BANDWIDTH << bandwidth << true
        << QStringList {"at least 100 Mbit/s (the test's ceiling) up, 48.25 Mbit/s down; both at "
                        "once 40 Mbit/s up, 45 Mbit/s down"}
        << "96.5";
    // The upload keys are missing altogether, which means the direction was not asked for; the
    // line leaves it out and does not call it unmeasured.
    QTest::newRow("bandwidth: one direction asked for, no verdict on the other")
        << Catalogue::TST_BANDWIDTH
        << QJsonObject {{"nominal_rate", 20}, {"down_downstream_bandwidth_avg", 12.5},
               {"download_ceiling_reached", false}}
        << true << QStringList {"12.5 Mbit/s down"} << "not measured";
    // A busy server counts as not reached, and two separate lines are expected: the failure and
    // the remark that no phase was measured.
    QTest::newRow("bandwidth: a busy server")
        << Catalogue::TST_BANDWIDTH
        << QJsonObject {{"nominal_rate", 100}, {"phase_duration", 30}, {"failure", "server_busy"}}
        << false
        << QStringList {"failure: the test server was busy (server_busy)", "no phase measured"}
        << "";
}

void TestProbeSummary::lines()
{
    QFETCH(QString, code);
    QFETCH(QJsonObject, document);
    QFETCH(bool, reached);
    QFETCH(QStringList, expected);
    QFETCH(QString, absent);

    const QString type = Catalogue::resultType(code);
    QCOMPARE(ProbeSummary::reachedServer(type, document), reached);
    const QStringList lines = ProbeSummary::lines(type, document);
    // One text serves both as the place to search for the absent string and as the message of a
    // failed check, so a failure shows the whole summary.
    const QString all = lines.join('\n');
    // The lookup in the list compares whole lines, so a line that merely contains the expected
    // text does not pass.
    for (const QString &line : qAsConst(expected))
        QVERIFY2(lines.contains(line), qPrintable(all));
    // Any text contains the empty string, so without this condition a row that rules nothing out
    // would fail.
    if (!absent.isEmpty())
        QVERIFY2(!all.contains(absent), qPrintable(all));
}

QTEST_GUILESS_MAIN(TestProbeSummary)
#include "tst_probesummary.moc"
