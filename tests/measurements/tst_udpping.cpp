/*
 * Checks the UDP ping measurement over real loopback sockets, comparing the JSON it posts with
 * what arrived at the other end. Two kinds of peer answer it: an echo socket inside the test, made
 * per case on a port the system picks, and two spawned echo servers that initTestCase starts,
 * againstServer uses and cleanupTestCase deletes. The inside socket and the ping share one thread,
 * so echoes flow only while a wait spins the event loop. Cases that just need the outcome go
 * through runToEnd; those about the moment or the number of finishes watch testFinished with a
 * spy.
 */
#include "udpping.h"

#include "spawnedprogram.h"
#include "testrun.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

namespace {

constexpr quint16 SERVER_PORT = 5061;
constexpr quint16 LOSSY_SERVER_PORT = 15061;
// A loopback address of this run's own, so that the fixed ports are this run's alone.
const QHostAddress TEST_ADDRESS = TestSupport::freeLoopbackAddress(
    {{QAbstractSocket::UdpSocket, SERVER_PORT}, {QAbstractSocket::UdpSocket, LOSSY_SERVER_PORT}});
constexpr unsigned short IDENTIFIER = 4711;

// An echo service in the test, for answers a real server never gives.
class EchoDouble : public QObject
{
public:
    // The two faulty modes alter just probe 2, so a run of five still has four good echoes to
    // count. Silent records what it gets and sends nothing back.
    enum Mode { Echo, Silent, ForeignIdentifier, SevenBytes };

    // Port 0 lets the system choose a free port, which port() then hands to the ping under test.
    explicit EchoDouble(Mode mode)
        : m_mode(mode)
    {
        QVERIFY(m_socket.bind(TEST_ADDRESS, 0));
        connect(&m_socket, &QUdpSocket::readyRead, this, &EchoDouble::handleReadyRead);
    }

    quint16 port() const { return m_socket.localPort(); }
    // Probes in order of arrival, stored before a fault is put into the answer, so they show what
    // the ping itself sent.
    QList<QByteArray> received;

private:
    void handleReadyRead()
    {
        // Drained to the end, because QUdpSocket does not signal readyRead again while an earlier
        // datagram is left unread.
        while (m_socket.hasPendingDatagrams()) {
            QHostAddress sender;
            quint16 senderPort = 0;
            QByteArray datagram(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(datagram.data(), datagram.size(), &sender, &senderPort);
            received.append(datagram);
            // The probe numbered 2 gets the faulty answer; the others their echo.
            const bool faulty
                = datagram.size() == 6 && qFromLittleEndian<qint32>(datagram.constData() + 2) == 2;
            switch (m_mode) {
            case Silent:
                // Goes on with the while loop and so skips the write below; a break would leave
                // just the switch and send the echo.
                continue;
            case ForeignIdentifier:
                // 4711 becomes 4712 in the first two bytes, while the probe number in the four
                // bytes after them stays 2.
                if (faulty)
                    qToLittleEndian<quint16>(IDENTIFIER + 1, datagram.data());
                break;
            case SevenBytes:
                // The six bytes stay intact and a seventh follows, so the length alone makes this
                // answer wrong.
                if (faulty)
                    datagram.append('\0');
                break;
            case Echo:
                break;
            }
            m_socket.writeDatagram(datagram, sender, senderPort);
        }
    }

    Mode m_mode;
    QUdpSocket m_socket;
};

using TestSupport::Outcome;

// Runs the ping until testFinished or the timeout and returns success flag, JSON and elapsed time.
// The timeout has to exceed the probes' total time plus the final wait of the case.
Outcome runToEnd(UDPPing &ping, int timeoutMs = 5000)
{
    return TestSupport::runToEnd(
        ping, &UDPPing::testFinished, [&ping] { return ping.run(); }, timeoutMs);
}

} // namespace

class TestUdpPing final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void answersOfTheDouble_data();
    void answersOfTheDouble();
    void againstServer_data();
    void againstServer();
    void nothingSentIsUnreachable();
    void socketErrorEndsWithWhatWasMeasured();
    void killFinishesAtOnceAndOnlyOnce();

private:
    // Null until initTestCase reaches them, so cleanupTestCase can delete both even if the first
    // start failed.
    TestSupport::SpawnedProgram *m_server = nullptr;
    TestSupport::SpawnedProgram *m_lossyServer = nullptr;
};

