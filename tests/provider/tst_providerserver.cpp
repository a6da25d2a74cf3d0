/*
 * Runs the provider program as a child process and checks it from outside: over HTTP and TLS,
 * through raw sockets, by its log and exit code, and by opening its SQLite file directly. Most
 * tests start a ProviderProcess of their own with the options under test, act through the
 * probe-facing routes and then read the effect back through the admin routes or /metrics. The
 * authentication tests instead share one process, started before the first test. Its log is read
 * after the basicAuth rows have run, so the order of the slots matters. Tests that need data to
 * outlive a process put it in a block, so that the first process is gone before the next opens the
 * same database.
 */
#include "postgrescluster.h"
#include "providerprocess.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// The expected log line in credentialsNeverLogged and the wrong-case user in basicAuth_data spell
// this name out, so they have to change along with it.
const QString AUTH_USER = QStringLiteral("pel");
// With a colon inside: only the first colon of --auth separates the user.
const QString AUTH_PASSWORD = QStringLiteral("s3cret:Pa55");

// A fresh random code keeps tests and data rows apart even when they share one process. It
// consists of hex digits and hyphens, so callers can put it into a path, a JSON string or an SQL
// literal without escaping.
QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Takes the whole "user:password" text, encodes it as UTF-8 and then as Base64, and puts the
// scheme name in front, ready to be an Authorization value.
std::string basic(const QString &credentials)
{
    return "Basic " + credentials.toUtf8().toBase64().toStdString();
}

// The value of one sample line of a /metrics answer, e.g. "pelm_provider_results_stored"; -1
// when it is absent.
double metric(httplib::Client &client, const QByteArray &name)
{
    // Sends no credentials, so against a provider started with --auth this would get a 401 and
    // return -1.
    const auto reply = client.Get("/metrics");
    if (!reply || reply->status != 200)
        return -1;
    for (const QByteArray &line : QByteArray::fromStdString(reply->body).split('\n')) {
        // The added space makes the name match whole: "pelm_provider_results" does not pick up the
        // line of "pelm_provider_results_stored". Labels count as part of the name, so a caller
        // has to write them exactly as the server prints them, in the same order. Text after the
        // space that is not a number reads as 0, not as -1.
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    return -1;
}

// The number n marks the order of posting, so a test can tell from the stored documents which
// results were kept.
std::string resultFor(const QString &code, int n)
{
    return bodyOf({{"system_test_code", code}, {"n", n}});
}

// Comparing the count written with the size catches a short write, and empty contents still
// succeed as 0 == 0. The file is closed on return, so a process started afterwards reads it
// complete.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

// The server as a program: its options, TLS, authentication, staged faults, its database
// across restarts and many clients at once.
class TestProviderServer final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void tls();
    void basicAuth_data();
    void basicAuth();
    // Has to stay behind basicAuth: Qt Test runs the slots in the order they are declared, and
    // this one reads the log that the rows of basicAuth leave behind.
    void credentialsNeverLogged();
    void faultInjection();
    void restartKeepsEverything();
    void targets();
    void refusedOptions_data();
    void refusedOptions();
    void bodilessPostAnsweredAtOnce();
    void parallelClients();
    void bodyLimits_data();
    void bodyLimits();
    void resultsPrunedAndCounted();
    void clientAddressBehindProxy_data();
    void clientAddressBehindProxy();
    void slowClientsDoNotStarveOthers();
    void defaultStoreIsAFileInTheDataFolder();
    void upgradesAFileWrittenBeforeSchemaVersions();
    void instancesOnOneDatabaseArePeers();

private:
    // One process for initTestCase, the rows of basicAuth and credentialsNeverLogged. The other
    // tests start their own, so their faults, limits and stored data do not reach it.
    std::unique_ptr<ProviderProcess> m_authProvider;
};

void TestProviderServer::initTestCase()
{
    // The argument is user, colon, password. As the password holds a colon too, the program gets
    // "pel:s3cret:Pa55" and has to split it into "pel" and "s3cret:Pa55".
    m_authProvider = std::make_unique<ProviderProcess>(
        QStringList {QStringLiteral("--auth"), AUTH_USER + QLatin1Char(':') + AUTH_PASSWORD});
    // A failure here makes Qt Test skip the test functions, so none of them meets a provider that
    // is not running.
    QVERIFY(m_authProvider->start());
}

void TestProviderServer::cleanupTestCase()
{
    m_authProvider.reset();
}

