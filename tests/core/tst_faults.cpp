#include "pelm.h"
#include "resultoutbox.h"

#include "httpfixture.h"
#include "networktimeouts.h"
#include "silentserver.h"
#include "testsupport.h"

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#if defined(__SANITIZE_ADDRESS__)
#define PELM_ADDRESS_SANITIZER
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PELM_ADDRESS_SANITIZER
#endif
#endif

#include <numeric>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

// The agent under faults: a full disk while the result service fails, a provider that takes
// connections and never answers, poll replies with thousands of requests.
class TestFaults final : public QObject
{
    Q_OBJECT

public:
    explicit TestFaults(bool privateMounts)
        : m_privateMounts(privateMounts)
    { }

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void diskFullWhileTheIngesterFails();
    void silentProvider();
    void floodedPollReply_data();
    void floodedPollReply();
    void oversizedPollReply();

private:
    std::unique_ptr<Pelm> startPelm();
    void finishResult(Pelm &pelm, int padding = 0);
    static QString outboxPath();
    static QStringList outboxFiles();
    static qint64 residentKiB();

    bool m_privateMounts;
    TestSupport::HttpFixture m_server;
    QTemporaryDir m_dir;
    std::unique_ptr<QSettings> m_settings;
    QString m_mounted;
};

namespace {

QStringList messages;
QtMessageHandler testLogHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (type == QtDebugMsg)
        return;
    messages.append(text);
    testLogHandler(type, context, text);
}

int messagesContaining(const QString &part)
{
    return int(std::count_if(messages.cbegin(), messages.cend(),
        [&part](const QString &line) { return line.contains(part); }));
}

const QString SYSTEM_CODE = QStringLiteral("0e6c4d1a-5b1f-4f5e-9a57-3c1d2b4a6e70");

QJsonObject requestJson(const QString &id, const QString &request, const QString &arguments)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QJsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("testCode"), QUuid::createUuid().toString(QUuid::WithoutBraces)},
        {QStringLiteral("requestType"), QStringLiteral("IMMEDIATE")},
        {QStringLiteral("executionState"), QStringLiteral("REQUESTED")},
        {QStringLiteral("timestamp"), now.toString(Qt::ISODate)},
        {QStringLiteral("dateStart"), now.addSecs(-60).toString(Qt::ISODate)},
        {QStringLiteral("dateEnd"), now.addSecs(3600).toString(Qt::ISODate)},
        {QStringLiteral("request"), request},
        {QStringLiteral("arguments"), arguments},
        {QStringLiteral("period"), 0},
    };
}

} // namespace

void TestFaults::initTestCase()
{
    QVERIFY(m_server.start());
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    m_settings = std::make_unique<QSettings>(
        m_dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    m_settings->setValue(QStringLiteral("system_test_code"), SYSTEM_CODE);
    testLogHandler = qInstallMessageHandler(recordMessage);
}

void TestFaults::init()
{
    QDir(outboxPath()).removeRecursively();
    m_server.clearRequests();
    m_server.setHandler(nullptr);
    m_server.setStatus("/", 200);
    m_server.setStatus("/pelkillswitch/", 404);
    m_server.setStatus("/ingest/", 200);
    qputenv("KORVOVIEW_API_URL", m_server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
    NetworkTimeouts::setScale(1);
    messages.clear();
}

void TestFaults::cleanup()
{
    if (!m_mounted.isEmpty()) {
        umount2(m_mounted.toLocal8Bit().constData(), MNT_DETACH);
        m_mounted.clear();
    }
}

QString TestFaults::outboxPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/outbox");
}

QStringList TestFaults::outboxFiles()
{
    return QDir(outboxPath()).entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name);
}

qint64 TestFaults::residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return 0;
}

std::unique_ptr<Pelm> TestFaults::startPelm()
{
    auto pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    QSignalSpy hibernation(pelm.get(), &Pelm::hibernationStatusChanged);
    pelm->init();
    if (!hibernation.wait(5000) || hibernation.last().first().toBool())
        qWarning("the kill switch did not give the all-clear");
    return pelm;
}

// What a launcher's handler does with a finished run, without running a test.
void TestFaults::finishResult(Pelm &pelm, int padding)
{
    const QJsonObject result {{QStringLiteral("destination"), QStringLiteral("192.0.2.1")},
        {QStringLiteral("padding"), QString(padding, QLatin1Char('x'))}};
    QVERIFY(
        QMetaObject::invokeMethod(&pelm, "handleTestFinished", Q_ARG(QUuid, QUuid::createUuid()),
            Q_ARG(QString, QStringLiteral("tcp")), Q_ARG(QJsonObject, result), Q_ARG(bool, true)));
}

