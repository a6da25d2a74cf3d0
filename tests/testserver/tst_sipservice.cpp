#include "testserverprocess.h"

#include <QHash>
#include <QRegularExpression>
#include <QUdpSocket>
#include <QUuid>
#include <QtTest>

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.73");
// What a client reads of one answer datagram.
constexpr int CLIENT_READ_SIZE = 1024;

QByteArray invite(
    const QHostAddress &server, const QHostAddress &local, quint16 localPort, uint branch)
{
    const QString sdp = QStringLiteral("v=0\r\n"
                                       "o=pelm-sip-test 1700000000000 1700000000001 IN IP4 %1\r\n"
                                       "s=-\r\n"
                                       "c=IN IP4 %1\r\n"
                                       "m=audio 12345 RTP/AVP 8 0 3 101\r\n"
                                       "a=rtpmap:8 PCMA/8000\r\n")
                            .arg(local.toString());
    return QStringLiteral("INVITE sip:pelm@%1:5060 SIP/2.0\r\n"
                          "Via: SIP/2.0/UDP %2:%3;branch=z9hG4bK%4\r\n"
                          "Max-Forwards: 70\r\n"
                          "To: <sip:pels-sip-test@%1:5060>\r\n"
                          "From: \"PELM\" <sip:pelm@sip.zento.example>;tag=PeLmFr0MT4G\r\n"
                          "Call-ID: 2880154539@%2\r\n"
                          "CSeq: 1 INVITE\r\n"
                          "Content-Type: application/sdp\r\n"
                          "Content-Length: %5\r\n"
                          "\r\n")
               .arg(server.toString(), local.toString())
               .arg(localPort)
               .arg(branch)
               .arg(sdp.size())
               .toLatin1()
        + sdp.toLatin1();
}

QByteArray header(const QByteArray &message, const QByteArray &name)
{
    for (const QByteArray &line : message.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
    }
    return {};
}
} // namespace

class TestSipService final : public QObject
{
    Q_OBJECT

private slots:
    void reportsAndAnswersAnInvite();
    void ignoresWhatIsNoInvite_data();
    void ignoresWhatIsNoInvite();
};

void TestSipService::reportsAndAnswersAnInvite()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const uint branch = 4012345678u;
    const QByteArray sent
        = invite(server.address(), socket.localAddress(), socket.localPort(), branch);
    socket.writeDatagram(sent, server.address(), server.port("sip"));

    QByteArray requestReport;
    QByteArray responseReport;
    QByteArray ok;
    QVERIFY(receiveDatagram(socket, &requestReport));
    QVERIFY(receiveDatagram(socket, &responseReport));
    QVERIFY(receiveDatagram(socket, &ok));
    QVERIFY(requestReport.startsWith("SIP/2.0 101"));
    QVERIFY(responseReport.startsWith("SIP/2.0 102"));
    QVERIFY(ok.startsWith("SIP/2.0 200 OK\r\n"));

    // The reports carry, byte for byte, the INVITE as it arrived and the 200 OK as it left, in
    // the part of the datagram a client reads.
    for (const QByteArray *datagram : {&requestReport, &responseReport, &ok})
        QVERIFY2(datagram->indexOf("\r\n", datagram->indexOf("Base64:")) < CLIENT_READ_SIZE,
            datagram->constData());
    QCOMPARE(QByteArray::fromBase64(header(requestReport, "X-Request-Base64")), sent);
    QCOMPARE(QByteArray::fromBase64(header(responseReport, "X-Response-Base64")), ok);

    // The 200 OK answers this INVITE: its Via gains the source, its To a tag, the rest is copied.
    QCOMPARE(header(ok, "Via"),
        header(sent, "Via") + ";received=" + socket.localAddress().toString().toLatin1());
    QVERIFY(header(ok, "To").startsWith(header(sent, "To") + ";tag="));
    QVERIFY(header(ok, "To").size() > header(sent, "To").size() + 5);
    for (const QByteArray name : {"From", "Call-ID", "CSeq"})
        QCOMPARE(header(ok, name), header(sent, name));

    // A client takes the branch as what lies between "branch=z9hG4bK" and the last ";" of the line.
    static const QRegularExpression branchField(QStringLiteral("branch=z9hG4bK([^\\r\\n]+);"));
    const QRegularExpressionMatch match = branchField.match(QString::fromLatin1(ok));
    QVERIFY(match.hasMatch());
    QCOMPARE(match.captured(1), QString::number(branch));
    QVERIFY(!receiveDatagram(socket, &ok, 200));
}

void TestSipService::ignoresWhatIsNoInvite_data()
{
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray good
        = invite(QHostAddress(ADDRESS), QHostAddress(QHostAddress::LocalHost), 5555, 1);
    QTest::newRow("options") << QByteArray(good).replace(0, 6, "OPTION");
    QTest::newRow("no Via") << QByteArray(good).replace("Via:", "Vio:");
    QTest::newRow("no CSeq") << QByteArray(good).replace("CSeq:", "CSeg:");
    QTest::newRow("header only") << QByteArray("INVITE sip:x SIP/2.0\r\n\r\n");
    QTest::newRow("too large") << good + QByteArray(4096, 'a');
    QTest::newRow("empty") << QByteArray();
}

void TestSipService::ignoresWhatIsNoInvite()
{
    QFETCH(QByteArray, datagram);
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    socket.writeDatagram(datagram, server.address(), server.port("sip"));
    // Compact header names and bare line feeds still make an INVITE.
    const QByteArray compact
        = invite(server.address(), socket.localAddress(), socket.localPort(), 7)
              .replace("Via:", "v:")
              .replace("From:", "f:")
              .replace("\r\n", "\n");
    socket.writeDatagram(compact, server.address(), server.port("sip"));

    QByteArray answer;
    QVERIFY(receiveDatagram(socket, &answer));
    QVERIFY(answer.startsWith("SIP/2.0 101"));
    QCOMPARE(QByteArray::fromBase64(header(answer, "X-Request-Base64")), compact);
    QVERIFY(receiveDatagram(socket, &answer));
    QVERIFY(receiveDatagram(socket, &answer));
    QVERIFY(answer.startsWith("SIP/2.0 200 OK"));
    QVERIFY(header(answer, "Via").endsWith(";branch=z9hG4bK7;received=127.0.0.1"));
    QVERIFY(!receiveDatagram(socket, &answer, 200));
    QTRY_VERIFY(server.output().contains("sip: ignored"));
}

QTEST_GUILESS_MAIN(TestSipService)
#include "tst_sipservice.moc"
