#include "natbindingrequest.h"
#include "streampacket.h"
#include "testserverprocess.h"

#include <QElapsedTimer>
#include <QTcpSocket>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

#include <memory>
#include <vector>

using namespace NatBindingRequest;

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.72");

QByteArray request(quint16 identifier, quint16 delaySeconds, quint16 type = NAT_MESSAGE_TYPE)
{
    QByteArray bytes = buildRequest(identifier, QUuid::createUuid(), delaySeconds);
    qToLittleEndian<quint16>(type, bytes.data() + NAT_OFFSET_TYPE);
    return bytes;
}

quint16 typeOf(const QByteArray &datagram)
{
    return datagram.size() < 2 ? 0 : qFromLittleEndian<quint16>(datagram.constData());
}

// The challenge the server answers a delayed request with; empty when none came.
QByteArray challenge(QUdpSocket &socket, TestServerProcess &server, const QByteArray &request)
{
    socket.writeDatagram(request, server.address(), server.port("natbinding"));
    QByteArray answer;
    if (!receiveDatagram(socket, &answer, 1000) || typeOf(answer) != NAT_CHALLENGE_TYPE)
        return QByteArray();
    return answer;
}

// The request sent again with the cookie of its challenge, as the agent does.
QByteArray withCookie(const QByteArray &request, const QByteArray &challenge)
{
    return request + challengeCookie(challenge.constData());
}

// What the server's metrics page says of the NAT binding service under that name.
qint64 metric(TestServerProcess &server, const QByteArray &name)
{
    QTcpSocket metrics;
    metrics.connectToHost(server.address(), server.port(QStringLiteral("metrics")));
    if (!metrics.waitForConnected(1000))
        return -1;
    metrics.write("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray page;
    while (metrics.waitForReadyRead(1000))
        page += metrics.readAll();
    const QByteArray key = name + "{service=\"natbinding\"} ";
    const int at = page.indexOf(key);
    if (at < 0)
        return -1;
    const int start = at + key.size();
    return page.mid(start, page.indexOf('\n', start) - start).toLongLong();
}
} // namespace

class TestNatBindingService final : public QObject
{
    Q_OBJECT

private slots:
    void answersAfterTheDelay();
    void countsTheDelayFromTheLastCopy();
    void ignoresWhatIsNoRequest_data();
    void ignoresWhatIsNoRequest();
    void cookieIsOnlyItsSendersAndNew_data();
    void cookieIsOnlyItsSendersAndNew();
    void refusesAtItsLimitsReadably_data();
    void refusesAtItsLimitsReadably();
    void forgedFloodHoldsNothing();
};

