#include "pelm.h"

#include "catalogue.h"
#include "httpfixture.h"
#include "icmpping.h"
#include "testbase.h"
#include "testsupport.h"
#include "traceroute.h"

#include <QDir>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

namespace {

// The port the TCP connect runs are sent to; everything else goes to the tests' own ports.
constexpr quint16 TCP_CONNECT_PORT = 5072;

// One row per test type the agent runs. The paths are the result service's: a type posted
// anywhere else is answered 404 and lost, so they are spelt out here rather than read from the
// catalogue.
struct Kind
{
    const char *code;
    const char *argument; // the second word of the arguments, if any
    const char *resultPath;
    // The shape of the finished signal: 'A' with an identifier, 'B' with the test code alone,
    // 'C' with a SIP branch; 'T' and 'I' for the traceroute and ICMP ping services.
    char shape;
};

const Kind KINDS[] = {
    {Catalogue::TST_TRACEROUTE, "", "/ingest/traceroute/", 'T'},
    {Catalogue::TST_NETINFO, "", "/ingest/netinfo/", 'B'},
    {Catalogue::TST_ICMPPING, "", "/ingest/icmpping/", 'I'},
    {Catalogue::TST_UDPPING, "5061", "/ingest/udpping/", 'A'},
    {Catalogue::TST_DNS, "", "/ingest/dns/", 'B'},
    {Catalogue::TST_NATBINDINGTIMEOUT, "", "/ingest/natbindingtimeout/", 'A'},
    {Catalogue::TST_NATBINDINSTRESS, "", "/ingest/natbindingstress/", 'A'},
    {Catalogue::TST_SIPALG, "", "/ingest/sipalg/", 'C'},
    {Catalogue::TST_UDPSTREAM, "1", "/ingest/udpstream/", 'A'},
    {Catalogue::TST_BANDWIDTH, "", "/ingest/bandwidth/", 'B'},
    {Catalogue::TST_REVERSETRACEROUTE, "", "/ingest/reversetraceroute/", 'B'},
    {Catalogue::TST_TCP, "5072", "/ingest/tcp/", 'B'},
    {Catalogue::TST_LOADEDLATENCY, "", "/ingest/loadedlatency/", 'B'},
};

} // namespace

Q_DECLARE_METATYPE(const Kind *)

// Every test type through the controller's one list of running tests: filed when it starts,
// killed by a kill of all and by hibernation, taken once when it finishes, its identifier back
// in its pool once, its result posted where the result service expects that type. The runs go
// to silent servers on a loopback address of the test's own, so none ends by itself while the
// test looks at it.
class TestRunningTests final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void everyKindIsListed();
    void finishIsTakenOnce_data();
    void finishIsTakenOnce();
    void killEndsEveryKind_data();
    void killEndsEveryKind();

private:
    void addKindRows(const QStringList &variants);
    QUuid start(const Kind &kind);
    bool emitFinished(const Kind &kind, const QUuid &testCode, const QJsonObject &data);
    int cooling(const Kind &kind) const;

    TestSupport::HttpFixture m_server;
    QHostAddress m_address;
    QList<QUdpSocket *> m_silentUdp;
    QList<QTcpServer *> m_silentTcp;
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
    std::unique_ptr<Pelm> m_pelm;
};

void TestRunningTests::initTestCase()
{
    using P = QPair<QAbstractSocket::SocketType, quint16>;
    const QList<P> udp {{QAbstractSocket::UdpSocket, 9989}, {QAbstractSocket::UdpSocket, 10011},
        {QAbstractSocket::UdpSocket, 5060}, {QAbstractSocket::UdpSocket, 5061}};
    const QList<P> tcp {{QAbstractSocket::TcpSocket, 5970}, {QAbstractSocket::TcpSocket, 10012},
        {QAbstractSocket::TcpSocket, TCP_CONNECT_PORT}};
    m_address = TestSupport::freeLoopbackAddress(udp + tcp);
    QVERIFY(!m_address.isNull());
    for (const P &port : udp) {
        auto *socket = new QUdpSocket(this);
        QVERIFY(socket->bind(m_address, port.second));
        m_silentUdp << socket;
    }
    for (const P &port : tcp) {
        auto *server = new QTcpServer(this);
        QVERIFY(server->listen(m_address, port.second));
        m_silentTcp << server;
    }

    QVERIFY(m_server.start());
    qputenv("KORVOVIEW_API_URL", m_server.url(QStringLiteral("/api/")).toUtf8());
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", m_server.url(QStringLiteral("/ingest/")).toUtf8());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
    qputenv("KORVOVIEW_KILLSWITCH_URL", m_server.url(QStringLiteral("/pelkillswitch/")).toUtf8());
    m_server.setStatus("/pelkillswitch/", 404);
}

