/*
 * Runs the reverse traceroute client against TCP servers on loopback whose answers are known
 * beforehand, and once against the spawned pelm-testserver. A test starts its server on a free
 * port, passes that port to ReverseTraceroute, puts a spy on testFinished and calls run(). The
 * signal carries the test code, the JSON report and a success flag, and the checks read all
 * results from there. Servers inside the test share its thread, so they answer only while the
 * spy's wait() turns the event loop. Tests with such a server then wait another 300 ms to show
 * that no second signal follows.
 */
#include "reversetraceroute.h"

#include "reversetraceroutewire.h"
#include "spawnedprogram.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QMap>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <cstring>

// This executable's own loopback addresses: one for pelm-testserver, one for the server below.
// Both listen on a free port, so that no listener on the service's real port can get in the way.
static const QHostAddress RT_TESTSERVER_ADDRESS(QStringLiteral("127.0.96.1"));
static const QHostAddress RT_SCRIPTED_ADDRESS(QStringLiteral("127.0.96.2"));
// Nothing connects to this address; it is only written into answers. The rows of
// pathFromAnswers_data() spell it out as text, so both have to change together.
static const QHostAddress RT_TARGET(QStringLiteral("10.9.9.9"));

using namespace ReverseTracerouteWire;

namespace {

// A reverse traceroute server with a made-up path: hop n is router 10.0.0.n with a round trip of
// n * 1000 + 7, the hop given as the target's is the target, and so is every hop behind it.
// Hops outside `answered` get their connection closed, as a server does for an unanswered hop.
class ScriptedServer : public QObject
{
public:
    // Hops count from 1, so 0 as targetHop means that no hop is the target, and 0 as delayedHop
    // that no answer is held back.
    ScriptedServer(const QList<int> &answered, int targetHop, int delayedHop, int delayMs)
        : m_answered(answered)
        , m_targetHop(targetHop)
        , m_delayedHop(delayedHop)
        , m_delayMs(delayMs)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            // Takes all connections that are waiting; nextPendingConnection() returns null when
            // none is left. The sockets remain children of m_server and are deleted with it.
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { answer(socket); });
            }
        });
    }

    // Port 0 lets the system choose a free port, so port() has a useful value only after this has
    // succeeded.
    bool listen() { return m_server.listen(RT_SCRIPTED_ADDRESS, 0); }
    quint16 port() const { return m_server.serverPort(); }
    // Keyed by hop: a second request for the same hop would replace the first.
    QMap<int, QByteArray> requests() const { return m_requests; }

    static QHostAddress node(int hop, int targetHop)
    {
        if (targetHop > 0 && hop >= targetHop)
            return RT_TARGET;
        return QHostAddress(QStringLiteral("10.0.0.%1").arg(hop));
    }

private:
    void answer(QTcpSocket *socket)
    {
        // TCP may deliver a request in pieces. A short one stays in the socket's buffer, and the
        // next readyRead looks again.
        if (socket->bytesAvailable() < REVERSE_REQUEST_SIZE)
            return;
        const QByteArray request = socket->read(REVERSE_REQUEST_SIZE);
        const int hop = requestedHop(request);
        // Recorded before the check for unanswered hops, so that the requests of those hops can be
        // compared too.
        m_requests.insert(hop, request);
        if (!m_answered.contains(hop)) {
            socket->close();
            return;
        }
        // The bytes the agent does not read are no zeros, so that reading one would show.
        uchar answer[REVERSE_ANSWER_SIZE];
        std::memset(answer, 0x5a, sizeof answer);
        // Has to follow the memset, which would otherwise wipe the fields. Hop 3 carries the round
        // trip 3007, a value that tells in the report which hop it came from.
        writeAnswerFields(answer,
            {node(hop, m_targetHop).toIPv4Address(), RT_TARGET.toIPv4Address(), hop * 1000 + 7});
        // A copy of the bytes, because the delayed write runs after the local array is gone.
        const QByteArray message(reinterpret_cast<const char *>(answer), sizeof answer);
        // The socket is the timer's context object: if it is deleted before the delay is over, the
        // write is dropped with it.
        if (hop == m_delayedHop)
            QTimer::singleShot(m_delayMs, socket, [socket, message] { socket->write(message); });
        else
            socket->write(message);
    }

    QTcpServer m_server;
    QList<int> m_answered;
    int m_targetHop;
    int m_delayedHop;
    int m_delayMs;
    QMap<int, QByteArray> m_requests;
};