void TestNatBindingService::answersAfterTheDelay()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")});
    QVERIFY(server.start());
    const quint16 port = server.port(QStringLiteral("natbinding"));

    // Two clients, each its own binding: every answer goes back to the port it came from.
    QUdpSocket first;
    QUdpSocket second;
    QVERIFY(first.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(second.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray slow = request(11, 1);
    const QByteArray quick = request(12, 0);

    // A request without a delay is answered at once, unchanged, without a cookie.
    QElapsedTimer clock;
    clock.start();
    second.writeDatagram(quick, server.address(), port);
    QByteArray answer;
    QHostAddress sender;
    quint16 senderPort = 0;
    QVERIFY(receiveDatagram(second, &answer, 1000, &sender, &senderPort));
    QCOMPARE(answer, quick);
    QCOMPARE(senderPort, port);

    // A delayed one first gets its challenge, at once and no larger, naming what it asked for.
    const QByteArray asked = challenge(first, server, slow);
    QCOMPARE(asked.size(), NAT_MESSAGE_SIZE);
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    const Message named = parseChallenge(asked.constData());
    const Message original = parseMessage(slow.constData());
    QCOMPARE(named.identifier, original.identifier);
    QCOMPARE(named.testCode, original.testCode);
    QCOMPARE(named.delay, original.delay);

    clock.restart();
    first.writeDatagram(withCookie(slow, asked), server.address(), port);
    QVERIFY(receiveDatagram(first, &answer, 3000, &sender, &senderPort));
    QCOMPARE(answer, slow);
    QVERIFY2(clock.elapsed() >= 1000 && clock.elapsed() < 1500,
        qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(sender, server.address());
    QCOMPARE(senderPort, port);
    QVERIFY(!second.hasPendingDatagrams());
}

void TestNatBindingService::countsTheDelayFromTheLastCopy()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray slow = request(13, 1);
    const QByteArray asked = challenge(socket, server, slow);
    QVERIFY(!asked.isEmpty());

    // The binding is idle only from the last copy on: an answer a second after the first
    // copy would find a binding of exactly one second still open. Each copy is answered.
    QElapsedTimer clock;
    clock.start();
    for (int copy = 0; copy < 3; ++copy) {
        if (copy > 0)
            QTest::qWait(150);
        socket.writeDatagram(withCookie(slow, asked), server.address(), server.port("natbinding"));
    }
    const qint64 lastCopy = clock.elapsed();
    QByteArray answer;
    for (int copy = 0; copy < 3; ++copy) {
        QVERIFY(receiveDatagram(socket, &answer, 3000));
        QCOMPARE(answer, slow);
        QVERIFY2(clock.elapsed() - lastCopy >= 1000,
            qPrintable(
                QStringLiteral("%1 ms after the last copy").arg(clock.elapsed() - lastCopy)));
    }
    QVERIFY(clock.elapsed() - lastCopy < 1300);
    QVERIFY(!receiveDatagram(socket, &answer, 200));
}

void TestNatBindingService::ignoresWhatIsNoRequest_data()
{
    QTest::addColumn<QByteArray>("datagram");
    // How long no further answer may come: beyond the delay for a request that names one.
    QTest::addColumn<int>("quietMs");
    QTest::newRow("43 bytes") << request(21, 0).left(NAT_MESSAGE_SIZE - 1) << 200;
    QTest::newRow("45 bytes") << request(21, 0) + 'x' << 200;
    QTest::newRow("65 bytes") << request(21, 1) + QByteArray(NAT_COOKIE_SIZE - 1, 'x') << 1200;
    QTest::newRow("67 bytes") << request(21, 1) + QByteArray(NAT_COOKIE_SIZE + 1, 'x') << 1200;
    QTest::newRow("wrong type") << request(21, 0, StreamPacket::STREAM_MAGIC) << 200;
    // The server's own messages are nothing a client asks for.
    QTest::newRow("challenge type") << request(21, 0, NAT_CHALLENGE_TYPE) << 200;
    QTest::newRow("busy type") << request(21, 0, NAT_BUSY_TYPE) << 200;
    QTest::newRow("made-up cookie") << request(21, 1) + QByteArray(NAT_COOKIE_SIZE, '\x5a') << 1200;
    QTest::newRow("empty") << QByteArray() << 200;
}

void TestNatBindingService::ignoresWhatIsNoRequest()
{
    QFETCH(QByteArray, datagram);
    QFETCH(int, quietMs);
    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray valid = request(22, 0);
    socket.writeDatagram(datagram, server.address(), server.port("natbinding"));
    socket.writeDatagram(valid, server.address(), server.port("natbinding"));

    // Only the request that follows is answered.
    QByteArray answer;
    QVERIFY(receiveDatagram(socket, &answer));
    QCOMPARE(answer, valid);
    QVERIFY(!receiveDatagram(socket, &answer, quietMs));
    QTRY_VERIFY(server.output().contains("natbinding: ignored"));
}

void TestNatBindingService::cookieIsOnlyItsSendersAndNew_data()
{
    QTest::addColumn<bool>("otherPort");
    QTest::addColumn<bool>("otherAddress");
    QTest::addColumn<int>("ageMs");
    QTest::addColumn<bool>("answered");
    QTest::newRow("its sender, fresh") << false << false << 0 << true;
    QTest::newRow("another port of the address") << true << false << 0 << false;
    QTest::newRow("another address") << false << true << 0 << false;
    QTest::newRow("older than its lifetime") << false << false << 5200 << false;
}

void TestNatBindingService::cookieIsOnlyItsSendersAndNew()
{
    QFETCH(bool, otherPort);
    QFETCH(bool, otherAddress);
    QFETCH(int, ageMs);
    QFETCH(bool, answered);
    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")});
    QVERIFY(server.start());
    QUdpSocket asker;
    QVERIFY(asker.bind(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    QUdpSocket other;
    if (otherPort || otherAddress) {
        QVERIFY(other.bind(
            QHostAddress(otherAddress ? QStringLiteral("127.0.0.2") : QStringLiteral("127.0.0.1")),
            0));
    }
    QUdpSocket &sender = otherPort || otherAddress ? other : asker;

    const QByteArray slow = request(23, 1);
    const QByteArray asked = challenge(asker, server, slow);
    QVERIFY(!asked.isEmpty());
    if (ageMs > 0)
        QTest::qWait(ageMs);
    sender.writeDatagram(withCookie(slow, asked), server.address(), server.port("natbinding"));
    QByteArray answer;
    QCOMPARE(receiveDatagram(sender, &answer, 1500), answered);
    if (answered)
        QCOMPARE(answer, slow);
    else
        QTRY_VERIFY(server.output().contains("cookie"));
}

void TestNatBindingService::refusesAtItsLimitsReadably_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("ports");
    QTest::addColumn<int>("requests");
    QTest::addColumn<int>("held");
    QTest::addColumn<QString>("log");

    // The requests go out from that many ports of one address, in turn.
    QTest::newRow("service full") << QStringList {QStringLiteral("--natbinding-max-pending"),
        QStringLiteral("3")} << 5 << 5
                                  << 3 << "3 answers already pending";
    // One agent keeps the bound it always had: 100 bindings of three copies, and a search.
    QTest::newRow("one port full")
        << QStringList() << 1 << 312 << 310 << "310 answers to its port already pending";
    // Many agents behind one address (a carrier-grade NAT) share the address's places.
    QTest::newRow("one address full")
        << QStringList() << 20 << 5002 << 5000 << "5000 answers to its address already pending";
}

void TestNatBindingService::refusesAtItsLimitsReadably()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, ports);
    QFETCH(int, requests);
    QFETCH(int, held);
    QFETCH(QString, log);

    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")}, arguments);
    QVERIFY(server.start());
    std::vector<std::unique_ptr<QUdpSocket>> sockets;
    QList<QByteArray> cookies;
    const QByteArray probe = request(1, 1);
    for (int i = 0; i < ports; ++i) {
        sockets.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(sockets.back()->bind(QHostAddress(QHostAddress::LocalHost), 0));
        sockets.back()->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 4 << 20);
        const QByteArray asked = challenge(*sockets.back(), server, probe);
        QVERIFY(!asked.isEmpty());
        cookies.append(challengeCookie(asked.constData()));
    }
    QList<QByteArray> sent;
    for (int i = 0; i < requests; ++i) {
        sent.append(request(quint16(i + 1), 1));
        sockets.at(size_t(i % ports))
            ->writeDatagram(
                sent.last() + cookies.at(i % ports), server.address(), server.port("natbinding"));
        // Bursts no longer than the server's socket buffer takes.
        if (i % 100 == 99)
            QTest::qWait(5);
    }
    // An answer due at once is never pending, so the limits do not hold it back.
    const QByteArray immediate = request(60000, 0);
    sockets.front()->writeDatagram(immediate, server.address(), server.port("natbinding"));

    // Each refusal comes at once, no larger than the request, and names it; the others come
    // after the delay.
    int answers = 0;
    int refusals = 0;
    bool immediateSeen = false;
    bool sameAsAsked = true;
    const auto drain = [&] {
        for (const auto &socket : sockets) {
            while (socket->hasPendingDatagrams()) {
                QByteArray answer(int(qMax<qint64>(0, socket->pendingDatagramSize())), '\0');
                socket->readDatagram(answer.data(), answer.size());
                if (answer == immediate) {
                    immediateSeen = true;
                    continue;
                }
                const Message message = parseMessage(answer.constData());
                if (answer.size() != NAT_MESSAGE_SIZE || message.identifier < 1
                    || message.identifier > requests) {
                    sameAsAsked = false;
                    continue;
                }
                QByteArray asked = sent.at(message.identifier - 1);
                if (message.type == NAT_BUSY_TYPE) {
                    qToLittleEndian<quint16>(NAT_BUSY_TYPE, asked.data());
                    ++refusals;
                } else {
                    ++answers;
                }
                sameAsAsked = sameAsAsked && answer == asked;
            }
        }
        return answers + refusals >= requests;
    };
    QVERIFY(QTest::qWaitFor(drain, 5000));
    QTest::qWait(200);
    drain();
    QVERIFY(sameAsAsked);
    QVERIFY(immediateSeen);
    QCOMPARE(answers, held);
    QCOMPARE(refusals, requests - held);
    QTRY_VERIFY(server.output().contains(log.toLatin1()));

    // Once the answers are out, requests are taken again.
    const QByteArray later = request(60001, 1);
    sockets.front()->writeDatagram(
        later + cookies.front(), server.address(), server.port("natbinding"));
    QByteArray answer;
    QVERIFY(receiveDatagram(*sockets.front(), &answer, 1500));
    QCOMPARE(answer, later);
}

