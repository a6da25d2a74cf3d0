/*
 * Checks the log lines of an agent that runs inside the test process against a local HTTP server.
 * initTestCase() starts the server and points the service URLs at it; init() then builds a fresh
 * agent, waits until it is out of hibernation and starts collecting lines. A test queues runs,
 * waits for their uploads or their end, and matches the collected lines. The server serves all
 * tests, so init() clears its recorded requests, while the agent and its settings are replaced for
 * each test.
 */
#include "pelm.h"

#include "httpfixture.h"

#include <QDir>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

namespace {

// The lines an operator sees at the daemon's default level: info and above, never debug.
QStringList s_lines;

// A Qt message handler is a plain function without a user pointer, hence the file-wide list it
// appends to.
void keepLine(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type != QtDebugMsg)
        s_lines.append(message);
}

} // namespace

// What `journalctl -u pelm` shows of the agent at work: one line per test start and end, and
// uploads summed up once per window rather than one line each.
class TestActivityLog final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void runStartAndEnd_data();
    void runStartAndEnd();
    void killedRunEndsWithoutResult();
    void uploadsSummedOncePerWindow();

private:
    QStringList linesMatching(const QString &pattern) const;

    TestSupport::HttpFixture m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    // The agent holds a raw pointer to these settings. Being declared later, m_pelm is destroyed
    // first, and cleanup() resets it before init() replaces the settings.
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

void TestActivityLog::initTestCase()
{
    QVERIFY(m_server.start());
    // The URLs contain the server's port, so they can be set only after start(), and they must be
    // in place before init() creates an agent.
    qputenv("KORVOVIEW_API_URL", m_server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    // With this answer from the kill switch the agent reports that it is not hibernating, which
    // init() waits for.
    m_server.setStatus("/pelkillswitch/", 404);
}

void TestActivityLog::init()
{
    // Results left in the outbox by an earlier test must not add to the uploads counted here.
    // Removing a folder that does not exist also succeeds.
    QVERIFY(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/outbox"))
                .removeRecursively());
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    // The spy is attached before init() so that a status sent during the call is not missed.
    QSignalSpy hibernation(m_pelm.get(), &Pelm::hibernationStatusChanged);
    QVERIFY(m_pelm->init());
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());
    // Requests and lines from the start are dropped here, so tests count just what their own runs
    // cause.
    m_server.clearRequests();
    s_lines.clear();
    qInstallMessageHandler(keepLine);
}

void TestActivityLog::cleanup()
{
    // The default handler returns first, which keeps lines about the shutdown out of the list.
    qInstallMessageHandler(nullptr);
    m_pelm->killRunningTests();
    // Killed runs may need the event loop to finish, so the agent is destroyed after its list is
    // empty.
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    m_pelm.reset();
}

// The filter accepts a match anywhere in a line, so callers anchor their patterns with ^ and, for
// whole lines, $.
QStringList TestActivityLog::linesMatching(const QString &pattern) const
{
    return s_lines.filter(QRegularExpression(pattern));
}

void TestActivityLog::runStartAndEnd_data()
{
    QTest::addColumn<bool>("open");
    QTest::addColumn<QString>("outcome");
    QTest::newRow("reached") << true << "measured";
    QTest::newRow("refused") << false << "refused";
}

void TestActivityLog::runStartAndEnd()
{
    QFETCH(bool, open);
    QFETCH(QString, outcome);
    int port = m_server.port();
    if (!open) {
        // Listening picks a free port, and leaving this block closes it again, so a connection to
        // that port is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        port = closed.serverPort();
    }
    const QString arguments = QStringLiteral("127.0.0.1 %1").arg(port);
    const QUuid run = m_pelm->enqueueTestRequest(
        QStringLiteral("TST_TCP"), arguments, QString(), QJsonObject(), 3);
    QVERIFY(!run.isNull());
    // A refused connection is a result too and is uploaded like a measured one. The lines are
    // checked without further waiting, so both must be logged by the time the upload arrives.
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsTo("/ingest/tcp/").size(), 1, 10000);

    const QString code = QRegularExpression::escape(run.toString(QUuid::WithoutBraces));
    QCOMPARE(linesMatching(QStringLiteral("^TST_TCP started \\(run %1, %2\\)$")
                               .arg(code, QRegularExpression::escape(arguments)))
                 .size(),
        1);
    QCOMPARE(linesMatching(QStringLiteral("^TST_TCP ended: %1 after \\d+\\.\\d s \\(run %2\\)$")
                               .arg(outcome, code))
                 .size(),
        1);
    // Counts the lines of this test type whatever their wording, so a third line would fail the
    // test.
    QCOMPARE(linesMatching(QStringLiteral("^TST_TCP ")).size(), 2);
}

