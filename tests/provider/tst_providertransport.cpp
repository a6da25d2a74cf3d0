/*
 * Starts the provider as a separate process and checks its behaviour from outside, through HTTP
 * clients and hand-written bytes on TCP sockets. One provider with a credentials file is started
 * in initTestCase and shared by roles and credentialsNeverLogged, which reads the log that the
 * requests of roles have left behind, so it has to run after it. The other tests start providers
 * of their own, for data-driven tests a fresh one per row, so counters and stored results begin at
 * zero. RawConnection serves the tests that need a chosen source address, an unfinished request or
 * a body sent piece by piece.
 */
#include "providerprocess.h"
#include "testsupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace {

const QString PROBE_USER = QStringLiteral("pel");
// With a colon inside: only the first colon separates the user.
const QString PROBE_PASSWORD = QStringLiteral("s3cret:Pa55");
const QString OPERATOR_USER = QStringLiteral("admin");
const QString OPERATOR_PASSWORD = QStringLiteral("0perator-Secret");
// A second probe credential: a fleet may carry several.
const QString OLD_PROBE = QStringLiteral("pel-2019:older");

// Gives a random code of 36 characters without braces, so it can stand in a URL path as it is.
// Being fresh, it keeps the records of one test or row apart from those of another on the same
// provider.
QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Takes user and password already joined by a colon and encodes the whole pair at once: "a:b"
// becomes "Basic YTpi".
std::string basic(const QString &credentials)
{
    return "Basic " + credentials.toUtf8().toBase64().toStdString();
}

// Replaces what the path held before. The file is closed when the function returns, so a chmod or
// a provider start that follows finds the contents in place.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

// A credentials file as the package writes it, readable by its owner and group only.
QString writeAuthFile(const QTemporaryDir &dir, const QByteArray &contents, mode_t mode = 0640)
{
    // The name is fixed, so a second call with the same directory overwrites the first file.
    const QString path = dir.filePath(QStringLiteral("credentials"));
    // The mode is set by chmod because the permissions of a newly created file depend on the
    // umask. An empty path tells the caller that writing or chmod failed.
    if (!writeFile(path, contents) || ::chmod(path.toUtf8().constData(), mode) != 0)
        return QString();
    return path;
}

// Besides the entries it holds what a parser has to skip: a comment, a blank line, and blanks
// before and after the last entry. The trailing blanks must not become part of the password, which
// the row "second probe credential" in roles_data would show.
QByteArray bothRoles()
{
    return ("# operators, then the probes' credentials\n\noperator " + OPERATOR_USER + ':'
        + OPERATOR_PASSWORD + "\nprobe " + PROBE_USER + ':' + PROBE_PASSWORD + "\n  probe "
        + OLD_PROBE + "  \n")
        .toUtf8();
}

// A TCP connection of the test's own from a source address of its choice, speaking raw bytes.
class RawConnection
{
public:
    RawConnection(const char *source, int port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Zeroed, so the port is 0 during bind and the kernel picks a free one.
        sockaddr_in address {};
        address.sin_family = AF_INET;
        ::inet_pton(AF_INET, source, &address.sin_addr);
        if (::bind(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
            return;
        // The same structure now becomes the destination. The port may be filled in only after
        // bind, which would otherwise try to take the provider's own port.
        address.sin_port = htons(quint16(port));
        ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    // Destroying the object is how the tests hang up: held.clear() in forwardedClientsCapped
    // relies on it.
    ~RawConnection() { ::close(m_fd); }
    // A copy would close the same descriptor a second time, perhaps after the number had been
    // given to another socket.
    RawConnection(const RawConnection &) = delete;
    RawConnection &operator=(const RawConnection &) = delete;

    bool isConnected() const { return m_connected; }
    // True only if the kernel took every byte, which says nothing about the provider having read
    // them. MSG_NOSIGNAL turns a write to a connection closed by the peer into a false result;
    // without it SIGPIPE would end the whole test program.
    bool send(const QByteArray &bytes)
    {
        return ::send(m_fd, bytes.constData(), std::size_t(bytes.size()), MSG_NOSIGNAL)
            == bytes.size();
    }
    // What arrives within timeoutMs, or until the server closes.
    QByteArray receive(int timeoutMs)
    {
        QByteArray received;
        QElapsedTimer elapsed;
        elapsed.start();
        while (!elapsed.hasExpired(timeoutMs)) {
            pollfd ready {m_fd, POLLIN, 0};
            // Each wait gets what is left of the total, not the full timeout again: with 2000 ms
            // asked for and 300 ms gone, poll waits 1700 ms.
            if (::poll(&ready, 1, int(timeoutMs - elapsed.elapsed())) <= 0)
                break;
            char buffer[4096];
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
            // Zero means that the server closed, a negative value an error such as a reset. Either
            // way what was gathered so far is returned, possibly nothing.
            if (n <= 0)
                break;
            received.append(buffer, int(n));
            // The blank line ends the headers and "}\n" a JSON body, so such an answer returns
            // without waiting for the timeout. Any other answer is collected until the server
            // closes or the time is up.
            if (received.contains("\r\n\r\n") && received.contains("}\n"))
                break;
        }
        return received;
    }
    // Whether the server answered or closed, without taking anything it sent.
    bool hasSpoken()
    {
        // A timeout of 0 makes poll look without waiting. It reports a hang-up or error even
        // though only POLLIN is asked for, so a closed connection counts as well as an answer.
        pollfd ready {m_fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) > 0;
    }
    // Whether the server closed (or reset) the connection, after all it sent was taken.
    // Whether the server has closed its end. What is still unread (the rest of an answer that
    // came in more than one piece) is read and dropped on the way, or it would hide the end.
    bool isClosed()
    {
        char buffer[4096];
        while (true) {
            // MSG_DONTWAIT keeps an open but silent connection from blocking the test.
            const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0)
                continue;
            // Zero is an orderly end. EAGAIN or EWOULDBLOCK means still open with nothing to read,
            // and any other error, such as a reset, counts as closed.
            return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
        }
    }

private:
    int m_fd = -1;
    // Stays false unless both bind and connect succeed.
    bool m_connected = false;
};

} // namespace

// The server as a program on the wire: its options, TLS, authentication, the limits of a body,
// slow and parallel clients, and the client's address behind a balancer.
class TestProviderTransport final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls the private slots in the order they are declared, with initTestCase before and
    // cleanupTestCase after all the others. A slot ending in _data is not a test: it fills the
    // table of rows for the slot of the same name without the ending.
    void initTestCase();
    void cleanupTestCase();
    void tls();
    void roles_data();
    void roles();
    void probeRoutesOpenWithoutProbeCredentials();
    // Must stay after roles: it searches the shared provider's log for lines that the requests of
    // roles produced.
    void credentialsNeverLogged();
    void refusedOptions_data();
    void refusedOptions();
    void crossSiteAdminRequests_data();
    void crossSiteAdminRequests();
    void bodilessPostAnsweredAtOnce();
    void interimAnswerBeforeBody();
    void parallelClients();
    void bodyLimits_data();
    void bodyLimits();
    void clientAddressBehindProxy_data();
    void clientAddressBehindProxy();
    void slowClientsDoNotStarveOthers();
    void oneClientCannotStopIt();
    void deadlinesCutSlowRequests_data();
    void deadlinesCutSlowRequests();
    void forwardedClientsCapped();
    void chunkedBodyTooLong();

private:
    // Holds the shared provider's credentials file. Declared before m_authProvider, so it is
    // destroyed after it.
    QTemporaryDir m_dir;
    // Null until initTestCase has run. The tests that need other options start their own provider
    // and leave this one alone.
    std::unique_ptr<ProviderProcess> m_authProvider;
};