void TestNatBindingService::forgedFloodHoldsNothing()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")},
        {QStringLiteral("--metrics"), ADDRESS + QStringLiteral(":0")});
    QVERIFY(server.start());
    const quint16 port = server.port(QStringLiteral("natbinding"));

    // 100,000 requests for an answer in 32 s from 1000 senders in 250 networks, none of which
    // ever sends a cookie back: enough to fill every pending answer if a request held one.
    constexpr int FORGED = 100000;
    std::vector<std::unique_ptr<QUdpSocket>> forged;
    for (int network = 0; network < 250; ++network) {
        for (int i = 0; i < 4; ++i) {
            forged.push_back(std::make_unique<QUdpSocket>());
            QVERIFY(forged.back()->bind(QHostAddress(0x7f400001u + (quint32(network) << 8)), 0));
        }
    }
    // A request without a delay behind each burst: its answer tells that the server has read
    // the burst, so that no burst outruns the server's socket buffer.
    QUdpSocket witness;
    QVERIFY(witness.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray mark = request(0, 0);
    QElapsedTimer clock;
    clock.start();
    int read = 0;
    for (int i = 0; i < FORGED; ++i) {
        forged.at(size_t(i) % forged.size())
            ->writeDatagram(request(quint16(i), 32), server.address(), port);
        if (i % 100 == 99 || i == FORGED - 1) {
            witness.writeDatagram(mark, server.address(), port);
            QByteArray answer;
            if (receiveDatagram(witness, &answer, 1000))
                read = i + 1;
        }
    }
    qInfo("%d forged requests in %lld ms", FORGED, clock.elapsed());
    QCOMPARE(read, FORGED);
    QCOMPARE(metric(server, "pelm_testserver_sessions"), qint64(0));
    // One challenge each, no larger than the request: no more went out than came in.
    QVERIFY(metric(server, "pelm_testserver_bytes_sent_total")
        <= metric(server, "pelm_testserver_bytes_received_total"));

    // A real agent's delayed request is answered.
    QUdpSocket agent;
    QVERIFY(agent.bind(QHostAddress(QHostAddress::LocalHost), 0));
    const QByteArray slow = request(7, 1);
    const QByteArray asked = challenge(agent, server, slow);
    QVERIFY(!asked.isEmpty());
    agent.writeDatagram(withCookie(slow, asked), server.address(), port);
    QByteArray answer;
    QVERIFY(receiveDatagram(agent, &answer, 2500));
    QCOMPARE(answer, slow);
}

QTEST_GUILESS_MAIN(TestNatBindingService)
#include "tst_natbindingservice.moc"
