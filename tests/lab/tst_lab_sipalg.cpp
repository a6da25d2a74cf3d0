// SIP ALG detection against the kernel's SIP helper on the router.
#include "labnetwork.h"

#include <QtTest>

class TestLabSipAlg final : public QObject
{
    Q_OBJECT

private slots:
    void detectsTheHelper_data();
    void detectsTheHelper();
    void detectsTheHelperOnTcpOnly();
    void inviteWithoutAnswer_data();
    void inviteWithoutAnswer();
};

namespace {

// Another device at home: one INVITE from its own address, offering audio on the port the
// agent's INVITE offers too (12345), to the SIP server; prints the first line of each answer.
// Its call stays pending, since it sends nothing after the INVITE.
const char OTHER_DEVICE_CALL[] = R"(import socket, sys
src, dst = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((src, 0))
sdp = ("v=0\r\no=other 1 1 IN IP4 %s\r\ns=-\r\nc=IN IP4 %s\r\n"
       "m=audio 12345 RTP/AVP 8 0 3 101\r\na=rtpmap:8 PCMA/8000\r\n") % (src, src)
head = ("INVITE sip:other@%s:5060 SIP/2.0\r\nVia: SIP/2.0/UDP %s:%d;branch=z9hG4bKother\r\n"
        "Max-Forwards: 70\r\nTo: <sip:other@%s:5060>\r\nFrom: <sip:other@lab.test>;tag=o\r\n"
        "Call-ID: other@%s\r\nCSeq: 1 INVITE\r\nContent-Type: application/sdp\r\n"
        "Content-Length: %d\r\n\r\n") % (dst, src, s.getsockname()[1], dst, src, len(sdp))
s.sendto((head + sdp).encode(), (dst, 5060))
s.settimeout(2)
try:
    while True:
        print(s.recv(4096).split(b"\r\n")[0].decode())
except socket.timeout:
    pass
)";

} // namespace

void TestLabSipAlg::detectsTheHelper_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<bool>("inviteAltered");
    QTest::addColumn<bool>("okAltered");
    // With the helper, the router writes its own address into Via, From, Contact and the SDP
    // of the INVITE, and on the way back puts home's address into the 200 OK's From and
    // Contact: both directions differ.
    QTest::newRow("helper on") << QStringLiteral("on") << true << true;
    QTest::newRow("helper off") << QStringLiteral("off") << false << false;
}

void TestLabSipAlg::detectsTheHelper()
{
    QFETCH(QString, helper);
    QFETCH(bool, inviteAltered);
    QFETCH(bool, okAltered);
    LabNetwork lab(QStringLiteral("sa"), 83);
    QVERIFY2(lab.up({QStringLiteral("--sip-alg"), helper}), lab.lastOutput().constData());
    const QJsonObject result = lab.probe(QStringLiteral("TST_SIPALG"), {lab.server()});
    QVERIFY(!result.isEmpty());
    qInfo("TRUTH sip alg: staged helper %s, agent invite_altered %s ok_altered %s",
        qPrintable(helper),
        result.value(QStringLiteral("invite_altered")).toBool() ? "true" : "false",
        result.value(QStringLiteral("ok_altered")).toBool() ? "true" : "false");
    // The run must have heard the server both ways, or "altered" would only mean "missing".
    const QString received = result.value(QStringLiteral("received_invite")).toString();
    QVERIFY2(received.startsWith(QStringLiteral("INVITE ")), qPrintable(received));
    QVERIFY(result.value(QStringLiteral("received_200OK"))
                .toString()
                .startsWith(QStringLiteral("SIP/2.0 200 OK")));
    QCOMPARE(result.value(QStringLiteral("invite_altered")).toBool(), inviteAltered);
    QCOMPARE(result.value(QStringLiteral("ok_altered")).toBool(), okAltered);
    // The rewrite is the router's: home's address left the INVITE, the router's came in.
    const QString homeVia = QStringLiteral("Via: SIP/2.0/UDP %1:").arg(lab.home());
    QVERIFY(result.value(QStringLiteral("original_invite")).toString().contains(homeVia));
    QCOMPARE(received.contains(homeVia), !inviteAltered);
    QCOMPARE(received.contains(QStringLiteral("Via: SIP/2.0/UDP %1:").arg(lab.routerOutside())),
        inviteAltered);
}

