// What pelm-testserver sends toward an address that never answers (any source address may be
// forged), what one address can hold of its services, and that the agent's own tests still
// succeed against it while another address floods it.

#include "bandwidth.h"
#include "natbindingrequest.h"
#include "natbindingstress.h"
#include "natbindingtimeout.h"
#include "reversetraceroute.h"
#include "sipalg.h"
#include "streampacket.h"
#include "testserverprocess.h"
#include "testsupport.h"
#include "udpstream.h"

#include <QJsonArray>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUdpSocket>
#include <QtTest>

#include <memory>
#include <vector>

namespace {
// The tests that use this address let the server pick free ports; the agent test looks for an
// address of its own, because it needs fixed ones.
const QString ADDRESS = QStringLiteral("127.0.0.91");
// The address that floods or never answers, apart from the agent's.
const QHostAddress OTHER(QStringLiteral("127.0.0.92"));
const QStringList ALL_UDP = {QStringLiteral("echo"), QStringLiteral("natbinding"),
    QStringLiteral("sip"), QStringLiteral("udpstream")};

// Each call draws new UUIDs, but copies made of one result are byte for byte the same request.
QByteArray natRequest(quint16 delaySeconds, quint16 identifier = 1)
{
    return NatBindingRequest::buildRequest(identifier, QUuid::createUuid(), delaySeconds);
}

QByteArray streamControl()
{
    return StreamPacket(StreamPacket::TYPE_CONTROL, 0).toByteArray();
}

// The agent's own INVITE, with the longest addresses and port it can carry.
QByteArray agentInvite()
{
    // Built by the agent's own class, so the size measured here follows any change to the real
    // message. The addresses are documentation addresses and only fill the text; nothing is sent
    // to them.
    SipAlg test(
        QUuid::createUuid(), QHostAddress(QStringLiteral("203.0.113.254")), QUuid::createUuid());
    return test.buildSipInvite(QHostAddress(QStringLiteral("198.51.100.254")), 65535).toLatin1();
}

QByteArray bareInvite()
{
    // Uses the one-letter header forms of SIP (v for Via, f for From, t for To, i for Call-ID) to
    // keep the request tiny, which makes any fixed text in an answer weigh most against it.
    return "INVITE sip:x SIP/2.0\r\nv: SIP/2.0/UDP a;branch=z9hG4bK1\r\nf: a\r\nt: b\r\n"
           "i: c\r\nCSeq: 1 INVITE\r\n\r\n";
}

// Made for the largest answer per byte from a forged source: four Via headers, the most the
// service copies, and a long Request-URI; 864 bytes.
QByteArray craftedInvite()
{
    // The size adds up as 426 bytes of request line, four Via lines of 96 bytes and 54 bytes of
    // remaining headers, 864 in all. Changing the 403 or the 60 shifts the ratio this row
    // measures.
    QByteArray invite = "INVITE sip:" + QByteArray(403, 'u') + "@x SIP/2.0\r\n";
    for (int i = 0; i < 4; ++i)
        invite += "Via: SIP/2.0/UDP " + QByteArray(60, char('a' + i)) + ";branch=z9hG4bKv"
            + QByteArray::number(i) + "\r\n";
    return invite + "f: <sip:a>;tag=1\r\nt: <sip:b>\r\ni: c\r\nCSeq: 1 INVITE\r\n\r\n";
}

// The agent's first step of its proof, which any source gets an answer to.
QByteArray sipOptions()
{
    return "OPTIONS sip:pelm@203.0.113.254:5060 SIP/2.0\r\n"
           "Via: SIP/2.0/UDP 198.51.100.254:65535;branch=z9hG4bK4294967295p1\r\n"
           "Max-Forwards: 70\r\nTo: <sip:pels-sip-test@203.0.113.254:5060>\r\n"
           "From: \"PELM\" <sip:pelm@sip.zento.example>;tag=PeLmFr0MT4G\r\n"
           "Call-ID: p4294967295@198.51.100.254\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n";
}

QByteArray paddedInvite(const QByteArray &line, int copies)
{
    // The lines go directly behind the request line, ahead of the agent's own headers, so a parser
    // meets the padding first. The 2 steps over the line break.
    QByteArray invite = agentInvite();
    const int afterRequestLine = invite.indexOf("\r\n") + 2;
    QByteArray padding;
    for (int i = 0; i < copies; ++i)
        padding += line;
    return invite.insert(afterRequestLine, padding);
}

// Datagrams (or connections) one service has read so far, from the server's metrics page.
quint64 packetsReceived(TestServerProcess &server, const QString &service)
{
    // Opens a new connection for each reading and collects the page until the server closes it or
    // a second passes in silence. A page that can't be fetched, or lacks the counter, yields 0,
    // which a waiting caller takes as nothing read yet and so tries again.
    QTcpSocket metrics;
    metrics.connectToHost(server.address(), server.port(QStringLiteral("metrics")));
    if (!metrics.waitForConnected(1000))
        return 0;
    metrics.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray page;
    while (metrics.waitForReadyRead(1000))
        page += metrics.readAll();
    page += metrics.readAll();
    // The key runs to the space behind the closing brace, so the number starts right after it and
    // ends at the line break.
    const QByteArray key
        = "pelm_testserver_packets_received_total{service=\"" + service.toLatin1() + "\"} ";
    const int at = page.indexOf(key);
    if (at < 0)
        return 0;
    const int start = at + key.size();
    return page.mid(start, page.indexOf('\n', start) - start).toULongLong();
}

// After each burst the sender waits until the server has read it, so that no burst outruns
// the server and overflows its socket's buffer; datagrams the kernel dropped anyway only make
// the wait end at its bound.
void waitUntilRead(TestServerProcess &server, const QString &service, quint64 sent,
    const std::function<void()> &meanwhile = {})
{
    // The count in sent is the total since the server started, not the size of the last burst,
    // because the counter it is compared with keeps rising. Running out of time is only logged;
    // the caller goes on.
    const bool read = QTest::qWaitFor(
        [&] {
            if (meanwhile)
                meanwhile();
            return packetsReceived(server, service) >= sent;
        },
        1000);
    if (!read)
        qInfo("%s read %llu of %llu datagrams", qPrintable(service),
            packetsReceived(server, service), sent);
}

// Outcome of one agent test, stored under its name by the callback that its testFinished signal
// reaches.
struct Finish
{
    // Tells a stored result from the blank entry that the map creates on first access, so that a
    // second signal can't overwrite the first.
    bool done = false;
    bool success = false;
    QJsonObject data;
};
} // namespace

