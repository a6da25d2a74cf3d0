#include "natbindingtimeout.h"

#include "spawnedprogram.h"
#include "streampacket.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

using namespace NatBinding;
using namespace NatBindingRequest;

namespace {

// A loopback address of this run's own, so that the service's fixed port is this run's alone.
const QHostAddress TEST_ADDRESS
    = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, NAT_SERVER_PORT}});
constexpr unsigned short IDENTIFIER = 812;
// One "second" of requested delay lasts this long in the tests.
constexpr int DELAY_UNIT_MS = 10;
constexpr int ANSWER_GRACE_MS = 150;

// The NAT binding service as seen through a NAT that forgets a binding idle for longer than
// `lifetime` units: requests asking for a longer delay go unanswered.
class NatDouble : public QObject
{
public:
    NatDouble(int lifetime, bool noise)
        : m_lifetime(lifetime)
        , m_noise(noise)
    {
        QVERIFY(m_socket.bind(TEST_ADDRESS, NAT_SERVER_PORT));
        connect(&m_socket, &QUdpSocket::readyRead, this, &NatDouble::handleReadyRead);
    }

    // Delays in the order they were first asked for.
    QList<int> delays;
    int malformed = 0;

private:
    void handleReadyRead()
    {
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 port = 0;
            QByteArray request(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(request.data(), request.size(), &sender, &port);
            if (request.size() != NAT_MESSAGE_SIZE) {
                ++malformed;
                continue;
            }
            const Message message = parseMessage(request.constData());
            if (message.type != NAT_MESSAGE_TYPE || message.testCode.isNull()) {
                ++malformed;
                continue;
            }
            const int delay = message.delay;
            if (!delays.contains(delay)) {
                delays.append(delay);
                if (m_noise)
                    sendNoise(request, message, sender, port);
            }
            if (delay > m_lifetime)
                continue;
            QTimer::singleShot(delay * DELAY_UNIT_MS, this,
                [this, request, sender, port]() { m_socket.writeDatagram(request, sender, port); });
        }
    }

    // Answers that are not this run's: another test code, another identifier, another type (the
    // stream protocol's), a datagram one byte too long.
    void sendNoise(
        const QByteArray &request, const Message &message, const QHostAddress &sender, quint16 port)
    {
        const QByteArray foreignCode
            = buildRequest(message.identifier, QUuid::createUuid(), message.delay);
        const QByteArray foreignIdentifier
            = buildRequest(IDENTIFIER + 1, message.testCode, message.delay);
        QByteArray foreignType = request;
        qToLittleEndian<quint16>(StreamPacket::STREAM_MAGIC, foreignType.data() + NAT_OFFSET_TYPE);
        for (const QByteArray &datagram :
            {foreignCode, foreignIdentifier, foreignType, request + QByteArray(1, '\0')})
            m_socket.writeDatagram(datagram, sender, port);
    }

    int m_lifetime;
    bool m_noise;
    QUdpSocket m_socket;
};

} // namespace

class TestNatBindingTimeout final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void searchForTheLifetime_data();
    void searchForTheLifetime();
    void againstServer();
    void socketErrorReportsMinusOne();
    void killFinishesAtOnceAndOnlyOnce();
};

void TestNatBindingTimeout::initTestCase()
{
    qRegisterMetaType<uint16_t>("uint16_t");
}

void TestNatBindingTimeout::searchForTheLifetime_data()
{
    QTest::addColumn<int>("lifetime");
    QTest::addColumn<bool>("noise");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("failure");

    QTest::newRow("binding survives every delay")
        << 32 << false << QList<int> {0, 1, 2, 4, 8, 16, 32} << 32 << "";
    QTest::newRow("binding lost above 16")
        << 16 << false << QList<int> {0, 1, 2, 4, 8, 16, 32, 24, 20, 18, 17} << 17 << "";
    QTest::newRow("binding lost above 20, found again while bisecting")
        << 20 << false << QList<int> {0, 1, 2, 4, 8, 16, 32, 24, 20, 22, 21} << 21 << "";
    QTest::newRow("binding lost above 0") << 0 << false << QList<int> {0, 1} << 1 << "";
    // No binding was ever seen: the run reached nothing.
    QTest::newRow("no answer at all") << -1 << false << QList<int> {0} << 0 << "no_answer";
    QTest::newRow("foreign answers around every true one")
        << 8 << true << QList<int> {0, 1, 2, 4, 8, 16, 12, 10, 9} << 9 << "";
}

