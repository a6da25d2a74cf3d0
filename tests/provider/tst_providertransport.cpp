#include "providerprocess.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <thread>
#include <vector>

namespace {

const QString AUTH_USER = QStringLiteral("pel");
// With a colon inside: only the first colon of --auth separates the user.
const QString AUTH_PASSWORD = QStringLiteral("s3cret:Pa55");

QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

std::string basic(const QString &credentials)
{
    return "Basic " + credentials.toUtf8().toBase64().toStdString();
}

bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

// The server as a program on the wire: its options, TLS, authentication, the limits of a body,
// slow and parallel clients, and the client's address behind a balancer.
class TestProviderTransport final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tls();
    void basicAuth_data();
    void basicAuth();
    void credentialsNeverLogged();
    void refusedOptions_data();
    void refusedOptions();
    void bodilessPostAnsweredAtOnce();
    void parallelClients();
    void bodyLimits_data();
    void bodyLimits();
    void clientAddressBehindProxy_data();
    void clientAddressBehindProxy();
    void slowClientsDoNotStarveOthers();

private:
    std::unique_ptr<ProviderProcess> m_authProvider;
};

void TestProviderTransport::initTestCase()
{
    m_authProvider = std::make_unique<ProviderProcess>(
        QStringList {QStringLiteral("--auth"), AUTH_USER + QLatin1Char(':') + AUTH_PASSWORD});
    QVERIFY(m_authProvider->start());
}

void TestProviderTransport::cleanupTestCase()
{
    m_authProvider.reset();
}

void TestProviderTransport::tls()
{
    ProviderProcess provider({QStringLiteral("--tls-cert"),
        TestSupport::dataPath(QStringLiteral("provider/server-cert.pem")),
        QStringLiteral("--tls-key"),
        TestSupport::dataPath(QStringLiteral("provider/server-key.pem"))});
    QVERIFY(provider.start());
    QVERIFY(provider.isTls());

    httplib::SSLClient trusting("127.0.0.1", provider.port());
    trusting.set_ca_cert_path(
        TestSupport::dataPath(QStringLiteral("provider/test-ca.pem")).toStdString());
    trusting.enable_server_certificate_verification(true);
    const auto health = trusting.Get("/korvoview/v2/health");
    QVERIFY(health);
    QCOMPARE(health->status, 200);
    QCOMPARE(trusting.Get("/pelkillswitch/killall")->status, 404);

    // Without the test CA the certificate is not trusted, and plain HTTP gets no answer.
    httplib::SSLClient sceptical("127.0.0.1", provider.port());
    sceptical.set_ca_cert_path(
        TestSupport::dataPath(QStringLiteral("provider/server-cert.pem")).toStdString());
    sceptical.enable_server_certificate_verification(true);
    QVERIFY(!sceptical.Get("/korvoview/v2/health"));
    auto plain = provider.client();
    const auto refused = plain->Get("/korvoview/v2/health");
    QVERIFY(!refused || refused->status >= 400);
    // The server survives both.
    QCOMPARE(trusting.Get("/korvoview/v2/health")->status, 200);
}