// Raises the limit on open files first and starts the shared provider afterwards. Child processes
// inherit the limit, so the providers of all tests get it too.
void TestProviderTransport::initTestCase()
{
    // The test holds many connections at once.
    rlimit files {};
    QCOMPARE(getrlimit(RLIMIT_NOFILE, &files), 0);
    // A process may raise its soft limit without privileges up to the hard one. A hard limit of
    // 4096 gives 4096, an unlimited one gives 8192.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    QCOMPARE(setrlimit(RLIMIT_NOFILE, &files), 0);
    // oneClientCannotStopIt opens 1100 sockets at once and needs some spare descriptors besides.
    // Failing here names the cause, instead of a connection failing somewhere in the middle of
    // that test.
    QVERIFY(files.rlim_cur > 1200);

    const QString authFile = writeAuthFile(m_dir, bothRoles());
    QVERIFY(!authFile.isEmpty());
    m_authProvider
        = std::make_unique<ProviderProcess>(QStringList {QStringLiteral("--auth-file"), authFile});
    QVERIFY(m_authProvider->start());
}

// Lets go of the shared provider while the directory with its credentials file still exists.
void TestProviderTransport::cleanupTestCase()
{
    m_authProvider.reset();
}

// Compares three clients on one provider: one that trusts the issuing CA, one that doesn't, and
// one that speaks no TLS. The first asks again at the end to show that the failed attempts did no
// lasting harm.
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
    // No kill switch has been set on this new provider, so 404 is the normal answer of the route
    // and not a sign of a TLS problem.
    QCOMPARE(trusting.Get("/pelkillswitch/killall")->status, 404);

    // Without the test CA the certificate is not trusted, and plain HTTP gets no answer.
    httplib::SSLClient sceptical("127.0.0.1", provider.port());
    // The server's own certificate stands in the place of the CA here. OpenSSL looks for the
    // issuer to complete the chain and does not find it in this file, so the handshake is expected
    // to fail.
    sceptical.set_ca_cert_path(
        TestSupport::dataPath(QStringLiteral("provider/server-cert.pem")).toStdString());
    sceptical.enable_server_certificate_verification(true);
    QVERIFY(!sceptical.Get("/korvoview/v2/health"));
    auto plain = provider.client();
    const auto refused = plain->Get("/korvoview/v2/health");
    // No answer and an error status are both accepted. The first half also guards the second,
    // since an empty result must not be dereferenced.
    QVERIFY(!refused || refused->status >= 400);
    // The server survives both.
    QCOMPARE(trusting.Get("/korvoview/v2/health")->status, 200);
}