void TestRunningTests::init()
{
    // A result whose upload was still under way when the previous case's agent went would be
    // sent by this one.
    QVERIFY(QDir(QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/outbox"))
                .removeRecursively());
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    // The survey's ping and the DNS names stay on the silent address.
    m_settings->setValue(QStringLiteral("net/ping_host"), m_address.toString());
    m_pelm = std::make_unique<Pelm>(m_settings.get(), nullptr);
    QSignalSpy hibernation(m_pelm.get(), &Pelm::hibernationStatusChanged);
    QVERIFY(m_pelm->init());
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());
    m_server.clearRequests();
}

void TestRunningTests::cleanup()
{
    m_pelm->killRunningTests();
    QTRY_VERIFY(m_pelm->runningTests().isEmpty());
    m_pelm.reset();
}

void TestRunningTests::everyKindIsListed()
{
    QStringList codes;
    for (const Kind &kind : KINDS)
        codes << QLatin1String(kind.code);
    QStringList catalogue;
    for (const Catalogue::TestType &type : Catalogue::testTypes())
        catalogue << QLatin1String(type.code);
    QCOMPARE(codes, catalogue);
    QStringList held = m_pelm->heldTests().kinds();
    held.sort();
    catalogue.sort();
    QCOMPARE(held, catalogue);
}

void TestRunningTests::addKindRows(const QStringList &variants)
{
    QTest::addColumn<const Kind *>("kind");
    QTest::addColumn<QString>("variant");
    for (const Kind &kind : KINDS) {
        for (const QString &variant : variants) {
            QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(kind.code, variant)))
                << &kind << variant;
        }
    }
}

QUuid TestRunningTests::start(const Kind &kind)
{
    QString arguments = m_address.toString();
    if (*kind.argument)
        arguments += QLatin1Char(' ') + QLatin1String(kind.argument);
    CommandRequest request(QLatin1String(kind.code), arguments, QString());
    request.setSeriesCode(QUuid::createUuid());
    request.setTestCode(QUuid::createUuid());
    QHostInfo destination;
    destination.setHostName(m_address.toString());
    destination.setAddresses({m_address});
    request.setDestination(destination);
    if (!m_pelm->executeTestRequest(request))
        return QUuid();
    return request.testCode();
}

// What the run's own finished signal would say, sent through the very connection its launcher
// made.
bool TestRunningTests::emitFinished(
    const Kind &kind, const QUuid &testCode, const QJsonObject &data)
{
    const QString code = QLatin1String(kind.code);
    const RunningTests &held = m_pelm->heldTests();
    const QList<RunKey> keys = held.keys(code, testCode);
    const RunKey key = keys.isEmpty() ? RunKey() : keys.first();
    switch (kind.shape) {
    case 'T':
        return QMetaObject::invokeMethod(m_pelm->findChild<Traceroute::IService *>(),
            "testFinished", Qt::DirectConnection, Q_ARG(QUuid, testCode), Q_ARG(QJsonObject, data),
            Q_ARG(bool, true));
    case 'I':
        return QMetaObject::invokeMethod(m_pelm->findChild<ICMPPing::IService *>(), "testFinished",
            Qt::DirectConnection, Q_ARG(QUuid, testCode), Q_ARG(uint16_t, key.identifier()),
            Q_ARG(QJsonObject, data), Q_ARG(bool, true));
    default:
        break;
    }
    const QSharedPointer<TestBase> test = held.test(code, testCode, key);
    if (!test)
        return false;
    if (kind.shape == 'A') {
        return QMetaObject::invokeMethod(test.data(), "testFinished", Qt::DirectConnection,
            Q_ARG(QUuid, testCode), Q_ARG(uint16_t, key.identifier()), Q_ARG(QJsonObject, data),
            Q_ARG(bool, true));
    }
    if (kind.shape == 'C') {
        return QMetaObject::invokeMethod(test.data(), "testFinished", Qt::DirectConnection,
            Q_ARG(QUuid, testCode), Q_ARG(QUuid, key.branch()), Q_ARG(QJsonObject, data),
            Q_ARG(bool, true));
    }
    return QMetaObject::invokeMethod(test.data(), "testFinished", Qt::DirectConnection,
        Q_ARG(QUuid, testCode), Q_ARG(QJsonObject, data), Q_ARG(bool, true));
}

