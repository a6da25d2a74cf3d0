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

// The NAT binding service behind a NAT that keeps only `capacity` bindings: requests from
// further source ports never get an answer. Every request that gets through is answered at once.
class NatDouble : public QObject
{
public:
    explicit NatDouble(int capacity)
        : m_capacity(capacity)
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
            QByteArray request(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(request.data(), request.size(), &sender, &port);
            QCOMPARE(request.size(), NAT_MESSAGE_SIZE);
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
            m_socket.writeDatagram(request, sender, port);
        }
    }

    int m_capacity;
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
    QTest::addColumn<int>("confirmed");
    QTest::addColumn<QString>("failure");

    QTest::newRow("every binding kept") << 100 << 1000 << 100 << "";
    QTest::newRow("NAT keeps 60 of 100") << 100 << 60 << 60 << "";
    QTest::newRow("no bindings") << 0 << 1000 << 0 << "";
    // Not one answer: the run reached nothing, which is no NAT that keeps no binding.
    QTest::newRow("server silent") << 10 << 0 << 0 << "no_answer";
}

void TestNatBindingStress::bindingsKeptByTheNat()
{
    QFETCH(int, bindings);
    QFETCH(int, capacity);
    QFETCH(int, confirmed);
    QFETCH(QString, failure);

    constexpr int timeLimit = 1500;
    NatDouble server(capacity);
    const QUuid testCode = QUuid::createUuid();
    NatBindingStress test(testCode, TEST_ADDRESS, IDENTIFIER, bindings, nullptr, 0, timeLimit, 2);
    QSignalSpy finished(&test, &NatBindingStress::testFinished);
    QElapsedTimer clock;
    clock.start();
    test.testNatBindingStress();
    QVERIFY(finished.wait(timeLimit + 2000));
    const qint64 elapsed = clock.elapsed();

    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    QCOMPARE(data.value("nat_bindings_tested").toInt(), bindings);
    QCOMPARE(data.value("nat_bindings_confirmed").toInt(), confirmed);
    QCOMPARE(data.value("failure").toString(), failure);
    QCOMPARE(finished.at(0).at(3).toBool(), true);
    if (confirmed == bindings && bindings > 0)
        QVERIFY2(elapsed < timeLimit, qPrintable(QString::number(elapsed)));
    else
        QVERIFY(elapsed >= timeLimit * 9 / 10); // single-shot timers may fire a little early

    // One request of three copies per socket, every one of them this run's.
    QCOMPARE(server.requests, 3 * bindings);
    if (bindings > 0) {
        QCOMPARE(server.delays, QSet<int> {0});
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
