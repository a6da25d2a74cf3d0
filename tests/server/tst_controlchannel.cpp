#include "pelm.h"
#include "scheduledtest.h"

#include "httpfixture.h"
#include "testsupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

QJsonObject requestJson(const QString &id, const QString &type, int period, const QString &request,
    const QString &arguments = QString(), const QString &state = QStringLiteral("REQUESTED"),
    int endInSeconds = 3600)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QJsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("testCode"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("requestType"), type},
        {QStringLiteral("executionState"), state},
        {QStringLiteral("timestamp"), now.toString(Qt::ISODate)},
        {QStringLiteral("dateStart"), now.addSecs(-60).toString(Qt::ISODate)},
        {QStringLiteral("dateEnd"), now.addSecs(endInSeconds).toString(Qt::ISODate)},
        {QStringLiteral("request"), request},
        {QStringLiteral("arguments"), arguments},
        {QStringLiteral("period"), period},
    };
}

QByteArray items(const QJsonArray &array)
{
    return QJsonDocument(QJsonObject {{QStringLiteral("items"), array}}).toJson();
}

} // namespace

// The control channel against a real local HTTP server: polls, acknowledgements, scheduled
// commands, status codes and authentication.
class TestControlChannel final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void scheduledCommandsFollowThePoll();
    void atMostTenScheduledCommands();
    void invalidElementAndUntrustedShapes();
    void withdrawnRequestLeavesTheQueue();
    void scheduledRuns();
    void authentication_data();
    void authentication();
    void unreachableHost();
    void noStatusWhileHibernating();
    void pollAnsweredAfterHibernationBegan();
    void endedWithoutResultIsAnsweredError();
    void listedAgainWhileTheAcknowledgementFails();
    void scheduledCommandWhoseStartFailsStays();

private:
    int polls() const;
    void poll();
    // The ids acknowledged so far, sorted (replies arrive over parallel connections).
    QStringList acknowledgements(const QByteArray &state = QByteArray()) const;
    void startPelm(bool expectAllClear = true);

    TestSupport::HttpFixture m_api;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

void TestControlChannel::initTestCase()
{
    QVERIFY(m_api.start());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_api.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_api.url(QStringLiteral("/map/")).toUtf8());
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_api.url(QStringLiteral("/pelkillswitch/")).toUtf8());
}

void TestControlChannel::init()
{
    qputenv("KORVOVIEW_API_URL", m_api.url(QStringLiteral("/api/")).toUtf8());
    m_api.setHandler(nullptr);
    m_api.setStatus("/", 200, "{}");
    m_api.setStatus("/api/probes/sys-1/requests/", 200, "{}");
    m_api.setStatus("/pelkillswitch/", 404);
    startPelm();
}

void TestControlChannel::startPelm(bool expectAllClear)
{
    m_pelm.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_settings->setValue(QStringLiteral("system_test_code"), QStringLiteral("sys-1"));
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    QSignalSpy hibernation(m_pelm.get(), &Pelm::hibernationStatusChanged);
    QVERIFY(m_pelm->init());
    // The all-clear wakes the agent, which asks for its health, destinations and mapping; the
    // tests look at what comes after those replies (an engaged kill switch: after the answer
    // of its other file). Each reply is deleted once handled.
    QTRY_VERIFY(!hibernation.isEmpty() && hibernation.last().first().toBool() != expectAllClear);
    QTRY_VERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
    m_api.clearRequests();
}

void TestControlChannel::cleanup()
{
    const auto idle = [this] {
        m_pelm->killRunningTests();
        return m_pelm->runningTests().isEmpty() && m_pelm->queuedTests().isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
    m_pelm.reset();
}

int TestControlChannel::polls() const
{
    int count = 0;
    for (const auto &request : m_api.requests())
        count += request.path == "/api/probes/sys-1/requests" ? 1 : 0;
    return count;
}

void TestControlChannel::poll()
{
    const int before = polls();
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "checkControlChannelForNewRequests"));
    QTRY_COMPARE(polls(), before + 1);
    // The reply handled and the acknowledgements it sent answered: each reply is deleted once
    // handled, and an acknowledgement waiting for a slot goes out as an earlier one ends.
    QTRY_VERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
}

