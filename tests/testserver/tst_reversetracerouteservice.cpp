/*
 * Runs the test server as a child process, with a fixture script in the place of traceroute, and
 * checks what its reversetraceroute service answers to TCP clients. initTestCase prepares the
 * script and the log path once; startServer then hands the capture and the log to the script
 * through the environment, so a test chooses the path that is seen. Clients work through signals
 * and need the event loop, which the QTRY macros and signal spies run. runs() reads the log back,
 * and startServer removes it first, so earlier servers do not count.
 */
#include "reversetraceroutewire.h"
#include "testserverprocess.h"
#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QSignalSpy>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <vector>

using namespace ReverseTracerouteWire;

namespace {
const QString ADDRESS = QStringLiteral("127.0.0.76");

// One hop asked on its own connection, as a client asks all of them at once.
struct HopClient
{
    QTcpSocket socket;
    QByteArray answer;
    bool closed = false;

    // The signals are connected before connectToHost, and the rest happens in the event loop. The
    // lambdas hold this, so the object must stay where it was built; that is why lists of clients
    // hold pointers.
    HopClient(const QHostAddress &address, quint16 port, quint8 hop,
        const QHostAddress &local = QHostAddress())
    {
        // Port 0 leaves the port to the system; only the source address matters, as the service
        // traces toward it.
        if (!local.isNull())
            socket.bind(local, 0);
        QObject::connect(
            &socket, &QTcpSocket::connected, [this, hop] { socket.write(buildRequest(hop)); });
        QObject::connect(&socket, &QTcpSocket::readyRead, [this] { answer += socket.readAll(); });
        QObject::connect(&socket, &QTcpSocket::disconnected, [this] { closed = true; });
        socket.connectToHost(address, port);
    }
};
} // namespace

class TestReverseTracerouteService final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void answersFromTheTracedPath_data();
    void answersFromTheTracedPath();
    void tracesOncePerAddress();
    void closesWhenItCannotTrace();
    void refusesRunsBeyondItsLimitReadably();

private:
    QByteArrayList runs() const;
    std::unique_ptr<TestServerProcess> startServer(
        const QString &capture, const QStringList &options = {}, const QString &delay = {});

    QTemporaryDir m_dir;
    QString m_fixture;
    QString m_log;
};

void TestReverseTracerouteService::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // A copy of our own, so that the fixture is executable whatever the checkout made of it.
    m_fixture = m_dir.filePath(QStringLiteral("traceroute"));
    QVERIFY(QFile::copy(
        TestSupport::dataPath(QStringLiteral("testserver/traceroute-fixture.sh")), m_fixture));
    QVERIFY(QFile::setPermissions(m_fixture, QFile::ReadOwner | QFile::ExeOwner));
    m_log = m_dir.filePath(QStringLiteral("runs.log"));
}

std::unique_ptr<TestServerProcess> TestReverseTracerouteService::startServer(
    const QString &capture, const QStringList &options, const QString &delay)
{
    auto server = std::make_unique<TestServerProcess>(ADDRESS,
        QStringList {QStringLiteral("reversetraceroute")},
        QStringList {QStringLiteral("--traceroute"), m_fixture} + options);
    // setProcessEnvironment replaces the whole environment, so the inherited one is the base;
    // without it the server would lose PATH, for one.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PELM_FIXTURE_CAPTURE"),
        TestSupport::dataPath(QStringLiteral("testserver/") + capture));
    environment.insert(QStringLiteral("PELM_FIXTURE_LOG"), m_log);
    if (!delay.isEmpty())
        environment.insert(QStringLiteral("PELM_FIXTURE_DELAY"), delay);
    server->program().process().setProcessEnvironment(environment);
    QFile::remove(m_log);
    if (!server->start())
        return nullptr;
    return server;
}