void TestProviderTransport::basicAuth_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<int>("status");

    const QString right = QString::fromStdString(basic(AUTH_USER + ':' + AUTH_PASSWORD));
    const QString code = newCode();
    const QString poll = QStringLiteral("/korvoview/v2/probes/%1/requests").arg(code);
    const QString prequal = QStringLiteral("/korvoview/prequal/v1/probes/%1/prequals").arg(code);
    const QString lowerCase = QString(right).replace("Basic", "basic");
    const QString wrongPassword = QString::fromStdString(basic(AUTH_USER + ":s3cret"));
    const QString wrongUser = QString::fromStdString(basic("Pel:" + AUTH_PASSWORD));
    const QString report = QStringLiteral("/en/network-test/prequal-tool/network-results/");
    // clang-format off
    QTest::newRow("API, none")              << "GET" << "/korvoview/v2/health" << "" << 401;
    QTest::newRow("API, right")             << "GET" << "/korvoview/v2/health" << right << 200;
    QTest::newRow("API, lower-case scheme") << "GET" << poll << lowerCase << 200;
    QTest::newRow("API, wrong password")    << "GET" << poll << wrongPassword << 401;
    QTest::newRow("API, wrong user")        << "GET" << poll << wrongUser << 401;
    QTest::newRow("API, not base64")        << "GET" << poll << "Basic %%%" << 401;
    QTest::newRow("API, other scheme")      << "GET" << poll << "Bearer abc" << 401;
    QTest::newRow("ingester, none")         << "POST" << "/korvoview/tcp/" << "" << 401;
    QTest::newRow("ingester, right")        << "POST" << "/korvoview/tcp/" << right << 200;
    QTest::newRow("mapping, none")          << "POST" << "/korvoview/syscodehashmap/" << "" << 401;
    QTest::newRow("admin, none")            << "GET" << "/admin/probes" << "" << 401;
    QTest::newRow("admin, right")           << "GET" << "/admin/probes" << right << 200;
    QTest::newRow("metrics, none")          << "GET" << "/metrics" << "" << 401;
    QTest::newRow("metrics, right")         << "GET" << "/metrics" << right << 200;
    // The launcher offers no credentials; kill switch and report page stand for public files.
    QTest::newRow("pre-qualification, none") << "POST" << prequal << "" << 200;
    QTest::newRow("kill switch, none")      << "GET" << "/pelkillswitch/killall" << "" << 404;
    QTest::newRow("report page, none")      << "GET" << report << "" << 200;
    // clang-format on
}

void TestProviderTransport::basicAuth()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(int, status);

    httplib::Headers headers;
    if (!authorization.isEmpty())
        headers.emplace("Authorization", authorization.toStdString());
    const std::string body = method == QLatin1String("POST") ? R"({"status":"SUCCESS"})" : "";
    auto client = m_authProvider->client();
    const auto reply = call(*client, method.toStdString(), path.toStdString(), body, headers);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    if (status == 401) {
        QVERIFY(QString::fromStdString(reply->get_header_value("WWW-Authenticate"))
                    .startsWith(QLatin1String("Basic realm=")));
        QVERIFY(isOneLineJsonError(reply));
    }
}

void TestProviderTransport::credentialsNeverLogged()
{
    // The last request line shows that everything before it has been read.
    QTRY_VERIFY_WITH_TIMEOUT(m_authProvider->output().contains("/network-results/ -> 200"), 3000);
    const QByteArray log = m_authProvider->output();
    QVERIFY(log.contains("Basic authentication required for user pel"));
    QVERIFY(log.contains("/korvoview/v2/health -> 401"));
    QVERIFY(!log.contains(AUTH_PASSWORD.toUtf8()));
    QVERIFY(!log.contains(AUTH_PASSWORD.toUtf8().toBase64()));
}

void TestProviderTransport::refusedOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("fileContents"); // written to FILE in the arguments
    QTest::addColumn<QString>("message");

    const QStringList certificate {"--tls-cert", "FILE", "--tls-key", "FILE"};
    const QStringList targets {"--targets", "FILE"};
    // clang-format off
    QTest::newRow("port out of range")  << QStringList{"--port", "70000"} << QByteArray()
                                        << "--port";
    QTest::newRow("auth, no password")  << QStringList{"--auth", "pel:"} << QByteArray()
                                        << "--auth";
    QTest::newRow("certificate alone")  << QStringList{"--tls-cert", "FILE"} << QByteArray("x")
                                        << "--tls-key";
    QTest::newRow("certificate no PEM") << certificate << QByteArray("not PEM") << "TLS";
    QTest::newRow("targets not JSON")   << targets << QByteArray("[{") << "not JSON";
    QTest::newRow("target, no address") << targets << QByteArray(R"([{"name":"A"}])") << "\"ip\"";
    QTest::newRow("db no database")     << QStringList{"--db", "FILE"} << QByteArray(4096, 'x')
                                        << "cannot open the database";
    QTest::newRow("address elsewhere")  << QStringList{"--listen", "192.0.2.1"} << QByteArray()
                                        << "cannot listen";
    QTest::newRow("stray argument")     << QStringList{"serve"} << QByteArray()
                                        << "unexpected argument";
    QTest::newRow("proxy by name")      << QStringList{"--trusted-proxy", "lb.example"}
                                        << QByteArray() << "--trusted-proxy";
    // clang-format on
}

