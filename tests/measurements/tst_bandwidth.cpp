#include "bandwidth.h"

#include "bandwidthrequest.h"
#include "spawnedprogram.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QtEndian>

#include <cmath>
#include <memory>
#include <vector>

// This executable's own loopback addresses: one for pelm-testserver, one for the server below.
// Both listen on a free port, so that no listener on the service's real port can get in the way.
static const QHostAddress BW_TESTSERVER_ADDRESS(QStringLiteral("127.0.95.1"));
static const QHostAddress BW_SCRIPTED_ADDRESS(QStringLiteral("127.0.95.2"));

static const QStringList BW_PHASE_PREFIXES
    = {"up_upstream", "down_downstream", "simultaneous_upstream", "simultaneous_downstream"};

using namespace BandwidthRequest;

namespace {

// How the scripted server treats the connection of one phase.
struct PhaseScript
{
    enum Answer { Accept, Reject, CloseBeforeAnswer, ClosePartway, Silent };
    Answer answer = Accept;
    quint32 seconds = 0;
    // Sent at once after the answer, when the request asks for data.
    int downstreamBytes = 0;
    // The server ends the connection this long after its answer; -1: it waits for the agent.
    int closeAfterMs = -1;
};

// A bandwidth server that plays a script, one entry per connection, and keeps the requests and
// the number of bytes the agent sent after each.
class ScriptedServer : public QObject
{
public:
    explicit ScriptedServer(const QList<PhaseScript> &script)
        : m_script(script)
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                const int index = m_requests.size();
                m_requests.append(QByteArray());
                m_received.append(0);
                connect(socket, &QTcpSocket::readyRead, this,
                    [this, socket, index] { handleData(socket, index); });
                connect(socket, &QTcpSocket::disconnected, this, [this, socket, index] {
                    handleData(socket, index);
                    ++m_closed;
                });
            }
        });
    }

    ~ScriptedServer() override
    {
        // The connections go with the server, and their last signals must not reach this.
        for (QTcpSocket *socket : m_server.findChildren<QTcpSocket *>())
            socket->disconnect(this);
    }

    bool listen() { return m_server.listen(BW_SCRIPTED_ADDRESS, 0); }
    void close() { m_server.close(); }
    quint16 port() const { return m_server.serverPort(); }
    QList<QByteArray> requests() const { return m_requests; }
    QList<qint64> received() const { return m_received; }
    // Connections that have ended, all their bytes counted.
    int closed() const { return m_closed; }

private:
    void handleData(QTcpSocket *socket, int index)
    {
        QByteArray &request = m_requests[index];
        if (request.size() < BANDWIDTH_MESSAGE_SIZE) {
            request += socket->read(BANDWIDTH_MESSAGE_SIZE - request.size());
            if (request.size() == BANDWIDTH_MESSAGE_SIZE)
                answer(socket, index);
        }
        m_received[index] += socket->readAll().size();
    }

    void answer(QTcpSocket *socket, int index)
    {
        const PhaseScript script = m_script.value(index);
        const Message request = decode(m_requests.at(index));
        const QByteArray answer
            = encode({Message::Acceptance, request.upstreamRate, 0, script.seconds});
        switch (script.answer) {
        case PhaseScript::Accept:
            socket->write(answer);
            if (request.downstreamRate != 0)
                socket->write(QByteArray(script.downstreamBytes, '\x42'));
            if (script.closeAfterMs >= 0)
                QTimer::singleShot(script.closeAfterMs, socket, &QTcpSocket::disconnectFromHost);
            break;
        case PhaseScript::Reject:
            socket->write(encode({Message::Refusal}));
            break;
        case PhaseScript::CloseBeforeAnswer:
            socket->disconnectFromHost();
            break;
        case PhaseScript::ClosePartway:
            socket->write(answer.left(9));
            socket->disconnectFromHost();
            break;
        case PhaseScript::Silent:
            break;
        }
    }

    QTcpServer m_server;
    QList<PhaseScript> m_script;
    QList<QByteArray> m_requests;
    QList<qint64> m_received;
    int m_closed = 0;
};

