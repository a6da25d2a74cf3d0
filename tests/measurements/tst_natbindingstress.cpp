#include "natbindingstress.h"

#include "natbindingtimeout.h"
#include "spawnedprogram.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

using namespace NatBinding;
using namespace NatBindingRequest;

namespace {

// A loopback address of this run's own, so that the service's fixed port is this run's alone.
const QHostAddress TEST_ADDRESS
    = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, NAT_SERVER_PORT}});
constexpr unsigned short IDENTIFIER = 913;
constexpr int NO_VALUE = -100;

const QByteArray COOKIE(NAT_COOKIE_SIZE, 'c');

// The NAT binding service behind a NAT that keeps only `capacity` bindings: requests from
// further source ports never get an answer. Every request that gets through is answered at once;
// with `challenge`, a delayed one first gets a challenge, as the service answers it, and from
// the `busyFrom`th port on, a request with the cookie gets a refusal as busy.
class NatDouble : public QObject
{
public:
    explicit NatDouble(int capacity, bool challenge = false, int busyFrom = 100000)
        : m_capacity(capacity)
        , m_challenge(challenge)
        , m_busyFrom(busyFrom)
    {
        QVERIFY(m_socket.bind(TEST_ADDRESS, NAT_SERVER_PORT));
        connect(&m_socket, &QUdpSocket::readyRead, this, &NatDouble::handleReadyRead);
    }

    QSet<quint16> ports;
    QSet<int> delays;
    QSet<QUuid> testCodes;
    QSet<int> identifiers;
    int requests = 0;

private:
    void handleReadyRead()
    {
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 port = 0;
            QByteArray datagram(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(datagram.data(), datagram.size(), &sender, &port);
            const bool withCookie = datagram.size() == NAT_COOKIE_REQUEST_SIZE;
            if (withCookie)
                QCOMPARE(datagram.mid(NAT_MESSAGE_SIZE), COOKIE);
            else
                QCOMPARE(datagram.size(), NAT_MESSAGE_SIZE);
            const QByteArray request = datagram.left(NAT_MESSAGE_SIZE);
            const Message message = parseMessage(request.constData());
            QCOMPARE(message.type, NAT_MESSAGE_TYPE);
            ++requests;
            delays.insert(message.delay);
            testCodes.insert(message.testCode);
            identifiers.insert(message.identifier);
            if (!ports.contains(port)) {
                if (ports.size() >= m_capacity)
                    continue;
                ports.insert(port);
            }
            if (m_challenge && message.delay > 0 && !withCookie)
                m_socket.writeDatagram(
                    buildChallenge(request.constData(), COOKIE.constData()), sender, port);
            else if (m_challenge && ports.size() >= m_busyFrom)
                m_socket.writeDatagram(buildBusy(request.constData()), sender, port);
            else
                m_socket.writeDatagram(request, sender, port);
        }
    }

    int m_capacity;
    bool m_challenge;
    int m_busyFrom;
    QUdpSocket m_socket;
};

} // namespace

class TestNatBindingStress final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void bindingsKeptByTheNat_data();
    void bindingsKeptByTheNat();
    void againstServer();
    void twoRunsFromOneAddress_data();
    void twoRunsFromOneAddress();
    void productionLimits();
    void socketErrorEndsTheRunOnce();
    void killFinishesAtOnceAndOnlyOnce();
};

void TestNatBindingStress::initTestCase()
{
    qRegisterMetaType<uint16_t>("uint16_t");
}

