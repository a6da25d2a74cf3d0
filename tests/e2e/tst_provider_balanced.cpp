/*
 * Runs the agent's controller inside the test process against a haproxy that passes its HTTP calls
 * on to two spawned providers. initTestCase builds the chain from the back: a free address, the
 * database, the instances, the balancer, and last the environment variables that lead the agent to
 * the balancer. The test posts through one instance's own port and reads through the other's, so
 * each check knows which instance answers. The counters of both then show that the agent's calls
 * were really spread.
 */
#include "pelm.h"

#include "postgrescluster.h"
#include "spawnedprogram.h"
#include "testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <httplib.h>

#include <cstdio>
#include <cstdlib>

namespace {

// Ports on a loopback address drawn for each run, so that runs at once on one machine (of
// several users, or of several clones) stay apart.
constexpr quint16 BALANCER_PORT = 18930;
// Index 0 is the port behind m_first and index 1 the one behind m_second. A further port would
// start another instance, but it also has to be added to the free-address check in initTestCase.
constexpr quint16 INSTANCE_PORTS[] = {18931, 18932};

// Debian installs haproxy in /usr/sbin, which a plain user's PATH may not name; the program
// found is the one started.
QString haproxyProgram()
{
    // findExecutable searches just the folders it is given, so PATH has to be put in by hand. It
    // comes first, which lets a haproxy of the user's own win over the one in /usr/sbin.
    QStringList paths = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    paths << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin");
    return QStandardPaths::findExecutable(QStringLiteral("haproxy"), paths);
}

// A request that failed, or a body that is no JSON object, gives an empty object, so callers can
// chain value() and a QTRY loop just looks again. The HTTP status is not considered.
QJsonObject jsonOf(const httplib::Result &reply)
{
    return reply ? QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object()
                 : QJsonObject();
}

// The value of one sample line of a /metrics answer, 0 when absent.
double metric(httplib::Client &client, const QByteArray &name)
{
    const auto reply = client.Get("/metrics");
    for (const QByteArray &line :
        QByteArray::fromStdString(reply ? reply->body : std::string()).split('\n')) {
        // The space ends the name, so a longer name with the same beginning does not match. With
        // the name x_total, the line "x_total 3" yields 3 and "x_total_sum 9" is passed over.
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    return 0;
}

} // namespace

// Two pelm-provider instances on one PostgreSQL behind haproxy, and the agent's controller
// speaking to the balancer only: a request posted on one instance reaches the agent whichever
// instance answers its poll, and its result and acknowledgement can be read on the other.
class TestProviderBalanced final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void requestPostedOnOneIsReadOnTheOther();

private:
    QString m_address;
    QTemporaryDir m_dir;
    std::vector<std::unique_ptr<TestSupport::SpawnedProgram>> m_instances;
    QProcess m_balancer;
    std::unique_ptr<httplib::Client> m_first;
    std::unique_ptr<httplib::Client> m_second;
};

void TestProviderBalanced::initTestCase()
{
    const QString haproxy = haproxyProgram();
    if (haproxy.isEmpty()) {
        std::fprintf(stderr, "SKIP: haproxy is not installed\n");
        // Ends the whole program with 77, which test runners commonly take as a skip. _Exit runs
        // no destructors, so this has to stay ahead of the first process started below.
        std::_Exit(77);
    }
    // The port numbers are fixed and the address is what varies, so all three ports must be free
    // on the same one.
    const QHostAddress address
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::TcpSocket, BALANCER_PORT},
            {QAbstractSocket::TcpSocket, INSTANCE_PORTS[0]},
            {QAbstractSocket::TcpSocket, INSTANCE_PORTS[1]}});
    QVERIFY(!address.isNull());
    m_address = address.toString();
    const std::string host = m_address.toStdString();
    // Created once, ahead of the loop: with a database each, the instances could not read each
    // other's requests and results.
    const QString database = PostgresCluster::shared().createDatabase();
    QStringList servers;
    for (const int port : INSTANCE_PORTS) {
        auto instance
            = std::make_unique<TestSupport::SpawnedProgram>(QStringLiteral("pelm-provider"),
                QStringList {QStringLiteral("--listen"), m_address, QStringLiteral("--port"),
                    QString::number(port), QStringLiteral("--db"), database});
        QVERIFY(instance->start("pelm-provider: listening on"));
        m_instances.push_back(std::move(instance));
        servers << QStringLiteral("    server p%1 %2:%1 check inter 1s").arg(port).arg(m_address);
    }
    const QString config = m_dir.filePath(QStringLiteral("haproxy.cfg"));
    QFile file(config);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(QStringLiteral("defaults\n    mode http\n    timeout connect 2s\n"
                              "    timeout client 30s\n    timeout server 30s\n"
                              "frontend probes\n    bind %1:%2\n    default_backend providers\n"
                              "backend providers\n    balance roundrobin\n"
                              "    option httpchk GET /korvoview/v2/health\n%3\n")
                   .arg(m_address)
                   .arg(BALANCER_PORT)
                   .arg(servers.join(QLatin1Char('\n')))
                   .toUtf8());
    // Closing flushes the buffered text, and haproxy reads the file as it starts, so this has to
    // come first.
    file.close();
    // haproxy prints nothing when all is well: wait for its port to answer instead.
    m_balancer.setProcessChannelMode(QProcess::ForwardedChannels);
    // -db keeps haproxy in the foreground, so that m_balancer is the serving process and
    // terminate() reaches it.
    m_balancer.start(haproxy, QStringList {QStringLiteral("-db"), QStringLiteral("-f"), config});
    httplib::Client balancer(host, BALANCER_PORT);
    QTRY_VERIFY_WITH_TIMEOUT(balancer.Get("/korvoview/v2/health"), 5000);

    m_first = std::make_unique<httplib::Client>(host, INSTANCE_PORTS[0]);
    m_second = std::make_unique<httplib::Client>(host, INSTANCE_PORTS[1]);
    const QByteArray base
        = "http://" + m_address.toLatin1() + ':' + QByteArray::number(BALANCER_PORT);
    // The agent runs in this process, so variables set here reach it. They are in place before the
    // test constructs its Pelm.
    qputenv("KORVOVIEW_API_URL", base + "/korvoview/v2/");
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", base + "/korvoview/");
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", base + "/korvoview/");
    qputenv("KORVOVIEW_KILLSWITCH_URL", base + "/pelkillswitch/");
}

