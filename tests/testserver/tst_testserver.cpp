/*
 * Runs the pelm-testserver program as a separate process and checks it from outside, through its
 * exit code, its log output and real sockets on loopback. Tests that need a live server start a
 * TestServerProcess and ask it for ports only once start() has succeeded; those that expect the
 * program to give up go through runToEnd(), which waits for the exit. No server is shared between
 * tests, so each case begins with fresh sessions and an empty log. The two stress tests first load
 * the server with garbage or stalled connections, then require that a well-behaved client is still
 * answered.
 */
#include "bandwidthrequest.h"
#include "natbindingrequest.h"
#include "streampacket.h"
#include "testserverprocess.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUuid>
#include <QtTest>

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.77");
// tellsWhereItListens() expects the listening lines in this same order, so a service added or
// moved here needs its line there too.
const QStringList ALL = {QStringLiteral("echo"), QStringLiteral("natbinding"),
    QStringLiteral("sip"), QStringLiteral("udpstream"), QStringLiteral("bandwidth"),
    QStringLiteral("reversetraceroute")};

struct Finished
{
    // Stays -1 when the program did not end by itself in time, which no test here accepts as a
    // result.
    int exitCode = -1;
    QByteArray output;
};

// Runs the program to its end and returns exit code and output. A server that starts up happily
// instead of failing is killed after 5 s and yields -1 with empty output, so a caller that expects
// exit code 1 fails rather than hangs.
Finished runToEnd(const QStringList &arguments)
{
    QProcess process;
    // Merged channels let callers look for a message without knowing whether it went to stdout or
    // stderr.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(TestSupport::binPath(QStringLiteral("pelm-testserver")), arguments);
    Finished result;
    if (!process.waitForFinished(5000)) {
        // The second wait lets the killed process be reaped before the QProcess goes out of scope.
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.exitCode = process.exitCode();
    result.output = process.readAll();
    return result;
}

// A SIP INVITE with an SDP offer, as one datagram. Its Via names port 5555, but the flood test
// sends it from a port the system picked and waits for the answer there, so the answer has to go
// to where the datagram came from.
QByteArray invite()
{
    return "INVITE sip:pelm@127.0.0.77:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 127.0.0.1:5555;branch=z9hG4bK1\r\n"
           "To: <sip:pels-sip-test@127.0.0.77:5060>\r\n"
           "From: \"PELM\" <sip:pelm@sip.zento.example>;tag=PeLmFr0MT4G\r\n"
           "Call-ID: 1@127.0.0.1\r\n"
           "CSeq: 1 INVITE\r\n"
           "Content-Type: application/sdp\r\n"
           "Content-Length: 116\r\n\r\n"
           "v=0\r\n"
           "o=pelm-sip-test 1 1 IN IP4 127.0.0.1\r\n"
           "s=-\r\n"
           "c=IN IP4 127.0.0.1\r\n"
           "m=audio 12345 RTP/AVP 8 0 3 101\r\n"
           "a=rtpmap:8 PCMA/8000\r\n";
}
} // namespace

// Qt Test runs the private slots in the order of their declaration, and calls a slot once for each
// row of the _data slot that bears its name.
class TestTestServer final : public QObject
{
    Q_OBJECT

private slots:
    void tellsWhereItListens();
    void runsOnlyTheListedServices();
    void failsWhenAPortIsTaken_data();
    void failsWhenAPortIsTaken();
    void refusesBadOptions_data();
    void refusesBadOptions();
    void survivesAFloodOfGarbage();
    void metricsPageSurvivesSlowClients();
};