void TestFaults::diskFullWhileTheIngesterFails()
{
    if (!m_privateMounts)
        QSKIP("no private mount namespace here (neither root nor user namespaces)");
    // The outbox on a filesystem of 64 KiB, most of it taken by a file of someone else's.
    QVERIFY(QDir().mkpath(outboxPath()));
    m_mounted = outboxPath();
    QVERIFY2(mount("pelm-test", m_mounted.toLocal8Bit().constData(), "tmpfs", 0, "size=64k") == 0,
        strerror(errno));
    {
        QFile filler(QDir(outboxPath()).filePath(QStringLiteral("filler")));
        QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
        const QByteArray block(4096, 'f');
        while (filler.write(block) == block.size()) { }
        filler.resize(filler.size() - 3 * 4096);
    }

    m_server.setStatus("/ingest/", 503);
    auto pelm = startPelm();
    ResultOutbox *outbox = pelm->resultOutbox();
    constexpr int RESULTS = 12;
    for (int i = 0; i < RESULTS; ++i)
        finishResult(*pelm, 1500);
    QTRY_COMPARE(m_server.requestsTo("/ingest/tcp/").size(), RESULTS);
    QTRY_COMPARE(outbox->count() + outbox->lost(), RESULTS);

    // Room for a few: those are kept and on disk whole, the others are reported lost, and no
    // log line says kept for a result that is not.
    QVERIFY(outbox->count() > 0);
    QVERIFY(outbox->lost() > 0);
    const QStringList files = outboxFiles();
    QCOMPARE(files.size(), outbox->count());
    QSet<QByteArray> kept;
    for (const QString &name : files) {
        QFile file(QDir(outboxPath()).filePath(name));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray document = file.readAll();
        QVERIFY2(QJsonDocument::fromJson(document).isObject(), qPrintable(name));
        kept.insert(document);
    }
    QCOMPARE(messagesContaining(QStringLiteral("Result outbox: kept")), outbox->count());
    QCOMPARE(messagesContaining(QStringLiteral("result lost")), outbox->lost());
    const int lost = outbox->lost();
    // Results made after a loss already told of it; the first attempts hold every document made.
    QMap<QString, int> toldBy;
    for (const auto &post : m_server.requestsTo("/ingest/tcp/")) {
        const QJsonObject document = QJsonDocument::fromJson(post.body).object();
        toldBy.insert(document.value(QStringLiteral("run_code")).toString(),
            document.value(QStringLiteral("results_lost")).toInt());
    }
    const int told = std::accumulate(toldBy.cbegin(), toldBy.cend(), 0);

    // Space and service are back: the kept ones arrive as they were, nothing empty is sent.
    QVERIFY(QFile::remove(QDir(outboxPath()).filePath(QStringLiteral("filler"))));
    m_server.clearRequests();
    m_server.setStatus("/ingest/", 200);
    outbox->resultServiceReachable();
    QTRY_COMPARE(outbox->count(), 0);
    QSet<QByteArray> arrived;
    for (const auto &post : m_server.requestsTo("/ingest/"))
        arrived.insert(post.body);
    QCOMPARE(arrived, kept);
    QCOMPARE(outbox->lost(), lost);

    // The provider learns of every loss once: in the results made after it, the rest with the
    // next result.
    m_server.clearRequests();
    finishResult(*pelm);
    finishResult(*pelm);
    QTRY_COMPARE(m_server.requestsTo("/ingest/tcp/").size(), 2);
    // The two go up side by side: either may arrive first, and one of them tells.
    int tellers = 0;
    int toldNow = 0;
    for (const auto &post : m_server.requestsTo("/ingest/tcp/")) {
        const QJsonObject document = QJsonDocument::fromJson(post.body).object();
        tellers += document.contains(QStringLiteral("results_lost")) ? 1 : 0;
        toldNow += document.value(QStringLiteral("results_lost")).toInt();
    }
    QCOMPARE(told + toldNow, lost);
    QCOMPARE(tellers, told == lost ? 0 : 1);
}

