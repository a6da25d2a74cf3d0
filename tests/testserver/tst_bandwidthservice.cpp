/*
 * Drives the bandwidth service of a real pelm-testserver process over TCP: its answers, its
 * duration and rate limits, and the shares it grants per address and network. Each test starts its
 * own server, takes the port from the server's output, sends messages through Client::ask() and
 * decodes the fixed-size answers. A Client must stay alive as long as its transfer should count,
 * since closing the connection gives up its place. Checks on the server's log retry, because the
 * log comes through a pipe of its own, not in step with the sockets.
 */
#include "bandwidthrequest.h"
#include "testserverprocess.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

#include <memory>
#include <vector>

using namespace BandwidthRequest;

namespace {
// The server's address. Tests of the shares bind their clients to other loopback addresses, so
// that the counts belong to addresses the test chose.
const QString ADDRESS = QStringLiteral("127.0.0.75");

// The default of 30 seconds lies above the 1 or 3 seconds that some tests allow the server, so
// their answers show the server's limit unless a test asks for less.
QByteArray request(quint32 upstream, quint32 downstream, quint32 seconds = 30, quint8 options = 0)
{
    return encode({Message::Request, upstream, downstream, seconds, options});
}

// A client connection: sends the request, reads the answer.
struct Client
{
    QTcpSocket socket;

    // from: the client's own address, any when null.
    bool ask(const QHostAddress &address, quint16 port, const QByteArray &message,
        QByteArray *answer, const QHostAddress &from = QHostAddress())
    {
        // Port 0 leaves the source port to the system; only the address matters here.
        if (!from.isNull() && !socket.bind(from, 0))
            return false;
        socket.connectToHost(address, port);
        QSignalSpy connected(&socket, &QTcpSocket::connected);
        // The connection may be up before the spy exists, and waiting alone would then time out.
        if (socket.state() != QAbstractSocket::ConnectedState && !connected.wait(2000))
            return false;
        socket.write(message);
        QSignalSpy readable(&socket, &QTcpSocket::readyRead);
        // The answer may come in pieces. The loop also ends when the peer closes or stays silent
        // for 2 seconds; ask() then still returns true, with a short or empty answer for the
        // caller to judge.
        while (socket.bytesAvailable() < BANDWIDTH_MESSAGE_SIZE
            && socket.state() == QAbstractSocket::ConnectedState) {
            if (!readable.wait(2000))
                break;
        }
        *answer = socket.read(BANDWIDTH_MESSAGE_SIZE);
        // Filler that came right behind the answer is still in the socket for the caller.
        return true;
    }
};
} // namespace

// Each slot runs once per row of its _data slot, and each run starts a fresh server, so no
// transfer held in one row counts in the next.
class TestBandwidthService final : public QObject
{
    Q_OBJECT

private slots:
    void runsAPhase_data();
    void runsAPhase();
    void answersWithTheDuration_data();
    void answersWithTheDuration();
    void refuses_data();
    void refuses();
    void sendsOnALossBasedControlWhenAsked_data();
    void sendsOnALossBasedControlWhenAsked();
    void sharesTransfersFairly_data();
    void sharesTransfersFairly();
    void refusesConnectionsBeyondAnAddressShare();
};

void TestBandwidthService::runsAPhase_data()
{
    QTest::addColumn<quint32>("upstream");
    QTest::addColumn<quint32>("downstream");
    QTest::newRow("upstream") << 20000000u << 0u;
    QTest::newRow("downstream") << 0u << 20000000u;
    QTest::newRow("simultaneous") << 20000000u << 20000000u;
}