PhaseScript accept(quint32 seconds, int downstreamBytes = 0, int closeAfterMs = -1)
{
    PhaseScript script;
    script.seconds = seconds;
    script.downstreamBytes = downstreamBytes;
    script.closeAfterMs = closeAfterMs;
    return script;
}

PhaseScript answered(PhaseScript::Answer answer)
{
    PhaseScript script;
    script.answer = answer;
    return script;
}

// The port pelm-testserver's bandwidth service reported.
quint16 bandwidthPort(TestSupport::SpawnedProgram &server)
{
    const QRegularExpression line(
        QStringLiteral("pelm-testserver: bandwidth listening on [^ ]+:(\\d+)/tcp"));
    return quint16(line.match(QString::fromUtf8(server.output())).captured(1).toUInt());
}

double value(const QJsonObject &data, const QString &prefix, const char *which)
{
    return data.value(prefix + "_bandwidth_" + which).toDouble(-1);
}

// A result with all of its keys, every figure a finite number.
void verifyShape(const QJsonObject &data)
{
    QCOMPARE(data.size(), 17);
    QCOMPARE(data.value("phase_duration").toInt(), 30);
    QVERIFY(data.value("nominal_rate").isDouble());
    QVERIFY(data.value("upload_ceiling_reached").isBool());
    QVERIFY(data.value("download_ceiling_reached").isBool());
    for (const QString &prefix : BW_PHASE_PREFIXES) {
        for (const char *which : {"min", "max", "avg"}) {
            const QJsonValue figure = data.value(prefix + "_bandwidth_" + which);
            QVERIFY2(figure.isDouble() && std::isfinite(figure.toDouble()),
                qPrintable(prefix + "_bandwidth_" + which));
        }
    }
}

} // namespace

class TestBandwidth final : public QObject
{
    Q_OBJECT

private slots:
    void requestsThePhasesInOrder_data();
    void requestsThePhasesInOrder();
    void averagesTheBytesSeen();
    void serverCloseEndsThePhase();
    void closedBeforeTheAnswerEndsAtOnce_data();
    void closedBeforeTheAnswerEndsAtOnce();
    void overallLimitEndsTheTestOnce();
    void killReportsNothing();
    void measuresAgainstTheTestServer();
    void rejectedByTheTestServer();
    void rateFromParameters_data();
    void rateFromParameters();
    void uploadCountsWhatTheServerAcknowledged();
    void runsFromOneAddressAtOnce_data();
    void runsFromOneAddressAtOnce();
    void followsItsPlan_data();
    void followsItsPlan();
};

void TestBandwidth::requestsThePhasesInOrder_data()
{
    QTest::addColumn<int>("rate");
    QTest::addColumn<QByteArray>("rateBytes");

    QTest::newRow("nominal") << 100000000 << QByteArray::fromHex("05f5e100");
    QTest::newRow("raised to the least") << 500000 << QByteArray::fromHex("000f4240");
    QTest::newRow("above the nominal rate") << 200000000 << QByteArray::fromHex("0bebc200");
    QTest::newRow("lowered to the most") << 2000000000 << QByteArray::fromHex("3b9aca00");
}

void TestBandwidth::requestsThePhasesInOrder()
{
    QFETCH(int, rate);
    QFETCH(QByteArray, rateBytes);

    // Phases of no length: the requests are what counts here.
    ScriptedServer server({accept(0), accept(0), accept(0)});
    QVERIFY(server.listen());
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, rate, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, server.port());
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    QVERIFY(test.run());
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(5000));

    const QByteArray zero(4, '\0');
    const QByteArray seconds = QByteArray::fromHex("0000001e");
    QCOMPARE(server.requests(),
        QList<QByteArray>({"REQU" + rateBytes + zero + seconds, "REQU" + zero + rateBytes + seconds,
            "REQU" + rateBytes + rateBytes + seconds}));
    if (rate == 100000000) {
        QCOMPARE(server.requests().first(),
            QByteArray::fromHex("52455155"
                                "05f5e100"
                                "00000000"
                                "0000001e"));
    }
    QCOMPARE(finished.first().at(0).toUuid(), test.testCode());
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    verifyShape(data);
    QCOMPARE(data.value("destination").toString(), BW_SCRIPTED_ADDRESS.toString());
    QCOMPARE(data.value("nominal_rate").toDouble(),
        qFromBigEndian<quint32>(rateBytes.constData()) / 1e6);
}