void TestProviderServer::tls()
{
    ProviderProcess provider({QStringLiteral("--tls-cert"),
        TestSupport::dataPath(QStringLiteral("provider/server-cert.pem")),
        QStringLiteral("--tls-key"),
        TestSupport::dataPath(QStringLiteral("provider/server-key.pem"))});
    QVERIFY(provider.start());
    QVERIFY(provider.isTls());

    // Connects by address, and verification covers the host as well as the chain, so the
    // certificate in the test data has to be valid for 127.0.0.1.
    httplib::SSLClient trusting("127.0.0.1", provider.port());
    trusting.set_ca_cert_path(
        TestSupport::dataPath(QStringLiteral("provider/test-ca.pem")).toStdString());
    trusting.enable_server_certificate_verification(true);
    const auto health = trusting.Get("/korvoview/v2/health");
    QVERIFY(health);
    QCOMPARE(health->status, 200);
    // A 404 is the normal answer while no kill switch is engaged. It shows that a route outside
    // the API is served over TLS too.
    QCOMPARE(trusting.Get("/pelkillswitch/killall")->status, 404);

    // Without the test CA the certificate is not trusted, and plain HTTP gets no answer.
    httplib::SSLClient sceptical("127.0.0.1", provider.port());
    // This client does get a certificate file, just not the issuer's: it is the server's own
    // certificate. The connection therefore fails in the check of the chain and not for want of a
    // file.
    sceptical.set_ca_cert_path(
        TestSupport::dataPath(QStringLiteral("provider/server-cert.pem")).toStdString());
    sceptical.enable_server_certificate_verification(true);
    QVERIFY(!sceptical.Get("/korvoview/v2/health"));
    auto plain = provider.client();
    const auto refused = plain->Get("/korvoview/v2/health");
    // Both outcomes are accepted, a dropped connection or an error status, because either way the
    // plain request was not served.
    QVERIFY(!refused || refused->status >= 400);
    // The server survives both.
    QCOMPARE(trusting.Get("/korvoview/v2/health")->status, 200);
}

// Rows run in this order against the one shared process. The report page has to stay the last row,
// since credentialsNeverLogged waits for its log line as the sign that the log is complete.
void TestProviderServer::basicAuth_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<int>("status");

    const QString right = QString::fromStdString(basic(AUTH_USER + ':' + AUTH_PASSWORD));
    const QString code = newCode();
    const QString poll = QStringLiteral("/korvoview/v2/probes/%1/requests").arg(code);
    const QString prequal = QStringLiteral("/korvoview/prequal/v1/probes/%1/prequals").arg(code);
    // Works on a copy, as replace() edits in place. The scheme alone changes case; the Base64 part
    // is case-sensitive and has to stay as it is.
    const QString lowerCase = QString(right).replace("Basic", "basic");
    // This is the real password cut at its own colon. A server that split the credentials at each
    // colon and compared the second piece would accept it.
    const QString wrongPassword = QString::fromStdString(basic(AUTH_USER + ":s3cret"));
    // Differs from the right user by the case of one letter, so the row fails if user names are
    // compared without regard to case.
    const QString wrongUser = QString::fromStdString(basic("Pel:" + AUTH_PASSWORD));
    const QString report = QStringLiteral("/en/network-test/prequal-tool/network-results/");
    // clang-format off
    QTest::newRow("API, none")              << "GET" << "/korvoview/v2/health" << "" << 401;
    QTest::newRow("API, right")             << "GET" << "/korvoview/v2/health" << right << 200;
    QTest::newRow("API, lower-case scheme") << "GET" << poll << lowerCase << 200;
    QTest::newRow("API, wrong password")    << "GET" << poll << wrongPassword << 401;
    QTest::newRow("API, wrong user")        << "GET" << poll << wrongUser << 401;
    // The percent sign is outside the Base64 alphabet, so this covers credentials that cannot be
    // decoded, which must end in a 401 and not in a server error.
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
    // The 404 is the good outcome: the request reached the kill switch route, where nothing is
    // engaged. Had credentials been asked for, the status would be 401.
    QTest::newRow("kill switch, none")      << "GET" << "/pelkillswitch/killall" << "" << 404;
    QTest::newRow("report page, none")      << "GET" << report << "" << 200;
    // clang-format on
}

void TestProviderServer::basicAuth()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(int, status);

    httplib::Headers headers;
    // An empty cell stands for no Authorization header at all, which is a different case from a
    // header with an empty value.
    if (!authorization.isEmpty())
        headers.emplace("Authorization", authorization.toStdString());
    // The body names no system code, and the row "ingester, right" still expects 200, so a result
    // without a code has to be accepted.
    const std::string body = method == QLatin1String("POST") ? R"({"status":"SUCCESS"})" : "";
    auto client = m_authProvider->client();
    const auto reply = call(*client, method.toStdString(), path.toStdString(), body, headers);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    if (status == 401) {
        // HTTP requires a 401 to carry a challenge, without which a client does not learn which
        // scheme to use. The body has to keep the one-line JSON form of the other errors.
        QVERIFY(QString::fromStdString(reply->get_header_value("WWW-Authenticate"))
                    .startsWith(QLatin1String("Basic realm=")));
        QVERIFY(isOneLineJsonError(reply));
    }
}

// Depends on basicAuth having run against the same process: run by itself, this function finds no
// request lines in the log and fails at the first wait.
void TestProviderServer::credentialsNeverLogged()
{
    // The last request line shows that everything before it has been read.
    QTRY_VERIFY_WITH_TIMEOUT(m_authProvider->output().contains("/network-results/ -> 200"), 3000);
    const QByteArray log = m_authProvider->output();
    // These two checks prove that the log covers the start-up and a refused request. Without them
    // an empty log would pass the checks for the absent password.
    QVERIFY(log.contains("Basic authentication required for user pel"));
    QVERIFY(log.contains("/korvoview/v2/health -> 401"));
    QVERIFY(!log.contains(AUTH_PASSWORD.toUtf8()));
    QVERIFY(!log.contains(AUTH_PASSWORD.toUtf8().toBase64()));
}