void TestNatBindingStress::bindingsKeptByTheNat_data()
{
    QTest::addColumn<int>("bindings");
    QTest::addColumn<int>("capacity");
    QTest::addColumn<bool>("challenge");
    QTest::addColumn<int>("busyFrom");
    QTest::addColumn<int>("confirmed");
    QTest::addColumn<QString>("failure");
    // Requests the server read: three copies from each socket, three more with the cookie.
    QTest::addColumn<int>("requests");

    QTest::newRow("every binding kept") << 100 << 1000 << false << 100000 << 100 << "" << 300;
    QTest::newRow("every binding kept, with cookies")
        << 100 << 1000 << true << 100000 << 100 << "" << 600;
    QTest::newRow("NAT keeps 60 of 100") << 100 << 60 << false << 100000 << 60 << "" << 300;
    QTest::newRow("NAT keeps 60 of 100, with cookies")
        << 100 << 60 << true << 100000 << 60 << "" << 300 + 3 * 60;
    QTest::newRow("no bindings") << 0 << 1000 << false << 100000 << 0 << "" << 0;
    // Not one answer: the run reached nothing, which is no NAT that keeps no binding.
    QTest::newRow("server silent") << 10 << 0 << false << 100000 << 0 << "no_answer" << 30;
    // Bindings the server refused would read as bindings the NAT lost: no count at all.
    QTest::newRow("server busy from the 30th binding")
        << 100 << 1000 << true << 30 << NO_VALUE << "server_busy" << -1;
}

void TestNatBindingStress::bindingsKeptByTheNat()
{
    QFETCH(int, bindings);
    QFETCH(int, capacity);
    QFETCH(bool, challenge);
    QFETCH(int, busyFrom);
    QFETCH(int, confirmed);
    QFETCH(QString, failure);
    QFETCH(int, requests);

    constexpr int timeLimit = 1500;
    // A server that challenges does so for a delayed request only.
    const int answerDelay = challenge ? 1 : 0;
    NatDouble server(capacity, challenge, busyFrom);
    const QUuid testCode = QUuid::createUuid();
    NatBindingStress test(
        testCode, TEST_ADDRESS, IDENTIFIER, bindings, nullptr, answerDelay, timeLimit, 2);
    QSignalSpy finished(&test, &NatBindingStress::testFinished);
    QElapsedTimer clock;
    clock.start();
    test.testNatBindingStress();
    QVERIFY(finished.wait(timeLimit + 2000));
    const qint64 elapsed = clock.elapsed();

    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    QCOMPARE(data.value("nat_bindings_tested").toInt(), bindings);
    QCOMPARE(data.value("nat_bindings_confirmed").toInt(NO_VALUE), confirmed);
    QCOMPARE(data.value("failure").toString(), failure);
    QCOMPARE(finished.at(0).at(3).toBool(), true);
    if ((confirmed == bindings && bindings > 0) || failure == QLatin1String("server_busy"))
        QVERIFY2(elapsed < timeLimit, qPrintable(QString::number(elapsed)));
    else
        QVERIFY(elapsed >= timeLimit * 9 / 10); // single-shot timers may fire a little early

    if (requests >= 0)
        QCOMPARE(server.requests, requests);
    if (bindings > 0) {
        QCOMPARE(server.delays, QSet<int> {answerDelay});
        QCOMPARE(server.testCodes, QSet<QUuid> {testCode});
        QCOMPARE(server.identifiers, QSet<int> {IDENTIFIER});
    }
    QVERIFY(!test.findChild<QTimer *>("finishTimer")->isActive());
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 1);
}

void TestNatBindingStress::againstServer()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("natbinding")});
    QVERIFY(server.start("pelm-testserver: ready"));

    // Production spacing; the server waits one real second before it answers.
    NatBindingStress test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 20, nullptr, 1, 6000);
    QSignalSpy finished(&test, &NatBindingStress::testFinished);
    QElapsedTimer clock;
    clock.start();
    test.testNatBindingStress();
    QVERIFY(finished.wait(8000));
    QVERIFY(clock.elapsed() >= 1000);
    QVERIFY(clock.elapsed() < 6000);
    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    QCOMPARE(data.value("nat_bindings_tested").toInt(), 20);
    QCOMPARE(data.value("nat_bindings_confirmed").toInt(), 20);
}

void TestNatBindingStress::twoRunsFromOneAddress_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<bool>("bothTruthful");
    // Two computers behind one home router, or two homes behind one carrier-grade NAT.
    QTest::newRow("the service's limits") << QStringList() << true;
    QTest::newRow("room for one run and a half")
        << QStringList {QStringLiteral("--natbinding-max-pending"), QStringLiteral("450")} << false;
}