void TestUdpPing::initTestCase()
{
    // Lets QSignalSpy keep the identifier argument of testFinished in a QVariant, from which
    // value<uint16_t>() reads it back.
    qRegisterMetaType<uint16_t>("uint16_t");
    const QString address = TEST_ADDRESS.toString();
    m_server = new TestSupport::SpawnedProgram(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), address, QStringLiteral("--only"), QStringLiteral("echo"),
            QStringLiteral("--echo-port"), QString::number(SERVER_PORT)});
    QVERIFY(m_server->start("pelm-testserver: ready"));
    // The second server holds echoes back 25 ms and drops half of them; it needs its own port
    // because both servers run for the whole test program.
    m_lossyServer = new TestSupport::SpawnedProgram(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), address, QStringLiteral("--only"), QStringLiteral("echo"),
            QStringLiteral("--echo-port"), QString::number(LOSSY_SERVER_PORT),
            QStringLiteral("--echo-delay"), QStringLiteral("25"), QStringLiteral("--echo-loss"),
            QStringLiteral("50")});
    QVERIFY(m_lossyServer->start("pelm-testserver: ready"));
}

void TestUdpPing::cleanupTestCase()
{
    delete m_server;
    delete m_lossyServer;
}

void TestUdpPing::answersOfTheDouble_data()
{
    // The mode travels as int and is cast back in the test, which spares the enum a metatype
    // registration.
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("received");
    QTest::addColumn<QString>("expectedLog");
    QTest::addColumn<QString>("failure");

    QTest::newRow("all echoes") << int(EchoDouble::Echo) << 5 << 5 << QString() << "";
    QTest::newRow("one probe") << int(EchoDouble::Echo) << 1 << 1 << QString() << "";
    QTest::newRow("foreign identifier") << int(EchoDouble::ForeignIdentifier) << 5 << 4
                                        << QStringLiteral("Received wrong identifier") << "";
    QTest::newRow("seven-byte answer")
        << int(EchoDouble::SevenBytes) << 5 << 4
        << QStringLiteral("Error: Wrong size datagram received.") << "";
    // Posted with the reason: a silent echo service is no line that lost everything.
    QTest::newRow("no echo") << int(EchoDouble::Silent) << 5 << 0
                             << QStringLiteral("UDP ping: the echo service was not reached: "
                                               "no_answer")
                             << "no_answer";
}