void TestProviderServer::faultInjection()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    auto client = provider.client();
    // Returns the id of the new fault, or -1 when the server did not answer 201. An answer without
    // a numeric id reads as 0, which is why callers ask for more than 0.
    const auto addFault = [&client](const QJsonObject &fault) {
        const auto reply = client->Post("/admin/faults", bodyOf(fault), "application/json");
        return reply && reply->status == 201 ? jsonOf(reply).value("id").toInt() : -1;
    };
    // Looks at the first entry alone, so it is right as long as the test keeps at most one fault
    // at a time. It gives -1 once the list is empty. A null count would read as 0, so the lasting
    // fault below is checked on the JSON object instead.
    const auto remaining = [&client]() {
        const QJsonArray faults = jsonOf(client->Get("/admin/faults")).value("items").toArray();
        return faults.isEmpty() ? -1 : faults.at(0).toObject().value("remaining").toInt();
    };

    // A status for the next two requests under a prefix, and only there.
    QVERIFY(addFault({{"pathPrefix", "/korvoview/v2/"}, {"status", 503}, {"count", 2}}) > 0);
    // The count goes from 2 to 1 with the health request, stays at 1 for the kill switch, which is
    // outside the prefix, and is used up by the targets request. The fault then leaves the list,
    // so remaining() gives -1 and the next health request is normal again.
    QCOMPARE(remaining(), 2);
    const auto first = client->Get("/korvoview/v2/health");
    QCOMPARE(first->status, 503);
    QVERIFY(isOneLineJsonError(first));
    QCOMPARE(client->Get("/pelkillswitch/killall")->status, 404);
    QCOMPARE(remaining(), 1);
    QCOMPARE(client->Get("/korvoview/v2/targets")->status, 503);
    QCOMPARE(remaining(), -1);
    QCOMPARE(client->Get("/korvoview/v2/health")->status, 200);

    // A delay alone keeps the normal answer.
    QVERIFY(addFault({{"pathPrefix", "/pelkillswitch/"}, {"delayMs", 400}, {"count", 1}}) > 0);
    // The timer covers the whole round trip. The first request has to take at least the 400 ms of
    // the fault; the second has to stay below that, which shows that the single count was spent.
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(client->Get("/pelkillswitch/killall")->status, 404);
    QVERIFY2(elapsed.elapsed() >= 400, qPrintable(QString::number(elapsed.elapsed())));
    elapsed.restart();
    QCOMPARE(client->Get("/pelkillswitch/killall")->status, 404);
    QVERIFY(elapsed.elapsed() < 400);

    // Without a count the fault stays until removed; it never reaches the admin API.
    const int lasting = addFault({{"pathPrefix", "/"}, {"status", 500}});
    QVERIFY(lasting > 0);
    // Three requests are answered by the fault and it is still there, so hits goes up while
    // nothing runs down. The listing that follows is under the prefix "/" as well, yet it has to
    // work, or a fault on "/" could not be removed through the API.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(client->Post("/korvoview/tcp/", "{}", "application/json")->status, 500);
    const QJsonObject listed
        = jsonOf(client->Get("/admin/faults")).value("items").toArray().at(0).toObject();
    QCOMPARE(listed.value("hits").toInt(), 3);
    // A fault without a count reports null here, which sets it apart from a counted one that has
    // some number left.
    QVERIFY(listed.value("remaining").isNull());
    QCOMPARE(client->Delete("/admin/faults/" + std::to_string(lasting))->status, 200);
    // Deleting the same id again gives 404, so the first call really removed the fault.
    QCOMPARE(client->Delete("/admin/faults/" + std::to_string(lasting))->status, 404);
    QCOMPARE(client->Post("/korvoview/tcp/", "{}", "application/json")->status, 200);

    // This fault is never triggered. It is there so that the delete without an id has something to
    // clear, and the health check then shows that it is gone.
    QVERIFY(addFault({{"pathPrefix", "/korvoview/"}, {"status", 502}}) > 0);
    QCOMPARE(client->Delete("/admin/faults")->status, 200);
    QCOMPARE(client->Get("/korvoview/v2/health")->status, 200);
}