QStringList TestControlChannel::acknowledgements(const QByteArray &state) const
{
    QStringList ids;
    for (const auto &request : m_api.requestsTo("/api/probes/sys-1/requests/")) {
        if (request.method != "PUT")
            continue;
        const QString wanted = QJsonDocument::fromJson(request.body)
                                   .object()
                                   .value(QStringLiteral("executionState"))
                                   .toString();
        if (!state.isEmpty() && wanted != QLatin1String(state))
            continue;
        const QList<QByteArray> parts = request.path.split('/');
        ids << QString::fromUtf8(QByteArray::fromPercentEncoding(parts.at(parts.size() - 2)));
    }
    ids.sort();
    return ids;
}

void TestControlChannel::scheduledCommandsFollowThePoll()
{
    QSignalSpy status(m_pelm.get(), &Pelm::clientAPIStatusChanged);
    const QJsonArray two {requestJson(QStringLiteral("s1"), QStringLiteral("SCHEDULED"), 10,
                              QStringLiteral("TST_NETINFO")),
        requestJson(
            QStringLiteral("s2"), QStringLiteral("SCHEDULED"), 45, QStringLiteral("TST_NETINFO"))};
    m_api.setStatus("/api/probes/sys-1/requests", 200, items(two));
    poll();
    QCOMPARE(m_pelm->scheduledCommands().keys(), QStringList({"s1", "s2"}));
    // The period, but never less than 30 s.
    QCOMPARE(m_pelm->scheduledCommands().value("s1")->timer().interval(), 30000);
    QCOMPARE(m_pelm->scheduledCommands().value("s2")->timer().interval(), 45000);
    QTRY_COMPARE(acknowledgements("PENDING"), QStringList({"s1", "s2"}));
    QVERIFY(!status.isEmpty() && status.first().first().toBool());

    // Returned again: not scheduled twice, not acknowledged again.
    poll();
    QCOMPARE(m_pelm->scheduledCommands().size(), 2);
    QCOMPARE(acknowledgements("PENDING").size(), 2);

    // Only one returned: the other goes; an empty list removes every one.
    m_api.setStatus("/api/probes/sys-1/requests", 200, items({two.at(1)}));
    poll();
    QCOMPARE(m_pelm->scheduledCommands().keys(), QStringList({"s2"}));
    QTest::ignoreMessage(QtDebugMsg, "Removing test not returned by Client API: s2");
    m_api.setStatus("/api/probes/sys-1/requests", 200, items({}));
    poll();
    QVERIFY(m_pelm->scheduledCommands().isEmpty());

    // A body that is not JSON runs nothing and leaves the schedule alone.
    m_api.setStatus("/api/probes/sys-1/requests", 200, items(two));
    poll();
    m_api.setStatus("/api/probes/sys-1/requests", 200, "not json");
    poll();
    QCOMPARE(m_pelm->scheduledCommands().size(), 2);
}

void TestControlChannel::atMostTenScheduledCommands()
{
    QJsonArray eleven;
    for (int i = 0; i < 11; ++i)
        eleven.append(requestJson(QStringLiteral("s%1").arg(i, 2, 10, QLatin1Char('0')),
            QStringLiteral("SCHEDULED"), 60, QStringLiteral("TST_NETINFO")));
    m_api.setStatus("/api/probes/sys-1/requests", 200, items(eleven));
    poll();
    QCOMPARE(m_pelm->scheduledCommands().size(), 10);
    QVERIFY(!m_pelm->scheduledCommands().contains(QStringLiteral("s10")));
    QTRY_COMPARE(acknowledgements().size(), 10);
    QVERIFY(!acknowledgements().contains(QStringLiteral("s10")));
}