void TestUdpPing::answersOfTheDouble()
{
    QFETCH(int, mode);
    QFETCH(int, count);
    QFETCH(int, received);
    QFETCH(QString, expectedLog);
    QFETCH(QString, failure);

    // Five probes 10 ms apart are out after about 50 ms, so the 400 ms final wait clearly
    // separates a run that waited from one that ended early.
    constexpr int interval = 10;
    constexpr int finalWait = 400;
    EchoDouble server {EchoDouble::Mode(mode)};
    UDPPing ping(
        QUuid::createUuid(), TEST_ADDRESS, server.port(), count, interval, IDENTIFIER, finalWait);
    // Also an expectation: Qt Test fails the case if an ignored message does not turn up.
    if (!expectedLog.isEmpty())
        QTest::ignoreMessage(QtDebugMsg, qPrintable(expectedLog));

    const Outcome outcome = runToEnd(ping);
    QVERIFY(outcome.success);
    const QJsonObject &data = outcome.data;
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    QCOMPARE(data.value("port").toInt(), int(server.port()));
    QCOMPARE(data.value("transmitted_count").toInt(), count);
    QCOMPARE(data.value("received_count").toInt(), received);
    // The expected ratio takes the same path through float: one lost of five is 0.2f, which
    // widened to double differs from 0.2 by more than QCOMPARE tolerates.
    QCOMPARE(data.value("loss_ratio").toDouble(), double(float(count - received) / float(count)));
    QCOMPARE(data.value("failure").toString(), failure);

    // Every probe on the wire: 6 bytes, the run's identifier, numbered from 0.
    QCOMPARE(server.received.size(), count);
    // Bytes 0 and 1 hold the identifier, bytes 2 to 5 the probe number, both little-endian.
    for (int i = 0; i < count; ++i) {
        const QByteArray &probe = server.received.at(i);
        QCOMPARE(probe.size(), 6);
        QCOMPARE(qFromLittleEndian<quint16>(probe.constData()), quint16(IDENTIFIER));
        QCOMPARE(qFromLittleEndian<qint32>(probe.constData() + 2), qint32(i));
    }

    // For five probes the bound is 5 * 10 + 200 = 250 ms when complete, and at least 360 ms when
    // an answer is missing.
    if (received == count) {
        // Complete: finished at the last echo, long before the final wait is over.
        QVERIFY2(outcome.elapsedMs < count * interval + finalWait / 2,
            qPrintable(QString::number(outcome.elapsedMs)));
    } else {
        // Single-shot timers may fire up to a twentieth early.
        QVERIFY(outcome.elapsedMs >= finalWait * 9 / 10);
    }
    if (received == 0) {
        for (const char *key : {"rtt_min", "rtt_avg", "rtt_max", "rtt_stddev"})
            QCOMPARE(data.value(key).toDouble(), 0.0);
    } else {
        QVERIFY(data.value("rtt_min").toInt() >= 0);
        QVERIFY(data.value("rtt_min").toInt() <= data.value("rtt_avg").toDouble());
        QVERIFY(data.value("rtt_avg").toDouble() <= data.value("rtt_max").toInt());
    }
    // A single round trip has no spread, so the deviation must be zero and not a division by zero.
    if (received == 1)
        QCOMPARE(data.value("rtt_stddev").toDouble(), 0.0);
}

void TestUdpPing::againstServer_data()
{
    QTest::addColumn<quint16>("port");
    QTest::addColumn<bool>("lossy");

    QTest::newRow("every probe echoed") << SERVER_PORT << false;
    QTest::newRow("half lost, 25 ms late") << LOSSY_SERVER_PORT << true;
}

void TestUdpPing::againstServer()
{
    QFETCH(quint16, port);
    QFETCH(bool, lossy);

    // The 40 probes take about 200 ms. Without loss the run must end within 1000 ms, half the
    // final wait, which shows that the last echo ended it.
    constexpr int count = 40;
    constexpr int finalWait = 2000;
    UDPPing ping(QUuid::createUuid(), TEST_ADDRESS, port, count, 5, IDENTIFIER, finalWait);
    const Outcome outcome = runToEnd(ping);
    QVERIFY(outcome.success);
    const QJsonObject &data = outcome.data;
    QCOMPARE(data.value("transmitted_count").toInt(), count);
    const int received = data.value("received_count").toInt();
    QCOMPARE(data.value("loss_ratio").toDouble(), double(float(count - received) / float(count)));
    if (!lossy) {
        QCOMPARE(received, count);
        QCOMPARE(data.value("loss_ratio").toDouble(), 0.0);
        QVERIFY(outcome.elapsedMs < finalWait / 2);
    } else {
        // How many get through is left open; the row just requires that some echoes came and some
        // were lost.
        QVERIFY2(received > 0 && received < count, qPrintable(QString::number(received)));
        // Whole milliseconds on both clocks: an echo held 25 ms may measure 24.
        QVERIFY2(data.value("rtt_min").toInt() >= 24, qPrintable(QJsonDocument(data).toJson()));
        QVERIFY(data.value("rtt_stddev").toDouble() >= 0.0);
    }
}