// Writes one item of each kind with one process, stops it, and reads everything back with a second
// process on the same file.
void TestProviderServer::restartKeepsEverything()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QStringList arguments {
        QStringLiteral("--db"), dir.filePath(QStringLiteral("provider.sqlite"))};
    const QString code = newCode();
    const std::string codePath = segment(code);
    // Both ids are set by the first process and used to look things up in the second, so they live
    // outside its block.
    QString requestId;
    QString reportId;
    {
        ProviderProcess provider(arguments);
        QVERIFY(provider.start());
        auto client = provider.client();
        QCOMPARE(client
                     ->Post("/korvoview/bandwidth/",
                         bodyOf({{"system_test_code", code}, {"up_upstream_bandwidth_avg", 42.5}}),
                         "application/json")
                     ->status,
            200);
        QCOMPARE(
            client
                ->Post("/korvoview/syscodehashmap/",
                    bodyOf({{"system_test_code", code}, {"system_test_code_hash", "0000-0001"}}),
                    "application/json")
                ->status,
            200);
        // The request stays open on purpose: it is reported as PENDING next, and the poll after
        // the restart still has to offer it.
        const auto posted = client->Post("/admin/probes/" + codePath + "/requests",
            bodyOf({{"request", "TST_TCP"}, {"period", 60}}), "application/json");
        requestId = jsonOf(posted).value("id").toString();
        QCOMPARE(client
                     ->Put("/korvoview/v2/probes/" + codePath + "/requests/" + segment(requestId)
                             + "/execution-state",
                         R"({"executionState":"PENDING"})", "application/json")
                     ->status,
            200);
        QCOMPARE(client->Put("/admin/killswitch/" + codePath)->status, 200);
        reportId = jsonOf(client->Post("/korvoview/prequal/v1/probes/" + codePath + "/prequals"))
                       .value("id")
                       .toString();
        // Stops the program explicitly to be able to check that it ends in order, with exit code 0
        // and its farewell in the log. The end of the block then lets go of the process before the
        // file is opened again.
        provider.stop();
        QCOMPARE(provider.process().exitStatus(), QProcess::NormalExit);
        QCOMPARE(provider.process().exitCode(), 0);
        QVERIFY(provider.output().contains("pelm-provider: stopped"));
    }

    ProviderProcess provider(arguments);
    QVERIFY(provider.start());
    auto client = provider.client();
    const QJsonArray results
        = jsonOf(client->Get("/admin/results?code=" + codePath)).value("items").toArray();
    QCOMPARE(results.size(), 1);
    QCOMPARE(results.at(0)
                 .toObject()
                 .value("document")
                 .toObject()
                 .value("up_upstream_bandwidth_avg")
                 .toDouble(),
        42.5);
    const QJsonObject request = jsonOf(client->Get("/admin/requests/" + segment(requestId)));
    QCOMPARE(request.value("executionState").toString(), QStringLiteral("PENDING"));
    // One report of the execution state was sent, so exactly one has to come back: neither lost
    // nor doubled by the restart.
    QCOMPARE(request.value("acknowledgements").toArray().size(), 1);
    // A request reported as PENDING is still handed out, with its state kept. Compare
    // instancesOnOneDatabaseArePeers, where an ACKNOWLEDGED request no longer appears in the poll.
    QCOMPARE(jsonOf(client->Get("/korvoview/v2/probes/" + codePath + "/requests"))
                 .value("items")
                 .toArray()
                 .size(),
        1);
    // For a kill switch 200 means engaged and 404 means not engaged, so this shows that the switch
    // outlived the process.
    QCOMPARE(client->Get("/pelkillswitch/" + codePath)->status, 200);
    QCOMPARE(jsonOf(client->Get("/admin/probes/" + codePath))
                 .value("mapping")
                 .toObject()
                 .value("system_test_code_hash")
                 .toString(),
        QStringLiteral("0000-0001"));
    const QString page
        = QString::fromStdString(client
                                     ->Get("/en/network-test/prequal-tool/network-results/?code="
                                         + codePath + "&report=" + segment(reportId))
                                     ->body);
    // The id alone would prove little, since the query carries it and a page could simply echo it.
    // The two checks that follow show that the report was found in the store and that the page
    // uses the 42.5 posted before the restart.
    QVERIFY(page.contains(reportId));
    QVERIFY(!page.contains("unknown here"));
    QVERIFY(page.contains("42.5 Mbit/s"));
}

void TestProviderServer::targets()
{
    QTemporaryDir dir;
    const QByteArray list
        = R"([{"name":"Frankfurt","ip":"192.0.2.10"},{"name":"Paris","ip":"192.0.2.20"}])";
    const QString plain = dir.filePath(QStringLiteral("targets.json"));
    const QString wrapped = dir.filePath(QStringLiteral("wrapped.json"));
    QVERIFY(writeFile(plain, list));
    // The option accepts a bare array as well as an object with "items". Either way the reply has
    // the second form.
    QVERIFY(writeFile(wrapped, "{\"items\": " + list + "}"));
    for (const QString &file : {plain, wrapped}) {
        ProviderProcess provider({QStringLiteral("--targets"), file});
        QVERIFY(provider.start());
        const QJsonObject reply = jsonOf(provider.client()->Get("/korvoview/v2/targets"));
        // Compares parsed JSON, so spacing and the order of keys do not matter, but the order of
        // the targets does.
        QCOMPARE(reply.value("items").toArray(), QJsonDocument::fromJson(list).array());
    }
    ProviderProcess none;
    QVERIFY(none.start());
    QCOMPARE(
        jsonOf(none.client()->Get("/korvoview/v2/targets")).value("items").toArray(), QJsonArray());
}

// Each row is a start that has to fail. The word FILE stands for a temporary file that
// refusedOptions() creates, and the message is a piece of text that has to appear on standard
// error, so the user can tell which option was wrong.
void TestProviderServer::refusedOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("fileContents"); // written to FILE in the arguments
    QTest::addColumn<QString>("message");

    // Certificate and key name the same file. That is enough here, because neither is usable and
    // the start has to fail on the contents.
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
    // The file must not be empty, because SQLite takes an empty file for a new database. 4096
    // bytes of "x" lack the header of a database file, so opening it has to fail.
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

void TestProviderServer::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, fileContents);
    QFETCH(QString, message);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("input"));
    // A null QByteArray means that the row needs no file. In the rows that do name FILE the
    // contents are set, so the failure comes from what is in the file and not from its absence.
    if (!fileContents.isNull())
        QVERIFY(writeFile(file, fileContents));
    arguments.replaceInStrings(QStringLiteral("FILE"), file);
    // Port 0 lets the system pick a free port, so a row cannot fail just because a fixed port is
    // taken. The row that tests --port itself keeps its own value.
    if (!arguments.contains(QStringLiteral("--port")))
        arguments << QStringLiteral("--port") << QStringLiteral("0");

    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-provider")), arguments);
    // A program that wrongly accepted the option would go on serving and never finish, so this
    // wait is part of the check.
    QVERIFY(process.waitForFinished(5000));
    // A crash can also end with a nonzero code. Asking for a normal exit and for exactly 1 makes
    // sure that the program refused the option by itself.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    QVERIFY(!errors.contains("listening on"));
}