// Builds 52 rows: 15 routes with three kinds of credentials each, then seven special Authorization
// headers. An empty authorization means that roles() sends no such header.
void TestProviderTransport::roles_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("authorization");
    QTest::addColumn<int>("status");

    const QString probe = QString::fromStdString(basic(PROBE_USER + ':' + PROBE_PASSWORD));
    const QString operatorAuth
        = QString::fromStdString(basic(OPERATOR_USER + ':' + OPERATOR_PASSWORD));
    const QString code = newCode();
    const QString poll = QStringLiteral("/korvoview/v2/probes/%1/requests").arg(code);
    // No request has the id "none", so a caller with valid credentials gets 404. Without
    // credentials 401 is expected, which shows that authentication comes before the lookup.
    const QString ack
        = QStringLiteral("/korvoview/v2/probes/%1/requests/none/execution-state").arg(code);
    const QString prequal = QStringLiteral("/korvoview/prequal/v1/probes/%1/prequals").arg(code);
    const QString report = QStringLiteral("/en/network-test/prequal-tool/network-results/");
    const QString requests = QStringLiteral("/admin/probes/%1/requests").arg(code);
    // Every route the agent and its launcher call, a public one of each kind, and the admin
    // API's reading and changing routes: with no credentials, a probe's, an operator's.
    const struct
    {
        const char *name;
        const char *method;
        QString path;
        // The expected status for each kind of credentials. 401 stands for missing or wrong
        // credentials, 403 for valid ones whose role is not allowed on the route.
        int none, probe, operatorStatus;
    } routes[] = {
        {"health", "GET", "/korvoview/v2/health", 401, 200, 200},
        {"targets", "GET", "/korvoview/v2/targets", 401, 200, 200},
        {"poll", "GET", poll, 401, 200, 200},
        {"acknowledgement", "PUT", ack, 401, 404, 404},
        {"result", "POST", "/korvoview/tcp/", 401, 200, 200},
        {"mapping", "POST", "/korvoview/syscodehashmap/", 401, 200, 200},
        {"pre-qualification", "POST", prequal, 401, 200, 200},
        {"kill switch", "GET", "/pelkillswitch/killall", 404, 404, 404},
        {"report page", "GET", report, 200, 200, 200},
        {"admin, read", "GET", "/admin/probes", 401, 403, 200},
        {"admin, post request", "POST", requests, 401, 403, 201},
        {"admin, kill all", "PUT", "/admin/killswitch/killall", 401, 403, 200},
        {"admin, release", "DELETE", "/admin/killswitch/killall", 401, 403, 200},
        {"admin, fault", "POST", "/admin/faults", 401, 403, 400},
        {"metrics", "GET", "/metrics", 401, 403, 200},
    };
    // Rows run in the order they are added, against one provider. The kill switch rows expect 404
    // and so must come before the row that sets killall; the release row after that clears it
    // again.
    for (const auto &route : routes) {
        const QString method = QLatin1String(route.method);
        QTest::addRow("%s, none", route.name) << method << route.path << "" << route.none;
        QTest::addRow("%s, probe", route.name) << method << route.path << probe << route.probe;
        QTest::addRow("%s, operator", route.name)
            << method << route.path << operatorAuth << route.operatorStatus;
    }
    // Works on a copy, because QString::replace changes the string it is called on and probe is
    // still needed unchanged.
    const QString lowerCase = QString(probe).replace("Basic", "basic");
    // The real password up to its inner colon. It would be accepted if the server cut the password
    // there.
    const QString wrongPassword = QString::fromStdString(basic(PROBE_USER + ":s3cret"));
    // Differs from the real user in the case of one letter: user names are compared exactly.
    const QString wrongUser = QString::fromStdString(basic("Pel:" + PROBE_PASSWORD));
    // Both halves are valid, but they belong to different entries. The pair has to match as a
    // whole, so the answer is 401 and not the 403 of a known probe.
    const QString operatorAsProbe
        = QString::fromStdString(basic(PROBE_USER + ':' + OPERATOR_PASSWORD));
    // clang-format off
    QTest::newRow("second probe credential") << "GET" << poll << QString::fromStdString(basic(OLD_PROBE)) << 200;
    // HTTP authentication schemes are case-insensitive, so "basic" has to work like "Basic".
    QTest::newRow("lower-case scheme")      << "GET" << poll << lowerCase << 200;
    QTest::newRow("wrong password")         << "GET" << poll << wrongPassword << 401;
    QTest::newRow("wrong user")             << "GET" << poll << wrongUser << 401;
    QTest::newRow("passwords crossed")      << "GET" << "/admin/probes" << operatorAsProbe << 401;
    // Credentials that can't be decoded are treated as wrong ones, with 401 and not 400.
    QTest::newRow("not base64")             << "GET" << poll << "Basic %%%" << 401;
    QTest::newRow("other scheme")           << "GET" << poll << "Bearer abc" << 401;
    // clang-format on
}

// Sends one row's request to the shared provider, with a body that fits the route, so that a
// caller who is let in reaches the route's normal answer and not a complaint about the body.
void TestProviderTransport::roles()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, authorization);
    QFETCH(int, status);

    httplib::Headers headers;
    if (!authorization.isEmpty())
        headers.emplace("Authorization", authorization.toStdString());
    std::string body;
    if (method == QLatin1String("POST")) {
        // Admin routes take a request to queue, the probe routes a document with a code and a
        // status. The new code keeps each posted document apart from the others.
        body = path.startsWith(QLatin1String("/admin/"))
            ? R"({"request":"TST_TCP"})"
            : bodyOf({{"system_test_code", newCode()}, {"status", "SUCCESS"}});
    } else if (path.endsWith(QLatin1String("execution-state"))) {
        body = R"({"executionState":"ACKNOWLEDGED"})";
    }
    // Replaces the body chosen above. An empty object describes no fault, so the operator's row
    // gets 400: past authorization, yet without putting a fault into the provider that later rows
    // use.
    if (path == QLatin1String("/admin/faults"))
        body = "{}";
    auto client = m_authProvider->client();
    const auto reply = call(*client, method.toStdString(), path.toStdString(), body, headers);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    // HTTP requires a 401 to carry a challenge that names the scheme. A 403 has none, because
    // other credentials are not being asked for.
    if (status == 401) {
        QVERIFY(QString::fromStdString(reply->get_header_value("WWW-Authenticate"))
                    .startsWith(QLatin1String("Basic realm=")));
    }
    if (status == 401 || status == 403)
        QVERIFY(isOneLineJsonError(reply));
}

// The packaged file names an operator only: the probes, which send their credentials over
// HTTPS only, keep working over plain HTTP, while the admin API needs the operator.
void TestProviderTransport::probeRoutesOpenWithoutProbeCredentials()
{
    QTemporaryDir dir;
    const QString authFile = writeAuthFile(
        dir, ("operator " + OPERATOR_USER + ':' + OPERATOR_PASSWORD + '\n').toUtf8());
    ProviderProcess provider({QStringLiteral("--auth-file"), authFile});
    QVERIFY(provider.start());
    // The start-up output has to say that the probe routes are open, so that an operator can
    // notice it.
    QVERIFY(provider.output().contains("probes need no credentials"));
    auto client = provider.client();
    const std::string code = newCode().toStdString();
    QCOMPARE(client->Get("/korvoview/v2/probes/" + code + "/requests")->status, 200);
    QCOMPARE(client->Post("/korvoview/prequal/v1/probes/" + code + "/prequals")->status, 200);
    QCOMPARE(client->Get("/admin/probes")->status, 401);
    QCOMPARE(client->Put("/admin/killswitch/killall")->status, 401);
    // Applies to all later requests of this client, so the checks without credentials have to come
    // before it.
    client->set_basic_auth(OPERATOR_USER.toStdString(), OPERATOR_PASSWORD.toStdString());
    QCOMPARE(client->Get("/admin/probes/" + code)->status, 200);
}