void TestLabSipAlg::detectsTheHelperOnTcpOnly()
{
    LabNetwork lab(QStringLiteral("st"), 84);
    QVERIFY2(
        lab.up({QStringLiteral("--sip-alg"), QStringLiteral("off")}), lab.lastOutput().constData());
    // The kernel's SIP helper bound to TCP 5060 alone: UDP passes untouched.
    const LabNetwork::Run staged = lab.exec(QStringLiteral("router"), QStringLiteral("sh"),
        {"-c",
            "nft add table inet siptcp && nft add ct helper inet siptcp sip-tcp "
            "'{ type \"sip\" protocol tcp; l3proto ip; }' && nft add chain inet siptcp "
            "prerouting '{ type filter hook prerouting priority filter; policy accept; }' && "
            "nft add rule inet siptcp prerouting tcp dport 5060 ct helper set \"sip-tcp\""});
    QVERIFY2(staged.ok(), (staged.out + staged.err).constData());
    const QJsonObject result = lab.probe(QStringLiteral("TST_SIPALG"), {lab.server()});
    QVERIFY(!result.isEmpty());
    qInfo("TRUTH sip alg: staged helper on TCP only, agent invite_altered %s ok_altered %s, "
          "tcp_invite_altered %s tcp_ok_altered %s",
        result.value(QStringLiteral("invite_altered")).toBool() ? "true" : "false",
        result.value(QStringLiteral("ok_altered")).toBool() ? "true" : "false",
        result.value(QStringLiteral("tcp_invite_altered")).toBool() ? "true" : "false",
        result.value(QStringLiteral("tcp_ok_altered")).toBool() ? "true" : "false");
    QVERIFY2(!result.contains(QStringLiteral("failure")),
        qPrintable(result.value(QStringLiteral("failure")).toString()));
    QVERIFY2(!result.contains(QStringLiteral("tcp_failure")),
        qPrintable(result.value(QStringLiteral("tcp_failure")).toString()));
    QCOMPARE(result.value(QStringLiteral("invite_altered")).toBool(true), false);
    QCOMPARE(result.value(QStringLiteral("ok_altered")).toBool(true), false);
    QCOMPARE(result.value(QStringLiteral("tcp_invite_altered")).toBool(), true);
    QCOMPARE(result.value(QStringLiteral("tcp_ok_altered")).toBool(), true);
    // The router's own address went into the INVITE over TCP, where home's had been.
    const QString received = result.value(QStringLiteral("tcp_received_invite")).toString();
    QVERIFY(result.value(QStringLiteral("tcp_original_invite"))
                .toString()
                .contains(QStringLiteral("Via: SIP/2.0/TCP %1:").arg(lab.home())));
    QVERIFY2(received.contains(QStringLiteral("Via: SIP/2.0/TCP %1:").arg(lab.routerOutside())),
        qPrintable(received));
}

void TestLabSipAlg::inviteWithoutAnswer_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("failure");
    // The test server's SIP service is stopped: the server's kernel answers port unreachable.
    QTest::newRow("closed port") << "closed"
                                 << "refused";
    // An address of the server's whose packets are all dropped.
    QTest::newRow("silent host") << "silent"
                                 << "no_answer";
    // The router's SIP helper drops an INVITE whose media port another device's pending call
    // already holds: no server ever sees it, exactly like a silent one.
    QTest::newRow("the router's SIP ALG swallowed the INVITE") << "alg"
                                                               << "no_answer";
}

void TestLabSipAlg::inviteWithoutAnswer()
{
    QFETCH(QString, cause);
    QFETCH(QString, failure);
    LabNetwork lab(QStringLiteral("sn"), 97);
    QVERIFY2(lab.up({QStringLiteral("--sip-alg"), cause == QLatin1String("alg") ? "on" : "off"}),
        lab.lastOutput().constData());
    QString target = lab.server();
    if (cause == QLatin1String("closed")) {
        QVERIFY(lab.service(QStringLiteral("testserver"), QStringLiteral("stop")));
    } else if (cause == QLatin1String("silent")) {
        target = lab.silentNameserver();
    } else {
        const QString device = lab.address(1, 3);
        QVERIFY(lab.exec(QStringLiteral("home"), QStringLiteral("ip"),
                       {"addr", "add", device + "/24", "dev", "veth-h"})
                    .ok());
        const LabNetwork::Run call = lab.exec(QStringLiteral("home"), QStringLiteral("python3"),
            {"-c", QLatin1String(OTHER_DEVICE_CALL), device, lab.server()});
        // The server answers the other device: it is up, and the path to it is open.
        QVERIFY2(call.ok() && call.out.contains("SIP/2.0 200 OK"), (call.out + call.err).data());
        const LabNetwork::Run expected
            = lab.exec(QStringLiteral("router"), QStringLiteral("conntrack"), {"-L", "expect"});
        QVERIFY2(expected.out.contains("dport=12344")
                && expected.out.contains(qPrintable("master-src=" + device)),
            expected.out.constData());
    }

    const QJsonObject result = lab.probe(QStringLiteral("TST_SIPALG"), {target});
    qInfo("TRUTH sip alg without answer: staged %s, agent failure %s", qPrintable(cause),
        qPrintable(result.value(QStringLiteral("failure")).toString()));
    QVERIFY(!result.isEmpty());
    QCOMPARE(result.value(QStringLiteral("failure")).toString(), failure);
    // Posted as measured: the INVITE that went out, nothing that came back, and no finding.
    QVERIFY(result.value(QStringLiteral("original_invite"))
                .toString()
                .startsWith(QStringLiteral("INVITE ")));
    QCOMPARE(result.value(QStringLiteral("received_invite")).toString(), QString());
    QVERIFY(!result.contains(QStringLiteral("invite_altered")));
    QVERIFY(!result.contains(QStringLiteral("ok_altered")));
}

PELM_LAB_TEST_MAIN(TestLabSipAlg, QStringLiteral("python3"), QStringLiteral("conntrack"))
#include "tst_lab_sipalg.moc"
