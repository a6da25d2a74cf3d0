/*
 * Runs the test server as a separate process with its echo service and checks, over real loopback
 * UDP sockets, that datagrams come back unaltered, after the configured delay and with the
 * configured share missing. Each test starts its own server with the options it needs, binds a
 * client socket to a free port and sends numbered probes. The sequence number inside a probe is
 * what lets a test match an echo to its sending time or to its place in the run. The server has to
 * be started before its ports are asked for, since the tests look them up by service name.
 */
#include "testserverprocess.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QUdpSocket>
#include <QtEndian>
#include <QtTest>

#include <limits>

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.71");

// Lays out six bytes: the identifier in bytes 0 and 1, the sequence in bytes 2 to 5, both
// little-endian. Readers of an echo rely on this and take the sequence from offset 2.
QByteArray probe(quint16 identifier, qint32 sequence)
{
    QByteArray bytes(6, '\0');
    qToLittleEndian<quint16>(identifier, bytes.data());
    qToLittleEndian<qint32>(sequence, bytes.data() + 2);
    return bytes;
}

// Everything that comes back until quietMs pass without a datagram.
QList<QByteArray> drain(QUdpSocket &socket, int quietMs)
{
    QList<QByteArray> received;
    QByteArray datagram;
    while (receiveDatagram(socket, &datagram, quietMs))
        received.append(datagram);
    return received;
}
} // namespace

class TestEchoService final : public QObject
{
    Q_OBJECT

private slots:
    void echoesUnchanged_data();
    void echoesUnchanged();
    void delaysEchoes();
    void neverEchoesEarly();
    void dropsTheGivenShare_data();
    void dropsTheGivenShare();
};

void TestEchoService::echoesUnchanged_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("probe") << probe(0xbeef, 7);
    QByteArray allBytes;
    for (int i = 0; i < 256; ++i)
        allBytes.append(char(i));
    QTest::newRow("every byte value") << allBytes;
    // An empty datagram is legal in UDP, so its arrival shows only in the result of
    // receiveDatagram, not in the number of bytes.
    QTest::newRow("empty") << QByteArray();
    // Stays below the 65507 bytes that a UDP datagram over IPv4 can carry.
    QTest::newRow("large") << QByteArray(60000, 'x');
}

void TestEchoService::echoesUnchanged()
{
    QFETCH(QByteArray, datagram);
    TestServerProcess server(
        ADDRESS, {QStringLiteral("echo")}, {QStringLiteral("--echo-port"), QStringLiteral("0,0")});
    QVERIFY(server.start());
    QCOMPARE(server.endpointCount(QStringLiteral("echo")), 2);

    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // With two endpoints open, an echo sent through the wrong socket would carry the other port
    // and fail the sender check.
    for (int index = 0; index < 2; ++index) {
        const quint16 port = server.port(QStringLiteral("echo"), index);
        QCOMPARE(socket.writeDatagram(datagram, server.address(), port), qint64(datagram.size()));
        QByteArray echo;
        QHostAddress sender;
        quint16 senderPort = 0;
        QVERIFY(receiveDatagram(socket, &echo, 2000, &sender, &senderPort));
        QCOMPARE(echo, datagram);
        QCOMPARE(sender, server.address());
        QCOMPARE(senderPort, port);
    }
}

void TestEchoService::delaysEchoes()
{
    TestServerProcess server(
        ADDRESS, {QStringLiteral("echo")}, {QStringLiteral("--echo-delay"), QStringLiteral("300")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));

    QElapsedTimer clock;
    clock.start();
    for (int sequence = 0; sequence < 10; ++sequence)
        socket.writeDatagram(probe(1, sequence), server.address(), server.port("echo"));
    for (int sequence = 0; sequence < 10; ++sequence) {
        QByteArray echo;
        QVERIFY(receiveDatagram(socket, &echo, 2000));
        QCOMPARE(echo, probe(1, sequence));
        // All ten probes leave in one go, so they share one time window. Delays applied one after
        // another would bring the second echo at about 600 ms, far past the upper bound.
        QVERIFY2(clock.elapsed() >= 299 && clock.elapsed() < 450,
            qPrintable(QString::number(clock.elapsed())));
    }
}