void TestProviderServer::bodilessPostAnsweredAtOnce()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    // What curl -X PUT sends: neither Content-Length nor Transfer-Encoding, so no body.
    QTcpSocket socket;
    // A raw socket is used because an HTTP client library may add "Content-Length: 0" by itself,
    // and then the case under test would not arise.
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(provider.port()));
    QVERIFY(socket.waitForConnected(3000));
    QElapsedTimer elapsed;
    elapsed.start();
    socket.write("PUT /admin/killswitch/killall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    // The answer can arrive in pieces, so reading goes on until the empty line that ends the
    // headers. The 3 s limit keeps a silent server from hanging the test.
    while (!reply.contains("\r\n\r\n") && !elapsed.hasExpired(3000)) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    // A server that waited for a body would answer only after its own timeout, so the status alone
    // is not enough: the answer has to come within a second.
    QVERIFY(elapsed.elapsed() < 1000);
    // Shows that the request without a body had its effect, and was not merely answered with 200.
    QCOMPARE(provider.client()->Get("/pelkillswitch/killall")->status, 200);
}

void TestProviderServer::parallelClients()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    const QString code = newCode();
    const std::string document = bodyOf({{"system_test_code", code}, {"status", "SUCCESS"}});
    constexpr int THREADS = 8;
    constexpr int POSTS = 25;
    // The threads only count. The QCOMPARE family returns from the function it stands in, which
    // inside a thread would be the lambda, so the totals are compared after the join.
    std::atomic<int> stored {0};
    std::atomic<int> polled {0};
    std::atomic<int> unknown {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // The lambda holds references to locals of this function. That is valid because the
        // threads are joined before any of those locals goes out of scope. Each thread has a
        // client, and so a connection, of its own.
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
    // 8 threads with 25 rounds each make 200 of each kind. A single request that failed under load
    // shows up as a smaller number.
    QCOMPARE(stored.load(), THREADS * POSTS);
    QCOMPARE(polled.load(), THREADS * POSTS);
    QCOMPARE(unknown.load(), THREADS * POSTS);
    // The limit is set well above the 200 expected rows, so a surplus would be seen and the page
    // size does not cut the list.
    const QJsonArray results
        = jsonOf(provider.client()->Get("/admin/results?limit=1000&code=" + segment(code)))
              .value("items")
              .toArray();
    QCOMPARE(results.size(), THREADS * POSTS);
    // With 200 rows the last id has to be 199 above the first. An unbroken run of ids shows that
    // the refused updates in between neither removed nor used up any.
    QCOMPARE(results.last().toObject().value("id").toInt()
            - results.first().toObject().value("id").toInt(),
        THREADS * POSTS - 1);
}

// The sizes sit around the limits: for a result 1 MiB plus one byte is refused, while 900 kB,
// 921600 bytes, is accepted. For the admin routes 100 kB is already too much.
void TestProviderServer::bodyLimits_data()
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

void TestProviderServer::bodyLimits()
{
    QFETCH(QString, path);
    QFETCH(int, size);
    QFETCH(int, status);
    ProviderProcess provider;
    QVERIFY(provider.start());
    auto client = provider.client();
    // A JSON object of the given size, so that only its length can be refused.
    const QString code = newCode();
    // Carries both a system code and a request, so the same body suits the result, mapping and
    // admin request routes.
    std::string body
        = R"({"system_test_code":")" + code.toStdString() + R"(","request":"TST_TCP","pad":")";
    // Fills up to the exact size, less the two characters that close the string and the object.
    // With a code of 36 characters the text so far has 86, so for 921600 bytes the padding is
    // 921600 - 86 - 2 = 921512. A size below 88 would wrap round in the unsigned subtraction.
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
    // Uses a new connection, because the server may have closed the old one after refusing the
    // body.
    const auto stored = next->Get(("/admin/results?code=" + code).toStdString());
    // The 900 kB result is the one row that leaves something behind. The other rows have to show
    // an empty list for their code.
    QCOMPARE(jsonOf(stored).value("items").toArray().size(),
        status == 200 && path.contains(QLatin1String("tcp")) ? 1 : 0);
}