void TestActivityLog::killedRunEndsWithoutResult()
{
    // A UDP echo that never answers keeps the ping running until it is killed.
    QUdpSocket silent;
    // The socket stays bound, so the port exists and the pings are not rejected, but nothing reads
    // or answers them.
    QVERIFY(silent.bind(QHostAddress::LocalHost));
    const QUuid run = m_pelm->enqueueTestRequest(QStringLiteral("TST_UDPPING"),
        QStringLiteral("127.0.0.1 %1").arg(silent.localPort()), QString(), QJsonObject(), 3);
    QVERIFY(!run.isNull());
    // Killing before the start was logged would test a queued run instead of a running one.
    QTRY_COMPARE(linesMatching(QStringLiteral("^TST_UDPPING started")).size(), 1);
    m_pelm->killRunningTests();
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    QTRY_COMPARE(
        linesMatching(QStringLiteral("^TST_UDPPING ended: no result after .* \\(run %1\\)$")
                          .arg(run.toString(QUuid::WithoutBraces)))
            .size(),
        1);
    // A killed run leaves no result to upload.
    QVERIFY(m_server.requestsTo("/ingest/").isEmpty());
}

void TestActivityLog::uploadsSummedOncePerWindow()
{
    auto *window = m_pelm->findChild<QTimer *>(QStringLiteral("uploadLogTimer"));
    QVERIFY(window);
    QCOMPARE(window->interval(), Pelm::UPLOAD_LOG_WINDOW_MS);
    // No window is open until an upload succeeds.
    QVERIFY(!window->isActive());

    const QString arguments = QStringLiteral("127.0.0.1 %1").arg(m_server.port());
    for (int i = 0; i < 3; ++i) {
        QVERIFY(!m_pelm
                     ->enqueueTestRequest(QStringLiteral("TST_TCP"), arguments,
                         QStringLiteral("run %1").arg(i), QJsonObject(), 3)
                     .isNull());
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsTo("/ingest/tcp/").size(), 3, 10000);
    // The answers of the service are read after it recorded the posts.
    QTRY_VERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
    // The three uploads have opened one window, and nothing is logged while it lasts.
    QVERIFY(window->isActive());
    QVERIFY(linesMatching(QStringLiteral("^uploaded")).isEmpty());

    // The window ends at once instead of after a minute.
    window->start(0);
    QTRY_COMPARE(linesMatching(QStringLiteral("^uploaded")), QStringList({"uploaded 3 results"}));

    // A refused upload is not counted; the next upload opens a new window.
    m_server.setStatus("/ingest/", 400);
    QVERIFY(
        !m_pelm
             ->enqueueTestRequest(QStringLiteral("TST_TCP"), arguments, QString(), QJsonObject(), 3)
             .isNull());
    QTRY_COMPARE_WITH_TIMEOUT(m_server.requestsTo("/ingest/tcp/").size(), 4, 10000);
    QTRY_VERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
    // The earlier window has ended and the refused upload must not open another.
    QVERIFY(!window->isActive());
    m_server.setStatus("/ingest/", 200);
    QVERIFY(
        !m_pelm
             ->enqueueTestRequest(QStringLiteral("TST_TCP"), arguments, QString(), QJsonObject(), 3)
             .isNull());
    QTRY_VERIFY_WITH_TIMEOUT(window->isActive(), 10000);
    // start(0) above changed the timer's interval, so this shows that the agent sets the full
    // length again for a new window.
    QCOMPARE(window->interval(), Pelm::UPLOAD_LOG_WINDOW_MS);
    window->start(0);
    // The list still holds the first summary. Had the refused upload been counted, the second
    // would say 2 results.
    QTRY_COMPARE(linesMatching(QStringLiteral("^uploaded")),
        QStringList({"uploaded 3 results", "uploaded 1 result"}));
}

QTEST_GUILESS_MAIN(TestActivityLog)
#include "tst_activitylog.moc"