void TestBandwidth::averagesTheBytesSeen()
{
    // One-second phases; the server sends its downstream bytes at once, so the agent takes no
    // one-second sample of them, and those windows must not report a made-up figure.
    const int downstreamBytes = 1500000;
    ScriptedServer server({accept(1), accept(1, downstreamBytes), accept(1, downstreamBytes)});
    QVERIFY(server.listen());
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 8000000, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, server.port());
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QVERIFY(finished.wait(8000));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    verifyShape(data);

    QTRY_COMPARE_WITH_TIMEOUT(server.closed(), 3, 3000);
    const QList<qint64> received = server.received();
    // 8 Mbit/s in 20 ms ticks for about a second; a loaded machine loses some ticks.
    QVERIFY2(received.at(0) > 500000 && received.at(0) <= 1000000,
        qPrintable(QString::number(received.at(0))));
    QCOMPARE(received.at(1), 0);
    // What the server acknowledged, which it then read: all of it but what was on the way
    // when the phase ended (a delayed acknowledgement holds back a tick's worth at most).
    for (int phase : {0, 2}) {
        const double acknowledged = value(data, BW_PHASE_PREFIXES.at(phase), "avg") * 1e6 / 8;
        const qint64 seen = received.at(phase);
        QVERIFY2(acknowledged <= seen + 1 && acknowledged >= seen - 50000,
            qPrintable(QStringLiteral("acknowledged %1, seen %2").arg(acknowledged).arg(seen)));
    }
    QCOMPARE(value(data, "down_downstream", "avg"), downstreamBytes * 8 / 1e6);
    QCOMPARE(value(data, "simultaneous_downstream", "avg"), downstreamBytes * 8 / 1e6);
    QCOMPARE(value(data, "down_downstream", "min"), 0.0);
    QCOMPARE(value(data, "down_downstream", "max"), 0.0);
}

void TestBandwidth::serverCloseEndsThePhase()
{
    // Every phase is announced for 20 s and closed by the server after 300 ms: while the agent
    // writes, while it only reads, and while it does both.
    const int downstreamBytes = 200000;
    const PhaseScript closing = accept(20, downstreamBytes, 300);
    ScriptedServer server({closing, closing, closing});
    QVERIFY(server.listen());
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 8000000, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, server.port());
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    test.run();
    QVERIFY(finished.wait(5000));
    QVERIFY2(elapsed.elapsed() < 4000, "the next phase starts when the server closes");
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    verifyShape(data);
    QTRY_COMPARE_WITH_TIMEOUT(server.closed(), 3, 3000);
    // Averaged over the announced duration, not over the time the phase lasted.
    QCOMPARE(value(data, "down_downstream", "avg"), downstreamBytes * 8 / 1e6 / 20);
    QCOMPARE(value(data, "simultaneous_downstream", "avg"), downstreamBytes * 8 / 1e6 / 20);
    // What the server's system acknowledged the server may not have read before it closed,
    // and what it read last may not be acknowledged yet.
    for (int phase : {0, 2}) {
        const double acknowledged = value(data, BW_PHASE_PREFIXES.at(phase), "avg") * 20 * 1e6 / 8;
        const qint64 seen = server.received().at(phase);
        QVERIFY2(seen > 0 && qAbs(acknowledged - seen) <= 100000,
            qPrintable(QStringLiteral("acknowledged %1, seen %2").arg(acknowledged).arg(seen)));
    }
}

void TestBandwidth::closedBeforeTheAnswerEndsAtOnce_data()
{
    QTest::addColumn<int>("answer");
    // A phase measured before the connection that fails.
    QTest::addColumn<bool>("afterAPhase");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("failure");

    QTest::newRow("closed without answer")
        << int(PhaseScript::CloseBeforeAnswer) << true << true << "partial";
    QTest::newRow("closed partway through the answer")
        << int(PhaseScript::ClosePartway) << true << true << "partial";
    // The refusal is the reason, whatever ran before it.
    QTest::newRow("refused after a phase")
        << int(PhaseScript::Reject) << true << true << "server_busy";
    // Nothing measured at all: the reason, not twelve zeros.
    QTest::newRow("first phase closed without answer")
        << int(PhaseScript::CloseBeforeAnswer) << false << true << "no_answer";
    QTest::newRow("first phase refused by a busy server")
        << int(PhaseScript::Reject) << false << true << "server_busy";
    QTest::newRow("refused port") << int(PhaseScript::CloseBeforeAnswer) << false << false
                                  << "refused";
}