// Waits for the log to catch up with the requests of roles, takes one copy and searches that. User
// names may appear in it; passwords may not, neither plain nor in base64.
void TestProviderTransport::credentialsNeverLogged()
{
    // The last request line shows that everything before it has been read.
    QTRY_VERIFY_WITH_TIMEOUT(m_authProvider->output().contains("/korvoview/v2/probes/"), 3000);
    QTRY_VERIFY_WITH_TIMEOUT(m_authProvider->output().contains("/metrics -> 200"), 3000);
    const QByteArray log = m_authProvider->output();
    QVERIFY(log.contains("operators authenticate as admin; probes as pel, pel-2019"));
    // Shows that refused requests are logged too, so the search below also covers the log lines of
    // failed logins.
    QVERIFY(log.contains("/korvoview/v2/health -> 401"));
    // OLD_PROBE is a whole pair of user and password, so its base64 form is exactly what an
    // Authorization header carries.
    for (const QString &secret : {PROBE_PASSWORD, OPERATOR_PASSWORD, OLD_PROBE}) {
        QVERIFY(!log.contains(secret.toUtf8()));
        QVERIFY(!log.contains(secret.toUtf8().toBase64()));
    }
}

// Each row gives arguments that must keep the provider from starting, and a piece of the error
// message that tells the operator which option or line is at fault. FILE stands for the path of a
// temporary file.
void TestProviderTransport::refusedOptions_data()
{
    QTest::addColumn<QStringList>("arguments");
    // A null array, written QByteArray(), means that no file is created.
    QTest::addColumn<QByteArray>("fileContents"); // written to FILE in the arguments
    QTest::addColumn<QString>("message");

    // Both options get the same file. Its contents are no PEM at all, so it doesn't matter which
    // of the two is read first.
    const QStringList certificate {"--tls-cert", "FILE", "--tls-key", "FILE"};
    const QStringList targets {"--targets", "FILE"};
    const QStringList auth {"--auth-file", "FILE"};
    const QByteArray roles = bothRoles();
    // clang-format off
    QTest::newRow("port out of range")  << QStringList{"--port", "70000"} << QByteArray()
                                        << "--port";
    // Command-line arguments can be seen by other users in the process list, so the message points
    // to the file option instead.
    QTest::newRow("password in argument") << QStringList{"--auth", "pel:secret"} << QByteArray()
                                        << "--auth-file";
    // The contents are valid, so the mode alone can be the reason for the refusal.
    // refusedOptions() recognises this row by its message and makes the file readable by others.
    QTest::newRow("auth file for all")  << auth << roles << "chmod o-rwx";
    QTest::newRow("auth file missing")  << QStringList{"--auth-file", "/nonexistent/credentials"}
                                        << QByteArray() << "cannot read the credentials";
    // Probe credentials alone are not enough, while the reverse, an operator without probes, is
    // accepted in probeRoutesOpenWithoutProbeCredentials.
    QTest::newRow("no operator")        << auth << QByteArray("probe pel:x\n") << "no operator";
    QTest::newRow("unknown role")       << auth << QByteArray("admin root:x\n") << "line 1";
    // The first line is valid, so the message has to name the second: lines are counted from 1.
    QTest::newRow("no password")        << auth << QByteArray("operator a:b\nprobe pel:\n")
                                        << "line 2";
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
    // A proxy has to be given as a numeric address; names are refused and not resolved.
    QTest::newRow("proxy by name")      << QStringList{"--trusted-proxy", "lb.example"}
                                        << QByteArray() << "--trusted-proxy";
    QTest::newRow("body timeout 0")     << QStringList{"--body-timeout", "0"} << QByteArray()
                                        << "--body-timeout";
    // Zero would be accepted here: slowClientsDoNotStarveOthers uses it to switch the cap off. For
    // a timeout, as in the row before, zero is refused.
    QTest::newRow("negative cap")       << QStringList{"--connections-per-client", "-1"}
                                        << QByteArray() << "--connections-per-client";
    QTest::newRow("store limit a word") << QStringList{"--store-limit-mb", "lots"} << QByteArray()
                                        << "--store-limit-mb";
    // clang-format on
}

// Runs the program directly through QProcess, since it is expected to exit by itself: normally,
// with code 1 and the reason on standard error.
void TestProviderTransport::refusedOptions()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, fileContents);
    QFETCH(QString, message);

    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("input"));
    // isNull, not isEmpty: a row could ask for an empty file, which differs from asking for none.
    if (!fileContents.isNull()) {
        QVERIFY(writeFile(file, fileContents));
        // Private unless the row is about a file that others may read.
        const mode_t mode = message == QLatin1String("chmod o-rwx") ? 0644 : 0600;
        QCOMPARE(::chmod(file.toUtf8().constData(), mode), 0);
    }
    // Replaces the placeholder in every argument, so the certificate row gets the path twice.
    arguments.replaceInStrings(QStringLiteral("FILE"), file);
    // Port 0 lets the system choose a free port, so a provider already running on the machine
    // can't cause a failure of its own. The row about the port brings its own value.
    if (!arguments.contains(QStringLiteral("--port")))
        arguments << QStringLiteral("--port") << QStringLiteral("0");

    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-provider")), arguments);
    // An option wrongly accepted leaves the server running, and the test then fails here after 5
    // s.
    QVERIFY(process.waitForFinished(5000));
    // Tells a deliberate exit from a crash; the exit code means something only in the first case.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 1);
    const QByteArray errors = process.readAllStandardError();
    QVERIFY2(errors.contains(message.toUtf8()), errors.constData());
    // The refusal must come before the port is announced, or a supervisor could take the provider
    // for started.
    QVERIFY(!errors.contains("listening on"));
}

