/*
 * Checks how a command request is built from JSON, when it is ready to run, be scheduled or stop,
 * and what the catalogue says about test types. The JSON tests start from validJson() and change a
 * few keys, so a rejection can be traced to the change made. Time is passed in as an argument
 * built by at(), which keeps the readiness results independent of the clock.
 */
#include "catalogue.h"
#include "commandrequest.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QTest>

namespace {

// Holds "arguments" but no "parameters", and a window from 10:00 to 11:00 UTC. Other tests depend
// on both, so a change here alters what their cases mean.
QJsonObject validJson()
{
    return QJsonDocument::fromJson(R"({
        "id": "r-1",
        "testCode": "{5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b}",
        "requestType": "IMMEDIATE",
        "executionState": "REQUESTED",
        "timestamp": "2026-12-20T10:00:00Z",
        "dateStart": "2026-12-20T10:00:00Z",
        "dateEnd": "2026-12-20T11:00:00Z",
        "request": "TST_TCP",
        "arguments": "192.0.2.1 443",
        "period": 0,
        "requestTestNote": "note"
    })")
        .object();
}

QDateTime at(const char *iso)
{
    return QDateTime::fromString(QLatin1String(iso), Qt::ISODate);
}

} // namespace

class TestCommandRequest final : public QObject
{
    Q_OBJECT

private slots:
    void fromJsonValid();
    void fromJsonRejects_data();
    void fromJsonRejects();
    void fromJsonOfAnyShapeNeverCrashes();
    void readiness_data();
    void readiness();
    void equalityBySeriesCode();
    void fullCommand();
    void catalogue_data();
    void catalogue();
};

void TestCommandRequest::fromJsonValid()
{
    const CommandRequest request = CommandRequest::fromJson(validJson());
    QVERIFY(request.valid());
    QCOMPARE(request.id(), QStringLiteral("r-1"));
    // The JSON key "testCode" fills the series code, while testCode() stays null. The braces
    // around the UUID make no difference to the comparison.
    QCOMPARE(request.seriesCode(), QUuid(QStringLiteral("5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b")));
    QVERIFY(request.testCode().isNull());
    QCOMPARE(request.request(), QStringLiteral("TST_TCP"));
    QCOMPARE(request.arguments(), QStringLiteral("192.0.2.1 443"));
    QCOMPARE(request.dateEnd(), at("2026-12-20T11:00:00Z"));
    QCOMPARE(request.testNote(), QStringLiteral("note"));
    // The JSON has no priority key, so 2 is what a request gets without one.
    QCOMPARE(request.priority(), 2);
    QVERIFY(request.isDestinationEmpty());

    // "parameters" alone passes the key test as well as "arguments" alone; an empty id is valid.
    QJsonObject json = validJson();
    json.remove(QStringLiteral("arguments"));
    json.insert(QStringLiteral("parameters"), QJsonObject {{QStringLiteral("a"), 1}});
    json.insert(QStringLiteral("id"), QString());
    // A window of zero length is accepted; the rejected case ends one second before its start.
    json.insert(QStringLiteral("dateEnd"), json.value(QStringLiteral("dateStart")));
    json.insert(QStringLiteral("requestTestNote"), QString(300, QLatin1Char('n')));
    const CommandRequest withParameters = CommandRequest::fromJson(json);
    QVERIFY(withParameters.valid());
    // An empty id must stay distinct from a null one, because a rejected request has a null id.
    QVERIFY(withParameters.id().isEmpty() && !withParameters.id().isNull());
    QCOMPARE(withParameters.parameters().value(QStringLiteral("a")).toInt(), 1);
    // The note had 300 characters and is cut to 256 rather than making the request invalid.
    QCOMPARE(withParameters.testNote().size(), 256);
}

void TestCommandRequest::fromJsonRejects_data()
{
    QTest::addColumn<QJsonObject>("json");
    // Works on a fresh copy, so a row lacks nothing but the keys it names.
    auto without = [](std::initializer_list<const char *> keys) {
        QJsonObject json = validJson();
        for (const char *key : keys)
            json.remove(QLatin1String(key));
        return json;
    };
    // insert() replaces the value of a key that is already there.
    auto with = [](const char *key, const QJsonValue &value) {
        QJsonObject json = validJson();
        json.insert(QLatin1String(key), value);
        return json;
    };
    QTest::newRow("no requestType") << without({"requestType"});
    QTest::newRow("no testCode") << without({"testCode"});
    // Removing "arguments" is enough, since the base object has no "parameters".
    QTest::newRow("neither arguments nor parameters") << without({"arguments"});
    QTest::newRow("no period") << without({"period"});
    QTest::newRow("no id") << without({"id"});
    QTest::newRow("id not a string") << with("id", 7);
    QTest::newRow("unknown type") << with("requestType", QStringLiteral("LATER"));
    QTest::newRow("unknown state") << with("executionState", QStringLiteral("DONE"));
    QTest::newRow("bad date") << with("dateStart", QStringLiteral("yesterday"));
    // The window starts at 10:00:00, so this end is one second too early.
    QTest::newRow("end before start") << with("dateEnd", QStringLiteral("2026-12-20T09:59:59Z"));
    QTest::newRow("empty request") << with("request", QString());
    QTest::newRow("negative period") << with("period", -5);
}