void TestBandwidth::closedBeforeTheAnswerEndsAtOnce()
{
    QFETCH(int, answer);
    QFETCH(bool, afterAPhase);
    QFETCH(bool, listening);
    QFETCH(QString, failure);

    QList<PhaseScript> script {answered(PhaseScript::Answer(answer))};
    if (afterAPhase)
        script.prepend(accept(0));
    ScriptedServer server(script);
    QVERIFY(server.listen());
    const quint16 port = server.port();
    if (!listening)
        server.close();
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 8000000, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, port);
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QTest::ignoreMessage(QtDebugMsg, qPrintable("Bandwidth: not every phase ran: " + failure));
    test.run();
    QVERIFY(finished.wait(5000));
    // Far below the overall limit of 105 s, which would end it otherwise.
    QVERIFY2(elapsed.elapsed() < 3000, "a closed connection ends the test at once");
    QCOMPARE(server.requests().size(), listening ? script.size() : 0);
    // The phases measured so far are reported, the others have no keys, and the reason says
    // that the run is not whole.
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(data.value("failure").toString(), failure);
    QStringList keys {"destination", "failure", "nominal_rate", "phase_duration"};
    if (afterAPhase)
        keys += {"up_upstream_bandwidth_avg", "up_upstream_bandwidth_max",
            "up_upstream_bandwidth_min", "upload_ceiling_reached"};
    QCOMPARE(data.keys(), keys);
    QVERIFY(!test.findChild<QTimer *>("bandwidthTimeLimit")->isActive());
}

void TestBandwidth::overallLimitEndsTheTestOnce()
{
    {
        // A coarse timer may end the run up to a twentieth early.
        const Bandwidth production(QUuid(), BW_SCRIPTED_ADDRESS, 1);
        const auto *limit = production.findChild<QTimer *>("bandwidthTimeLimit");
        QCOMPARE(limit->interval(), 105000);
        QCOMPARE(limit->timerType(), Qt::PreciseTimer);
    }

    {
        ScriptedServer server({answered(PhaseScript::Silent)});
        QVERIFY(server.listen());
        Bandwidth test(
            QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 8000000, nullptr, 400, server.port());
        QSignalSpy finished(&test, &Bandwidth::testFinished);
        QElapsedTimer elapsed;
        elapsed.start();
        QTest::ignoreMessage(QtDebugMsg, "Bandwidth: not every phase ran: no_answer");
        test.run();
        QVERIFY(finished.wait(3000));
        QVERIFY(elapsed.elapsed() >= 400);
        // A silent server took no phase: the limit ends a run that reached nothing.
        QCOMPARE(finished.first().at(2).toBool(), true);
        QCOMPARE(finished.first().at(1).toJsonObject().keys(),
            QStringList({"destination", "failure", "nominal_rate", "phase_duration"}));
        QCOMPARE(finished.first().at(1).toJsonObject().value("failure").toString(), "no_answer");
    }

    // A normal finish well inside the limit: the limit must not report the run again.
    ScriptedServer server({accept(0), accept(0), accept(0)});
    QVERIFY(server.listen());
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 8000000, nullptr, 400, server.port());
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QVERIFY(finished.wait(3000));
    QVERIFY(!test.findChild<QTimer *>("bandwidthTimeLimit")->isActive());
    QVERIFY(!finished.wait(800));
}

void TestBandwidth::killReportsNothing()
{
    ScriptedServer server({accept(20)});
    QVERIFY(server.listen());
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 8000000, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, server.port());
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QTRY_VERIFY_WITH_TIMEOUT(server.received().value(0) > 0, 3000);
    test.kill();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject());
    QCOMPARE(finished.first().at(2).toBool(), false);
    QVERIFY(!finished.wait(300));
}