void TestProviderBalanced::cleanupTestCase()
{
    // The balancer goes before the instances, so that it does not go on checking servers that have
    // left. The last wait is for a kill to take effect and returns at once if the process has
    // already ended.
    m_balancer.terminate();
    if (!m_balancer.waitForFinished(3000))
        m_balancer.kill();
    m_balancer.waitForFinished(1000);
    m_instances.clear();
}

void TestProviderBalanced::requestPostedOnOneIsReadOnTheOther()
{
    const QString code = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QSettings settings(m_dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("system_test_code"), code);
    Pelm pelm(&settings, nullptr);
    // The spy is connected before init(), or a signal sent during init() would be missed. The wait
    // below looks at the latest signal, as one carrying true may come before the one carrying
    // false.
    QSignalSpy hibernation(&pelm, &Pelm::hibernationStatusChanged);
    QVERIFY(pelm.init());
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());

    const auto posted = m_first->Post(("/admin/probes/" + code + "/requests").toStdString(),
        R"({"request":"TST_NETINFO","requestTestNote":"through the balancer"})",
        "application/json");
    QVERIFY(posted && posted->status == 201);
    const std::string id = jsonOf(posted).value(QStringLiteral("id")).toString().toStdString();

    // Asks for a poll now instead of waiting for the agent's timer. The method is found by name at
    // run time, so a renamed one fails here and not at compile time.
    QVERIFY(QMetaObject::invokeMethod(&pelm, "checkControlChannelForNewRequests"));
    const std::string results = "/admin/results?type=netinfo&code=" + code.toStdString();
    // Every call asks the second instance anew, which is what lets the QTRY macro below see the
    // result arrive.
    const auto stored
        = [&] { return jsonOf(m_second->Get(results)).value(QStringLiteral("items")).toArray(); };
    QTRY_COMPARE_WITH_TIMEOUT(stored().size(), 1, 20000);
    QCOMPARE(stored()
                 .first()
                 .toObject()
                 .value(QStringLiteral("document"))
                 .toObject()
                 .value(QStringLiteral("test_note"))
                 .toString(),
        QStringLiteral("through the balancer"));
    // The acknowledgement is a request apart from the result and may come later, so it is waited
    // for too.
    QTRY_COMPARE(jsonOf(m_second->Get("/admin/requests/" + id))
                     .value(QStringLiteral("executionState"))
                     .toString(),
        QStringLiteral("ACKNOWLEDGED"));
    QVERIFY(!jsonOf(m_first->Get("/admin/probes/" + code.toStdString()))
                 .value(QStringLiteral("lastPoll"))
                 .isNull());

    // The balancer spread the agent's requests over both instances.
    for (httplib::Client *instance : {m_first.get(), m_second.get()}) {
        // The agent's routes are added up because round robin decides which of them an instance
        // gets: 0 + 0 + 3 is as good as 1 + 1 + 1. Admin and health routes are left out, since the
        // test itself and haproxy call those.
        const double answered
            = metric(*instance,
                  R"(pelm_provider_requests_total{route="/korvoview/v2/probes/{}/requests",status="200"})")
            + metric(
                *instance, R"(pelm_provider_requests_total{route="/korvoview/{}",status="200"})")
            + metric(*instance,
                R"(pelm_provider_requests_total{route="/korvoview/v2/probes/{}/requests/{}/execution-state",status="200"})")
            + metric(*instance,
                R"(pelm_provider_requests_total{route="/pelkillswitch/{}",status="404"})")
            + metric(*instance,
                R"(pelm_provider_requests_total{route="/korvoview/syscodehashmap",status="200"})");
        QVERIFY(answered > 0);
    }

    // Kills again at each look, since a queued test may start once a running one is gone. The
    // local Pelm is destroyed right after this.
    const auto idle = [&pelm] {
        pelm.killRunningTests();
        return pelm.runningTests().isEmpty() && pelm.queuedTests().isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
}

QTEST_GUILESS_MAIN(TestProviderBalanced)
#include "tst_provider_balanced.moc"