void TestBandwidthService::runsAPhase()
{
    QFETCH(quint32, upstream);
    QFETCH(quint32, downstream);
    // The server allows 1 second while the request asks for 30, so the answer must say 1.
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")},
        {QStringLiteral("--bandwidth-seconds"), QStringLiteral("1")});
    QVERIFY(server.start());
    Client client;
    QByteArray answer;
    QVERIFY(client.ask(
        server.address(), server.port("bandwidth"), request(upstream, downstream), &answer));
    // The clock starts only after the answer was read, when the phase may already be running;
    // hence the lower bound of 950 ms instead of 1000.
    QElapsedTimer phase;
    phase.start();
    const Message accepted = decode(answer);
    QCOMPARE(accepted.kind, Message::Acceptance);
    QCOMPARE(accepted.upstreamRate, upstream);
    QCOMPARE(accepted.seconds, 1u);

    // The client sends as fast as the connection takes it and counts what comes.
    qint64 received = client.socket.readAll().size();
    const QByteArray filler(64 * 1024, BANDWIDTH_FILLER);
    // Tops the queue up to 256 KiB in blocks of 64 KiB, so four blocks go in at first. Without the
    // bound the loop would fill memory, as write() only queues. It sends nothing when the upstream
    // rate is 0.
    const auto sendMore = [&] {
        while (upstream > 0 && client.socket.state() == QAbstractSocket::ConnectedState
            && client.socket.bytesToWrite() < 256 * 1024)
            client.socket.write(filler);
    };
    QObject::connect(&client.socket, &QTcpSocket::bytesWritten, sendMore);
    // The readAll() above took what had come with the answer; this adds the rest.
    QObject::connect(&client.socket, &QTcpSocket::readyRead,
        [&] { received += client.socket.readAll().size(); });
    // The first blocks must be queued by hand, as bytesWritten comes only after a write.
    sendMore();
    QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
    QVERIFY(closed.wait(3000));
    const qint64 duration = phase.elapsed();

    // The server ends the phase after its duration, having sent at the requested rate (not as
    // fast as loopback allows).
    QVERIFY2(duration >= 950 && duration < 1600, qPrintable(QString::number(duration)));
    // Rates are bits per second: 20000000 / 8 gives 2500000 bytes for the 1 second phase, with
    // 125001 bytes of tolerance. In the upstream row 0 bytes are expected and at most 1 passes.
    const double expected = downstream / 8.0;
    QVERIFY2(qAbs(received - expected) <= expected * 0.05 + 1,
        qPrintable(QStringLiteral("%1 of %2").arg(received).arg(expected)));
    QTRY_VERIFY(server.output().contains("bytes received"));
}

void TestBandwidthService::answersWithTheDuration_data()
{
    QTest::addColumn<quint32>("requested");
    QTest::addColumn<quint32>("downstream");
    QTest::addColumn<quint32>("seconds");
    QTest::addColumn<quint32>("rate");
    // The server's limit is 3 seconds in all rows. The shorter of request and limit wins, and a
    // request of 0 means the limit: 30 gives 3, 2 gives 2, 0 gives 3.
    QTest::newRow("the server's duration") << 30u << 1000000u << 3u << 1000000u;
    QTest::newRow("a shorter request") << 2u << 1000000u << 2u << 1000000u;
    QTest::newRow("no duration asked") << 0u << 1000000u << 3u << 1000000u;
    // 4000000000 still fits in a quint32; the answer carries the lowered rate, not the requested
    // one.
    QTest::newRow("a rate above the ceiling") << 30u << 4000000000u << 3u << 1000000000u;
}

void TestBandwidthService::answersWithTheDuration()
{
    QFETCH(quint32, requested);
    QFETCH(quint32, downstream);
    QFETCH(quint32, seconds);
    QFETCH(quint32, rate);
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")},
        {QStringLiteral("--bandwidth-seconds"), QStringLiteral("3")});
    QVERIFY(server.start());
    Client client;
    QByteArray answer;
    QVERIFY(client.ask(
        server.address(), server.port("bandwidth"), request(0, downstream, requested), &answer));
    const Message accepted = decode(answer);
    QCOMPARE(accepted.kind, Message::Acceptance);
    QCOMPARE(accepted.upstreamRate, 0u);
    QCOMPARE(accepted.downstreamRate, rate);
    QCOMPARE(accepted.seconds, seconds);
}