// The path of traceroute-reached.txt ends at hop 4 with the client's own address, so hops 9 and
// 255 expect the same node and time as hop 4.
void TestReverseTracerouteService::answersFromTheTracedPath_data()
{
    QTest::addColumn<QString>("capture");
    QTest::addColumn<int>("hop");
    QTest::addColumn<QString>("node"); // empty: no answer, the connection is closed
    QTest::addColumn<qint64>("rtt");
    const QString target = QStringLiteral("127.0.0.1"); // where the client connects from
    const QString reached = QStringLiteral("traceroute-reached.txt");
    QTest::newRow("first hop") << reached << 1 << QStringLiteral("10.91.1.1") << qint64(0);
    QTest::newRow("silent hop") << reached << 2 << QString() << qint64(0);
    QTest::newRow("third hop") << reached << 3 << QStringLiteral("10.91.3.2") << qint64(13);
    QTest::newRow("the target") << reached << 4 << target << qint64(13);
    QTest::newRow("beyond the target") << reached << 9 << target << qint64(13);
    QTest::newRow("hop zero") << reached << 0 << QString() << qint64(0);
    QTest::newRow("last hop number") << reached << 255 << target << qint64(13);
    const QString threeProbes = QStringLiteral("traceroute-reached-3probes.txt");
    QTest::newRow("three probes a hop")
        << threeProbes << 3 << QStringLiteral("10.91.3.2") << qint64(13);
    QTest::newRow("three probes, one lost") << threeProbes << 4 << target << qint64(13);
    const QString unreached = QStringLiteral("traceroute-unreached.txt");
    QTest::newRow("before the silence")
        << unreached << 3 << QStringLiteral("10.91.3.2") << qint64(13);
    QTest::newRow("silent to the end") << unreached << 30 << QString() << qint64(0);
    // There is no target to fall back on here, unlike for hop 9 of the reached path, so the answer
    // stays empty.
    QTest::newRow("beyond a path that never arrived") << unreached << 31 << QString() << qint64(0);
    // Times no traceroute prints are clamped to a day, or to zero below zero.
    const QString odd = QStringLiteral("traceroute-odd-times.txt");
    // In milliseconds: 24 * 60 * 60 * 1000.
    const qint64 day = 86400000;
    QTest::newRow("a huge time") << odd << 1 << QStringLiteral("10.91.1.1") << day;
    QTest::newRow("an infinite time") << odd << 2 << QStringLiteral("10.91.2.1") << day;
    QTest::newRow("a negative time") << odd << 3 << QStringLiteral("10.91.3.1") << qint64(0);
    QTest::newRow("not a number") << odd << 4 << target << day;
}

void TestReverseTracerouteService::answersFromTheTracedPath()
{
    QFETCH(QString, capture);
    QFETCH(int, hop);
    QFETCH(QString, node);
    QFETCH(qint64, rtt);
    const auto server = startServer(capture);
    QVERIFY(server);

    HopClient client(
        server->address(), server->port(QStringLiteral("reversetraceroute")), quint8(hop));
    QTRY_VERIFY(client.closed);
    if (node.isEmpty()) {
        QVERIFY(client.answer.isEmpty());
        return;
    }
    // parseAnswer gets a bare pointer without a length, so the size has to be right first.
    QCOMPARE(client.answer.size(), REVERSE_ANSWER_SIZE);
    const Answer answer = parseAnswer(reinterpret_cast<const uchar *>(client.answer.constData()));
    QCOMPARE(QHostAddress(answer.node), QHostAddress(node));
    QCOMPARE(QHostAddress(answer.target), QHostAddress(QHostAddress::LocalHost));
    QCOMPARE(answer.roundTrip, rtt);
}

void TestReverseTracerouteService::tracesOncePerAddress()
{
    // The cache time of one second has to outlast the first round, delay included, or the second
    // round would start another run.
    const auto server = startServer(QStringLiteral("traceroute-reached.txt"),
        {QStringLiteral("--traceroute-cache-seconds"), QStringLiteral("1")}, QStringLiteral("0.3"));
    QVERIFY(server);
    const quint16 port = server->port(QStringLiteral("reversetraceroute"));

    // Thirty hops asked at once share one run; a second round soon after uses its result.
    QElapsedTimer sinceFirstRun;
    // Started before the first request, so it reads at least the age of the traced path.
    sinceFirstRun.start();
    for (int round = 0; round < 2; ++round) {
        std::vector<std::unique_ptr<HopClient>> clients;
        for (int hop = 1; hop <= 30; ++hop)
            clients.push_back(std::make_unique<HopClient>(server->address(), port, quint8(hop)));
        QTRY_VERIFY(std::all_of(
            clients.begin(), clients.end(), [](const auto &client) { return client->closed; }));
        int answered = 0;
        for (const auto &client : clients)
            answered += client->answer.size() == REVERSE_ANSWER_SIZE ? 1 : 0;
        QCOMPARE(answered, 29); // all but the silent second hop
    }
    // Sixty requests, one line in the log: the script's arguments, ending in the client's address.
    QCOMPARE(runs(), QByteArrayList {"-n -q 1 -w 2 127.0.0.1"});

    // Once the path is older than the cache time, the next client has it traced afresh.
    const auto askAgain = [&] {
        HopClient client(server->address(), port, 1);
        QSignalSpy closed(&client.socket, &QTcpSocket::disconnected);
        closed.wait(2000);
        return runs().size();
    };
    // The macro evaluates askAgain() at each poll, so every poll is a new client. Its last
    // evaluation, for the comparison itself, adds no run, since the path is fresh again by then.
    QTRY_COMPARE_WITH_TIMEOUT(askAgain(), 2, 5000);
    QVERIFY2(sinceFirstRun.elapsed() >= 1000, qPrintable(QString::number(sinceFirstRun.elapsed())));
}