void TestProviderServer::resultsPrunedAndCounted()
{
    ProviderProcess provider({QStringLiteral("--results-per-probe"), QStringLiteral("3")});
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    const QString other = newCode();
    // Posted first, so it is the oldest result of all. Pruning that counted across probes would
    // remove it.
    QCOMPARE(client->Post("/korvoview/tcp/", resultFor(other, 0), "application/json")->status, 200);
    // Odd numbers go in as tcp and even ones as dns. With a limit of 3 the results 3, 4 and 5 have
    // to remain, in that order, although they are of two types; a limit per type would have kept
    // all five.
    for (int n = 1; n <= 5; ++n) {
        const char *type = n % 2 ? "/korvoview/tcp/" : "/korvoview/dns/";
        QCOMPARE(client->Post(type, resultFor(code, n), "application/json")->status, 200);
    }
    // The newest three of the probe stay, whatever their type; the other probe keeps its own.
    const QJsonArray kept = jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                                .value("items")
                                .toArray();
    QCOMPARE(kept.size(), 3);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(kept.at(i).toObject().value("document").toObject().value("n").toInt(), 3 + i);
    QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + other).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        1);
    const QJsonObject probe = jsonOf(client->Get(("/admin/probes/" + code).toStdString()));
    QCOMPARE(probe.value("resultsStored").toInt(), 3);
    QCOMPARE(probe.value("resultsPruned").toInt(), 2);
    // Three results of the one probe and one of the other make 4 stored. Of the six that were
    // posted, 2 were pruned.
    QCOMPARE(metric(*client, "pelm_provider_results_stored"), 4.0);
    QCOMPARE(metric(*client, "pelm_provider_results_pruned_total"), 2.0);
    QCOMPARE(metric(*client, "pelm_provider_probes_seen"), 2.0);
    QCOMPARE(metric(*client, "pelm_provider_store_errors_total"), 0.0);
    // Requests by route pattern and status, and their latency.
    QCOMPARE(metric(*client, R"(pelm_provider_requests_total{route="/korvoview/{}",status="200"})"),
        6.0);
    QCOMPARE(
        metric(*client, R"(pelm_provider_request_duration_seconds_count{route="/korvoview/{}"})"),
        6.0);
    QCOMPARE(
        metric(*client,
            R"(pelm_provider_request_duration_seconds_bucket{route="/korvoview/{}",le="+Inf"})"),
        6.0);
    // Paths that match no route share the label "unmatched", so the number of label values does
    // not grow with the paths that clients make up.
    client->Get("/no/such/thing");
    // A request is counted once its answer is out, so the next request may come first.
    QTRY_COMPARE(
        metric(*client, R"(pelm_provider_requests_total{route="unmatched",status="404"})"), 1.0);
    // Results of one probe that pass the limit together prune no more than their excess.
    const QString busy = newCode();
    constexpr int THREADS = 6;
    constexpr int POSTS = 10;
    std::vector<std::thread> threads;
    // The answers are not checked in the threads. The totals do it: 6 * 10 = 60 posts have to end
    // up as 3 stored and 57 pruned, so a lost post or a result pruned twice would show.
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&] {
            auto mine = provider.client();
            for (int i = 0; i < POSTS; ++i)
                mine->Post("/korvoview/tcp/", resultFor(busy, i), "application/json");
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    const QJsonObject busyProbe = jsonOf(client->Get(("/admin/probes/" + busy).toStdString()));
    QCOMPARE(busyProbe.value("resultsStored").toInt(), 3);
    QCOMPARE(busyProbe.value("resultsPruned").toInt(), THREADS * POSTS - 3);
    QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + busy).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        3);
    // Writers that got in each other's way in the database would be counted here, even if the
    // totals above came out right.
    QCOMPARE(metric(*client, "pelm_provider_store_errors_total"), 0.0);
}

void TestProviderServer::clientAddressBehindProxy_data()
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
    // The address has to come back in its canonical form, lower case and shortened, so that one
    // client does not appear under several spellings.
    QTest::newRow("IPv6 client")          << loopback << QStringList{"2001:DB8::0:1"}
                                          << "2001:db8::1";
    // The last entry is not an address, so reading stops there and the peer is shown. The valid
    // address to the left of it must not be used, since nothing vouches for it.
    QTest::newRow("not an address")       << loopback << QStringList{"203.0.113.5, unknown"}
                                          << "127.0.0.1";
    // clang-format on
}

// What the admin view shows as a probe's address when a balancer stands in front.
void TestProviderServer::clientAddressBehindProxy()
{
    QFETCH(QStringList, trusted);
    QFETCH(QStringList, forwardedFor);
    QFETCH(QString, address);
    QStringList arguments;
    // The option is repeated, once for each proxy, and is absent when the list is empty.
    for (const QString &proxy : trusted)
        arguments << QStringLiteral("--trusted-proxy") << proxy;
    ProviderProcess provider(arguments);
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    httplib::Headers headers;
    // Headers is a multimap, so values under the same name are sent as separate header lines and
    // do not replace one another.
    for (const QString &value : forwardedFor)
        headers.emplace("X-Forwarded-For", value.toStdString());
    // The poll is what makes the probe known to the store, together with the address taken from
    // this request. The admin request that follows sends no X-Forwarded-For.
    const auto poll = client->Get("/korvoview/v2/probes/" + segment(code) + "/requests", headers);
    QVERIFY(poll);
    QCOMPARE(poll->status, 200);
    QCOMPARE(jsonOf(client->Get(("/admin/probes/" + code).toStdString()))
                 .value("remoteAddress")
                 .toString(),
        address);
}

void TestProviderServer::slowClientsDoNotStarveOthers()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    // More connections than a fixed pool of workers would have, each stuck in its headers.
    std::vector<int> slow;
    // Each connection sends a request line and one header but not the empty line that ends the
    // headers, so the server has to go on waiting on all 80.
    for (int i = 0; i < 80; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(provider.port()));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        QCOMPARE(::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
        const char start[] = "GET /korvoview/v2/health HTTP/1.1\r\nHost: slow\r\n";
        // The size less one leaves out the terminating null character. MSG_NOSIGNAL turns a
        // connection closed by the server into a failed check, where SIGPIPE would end the whole
        // test program.
        QCOMPARE(::send(fd, start, sizeof start - 1, MSG_NOSIGNAL), ssize_t(sizeof start - 1));
        slow.push_back(fd);
    }
    // Answered while the slow ones still hold their connections: sooner than the server gives
    // up on their headers (5 s).
    auto client = provider.client();
    // Well under the 5 s after which the server drops the slow ones, so an answer that came only
    // because they had been dropped would be too late and fail the test.
    client->set_read_timeout(2);
    for (int i = 0; i < 5; ++i) {
        const auto reply = client->Get("/korvoview/v2/health");
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
    // With 80 threads held by the slow connections, at least one more has to exist for this
    // answer, so the number has to exceed 80.
    QVERIFY(metric(*client, "pelm_provider_worker_threads") > 80);
    for (const int fd : slow)
        ::close(fd);
}