void TestBandwidthService::refuses_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("--bandwidth-reject") << QStringList {QStringLiteral("--bandwidth-reject")}
                                        << request(1000000, 0) << encode({Message::Refusal});
    // Bytes that are no request get no refusal message: the connection just ends, so the answer
    // stays empty.
    QTest::newRow("no request") << QStringList() << QByteArray("GET / HTTP/1.1\r\n\r\n")
                                << QByteArray();
}

void TestBandwidthService::refuses()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")}, options);
    QVERIFY(server.start());
    {
        Client client;
        QByteArray answer;
        QVERIFY(client.ask(server.address(), server.port("bandwidth"), message, &answer));
        QCOMPARE(answer, expected);
        QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
        // The connection may have ended inside ask(), before this spy existed, so the state is
        // checked first.
        QVERIFY(client.socket.state() == QAbstractSocket::UnconnectedState || closed.wait(2000));
    }
    // The service takes the next client as before.
    Client next;
    QByteArray answer;
    QVERIFY(next.ask(server.address(), server.port("bandwidth"), request(1000000, 0), &answer));
    // Only the row without options goes back to accepting; --bandwidth-reject refuses the second
    // client too.
    QCOMPARE(decode(answer).kind, options.isEmpty() ? Message::Acceptance : Message::Refusal);
}

void TestBandwidthService::sendsOnALossBasedControlWhenAsked_data()
{
    QTest::addColumn<quint32>("upstream");
    QTest::addColumn<quint32>("downstream");
    QTest::addColumn<quint8>("asked");
    QTest::addColumn<quint8>("applied");
    // Qt Test wants each cell in the exact type of its column, hence this constant and the
    // quint8(0) casts.
    const quint8 lossBased = LossBasedSender;
    QTest::newRow("a download that asks") << 0u << 1000000u << lossBased << lossBased;
    QTest::newRow("a rate test's download") << 0u << 1000000u << quint8(0) << quint8(0);
    // The service sends nothing in an upload: there is no sender to choose a control for.
    QTest::newRow("an upload that asks") << 1000000u << 0u << lossBased << quint8(0);
}

void TestBandwidthService::sendsOnALossBasedControlWhenAsked()
{
    QFETCH(quint32, upstream);
    QFETCH(quint32, downstream);
    QFETCH(quint8, asked);
    QFETCH(quint8, applied);
    // The limit of 3 lies above the 2 seconds requested below, so a phase made longer by the
    // option would show in the answer.
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")},
        {QStringLiteral("--bandwidth-seconds"), QStringLiteral("3")});
    QVERIFY(server.start());
    Client client;
    QByteArray answer;
    QVERIFY(client.ask(server.address(), server.port("bandwidth"),
        request(upstream, downstream, 2, asked), &answer));
    const Message accepted = decode(answer);
    QCOMPARE(accepted.kind, Message::Acceptance);
    // The option never reads as a longer phase.
    QCOMPARE(accepted.seconds, 2u);
    QCOMPARE(accepted.options, applied);
    if (applied)
        QTRY_VERIFY(server.output().contains("sent on a loss-based control"));
}

void TestBandwidthService::sharesTransfersFairly_data()
{
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QString>("newcomer");
    QTest::addColumn<bool>("accepted");
    const QStringList oneAddress {QStringLiteral("127.0.0.76")};
    // Three addresses of one /24 that hold their share each: the network's share.
    const QStringList oneNetwork
        = oneAddress + QStringList {QStringLiteral("127.0.0.77"), QStringLiteral("127.0.0.78")};
    // The holder has all 8 places of its address, so its ninth request fails although the network
    // still has room.
    QTest::newRow("an address beyond its share")
        << oneAddress << QStringLiteral("127.0.0.76") << false;
    QTest::newRow("another address of the network")
        << oneAddress << QStringLiteral("127.0.0.79") << true;
    // 3 addresses with 8 transfers each make 24, the network's share, so a fourth address is
    // refused though it holds none itself.
    QTest::newRow("a network beyond its share")
        << oneNetwork << QStringLiteral("127.0.0.79") << false;
    QTest::newRow("another network") << oneNetwork << QStringLiteral("127.0.1.76") << true;
    // Four addresses hold no more than their share, wherever they are.
    QTest::newRow("four networks at their addresses' share")
        << QStringList {QStringLiteral("127.0.1.76"), QStringLiteral("127.0.2.76"),
               QStringLiteral("127.0.3.76"), QStringLiteral("127.0.4.76")}
        << QStringLiteral("127.0.5.76") << true;
}