void TestControlChannel::invalidElementAndUntrustedShapes()
{
    QJsonObject invalid = requestJson(
        QStringLiteral("bad/1"), QStringLiteral("IMMEDIATE"), 0, QStringLiteral("TST_NETINFO"));
    invalid.remove(QStringLiteral("dateEnd"));
    const QJsonArray array {invalid, 42, QStringLiteral("text"), QJsonArray {1},
        requestJson(
            QStringLiteral("unknown"), QStringLiteral("IMMEDIATE"), 0, QStringLiteral("TST_NOPE"))};
    m_api.setStatus("/api/probes/sys-1/requests", 200, items(array));
    poll();
    QTRY_COMPARE(acknowledgements("ERROR"), QStringList({"bad/1", "unknown"}));
    QVERIFY(m_pelm->runningTests().isEmpty() && m_pelm->queuedTests().isEmpty());

    // Any other shape of reply: no crash, nothing runs.
    for (const QByteArray &body : {QByteArray("[]"), QByteArray("{\"items\": 5}"),
             QByteArray("{\"items\": {\"a\": 1}}"), QByteArray("null")}) {
        m_api.setStatus("/api/probes/sys-1/requests", 200, body);
        poll();
    }
    QVERIFY(m_pelm->runningTests().isEmpty() && m_pelm->queuedTests().isEmpty());

    // An element that names a key twice is refused alone (the parser would keep one of the
    // values and leak the others); the other elements of the reply run. A reply that names a
    // key twice around its elements is not read at all.
    const auto netinfo = [](const QString &id) {
        return QJsonDocument(
            requestJson(id, QStringLiteral("IMMEDIATE"), 0, QStringLiteral("TST_NETINFO")))
            .toJson(QJsonDocument::Compact);
    };
    QByteArray twice = netinfo(QStringLiteral("twice"));
    twice.insert(1, "\"note\": {\"a\": [1]}, \"note\": {\"a\": [2]}, ");
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        "{\"items\": [" + twice + ", " + netinfo("beside") + "]}");
    poll();
    QTRY_COMPARE(acknowledgements("ACKNOWLEDGED"), QStringList({"beside"}));
    QTRY_COMPARE(acknowledgements("ERROR"), QStringList({"bad/1", "twice", "unknown"}));
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        "{\"items\": [" + netinfo("spoilt") + "], \"more\": [1], \"more\": [2]}");
    poll();
    m_api.setStatus("/api/probes/sys-1/requests", 200, "{\"items\": [" + netinfo("after") + "]}");
    poll();
    QTRY_COMPARE(acknowledgements("ACKNOWLEDGED"), QStringList({"after", "beside"}));
}

void TestControlChannel::withdrawnRequestLeavesTheQueue()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    // Long pings of the control channel's own priority fill the budget, so the request waits.
    for (int i = 0; i < 6; ++i)
        m_pelm->enqueueTestRequest(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"),
            QString(), QJsonObject(), 4);
    QTRY_COMPARE(m_pelm->runningTestsCost(), 6);

    QJsonObject request = requestJson(QStringLiteral("w1"), QStringLiteral("IMMEDIATE"), 0,
        QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"));
    m_api.setStatus("/api/probes/sys-1/requests", 200, items({request}));
    poll();
    QTRY_COMPARE(m_pelm->queuedTests().size(), 1);
    QTRY_COMPARE(acknowledgements("ACKNOWLEDGED"), QStringList({"w1"}));

    request.insert(QStringLiteral("executionState"), QStringLiteral("CANCELLED"));
    m_api.setStatus("/api/probes/sys-1/requests", 200, items({request}));
    poll();
    QVERIFY(m_pelm->queuedTests().isEmpty());
    QTRY_COMPARE(acknowledgements("ACKNOWLEDGED"), QStringList({"w1", "w1"}));
}

void TestControlChannel::scheduledRuns()
{
    // The window closes in a moment: the first tick after it still queues a last run.
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        items({requestJson(QStringLiteral("s1"), QStringLiteral("SCHEDULED"), 30,
            QStringLiteral("TST_NETINFO"), QString(), QStringLiteral("REQUESTED"), 2)}));
    poll();
    QCOMPARE(m_pelm->scheduledCommands().size(), 1);
    ScheduledTest *scheduled = m_pelm->scheduledCommands().first().data();
    QSignalSpy started(m_pelm.get(), &Pelm::sequenceStatusChanged);
    QTRY_COMPARE(acknowledgements().size(), 1);

    // A tick inside the window: one more run, with no acknowledgement.
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    emit scheduled->timeToRunTest();
    QTRY_VERIFY(!started.isEmpty());
    QVERIFY(scheduled->timer().isActive());

    QTRY_VERIFY_WITH_TIMEOUT(
        QDateTime::currentDateTimeUtc() >= scheduled->request().dateEnd(), 5000);
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    started.clear();
    emit scheduled->timeToRunTest();
    QTRY_VERIFY(!started.isEmpty());
    QVERIFY(!scheduled->timer().isActive());
    // An acknowledgement of the run would have gone out as it started; once every exchange has
    // ended it would be on the server.
    QTRY_VERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(acknowledgements().size(), 1);

    // A refused first run leaves no entry.
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        items({requestJson(
            QStringLiteral("s2"), QStringLiteral("SCHEDULED"), 60, QStringLiteral("TST_NOPE"))}));
    poll();
    QCOMPARE(m_pelm->scheduledCommands().keys(), QStringList());
}

