/*
 * Runs the prequalification launcher against a local HTTP server and checks both ends: the request
 * that reaches the API and the page address handed to the browser. launchAndWait() performs one
 * launch and counts its errors, while a URL handler collects the pages instead of opening them.
 * Server and handlers are set up once; settings, environment variables and recorded data are
 * renewed before each case. The launcher learns its base addresses from environment variables, so
 * a test has to set them before launching. Expected warnings are announced beforehand, because Qt
 * Test fails a test whose announced message does not come.
 */
#include "prequallauncher.h"

#include "httpfixture.h"
#include "testsupport.h"

#include <QDesktopServices>
#include <QSettings>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslCertificate>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>
#include <QRegularExpression>

#include <memory>

namespace {

// init() stores it as the system code, and the tests expect it again in the request path and in
// the fragment of the page address.
const QString CODE = QStringLiteral("5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b");

// Takes the URLs that the launcher hands to the desktop's browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // Found by its name when a URL is opened, so renaming it means changing the setUrlHandler()
    // call as well.
    void open(const QUrl &url) { urls.append(url); }
};

} // namespace

class TestPrequalLauncher final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void opensReportPage_data();
    void opensReportPage();
    void badReplies_data();
    void badReplies();
    void unreachableApi();
    void answersWithTheProbeCredentials();
    void systemCodeIsOneSegment_data();
    void systemCodeIsOneSegment();
    void baseUrls_data();
    void baseUrls();

private:
    // Runs one launch to its end; false if finished() did not come exactly once.
    bool launchAndWait(const QString &language, int *errors);

    // One server serves the whole run. init() clears its recorded requests, and a test that needs
    // a certain answer sets it itself.
    TestSupport::HttpFixture m_api;
    // Registered by address as the URL handler, so it has to live as long as tests may open a
    // page; being a member ensures that.
    UrlCatcher m_browser;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
};

void TestPrequalLauncher::initTestCase()
{
    QVERIFY(m_api.start());
    // Whatever a test does, nothing reaches a real browser.
    for (const QString &scheme : {QStringLiteral("http"), QStringLiteral("https")})
        QDesktopServices::setUrlHandler(scheme, &m_browser, "open");
}

void TestPrequalLauncher::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    // The launcher takes its code from this key. systemCodeIsOneSegment() overwrites it with codes
    // of its own.
    m_settings->setValue(QStringLiteral("system_test_code"), CODE);
    qputenv("KORVOVIEW_PREQUAL_API_URL", m_api.url().toUtf8());
    // Removed so that the built-in web address applies even when the tests are started from an
    // environment that sets this variable.
    qunsetenv("KORVOVIEW_WEB_URL");
    m_api.clearRequests();
    // The tests compare exact counts, such as one request and one page, so leftovers of an earlier
    // case would break them.
    m_browser.urls.clear();
}

// Runs after a failed case too, so a variable set in one test does not reach the next.
void TestPrequalLauncher::cleanup()
{
    qunsetenv("KORVOVIEW_PREQUAL_API_URL");
    qunsetenv("KORVOVIEW_WEB_URL");
}

// The spies are connected before launch(), so errors signalled while it runs are counted.
// finished() has to come after launch() returns: wait() waits for a new signal, and one sent
// inside launch() would leave it to time out.
bool TestPrequalLauncher::launchAndWait(const QString &language, int *errors)
{
    PrequalLauncher launcher(m_settings.get(), language, nullptr);
    QSignalSpy finished(&launcher, &PrequalLauncher::finished);
    QSignalSpy error(&launcher, &PrequalLauncher::error);
    launcher.launch();
    // On a timeout errors is left untouched. Callers start it at -1, so a launch that did not end
    // cannot pass for one without errors.
    if (!finished.wait(10000))
        return false;
    *errors = error.count();
    return finished.count() == 1;
}

void TestPrequalLauncher::opensReportPage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("webBase");
    QTest::addColumn<QString>("expected");

    // Code and report id stand behind the "#", and a browser does not send that part to the web
    // server.
    QTest::newRow("en, provider's site")
        << "en" << QString()
        << "https://www.zento.example/en/network-test/prequal-tool/network-results/"
           "?locale=en#"
            + CODE + "/abc";
    // The base ends in a slash and the path begins with one; the page address must still have a
    // single slash between them.
    QTest::newRow("de, own web base")
        << "de"
        << "http://127.0.0.1:8080/"
        << "http://127.0.0.1:8080/de/network-test/prequal-tool/network-results/"
           "?locale=de#"
            + CODE + "/abc";
}

