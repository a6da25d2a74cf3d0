/*
 * Runs the test server as a child process and speaks SIP to its sip service over UDP and TCP. The
 * helpers at the top build raw requests; SipClient sends them and splits what comes back into
 * messages. A client first proves with two OPTIONS that it receives at its address. After that an
 * INVITE brings a 101 with the request, a 102 with the response and then the 200 OK itself, while
 * an unproven UDP client gets the 200 OK alone, so the order of receive() calls is part of what is
 * checked. Each test starts its own server, so no proof or connection carries over.
 */
#include "sipwire.h"
#include "testserverprocess.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.73");
// What a client of the first kind reads of one answer datagram.
constexpr int CLIENT_READ_SIZE = 1024;

QByteArray invite(const QHostAddress &server, const QHostAddress &local, quint16 localPort,
    uint branch, const QString &transport = QStringLiteral("UDP"))
{
    // Built first, since the Content-Length below needs its size. The text is plain ASCII, so its
    // length as a QString is also its length in bytes.
    const QString sdp = QStringLiteral("v=0\r\n"
                                       "o=pelm-sip-test 1700000000000 1700000000001 IN IP4 %1\r\n"
                                       "s=-\r\n"
                                       "c=IN IP4 %1\r\n"
                                       "m=audio 12345 RTP/AVP 8 0 3 101\r\n"
                                       "a=rtpmap:8 PCMA/8000\r\n")
                            .arg(local.toString());
    // arg() with two strings fills %1 and %2 at once; each later arg() takes the lowest number
    // left, so the order is port, branch, length, transport.
    return QStringLiteral("INVITE sip:pelm@%1:5060 SIP/2.0\r\n"
                          "Via: SIP/2.0/%6 %2:%3;branch=z9hG4bK%4\r\n"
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
               .arg(transport)
               .toLatin1()
        + sdp.toLatin1();
}

// sequence goes into both the branch and the CSeq, so each value makes a transaction of its own: 2
// gives branch z9hG4bK1p2 and CSeq 2 OPTIONS. Call-ID and From tag stay the same. An empty tag
// leaves the To header without one, as in a first request.
QByteArray options(int sequence, const QByteArray &tag)
{
    return "OPTIONS sip:pelm@127.0.0.73:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5555;branch=z9hG4bK1p"
        + QByteArray::number(sequence)
        + "\r\n"
          "To: <sip:pels-sip-test@127.0.0.73:5060>"
        + (tag.isEmpty() ? QByteArray() : ";tag=" + tag)
        + "\r\n"
          "From: \"PELM\" <sip:pelm@sip.zento.example>;tag=PeLmFr0MT4G\r\n"
          "Call-ID: p1@127.0.0.1\r\n"
          "CSeq: "
        + QByteArray::number(sequence) + " OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

// An INVITE made for the largest answer per byte, as an attacker who forges the victim's address
// would make it: four Via headers, the longest the service copies, and a long Request-URI,
// which only the 200 OK's Contact copies; 864 bytes.
QByteArray craftedInvite()
{
    // The request line takes 11 + 403 + 12 = 426 bytes.
    QByteArray invite = "INVITE sip:" + QByteArray(403, 'u') + "@x SIP/2.0\r\n";
    // Each line is 96 bytes with its line end, 384 in all, and has its own branch, v0 to v3.
    for (int i = 0; i < 4; ++i)
        invite += "Via: SIP/2.0/UDP " + QByteArray(60, char('a' + i)) + ";branch=z9hG4bK" + 'v'
            + QByteArray::number(i) + "\r\n";
    // Compact names keep the rest to 54 bytes: 426 + 384 + 54 = 864.
    invite += "f: <sip:a>;tag=1\r\nt: <sip:b>\r\ni: c\r\nCSeq: 1 INVITE\r\n\r\n";
    return invite;
}

// Takes the first line that starts with exactly this name, a colon and a space; case counts, and
// compact names are not found. trimmed() drops the carriage return that split leaves. A missing
// header gives an empty value, so comparing two missing headers would pass.
QByteArray header(const QByteArray &message, const QByteArray &name)
{
    for (const QByteArray &line : message.split('\n')) {
        if (line.startsWith(name + ": "))
            return line.mid(name.size() + 2).trimmed();
    }
    return {};
}

// One side of the exchange as a client speaks it, over UDP or over one TCP connection.
class SipClient
{
public:
    // Binding first sets the source address, which the service's connection limit goes by; port 0
    // lets the system choose the port. A failed TCP connection is not reported here: receive()
    // then returns empty at once.
    SipClient(TestServerProcess &server, bool tcp,
        const QHostAddress &local = QHostAddress(QHostAddress::LocalHost))
        : m_tcp(tcp)
    {
        if (tcp) {
            m_stream.bind(local, 0);
            m_stream.connectToHost(server.address(), server.port("sip", 1));
            m_stream.waitForConnected(2000);
        } else {
            m_datagrams.bind(local, 0);
            m_datagrams.connectToHost(server.address(), server.port("sip"));
        }
    }

    QHostAddress localAddress() const
    {
        return m_tcp ? m_stream.localAddress() : m_datagrams.localAddress();
    }
    quint16 localPort() const { return m_tcp ? m_stream.localPort() : m_datagrams.localPort(); }
    QAbstractSocket &socket()
    {
        return m_tcp ? static_cast<QAbstractSocket &>(m_stream) : m_datagrams;
    }

    void send(const QByteArray &message) { socket().write(message); }

    // The next message within timeoutMs; empty when none came.
    QByteArray receive(int timeoutMs = 2000)
    {
        if (!m_tcp) {
            QByteArray datagram;
            return receiveDatagram(m_datagrams, &datagram, timeoutMs) ? datagram : QByteArray();
        }
        QElapsedTimer clock;
        clock.start();
        for (;;) {
            // The buffer is looked at before the clock and the state, so a message already read is
            // returned even after the server has closed. Bytes beyond it stay in m_buffer for the
            // next call, as TCP may deliver several messages in one read.
            const int length = SipWire::messageLength(m_buffer);
            if (length > 0) {
                const QByteArray message = m_buffer.left(length);
                m_buffer.remove(0, length);
                return message;
            }
            if (clock.elapsed() >= timeoutMs || m_stream.state() != QAbstractSocket::ConnectedState)
                return {};
            m_stream.waitForReadyRead(int(timeoutMs - clock.elapsed()));
            m_buffer += m_stream.readAll();
        }
    }

    // The OPTIONS exchange that proves the client receives where it says it is.
    bool prove()
    {
        // The first request carries no tag; the service's answer adds one to the To header, and a
        // client that received it can send it back.
        send(options(1, {}));
        const QByteArray first = receive();
        const QByteArray tag = SipWire::tagOf(header(first, "To"));
        if (!first.startsWith("SIP/2.0 200 OK") || tag.isEmpty())
            return false;
        send(options(2, tag));
        const QByteArray second = receive();
        // The CSeq shows that this answers the second request; a stray answer in between makes the
        // proof fail.
        return second.startsWith("SIP/2.0 200 OK") && header(second, "CSeq") == "2 OPTIONS";
    }

private:
    bool m_tcp;
    QUdpSocket m_datagrams;
    QTcpSocket m_stream;
    QByteArray m_buffer;
};
} // namespace

class TestSipService final : public QObject
{
    Q_OBJECT

private slots:
    void reportsToAProvenClient_data();
    void reportsToAProvenClient();
    void answersAnUnprovenInviteWithItsOkAlone_data();
    void answersAnUnprovenInviteWithItsOkAlone();
    void ignoresWhatIsNoInvite_data();
    void ignoresWhatIsNoInvite();
    void refusesConnectionsBeyondItsLimitReadably();
    void aRealSipStackCompletesItsCall_data();
    void aRealSipStackCompletesItsCall();
};

void TestSipService::reportsToAProvenClient_data()
{
    QTest::addColumn<bool>("tcp");
    QTest::newRow("udp") << false;
    QTest::newRow("tcp") << true;
}

void TestSipService::reportsToAProvenClient()
{
    QFETCH(bool, tcp);
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    // Both transports on one port.
    QCOMPARE(server.port("sip", 1), server.port("sip"));
    SipClient client(server, tcp);
    QVERIFY(client.prove());
    // Above 2147483647, so it would not survive a signed 32-bit integer.
    const uint branch = 4012345678u;
    const QByteArray sent = invite(server.address(), client.localAddress(), client.localPort(),
        branch, tcp ? QStringLiteral("TCP") : QStringLiteral("UDP"));
    client.send(sent);

    const QByteArray requestReport = client.receive();
    const QByteArray responseReport = client.receive();
    const QByteArray ok = client.receive();
    QVERIFY2(requestReport.startsWith("SIP/2.0 101"), requestReport.constData());
    QVERIFY(responseReport.startsWith("SIP/2.0 102"));
    QVERIFY(ok.startsWith("SIP/2.0 200 OK\r\n"));

    // The reports carry, byte for byte, the INVITE as it arrived and the 200 OK as it left, in
    // the part of the datagram every client reads.
    for (const QByteArray *datagram : {&requestReport, &responseReport})
        QVERIFY2(datagram->indexOf("\r\n", datagram->indexOf("Base64:")) < CLIENT_READ_SIZE,
            datagram->constData());
    QCOMPARE(QByteArray::fromBase64(header(requestReport, "X-Request-Base64")), sent);
    QCOMPARE(QByteArray::fromBase64(header(responseReport, "X-Response-Base64")), ok);

    // The 200 OK answers this INVITE: its Via gains the source, its To a tag, the rest is copied.
    QCOMPARE(header(ok, "Via"),
        header(sent, "Via") + ";received=" + client.localAddress().toString().toLatin1());
    QVERIFY(header(ok, "To").startsWith(header(sent, "To") + ";tag="));
    // The text ";tag=" alone is five characters, so more than five means that the tag is not
    // empty.
    QVERIFY(header(ok, "To").size() > header(sent, "To").size() + 5);
    for (const QByteArray name : {"From", "Call-ID", "CSeq"})
        QCOMPARE(header(ok, name), header(sent, name));
    // Every response of the transaction carries what a SIP stack matches it by, the 200 OK's
    // tag included, so that the reports are part of the same dialog.
    for (const QByteArray *report : {&requestReport, &responseReport}) {
        for (const QByteArray name : {"Via", "From", "To", "Call-ID", "CSeq", "Content-Length"})
            QCOMPARE(header(*report, name), header(ok, name));
    }

    // A client takes the branch as what lies between "branch=z9hG4bK" and the last ";" of the line.
    static const QRegularExpression branchField(QStringLiteral("branch=z9hG4bK([^\\r\\n]+);"));
    const QRegularExpressionMatch match = branchField.match(QString::fromLatin1(ok));
    QVERIFY(match.hasMatch());
    QCOMPARE(match.captured(1), QString::number(branch));
    QVERIFY(client.receive(200).isEmpty());
}

void TestSipService::answersAnUnprovenInviteWithItsOkAlone_data()
{
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray agent
        = invite(QHostAddress(ADDRESS), QHostAddress(QHostAddress::LocalHost), 65535, 1);
    QTest::newRow("the agent's INVITE") << QByteArray() << agent;
    // No OPTIONS came before this one, so the server never issued the tag.
    QTest::newRow("after a tag of its own making") << options(2, "0123456789abcdef") << agent;
    QCOMPARE(craftedInvite().size(), 864);
    QTest::newRow("a crafted INVITE") << QByteArray() << craftedInvite();
}

void TestSipService::answersAnUnprovenInviteWithItsOkAlone()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, datagram);
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    SipClient client(server, false);
    QByteArray answer;
    if (!before.isEmpty()) {
        client.send(before);
        // Answered as any OPTIONS, with its own tag kept: no proof.
        answer = client.receive();
        QVERIFY(answer.startsWith("SIP/2.0 200 OK"));
        QVERIFY(header(answer, "To").endsWith(";tag=0123456789abcdef"));
    }
    client.send(datagram);
    answer = client.receive();
    QVERIFY2(answer.startsWith("SIP/2.0 200 OK"), answer.constData());
    QCOMPARE(header(answer, "CSeq"), QByteArray("1 INVITE"));
    // The bound is relative to what was sent: 864 bytes allow at most 2592 back to an address
    // nobody has proven.
    QVERIFY2(answer.size() <= 3 * datagram.size(), qPrintable(QString::number(answer.size())));
    QVERIFY(client.receive(300).isEmpty());
}

