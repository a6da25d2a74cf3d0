#include "natbindingrequest.h"
#include "streampacket.h"
#include "testserverprocess.h"

#include <QElapsedTimer>
#include <QUdpSocket>
#include <QUuid>
#include <QtEndian>
#include <QtTest>

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.72");

QByteArray request(
    quint16 identifier, quint16 delaySeconds, quint16 type = NatBindingRequest::NAT_MESSAGE_TYPE)
{
    QByteArray bytes
        = NatBindingRequest::buildRequest(identifier, QUuid::createUuid(), delaySeconds);
    qToLittleEndian<quint16>(type, bytes.data() + NatBindingRequest::NAT_OFFSET_TYPE);
    return bytes;
}
} // namespace

class TestNatBindingService final : public QObject
{
    Q_OBJECT

private slots:
    void answersAfterTheDelay();
    void ignoresWhatIsNoRequest_data();
    void ignoresWhatIsNoRequest();
    void refusesBeyondThePendingLimit();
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
    QElapsedTimer clock;
    clock.start();
    first.writeDatagram(slow, server.address(), port);
    second.writeDatagram(quick, server.address(), port);

    QByteArray answer;
    QHostAddress sender;
    quint16 senderPort = 0;
    QVERIFY(receiveDatagram(second, &answer, 1000, &sender, &senderPort));
    QCOMPARE(answer, quick);
    QVERIFY2(clock.elapsed() < 500, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(senderPort, port);

    QVERIFY(receiveDatagram(first, &answer, 3000, &sender, &senderPort));
    QCOMPARE(answer, slow);
    QVERIFY2(clock.elapsed() >= 999 && clock.elapsed() < 1500,
        qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(sender, server.address());
    QCOMPARE(senderPort, port);
    QVERIFY(!second.hasPendingDatagrams());
}

void TestNatBindingService::ignoresWhatIsNoRequest_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("43 bytes") << request(21, 0).left(NatBindingRequest::NAT_MESSAGE_SIZE - 1);
    QTest::newRow("45 bytes") << request(21, 0) + 'x';
    QTest::newRow("wrong type") << request(21, 0, StreamPacket::STREAM_MAGIC);
    QTest::newRow("byte-swapped type") << request(21, 0, 0x1112);
    QTest::newRow("empty") << QByteArray();
}

void TestNatBindingService::ignoresWhatIsNoRequest()
{
    QFETCH(QByteArray, datagram);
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
    QVERIFY(!receiveDatagram(socket, &answer, 200));
    QTRY_VERIFY(server.output().contains("natbinding: ignored"));
}

void TestNatBindingService::refusesBeyondThePendingLimit()
{
    TestServerProcess server(ADDRESS, {QStringLiteral("natbinding")},
        {QStringLiteral("--natbinding-max-pending"), QStringLiteral("3")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QList<QByteArray> sent;
    for (quint16 identifier = 1; identifier <= 5; ++identifier) {
        sent.append(request(identifier, 1));
        socket.writeDatagram(sent.last(), server.address(), server.port("natbinding"));
    }
    // An answer due at once is never pending, so the limit does not hold it back.
    const QByteArray immediate = request(6, 0);
    socket.writeDatagram(immediate, server.address(), server.port("natbinding"));

    QList<QByteArray> answers;
    QByteArray answer;
    while (receiveDatagram(socket, &answer, 1500))
        answers.append(answer);
    QCOMPARE(answers, QList<QByteArray>({immediate, sent.at(0), sent.at(1), sent.at(2)}));
    QTRY_VERIFY(server.output().contains("natbinding: refused a request"));

    // Once the answers are out, requests are taken again.
    const QByteArray later = request(7, 0);
    socket.writeDatagram(later, server.address(), server.port("natbinding"));
    QVERIFY(receiveDatagram(socket, &answer));
    QCOMPARE(answer, later);
}

QTEST_GUILESS_MAIN(TestNatBindingService)
#include "tst_natbindingservice.moc"