void TestBandwidthService::sharesTransfersFairly()
{
    QFETCH(QStringList, holders);
    QFETCH(QString, newcomer);
    QFETCH(bool, accepted);
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")});
    QVERIFY(server.start());
    const quint16 port = server.port("bandwidth");
    // Each holder takes all the transfers one address may hold; slow downloads, so that they
    // last the test.
    const int perAddress = 8;
    // Pointers, because a QTcpSocket can be neither copied nor moved when the vector grows. The
    // vector also keeps the connections open until the test ends.
    std::vector<std::unique_ptr<Client>> held;
    for (const QString &holder : holders) {
        for (int i = 0; i < perAddress; ++i) {
            held.push_back(std::make_unique<Client>());
            QByteArray answer;
            // 8000 bits per second is only 1000 bytes per second.
            QVERIFY(held.back()->ask(
                server.address(), port, request(0, 8000), &answer, QHostAddress(holder)));
            QCOMPARE(decode(answer).kind, Message::Acceptance);
        }
    }
    // The refusal is the answer the client reads, then the connection ends.
    Client client;
    QByteArray answer;
    QVERIFY(client.ask(server.address(), port, request(0, 8000), &answer, QHostAddress(newcomer)));
    QCOMPARE(decode(answer).kind, accepted ? Message::Acceptance : Message::Refusal);
    if (!accepted) {
        QCOMPARE(answer, encode({Message::Refusal}));
        QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
        QVERIFY(client.socket.state() == QAbstractSocket::UnconnectedState || closed.wait(2000));
        // The log names the limit that was hit: the address's in the row with one holder, the
        // network's in the row with three.
        QTRY_VERIFY(
            server.output().contains(holders.size() == 1 ? "its address holds 8 transfers"
                                                         : "its network holds 24 transfers"));
    }

    // A holder that goes leaves its place to the next client of its address.
    held.front()->socket.abort();
    // The first holder's address now has 7 of its 8 transfers, so this request fits; before the
    // abort it would have been the ninth.
    Client next;
    QVERIFY(
        next.ask(server.address(), port, request(0, 8000), &answer, QHostAddress(holders.first())));
    QCOMPARE(decode(answer).kind, Message::Acceptance);
}

void TestBandwidthService::refusesConnectionsBeyondAnAddressShare()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")});
    QVERIFY(server.start());
    const quint16 port = server.port("bandwidth");
    const QHostAddress busy(QStringLiteral("127.0.0.76"));
    // Connections that never send a request, as many as one address may open.
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    // These count as connections, not transfers, so 12 may be open where only 8 transfers are
    // allowed.
    for (int i = 0; i < 12; ++i) {
        idle.push_back(std::make_unique<QTcpSocket>());
        QVERIFY(idle.back()->bind(busy, 0));
        idle.back()->connectToHost(server.address(), port);
        QVERIFY(idle.back()->waitForConnected(2000));
    }
    // One more from the address reads a refusal, without a request even; another address
    // is served.
    Client refused;
    QByteArray answer;
    QVERIFY(refused.ask(server.address(), port, request(0, 8000), &answer, busy));
    QCOMPARE(answer, encode({Message::Refusal}));
    QTRY_VERIFY(server.output().contains("its address has 12 connections open"));
    // This address lies in the same /24 as the busy one, so the limit on open connections is seen
    // to apply per address.
    Client other;
    QVERIFY(other.ask(server.address(), port, request(0, 8000), &answer,
        QHostAddress(QStringLiteral("127.0.0.77"))));
    QCOMPARE(decode(answer).kind, Message::Acceptance);
}

// Sockets, processes and signal spies need an event loop but no display, so a QCoreApplication is
// enough.
QTEST_GUILESS_MAIN(TestBandwidthService)
#include "tst_bandwidthservice.moc"