void TestSipService::ignoresWhatIsNoInvite_data()
{
    QTest::addColumn<QByteArray>("datagram");
    const QByteArray good
        = invite(QHostAddress(ADDRESS), QHostAddress(QHostAddress::LocalHost), 5555, 1);
    // Each row changes a copy, so good stays as it is. OPTION is as long as INVITE and is not the
    // OPTIONS the service answers.
    QTest::newRow("unknown method") << QByteArray(good).replace(0, 6, "OPTION");
    QTest::newRow("no Via") << QByteArray(good).replace("Via:", "Vio:");
    QTest::newRow("no CSeq") << QByteArray(good).replace("CSeq:", "CSeg:");
    QTest::newRow("header only") << QByteArray("INVITE sip:x SIP/2.0\r\n\r\n");
    // One Via is there already and four compact ones make five, one more than in craftedInvite(),
    // which is answered.
    QTest::newRow("five Vias") << QByteArray(good).replace(
        "Max-Forwards", QByteArray("v: a\r\n").repeated(4) + "Max-Forwards");
    QTest::newRow("too large") << good + QByteArray(4096, 'a');
    QTest::newRow("empty") << QByteArray();
}

void TestSipService::ignoresWhatIsNoInvite()
{
    QFETCH(QByteArray, datagram);
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    SipClient client(server, false);
    client.send(datagram);
    // Compact header names and bare line feeds still make an INVITE.
    const QByteArray compact
        = invite(server.address(), client.localAddress(), client.localPort(), 7)
              .replace("Via:", "v:")
              .replace("From:", "f:")
              .replace("\r\n", "\n");
    // This also checks that the datagram above got no answer: with a stray 200 OK at the front,
    // the second receive() would return the answer to the first OPTIONS, whose CSeq is 1, and
    // prove() would be false.
    QVERIFY(client.prove());
    client.send(compact);

    QByteArray answer = client.receive();
    QVERIFY(answer.startsWith("SIP/2.0 101"));
    QCOMPARE(QByteArray::fromBase64(header(answer, "X-Request-Base64")), compact);
    QVERIFY(!client.receive().isEmpty());
    answer = client.receive();
    QVERIFY(answer.startsWith("SIP/2.0 200 OK"));
    // header() does not find "v:", so the answer spells Via in full although the request did not.
    QVERIFY(header(answer, "Via").endsWith(";branch=z9hG4bK7;received=127.0.0.1"));
    QVERIFY(client.receive(200).isEmpty());
    QTRY_VERIFY(server.output().contains("sip: ignored"));
}

