#include "natbindingtimeout.h"

#include "spawnedprogram.h"
#include "streampacket.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QHash>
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
// One "second" of requested delay lasts this long in the tests: the copies of a request, 20 ms
// apart, are a unit or two apart.
constexpr int DELAY_UNIT_MS = 20;
constexpr int ANSWER_GRACE_MS = 150;
constexpr int NO_VALUE = -100;
const QByteArray COOKIE(NAT_COOKIE_SIZE, 'c');

// The NAT binding service as seen through a NAT that forgets a binding idle for longer than
// `lifetime` units: an answer that finds the binding idle longer than that is lost. As the
// service does, it challenges a delayed request and answers the one that brings the cookie back
// after the delay from its last copy; as an older service did, without `challenge`, it answers
// every copy after the delay from that copy. From the delay `busyFrom` on it refuses as busy.
class NatDouble : public QObject
{
public:
    NatDouble(int lifetime, bool noise, bool challenge = true, int busyFrom = 1000)
        : m_lifetime(lifetime)
        , m_noise(noise)
        , m_challenge(challenge)
        , m_busyFrom(busyFrom)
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
            QByteArray datagram(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(datagram.data(), datagram.size(), &sender, &port);
            m_heard[port].start();
            const bool withCookie = datagram.size() == NAT_COOKIE_REQUEST_SIZE
                && datagram.mid(NAT_MESSAGE_SIZE) == COOKIE;
            const QByteArray request = datagram.left(NAT_MESSAGE_SIZE);
            const Message message = parseMessage(request.constData());
            if ((datagram.size() != NAT_MESSAGE_SIZE && !withCookie)
                || message.type != NAT_MESSAGE_TYPE || message.testCode.isNull()) {
                ++malformed;
                continue;
            }
            const int delay = message.delay;
            if (!delays.contains(delay)) {
                delays.append(delay);
                if (m_noise)
                    sendNoise(request, message, sender, port);
            }
            if (delay > 0 && m_challenge && !withCookie) {
                m_socket.writeDatagram(
                    buildChallenge(request.constData(), COOKIE.constData()), sender, port);
                continue;
            }
            if (delay >= m_busyFrom) {
                m_socket.writeDatagram(buildBusy(request.constData()), sender, port);
                continue;
            }
            // A further copy moves the answer of the service, not that of an older one.
            const int copy = ++m_copies[port][delay];
            QTimer::singleShot(delay * DELAY_UNIT_MS, Qt::PreciseTimer, this,
                [this, request, sender, port, delay, copy]() {
                    if (m_challenge && m_copies[port][delay] != copy)
                        return;
                    if (m_heard[port].elapsed() * 2 <= (2 * m_lifetime + 1) * DELAY_UNIT_MS)
                        m_socket.writeDatagram(request, sender, port);
                });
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
    bool m_challenge;
    int m_busyFrom;
    QUdpSocket m_socket;
    // When each client port was last heard: its binding's idle time.
    QHash<quint16, QElapsedTimer> m_heard;
    QHash<quint16, QHash<int, int>> m_copies;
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
    QTest::addColumn<bool>("challenge");
    QTest::addColumn<int>("busyFrom");
    QTest::addColumn<QList<int>>("delays");
    QTest::addColumn<int>("result");
    QTest::addColumn<QString>("failure");

    const QList<int> lostAbove16 {0, 1, 2, 4, 8, 16, 32, 24, 20, 18, 17};
    QTest::newRow("binding survives every delay")
        << 32 << false << true << 1000 << QList<int> {0, 1, 2, 4, 8, 16, 32} << 32 << "";
    QTest::newRow("binding lost above 16")
        << 16 << false << true << 1000 << lostAbove16 << 17 << "";
    // The answers to the first copies come before the delay is over since the last one: they
    // prove a shorter idle time only.
    QTest::newRow("binding lost above 16, a server without cookies")
        << 16 << false << false << 1000 << lostAbove16 << 17 << "";
    QTest::newRow("binding lost above 20, found again while bisecting")
        << 20 << false << true << 1000 << QList<int> {0, 1, 2, 4, 8, 16, 32, 24, 20, 22, 21} << 21
        << "";
    QTest::newRow("binding lost above 0")
        << 0 << false << true << 1000 << QList<int> {0, 1} << 1 << "";
    // No binding was ever seen: the run reached nothing.
    QTest::newRow("no answer at all")
        << -1 << false << true << 1000 << QList<int> {0} << 0 << "no_answer";
    QTest::newRow("foreign answers around every true one")
        << 8 << true << true << 1000 << QList<int> {0, 1, 2, 4, 8, 16, 12, 10, 9} << 9 << "";
    // What the search found so far is no finding about the line.
    QTest::newRow("server busy from 4")
        << 32 << false << true << 4 << QList<int> {0, 1, 2, 4} << NO_VALUE << "server_busy";
}

void TestNatBindingTimeout::searchForTheLifetime()
{
    QFETCH(int, lifetime);
    QFETCH(bool, noise);
    QFETCH(bool, challenge);
    QFETCH(int, busyFrom);
    QFETCH(QList<int>, delays);
    QFETCH(int, result);
    QFETCH(QString, failure);

    NatDouble server(lifetime, noise, challenge, busyFrom);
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
    QVERIFY(finished.wait(30000));

    QCOMPARE(server.delays, delays);
    QCOMPARE(server.malformed, 0);
    QCOMPARE(finished.at(0).at(0).toUuid(), test.testCode());
    QCOMPARE(finished.at(0).at(1).value<uint16_t>(), uint16_t(IDENTIFIER));
    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    QCOMPARE(data.value("nat_binding_timeout").toInt(NO_VALUE), result);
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

    // The server counts real seconds: a maximum of two keeps the run to about three, each
    // delay with its cookie round trip.
    NatBindingTimeout test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 2);
    QSignalSpy finished(&test, &NatBindingTimeout::testFinished);
    test.testNatBindingTimeout();
    QVERIFY(finished.wait(8000));
    QCOMPARE(finished.at(0).at(2).toJsonObject().value("nat_binding_timeout").toInt(), 2);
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