QByteArrayList TestReverseTracerouteService::runs() const
{
    QFile log(m_log);
    if (!log.open(QIODevice::ReadOnly))
        return {};
    // Without trimmed() the line feed at the end would add an empty entry, and the count would be
    // one too high.
    return log.readAll().trimmed().split('\n');
}

void TestReverseTracerouteService::closesWhenItCannotTrace()
{
    // Started without startServer, which would name the fixture; nothing creates this path, so the
    // run itself fails.
    TestServerProcess server(ADDRESS, {QStringLiteral("reversetraceroute")},
        {QStringLiteral("--traceroute"), m_dir.filePath(QStringLiteral("missing"))});
    QVERIFY(server.start());
    const quint16 port = server.port(QStringLiteral("reversetraceroute"));
    HopClient client(server.address(), port, 1);
    QTRY_VERIFY(client.closed);
    QVERIFY(client.answer.isEmpty());
    QTRY_VERIFY(server.output().contains("cannot run"));

    // A request that is none is closed as well, and the service goes on.
    QTcpSocket garbage;
    garbage.connectToHost(server.address(), port);
    QVERIFY(garbage.waitForConnected(2000));
    garbage.write("GARBAGE");
    // Made in time although the write came first: the socket reports the close only while wait()
    // runs the event loop.
    QSignalSpy closed(&garbage, &QTcpSocket::disconnected);
    QVERIFY(closed.wait(2000));
    QVERIFY(garbage.readAll().isEmpty());
    HopClient again(server.address(), port, 1);
    QTRY_VERIFY(again.closed);
}

void TestReverseTracerouteService::refusesRunsBeyondItsLimitReadably()
{
    const auto server
        = startServer(QStringLiteral("traceroute-reached.txt"), {}, QStringLiteral("3"));
    QVERIFY(server);
    const quint16 port = server->port(QStringLiteral("reversetraceroute"));
    // Addresses of one network each start a traceroute, up to the network's share.
    std::vector<std::unique_ptr<HopClient>> running;
    for (int i = 0; i < 8; ++i) {
        running.push_back(std::make_unique<HopClient>(
            server->address(), port, 1, QHostAddress(QStringLiteral("127.0.0.%1").arg(10 + i))));
    }
    // All eight must have started before the next client asks, or it could take a place itself.
    QTRY_COMPARE(server->output().count("tracing the path to"), 8);
    HopClient refused(server->address(), port, 1, QHostAddress(QStringLiteral("127.0.0.30")));
    QTRY_VERIFY(refused.closed);
    // A refusal has the size of a request, which tells it from a full answer and from a close
    // without a word.
    QCOMPARE(refused.answer.size(), REVERSE_REQUEST_SIZE);
    QCOMPARE(status(refused.answer), REVERSE_STATUS_BUSY);
    QVERIFY(server->output().contains("8 traceroutes running, 8 toward its network"));
    // Another network still gets its run, and the waiting ones their answers.
    HopClient other(server->address(), port, 1, QHostAddress(QStringLiteral("127.0.1.30")));
    // Longer than the five seconds QTRY_VERIFY waits, since this run starts late and is delayed
    // too.
    QTRY_VERIFY_WITH_TIMEOUT(other.closed, 8000);
    QCOMPARE(other.answer.size(), REVERSE_ANSWER_SIZE);
    QTRY_VERIFY(std::all_of(running.begin(), running.end(),
        [](const auto &client) { return client->answer.size() == REVERSE_ANSWER_SIZE; }));
}

QTEST_GUILESS_MAIN(TestReverseTracerouteService)
#include "tst_reversetracerouteservice.moc"