class TestReflection final : public QObject
{
    Q_OBJECT

private slots:
    void boundsWhatGoesTowardASilentAddress_data();
    void boundsWhatGoesTowardASilentAddress();
    void agentSucceedsWhileAnotherAddressFloods();
};

void TestReflection::boundsWhatGoesTowardASilentAddress_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QList<QByteArray>>("datagrams");
    // The datagrams leave from this many ports of the silent address, in turn.
    QTest::addColumn<int>("ports");
    // Highest allowed ratio of payload bytes sent back to payload bytes sent in: 1.0 means the
    // server may return as much as it got, but no more.
    QTest::addColumn<double>("limit");
    // How long what the server sends is counted after the last datagram.
    QTest::addColumn<int>("settleMs");

    const auto copies = [](const QByteArray &datagram, int count) {
        QList<QByteArray> list;
        for (int i = 0; i < count; ++i)
            list.append(datagram);
        return list;
    };
    QTest::newRow("echo probe") << "echo" << copies("ping!!", 1) << 1 << 1.0 << 200;
    QTest::newRow("echo flood") << "echo" << copies(QByteArray(1400, 'x'), 500) << 10 << 1.0 << 300;
    QTest::newRow("natbinding request")
        << "natbinding" << copies(natRequest(0), 3) << 1 << 1.0 << 300;
    // The delay is 1 s and the count runs for 1.2 s, so answers wrongly held for senders without a
    // cookie would still fall into it.
    QTest::newRow("natbinding flood")
        << "natbinding" << copies(natRequest(1), 1000) << 100 << 1.0 << 1200;
    // 65535 s is a little over 18 hours, the longest delay the 16-bit field can name. Only what is
    // sent at once can be counted here.
    QTest::newRow("natbinding delay of hours")
        << "natbinding" << copies(natRequest(65535), 10) << 1 << 1.0 << 200;
    // The cookie has the right length but invented content, so the request gets past a check of
    // its size and has to fail on the cookie itself.
    QTest::newRow("natbinding made-up cookie")
        << "natbinding"
        << copies(natRequest(1) + QByteArray(NatBindingRequest::NAT_COOKIE_SIZE, '\x5a'), 100) << 10
        << 1.0 << 1200;
    QTest::newRow("sip agent's invite") << "sip" << copies(agentInvite(), 1) << 1 << 3.0 << 200;
    QTest::newRow("sip bare invite") << "sip" << copies(bareInvite(), 1) << 1 << 3.0 << 200;
    QTest::newRow("sip crafted invite") << "sip" << copies(craftedInvite(), 1) << 1 << 3.0 << 200;
    QTest::newRow("sip options") << "sip" << copies(sipOptions(), 100) << 10 << 3.0 << 200;
    // 200 lines of four bytes add only 800 bytes to the request. The word "vias" in the tag of
    // this row and the next is more than a label: the test looks for it and then demands that
    // nothing at all comes back.
    QTest::newRow("sip empty compact vias")
        << "sip" << copies(paddedInvite("v:\r\n", 200), 1) << 1 << 3.0 << 200;
    QTest::newRow("sip many vias")
        << "sip" << copies(paddedInvite("Via: SIP/2.0/UDP 10.0.0.1;branch=z9hG4bKx\r\n", 40), 1)
        << 1 << 3.0 << 200;
    QTest::newRow("sip invite flood") << "sip" << copies(agentInvite(), 300) << 30 << 3.0 << 200;
    QTest::newRow("udpstream opening")
        << "udpstream" << copies(streamControl(), 1) << 1 << 1.0 << 600;
    QTest::newRow("udpstream opening flood")
        << "udpstream" << copies(streamControl(), 1000) << 100 << 1.0 << 600;
    // Starts as an ordinary opening and has only its cookie field overwritten, so it looks like
    // the echo of a client that never saw the server's answer.
    QByteArray forgedEcho = streamControl();
    forgedEcho.replace(StreamPacket::OFFSET_COOKIE, StreamPacket::COOKIE_SIZE,
        QByteArray(StreamPacket::COOKIE_SIZE, '\x5a'));
    QTest::newRow("udpstream made-up cookie")
        << "udpstream" << copies(forgedEcho, 100) << 10 << 1.0 << 600;
}