void TestPrequalLauncher::opensReportPage()
{
    QFETCH(QString, language);
    QFETCH(QString, webBase);
    QFETCH(QString, expected);
    // init() has removed the variable, so a row with an empty base tests the built-in address.
    if (!webBase.isEmpty())
        qputenv("KORVOVIEW_WEB_URL", webBase.toUtf8());
    m_api.setResponse("/", {200, R"({"id": "abc"})", "application/json", {}});

    int errors = -1;
    QVERIFY(launchAndWait(language, &errors));
    QCOMPARE(errors, 0);
    QCOMPARE(m_browser.urls.size(), 1);
    const QUrl page = m_browser.urls.first();
    QCOMPARE(page, QUrl(expected));
    // The parts are checked besides the whole address to make sure that "?" and "#" really
    // separate query and fragment and were not encoded into the path.
    QVERIFY(page.path().startsWith(QLatin1Char('/') + language + QLatin1Char('/')));
    QCOMPARE(page.query(), QStringLiteral("locale=") + language);
    QCOMPARE(page.fragment(), CODE + QStringLiteral("/abc"));

    const QList<TestSupport::HttpFixture::Request> requests = m_api.requests();
    QCOMPARE(requests.size(), 1);
    QCOMPARE(requests.first().method, QByteArray("POST"));
    QCOMPARE(requests.first().path,
        QByteArray("/korvoview/prequal/v1/probes/" + CODE.toLatin1() + "/prequals"));
    QCOMPARE(requests.first().headers.value("content-type"), QByteArray("application/json"));
    // The system code in the path is all that the API is told; the body stays empty although a
    // content type is sent.
    QVERIFY(requests.first().body.isEmpty());
}

void TestPrequalLauncher::badReplies_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Empty where the wording comes from the network layer; badReplies() then accepts whatever
    // text follows the fixed beginning.
    QTest::addColumn<QString>("message");

    QTest::newRow("id is a number")
        << 200 << QByteArray(R"({"id": 5})") << "Invalid creation reply";
    QTest::newRow("no id") << 200 << QByteArray(R"({"report": "abc"})") << "Invalid creation reply";
    QTest::newRow("not JSON") << 200 << QByteArray("<html>abc</html>") << "JSON parsing error";
    // An array is valid JSON, but the reply has to be an object, so it gets the same message as
    // text that cannot be parsed.
    QTest::newRow("array") << 200 << QByteArray(R"(["abc"])") << "JSON parsing error";
    // The HTTP status outranks the body: a usable id in a failed reply must not open a page.
    QTest::newRow("HTTP error with an id") << 500 << QByteArray(R"({"id": "abc"})") << QString();
    QTest::newRow("login asked") << 401 << QByteArray() << QString();
}

void TestPrequalLauncher::badReplies()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    TestSupport::HttpFixture::Response response {status, body, "application/json", {}};
    // Qt asks for credentials when a 401 names an authentication scheme, so the header is needed
    // to reach that path.
    if (status == 401)
        response.headers.insert("WWW-Authenticate", R"(Basic realm="pelm-provider")");
    m_api.setResponse("/", response);

    if (!message.isEmpty()) {
        // Has to be registered before the launch, because ignoreMessage() applies to messages
        // still to come.
        QTest::ignoreMessage(QtWarningMsg,
            qPrintable(QStringLiteral("Cannot launch prequalification tests: ") + message));
    } else {
        QTest::ignoreMessage(QtWarningMsg,
            QRegularExpression(QStringLiteral("^Cannot launch prequalification "
                                              "tests: .+")));
    }
    int errors = -1;
    QVERIFY(launchAndWait(QStringLiteral("en"), &errors));
    QCOMPARE(errors, 1);
    QVERIFY(m_browser.urls.isEmpty());
    // The launcher has no credentials to offer, so a login request ends the launch at once.
    const QList<TestSupport::HttpFixture::Request> requests = m_api.requests();
    QCOMPARE(requests.size(), 1);
    QVERIFY(!requests.first().headers.contains("authorization"));
}

void TestPrequalLauncher::unreachableApi()
{
    // Starting a server and stopping it again gives a well-formed local address where nothing
    // listens any more. The address is read while the server still runs.
    TestSupport::HttpFixture gone;
    QVERIFY(gone.start());
    const QString url = gone.url();
    gone.stop();
    qputenv("KORVOVIEW_PREQUAL_API_URL", url.toUtf8());

    QTest::ignoreMessage(QtWarningMsg,
        QRegularExpression(QStringLiteral("^Cannot launch prequalification tests: .+")));
    int errors = -1;
    QVERIFY(launchAndWait(QStringLiteral("en"), &errors));
    QCOMPARE(errors, 1);
    QVERIFY(m_browser.urls.isEmpty());
}

