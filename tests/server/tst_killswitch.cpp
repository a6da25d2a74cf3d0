#include "pelm.h"

#include "httpfixture.h"
#include "testsupport.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <algorithm>

// The kill switch against a real local HTTP server that plays the provider: its two files, the
// API and the system-code map. The timers are not waited out: the tests call the check slot.
class TestKillSwitch final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void gateAtStart();
    void killallHibernatesAndWakes();
    void failuresEngage_data();
    void failuresEngage();
    void suspendAndResume();

private:
    void startPelm();
    void startAwake();
    void checkKillSwitch();
    QTimer *timer(const char *name) const;

    TestSupport::HttpFixture m_server;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
    std::unique_ptr<QSignalSpy> m_killswitchStatus;
    std::unique_ptr<QSignalSpy> m_hibernation;
};

void TestKillSwitch::initTestCase()
{
    QVERIFY(m_server.start());
    qputenv("KORVOVIEW_API_URL", m_server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
}

void TestKillSwitch::init()
{
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    m_server.setStatus("/pelkillswitch/", 404);
    // A test may have given the killall file an answer of its own, which outranks the folder's.
    m_server.setStatus("/pelkillswitch/killall", 404);
    m_server.setStatus("/api/", 200, R"({"items": []})");
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_server.clearRequests();
}

void TestKillSwitch::cleanup()
{
    if (m_pelm) {
        m_pelm->hibernate();
        QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    }
    m_killswitchStatus.reset();
    m_hibernation.reset();
    m_pelm.reset();
}

void TestKillSwitch::startPelm()
{
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    m_killswitchStatus = std::make_unique<QSignalSpy>(m_pelm.get(), &Pelm::killswitchStatusChanged);
    m_hibernation = std::make_unique<QSignalSpy>(m_pelm.get(), &Pelm::hibernationStatusChanged);
    QVERIFY(m_pelm->init());
}

void TestKillSwitch::startAwake()
{
    startPelm();
    QTRY_COMPARE(m_hibernation->count(), 1);
    QCOMPARE(m_hibernation->first().first().toBool(), false);
}

void TestKillSwitch::checkKillSwitch()
{
    // Both answers are in once the access manager has reported both kill-switch replies
    // finished; the controller's handler runs within the same emission.
    int answered = 0;
    auto *manager
        = m_pelm->findChild<QNetworkAccessManager *>(QStringLiteral("controlAccessManager"));
    const auto connection = connect(
        manager, &QNetworkAccessManager::finished, this, [&answered](QNetworkReply *reply) {
            if (reply->url().path().startsWith("/pelkillswitch/"))
                ++answered;
        });
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "checkKillSwitch"));
    QTRY_COMPARE(answered, 2);
    disconnect(connection);
}

QTimer *TestKillSwitch::timer(const char *name) const
{
    return m_pelm->findChild<QTimer *>(QLatin1String(name));
}

void TestKillSwitch::gateAtStart()
{
    startPelm();
    // Held: only the kill switch, the update check and the status report run.
    QVERIFY(m_pelm->killswitchActive());
    QVERIFY(timer("killSwitchTimer")->isActive());
    QCOMPARE(timer("killSwitchTimer")->interval(), 60000);
    QVERIFY(timer("softwareUpdateTimer")->isActive());
    for (const char *name :
        {"controlChannelTimer", "periodicTestingTimer", "inDepthTimer", "testDestinationsTimer"})
        QVERIFY2(!timer(name)->isActive(), name);

    QTRY_COMPARE(m_killswitchStatus->count(), 1);
    QCOMPARE(m_killswitchStatus->first(), QVariantList({0, 0}));
    QCOMPARE(m_hibernation->count(), 1);
    QCOMPARE(m_hibernation->first().first().toBool(), false);
    QVERIFY(!m_pelm->killswitchActive());

    const QString code = m_settings->value(QStringLiteral("system_test_code")).toString();
    QStringList asked;
    for (const auto &request : m_server.requestsTo("/pelkillswitch/"))
        asked << QString::fromLatin1(request.path);
    asked.sort();
    QCOMPARE(asked, QStringList({"/pelkillswitch/" + code, "/pelkillswitch/killall"}));

    // The first wake-up starts the regular work and publishes the mapping.
    QTRY_COMPARE(m_server.requestsTo("/map/syscodehashmap/").size(), 1);
    QTRY_COMPARE(m_server.requestsTo("/api/health").size(), 1);
    QTRY_COMPARE(m_server.requestsTo("/api/targets").size(), 1);
    QVERIFY(timer("controlChannelTimer")->isActive());
    QVERIFY(timer("inDepthTimer")->isActive());
    QVERIFY(timer("inDepthTimer")->interval() >= 1800 * 1000);
    QVERIFY(timer("inDepthTimer")->interval() <= 7200 * 1000);

    // Later all-clear answers change nothing.
    checkKillSwitch();
    checkKillSwitch();
    QCOMPARE(m_killswitchStatus->count(), 1);
    QCOMPARE(m_hibernation->count(), 1);
    QCOMPARE(m_server.requestsTo("/map/").size(), 1);
}