void TestReflection::boundsWhatGoesTowardASilentAddress()
{
    QFETCH(QString, service);
    QFETCH(QList<QByteArray>, datagrams);
    QFETCH(int, ports);
    QFETCH(double, limit);
    QFETCH(int, settleMs);

    // A fast stream, so that a stream that starts without its client's echo shows at once.
    TestServerProcess server(ADDRESS, ALL_UDP,
        {QStringLiteral("--udpstream-interval"), QStringLiteral("1"), QStringLiteral("--metrics"),
            ADDRESS + QStringLiteral(":0")});
    QVERIFY(server.start());
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    for (int i = 0; i < ports; ++i) {
        sockets.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(sockets.back()->bind(OTHER, 0));
        // Room for 4 MiB is asked for because an answer lost in this socket's buffer would be
        // missing from bytesOut and make the ratio look better than it is.
        sockets.back()->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
    }
    qint64 bytesIn = 0;
    qint64 bytesOut = 0;
    // Empties the sockets of all ports and adds up sizes only. It is used during the sending,
    // while the count settles and once at the end, each time adding to the same total.
    const auto drain = [&] {
        for (const auto &socket : sockets) {
            while (socket->hasPendingDatagrams()) {
                // The pending size can be -1 when nothing can be read; the lower bound of 0 keeps
                // that from reducing the total.
                bytesOut += qMax<qint64>(0, socket->pendingDatagramSize());
                // Reading into no buffer still takes the datagram off the queue; without it the
                // loop would count the same one for ever.
                socket->readDatagram(nullptr, 0);
            }
        }
    };
    for (int i = 0; i < datagrams.size(); ++i) {
        QUdpSocket &socket = *sockets.at(size_t(i % ports));
        // A datagram that did not leave whole must stop the test, since its bytes would otherwise
        // raise bytesIn and loosen the limit.
        QVERIFY(socket.writeDatagram(datagrams.at(i), server.address(), server.port(service))
            == datagrams.at(i).size());
        bytesIn += datagrams.at(i).size();
        // Pauses after datagrams 50, 100 and so on. Passing drain empties the receiving sockets
        // during the wait, so the answers to a flood don't pile up in them.
        if (i % 50 == 49)
            waitUntilRead(server, service, quint64(i + 1), drain);
    }
    // What the server sends within settleMs of the last datagram counts: a wait meant to run
    // out, which ends early only once that is over the limit already.
    const bool overLimit = QTest::qWaitFor(
        [&] {
            drain();
            return double(bytesOut) > limit * double(bytesIn);
        },
        settleMs);
    // Picks up what arrived between the last poll and the end of the wait; the ratio is taken only
    // after it, and is checked again beside overLimit.
    drain();
    const double ratio = double(bytesOut) / double(bytesIn);
    QVERIFY2(!overLimit && ratio <= limit,
        qPrintable(QStringLiteral("%1 bytes in, %2 bytes out: %3 times")
                       .arg(bytesIn)
                       .arg(bytesOut)
                       .arg(ratio)));
    qInfo().noquote() << QStringLiteral("%1 bytes in, %2 bytes out: %3 times")
                             .arg(bytesIn)
                             .arg(bytesOut)
                             .arg(ratio, 0, 'f', 2);
    // INVITEs whose headers only make answers larger are not answered at all.
    if (service == QLatin1String("sip") && QByteArray(QTest::currentDataTag()).contains("vias"))
        QCOMPARE(bytesOut, qint64(0));
}