// The rows vary method, type, Host and Origin one after another. 415 is expected where the content
// type is at fault, 403 where the host or the origin is. For an empty type or origin the test sets
// no such header.
void TestProviderTransport::crossSiteAdminRequests_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("contentType");
    QTest::addColumn<QString>("host"); // PORT: the provider's
    QTest::addColumn<QString>("origin");
    QTest::addColumn<int>("status");

    const QString json = QStringLiteral("application/json");
    const QString here = QStringLiteral("127.0.0.1:PORT");
    // clang-format off
    // What a page of another site can make a browser send without the service's consent.
    QTest::newRow("text/plain POST")      << "POST" << "text/plain" << here << "" << 415;
    QTest::newRow("form POST")            << "POST" << "application/x-www-form-urlencoded" << here
                                          << "" << 415;
    QTest::newRow("multipart POST")       << "POST" << "multipart/form-data; boundary=x" << here
                                          << "" << 415;
    QTest::newRow("no type")              << "POST" << "" << here << "" << 415;
    QTest::newRow("foreign origin")       << "POST" << json << here << "http://evil.example" << 403;
    // Browsers send the word null as the origin of pages without one of their own, such as
    // sandboxed frames. It must not be taken for a missing header, which is accepted.
    QTest::newRow("sandboxed page")       << "POST" << json << here << "null" << 403;
    // The port is part of an origin, so another service on the same machine counts as foreign.
    QTest::newRow("other port")           << "POST" << json << here << "http://127.0.0.1:1" << 403;
    QTest::newRow("rebound name")         << "POST" << json << "evil.example:PORT" << "" << 403;
    // Host and Origin agree here, so comparing the two would not be enough: the host itself has to
    // be a name the provider knows.
    QTest::newRow("rebound, same origin") << "POST" << json << "evil.example:PORT"
                                          << "http://evil.example:PORT" << 403;
    // This PUT carries no body, so the declared type alone leads to the refusal.
    QTest::newRow("kill switch, text")    << "PUT" << "text/plain" << here << "" << 415;
    // Reading is covered as well, although it changes nothing: the foreign origin is refused on a
    // GET too.
    QTest::newRow("read, foreign origin") << "GET" << "" << here << "http://evil.example" << 403;
    // The operator's own tools and pages.
    QTest::newRow("JSON POST")            << "POST" << json << here << "" << 201;
    QTest::newRow("JSON with charset")    << "POST" << "application/json; charset=utf-8" << here
                                          << "" << 201;
    QTest::newRow("same origin")          << "POST" << json << here << "http://127.0.0.1:PORT"
                                          << 201;
    QTest::newRow("localhost")            << "POST" << json << "localhost:PORT"
                                          << "http://localhost:PORT" << 201;
    // Matches the provider.example given on the command line despite the capitals and the missing
    // port, since host names are case-insensitive.
    QTest::newRow("public name")          << "POST" << json << "Provider.Example" << "" << 201;
    QTest::newRow("kill switch, no body") << "PUT" << "" << here << "" << 200;
    // clang-format on
}

// The packaged default: no credentials on the loopback address, which the operator's browser
// can reach too.
void TestProviderTransport::crossSiteAdminRequests()
{
    QFETCH(QString, method);
    QFETCH(QString, contentType);
    QFETCH(QString, host);
    QFETCH(QString, origin);
    QFETCH(int, status);

    // A fresh provider per row, so that the checks at the end find exactly what this one request
    // left behind.
    ProviderProcess provider({QStringLiteral("--public-name"), QStringLiteral("provider.example")});
    QVERIFY(provider.start());
    const QString port = QString::number(provider.port());
    const QString code = newCode();
    // Filled in by hand because the row decides the Host header, which the client otherwise
    // derives from the address it connects to.
    httplib::Request request;
    request.method = method.toStdString();
    // PUT sets the kill switch of the new code, GET lists the probes, and POST queues a request
    // for the code.
    request.path = method == QLatin1String("PUT")
        ? "/admin/killswitch/" + code.toStdString()
        : (method == QLatin1String("GET") ? "/admin/probes"
                                          : "/admin/probes/" + code.toStdString() + "/requests");
    if (method == QLatin1String("POST"))
        request.body = R"({"request":"TST_TCP"})";
    if (!contentType.isEmpty())
        request.set_header("Content-Type", contentType.toStdString());
    request.set_header("Host", QString(host).replace("PORT", port).toStdString());
    if (!origin.isEmpty())
        request.set_header("Origin", QString(origin).replace("PORT", port).toStdString());
    auto client = provider.client();
    const auto reply = client->send(request);
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    if (status >= 400)
        QVERIFY(isOneLineJsonError(reply));
    // A refused change changed nothing.
    const bool changed = status < 400 && method != QLatin1String("GET");
    // One queued request after an accepted POST, none in every other row, whatever status the
    // refusal had.
    QCOMPARE(jsonOf(client->Get("/admin/probes/" + code.toStdString() + "/requests"))
                 .value("items")
                 .toArray()
                 .size(),
        changed && method == QLatin1String("POST") ? 1 : 0);
    // The kill switch route answers 200 when the switch is set and 404 when it isn't, so only an
    // accepted PUT leads to 200.
    QCOMPARE(client->Get("/pelkillswitch/" + code.toStdString())->status,
        changed && method == QLatin1String("PUT") ? 200 : 404);
}