// Both ends are included, so hops(4, 30) has 27 numbers; a `from` above `to` gives an empty list.
QList<int> hops(int from, int to)
{
    QList<int> numbers;
    for (int hop = from; hop <= to; ++hop)
        numbers.append(hop);
    return numbers;
}

} // namespace

// QTest runs the private slots as tests, and a slot ending in _data supplies the rows for the slot
// of the same name without that ending.
class TestReverseTraceroute final : public QObject
{
    Q_OBJECT

private slots:
    void pathFromAnswers_data();
    void pathFromAnswers();
    void serverNotReached_data();
    void serverNotReached();
    void killReportsNothing();
    void busyServerGivesNoPath();
    void oneHopPathOnLoopback();
};

// `early` says whether the run must end before its time limit. `nodesCount` is the target's hop,
// or 30 where no hop is the target. `target` is empty only where no answer arrives that could name
// it.
void TestReverseTraceroute::pathFromAnswers_data()
{
    QTest::addColumn<QList<int>>("answered");
    QTest::addColumn<int>("targetHop");
    QTest::addColumn<int>("delayedHop");
    QTest::addColumn<int>("nodesCount");
    QTest::addColumn<bool>("early");
    QTest::addColumn<QString>("target");

    QTest::newRow("target at hop 5") << hops(1, 30) << 5 << 0 << 5 << true << "10.9.9.9";
    // Hops 4 and 5 have answered by then, but the path still has a gap at 3, so the run may end
    // only when that answer arrives after 300 ms.
    QTest::newRow("late hop 3 holds the finish")
        << hops(1, 30) << 5 << 3 << 5 << true << "10.9.9.9";
    // Hops 13 to 30 are closed without an answer and no answer comes from the target, so the run
    // uses its whole limit and reports 30 nodes.
    QTest::newRow("answers up to hop 12, no target")
        << hops(1, 12) << 0 << 0 << 30 << false << "10.9.9.9";
    // The target is found at hop 5, but the gap at 3 is never filled: the run lasts to its limit
    // and still cuts the path to 5 nodes.
    QTest::newRow("hop 3 unanswered before the target")
        << (QList<int> {1, 2} + hops(4, 30)) << 5 << 0 << 5 << false << "10.9.9.9";
    QTest::newRow("nothing answered") << QList<int>() << 0 << 0 << 30 << false << "";
}

