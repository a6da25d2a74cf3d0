#include "tcp.h"

#include <QElapsedTimer>
#include <QHostInfo>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <memory>

#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

// This executable's own loopback addresses, so that it shares no listening port with the tests
// that run beside it.
static const QHostAddress TCP_TEST_ADDRESS(QStringLiteral("127.0.93.1"));
static const QHostAddress TCP_BLACK_HOLE_ADDRESS(QStringLiteral("127.0.93.2"));

namespace {

QHostInfo resolved(const QHostAddress &address)
{
    QHostInfo host;
    host.setHostName(address.toString());
    host.setAddresses({address});
    return host;
}

// A listening socket that never accepts, with its backlog filled: further handshakes get no
// answer, as with a host that drops them.
class BlackHole
{
public:
    bool open()
    {
        m_fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(TCP_BLACK_HOLE_ADDRESS.toIPv4Address());
        socklen_t length = sizeof address;
        if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr *>(&address), length) != 0
            || listen(m_fd, 0) != 0
            || getsockname(m_fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
            return false;
        }
        m_port = ntohs(address.sin_port);
        for (auto &filler : m_fillers) {
            filler = std::make_unique<QTcpSocket>();
            filler->connectToHost(TCP_BLACK_HOLE_ADDRESS, m_port);
        }
        // One of them gets into the backlog; the other waits as the test's connection will.
        return QTest::qWaitFor(
            [this] {
                return m_fillers[0]->state() == QAbstractSocket::ConnectedState
                    || m_fillers[1]->state() == QAbstractSocket::ConnectedState;
            },
            5000);
    }
    ~BlackHole()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    quint16 port() const { return m_port; }

private:
    int m_fd = -1;
    quint16 m_port = 0;
    std::unique_ptr<QTcpSocket> m_fillers[2];
};

} // namespace

class TestTCP final : public QObject
{
    Q_OBJECT

private slots:
    void reportsTheHandshake_data();
    void reportsTheHandshake();
    void blackHoledConnectEndsAtTheLimit();
    void killedRunReportsNothing();
};

void TestTCP::reportsTheHandshake_data()
{
    QTest::addColumn<QString>("hostName");
    QTest::addColumn<bool>("withAddress");
    QTest::addColumn<bool>("lookupFailed");
    QTest::addColumn<bool>("portOpen");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("destination");
    // Why a handshake that did not complete reached nothing; empty for one that did.
    QTest::addColumn<QString>("failure");

    const QString address = TCP_TEST_ADDRESS.toString();
    QTest::newRow("accepting port")
        << address << true << false << true << "SUCCESS" << address << "";
    QTest::newRow("closed port") << address << true << false << false << "ERROR" << address
                                 << "refused";
    QTest::newRow("failed lookup") << "no-such-host.invalid" << false << true << true << "ERROR"
                                   << "no-such-host.invalid"
                                   << "unreachable";
    // The socket resolves the name itself; localhost may come out as either protocol, and the
    // server listens on both.
    QTest::newRow("lookup without addresses") << "localhost" << false << false << true << "SUCCESS"
                                              << "localhost"
                                              << "";
}

void TestTCP::reportsTheHandshake()
{
    QFETCH(QString, hostName);
    QFETCH(bool, withAddress);
    QFETCH(bool, lookupFailed);
    QFETCH(bool, portOpen);
    QFETCH(QString, status);
    QFETCH(QString, destination);
    QFETCH(QString, failure);

    QTcpServer server;
    QVERIFY(server.listen(withAddress ? TCP_TEST_ADDRESS : QHostAddress(QHostAddress::Any)));
    quint16 port = server.serverPort();
    if (!portOpen)
        server.close();

    QHostInfo host = withAddress ? resolved(TCP_TEST_ADDRESS) : QHostInfo();
    host.setHostName(hostName);
    if (lookupFailed)
        host.setError(QHostInfo::HostNotFound);

    TCP test(QUuid::createUuid(), host, port);
    QSignalSpy finished(&test, &TCP::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(test.run());
    // Even a run that ends at once reports after run() has returned.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(5000));
    QVERIFY2(elapsed.elapsed() < 2000, "a refusal or failed lookup must not wait for the limit");

    const QList<QVariant> arguments = finished.takeFirst();
    QCOMPARE(arguments.at(0).toUuid(), test.testCode());
    const QJsonObject data = arguments.at(1).toJsonObject();
    QCOMPARE(data.value("status").toString(), status);
    QCOMPARE(data.value("destination").toString(), destination);
    QCOMPARE(data.value("port").toInt(), int(port));
    QCOMPARE(data.value("failure").toString(), failure);
    QCOMPARE(data.size(), failure.isEmpty() ? 3 : 4);
    QCOMPARE(arguments.at(2).toBool(), true);
    QVERIFY(!test.findChild<QTimer *>("tcpTimeLimit")->isActive());
    // A handshake followed at once by the server's close queues a disconnection and an
    // error; neither may report the run a second time.
    QVERIFY(!finished.wait(200));
}

void TestTCP::blackHoledConnectEndsAtTheLimit()
{
    QCOMPARE(TCP(QUuid(), QHostInfo(), 1).findChild<QTimer *>("tcpTimeLimit")->interval(), 5000);

    BlackHole hole;
    QVERIFY2(hole.open(), "cannot stage a listener with a full backlog");

    TCP test(QUuid::createUuid(), resolved(TCP_BLACK_HOLE_ADDRESS), hole.port(), nullptr, 400);
    QSignalSpy finished(&test, &TCP::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    test.run();
    QVERIFY(finished.wait(3000));
    QVERIFY(elapsed.elapsed() >= 400);
    QCOMPARE(finished.first().at(1).toJsonObject().value("status").toString(), "ERROR");
    // Nothing came back, not even a refusal.
    QCOMPARE(finished.first().at(1).toJsonObject().value("failure").toString(), "no_answer");
    QCOMPARE(finished.first().at(2).toBool(), true);
}

void TestTCP::killedRunReportsNothing()
{
    BlackHole hole;
    QVERIFY2(hole.open(), "cannot stage a listener with a full backlog");

    TCP test(QUuid::createUuid(), resolved(TCP_BLACK_HOLE_ADDRESS), hole.port(), nullptr, 300);
    QSignalSpy finished(&test, &TCP::testFinished);
    test.run();
    test.kill();
    // The kill is flagged: the report comes through the normal end, here the time limit.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(3000));
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject());
    QCOMPARE(finished.first().at(2).toBool(), false);
    QVERIFY(!finished.wait(200));
}

QTEST_GUILESS_MAIN(TestTCP)
#include "tst_tcp.moc"