void TestProviderTransport::bodilessPostAnsweredAtOnce()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    // What curl -X PUT sends: neither Content-Length nor Transfer-Encoding, so no body.
    QTcpSocket socket;
    // A plain socket is used so that the request consists of exactly the bytes below, with no
    // length header added by an HTTP client.
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(provider.port()));
    QVERIFY(socket.waitForConnected(3000));
    QElapsedTimer elapsed;
    elapsed.start();
    socket.write("PUT /admin/killswitch/killall HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QByteArray reply;
    // Waits in slices of 100 ms and adds up what arrives, since the answer may come in several
    // pieces.
    while (!reply.contains("\r\n\r\n") && !elapsed.hasExpired(3000)) {
        socket.waitForReadyRead(100);
        reply += socket.readAll();
    }
    QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    // A server waiting for a body would answer only when some timeout had passed. One second is
    // far more than an immediate answer needs.
    QVERIFY(elapsed.elapsed() < 1000);
    // Asked over a second connection: the switch is really set, not just acknowledged.
    QCOMPARE(provider.client()->Get("/pelkillswitch/killall")->status, 200);
}

// The server gathers an answer until the request is done; an interim answer is what a client
// waits for before it sends the rest, so it must go out at once.
void TestProviderTransport::interimAnswerBeforeBody()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    QTcpSocket socket;
    socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(provider.port()));
    QVERIFY(socket.waitForConnected(3000));
    QByteArray reply;
    // Adds to the same reply on every call, so the second call still sees the interim answer and
    // goes on from there. Gives up after 3 s.
    const auto readUntil = [&](const QByteArray &text) {
        QElapsedTimer elapsed;
        elapsed.start();
        while (!reply.contains(text) && !elapsed.hasExpired(3000)) {
            socket.waitForReadyRead(100);
            reply += socket.readAll();
        }
        return reply.contains(text);
    };
    const QByteArray body = R"({"request":"TST_TCP"})";
    // Sends the headers alone and announces the 21 bytes of the body without sending them.
    socket.write("POST /admin/probes/" + newCode().toUtf8()
        + "/requests HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
          "Expect: 100-continue\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n");
    // The first blank line ends the interim answer. The body goes out only after this, so an
    // answer held back by the server would fail here.
    QVERIFY2(readUntil("\r\n\r\n"), reply.constData());
    QVERIFY2(reply.startsWith("HTTP/1.1 100"), reply.constData());
    socket.write(body);
    // Searched for anywhere in the text, since reply still begins with the 100 answer.
    QVERIFY2(readUntil("HTTP/1.1 201"), reply.constData());
}

// Eight threads each make 25 rounds of storing a result, polling and sending a refused
// acknowledgement, all for one code. That must give 200 of each outcome and 200 stored results.
void TestProviderTransport::parallelClients()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    const QString code = newCode();
    const std::string document = bodyOf({{"system_test_code", code}, {"status", "SUCCESS"}});
    constexpr int THREADS = 8;
    constexpr int POSTS = 25;
    // The threads only count and leave the judging to the main thread: a failing Qt Test macro
    // merely returns from the function it stands in, here the lambda.
    std::atomic<int> stored {0};
    std::atomic<int> polled {0};
    std::atomic<int> unknown {0};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Captures by reference, which is valid because all threads are joined before these local
        // variables go away.
        threads.emplace_back([&] {
            // A client for each thread, so the requests really arrive over parallel connections.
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
    // Must come before the comparisons: a failing QCOMPARE returns at once, and destroying a
    // thread that is still joinable ends the program.
    for (std::thread &thread : threads)
        thread.join();
    QCOMPARE(stored.load(), THREADS * POSTS);
    QCOMPARE(polled.load(), THREADS * POSTS);
    QCOMPARE(unknown.load(), THREADS * POSTS);
    // The limit of 1000 is above the 200 results expected, so one answer can hold them all.
    const QJsonArray results
        = jsonOf(provider.client()->Get("/admin/results?limit=1000&code=" + segment(code)))
              .value("items")
              .toArray();
    QCOMPARE(results.size(), THREADS * POSTS);
    // 200 results whose first and last ids differ by 199 have consecutive ids, for instance 1 to
    // 200. A lost or half-undone write would leave a gap.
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
    // 1,048,577 bytes, one more than 1 MiB. Together with the next row, 921,600 bytes and
    // accepted, it brackets the limit for results.
    QTest::newRow("result just too long")  << "/korvoview/tcp/" << 1024 * 1024 + 1 << 413;
    QTest::newRow("result of 900 kB")      << "/korvoview/tcp/" << 900 * 1024 << 200;
    QTest::newRow("mapping of 10 MB")      << "/korvoview/syscodehashmap/" << 10 * 1024 * 1024 << 413;
    // 102,400 bytes, far less than a result may have: the admin routes have a smaller limit of
    // their own.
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
    // Fills up to the exact size, less 2 for the closing quote and brace. The text so far has 86
    // characters, so a size of 102,400 gets 102,312 of padding. A size below 88 would wrap around
    // to a huge count.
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
    // An accepted mapping is no result, so only the path with "tcp" in it is expected to leave an
    // entry here.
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
    // Without a header there is nothing to go by but the connection, so the proxy's own address is
    // shown.
    QTest::newRow("trusted, no header")   << loopback << QStringList() << "127.0.0.1";
    QTest::newRow("trusted proxy")        << loopback << QStringList{"203.0.113.5"}
                                          << "203.0.113.5";
    // The list is read from its right end, where the trusted proxy has added the address it saw.
    // What stands further left came from the client and could be made up.
    QTest::newRow("client wrote a hop")   << loopback << QStringList{"198.51.100.1, 203.0.113.5"}
                                          << "203.0.113.5";
    QTest::newRow("two trusted proxies")  << QStringList{"127.0.0.1", "10.0.0.2"}
                                          << QStringList{"198.51.100.1, 203.0.113.5", "10.0.0.2"}
                                          << "203.0.113.5";
    // The address is shown in its usual short form, in lower case and with the zeros folded, so
    // one client doesn't appear under several spellings.
    QTest::newRow("IPv6 client")          << loopback << QStringList{"2001:DB8::0:1"}
                                          << "2001:db8::1";
    // The rightmost entry can't be read, and the search stops there. The valid address to its left
    // is not used, since nothing vouches for it.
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
    // The option is repeated, once for each proxy.
    for (const QString &proxy : trusted)
        arguments << QStringLiteral("--trusted-proxy") << proxy;
    ProviderProcess provider(arguments);
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    httplib::Headers headers;
    // Headers is a multimap that keeps equal names in the order they were added, so two values go
    // out as two header lines, in the row's order.
    for (const QString &value : forwardedFor)
        headers.emplace("X-Forwarded-For", value.toStdString());
    // This poll makes the provider record the probe and its address, which the admin view is asked
    // for below.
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
    // Without the cap per client, so that one test client can hold them all.
    ProviderProcess provider({QStringLiteral("--connections-per-client"), QStringLiteral("0")});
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
        // Ends after a complete header line but without the blank line that would finish the
        // headers, so the provider has to keep waiting.
        const char start[] = "GET /korvoview/v2/health HTTP/1.1\r\nHost: slow\r\n";
        // The 1 taken off is the terminating zero of the array, which is not part of the request.
        QCOMPARE(::send(fd, start, sizeof start - 1, MSG_NOSIGNAL), ssize_t(sizeof start - 1));
        slow.push_back(fd);
    }
    // Answered while the slow ones still hold their connections: sooner than the server gives
    // up on their headers (5 s).
    auto client = provider.client();
    // Less than the 5 s after which the slow connections are given up, so an answer that had to
    // wait for that comes too late and fails the test.
    client->set_read_timeout(2);
    for (int i = 0; i < 5; ++i) {
        const auto reply = client->Get("/korvoview/v2/health");
        QVERIFY(reply);
        QCOMPARE(reply->status, 200);
    }
    // One thread for each of the 80 slow connections and at least one more that served this
    // client.
    QVERIFY(metric(*client, "pelm_provider_worker_threads") > 80);
    for (const int fd : slow)
        ::close(fd);
}