void TestKillSwitch::killallHibernatesAndWakes()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    startAwake();
    QTRY_COMPARE(m_server.requestsTo("/map/").size(), 1);

    // Six long pings fill the budget, a seventh waits.
    for (int i = 0; i < 7; ++i)
        m_pelm->enqueueTestRequest(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"),
            QString(), QJsonObject(), 2);
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    QCOMPARE(m_pelm->runningTests().size(), 6);

    m_server.setStatus("/pelkillswitch/killall", 200);
    checkKillSwitch();
    QCOMPARE(m_killswitchStatus->count(), 2);
    QCOMPARE(m_killswitchStatus->last().at(0).toInt(), 3200);
    const int seconds = m_killswitchStatus->last().at(1).toInt();
    QVERIFY2(seconds >= 60 && seconds <= 1200, qPrintable(QString::number(seconds)));
    QCOMPARE(timer("killSwitchTimer")->interval(), seconds * 1000);
    QVERIFY(timer("killSwitchTimer")->isActive());
    QCOMPARE(m_hibernation->count(), 2);
    QCOMPARE(m_hibernation->last().first().toBool(), true);
    QVERIFY(m_pelm->killswitchActive());
    QVERIFY(m_pelm->queuedTests().isEmpty());
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    for (const char *name :
        {"controlChannelTimer", "periodicTestingTimer", "inDepthTimer", "softwareUpdateTimer"})
        QVERIFY2(!timer(name)->isActive(), name);

    // Released: the agent wakes, but the mapping went out once for this start.
    m_server.setStatus("/pelkillswitch/killall", 404);
    QTest::ignoreMessage(QtInfoMsg, "Waking-up from hibernation...");
    checkKillSwitch();
    QCOMPARE(m_killswitchStatus->count(), 3);
    QCOMPARE(m_killswitchStatus->last(), QVariantList({0, 0}));
    QCOMPARE(m_hibernation->last().first().toBool(), false);
    QCOMPARE(timer("killSwitchTimer")->interval(), 60000);
    QVERIFY(timer("controlChannelTimer")->isActive());
    QTRY_COMPARE(m_server.requestsTo("/api/health").size(), 2);
    QCOMPARE(m_server.requestsTo("/map/").size(), 1);
}

void TestKillSwitch::failuresEngage_data()
{
    QTest::addColumn<QString>("provider");
    QTest::addColumn<QList<int>>("codes");
    QTest::addColumn<int>("last");
    // Connection refused is network error 1: that is the cause shown, never a bare 3000.
    QTest::newRow("refused") << "closed port" << QList<int>({2001}) << 2001;
    // TLS errors, then the handshake fails (network error 6); still no HTTP status.
    QTest::newRow("TLS errors") << "untrusted TLS" << QList<int>({1000, 2006}) << 2006;
    // An HTTP error answer: network error 401 (internal server error), then the status itself.
    QTest::newRow("HTTP 500") << "HTTP 500" << QList<int>({2401, 3500}) << 3500;
}