void TestControlChannel::endedWithoutResultIsAnsweredError()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    // Acknowledged as it starts, then killed as the agent hibernates: the provider hears
    // "ERROR" for it once the agent is awake again, never nothing.
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        items({requestJson(QStringLiteral("k1"), QStringLiteral("IMMEDIATE"), 0,
            QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"))}));
    poll();
    QTRY_COMPARE(acknowledgements("ACKNOWLEDGED"), QStringList({"k1"}));
    QTRY_COMPARE(m_pelm->runningTests().size(), 1);
    m_pelm->hibernate();
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    QVERIFY(!QTest::qWaitFor([this] { return !acknowledgements("ERROR").isEmpty(); }, 300));
    m_pelm->wakeFromHibernation();
    QTRY_COMPARE(acknowledgements("ERROR"), QStringList({"k1"}));

    // Killed awake, to make room for another (or by a kill of its own): answered at once.
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        items({requestJson(QStringLiteral("k2"), QStringLiteral("IMMEDIATE"), 0,
            QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"))}));
    poll();
    QTRY_COMPARE(m_pelm->runningTests().size(), 1);
    m_pelm->killRunningTest(m_pelm->runningTests().firstKey());
    QTRY_COMPARE(acknowledgements("ERROR"), QStringList({"k1", "k2"}));
}

void TestControlChannel::listedAgainWhileTheAcknowledgementFails()
{
    // The acknowledgements do not arrive, so the provider keeps listing the request: it ran
    // once, and only its acknowledgement is sent again.
    m_api.setStatus("/api/probes/sys-1/requests/", 503);
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        items({requestJson(QStringLiteral("again"), QStringLiteral("IMMEDIATE"), 0,
            QStringLiteral("TST_NETINFO"))}));
    QSignalSpy status(m_pelm.get(), &Pelm::sequenceStatusChanged);
    poll();
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    poll();
    poll();
    QTRY_COMPARE(acknowledgements("ACKNOWLEDGED"), QStringList({"again", "again", "again"}));
    int starts = 0;
    for (const auto &change : status)
        starts += change.at(2).toString() == QLatin1String("Started") ? 1 : 0;
    QCOMPARE(starts, 1);
}

void TestControlChannel::scheduledCommandWhoseStartFailsStays()
{
    // A port that is no port: the first run is refused at its start. The command stays
    // scheduled, is not skipped by the next poll, and is tried again at its next period.
    m_api.setStatus("/api/probes/sys-1/requests", 200,
        items({requestJson(QStringLiteral("s3"), QStringLiteral("SCHEDULED"), 60,
            QStringLiteral("TST_UDPPING"), QStringLiteral("127.0.0.1 abc"))}));
    poll();
    QTRY_COMPARE(acknowledgements("ERROR"), QStringList({"s3"}));
    poll();
    QCOMPARE(m_pelm->scheduledCommands().keys(), QStringList({"s3"}));
    QSignalSpy lookups(m_pelm.get(), &Pelm::hostLookupFinished);
    emit m_pelm->scheduledCommands().value(QStringLiteral("s3"))->timeToRunTest();
    QVERIFY(lookups.wait(5000));
}

void TestControlChannel::authentication_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("https") << true;
    QTest::newRow("http") << false;
}

void TestControlChannel::authentication()
{
    QFETCH(bool, https);
    TestSupport::HttpFixture plain;
    TestSupport::HttpFixture secure(TestSupport::dataPath(QStringLiteral("tls/test-cert.pem")),
        TestSupport::dataPath(QStringLiteral("tls/test-key.pem")));
    TestSupport::HttpFixture &server = https ? secure : plain;
    QVERIFY(server.start());
    if (https) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(
            QSslCertificate::fromPath(TestSupport::dataPath(QStringLiteral("tls/test-cert.pem"))));
        QSslConfiguration::setDefaultConfiguration(configuration);
    }
    TestSupport::HttpFixture::Response challenge;
    challenge.status = 401;
    challenge.headers.insert("WWW-Authenticate", "Basic realm=\"probes\"");
    server.setResponse("/", challenge);
    qputenv("KORVOVIEW_API_URL", server.url(QStringLiteral("/api/")).toUtf8());
    startPelm();
    server.clearRequests();

    QSignalSpy status(m_pelm.get(), &Pelm::clientAPIStatusChanged);
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "clientAPIHealthCheck"));
    QTRY_VERIFY(!status.isEmpty());
    QCOMPARE(status.last().at(0).toBool(), false);
    QVERIFY2(status.last().at(1).toString().startsWith(QStringLiteral("Error 6401")),
        qPrintable(status.last().at(1).toString()));

    QList<QByteArray> authorizations;
    for (const auto &request : server.requests())
        authorizations << request.headers.value("authorization");
    if (https) {
        // Once without, once with the credentials, then the failure ends the request.
        QCOMPARE(authorizations.size(), 2);
        QCOMPARE(authorizations.at(0), QByteArray());
        QCOMPARE(authorizations.at(1),
            "Basic " + QByteArray("pel:TXpqR2ZkS3c4UGxWbkU3cWRoWnRBb3Nm").toBase64());
    } else {
        QCOMPARE(authorizations, QList<QByteArray>({QByteArray()}));
    }
}