void TestNatBindingStress::twoRunsFromOneAddress()
{
    QFETCH(QStringList, arguments);
    QFETCH(bool, bothTruthful);
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        QStringList {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("natbinding")}
            + arguments);
    QVERIFY(server.start("pelm-testserver: ready"));

    NatBindingStress first(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 100, nullptr, 1, 6000, 5);
    NatBindingStress second(
        QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER + 1, 100, nullptr, 1, 6000, 5);
    QSignalSpy firstFinished(&first, &NatBindingStress::testFinished);
    QSignalSpy secondFinished(&second, &NatBindingStress::testFinished);
    first.testNatBindingStress();
    second.testNatBindingStress();
    QTRY_VERIFY_WITH_TIMEOUT(firstFinished.count() == 1 && secondFinished.count() == 1, 8000);

    // Each run tells the truth about the NAT (there is none: every binding kept) or that the
    // server was busy, never a count of the bindings the server did not hold.
    int busy = 0;
    for (const QSignalSpy *finished : {&firstFinished, &secondFinished}) {
        const QJsonObject data = finished->at(0).at(2).toJsonObject();
        QCOMPARE(finished->at(0).at(3).toBool(), true);
        if (data.value("failure").toString() == QLatin1String("server_busy")) {
            ++busy;
            QVERIFY(!data.contains("nat_bindings_confirmed"));
        } else {
            QVERIFY2(!data.contains("failure"), qPrintable(data.value("failure").toString()));
            QCOMPARE(data.value("nat_bindings_confirmed").toInt(), 100);
        }
    }
    if (bothTruthful)
        QCOMPARE(busy, 0);
    else
        QVERIFY(busy >= 1);
}

void TestNatBindingStress::productionLimits()
{
    QCOMPARE(NatBindingStress::answerDelayFor(100), 8);
    QCOMPARE(NatBindingStress::timeLimitFor(100), 16000);
    QCOMPARE(NatBindingStress::timeLimitFor(0), 10000);
    NatBindingStress test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 100);
    QCOMPARE(test.findChild<QTimer *>("finishTimer")->interval(), 16000);
    QCOMPARE(test.findChild<QTimer *>("finishTimer")->timerType(), Qt::PreciseTimer);
}

void TestNatBindingStress::socketErrorEndsTheRunOnce()
{
    // Nothing listens: every socket brings back a refusal, the run ends once.
    NatBindingStress test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 10, nullptr, 0, 5000, 2);
    QSignalSpy finished(&test, &NatBindingStress::testFinished);
    test.testNatBindingStress();
    QVERIFY(finished.wait(2000));
    QCOMPARE(finished.at(0).at(3).toBool(), true);
    QCOMPARE(finished.at(0).at(2).toJsonObject().value("nat_bindings_confirmed").toInt(), 0);
    QCOMPARE(finished.at(0).at(2).toJsonObject().value("failure").toString(), "refused");
    // The other sockets' refusals arrive meanwhile and must not end the run again.
    QVERIFY(!finished.wait(200));
}

void TestNatBindingStress::killFinishesAtOnceAndOnlyOnce()
{
    NatDouble server(0);
    NatBindingStress test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 10, nullptr, 0, 5000, 2);
    QSignalSpy finished(&test, &NatBindingStress::testFinished);
    test.testNatBindingStress();
    QTRY_VERIFY(server.requests > 0);

    test.kill();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toUuid(), test.testCode());
    QCOMPARE(finished.at(0).at(1).value<uint16_t>(), uint16_t(IDENTIFIER));
    QVERIFY(finished.at(0).at(2).toJsonObject().isEmpty());
    QCOMPARE(finished.at(0).at(3).toBool(), false);
    QVERIFY(!test.findChild<QTimer *>("finishTimer")->isActive());
    QMetaObject::invokeMethod(&test, "handleNatBindingStressTestFinished");
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(TestNatBindingStress)
#include "tst_natbindingstress.moc"