void TestKillSwitch::failuresEngage()
{
    QFETCH(QString, provider);
    QFETCH(QList<int>, codes);
    QFETCH(int, last);

    TestSupport::HttpFixture tlsServer(
        TestSupport::dataPath(QStringLiteral("provider/server-cert.pem")),
        TestSupport::dataPath(QStringLiteral("provider/server-key.pem")));
    if (provider == QLatin1String("untrusted TLS")) {
        QVERIFY(tlsServer.start());
        qputenv(
            "KORVOVIEW_KILLSWITCH_URL", tlsServer.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    } else if (provider == QLatin1String("closed port")) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress(QHostAddress::LocalHost)));
        const quint16 port = closed.serverPort();
        closed.close();
        qputenv("KORVOVIEW_KILLSWITCH_URL",
            QStringLiteral("http://127.0.0.1:%1/pelkillswitch/").arg(port).toUtf8());
    } else {
        m_server.setStatus("/pelkillswitch/", 500);
        m_server.setStatus("/pelkillswitch/killall", 500);
    }
    startPelm();
    // Counted from here: init() has sent both checks, and none can have ended before the loop
    // runs. The controller's handlers run within the emission that counts the second one.
    int answered = 0;
    connect(m_pelm->findChild<QNetworkAccessManager *>(QStringLiteral("controlAccessManager")),
        &QNetworkAccessManager::finished, this, [&answered](QNetworkReply *reply) {
            if (reply->url().path().startsWith("/pelkillswitch/"))
                ++answered;
        });
    // Each URL engages once per cause it meets. Qt reports the TLS errors of a connection to the
    // first reply on it only, so their count is not fixed; the final cause comes once per URL.
    QList<int> seen;
    const auto finalCauses = [&] {
        seen.clear();
        for (const QVariantList &signal : qAsConst(*m_killswitchStatus))
            seen << signal.at(0).toInt();
        return seen.count(last);
    };
    QTRY_COMPARE(answered, 2);
    QTRY_COMPARE(finalCauses(), 2);
    QCOMPARE(seen.first(), codes.first());
    QCOMPARE(seen.last(), last);
    for (int code : qAsConst(seen))
        QVERIFY2(codes.contains(code), qPrintable(QString::number(code)));
    for (int code : qAsConst(codes))
        QVERIFY2(seen.contains(code), qPrintable(QString::number(code)));
    QCOMPARE(timer("killSwitchTimer")->interval(), m_killswitchStatus->last().at(1).toInt() * 1000);

    QCOMPARE(m_hibernation->count(), 1);
    QCOMPARE(m_hibernation->first().first().toBool(), true);
    QVERIFY(m_pelm->killswitchActive());
    QVERIFY(m_server.requestsTo("/map/").isEmpty());
    QVERIFY(m_server.requestsTo("/api/").isEmpty());
}

void TestKillSwitch::suspendAndResume()
{
    startAwake();
    m_pelm->suspend();
    QCOMPARE(m_hibernation->count(), 2);
    QCOMPARE(m_hibernation->last().first().toBool(), true);

    // Engaged while suspended: resuming does not wake while the switch is on.
    m_server.setStatus("/pelkillswitch/killall", 200);
    checkKillSwitch();
    QCOMPARE(m_killswitchStatus->last().at(0).toInt(), 3200);
    m_pelm->resume();
    QCOMPARE(m_hibernation->count(), 2);

    // Released while suspended: reported, but the agent stays asleep until resumed.
    m_pelm->suspend();
    m_server.setStatus("/pelkillswitch/killall", 404);
    checkKillSwitch();
    QCOMPARE(m_killswitchStatus->last(), QVariantList({0, 0}));
    QVERIFY(!m_pelm->killswitchActive());
    QCOMPARE(m_hibernation->count(), 2);
    QVERIFY(!timer("controlChannelTimer")->isActive());

    m_pelm->resume();
    QCOMPARE(m_hibernation->count(), 3);
    QCOMPARE(m_hibernation->last().first().toBool(), false);
    QVERIFY(timer("controlChannelTimer")->isActive());
}

QTEST_GUILESS_MAIN(TestKillSwitch)
#include "tst_killswitch.moc"