void TestCommandRequest::fromJsonRejects()
{
    QFETCH(QJsonObject, json);
    const CommandRequest request = CommandRequest::fromJson(json);
    QVERIFY(!request.valid());
    // A rejected object yields nothing of its content, not even the fields that were readable.
    QVERIFY(request.request().isNull());
    QVERIFY(request.seriesCode().isNull());
}

void TestCommandRequest::fromJsonOfAnyShapeNeverCrashes()
{
    // Every key of a valid request replaced by each kind of JSON value: the result is either
    // valid or the default request, never anything in between.
    const QJsonValue values[] = {QJsonValue(), QJsonValue(true), QJsonValue(1e300), QJsonValue(-1),
        QJsonValue(QString()), QJsonValue(QStringLiteral("x")), QJsonArray {1, 2},
        QJsonObject {{QStringLiteral("k"), 1}}};
    const QJsonObject base = validJson();
    // With 11 keys and 8 values this builds 88 requests, each with a single replaced key. Some
    // replacements, such as "x" for the note, can still be valid, so validity itself is not
    // demanded.
    for (auto key = base.begin(); key != base.end(); ++key) {
        for (const QJsonValue &value : values) {
            QJsonObject json = base;
            json.insert(key.key(), value);
            const CommandRequest request = CommandRequest::fromJson(json);
            if (!request.valid())
                QVERIFY2(
                    request.request().isNull() && request.id().isNull(), qPrintable(key.key()));
        }
    }
    QVERIFY(!CommandRequest::fromJson(QJsonObject()).valid());
}

// The last three columns are the expected answers of readyToRun(), readyToSchedule() and
// readyToStop() for the same moment.
void TestCommandRequest::readiness_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("state");
    QTest::addColumn<int>("period");
    QTest::addColumn<QDateTime>("now");
    QTest::addColumn<bool>("run");
    QTest::addColumn<bool>("schedule");
    QTest::addColumn<bool>("stop");

    // The window is 10:00 to 11:00.
    const QDateTime before = at("2026-12-20T09:00:00Z");
    const QDateTime inside = at("2026-12-20T10:30:00Z");
    const QDateTime onStart = at("2026-12-20T10:00:00Z");
    const QDateTime after = at("2026-12-20T12:00:00Z");
    const QString immediate = CommandRequest::TYPE_IMMEDIATE;
    const QString scheduled = CommandRequest::TYPE_SCHEDULED;

    // An immediate request ignores the window when asked to run, yet past 11:00 it is ready to
    // stop as well, so the two answers are not exclusive.
    QTest::newRow("immediate, past window")
        << immediate << "REQUESTED" << 0 << after << true << false << true;
    QTest::newRow("immediate, cancelled")
        << immediate << "CANCELLED" << 0 << inside << false << false << true;
    QTest::newRow("single scheduled, inside")
        << scheduled << "REQUESTED" << 0 << inside << true << false << false;
    // The start is exclusive: at exactly 10:00:00 the request is not ready, while at 10:30 it is.
    QTest::newRow("single scheduled, on start")
        << scheduled << "REQUESTED" << 0 << onStart << false << false << false;
    QTest::newRow("single scheduled, before")
        << scheduled << "REQUESTED" << 0 << before << false << false << false;
    // A period other than 0 moves the request from running to scheduling, so readyToRun() is false
    // even inside the window.
    QTest::newRow("periodic, inside")
        << scheduled << "PENDING" << 60 << inside << false << true << false;
    // Cancelling makes a request ready to stop while its window is still open.
    QTest::newRow("periodic, cancelled")
        << scheduled << "CANCELLED" << 60 << inside << false << false << true;
    QTest::newRow("pending, past end")
        << scheduled << "PENDING" << 60 << after << false << false << true;
    // Unlike the pending row above, an acknowledged request without a period is not ready to stop
    // after its end.
    QTest::newRow("acknowledged, past end")
        << scheduled << "ACKNOWLEDGED" << 0 << after << false << false << false;
}