void TestTestServer::tellsWhereItListens()
{
    // Two zeros ask for two echo ports, both picked by the system.
    TestServerProcess server(ADDRESS, ALL, {QStringLiteral("--echo-port"), QStringLiteral("0,0")});
    QVERIFY(server.start());
    const QList<QByteArray> lines = server.output().trimmed().split('\n');
    // Eight listening lines and the closing ready line: echo counts twice for its two ports, sip
    // twice for UDP and TCP, the other four once each.
    QCOMPARE(lines.size(), 9);
    // The port must begin with 1 to 9, so a server that printed the requested 0 instead of the
    // port it really got would not match.
    static const QRegularExpression shape(QStringLiteral(
        "^pelm-testserver: (\\w+) listening on 127\\.0\\.0\\.77:([1-9]\\d*)/(udp|tcp)$"));
    const QStringList expected
        = {QStringLiteral("echo udp"), QStringLiteral("echo udp"), QStringLiteral("natbinding udp"),
            QStringLiteral("sip udp"), QStringLiteral("sip tcp"), QStringLiteral("udpstream udp"),
            QStringLiteral("bandwidth tcp"), QStringLiteral("reversetraceroute tcp")};
    // Only the eight listening lines are matched; the ninth has another shape and is compared on
    // its own below.
    for (int i = 0; i < expected.size(); ++i) {
        const QRegularExpressionMatch match = shape.match(QString::fromLatin1(lines.at(i)));
        QVERIFY2(match.hasMatch(), lines.at(i).constData());
        QCOMPARE(match.captured(1) + QLatin1Char(' ') + match.captured(3), expected.at(i));
    }
    QCOMPARE(lines.last(), QByteArray("pelm-testserver: ready"));
    QVERIFY(server.port(QStringLiteral("echo"), 0) != server.port(QStringLiteral("echo"), 1));
}

void TestTestServer::runsOnlyTheListedServices()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("sip"), QStringLiteral("bandwidth")});
    QVERIFY(server.start());
    const QByteArray output = server.output();
    // Two services but three lines, as sip listens on UDP and on TCP.
    QCOMPARE(output.count("listening on"), 3);
    QVERIFY(output.contains("sip listening on"));
    QVERIFY(output.contains("bandwidth listening on"));
}

// One service for each transport, since the refusal must name the one that failed.
void TestTestServer::failsWhenAPortIsTaken_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("transport");
    QTest::newRow("udp") << QStringLiteral("natbinding") << QStringLiteral("udp");
    QTest::newRow("tcp") << QStringLiteral("bandwidth") << QStringLiteral("tcp");
}

// A first server holds a port picked by the system, then a second one is told to use the same
// address and port. The first must stay alive until the second has ended, or the port would be
// free again.
void TestTestServer::failsWhenAPortIsTaken()
{
    QFETCH(QString, service);
    QFETCH(QString, transport);
    TestServerProcess first(ADDRESS, {service});
    QVERIFY(first.start());
    const QString port = QString::number(first.port(service));

    // For natbinding this gives --natbinding-port and the taken number. With echo in the list too,
    // the test shows that one failed bind ends the whole program instead of leaving it running
    // with the other services.
    const Finished second = runToEnd(TestServerProcess::arguments(ADDRESS,
        {QStringLiteral("echo"), service}, {QStringLiteral("--%1-port").arg(service), port}));
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.output.contains(QStringLiteral("pelm-testserver: cannot bind %1 to %2:%3/%4")
                                        .arg(service, ADDRESS, port, transport)
                                        .toLatin1()),
        second.output.constData());
    // Whoever waits for the ready line must never see it from a server that lacks one of its
    // ports.
    QVERIFY(!second.output.contains("pelm-testserver: ready"));
}

void TestTestServer::refusesBadOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("unknown service") << QStringList {QStringLiteral("--only"),
        QStringLiteral("echo,ftp")} << QByteArray("unknown service \"ftp\"");
    QTest::newRow("port too large") << QStringList {QStringLiteral("--sip-port"),
        QStringLiteral("70000")} << QByteArray("--sip-port wants a port");
    QTest::newRow("loss above 100") << QStringList {QStringLiteral("--echo-loss"),
        QStringLiteral("101")} << QByteArray("--echo-loss wants a percentage");
    QTest::newRow("loss not a number") << QStringList {QStringLiteral("--echo-loss"),
        QStringLiteral("nan")} << QByteArray("--echo-loss wants a percentage");
    QTest::newRow("no address") << QStringList {QStringLiteral("--listen"),
        QStringLiteral("localhost")}
                                << QByteArray("--listen wants a numeric");
    QTest::newRow("zero seconds") << QStringList {QStringLiteral("--bandwidth-seconds"),
        QStringLiteral("0")} << QByteArray("--bandwidth-seconds wants a whole number");
    QTest::newRow("unknown option") << QStringList {QStringLiteral("--echo-lost"),
        QStringLiteral("1")} << QByteArray("Unknown option");
}