void TestFaults::silentProvider()
{
    // The API and the result service take connections and never answer; the kill switch,
    // elsewhere, answers. Short limits so that the test sees them pass.
    NetworkTimeouts::setScale(0.05);
    TestSupport::SilentServer silent;
    QVERIFY(silent.listen(QHostAddress(QStringLiteral("127.0.0.122"))));
    qputenv("KORVOVIEW_API_URL", silent.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", silent.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", silent.url(QStringLiteral("/map/")).toUtf8());
    auto pelm = startPelm();
    QSignalSpy status(pelm.get(), &Pelm::clientAPIStatusChanged);

    // More uploads than Qt opens connections to one host.
    for (int i = 0; i < 8; ++i)
        finishResult(*pelm);
    // Health check, destinations and mapping went out at the wake-up: the host's six
    // connections are all held, two uploads wait for one.
    QTRY_COMPARE(silent.openConnections(), 6);
    QTRY_COMPARE(silent.countRequestsTo("/ingest/"), 3);
    // Every result is on disk while its upload hangs: a restart now would lose none.
    QCOMPARE(pelm->resultOutbox()->count(), 8);

    // Polls and kill-switch checks still go out at once.
    for (int poll = 1; poll <= 3; ++poll) {
        m_server.clearRequests();
        QVERIFY(QMetaObject::invokeMethod(pelm.get(), "checkControlChannelForNewRequests"));
        QVERIFY(QMetaObject::invokeMethod(pelm.get(), "checkKillSwitch"));
        QTRY_COMPARE(silent.countRequestsTo("/api/probes/"), poll);
        QTRY_COMPARE(m_server.requestsTo("/pelkillswitch/").size(), 2);
    }
    QVERIFY(!pelm->killswitchActive());

    // The limits end what hangs: every upload is kept for later, nothing is lost, the status
    // shows the failure, and the connections are free for the outbox's next round.
    QTRY_VERIFY_WITH_TIMEOUT(
        pelm->findChild<QTimer *>(QStringLiteral("outboxRetryTimer"))->isActive(), 15000);
    QTRY_COMPARE_WITH_TIMEOUT(messagesContaining(QStringLiteral("Result outbox: kept")), 8, 15000);
    QCOMPARE(pelm->resultOutbox()->count(), 8);
    QCOMPARE(pelm->resultOutbox()->lost(), 0);
    QVERIFY(std::any_of(status.cbegin(), status.cend(),
        [](const QList<QVariant> &arguments) { return !arguments.at(0).toBool(); }));
    const int before = silent.countRequestsTo("/ingest/");
    pelm->resultOutbox()->sendPending();
    QTRY_COMPARE(silent.countRequestsTo("/ingest/"), before + ResultOutbox::BATCH_SIZE);
}

void TestFaults::floodedPollReply_data()
{
    QTest::addColumn<bool>("valid");
    QTest::newRow("invalid items") << false;
    QTest::newRow("valid items, new ids on every poll") << true;
}

void TestFaults::floodedPollReply()
{
    QFETCH(bool, valid);
    // Below the size past which a reply is cut off unread.
    constexpr int ITEMS = 2000;
    int polls = 0;
    const QHostAddress sinkAddress
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, 9989}});
    QVERIFY(!sinkAddress.isNull());
    // Built on the fixture's thread at each poll: fresh ids each time for valid items (a
    // provider that never runs out), the same ids each time for invalid ones.
    m_server.setHandler(
        [valid, &polls, sinkAddress](const TestSupport::HttpFixture::Request &request) {
            TestSupport::HttpFixture::Response response;
            if (request.path.startsWith("/pelkillswitch/")) {
                response.status = 404;
            } else if (request.path.endsWith("/requests")) {
                const int poll = polls++;
                QJsonArray items;
                for (int i = 0; i < ITEMS; ++i) {
                    if (valid) {
                        // A test of the whole budget: one runs, the others wait in the queue.
                        items.append(requestJson(QStringLiteral("p%1-%2").arg(poll).arg(i),
                            QStringLiteral("TST_NATBINDINSTRESS"), sinkAddress.toString()));
                    } else {
                        items.append(
                            QJsonObject {{QStringLiteral("id"), QStringLiteral("bad-%1").arg(i)}});
                    }
                }
                response.body = QJsonDocument(
                    QJsonObject {{QStringLiteral("items"),
                        items}}).toJson(QJsonDocument::Compact);
            }
            return response;
        });
    // A NAT binding service that never answers keeps the running test running.
    QUdpSocket sink;
    QVERIFY(sink.bind(sinkAddress, 9989));
    auto pelm = startPelm();
    const qint64 residentAtStart = residentKiB();

    QMap<QByteArray, int> acknowledgements;
    for (int poll = 1; poll <= 12; ++poll) {
        QVERIFY(QMetaObject::invokeMethod(pelm.get(), "checkControlChannelForNewRequests"));
        // One warning per poll, not one per request left out.
        QTRY_COMPARE(messagesContaining(QStringLiteral("only the first")), poll);
        // Settled: every lookup done, every acknowledgement answered.
        QTRY_COMPARE(pelm->findChildren<QNetworkReply *>().size(), 0);
        QVERIFY(!QTest::qWaitFor(
            [&pelm] { return pelm->queuedTests().size() > Pelm::MAX_QUEUE_LENGTH; }, 50));
        const auto puts = m_server.requestsTo("/api/probes/");
        acknowledgements.clear();
        for (const auto &put : puts) {
            if (put.method == "PUT")
                ++acknowledgements[put.path];
        }
    }
    // No id is answered twice, and no poll brings more answers than requests looked at.
    for (auto it = acknowledgements.cbegin(); it != acknowledgements.cend(); ++it)
        QVERIFY2(it.value() == 1, it.key().constData());
    if (valid) {
        // Two polls' worth fill the queue; the requests after are refused once each.
        // The last poll's host lookups may still be under way (slowly under the sanitizers).
        QTRY_COMPARE(
            pelm->queuedTests().size() + pelm->runningTests().size(), Pelm::MAX_QUEUE_LENGTH + 1);
        QCOMPARE(acknowledgements.size(), 12 * Pelm::MAX_POLL_ITEMS);
    } else {
        QCOMPARE(acknowledgements.size(), Pelm::MAX_POLL_ITEMS);
    }
    // 12 polls of 2000 requests each did not pile up in memory (under AddressSanitizer freed
    // memory stays in quarantine, so only the counts above say so there).