void TestBandwidth::measuresAgainstTheTestServer()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {"--listen", BW_TESTSERVER_ADDRESS.toString(), "--only", "bandwidth", "--bandwidth-port",
            "0", "--bandwidth-port", "0", "--bandwidth-seconds", "2"});
    QVERIFY(server.start("pelm-testserver: ready"));

    const double megabits = 20;
    Bandwidth test(QUuid::createUuid(), BW_TESTSERVER_ADDRESS, int(megabits * 1000000), nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, bandwidthPort(server));
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QVERIFY(finished.wait(15000));
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    verifyShape(data);
    QCOMPARE(test.findChild<QTimer *>("bandwidthPhaseTimer")->interval(), 2000);
    // Both sides pace at the requested rate, so one-second windows and two-second averages
    // come out near it, in megabits per second (wide bounds: a loaded machine loses ticks).
    for (const QString &prefix : BW_PHASE_PREFIXES) {
        for (const char *which : {"min", "max", "avg"}) {
            const double figure = value(data, prefix, which);
            QVERIFY2(figure > megabits * 0.5 && figure < megabits * 1.5,
                qPrintable(QStringLiteral("%1_bandwidth_%2 = %3").arg(prefix, which).arg(figure)));
        }
        QVERIFY(value(data, prefix, "min") <= value(data, prefix, "max"));
    }
    // Loopback carries more than the 20 Mbit/s asked for: the figures are the test's ceiling.
    QCOMPARE(data.value("nominal_rate").toDouble(), megabits);
    QCOMPARE(data.value("upload_ceiling_reached").toBool(), true);
    QCOMPARE(data.value("download_ceiling_reached").toBool(), true);
}

void TestBandwidth::rejectedByTheTestServer()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {"--listen", BW_TESTSERVER_ADDRESS.toString(), "--only", "bandwidth", "--bandwidth-port",
            "0", "--bandwidth-reject"});
    QVERIFY(server.start("pelm-testserver: ready"));

    Bandwidth test(QUuid::createUuid(), BW_TESTSERVER_ADDRESS, 100000000, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, bandwidthPort(server));
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QVERIFY(finished.wait(5000));
    // The server's refusal is its answer: posted, with no rate of any phase.
    QCOMPARE(finished.first().at(1).toJsonObject(),
        QJsonObject({{"destination", BW_TESTSERVER_ADDRESS.toString()}, {"phase_duration", 30},
            {"nominal_rate", 100}, {"failure", "server_busy"}}));
    QCOMPARE(finished.first().at(2).toBool(), true);
    QVERIFY(!finished.wait(300));
}

void TestBandwidth::rateFromParameters_data()
{
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<int>("rate");
    QTest::newRow("none: the nominal rate") << QJsonObject() << 100000000;
    QTest::newRow("a fibre line") << QJsonObject {{"nominal_rate", 1000}} << 1000000000;
    QTest::newRow("more than the server grants")
        << QJsonObject {{"nominal_rate", 40000}} << 1000000000;
    QTest::newRow("a fraction") << QJsonObject {{"nominal_rate", 2.5}} << 2500000;
    QTest::newRow("not a number") << QJsonObject {{"nominal_rate", "fast"}} << 100000000;
    QTest::newRow("zero") << QJsonObject {{"nominal_rate", 0}} << 100000000;
}

void TestBandwidth::rateFromParameters()
{
    QFETCH(QJsonObject, parameters);
    QFETCH(int, rate);
    QCOMPARE(Bandwidth::rateOf(parameters), rate);
}