void TestProviderTransport::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, fileContents);
    QFETCH(QString, message);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("input"));
    if (!fileContents.isNull())
        QVERIFY(writeFile(file, fileContents));
    arguments.replaceInStrings(QStringLiteral("FILE"), file);
    if (!arguments.contains(QStringLiteral("--port")))
        arguments << QStringLiteral("--port") << QStringLiteral("0");

    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-provider")), arguments);
    QVERIFY(process.waitForFinished(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    QVERIFY(!errors.contains("listening on"));
}

void TestProviderTransport::bodilessPostAnsweredAtOnce()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    // What curl -X PUT sends: neither Content-Length nor Transfer-Encoding, so no body.
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(provider.port()));
    QVERIFY(socket.waitForConnected(3000));
    QElapsedTimer elapsed;
    elapsed.start();
    socket.write("PUT /admin/killswitch/killall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    while (!reply.contains("\r\n\r\n") && !elapsed.hasExpired(3000)) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    QVERIFY(elapsed.elapsed() < 1000);
    QCOMPARE(provider.client()->Get("/pelkillswitch/killall")->status, 200);
}

void TestProviderTransport::parallelClients()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    const QString code = newCode();
    const std::string document = bodyOf({{"system_test_code", code}, {"status", "SUCCESS"}});
    constexpr int THREADS = 8;
    constexpr int POSTS = 25;
    std::atomic<int> stored {0};
    std::atomic<int> polled {0};
    std::atomic<int> unknown {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            auto client = provider.client();
            for (int i = 0; i < POSTS; ++i) {
                const auto posted = client->Post("/korvoview/tcp/", document, "application/json");
                if (posted && posted->status == 200)
                    ++stored;
                const auto poll
                    = client->Get("/korvoview/v2/probes/" + segment(code) + "/requests");
                if (poll && poll->status == 200)
                    ++polled;
                // Refused amid the others' writes: undone alone, nothing else with it.
                const auto refused = call(*client, "PUT",
                    "/korvoview/v2/probes/" + segment(code) + "/requests/none/execution-state",
                    R"({"executionState":"ACKNOWLEDGED"})");
                if (refused && refused->status == 404)
                    ++unknown;
            }
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(stored.load(), THREADS * POSTS);
    QCOMPARE(polled.load(), THREADS * POSTS);
    QCOMPARE(unknown.load(), THREADS * POSTS);
    const QJsonArray results
        = jsonOf(provider.client()->Get("/admin/results?limit=1000&code=" + segment(code)))
              .value("items")
              .toArray();
    QCOMPARE(results.size(), THREADS * POSTS);
    QCOMPARE(results.last().toObject().value("id").toInt()
            - results.first().toObject().value("id").toInt(),
        THREADS * POSTS - 1);
}

void TestProviderTransport::bodyLimits_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<int>("size");
    QTest::addColumn<int>("status");
    // clang-format off
    QTest::newRow("result of 10 MB")       << "/korvoview/tcp/" << 10 * 1024 * 1024 << 413;
    QTest::newRow("result just too long")  << "/korvoview/tcp/" << 1024 * 1024 + 1 << 413;
    QTest::newRow("result of 900 kB")      << "/korvoview/tcp/" << 900 * 1024 << 200;
    QTest::newRow("mapping of 10 MB")      << "/korvoview/syscodehashmap/" << 10 * 1024 * 1024 << 413;
    QTest::newRow("admin request, 100 kB") << "/admin/probes/" + newCode() + "/requests" << 100 * 1024 << 413;
    QTest::newRow("admin fault, 100 kB")   << "/admin/faults" << 100 * 1024 << 413;
    // clang-format on
}