void TestProviderServer::defaultStoreIsAFileInTheDataFolder()
{
    // The tests' data folder is one of their own (XDG_DATA_HOME).
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/pelm-provider");
    // Checked before anything is deleted: with the variable unset the path would be
    // "/pelm-provider", outside the tests' folder.
    QVERIFY(!qEnvironmentVariable("XDG_DATA_HOME").isEmpty());
    QDir(folder).removeRecursively();
    const QString code = newCode();
    // The first run stores a result and the second finds it. The process belongs to the loop body,
    // so the first has been let go before the second starts on the same file.
    for (int run = 0; run < 2; ++run) {
        ProviderProcess provider({}, ProviderProcess::Store::ProgramDefault);
        QVERIFY(provider.start());
        // The log has to name the full path, so that a user who gave no --db can find the file.
        QVERIFY(provider.output().contains(
            QStringLiteral("database %1/provider.sqlite").arg(folder).toUtf8()));
        auto client = provider.client();
        if (run == 0)
            QCOMPARE(
                client->Post("/korvoview/tcp/", resultFor(code, 1), "application/json")->status,
                200);
        else
            QCOMPARE(jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                         .value("items")
                         .toArray()
                         .size(),
                1);
    }
    QVERIFY(QFile::exists(folder + QStringLiteral("/provider.sqlite")));
}