#ifndef PELM_ADDRESS_SANITIZER
    QVERIFY2(residentKiB() - residentAtStart < 40 * 1024,
        qPrintable(QStringLiteral("%1 KiB more").arg(residentKiB() - residentAtStart)));
#else
    Q_UNUSED(residentAtStart)
#endif
    pelm->hibernate();
    QTRY_VERIFY(pelm->runningTests().isEmpty());
}

// The disk-full case needs a filesystem of its own: a tmpfs in a mount namespace private to
// this process, which must be entered before the first thread starts.
static bool enterPrivateMountNamespace()
{
    // Root (or CAP_SYS_ADMIN) may make one at once; elsewhere a user namespace of our own,
    // where we are root, may.
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER) != 0)
            return false;
        auto writeFile = [](const char *path, const QByteArray &text) {
            QFile file(QString::fromLatin1(path));
            return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
        };
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", QByteArray("0 ") + QByteArray::number(uid) + " 1");
        writeFile("/proc/self/gid_map", QByteArray("0 ") + QByteArray::number(gid) + " 1");
        if (unshare(CLONE_NEWNS) != 0)
            return false;
    }
    return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

void TestFaults::oversizedPollReply()
{
    // 8,000 valid requests, more than 1 MiB: not read at all, nothing runs, nothing is answered.
    QByteArray body;
    {
        QJsonArray items;
        for (int i = 0; i < 8000; ++i) {
            items.append(requestJson(
                QStringLiteral("big-%1").arg(i), QStringLiteral("TST_NETINFO"), QString()));
        }
        body = QJsonDocument(QJsonObject {{QStringLiteral("items"), items}}).toJson();
    }
    QVERIFY(body.size() > Pelm::MAX_POLL_REPLY_BYTES);
    m_server.setHandler([body](const TestSupport::HttpFixture::Request &request) {
        TestSupport::HttpFixture::Response response;
        if (request.path.startsWith("/pelkillswitch/"))
            response.status = 404;
        else if (request.path.endsWith("/requests"))
            response.body = body;
        return response;
    });
    auto pelm = startPelm();
    QVERIFY(QMetaObject::invokeMethod(pelm.get(), "checkControlChannelForNewRequests"));
    QTRY_COMPARE(messagesContaining(QStringLiteral("cut off, its requests are not read")), 1);
    QTRY_COMPARE(pelm->findChildren<QNetworkReply *>().size(), 0);
    QVERIFY(pelm->queuedTests().isEmpty() && pelm->runningTests().isEmpty());
    for (const auto &request : m_server.requestsTo("/api/probes/"))
        QVERIFY(request.method != "PUT");
}

int main(int argc, char **argv)
{
    const bool privateMounts = enterPrivateMountNamespace();
    QCoreApplication application(argc, argv);
    QTEST_SET_MAIN_SOURCE_PATH
    TestFaults test(privateMounts);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_faults.moc"