void TestProviderTransport::bodyLimits()
{
    QFETCH(QString, path);
    QFETCH(int, size);
    QFETCH(int, status);
    ProviderProcess provider;
    QVERIFY(provider.start());
    auto client = provider.client();
    // A JSON object of the given size, so that only its length can be refused.
    const QString code = newCode();
    std::string body
        = R"({"system_test_code":")" + code.toStdString() + R"(","request":"TST_TCP","pad":")";
    body += std::string(std::size_t(size) - body.size() - 2, 'x') + "\"}";
    const auto reply = client->Post(path.toStdString(), body, "application/json");
    // A server may answer before reading the body and close; the client then sees no reply
    // only when it could not even send the headers.
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    if (status == 413)
        QVERIFY(isOneLineJsonError(reply));
    // Nothing of a refused body is kept, and the server goes on.
    auto next = provider.client();
    const auto stored = next->Get(("/admin/results?code=" + code).toStdString());
    QCOMPARE(jsonOf(stored).value("items").toArray().size(),
        status == 200 && path.contains(QLatin1String("tcp")) ? 1 : 0);
}

void TestProviderTransport::clientAddressBehindProxy_data()
{
    QTest::addColumn<QStringList>("trusted");
    QTest::addColumn<QStringList>("forwardedFor"); // one header each
    QTest::addColumn<QString>("address");

    const QStringList loopback {"127.0.0.1"};
    // clang-format off
    QTest::newRow("no proxy trusted")     << QStringList() << QStringList{"203.0.113.5"}
                                          << "127.0.0.1";
    QTest::newRow("trusted, no header")   << loopback << QStringList() << "127.0.0.1";
    QTest::newRow("trusted proxy")        << loopback << QStringList{"203.0.113.5"}
                                          << "203.0.113.5";
    QTest::newRow("client wrote a hop")   << loopback << QStringList{"198.51.100.1, 203.0.113.5"}
                                          << "203.0.113.5";
    QTest::newRow("two trusted proxies")  << QStringList{"127.0.0.1", "10.0.0.2"}
                                          << QStringList{"198.51.100.1, 203.0.113.5", "10.0.0.2"}
                                          << "203.0.113.5";
    QTest::newRow("IPv6 client")          << loopback << QStringList{"2001:DB8::0:1"}
                                          << "2001:db8::1";
    QTest::newRow("not an address")       << loopback << QStringList{"203.0.113.5, unknown"}
                                          << "127.0.0.1";
    // clang-format on
}

// What the admin view shows as a probe's address when a balancer stands in front.
void TestProviderTransport::clientAddressBehindProxy()
{
    QFETCH(QStringList, trusted);
    QFETCH(QStringList, forwardedFor);
    QFETCH(QString, address);
    QStringList arguments;
    for (const QString &proxy : trusted)
        arguments << QStringLiteral("--trusted-proxy") << proxy;
    ProviderProcess provider(arguments);
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    httplib::Headers headers;
    for (const QString &value : forwardedFor)
        headers.emplace("X-Forwarded-For", value.toStdString());
    const auto poll = client->Get("/korvoview/v2/probes/" + segment(code) + "/requests", headers);
    QVERIFY(poll);
    QCOMPARE(poll->status, 200);
    QCOMPARE(jsonOf(client->Get(("/admin/probes/" + code).toStdString()))
                 .value("remoteAddress")
                 .toString(),
        address);
}

void TestProviderTransport::slowClientsDoNotStarveOthers()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    // More connections than a fixed pool of workers would have, each stuck in its headers.
    std::vector<int> slow;
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(provider.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const char start[] = "GET /korvoview/v2/health HTTP/1.1\r\nHost: slow\r\n";
        QCOMPARE(::send(fd, start, sizeof start - 1, MSG_NOSIGNAL), ssize_t(sizeof start - 1));
        slow.push_back(fd);
    }
    // Answered while the slow ones still hold their connections: sooner than the server gives
    // up on their headers (5 s).
    auto client = provider.client();
    client->set_read_timeout(2);
    for (int i = 0; i < 5; ++i) {
        const auto reply = client->Get("/korvoview/v2/health");
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
    QVERIFY(metric(*client, "pelm_provider_worker_threads") > 80);
    for (const int fd : slow)
        ::close(fd);
}

QTEST_GUILESS_MAIN(TestProviderTransport)
#include "tst_providertransport.moc"