void TestBandwidth::uploadCountsWhatTheServerAcknowledged()
{
    // A server that answers and then reads nothing more, like a line far slower than the rate:
    // what the agent writes piles up in its own socket buffer, and only what the server's
    // receive buffer took has left the computer.
    QTcpServer server;
    QVERIFY(server.listen(BW_SCRIPTED_ADDRESS, 0));
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            socket->setReadBufferSize(BANDWIDTH_MESSAGE_SIZE);
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                if (socket->property("answered").toBool()
                    || socket->bytesAvailable() < BANDWIDTH_MESSAGE_SIZE)
                    return;
                const Message request = decode(socket->read(BANDWIDTH_MESSAGE_SIZE));
                socket->write(encode({Message::Acceptance, request.upstreamRate, 0, 2}));
                socket->setProperty("answered", true);
            });
        }
    });
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, 100000000, nullptr,
        Bandwidth::BANDWIDTH_TIME_LIMIT_MS, server.serverPort());
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QVERIFY(finished.wait(15000));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    // The agent wrote half a megabyte into its send buffer in the first tick alone; the
    // receive buffer of a connection that is not read holds a fraction of that.
    const double bytes = value(data, "up_upstream", "avg") * 2 * 1e6 / 8;
    QVERIFY2(bytes > 0 && bytes < 400000, qPrintable(QString::number(bytes)));
    QVERIFY2(value(data, "up_upstream", "max") * 1e6 / 8 < 400000,
        qPrintable(QString::number(value(data, "up_upstream", "max"))));
    QCOMPARE(data.value("upload_ceiling_reached").toBool(), false);
}

void TestBandwidth::runsFromOneAddressAtOnce_data()
{
    QTest::addColumn<int>("runs");
    // Within the share of one address: every run measures.
    QTest::newRow("six") << 6;
    // Beyond it: a run either measures or says the server was busy, never a made-up figure.
    QTest::newRow("ten") << 10;
}

void TestBandwidth::runsFromOneAddressAtOnce()
{
    QFETCH(int, runs);
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {"--listen", BW_TESTSERVER_ADDRESS.toString(), "--only", "bandwidth", "--bandwidth-port",
            "0", "--bandwidth-seconds", "1"});
    QVERIFY(server.start("pelm-testserver: ready"));
    const double megabits = 10;
    std::vector<std::unique_ptr<Bandwidth>> tests;
    std::vector<std::unique_ptr<QSignalSpy>> spies;
    for (int i = 0; i < runs; ++i) {
        tests.push_back(std::make_unique<Bandwidth>(QUuid::createUuid(), BW_TESTSERVER_ADDRESS,
            int(megabits * 1000000), nullptr, Bandwidth::BANDWIDTH_TIME_LIMIT_MS,
            bandwidthPort(server)));
        spies.push_back(std::make_unique<QSignalSpy>(tests.back().get(), &Bandwidth::testFinished));
    }
    for (const auto &test : tests)
        test->run();
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(spies.cbegin(), spies.cend(),
            [](const std::unique_ptr<QSignalSpy> &spy) { return !spy->isEmpty(); }),
        20000);

    int busy = 0;
    for (const auto &spy : spies) {
        QCOMPARE(spy->count(), 1);
        QCOMPARE(spy->first().at(2).toBool(), true);
        const QJsonObject data = spy->first().at(1).toJsonObject();
        const QString failure = data.value("failure").toString();
        QVERIFY2(failure.isEmpty() || failure == QLatin1String("server_busy"), qPrintable(failure));
        if (failure.isEmpty())
            verifyShape(data);
        else
            ++busy;
        // Every figure there is is the truth of the loopback's share: near the rate asked for.
        for (const QString &prefix : BW_PHASE_PREFIXES) {
            if (!data.contains(prefix + "_bandwidth_avg"))
                continue;
            const double average = value(data, prefix, "avg");
            QVERIFY2(average > megabits * 0.5 && average < megabits * 1.5,
                qPrintable(QStringLiteral("%1_bandwidth_avg = %2").arg(prefix).arg(average)));
        }
    }
    if (runs <= 8)
        QCOMPARE(busy, 0);
    else
        QVERIFY(busy > 0);
}

QTEST_GUILESS_MAIN(TestBandwidth)
#include "tst_bandwidth.moc"

void TestBandwidth::followsItsPlan_data()
{
    QTest::addColumn<uint>("phases");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<QStringList>("prefixes");

    const uint up = 1u << Bandwidth::Upstream;
    const uint down = 1u << Bandwidth::Downstream;
    const uint both = 1u << Bandwidth::Simultaneous;
    QTest::newRow("upload only") << up << 5 << 0 << QStringList {"up_upstream"};
    QTest::newRow("download only") << down << 2 << 0 << QStringList {"down_downstream"};
    QTest::newRow("both at once") << both << 30 << 0
                                  << QStringList {
                                         "simultaneous_upstream", "simultaneous_downstream"};
    QTest::newRow("upload, then both at once, with rate lines")
        << (up | both) << 1 << 250
        << QStringList {"up_upstream", "simultaneous_upstream", "simultaneous_downstream"};
}