void TestUdpPing::nothingSentIsUnreachable()
{
    EchoDouble server(EchoDouble::Echo);
    // With a minute between probes none is due while the test runs, so the transmitted count stays
    // at zero.
    UDPPing ping(QUuid::createUuid(), TEST_ADDRESS, server.port(), 250, 60000, IDENTIFIER, 5000);
    // A coarse timer may be off by five percent, which would be 250 ms on this 5000 ms wait.
    QCOMPARE(ping.findChild<QTimer *>("finalTimer")->timerType(), Qt::PreciseTimer);
    QSignalSpy finished(&ping, &UDPPing::testFinished);
    QVERIFY(ping.run());
    // The run ends (as by a socket error) before its first probe is due.
    QTest::ignoreMessage(QtDebugMsg, "UDP ping: the echo service was not reached: unreachable");
    // Called by name through the meta-object. The wait below succeeds only for a signal emitted
    // after it begins, so this finish has to be reported from the event loop and not inside the
    // call.
    QMetaObject::invokeMethod(&ping, "handleUDPPingFinished");
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.count(), 1);
    // No loss and no round trip to speak of: posted with its reason, not as a loss-free link.
    QCOMPARE(finished.at(0).at(3).toBool(), true);
    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    QCOMPARE(data.value("failure").toString(), "unreachable");
    QCOMPARE(data.value("transmitted_count").toInt(), 0);
    QCOMPARE(data.value("received_count").toInt(), 0);
    QVERIFY(QJsonDocument(data).toJson(QJsonDocument::Compact).contains("\"loss_ratio\":null"));
    QCOMPARE(data.value("rtt_avg").toDouble(), 0.0);
}

void TestUdpPing::socketErrorEndsWithWhatWasMeasured()
{
    // Nothing listens on this port: the first probe brings back a refusal.
    QUdpSocket placeholder;
    // Binding and closing again yields a port number that was free a moment ago, so that nobody
    // answers there.
    QVERIFY(placeholder.bind(TEST_ADDRESS, 0));
    const quint16 closedPort = placeholder.localPort();
    placeholder.close();

    UDPPing ping(QUuid::createUuid(), TEST_ADDRESS, closedPort, 10, 10, IDENTIFIER, 5000);
    QTest::ignoreMessage(QtDebugMsg, "Socket Error QAbstractSocket::ConnectionRefusedError");
    QTest::ignoreMessage(QtDebugMsg, "UDP ping: the echo service was not reached: refused");
    const Outcome outcome = runToEnd(ping);
    QVERIFY(outcome.success);
    // Far below the 5000 ms final wait, so it was the socket error that ended the run.
    QVERIFY(outcome.elapsedMs < 1000);
    // At least one, because further probes may leave before the refusal of the first is read.
    QVERIFY(outcome.data.value("transmitted_count").toInt() >= 1);
    QCOMPARE(outcome.data.value("received_count").toInt(), 0);
    QCOMPARE(outcome.data.value("failure").toString(), "refused");
    // The timers are found by object name, so renaming them in the ping breaks these checks.
    QVERIFY(!ping.findChild<QTimer *>("probeTimer")->isActive());
    QVERIFY(!ping.findChild<QTimer *>("finalTimer")->isActive());
}

void TestUdpPing::killFinishesAtOnceAndOnlyOnce()
{
    EchoDouble server(EchoDouble::Silent);
    // 250 probes at 10 ms take 2.5 s, so the kill strikes while probes are still being sent.
    UDPPing ping(QUuid::createUuid(), TEST_ADDRESS, server.port(), 250, 10, IDENTIFIER, 5000);
    QSignalSpy finished(&ping, &UDPPing::testFinished);
    QVERIFY(ping.run());
    QTRY_VERIFY(!server.received.isEmpty());

    ping.kill();
    // Checked without spinning the event loop: kill() must emit before it returns. The signal
    // carries test code, identifier, JSON and success flag, here with empty JSON and false.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toUuid(), ping.testCode());
    QCOMPARE(finished.at(0).at(1).value<uint16_t>(), uint16_t(IDENTIFIER));
    QVERIFY(finished.at(0).at(2).toJsonObject().isEmpty());
    QCOMPARE(finished.at(0).at(3).toBool(), false);
    QVERIFY(!ping.findChild<QTimer *>("probeTimer")->isActive());

    // Whatever else reaches the finish afterwards, the run has reported its end.
    QMetaObject::invokeMethod(&ping, "handleUDPPingFinished");
    ping.kill();
    QCOMPARE(finished.count(), 1);
}

// A core application is enough, but it is needed: timers and sockets work through its event loop.
QTEST_GUILESS_MAIN(TestUdpPing)
#include "tst_udpping.moc"