void TestPrequalLauncher::answersWithTheProbeCredentials()
{
    // A provider that takes reports only from its probes: over HTTPS the launcher answers its
    // challenge with the probe's credentials, and the report opens.
    TestSupport::HttpFixture secure(TestSupport::dataPath(QStringLiteral("tls/test-cert.pem")),
        TestSupport::dataPath(QStringLiteral("tls/test-key.pem")));
    QVERIFY(secure.start());
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    // Replaces the list of authorities instead of adding to it, so the test certificate alone is
    // accepted. The default configuration has to be set before the launcher connects.
    configuration.setCaCertificates(
        QSslCertificate::fromPath(TestSupport::dataPath(QStringLiteral("tls/test-cert.pem"))));
    QSslConfiguration::setDefaultConfiguration(configuration);
    // Stored in this case's own settings, which init() replaces. Other tests therefore launch
    // without credentials, as badReplies() requires.
    m_settings->setValue(QStringLiteral("api/username"), QStringLiteral("probe-7"));
    m_settings->setValue(QStringLiteral("api/password"), QStringLiteral("s3cret"));
    // Basic authentication joins user name and password with a colon and encodes them in Base64.
    const QByteArray expected = "Basic " + QByteArray("probe-7:s3cret").toBase64();
    secure.setHandler([expected](const TestSupport::HttpFixture::Request &request) {
        TestSupport::HttpFixture::Response response;
        // A request without the header gives an empty value, which differs from the expected one
        // and so draws the challenge.
        if (request.headers.value("authorization") != expected) {
            response.status = 401;
            response.headers.insert("WWW-Authenticate", "Basic realm=\"probes\"");
        } else {
            response.status = 201;
            response.body = R"({"id": "abc"})";
        }
        return response;
    });
    qputenv("KORVOVIEW_PREQUAL_API_URL", secure.url().toUtf8());

    int errors = -1;
    QVERIFY(launchAndWait(QStringLiteral("en"), &errors));
    QCOMPARE(errors, 0);
    QCOMPARE(m_browser.urls.size(), 1);
    // The first request goes out without credentials and gets the 401, the second carries them.
    // Credentials sent unasked would make it one.
    QCOMPARE(secure.requests().size(), 2);
}

void TestPrequalLauncher::systemCodeIsOneSegment_data()
{
    QTest::addColumn<QString>("code");
    // An empty path marks a row in which no request may be sent.
    QTest::addColumn<QByteArray>("path");
    // Reserved characters are percent-encoded: "/" becomes %2F, "?" becomes %3F and "#" becomes
    // %23. The code thus stays a single segment between probes and prequals.
    QTest::newRow("slash, query and fragment stay in the segment")
        << "a/b?c#d" << QByteArray("/korvoview/prequal/v1/probes/a%2Fb%3Fc%23d/prequals");
    // Two dots contain nothing to encode, yet as a path segment they mean the level above, so such
    // a code has to be refused.
    QTest::newRow("dot segment: nothing is sent") << ".." << QByteArray();
    QTest::newRow("no code: nothing is sent") << "" << QByteArray();
}

void TestPrequalLauncher::systemCodeIsOneSegment()
{
    QFETCH(QString, code);
    QFETCH(QByteArray, path);
    m_settings->setValue(QStringLiteral("system_test_code"), code);
    m_api.setResponse("/", {200, R"({"id": "abc"})", "application/json", {}});

    int errors = -1;
    if (path.isEmpty())
        QTest::ignoreMessage(
            QtWarningMsg, "Cannot launch prequalification tests: No usable system code");
    // finished() has to come for a refused code as well, even though no network reply brings the
    // launch to its end.
    QVERIFY(launchAndWait(QStringLiteral("en"), &errors));
    const QList<TestSupport::HttpFixture::Request> requests = m_api.requests();
    if (path.isEmpty()) {
        QCOMPARE(errors, 1);
        QVERIFY(requests.isEmpty());
        QVERIFY(m_browser.urls.isEmpty());
    } else {
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, path);
    }
}

void TestPrequalLauncher::baseUrls_data()
{
    QTest::addColumn<QByteArray>("api");
    QTest::addColumn<QByteArray>("web");
    QTest::addColumn<QString>("expectedApi");
    QTest::addColumn<QString>("expectedWeb");

    QTest::newRow("defaults") << QByteArray() << QByteArray() << "https://api.zento.example"
                              << "https://www.zento.example";
    QTest::newRow("set") << QByteArray("http://127.0.0.1:8080") << QByteArray("http://web.test")
                         << "http://127.0.0.1:8080"
                         << "http://web.test";
    // One slash or two at the end are both removed, so that a path beginning with a slash can be
    // appended directly.
    QTest::newRow("trailing slashes") << QByteArray("http://127.0.0.1:8080/")
                                      << QByteArray("http://web.test//") << "http://127.0.0.1:8080"
                                      << "http://web.test";
}

void TestPrequalLauncher::baseUrls()
{
    QFETCH(QByteArray, api);
    QFETCH(QByteArray, web);
    QFETCH(QString, expectedApi);
    QFETCH(QString, expectedWeb);
    // init() has pointed this variable at the local server, so it is removed for the row that
    // checks the defaults. The web variable is already unset.
    qunsetenv("KORVOVIEW_PREQUAL_API_URL");
    if (!api.isEmpty())
        qputenv("KORVOVIEW_PREQUAL_API_URL", api);
    if (!web.isEmpty())
        qputenv("KORVOVIEW_WEB_URL", web);
    // Both functions are static and have to read the environment when called, so the rows need
    // neither a launcher nor a request.
    QCOMPARE(PrequalLauncher::apiBaseUrl(), expectedApi);
    QCOMPARE(PrequalLauncher::webBaseUrl(), expectedWeb);
}

// The .moc include below holds the meta-objects of both classes declared here, including the slot
// that the URL handler finds by name.
QTEST_MAIN(TestPrequalLauncher)
#include "tst_prequallauncher.moc"