// 1,100 connections from one address, each trickling a result's body, take no more than that
// address's share; the others are refused at once and counted, and requests from elsewhere are
// answered all the while.
void TestProviderTransport::oneClientCannotStopIt()
{
    ProviderProcess provider({QStringLiteral("--no-request-log")});
    QVERIFY(provider.start());
    // Announces 4000 bytes and sends one. The 20 rounds below add one blank each, so a body gets
    // to 21 bytes and is never complete.
    const QByteArray start = "POST /korvoview/tcp/ HTTP/1.1\r\nHost: slow\r\n"
                             "Content-Type: application/json\r\nContent-Length: 4000\r\n\r\n{";
    std::vector<std::unique_ptr<RawConnection>> slow;
    for (int i = 0; i < 1100; ++i) {
        slow.push_back(std::make_unique<RawConnection>("127.0.0.1", provider.port()));
        // Holds for the connections over the cap too: the TCP connection is made first, and the
        // refusal comes afterwards as an answer on it.
        QVERIFY(slow.back()->isConnected());
        // The result is not checked, since a connection over the cap may already be closed again.
        slow.back()->send(start);
    }
    for (int round = 0; round < 20; ++round) {
        for (auto &connection : slow)
            connection->send(" ");
        // Another loopback address counts as another client, with a share of its own.
        RawConnection real("127.0.0.2", provider.port());
        QVERIFY(real.isConnected());
        // A provider held by the slow clients would answer only once their deadlines passed
        // (seconds): the bound tells that apart without timing the answer, which a shared
        // machine would make flaky.
        QVERIFY(real.send("GET /korvoview/v2/health HTTP/1.1\r\nHost: real\r\n\r\n"));
        const QByteArray reply = real.receive(2000);
        QVERIFY2(reply.startsWith("HTTP/1.1 200"), reply.constData());
    }
    int held = 0;
    for (auto &connection : slow)
        held += !connection->hasSpoken();
    QCOMPARE(held, 64);
    // The metrics from elsewhere too: this address has no connection to spare. The real
    // requests' connections close on the provider's side a moment after their answers.
    const auto readMetrics = [&provider] {
        // Opened anew for each attempt and closed on return, so a retry adds no further connection
        // to the count it reads.
        RawConnection monitor("127.0.0.3", provider.port());
        // Metrics are plain text without the JSON ending that receive() looks for, so the server
        // is asked to close, which ends the reading early.
        monitor.send("GET /metrics HTTP/1.1\r\nHost: m\r\nConnection: close\r\n\r\n");
        return monitor.receive(3000);
    };
    QByteArray metrics;
    // The number 65 is made of the 64 slow connections and the monitor's own. The assignment
    // inside the condition keeps the text that was read for the checks after it.
    QTRY_VERIFY_WITH_TIMEOUT(
        (metrics = readMetrics()).contains("\npelm_provider_open_connections 65\n"), 10000);
    // 1100 connections less the 64 held make 1036 refusals.
    QVERIFY2(
        metrics.contains("\npelm_provider_refused_total{reason=\"connections_per_client\"} 1036\n"),
        metrics.constData());
    QVERIFY(metrics.contains("\npelm_provider_open_connections 65\n"));
}

// The start is sent once, the trickle again and again until an answer comes. None of the rows ever
// completes its request.
void TestProviderTransport::deadlinesCutSlowRequests_data()
{
    QTest::addColumn<QByteArray>("start");
    QTest::addColumn<QByteArray>("trickle");
    QTest::addColumn<QString>("reason");

    // clang-format off
    QTest::newRow("slow headers") << QByteArray("GET /korvoview/v2/health HTTP/1.1\r\n")
                                  << QByteArray("X-Slow: 1\r\n") << "header_timeout";
    QTest::newRow("slow body")    << QByteArray("POST /korvoview/tcp/ HTTP/1.1\r\nContent-Type: "
                                                "application/json\r\nContent-Length: 9000\r\n\r\n{")
                                  << QByteArray(" ") << "body_timeout";
    // Each trickle is a whole chunk of one blank. The chunk of length 0 that would end the body
    // never comes, so progress alone must not extend the deadline.
    QTest::newRow("slow chunks")  << QByteArray("POST /korvoview/tcp/ HTTP/1.1\r\nContent-Type: "
                                                "application/json\r\nTransfer-Encoding: chunked\r\n\r\n")
                                  << QByteArray("1\r\n \r\n") << "body_timeout";
    // clang-format on
}