void TestBandwidth::followsItsPlan()
{
    QFETCH(uint, phases);
    QFETCH(int, seconds);
    QFETCH(int, intervalMs);
    QFETCH(QStringList, prefixes);

    // The plan is the process's: the next test must find the default again.
    struct DefaultPlanAfterwards
    {
        ~DefaultPlanAfterwards() { Bandwidth::setPlan({}); }
    } restore;
    Bandwidth::setPlan({phases, seconds, intervalMs});
    {
        // The production limit fits the plan: each phase and its margin.
        const Bandwidth production(QUuid(), BW_SCRIPTED_ADDRESS, 1);
        QCOMPARE(production.findChild<QTimer *>("bandwidthTimeLimit")->interval(),
            qPopulationCount(phases) * (seconds * 1000 + Bandwidth::BANDWIDTH_PHASE_MARGIN_MS));
    }

    // Rate lines need phases that last; the others end at once.
    const quint32 answered = intervalMs > 0 ? 1 : 0;
    const int rate = 8000000;
    ScriptedServer server({accept(answered, 100000), accept(answered, 100000)});
    QVERIFY(server.listen());
    Bandwidth test(QUuid::createUuid(), BW_SCRIPTED_ADDRESS, rate, nullptr, 8000, server.port());
    QSignalSpy progress(&TestProgress::instance(), &TestProgress::progress);
    QSignalSpy finished(&test, &Bandwidth::testFinished);
    test.run();
    QVERIFY(finished.wait(8000));

    // Only the phases asked for, in their order, each asking for the plan's seconds.
    QList<QByteArray> requests;
    for (int phase = Bandwidth::Upstream; phase <= Bandwidth::Simultaneous; ++phase) {
        if (!(phases & (1u << phase)))
            continue;
        const bool sending = phase != Bandwidth::Downstream;
        const bool receiving = phase != Bandwidth::Upstream;
        requests.append(encode({Message::Request, sending ? quint32(rate) : 0,
            receiving ? quint32(rate) : 0, quint32(seconds)}));
    }
    QCOMPARE(server.requests(), requests);

    // A run of all the phases it planned is whole: no "failure".
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QStringList keys {"destination", "nominal_rate", "phase_duration"};
    for (const QString &prefix : prefixes)
        keys += {prefix + "_bandwidth_avg", prefix + "_bandwidth_max", prefix + "_bandwidth_min"};
    if (phases & (1u << Bandwidth::Upstream))
        keys += "upload_ceiling_reached";
    if (phases & (1u << Bandwidth::Downstream))
        keys += "download_ceiling_reached";
    keys.sort();
    QCOMPARE(data.keys(), keys);
    QCOMPARE(data.value("phase_duration").toInt(), seconds);

    QStringList lines;
    for (const QList<QVariant> &arguments : qAsConst(progress)) {
        if (arguments.at(0).toUuid() == test.testCode())
            lines += arguments.at(1).toString();
    }
    const QString span = QStringLiteral("^\\d+\\.\\d\\d-\\d+\\.\\d\\d s: ");
    const QString figure = QStringLiteral("\\d+\\.\\d\\d Mbit/s");
    const QStringList upOnly = lines.filter(QRegularExpression(span + figure + " up$"));
    const QStringList upAndDown
        = lines.filter(QRegularExpression(span + figure + " up, " + figure + " down$"));
    if (intervalMs == 0) {
        QVERIFY2(upOnly.isEmpty() && upAndDown.isEmpty(), qPrintable(lines.join('\n')));
        return;
    }
    // Four quarters of a second per phase, each phase's first from its start; a loaded
    // machine may lose the last one.
    for (const QStringList &phaseLines : {upOnly, upAndDown}) {
        QVERIFY2(phaseLines.size() >= 3 && phaseLines.size() <= 4, qPrintable(lines.join('\n')));
        QVERIFY2(phaseLines.first().startsWith("0.00-0."), qPrintable(lines.join('\n')));
    }
}