void TestReverseTraceroute::pathFromAnswers()
{
    QFETCH(QList<int>, answered);
    QFETCH(int, targetHop);
    QFETCH(int, delayedHop);
    QFETCH(int, nodesCount);
    QFETCH(bool, early);
    QFETCH(QString, target);

    // The delay must stay well below the 900 ms that an early run is allowed, or the row with the
    // late hop could not pass.
    const int delayMs = 300;
    const int limitMs = 1000;
    ScriptedServer server(answered, targetHop, delayedHop, delayMs);
    QVERIFY(server.listen());

    ReverseTraceroute test(
        QUuid::createUuid(), RT_SCRIPTED_ADDRESS, nullptr, limitMs, server.port());
    // Created before run(), so that no signal can be missed.
    QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(test.run());
    QVERIFY(finished.wait(limitMs + 3000));
    if (early) {
        QVERIFY2(
            elapsed.elapsed() < limitMs * 9 / 10, "ends once the path up to the target is known");
        // At least 280 ms, which shows that the finish waited for the late hop; 20 ms are left as
        // slack for the timer.
        if (delayedHop > 0)
            QVERIFY(elapsed.elapsed() >= delayMs - 20);
    } else {
        QVERIFY(elapsed.elapsed() >= limitMs * 95 / 100);
    }
    // The signal's arguments are the test code, the report and the success flag, in this order.
    QCOMPARE(finished.first().at(0).toUuid(), test.testCode());
    QCOMPARE(finished.first().at(2).toBool(), true);

    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(data.value("destination").toString(), RT_SCRIPTED_ADDRESS.toString());
    QCOMPARE(data.value("target").toString(), target);
    QCOMPARE(data.value("nodes_count").toInt(), nodesCount);
    // A server that closes a hop's connection has answered it, without a node.
    QVERIFY(!data.contains("failure"));
    const QJsonArray nodes = data.value("nodes").toArray();
    QCOMPARE(nodes.size(), nodesCount);
    // Nodes are expected in hop order without gaps: index 0 is depth 1, and an unanswered hop
    // keeps its place.
    for (int i = 0; i < nodes.size(); ++i) {
        const int hop = i + 1;
        const QJsonObject node = nodes.at(i).toObject();
        QCOMPARE(node.value("depth").toInt(), hop);
        if (answered.contains(hop)) {
            QCOMPARE(node.value("node_address").toString(),
                ScriptedServer::node(hop, targetHop).toString());
            QCOMPARE(node.value("attained").toBool(), true);
            QCOMPARE(node.value("rtt").toInt(), hop * 1000 + 7);
        } else {
            // An unanswered hop is marked by "*" and a round trip of -1, which no measured time
            // can be.
            QCOMPARE(node.value("node_address").toString(), "*");
            QCOMPARE(node.value("node_hostname").toString(), "*");
            QCOMPARE(node.value("attained").toBool(), false);
            QCOMPARE(node.value("rtt").toInt(), -1);
        }
    }
    if (delayedHop > 0) {
        // The late answer completes the path and ends the run before its name is known.
        QCOMPARE(nodes.at(delayedHop - 1).toObject().value("node_hostname").toString(), "*");
    }

    const QMap<int, QByteArray> requests = server.requests();
    // Hop 7 lies behind the target in the rows that have it at hop 5, yet its request is expected
    // there too: the client asks for hops past the target. A missing entry would give an empty
    // array and fail here.
    QCOMPARE(requests.value(7), QByteArray::fromHex("33330700000000"));
    for (auto request = requests.cbegin(); request != requests.cend(); ++request) {
        QByteArray expected = QByteArray::fromHex("33330000000000");
        // The third byte holds the hop; the other six are the same in every request.
        expected[2] = char(request.key());
        QCOMPARE(request.value(), expected);
    }
    // Answers that come after the report (or a second early finish) must not report again.
    QVERIFY(!finished.wait(300));
}

void TestReverseTraceroute::serverNotReached_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("failure");
    QTest::newRow("closed port") << false << "refused";
    // Takes the connections and never answers nor closes one.
    QTest::newRow("silent server") << true << "no_answer";
}

void TestReverseTraceroute::serverNotReached()
{
    QFETCH(bool, listening);
    QFETCH(QString, failure);

    QTcpServer server;
    QVERIFY(server.listen(RT_SCRIPTED_ADDRESS, 0));
    // Read before the close below, because a closed server reports port 0. Listening first and
    // then closing yields a port number on which nothing listens.
    const quint16 port = server.serverPort();
    if (!listening)
        server.close();
    const int limitMs = 1000;
    ReverseTraceroute test(QUuid::createUuid(), RT_SCRIPTED_ADDRESS, nullptr, limitMs, port);
    QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(test.run());
    QVERIFY(finished.wait(limitMs + 3000));
    // Refused on every hop: nothing more can come, and the run does not wait for its limit.
    if (!listening)
        QVERIFY2(elapsed.elapsed() < limitMs / 2, qPrintable(QString::number(elapsed.elapsed())));
    // Failing to reach the server still counts as a completed run: the flag stays true and the
    // reason stands in the report.
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(data.value("failure").toString(), failure);
    QCOMPARE(data.value("nodes_count").toInt(), ReverseTraceroute::REVERSE_TRACEROUTE_MAX_HOPS);
    QVERIFY(!finished.wait(300));
}