void TestNatBindingTimeout::searchForTheLifetime()
{
    QFETCH(int, lifetime);
    QFETCH(bool, noise);
    QFETCH(QList<int>, delays);
    QFETCH(int, result);
    QFETCH(QString, failure);

    NatDouble server(lifetime, noise);
    if (noise) {
        QTest::ignoreMessage(QtDebugMsg, "Error: Received wrong test identifier");
        QTest::ignoreMessage(QtDebugMsg,
            QRegularExpression(
                "^Error: Received wrong test code or identifier\\. Expected \\(\\{"));
        QTest::ignoreMessage(
            QtDebugMsg, "Error: Wrong size datagram received. Received: 45 bytes.");
    }
    NatBindingTimeout test(
        QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 32, nullptr, DELAY_UNIT_MS, ANSWER_GRACE_MS);
    QSignalSpy finished(&test, &NatBindingTimeout::testFinished);
    test.testNatBindingTimeout();
    QVERIFY(finished.wait(20000));

    QCOMPARE(server.delays, delays);
    QCOMPARE(server.malformed, 0);
    QCOMPARE(finished.at(0).at(0).toUuid(), test.testCode());
    QCOMPARE(finished.at(0).at(1).value<uint16_t>(), uint16_t(IDENTIFIER));
    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    QCOMPARE(data.value("nat_binding_timeout").toInt(), result);
    QCOMPARE(data.value("failure").toString(), failure);
    QCOMPARE(finished.at(0).at(3).toBool(), true);
    // The search is over: no timer may take it up again.
    QVERIFY(!test.findChild<QTimer *>("intervalTimer")->isActive());
    QVERIFY(test.findChildren<QTimer *>("requestTimer").isEmpty()
        || !test.findChild<QTimer *>("requestTimer")->isActive());
    QCOMPARE(finished.count(), 1);
}

void TestNatBindingTimeout::againstServer()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("natbinding")});
    QVERIFY(server.start("pelm-testserver: ready"));

    // The server counts real seconds: a maximum of one keeps the run to about a second.
    NatBindingTimeout test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 1);
    QSignalSpy finished(&test, &NatBindingTimeout::testFinished);
    test.testNatBindingTimeout();
    QVERIFY(finished.wait(5000));
    QCOMPARE(finished.at(0).at(2).toJsonObject().value("nat_binding_timeout").toInt(), 1);
    QCOMPARE(finished.at(0).at(3).toBool(), true);
}

void TestNatBindingTimeout::socketErrorReportsMinusOne()
{
    // Nothing listens: the first request brings back a refusal.
    NatBindingTimeout test(
        QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 32, nullptr, DELAY_UNIT_MS, ANSWER_GRACE_MS);
    QSignalSpy finished(&test, &NatBindingTimeout::testFinished);
    test.testNatBindingTimeout();
    QVERIFY(finished.wait(2000));
    QCOMPARE(finished.at(0).at(2).toJsonObject().value("nat_binding_timeout").toInt(), -1);
    QCOMPARE(finished.at(0).at(2).toJsonObject().value("failure").toString(), "refused");
    QCOMPARE(finished.at(0).at(3).toBool(), true);
    QVERIFY(!test.findChild<QTimer *>("intervalTimer")->isActive());
    // Delay and grace are the measurement: a coarse timer may end them a twentieth early.
    QCOMPARE(test.findChild<QTimer *>("intervalTimer")->timerType(), Qt::PreciseTimer);
}

void TestNatBindingTimeout::killFinishesAtOnceAndOnlyOnce()
{
    NatDouble server(-1, false);
    NatBindingTimeout test(
        QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 32, nullptr, DELAY_UNIT_MS, ANSWER_GRACE_MS);
    QSignalSpy finished(&test, &NatBindingTimeout::testFinished);
    test.testNatBindingTimeout();
    QTRY_VERIFY(!server.delays.isEmpty());

    test.kill();
    QCOMPARE(finished.count(), 1);
    QVERIFY(finished.at(0).at(2).toJsonObject().isEmpty());
    QCOMPARE(finished.at(0).at(3).toBool(), false);
    QVERIFY(!test.findChild<QTimer *>("intervalTimer")->isActive());

    // An expiry after the kill would otherwise post a second finish.
    QMetaObject::invokeMethod(&test, "handleIntervalTimeout");
    QMetaObject::invokeMethod(&test, "handleNatBindingTimeoutTestFinished");
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(TestNatBindingTimeout)
#include "tst_natbindingtimeout.moc"