void TestCommandRequest::readiness()
{
    QFETCH(QString, type);
    QFETCH(QString, state);
    QFETCH(int, period);
    QFETCH(QDateTime, now);

    QJsonObject json = validJson();
    json.insert(QStringLiteral("requestType"), type);
    json.insert(QStringLiteral("executionState"), state);
    json.insert(QStringLiteral("period"), period);
    const CommandRequest request = CommandRequest::fromJson(json);
    // Every row must be a valid request, or the answers would be those of the default one.
    QVERIFY(request.valid());

    QTEST(request.readyToRun(now), "run");
    QTEST(request.readyToSchedule(now), "schedule");
    QTEST(request.readyToStop(now), "stop");
}

void TestCommandRequest::equalityBySeriesCode()
{
    CommandRequest first(QStringLiteral("TST_TCP"), QStringLiteral("a 1"), QString());
    CommandRequest second(QStringLiteral("TST_DNS"), QString(), QStringLiteral("other"));
    const QUuid series = QUuid::createUuid();
    first.setSeriesCode(series);
    second.setSeriesCode(series);
    first.setTestCode(QUuid::createUuid());
    second.setTestCode(QUuid::createUuid());
    // Command, arguments, note and test code all differ here; the shared series code alone makes
    // the two equal.
    QVERIFY(first == second);
    second.setSeriesCode(QUuid::createUuid());
    QVERIFY(!(first == second));

    // Constructed notes are kept whole; only the setter and fromJson cut them.
    const CommandRequest longNote(
        QStringLiteral("TST_TCP"), QString(), QString(300, QLatin1Char('x')));
    // The length is above the 256 that fromJson() keeps, so a cut in the constructor would show.
    QCOMPARE(longNote.testNote().size(), 300);
}

void TestCommandRequest::fullCommand()
{
    // Without arguments no trailing space may follow the code.
    QCOMPARE(CommandRequest(QStringLiteral("TST_TCP"), QString(), QString()).fullCommand(),
        QStringLiteral("TST_TCP"));
    QCOMPARE(
        CommandRequest(QStringLiteral("TST_TCP"), QStringLiteral("h 80"), QString()).fullCommand(),
        QStringLiteral("TST_TCP h 80"));
}

void TestCommandRequest::catalogue_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("known");
    QTest::addColumn<int>("cost");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("resultType");

    // The known code is spelled without the G, although its result type has it. The spelling must
    // stay, as the next row shows that the one with G is unknown.
    QTest::newRow("stress") << "TST_NATBINDINSTRESS" << true << 6 << "NAT Binding Stress"
                            << "natbindingstress";
    QTest::newRow("stress with G") << "TST_NATBINDINGSTRESS" << false << 0 << ""
                                   << "";
    QTest::newRow("tcp") << "TST_TCP" << true << 1 << "TCP"
                         << "tcp";
    // Codes are case-sensitive. An unknown code gives cost 0 and empty texts instead of an error.
    QTest::newRow("tcp lower case") << "tst_tcp" << false << 0 << ""
                                    << "";
    // A known type can also cost 0, so the cost cannot tell whether a code is known.
    QTest::newRow("netinfo is free") << "TST_NETINFO" << true << 0 << "Network Information"
                                     << "netinfo";
    QTest::newRow("timeout is free")
        << "TST_NATBINDINGTIMEOUT" << true << 0 << "NAT Binding Timeout"
        << "natbindingtimeout";
    QTest::newRow("bandwidth") << "TST_BANDWIDTH" << true << 6 << "Bandwidth"
                               << "bandwidth";
    QTest::newRow("stream") << "TST_UDPSTREAM" << true << 3 << "UDP Stream"
                            << "udpstream";
    QTest::newRow("loaded latency") << "TST_LOADEDLATENCY" << true << 6 << "Latency Under Load"
                                    << "loadedlatency";
}

void TestCommandRequest::catalogue()
{
    QFETCH(QString, code);
    QTEST(Catalogue::isKnownTestType(code), "known");
    QTEST(Catalogue::cost(code), "cost");
    QTEST(Catalogue::displayName(code), "name");
    QTEST(Catalogue::resultType(code), "resultType");
    // Counts the whole catalogue, including types without a row here, so adding or removing a type
    // means changing this number.
    QCOMPARE(Catalogue::testTypes().size(), 13);
}

QTEST_GUILESS_MAIN(TestCommandRequest)
#include "tst_commandrequest.moc"