void TestSipService::refusesConnectionsBeyondItsLimitReadably()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    // Many agents behind one address each hold a connection for their run.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    // Each connection is awaited, so all 128 stand before the next one is made; held keeps them
    // open until the test ends.
    for (int i = 0; i < 128; ++i) {
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->connectToHost(server.address(), server.port("sip", 1));
        QVERIFY(held.back()->waitForConnected(2000));
    }
    SipClient refused(server, true);
    const QByteArray answer = refused.receive();
    QVERIFY2(SipWire::statusCode(answer) == SipWire::SIP_STATUS_BUSY, answer.constData());
    QTRY_VERIFY(server.output().contains("busy: 128 connections open, 128 from its address"));

    // Another address still gets its place, and its reports.
    SipClient other(server, true, QHostAddress(QStringLiteral("127.0.0.2")));
    // With 128 connections still open this one gets in, so the limit met above is that of one
    // address and not of the whole server.
    QVERIFY(other.prove());
}

void TestSipService::aRealSipStackCompletesItsCall_data()
{
    QTest::addColumn<QString>("transport");
    // u1 and t1 are sipp's names for UDP and TCP with one socket for all calls.
    QTest::newRow("udp") << QStringLiteral("u1");
    QTest::newRow("tcp") << QStringLiteral("t1");
}

