/*
 * Checks how the agent turns a reply from the targets endpoint into its destination list, its next
 * retry time and the start of periodic testing. Each data row gets its own server, settings and
 * agent. The start-up request is made to fail first, so that every row begins from an empty list
 * and a known timer state. The row's list and body are then put in place, a second request is
 * sent, and the list, signals and timer are compared with the row.
 */
#include "pelm.h"

#include "httpfixture.h"

#include <QNetworkReply>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// The destination list from a real local HTTP server playing the provider's API. The agent is
// started for real (kill switch all clear); the destinations timer's slot is then called
// directly for each reply.
class TestDestinations final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void reply_data();
    void reply();
};

// QTest stores table cells by meta-type, so addColumn and QFETCH need this declaration to accept
// the list type.
Q_DECLARE_METATYPE(QVector<TestDestination>)

namespace {

// Flattens the list to "name=ip" strings, keeping order and duplicates, so one comparison covers
// both fields. A destination with neither field becomes "=".
QStringList describe(const QVector<TestDestination> &destinations)
{
    QStringList list;
    for (const TestDestination &destination : destinations)
        list << destination.name + QLatin1Char('=') + destination.ip;
    return list;
}

} // namespace

void TestDestinations::initTestCase()
{
    // Registered before any row runs, because a QSignalSpy needs the meta-types of a signal's
    // arguments when it is constructed.
    qRegisterMetaType<QHostInfo>();
}

void TestDestinations::reply_data()
{
    QTest::addColumn<QVector<TestDestination>>("before");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<bool>("replaced");
    // Expected timer interval after the reply. It is not compared when the row hibernates, hence
    // the 0 there.
    QTest::addColumn<int>("retryMs");
    QTest::addColumn<bool>("batteryStarts");
    // Hibernation begins while the request is on its way.
    QTest::addColumn<bool>("hibernating");

    const QVector<TestDestination> known {TestDestination("known", "192.0.2.7")};
    // A valid empty list still counts as a replacement and is signalled, but the next request
    // comes after a minute instead of an hour.
    QTest::newRow("empty list") << QVector<TestDestination>() << QByteArray(R"({"items": []})")
                                << QStringList() << true << 60000 << false << false;
    QTest::newRow("not JSON") << known << QByteArray("<html>busy</html>")
                              << QStringList({"known=192.0.2.7"}) << false << 3600000 << false
                              << false;
    QTest::newRow("items not an array")
        << known << QByteArray(R"({"items": {}})") << QStringList({"known=192.0.2.7"}) << false
        << 3600000 << false << false;
    // Malformed elements keep their place: the one without an address gives "two=" and the number
    // 7 gives "=".
    QTest::newRow("first list") << QVector<TestDestination>()
                                << QByteArray(R"({"items": [{"name": "one", "ip": "127.0.0.61"},
                                                            {"name": "two"}, 7]})")
                                << QStringList({"one=127.0.0.61", "two=", "="}) << true << 3600000
                                << true << false;
    // Replacing a list that already had entries does not start the battery; only the step from
    // empty to filled does.
    QTest::newRow("other list") << known
                                << QByteArray(R"({"items": [{"name": "one", "ip": "127.0.0.61"}]})")
                                << QStringList({"one=127.0.0.61"}) << true << 3600000 << false
                                << false;
    // Hibernation is silence: the late reply starts neither the battery nor a timer.
    QTest::newRow("first list after hibernation began")
        << QVector<TestDestination>()
        << QByteArray(R"({"items": [{"name": "one", "ip": "127.0.0.61"}]})") << QStringList()
        << false << 0 << false << true;
}

void TestDestinations::reply()
{
    QFETCH(QVector<TestDestination>, before);
    QFETCH(QByteArray, body);
    QFETCH(QStringList, after);
    QFETCH(bool, replaced);
    QFETCH(int, retryMs);
    QFETCH(bool, batteryStarts);
    QFETCH(bool, hibernating);

    TestSupport::HttpFixture server;
    QVERIFY(server.start());
    qputenv("KORVOVIEW_API_URL", server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", server.url(QStringLiteral("/map/")).toUtf8());
    qputenv("KORVOVIEW_KILLSWITCH_URL", server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    server.setStatus("/pelkillswitch/", 404);
    server.setStatus("/api/targets", 503);

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    Pelm pelm(&settings, nullptr);
    auto *timer = pelm.findChild<QTimer *>(QStringLiteral("testDestinationsTimer"));
    QVERIFY(pelm.init());

    // The first wake-up asks at once; a failed answer leaves the list empty and retries in a
    // minute.
    QTRY_VERIFY(timer->isActive());
    QCOMPARE(server.requestsTo("/api/targets").size(), 1);
    QCOMPARE(timer->interval(), 60000);
    QVERIFY(timer->isSingleShot());
    QVERIFY(pelm.getTestDestinations().isEmpty());

    // Set before the spies exist, so signals from this call are not counted.
    if (!before.isEmpty())
        pelm.setTestDestinations(before);
    server.setStatus("/api/targets", 200, body);
    QSignalSpy updated(&pelm, &Pelm::testDestinationsUpdated);
    QSignalSpy enqueued(&pelm, &Pelm::hostLookupFinished);
    QSignalSpy periodic(&pelm, &Pelm::periodicTestingEnabledChanged);
    // Still running from the failed first request; left active, it would satisfy the wait below
    // before the new reply was handled.
    timer->stop();
    QVERIFY(QMetaObject::invokeMethod(&pelm, "requestTestDestinationsUpdate"));
    if (hibernating) {
        // Called without returning to the event loop, so the reply cannot have been handled yet.
        pelm.hibernate();
        // Drops any change signalled by hibernating itself, leaving only what the late reply
        // causes.
        periodic.clear();
        // Handled replies are deleted.
        QTRY_VERIFY(server.requestsTo("/api/targets").size() == 2
            && pelm.findChildren<QNetworkReply *>().isEmpty());
        QVERIFY(!timer->isActive());
        QCOMPARE(periodic.count(), 0);
    } else {
        QTRY_VERIFY(timer->isActive());
        QCOMPARE(timer->interval(), retryMs);
    }

    QCOMPARE(describe(pelm.getTestDestinations()), after);
    QCOMPARE(updated.count(), replaced ? 1 : 0);
    QCOMPARE(pelm.periodicTestingEnabled(), batteryStarts);
    // The starting row has three destinations, so 2 + 9 = 11 lookups are expected, the incomplete
    // entries included.
    if (batteryStarts) {
        // Network information, DNS, and a stream, a ping and a traceroute per destination.
        QTRY_COMPARE(enqueued.count(), 2 + 3 * 3);
    } else {
        QCOMPARE(enqueued.count(), 0);
    }
    pelm.hibernate();
    QTRY_VERIFY(pelm.runningTests().isEmpty());
}

QTEST_GUILESS_MAIN(TestDestinations)
#include "tst_destinations.moc"
