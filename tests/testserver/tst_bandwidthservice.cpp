#include "bandwidthrequest.h"
#include "testserverprocess.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QtTest>

using namespace BandwidthRequest;

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.75");

QByteArray request(quint32 upstream, quint32 downstream, quint32 seconds = 30)
{
    return encode({Message::Request, upstream, downstream, seconds});
}

// A client connection: sends the request, reads the answer.
struct Client
{
    QTcpSocket socket;

    bool ask(
        const QHostAddress &address, quint16 port, const QByteArray &message, QByteArray *answer)
    {
        socket.connectToHost(address, port);
        QSignalSpy connected(&socket, &QTcpSocket::connected);
        if (socket.state() != QAbstractSocket::ConnectedState && !connected.wait(2000))
            return false;
        socket.write(message);
        QSignalSpy readable(&socket, &QTcpSocket::readyRead);
        while (socket.bytesAvailable() < BANDWIDTH_MESSAGE_SIZE
            && socket.state() == QAbstractSocket::ConnectedState) {
            if (!readable.wait(2000))
                break;
        }
        *answer = socket.read(BANDWIDTH_MESSAGE_SIZE);
        return true;
    }
};
} // namespace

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
    TestServerProcess server(ADDRESS, {QStringLiteral("bandwidth")},
        {QStringLiteral("--bandwidth-seconds"), QStringLiteral("1")});
    QVERIFY(server.start());
    Client client;
    QByteArray answer;
    QVERIFY(client.ask(
        server.address(), server.port("bandwidth"), request(upstream, downstream), &answer));
    QElapsedTimer phase;
    phase.start();
    const Message accepted = decode(answer);
    QCOMPARE(accepted.kind, Message::Acceptance);
    QCOMPARE(accepted.upstreamRate, upstream);
    QCOMPARE(accepted.seconds, 1u);

    // The client sends as fast as the connection takes it and counts what comes.
    qint64 received = client.socket.readAll().size();
    const QByteArray filler(64 * 1024, BANDWIDTH_FILLER);
    const auto sendMore = [&] {
        while (upstream > 0 && client.socket.state() == QAbstractSocket::ConnectedState
            && client.socket.bytesToWrite() < 256 * 1024)
            client.socket.write(filler);
    };
    QObject::connect(&client.socket, &QTcpSocket::bytesWritten, sendMore);
    QObject::connect(&client.socket, &QTcpSocket::readyRead,
        [&] { received += client.socket.readAll().size(); });
    sendMore();
    QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
    QVERIFY(closed.wait(3000));
    const qint64 duration = phase.elapsed();

    // The server ends the phase after its duration, having sent at the requested rate (not as
    // fast as loopback allows).
    QVERIFY2(duration >= 950 && duration < 1600, qPrintable(QString::number(duration)));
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
    QTest::newRow("the server's duration") << 30u << 1000000u << 3u << 1000000u;
    QTest::newRow("a shorter request") << 2u << 1000000u << 2u << 1000000u;
    QTest::newRow("no duration asked") << 0u << 1000000u << 3u << 1000000u;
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
        QVERIFY(client.socket.state() == QAbstractSocket::UnconnectedState || closed.wait(2000));
    }
    // The service takes the next client as before.
    Client next;
    QByteArray answer;
    QVERIFY(next.ask(server.address(), server.port("bandwidth"), request(1000000, 0), &answer));
    QCOMPARE(decode(answer).kind, options.isEmpty() ? Message::Acceptance : Message::Refusal);
}

QTEST_GUILESS_MAIN(TestBandwidthService)
#include "tst_bandwidthservice.moc"