void TestSipService::aRealSipStackCompletesItsCall()
{
    QFETCH(QString, transport);
    const QString sipp = QStandardPaths::findExecutable(QStringLiteral("sipp"));
    if (sipp.isEmpty())
        QSKIP("sipp is not installed (Debian package sip-tester)");
    TestServerProcess server(ADDRESS, {QStringLiteral("sip")});
    QVERIFY(server.start());
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // sipp's own UAC: INVITE, 200 OK, ACK, BYE, 200 OK, one call.
    QProcess call;
    call.setWorkingDirectory(dir.path());
    call.setProcessChannelMode(QProcess::MergedChannels);
    call.start(sipp,
        {QStringLiteral("-sn"), QStringLiteral("uac"),
            QStringLiteral("%1:%2").arg(ADDRESS).arg(server.port("sip")), QStringLiteral("-i"),
            QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QStringLiteral("0"),
            QStringLiteral("-t"), transport, QStringLiteral("-m"), QStringLiteral("1"),
            QStringLiteral("-timeout"), QStringLiteral("10s"), QStringLiteral("-nostdin"),
            QStringLiteral("-trace_err"), QStringLiteral("-error_file"),
            dir.filePath(QStringLiteral("errors.log"))});
    // Twice sipp's own timeout of 10 seconds, so sipp normally ends by itself and can still write
    // its error file.
    QVERIFY(call.waitForFinished(20000));
    QFile errors(dir.filePath(QStringLiteral("errors.log")));
    const QByteArray output
        = call.readAll() + (errors.open(QIODevice::ReadOnly) ? errors.readAll() : QByteArray());
    QVERIFY2(call.exitCode() == 0, output.constData());
    // sipp prints a periodic and a cumulative column: 0 in the last period and 1 in total is the
    // one call asked for by -m 1.
    QVERIFY2(QRegularExpression(QStringLiteral("Successful call\\s+\\|\\s+0\\s+\\|\\s+1"))
                 .match(QString::fromLatin1(output))
                 .hasMatch(),
        output.constData());
}

QTEST_GUILESS_MAIN(TestSipService)
#include "tst_sipservice.moc"