// Refusals outweigh the answers already received: hops 1 to 3 get a router each, yet the report
// must hold no node, only the reason.
void TestReverseTraceroute::busyServerGivesNoPath()
{
    // A server that reached its limits halfway: the first hops answered, the rest refused.
    QTcpServer server;
    QVERIFY(server.listen(RT_SCRIPTED_ADDRESS, 0));
    connect(&server, &QTcpServer::newConnection, this, [&server] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // The socket is also the context object, so the handler goes when the socket does.
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->bytesAvailable() < REVERSE_REQUEST_SIZE)
                    return;
                const int hop = requestedHop(socket->read(REVERSE_REQUEST_SIZE));
                if (hop <= 3) {
                    socket->write(buildAnswer(quint8(hop),
                        {QHostAddress(QStringLiteral("10.0.0.%1").arg(hop)).toIPv4Address(),
                            RT_TARGET.toIPv4Address(), 7}));
                    return;
                }
                socket->write(buildRefusal(quint8(hop), REVERSE_STATUS_BUSY));
                // Closes only after the bytes already written have been sent, so the refusal still
                // reaches the client.
                socket->disconnectFromHost();
            });
        }
    });
    ReverseTraceroute test(
        QUuid::createUuid(), RT_SCRIPTED_ADDRESS, nullptr, 3000, server.serverPort());
    QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(test.run());
    QVERIFY(finished.wait(5000));
    // Read as the server's refusal at once, not as silent hops at the limit.
    QVERIFY2(elapsed.elapsed() < 2000, qPrintable(QString::number(elapsed.elapsed())));
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(data.value("failure").toString(), QStringLiteral("server_busy"));
    QCOMPARE(data.value("nodes_count").toInt(), 0);
    QVERIFY(!finished.wait(300));
}

// No event loop runs between run() and kill(), so the count of 1 proves that testFinished is
// emitted during these calls and not queued for later.
void TestReverseTraceroute::killReportsNothing()
{
    ScriptedServer server(QList<int>(), 0, 0, 0);
    QVERIFY(server.listen());
    {
        // Never run: it is built without limit and port only to check the default time limit. The
        // timer is found by its object name, so that name must stay as it is.
        const ReverseTraceroute production(QUuid(), RT_SCRIPTED_ADDRESS);
        const auto *limit = production.findChild<QTimer *>("reverseTracerouteTimeLimit");
        QCOMPARE(limit->interval(), 10000);
        QCOMPARE(limit->timerType(), Qt::PreciseTimer);
    }
    ReverseTraceroute test(QUuid::createUuid(), RT_SCRIPTED_ADDRESS, nullptr,
        ReverseTraceroute::REVERSE_TRACEROUTE_TIME_LIMIT_MS, server.port());
    QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
    test.run();
    test.kill();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject());
    QCOMPARE(finished.first().at(2).toBool(), false);
    QVERIFY(!test.findChild<QTimer *>("reverseTracerouteTimeLimit")->isActive());
    QVERIFY(!finished.wait(300));
}

void TestReverseTraceroute::oneHopPathOnLoopback()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {"--listen", RT_TESTSERVER_ADDRESS.toString(), "--only", "reversetraceroute",
            "--reversetraceroute-port", "0"});
    QVERIFY(server.start("pelm-testserver: ready"));

    const int limitMs = 5000;
    const QRegularExpression line(
        QStringLiteral("pelm-testserver: reversetraceroute listening on [^ ]+:(\\d+)/tcp"));
    // Without a match captured(1) is empty and converts to 0, which the next check catches.
    const quint16 port
        = quint16(line.match(QString::fromUtf8(server.output())).captured(1).toUInt());
    QVERIFY(port != 0);
    ReverseTraceroute test(QUuid::createUuid(), RT_TESTSERVER_ADDRESS, nullptr, limitMs, port);
    QSignalSpy finished(&test, &ReverseTraceroute::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    test.run();
    QVERIFY(finished.wait(limitMs + 3000));
    QVERIFY2(elapsed.elapsed() < limitMs - 500, "a one-hop path finishes early");

    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(data.value("nodes_count").toInt(), 1);
    const QJsonObject node = data.value("nodes").toArray().at(0).toObject();
    // The server traces back to the address the agent's connections came from.
    QVERIFY(QHostAddress(node.value("node_address").toString()).isLoopback());
    // The only hop on loopback is the target itself, so both addresses must be the same.
    QCOMPARE(node.value("node_address").toString(), data.value("target").toString());
    QCOMPARE(node.value("attained").toBool(), true);
    QCOMPARE(node.value("depth").toInt(), 1);
    // The round trip is a real measurement here, so only its sign can be checked; -1 would mean an
    // unanswered hop.
    QVERIFY(node.value("rtt").toInt() >= 0);
}

// Provides an application object without a GUI, enough for the event loop. The moc file is
// included below because the class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestReverseTraceroute)
#include "tst_reversetraceroute.moc"