void TestProviderServer::upgradesAFileWrittenBeforeSchemaVersions()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("old.sqlite"));
    const QString code = newCode();
    // The tables as they were before versions were kept, holding one result and one request.
    sqlite3 *db = nullptr;
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    // Every CODE in capitals is replaced by the random code; the replacement is case-sensitive, so
    // columns such as test_code are left alone. The request has neither been cancelled nor closed,
    // and its end lies decades ahead, so it still has to be offered to a poll. Tables and columns
    // here describe the old layout and must not follow later changes of the schema.
    const QByteArray old = QByteArray(R"sql(
CREATE TABLE requests (id TEXT PRIMARY KEY, probe TEXT NOT NULL, test_code TEXT NOT NULL,
    request_type TEXT NOT NULL, execution_state TEXT NOT NULL, request TEXT NOT NULL,
    arguments TEXT, parameters TEXT, test_note TEXT, period INTEGER NOT NULL,
    timestamp_ms INTEGER NOT NULL, date_start_ms INTEGER NOT NULL, date_end_ms INTEGER NOT NULL,
    created_ms INTEGER NOT NULL, cancelled_ms INTEGER, closed_ms INTEGER);
CREATE INDEX requests_by_probe ON requests (probe);
CREATE TABLE acknowledgements (id INTEGER PRIMARY KEY, request_id TEXT NOT NULL,
    probe TEXT NOT NULL, execution_state TEXT NOT NULL, received_ms INTEGER NOT NULL,
    remote_address TEXT);
CREATE INDEX acknowledgements_by_request ON acknowledgements (request_id);
CREATE TABLE results (id INTEGER PRIMARY KEY, type TEXT NOT NULL, probe TEXT NOT NULL,
    received_ms INTEGER NOT NULL, document TEXT NOT NULL);
CREATE INDEX results_by_probe ON results (probe, type, id);
CREATE TABLE mappings (id INTEGER PRIMARY KEY, probe TEXT NOT NULL, received_ms INTEGER NOT NULL,
    document TEXT NOT NULL);
CREATE TABLE probes (code TEXT PRIMARY KEY, first_seen_ms INTEGER NOT NULL,
    last_contact_ms INTEGER NOT NULL, last_poll_ms INTEGER, last_mapping_ms INTEGER,
    last_result_ms INTEGER, remote_address TEXT, mapping TEXT);
CREATE TABLE kill_switches (scope TEXT PRIMARY KEY, engaged_ms INTEGER NOT NULL);
CREATE TABLE prequals (id TEXT PRIMARY KEY, probe TEXT NOT NULL, created_ms INTEGER NOT NULL);
INSERT INTO results (type, probe, received_ms, document) VALUES ('tcp', 'CODE', 1, '{"n":7}');
INSERT INTO requests VALUES ('r1', 'CODE', 'CODE', 'IMMEDIATE', 'REQUESTED', 'TST_TCP', '',
    NULL, NULL, 0, 1, 1, 4102444800000, 1, NULL, NULL);
)sql")
                               .replace("CODE", code.toUtf8());
    QCOMPARE(sqlite3_exec(db, old.constData(), nullptr, nullptr, nullptr), SQLITE_OK);
    // Closed before the program starts, so that this connection holds no lock on the file during
    // the upgrade.
    sqlite3_close(db);

    {
        ProviderProcess provider({QStringLiteral("--db"), path});
        QVERIFY(provider.start());
        auto client = provider.client();
        const QJsonArray results
            = jsonOf(client->Get(("/admin/results?code=" + code).toStdString()))
                  .value("items")
                  .toArray();
        QCOMPARE(results.size(), 1);
        QCOMPARE(results.at(0).toObject().value("document").toObject().value("n").toInt(), 7);
        // The value has to include the result that was in the file beforehand, and not only what
        // this process has received itself.
        QCOMPARE(metric(*client, "pelm_provider_results_stored"), 1.0);
        const QJsonArray poll
            = jsonOf(client->Get(("/korvoview/v2/probes/" + code + "/requests").toStdString()))
                  .value("items")
                  .toArray();
        QCOMPARE(poll.size(), 1);
        QCOMPARE(poll.at(0).toObject().value("id").toString(), QStringLiteral("r1"));
        // None of the old tables is for faults, so the 201 shows that the upgraded store also
        // takes what the old one had no place for.
        QCOMPARE(
            client->Post("/admin/faults", R"({"pathPrefix":"/x","status":500})", "application/json")
                ->status,
            201);
    }
    QCOMPARE(sqlite3_open(path.toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt *version = nullptr;
    sqlite3_prepare_v2(db, "SELECT MAX(version) FROM schema_version", -1, &version, nullptr);
    QCOMPARE(sqlite3_step(version), SQLITE_ROW);
    // This is the newest schema version the program knows. It has to be raised whenever a further
    // version is added.
    QCOMPARE(sqlite3_column_int(version, 0), 3);
    sqlite3_finalize(version);
    // A file from a newer program is refused rather than misread.
    QCOMPARE(sqlite3_exec(db, "INSERT INTO schema_version VALUES (99)", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    ProviderProcess newer({QStringLiteral("--db"), path});
    // The start itself has to fail, before the program can work on tables it does not know, and
    // the log has to name the version it found.
    QVERIFY(!newer.start());
    QVERIFY(newer.output().contains("schema version 99 is newer"));
}

void TestProviderServer::instancesOnOneDatabaseArePeers()
{
    QTemporaryDir dir;
    // Where Postgres is in use the two share a server database, otherwise one SQLite file. What
    // follows has to hold for both.
    const QString database = providerTestsUsePostgres()
        ? PostgresCluster::shared().createDatabase()
        : dir.filePath(QStringLiteral("shared.sqlite"));
    ProviderProcess first({QStringLiteral("--db"), database});
    ProviderProcess second({QStringLiteral("--db"), database});
    QVERIFY(first.start());
    QVERIFY(second.start());
    auto a = first.client();
    auto b = second.client();
    const QString code = newCode();
    const std::string poll = ("/korvoview/v2/probes/" + code + "/requests").toStdString();

    // A request posted on one is polled and answered on the other.
    const auto posted = a->Post(("/admin/probes/" + code + "/requests").toStdString(),
        R"({"request":"TST_TCP","arguments":"192.0.2.1 5060"})", "application/json");
    QCOMPARE(posted->status, 201);
    const QString id = jsonOf(posted).value("id").toString();
    QCOMPARE(jsonOf(b->Get(poll)).value("items").toArray().size(), 1);
    // The probe answers on the instance that did not take the request in. The first one then has
    // to see it closed: gone from the poll and no longer "open".
    QCOMPARE(call(*b, "PUT", poll + "/" + segment(id) + "/execution-state",
                 R"({"executionState":"ACKNOWLEDGED"})")
                 ->status,
        200);
    QCOMPARE(jsonOf(a->Get(poll)).value("items").toArray().size(), 0);
    QVERIFY(!jsonOf(a->Get("/admin/requests/" + segment(id))).value("open").toBool());
    QVERIFY(!jsonOf(a->Get(("/admin/probes/" + code).toStdString())).value("lastPoll").isNull());

    // Kill switches, results and the report's inputs are shared too.
    QCOMPARE(a->Put(("/admin/killswitch/" + code).toStdString())->status, 200);
    QCOMPARE(b->Get(("/pelkillswitch/" + code).toStdString())->status, 200);
    // The kill switch for this code is engaged by now, and a result from the probe is still
    // accepted.
    QCOMPARE(b->Post("/korvoview/tcp/", resultFor(code, 1), "application/json")->status, 200);
    QCOMPARE(jsonOf(a->Get(("/admin/results?code=" + code).toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        1);

    // A counted fault hits exactly its count over both, once the other has seen it.
    QCOMPARE(
        a->Post("/admin/faults", R"({"pathPrefix":"/korvoview/v2/health","status":503,"count":3})",
             "application/json")
            ->status,
        201);
    QTest::qWait(700); // past the instances' refresh of the fault list
    int refused = 0;
    // Twelve requests go out, alternating between the two instances, and 3 of them have to be
    // refused. If each instance kept a count of its own, it would be 3 on each side and 6 in all.
    for (int i = 0; i < 6; ++i) {
        refused += a->Get("/korvoview/v2/health")->status == 503;
        refused += b->Get("/korvoview/v2/health")->status == 503;
    }
    QCOMPARE(refused, 3);
    // Once its count is used up the fault is removed from the shared list, so neither instance
    // would pick it up again at its next refresh.
    QCOMPARE(jsonOf(b->Get("/admin/faults")).value("items").toArray().size(), 0);
}

// Builds a main() with a QCoreApplication, so no display is needed. The test class is declared in
// this source file and not in a header, so the generated moc code has to be included at the end.
QTEST_GUILESS_MAIN(TestProviderServer)
#include "tst_providerserver.moc"