void TestEchoService::neverEchoesEarly()
{
    TestServerProcess server(
        ADDRESS, {QStringLiteral("echo")}, {QStringLiteral("--echo-delay"), QStringLiteral("20")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    // Probes at uneven fractions of a millisecond, several waiting at the server at once: a
    // delay counted in whole milliseconds answers some of them up to one early. Each echo is
    // timed as it arrives, which can only make it later.
    constexpr int PROBES = 60;
    QElapsedTimer clock;
    clock.start();
    // -1 marks a probe not sent yet, so a stray sequence number is not timed against a missing
    // start.
    QVector<qint64> sentNs(PROBES, -1);
    qint64 earliestNs = std::numeric_limits<qint64>::max();
    int echoes = 0;
    const auto readEchoes = [&] {
        while (socket.hasPendingDatagrams()) {
            QByteArray echo(6, '\0');
            socket.readDatagram(echo.data(), echo.size());
            const qint32 sequence = qFromLittleEndian<qint32>(echo.constData() + 2);
            if (sequence >= 0 && sequence < PROBES && sentNs.at(sequence) >= 0) {
                earliestNs = qMin(earliestNs, clock.nsecsElapsed() - sentNs.at(sequence));
                ++echoes;
            }
        }
    };
    for (int sequence = 0; sequence < PROBES; ++sequence) {
        sentNs[sequence] = clock.nsecsElapsed();
        socket.writeDatagram(probe(3, sequence), server.address(), server.port("echo"));
        // Sends are 1.37 ms apart, so with a delay of 20 ms about 14 probes wait at the server
        // together. The wait spins and keeps reading, because sleeping would time the echoes late
        // and hide an early one.
        const qint64 next = sentNs.at(sequence) + 1370000;
        while (clock.nsecsElapsed() < next)
            readEchoes();
    }
    while (echoes < PROBES && clock.elapsed() < 3000)
        readEchoes();
    QCOMPARE(echoes, PROBES);
    QVERIFY2(earliestNs >= 20000000, qPrintable(QString::number(earliestNs / 1e6, 'f', 3)));
}

void TestEchoService::dropsTheGivenShare_data()
{
    QTest::addColumn<QString>("loss");
    QTest::addColumn<int>("expected");
    QTest::newRow("none") << QStringLiteral("0") << 250;
    QTest::newRow("10 percent") << QStringLiteral("10") << 225;
    // 2.5 percent of 250 is 6.25; six whole datagrams are dropped and 244 return.
    QTest::newRow("2.5 percent") << QStringLiteral("2.5") << 244;
    QTest::newRow("all") << QStringLiteral("100") << 0;
}

void TestEchoService::dropsTheGivenShare()
{
    QFETCH(QString, loss);
    QFETCH(int, expected);
    TestServerProcess server(
        ADDRESS, {QStringLiteral("echo")}, {QStringLiteral("--echo-loss"), loss});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));

    QList<QByteArray> echoes;
    for (int sequence = 0; sequence < 250; ++sequence) {
        socket.writeDatagram(probe(2, sequence), server.address(), server.port("echo"));
        QByteArray echo;
        while (socket.hasPendingDatagrams() && receiveDatagram(socket, &echo))
            echoes.append(echo);
    }
    echoes += drain(socket, 300);
    // An exact count holds only if the server drops by a fixed pattern; random drops would vary
    // from run to run.
    QCOMPARE(echoes.size(), expected);
    // The drops are spread over the run, not taken in one block.
    int firstHalf = 0;
    for (const QByteArray &echo : qAsConst(echoes))
        firstHalf += qFromLittleEndian<qint32>(echo.constData() + 2) < 125 ? 1 : 0;
    // With 244 echoes the first half may hold 121 to 123 of them; with 225 it must be 112 or 113.
    QVERIFY2(qAbs(2 * firstHalf - expected) <= 2, qPrintable(QString::number(firstHalf)));
}

QTEST_GUILESS_MAIN(TestEchoService)
#include "tst_echoservice.moc"