void TestReflection::agentSucceedsWhileAnotherAddressFloods()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString fixture = dir.filePath(QStringLiteral("traceroute"));
    QVERIFY(QFile::copy(
        TestSupport::dataPath(QStringLiteral("testserver/traceroute-fixture.sh")), fixture));
    // The server has to run the copy as its traceroute program, so the owner needs the right to
    // execute it as well as to read it.
    QVERIFY(QFile::setPermissions(fixture, QFile::ReadOwner | QFile::ExeOwner));
    // The agent's UDP tests ask for the services' own ports: an address on which this run
    // alone holds them.
    const QString address = TestSupport::freeLoopbackAddress(
        {{QAbstractSocket::UdpSocket, NatBinding::NAT_SERVER_PORT},
            {QAbstractSocket::UdpSocket, SipAlg::SIP_SERVER_PORT},
            {QAbstractSocket::UdpSocket, UdpStream::UDPSTREAM_SERVER_PORT}})
                                .toString();
    // An empty string means that no address was found on which all three ports are free.
    QVERIFY(!address.isEmpty());
    TestServerProcess server(address,
        ALL_UDP + QStringList {QStringLiteral("bandwidth"), QStringLiteral("reversetraceroute")},
        {QStringLiteral("--udpstream-interval"), QStringLiteral("1"),
            QStringLiteral("--udpstream-report-wait"), QStringLiteral("300"),
            QStringLiteral("--udpstream-max-per-address"), QStringLiteral("25"),
            QStringLiteral("--bandwidth-seconds"), QStringLiteral("1"),
            QStringLiteral("--traceroute"), fixture, QStringLiteral("--natbinding-port"),
            QString::number(NatBinding::NAT_SERVER_PORT), QStringLiteral("--sip-port"),
            QString::number(SipAlg::SIP_SERVER_PORT), QStringLiteral("--udpstream-port"),
            QString::number(UdpStream::UDPSTREAM_SERVER_PORT), QStringLiteral("--metrics"),
            address + QStringLiteral(":0")});
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELM_FIXTURE_CAPTURE"),
        TestSupport::dataPath(QStringLiteral("testserver/traceroute-reached.txt")));
    // A process receives its environment when it is launched, so this must come before start.
    server.program().process().setProcessEnvironment(environment);
    QVERIFY(server.start());

    // The other address takes all it may: confirmed stream sessions, pending NAT answers, idle
    // connections to both TCP services.
    std::vector<std::unique_ptr<QUdpSocket>> streams;
    // 30 sessions are opened against a limit of 25 per address, so that the last five run into it.
    for (int i = 0; i < 30; ++i) {
        streams.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(streams.back()->bind(OTHER, 0));
        streams.back()->writeDatagram(streamControl(), server.address(), server.port("udpstream"));
    }
    // Counts the sockets that got an answer to their opening and returned it, not the sessions the
    // server accepted. All 30 are expected even though the limit is 25; the refusals show up in
    // the server's output instead.
    int confirmed = 0;
    for (const auto &socket : streams) {
        QByteArray control;
        if (receiveDatagram(*socket, &control, 300)) {
            // The control datagram goes back exactly as it came, which proves to the server that
            // this address receives what is sent to it.
            socket->writeDatagram(control, server.address(), server.port("udpstream"));
            ++confirmed;
        }
    }
    QCOMPARE(confirmed, 30);
    // Pending NAT answers are held only for a sender that returned its cookie.
    QUdpSocket nat;
    // One socket for all requests, so that they count against the limit of a single port.
    QVERIFY(nat.bind(OTHER, 0));
    // The first request carries no cookie and serves only to obtain one. The delay of 30 s keeps
    // the later answers pending while the agent's tests start and run.
    nat.writeDatagram(natRequest(30), server.address(), server.port("natbinding"));
    QByteArray challenge;
    QVERIFY(receiveDatagram(nat, &challenge, 1000));
    const QByteArray cookie = NatBindingRequest::challengeCookie(challenge.constData());
    for (int i = 0; i < 400; ++i) {
        nat.writeDatagram(
            natRequest(30, quint16(i)) + cookie, server.address(), server.port("natbinding"));
        // The extra one is the request for the cookie, which the server has read too: at i = 49 it
        // has received 50 requests with a cookie and one without, 51 in all.
        if (i % 50 == 49)
            waitUntilRead(server, QStringLiteral("natbinding"), quint64(i + 2));
    }
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // The first 16 connections go to the bandwidth service, above its 12 per address, and the
    // other 310 to the reverse traceroute, above its 300. The vector keeps them open until the
    // test ends.
    for (int i = 0; i < 16 + 310; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(idle.back()->bind(OTHER, 0));
        idle.back()->connectToHost(
            server.address(), i < 16 ? server.port("bandwidth") : server.port("reversetraceroute"));
    }
    // These waits do two jobs: they run the event loop that the pending connects need, and they
    // hold the agent back until the other address has really hit each limit.
    QTRY_VERIFY(server.output().contains("its address has 12 connections open"));
    QTRY_VERIFY(server.output().contains("300 from its address"));
    QTRY_VERIFY(server.output().contains("its address streams 25 sessions already"));
    QTRY_VERIFY(server.output().contains("answers to its port already pending"));

    // The agent's tests, all at once, from the agent's own address.
    const QHostAddress destination = server.address();
    // Entries are created by the callbacks, so the size of the map is the number of finished
    // tests. Looking up a name with [] before the wait below would add a blank entry and spoil
    // that count.
    std::map<QString, Finish> finished;
    // Makes one callback per test. The name is copied into it, while the map is captured by
    // reference and has to outlive the signals.
    const auto record = [&finished](const QString &name) {
        return [&finished, name](QJsonObject data, bool success) {
            if (!finished[name].done) {
                finished[name] = {true, success, data};
            }
        };
    };
    UdpStream stream(QUuid::createUuid(), destination, 1, 25, nullptr, 25, 10000);
    // The signals differ in their leading arguments; each small lambda drops those and passes only
    // data and success to the shared callback.
    connect(&stream, &UdpStream::testFinished, this,
        [f = record(QStringLiteral("udpstream"))](
            QUuid, uint16_t, QJsonObject d, bool s) { f(d, s); });
    SipAlg sip(QUuid::createUuid(), destination, QUuid::createUuid());
    connect(&sip, &SipAlg::testFinished, this,
        [f = record(QStringLiteral("sip"))](QUuid, QUuid, QJsonObject d, bool s) { f(d, s); });
    NatBindingTimeout timeout(QUuid::createUuid(), destination, 2, 2);
    connect(&timeout, &NatBindingTimeout::testFinished, this,
        [f = record(QStringLiteral("timeout"))](
            QUuid, uint16_t, QJsonObject d, bool s) { f(d, s); });
    NatBindingStress stress(QUuid::createUuid(), destination, 3, 100, nullptr, 1, 8000, 5);
    connect(&stress, &NatBindingStress::testFinished, this,
        [f = record(QStringLiteral("stress"))](
            QUuid, uint16_t, QJsonObject d, bool s) { f(d, s); });
    // The port is handed over because this service was given no fixed one on the command line,
    // unlike the NAT, SIP and stream services.
    Bandwidth bandwidth(
        QUuid::createUuid(), destination, 10000000, nullptr, 20000, server.port("bandwidth"));
    connect(&bandwidth, &Bandwidth::testFinished, this,
        [f = record(QStringLiteral("bandwidth"))](QUuid, QJsonObject d, bool s) { f(d, s); });
    // The captured path has a silent hop, so the run ends by its limit.
    ReverseTraceroute reverse(
        QUuid::createUuid(), destination, nullptr, 3000, server.port("reversetraceroute"));
    connect(&reverse, &ReverseTraceroute::testFinished, this,
        [f = record(QStringLiteral("reverse"))](QUuid, QJsonObject d, bool s) { f(d, s); });

    // All signals are connected by now, so a test that finishes early is still recorded. The tests
    // are started one behind the other and their results are awaited together.
    QVERIFY(stream.run());
    sip.testSipAlg();
    timeout.testNatBindingTimeout();
    stress.testNatBindingStress();
    QVERIFY(bandwidth.run());
    reverse.run();
    // 15 s for the whole group; every check of a result further down relies on all six entries
    // being there.
    QTRY_VERIFY_WITH_TIMEOUT(finished.size() == 6, 15000);

    const QJsonObject streamData = finished[QStringLiteral("udpstream")].data;
    QVERIFY(finished[QStringLiteral("udpstream")].success);
    // No loss at all is accepted in either direction, so a single stream datagram crowded out by
    // the flood fails the test.
    QCOMPARE(streamData.value("downstream_packet_loss_ratio").toDouble(), 0.0);
    QCOMPARE(streamData.value("upstream_packet_loss_ratio").toDouble(), 0.0);
    QVERIFY(streamData.contains("rtt_avg"));

    const QJsonObject sipData = finished[QStringLiteral("sip")].data;
    QVERIFY(finished[QStringLiteral("sip")].success);
    QVERIFY(!sipData.value("received_invite").toString().isEmpty());
    QVERIFY(!sipData.value("received_200OK").toString().isEmpty());
    QCOMPARE(sipData.value("invite_altered").toBool(), false);
    QCOMPARE(sipData.value("ok_altered").toBool(), false);

    const QJsonObject bandwidthData = finished[QStringLiteral("bandwidth")].data;
    QVERIFY(finished[QStringLiteral("bandwidth")].success);
    QVERIFY(bandwidthData.value("down_downstream_bandwidth_avg").toDouble() > 5.0);
    QVERIFY(bandwidthData.value("up_upstream_bandwidth_avg").toDouble() > 5.0);

    const QJsonObject reverseData = finished[QStringLiteral("reverse")].data;
    QVERIFY(finished[QStringLiteral("reverse")].success);
    QCOMPARE(reverseData.value("target").toString(), QStringLiteral("127.0.0.1"));
    QVERIFY(reverseData.value("nodes_count").toInt() > 1);
    // Every delay up to the maximum answered, every binding confirmed.
    QVERIFY(finished[QStringLiteral("timeout")].success);
    QCOMPARE(finished[QStringLiteral("timeout")].data.value("nat_binding_timeout").toInt(), 2);
    QVERIFY(finished[QStringLiteral("stress")].success);
    // The same 100 bindings that the stress test was asked to open; one refused for want of room
    // would lower the number.
    QCOMPARE(finished[QStringLiteral("stress")].data.value("nat_bindings_confirmed").toInt(), 100);

    // The counters tell the operator what was refused, and why.
    QTcpSocket metrics;
    metrics.connectToHost(server.address(), server.port("metrics"));
    QVERIFY(metrics.waitForConnected(2000));
    metrics.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray page;
    // Each try first appends what has arrived and then checks whether the server has closed the
    // connection, which marks the end of the page. The read after it fetches bytes that came in
    // between those two steps.
    QTRY_VERIFY((page += metrics.readAll(), metrics.state() == QAbstractSocket::UnconnectedState));
    page += metrics.readAll();
    QVERIFY2(page.startsWith("HTTP/1.1 200 OK"), page.constData());
    // These are the four services that the other address pushed past a limit; it sent nothing to
    // SIP, which is therefore not in the list.
    for (const char *service : {"udpstream", "natbinding", "bandwidth", "reversetraceroute"})
        QVERIFY2(page.contains(QByteArray("pelm_testserver_refusals_total{service=\"") + service
                     + "\",cause=\"per_source_limit\"}"),
            service);
    QVERIFY(page.contains("pelm_testserver_sessions{service=\"natbinding\"} "));
    QVERIFY(page.contains("pelm_testserver_packets_sent_total{service=\"udpstream\"}"));
    // The line breaks on both sides tie the pattern to one whole line, with a version of three
    // numbers and the value 1.
    QVERIFY(QRegularExpression(R"(\npelm_testserver_build_info\{version="\d+\.\d+\.\d+"\} 1\n)")
                .match(QString::fromLatin1(page))
                .hasMatch());
}

QTEST_GUILESS_MAIN(TestReflection)
#include "tst_reflection.moc"
