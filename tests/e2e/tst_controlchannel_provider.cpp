/*
 * Drives an agent against a locally spawned provider: a request is posted through the admin
 * interface, the agent's poll is invoked by hand, and the provider is then queried until the
 * outcome shows. One provider and its database serve the whole run, while each case gets a new
 * agent with its own system code, which keeps the cases' requests and results apart. The provider
 * is started before the first agent is built, because starting it sets the base URLs the agent
 * works with.
 */
#include "pelm.h"
#include "scheduledtest.h"

#include "localprovider.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

// Requests posted through pelm-provider's admin interface reach the controller through the
// control channel, run, and their results land in the provider's store.
class TestControlChannelProvider final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void immediateRequestRunsAndIsStored();
    void scheduledRequestRepeatsUntilCancelled();

private:
    QJsonArray results(const QString &type);
    void poll();

    QTemporaryDir m_dir;
    // Has to stay below m_dir: members are initialised in declaration order and this one needs the
    // directory's path. Destruction runs the other way, so the provider goes before its directory
    // is removed.
    LocalProvider m_provider {m_dir.filePath(QStringLiteral("provider.sqlite"))};
    QString m_systemCode;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

void TestControlChannelProvider::initTestCase()
{
    QVERIFY(m_provider.start());
}

void TestControlChannelProvider::init()
{
    // The same code names the settings file, identifies the agent and selects the requests and
    // results on the provider's side.
    m_systemCode = QUuid::createUuid().toString(QUuid::WithoutBraces);
    m_settings = std::make_unique<QSettings>(
        m_dir.filePath(m_systemCode + QStringLiteral(".conf")), QSettings::IniFormat);
    m_settings->setValue(QStringLiteral("system_test_code"), m_systemCode);
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    // The spy is attached before init(), so a status sent during that call is caught as well. The
    // case begins only once the latest status says the agent is not hibernating.
    QSignalSpy hibernation(m_pelm.get(), &Pelm::hibernationStatusChanged);
    QVERIFY(m_pelm->init());
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());
}

void TestControlChannelProvider::cleanup()
{
    // Each try kills again, since a queued test may have started after the previous kill.
    const auto idle = [this] {
        m_pelm->killRunningTests();
        return m_pelm->runningTests().isEmpty() && m_pelm->queuedTests().isEmpty();
    };
    QTRY_VERIFY_WITH_TIMEOUT(idle(), 10000);
    m_pelm.reset();
}

QJsonArray TestControlChannelProvider::results(const QString &type)
{
    const std::string path
        = "/admin/results?code=" + m_systemCode.toStdString() + "&type=" + type.toStdString();
    const auto reply = m_provider.client().Get(path.c_str());
    if (!reply)
        return QJsonArray();
    // Takes a bare array or an object with the list under "items". Anything else, like a missing
    // reply, counts as no results, so a waiting caller simply tries again.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply->body));
    return document.isArray() ? document.array()
                              : document.object().value(QStringLiteral("items")).toArray();
}

void TestControlChannelProvider::poll()
{
    // Invoked by name, which works whatever the method's access; an unknown name makes the check
    // fail.
    QVERIFY(QMetaObject::invokeMethod(m_pelm.get(), "checkControlChannelForNewRequests"));
}

void TestControlChannelProvider::immediateRequestRunsAndIsStored()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/traceroute")))
        QSKIP("traceroute is not installed");
    const QJsonObject posted
        = m_provider.adminPost("/admin/probes/" + m_systemCode.toStdString() + "/requests",
            {{QStringLiteral("request"), QStringLiteral("TST_TRACEROUTE")},
                {QStringLiteral("arguments"), QStringLiteral("127.0.0.1")},
                {QStringLiteral("requestTestNote"), QStringLiteral("from the operator")}});
    const QString id = posted.value(QStringLiteral("id")).toString();
    QVERIFY(!id.isEmpty());

    poll();
    // The query is evaluated anew on each try, so the wait ends soon after the result is stored.
    QTRY_COMPARE_WITH_TIMEOUT(results(QStringLiteral("traceroute")).size(), 1, 20000);
    const QJsonObject stored = results(QStringLiteral("traceroute")).first().toObject();
    // The entry may wrap the posted result in "document" or be that result itself.
    const QJsonObject document = stored.value(QStringLiteral("document")).isObject()
        ? stored.value(QStringLiteral("document")).toObject()
        : stored;
    // The test code handed out with the POST must come back in the result, which ties the stored
    // run to this very request.
    QCOMPARE(document.value(QStringLiteral("test_code")).toString(),
        posted.value(QStringLiteral("testCode")).toString());
    QCOMPARE(document.value(QStringLiteral("test_note")).toString(),
        QStringLiteral("from the operator"));
    QCOMPARE(document.value(QStringLiteral("test_stats"))
                 .toObject()
                 .value(QStringLiteral("priority"))
                 .toInt(),
        4);
    QTRY_COMPARE(m_provider.request(id).value(QStringLiteral("executionState")).toString(),
        QStringLiteral("ACKNOWLEDGED"));

    // Acknowledged, it is no longer handed out: a second poll runs nothing. Once its reply is
    // handled (and deleted), a request it brought would start as soon as its host is looked up.
    poll();
    QTRY_VERIFY(m_pelm->findChildren<QNetworkReply *>().isEmpty());
    QVERIFY(!QTest::qWaitFor(
        [this] { return !m_pelm->runningTests().isEmpty() || !m_pelm->queuedTests().isEmpty(); },
        300));
}

void TestControlChannelProvider::scheduledRequestRepeatsUntilCancelled()
{
    const QJsonObject posted
        = m_provider.adminPost("/admin/probes/" + m_systemCode.toStdString() + "/requests",
            {{QStringLiteral("request"), QStringLiteral("TST_NETINFO")},
                {QStringLiteral("requestType"), QStringLiteral("SCHEDULED")},
                {QStringLiteral("period"), 30}});
    const QString id = posted.value(QStringLiteral("id")).toString();
    QVERIFY(!id.isEmpty());

    poll();
    // The agent files the schedule under the provider's request id, the key used below to reach
    // its timer.
    QTRY_COMPARE(m_pelm->scheduledCommands().keys(), QStringList({id}));
    QTRY_COMPARE_WITH_TIMEOUT(results(QStringLiteral("netinfo")).size(), 1, 10000);
    // Unlike the immediate request, which ends up ACKNOWLEDGED, a scheduled one stays PENDING
    // after a run.
    QTRY_COMPARE(m_provider.request(id).value(QStringLiteral("executionState")).toString(),
        QStringLiteral("PENDING"));

    // The timer's tick (driven here, not waited for) runs it again.
    emit m_pelm->scheduledCommands().value(id)->timeToRunTest();
    QTRY_COMPARE_WITH_TIMEOUT(results(QStringLiteral("netinfo")).size(), 2, 10000);

    // Cancelled by the operator: the next poll removes it and confirms the stop.
    const auto cancelled
        = m_provider.client().Post(("/admin/requests/" + id.toStdString() + "/cancel").c_str());
    QVERIFY(cancelled && cancelled->status == 200);
    poll();
    QTRY_VERIFY(m_pelm->scheduledCommands().isEmpty());
    // The agent's list empties on its own side, while the confirmation still has to reach the
    // provider, hence a separate wait.
    QTRY_VERIFY(
        m_provider.request(id).value(QStringLiteral("acknowledgements")).toArray().size() >= 2);
}

QTEST_GUILESS_MAIN(TestControlChannelProvider)
#include "tst_controlchannel_provider.moc"