void TestTestServer::refusesBadOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    const Finished run = runToEnd(arguments);
    // Compared before the message: -1 here means that the program accepted the option and ran on
    // until runToEnd() killed it.
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.output.contains(message), run.output.constData());
}

void TestTestServer::survivesAFloodOfGarbage()
{
    TestServerProcess server(ADDRESS, ALL);
    QVERIFY(server.start());
    // Lines written at startup are taken off at the end, so that only those caused by the flood
    // count.
    const int linesBefore = server.output().count('\n');

    // Random bytes of random sizes at every UDP service, with the sizes the services expect
    // among them, and connections that send nothing sensible to the TCP ones.
    QUdpSocket flood;
    QVERIFY(flood.bind(QHostAddress(QHostAddress::LocalHost), 0));
    auto *random = QRandomGenerator::global();
    using NatBindingRequest::NAT_MESSAGE_SIZE;
    // Sizes next to a valid one reach the length checks at their edges, and the exact sizes get
    // random content past them. Zero sends an empty datagram, which UDP allows.
    const int sizes[] = {0, 1, 6, 7, NAT_MESSAGE_SIZE - 1, NAT_MESSAGE_SIZE, NAT_MESSAGE_SIZE + 1,
        StreamPacket::STREAM_PACKET_SIZE, StreamPacket::STREAM_PACKET_SIZE + 1, 1500};
    // 2000 rounds at four services make 8000 datagrams.
    for (int i = 0; i < 2000; ++i) {
        for (const QString &service : {QStringLiteral("echo"), QStringLiteral("natbinding"),
                 QStringLiteral("sip"), QStringLiteral("udpstream")}) {
            QByteArray garbage(sizes[random->bounded(int(std::size(sizes)))], '\0');
            for (char &byte : garbage)
                byte = char(random->bounded(256));
            // The result is not checked: a datagram lost on the way does no harm, as the test
            // needs only that many arrive.
            flood.writeDatagram(garbage, server.address(), server.port(service));
        }
        if (i % 100 == 0)
            QCoreApplication::processEvents();
    }
    std::vector<std::unique_ptr<QTcpSocket>> connections;
    for (int i = 0; i < 20; ++i) {
        for (const QString &service :
            {QStringLiteral("bandwidth"), QStringLiteral("reversetraceroute")}) {
            connections.push_back(std::make_unique<QTcpSocket>());
            QTcpSocket *socket = connections.back().get();
            // The lambda holds the bare socket pointer, which stays valid while the vector grows,
            // because only the unique_ptrs move. The write happens once the event loop reports the
            // connection, during the wait below.
            QObject::connect(
                socket, &QTcpSocket::connected, [socket] { socket->write(QByteArray(64, 'Z')); });
            socket->connectToHost(server.address(), server.port(service));
        }
    }
    // The server has to hang up on all 40; the client side never closes.
    QTRY_VERIFY(std::all_of(connections.begin(), connections.end(),
        [](const auto &socket) { return socket->state() == QAbstractSocket::UnconnectedState; }));

    // Every service still answers a proper client.
    QUdpSocket client;
    QVERIFY(client.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QByteArray answer;
    // One socket asks the UDP services in turn, and each answer is read before the next request
    // goes out. A surplus datagram from one service would be taken for the answer of the next and
    // fail its check.
    client.writeDatagram("ping!!", server.address(), server.port("echo"));
    QVERIFY(receiveDatagram(client, &answer));
    QCOMPARE(answer, QByteArray("ping!!"));
    const QByteArray request = NatBindingRequest::buildRequest(0, QUuid::createUuid(), 0);
    client.writeDatagram(request, server.address(), server.port("natbinding"));
    QVERIFY(receiveDatagram(client, &answer));
    QCOMPARE(answer, request);
    // A client that has not proved its address gets the 200 OK alone.
    client.writeDatagram(invite(), server.address(), server.port("sip"));
    QVERIFY(receiveDatagram(client, &answer));
    QVERIFY(answer.startsWith("SIP/2.0 200 OK"));
    // The udpstream handshake takes two steps: a control packet is answered by a control packet,
    // and sending that answer back unchanged starts the stream.
    client.writeDatagram(StreamPacket(StreamPacket::TYPE_CONTROL, 0).toByteArray(),
        server.address(), server.port("udpstream"));
    QVERIFY(receiveDatagram(client, &answer));
    QCOMPARE(StreamPacket::fromBytes(answer).type(), StreamPacket::TYPE_CONTROL);
    client.writeDatagram(answer, server.address(), server.port("udpstream"));
    QVERIFY(receiveDatagram(client, &answer));
    QCOMPARE(StreamPacket::fromBytes(answer).type(), StreamPacket::TYPE_STREAM);
    QTcpSocket bandwidth;
    bandwidth.connectToHost(server.address(), server.port("bandwidth"));
    QVERIFY(bandwidth.waitForConnected(2000));
    bandwidth.write(BandwidthRequest::encode({BandwidthRequest::Message::Request}));
    // TCP may deliver the message in pieces, so decoding waits until a whole one is there.
    QTRY_VERIFY(bandwidth.bytesAvailable() >= BandwidthRequest::BANDWIDTH_MESSAGE_SIZE);
    QCOMPARE(
        BandwidthRequest::decode(bandwidth.read(BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)).kind,
        BandwidthRequest::Message::Acceptance);

    // Over 8000 bad datagrams and 40 bad connections cost a bounded number of log lines.
    QTRY_VERIFY(server.output().contains("similar lines suppressed"));
    // Counted only after the suppression notice has shown up, so the log has had time to catch up
    // with the flood.
    const int lines = server.output().count('\n') - linesBefore;
    QVERIFY2(lines < 100, server.output().constData());
}

// Checks that clients which stall in mid-request can neither keep a proper scrape waiting nor stay
// connected for good.
void TestTestServer::metricsPageSurvivesSlowClients()
{
    // Port 0 lets the system choose; the number is then looked up under the name "metrics".
    TestServerProcess server(ADDRESS, {QStringLiteral("echo")},
        {QStringLiteral("--metrics"), ADDRESS + QStringLiteral(":0")});
    QVERIFY(server.start());
    const quint16 port = server.port(QStringLiteral("metrics"));
    // More clients than the page has places, each sending a request it never finishes.
    std::vector<std::unique_ptr<QTcpSocket>> slow;
    for (int i = 0; i < 40; ++i) {
        slow.push_back(std::make_unique<QTcpSocket>());
        slow.back()->connectToHost(server.address(), port);
        QVERIFY(slow.back()->waitForConnected(2000));
        // The request line without the empty line that ends the headers, so the server keeps
        // waiting for more.
        slow.back()->write("GET /metrics HTTP/1.1\r\n");
        // Makes sure the bytes have left before the next client comes, since no event loop runs in
        // this loop to send them.
        QVERIFY(slow.back()->waitForBytesWritten(1000));
    }
    QElapsedTimer clock;
    clock.start();
    QTcpSocket scrape;
    scrape.connectToHost(server.address(), port);
    QVERIFY(scrape.waitForConnected(2000));
    scrape.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray page;
    // The condition also collects data. The macro may evaluate it many times, which is harmless
    // because each call appends only what is new. The page is complete when the server closes the
    // connection.
    QTRY_VERIFY_WITH_TIMEOUT(
        (page += scrape.readAll(), scrape.state() == QAbstractSocket::UnconnectedState), 3000);
    page += scrape.readAll();
    QVERIFY2(page.startsWith("HTTP/1.1 200 OK"), page.constData());
    // Tighter than the 3 s above, so a slow answer is reported with its measured time rather than
    // as a bare timeout.
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    // Each slow one ends by its own deadline, not by holding a place forever.
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(slow.begin(), slow.end(),
                                 [](const auto &socket) {
                                     return socket->state() == QAbstractSocket::UnconnectedState;
                                 }),
        5000);
}

// Needs no display, as it sets up a QCoreApplication. The include after it is required because the
// class with Q_OBJECT is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestTestServer)
#include "tst_testserver.moc"