int TestRunningTests::cooling(const Kind &kind) const
{
    const PortPool *pool = m_pelm->heldTests().pool(QLatin1String(kind.code));
    return pool ? pool->coolingCount() : 0;
}

void TestRunningTests::finishIsTakenOnce_data()
{
    addKindRows({QStringLiteral("finish")});
}

void TestRunningTests::finishIsTakenOnce()
{
    QFETCH(const Kind *, kind);
    const QString code = QLatin1String(kind->code);
    QSignalSpy documents(m_pelm.get(), &Pelm::resultDocumentReady);
    const int coolingBefore = cooling(*kind);

    const QUuid testCode = start(*kind);
    QVERIFY(!testCode.isNull());
    const QList<RunKey> keys = m_pelm->heldTests().keys(code, testCode);
    QCOMPARE(keys.size(), 1);
    const bool pooled = m_pelm->heldTests().pool(code) != nullptr;
    QCOMPARE(keys.first().identifier() != 0, pooled);
    // Held beyond the finish, so that the real run can still be stopped below.
    const QSharedPointer<TestBase> test = m_pelm->heldTests().test(code, testCode, keys.first());

    const QJsonObject data {{QStringLiteral("destination"), m_address.toString()}};
    QVERIFY(emitFinished(*kind, testCode, data));
    QCOMPARE(documents.count(), 1);
    QCOMPARE(documents.first().at(3).toBool(), true);
    QVERIFY(m_pelm->heldTests().keys(code, testCode).isEmpty());
    QCOMPARE(cooling(*kind), coolingBefore + (pooled ? 1 : 0));
    QTRY_COMPARE(m_server.requestsTo("/ingest/").size(), 1);
    QCOMPARE(m_server.requestsTo("/ingest/").first().path, QByteArray(kind->resultPath));

    // The same finish once more: nothing is posted, no identifier goes back a second time.
    emitFinished(*kind, testCode, data);
    QCOMPARE(documents.count(), 1);
    QCOMPARE(cooling(*kind), coolingBefore + (pooled ? 1 : 0));

    // The real run's own end comes late and is ignored too.
    if (test)
        test->kill();
    m_pelm->killRunningTests();
    QCOMPARE(documents.count(), 1);
    QCOMPARE(cooling(*kind), coolingBefore + (pooled ? 1 : 0));
}

void TestRunningTests::killEndsEveryKind_data()
{
    addKindRows({QStringLiteral("kill all"), QStringLiteral("hibernation")});
}

void TestRunningTests::killEndsEveryKind()
{
    QFETCH(const Kind *, kind);
    QFETCH(QString, variant);
    const QString code = QLatin1String(kind->code);
    QSignalSpy documents(m_pelm.get(), &Pelm::resultDocumentReady);
    const int coolingBefore = cooling(*kind);
    const bool pooled = m_pelm->heldTests().pool(code) != nullptr;

    // Killed before the event loop runs again: a run that would end by itself (a connect that
    // succeeds, a lookup that fails) has at most a report pending, and the kill must win.
    const QUuid testCode = start(*kind);
    QVERIFY(!testCode.isNull());
    QVERIFY(m_pelm->runningTests().contains(testCode));
    if (variant == QLatin1String("hibernation"))
        m_pelm->hibernate();
    else
        m_pelm->killRunningTests();

    // A TCP connect still under way hears of its kill from its 5 s limit.
    QTRY_VERIFY_WITH_TIMEOUT(documents.count() >= 1, 7000);
    QCOMPARE(documents.first().at(0).toUuid(), testCode);
    QCOMPARE(documents.first().at(1).toString(), Catalogue::resultType(code));
    QCOMPARE(documents.first().at(3).toBool(), false);
    QVERIFY(m_pelm->runningTests().isEmpty());
    QVERIFY(m_pelm->heldTests().isEmpty());
    QCOMPARE(cooling(*kind), coolingBefore + (pooled ? 1 : 0));
    // Nothing of the killed run follows.
    QVERIFY(!QTest::qWaitFor([&documents] { return documents.count() > 1; }, 300));
    QCOMPARE(m_server.requestsTo("/ingest/").size(), 0);
}

QTEST_GUILESS_MAIN(TestRunningTests)
#include "tst_runningtests.moc"