// However steadily the bytes come, a request has its deadline: it is answered 408 and its
// connection closed.
void TestProviderTransport::deadlinesCutSlowRequests()
{
    QFETCH(QByteArray, start);
    QFETCH(QByteArray, trickle);
    QFETCH(QString, reason);
    // Both deadlines are set to 1 s, so the reason in the metric, not the time, shows which of
    // them took effect.
    ProviderProcess provider({QStringLiteral("--header-timeout"), QStringLiteral("1"),
        QStringLiteral("--body-timeout"), QStringLiteral("1")});
    QVERIFY(provider.start());
    RawConnection connection("127.0.0.1", provider.port());
    QVERIFY(connection.isConnected());
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(connection.send(start));
    QByteArray reply;
    while (reply.isEmpty() && !elapsed.hasExpired(5000)) {
        // The result is ignored: the provider may close between two sends, and its answer can
        // still be there to read.
        connection.send(trickle);
        // Also sets the pace: with 200 ms of waiting per round, about five trickles go out before
        // the deadline.
        reply = connection.receive(200);
    }
    QVERIFY2(reply.startsWith("HTTP/1.1 408"), reply.constData());
    // The server's clock started at the connection, a moment before the test's.
    QVERIFY2(elapsed.elapsed() >= 900, qPrintable(QString::number(elapsed.elapsed())));
    QVERIFY2(elapsed.elapsed() < 4000, qPrintable(QString::number(elapsed.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(connection.isClosed(), 10000);
    // The provider has refused nothing else since its start, so the counter with this reason
    // stands at exactly 1.
    QCOMPARE(metric(*provider.client(),
                 QStringLiteral("pelm_provider_refused_total{reason=\"%1\"}").arg(reason).toUtf8()),
        1.0);
}

// Behind a balancer every connection comes from its address: the cap counts the requests under
// way per forwarded client instead.
void TestProviderTransport::forwardedClientsCapped()
{
    ProviderProcess provider({QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1"),
        QStringLiteral("--connections-per-client"), QStringLiteral("2")});
    QVERIFY(provider.start());
    // Builds a request that stays under way: 100 bytes announced, one sent. The forwarded address
    // tells the clients apart, as all connections come from 127.0.0.1.
    const auto slowFrom = [](const char *client) {
        return QByteArray("POST /korvoview/tcp/ HTTP/1.1\r\nX-Forwarded-For: ") + client
            + "\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{";
    };
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < 2; ++i) {
        held.push_back(std::make_unique<RawConnection>("127.0.0.1", provider.port()));
        QVERIFY(held.back()->send(slowFrom("203.0.113.7")));
    }
    auto client = provider.client();
    // Once both are under way, a third of the same client is refused, another client is not.
    QTRY_VERIFY_WITH_TIMEOUT(metric(*client, "pelm_provider_open_connections") >= 3, 10000);
    const std::string body = bodyOf({{"system_test_code", newCode()}});
    // Repeated until it holds, because an open connection doesn't mean that its headers have been
    // read. Until both held requests are counted, this one may still be answered 200.
    QTRY_COMPARE(
        call(*client, "POST", "/korvoview/tcp/", body, {{"X-Forwarded-For", "203.0.113.7"}})
            ->status,
        503);
    QCOMPARE(call(*client, "POST", "/korvoview/tcp/", body, {{"X-Forwarded-For", "203.0.113.8"}})
                 ->status,
        200);
    QVERIFY(
        metric(*client, R"(pelm_provider_refused_total{reason="connections_per_client"})") >= 1.0);
    // The balancer's own connections are not capped.
    QCOMPARE(client->Get("/korvoview/v2/health")->status, 200);
    // Closes both sockets. The provider notices that a moment later, so the same client is tried
    // again until its share is free and it gets 200.
    held.clear();
    QTRY_COMPARE(
        call(*client, "POST", "/korvoview/tcp/", body, {{"X-Forwarded-For", "203.0.113.7"}})
            ->status,
        200);
}

// A chunked body announces no length: it is cut off where it passes the limit, not read to
// its end (of memory), and refused as too long.
void TestProviderTransport::chunkedBodyTooLong()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    RawConnection connection("127.0.0.1", provider.port());
    QVERIFY(connection.send("POST /korvoview/tcp/ HTTP/1.1\r\nHost: x\r\nContent-Type: "
                            "application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    // A chunk is its length in hexadecimal, here 10000 for 65,536 bytes, then the data, each
    // followed by a line break.
    const QByteArray chunk
        = QByteArray::number(64 * 1024, 16) + "\r\n" + QByteArray(64 * 1024, 'x') + "\r\n";
    // At most 160 chunks of 64 KiB, 10 MiB in all. The loop ends sooner if a send fails, as it
    // does once the server has closed the connection.
    for (int i = 0; i < 160 && connection.send(chunk); ++i) { }
    const QByteArray reply = connection.receive(3000);
    QVERIFY2(reply.startsWith("HTTP/1.1 413"), reply.left(200).constData());
    // The rest of the body was not read and can't be told from a next request, so the connection
    // can't be used again.
    QVERIFY(reply.contains("Connection: close"));
    QCOMPARE(jsonOf(provider.client()->Get("/admin/results")).value("items").toArray().size(), 0);
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc output is included
// below it because the class with Q_OBJECT is defined in a source file and not in a header.
QTEST_GUILESS_MAIN(TestProviderTransport)
#include "tst_providertransport.moc"