void TestControlChannel::unreachableHost()
{
    qputenv("KORVOVIEW_API_URL", "http://127.0.0.1:9/api/");
    startPelm();
    QSignalSpy status(m_pelm.get(), &Pelm::clientAPIStatusChanged);
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "checkControlChannelForNewRequests"));
    // The refused connection stays the status: the finish without an HTTP status adds none.
    QTRY_VERIFY(!status.isEmpty() && m_pelm->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(status.size(), 1);
    QVERIFY2(status.at(0).at(1).toString().startsWith(QStringLiteral("Error 5001")),
        qPrintable(status.at(0).at(1).toString()));
}

void TestControlChannel::noStatusWhileHibernating()
{
    // The kill switch is engaged: replies still come in, but the window's status stays put.
    m_api.setStatus("/pelkillswitch/", 200);
    startPelm(false);
    QSignalSpy status(m_pelm.get(), &Pelm::clientAPIStatusChanged);
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "clientAPIHealthCheck"));
    m_api.setStatus("/api/probes/sys-1/requests", 500);
    poll();
    QCOMPARE(m_api.requestsTo("/api/health").size(), 1);
    // poll() returns once every exchange has ended, the health check's too: had either reply
    // set a status, it would have done so by now.
    QVERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(status.count(), 0);
}

void TestControlChannel::pollAnsweredAfterHibernationBegan()
{
    // A request to run, one to schedule, one to withdraw and an invalid one, answered after the
    // kill switch silenced the agent.
    QJsonObject invalid = requestJson(
        QStringLiteral("bad"), QStringLiteral("IMMEDIATE"), 0, QStringLiteral("TST_NETINFO"));
    invalid.remove(QStringLiteral("dateEnd"));
    const QJsonArray four {requestJson(QStringLiteral("now"), QStringLiteral("IMMEDIATE"), 0,
                               QStringLiteral("TST_NOPE")),
        requestJson(QStringLiteral("sched"), QStringLiteral("SCHEDULED"), 60,
            QStringLiteral("TST_NETINFO")),
        requestJson(QStringLiteral("stop"), QStringLiteral("IMMEDIATE"), 0,
            QStringLiteral("TST_NETINFO"), QString(), QStringLiteral("CANCELLED")),
        invalid};
    m_api.setStatus("/api/probes/sys-1/requests", 200, items(four));
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "checkControlChannelForNewRequests"));
    m_pelm->hibernate();
    QTRY_VERIFY(polls() == 1 && m_pelm->findChildren<QNetworkReply *>().isEmpty());

    // Nothing went out and nothing was kept: the requests stay requested on the server and come
    // again with the first poll after the wake.
    QCOMPARE(acknowledgements(), QStringList());
    QVERIFY(m_pelm->scheduledCommands().isEmpty());
    QVERIFY(m_pelm->queuedTests().isEmpty());
    QVERIFY(m_pelm->runningTests().isEmpty());
}

QTEST_GUILESS_MAIN(TestControlChannel)
#include "tst_controlchannel.moc"
