/*
 * Runs the pelm-provider program as a separate process and checks its HTTP interface from outside,
 * with real requests and the replies that come back. A typical test posts through the admin paths
 * or as a probe would, then reads the effect back through the other side: the probe's poll, the
 * admin listings or the HTML report. The shared process and its client are set up once, before the
 * first test, and kept until the last, so what a test stores stays there for the tests after it.
 * Tests that need program options or faults start a second provider, which ends with the test.
 */
#include "providerprocess.h"
#include "testsupport.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

namespace {

// A random UUID in lower case without braces, the form in which the provider returns codes. That
// lets the tests compare a code with a reply as plain text.
QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// Counts back from the current UTC time and writes whole seconds with a trailing Z: isoAgo(3600)
// at 12:00:00 UTC gives 11:00:00Z of the same day.
QString isoAgo(qint64 seconds)
{
    return QDateTime::currentDateTimeUtc().addSecs(-seconds).toString(Qt::ISODate);
}

// A value that is missing, null or no string becomes an empty text and so an invalid date. Callers
// that only need a time to be present therefore check isValid() on the result.
QDateTime parsed(const QJsonValue &value)
{
    return QDateTime::fromString(value.toString(), Qt::ISODate);
}

// The file is closed as the function returns, which also writes out what QFile still buffers, so a
// provider started afterwards reads the whole contents. A failed open or a short write gives
// false.
bool writeFile(const QString &path, const QByteArray &contents)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(contents) == contents.size();
}

} // namespace

// The probes' side and the admin side of one shared pelm-provider; every test works on probe
// codes of its own, so they do not see each other's requests. Staged faults, which reach every
// path, and the test destinations, an option of the program, get a provider of their own.
class TestProviderApi final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this once before the tests, and a failed check in it keeps the tests from
    // running. They can therefore use m_client without asking whether it is set.
    void initTestCase();
    void cleanupTestCase();
    void requestObjectForm();
    // Qt Test pairs a slot with the one of the same name ending in _data: the table is filled
    // first, then the test runs once for each row. Renaming one of the two alone breaks the pair.
    void lifecycle_data();
    void lifecycle();
    void cancellation();
    void acknowledgementHistory();
    void refusals_data();
    void refusals();
    void keyAgainInOtherObjects();
    void killSwitch();
    void resultsAndReport();
    void probesSeen();
    void readingChangesNothing();
    void loadedLatencyReport();
    void unknownReport();
    void translatedValues_data();
    void translatedValues();
    void failedRunsInWords();
    void timeZone();
    void faultInjection();
    void targets();

private:
    // These helpers report failure through their return value, not through QVERIFY, because a
    // failed QVERIFY would leave just the helper and let the calling test run on.
    QJsonObject postRequest(const QString &code, const QJsonObject &body);
    QJsonArray poll(const QString &code);
    int acknowledge(const QString &code, const QString &id, const QString &state);
    QJsonObject adminRequest(const QString &id);

    // Declared before the client, so that even without cleanupTestCase() the client is destroyed
    // first, while the process it talks to still exists.
    std::unique_ptr<ProviderProcess> m_provider;
    std::unique_ptr<httplib::Client> m_client;
};

void TestProviderApi::initTestCase()
{
    // Started without options, so the shared provider shows the defaults: times in UTC and no
    // staged faults.
    m_provider = std::make_unique<ProviderProcess>();
    QVERIFY(m_provider->start());
    QVERIFY(!m_provider->isTls());
    m_client = m_provider->client();
}

void TestProviderApi::cleanupTestCase()
{
    // The client goes first, so that its connection is given up before the server behind it ends.
    m_client.reset();
    m_provider.reset();
}

// Creates a request as an operator would and returns it as the provider stored it. Anything but a
// 201 gives an empty object, whose "id" reads as an empty string; callers check for that before
// they go on. A test that expects a refusal has to post by itself to see the status.
QJsonObject TestProviderApi::postRequest(const QString &code, const QJsonObject &body)
{
    const auto reply = m_client->Post(
        "/admin/probes/" + segment(code) + "/requests", bodyOf(body), "application/json");
    if (!reply || reply->status != 201) {
        qWarning("posting a request failed: %s", reply ? reply->body.c_str() : "no reply");
        return QJsonObject();
    }
    return jsonOf(reply);
}

// Asks for the open requests the way a probe does. An empty array stands both for nothing to do
// and for a poll that failed, so a test that expects items compares their number before it looks
// into them.
QJsonArray TestProviderApi::poll(const QString &code)
{
    const auto reply = m_client->Get("/korvoview/v2/probes/" + segment(code) + "/requests");
    if (!reply || reply->status != 200)
        return QJsonArray();
    return jsonOf(reply).value(QStringLiteral("items")).toArray();
}

// Sends the probe's answer to one request and returns the HTTP status. Without a reply it is -1,
// which equals no status, so a lost connection fails the caller's comparison instead of
// dereferencing an empty result.
int TestProviderApi::acknowledge(const QString &code, const QString &id, const QString &state)
{
    const auto reply = m_client->Put(
        "/korvoview/v2/probes/" + segment(code) + "/requests/" + segment(id) + "/execution-state",
        bodyOf({{QStringLiteral("executionState"), state}}), "application/json");
    return reply ? reply->status : -1;
}

// Reads a request by its id alone, without the probe's code. Requests that are finished and no
// longer show up in poll() can still be read here, which is how the tests see their final state.
QJsonObject TestProviderApi::adminRequest(const QString &id)
{
    return jsonOf(m_client->Get("/admin/requests/" + segment(id)));
}

void TestProviderApi::requestObjectForm()
{
    const QString code = newCode();
    // Taken before the posting, to hold the provider's own timestamp against it further down.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    // An operator may type the code in upper case; the probe polls with the lower-case form.
    const QJsonObject posted = postRequest(code.toUpper(),
        {{QStringLiteral("request"), QStringLiteral("TST_TCP")},
            {QStringLiteral("arguments"), QStringLiteral("192.0.2.1 443")},
            {QStringLiteral("requestTestNote"), QStringLiteral("note")}});
    QVERIFY(!posted.isEmpty());
    // The second request carries "parameters" in place of "arguments", to show that the form given
    // is the form delivered.
    const QJsonObject dns = postRequest(code,
        {{QStringLiteral("request"), QStringLiteral("TST_DNS")},
            {QStringLiteral("parameters"),
                QJsonObject {{QStringLiteral("a"), QStringLiteral("x.test")}}}});
    QVERIFY(!dns.isEmpty());

    // Both requests were posted under the same code, once in upper and once in lower case, and the
    // poll must find the two together, in the order of posting.
    const QJsonArray items = poll(code);
    QCOMPARE(items.size(), 2);
    const QJsonObject tcp = items.at(0).toObject();
    // The full set of keys is compared, so a field that is added to the delivered object, dropped
    // or renamed fails here. "parameters" is absent because this request was posted without it.
    QStringList keys = tcp.keys();
    keys.sort();
    QCOMPARE(keys,
        QStringList({"arguments", "dateEnd", "dateStart", "executionState", "id", "period",
            "request", "requestTestNote", "requestType", "testCode", "timestamp"}));
    QCOMPARE(tcp.value("id"), posted.value("id"));
    // A QUuid made from a missing or malformed text is null as well, so this one check covers
    // presence and form of the code the provider made up.
    QVERIFY(!QUuid(tcp.value("testCode").toString()).isNull());
    QCOMPARE(tcp.value("requestType").toString(), QStringLiteral("IMMEDIATE"));
    QCOMPARE(tcp.value("executionState").toString(), QStringLiteral("REQUESTED"));
    QCOMPARE(tcp.value("request").toString(), QStringLiteral("TST_TCP"));
    QCOMPARE(tcp.value("arguments").toString(), QStringLiteral("192.0.2.1 443"));
    // The default of -1 makes a missing period fail; with the usual default of 0 it would pass for
    // the expected value.
    QCOMPARE(tcp.value("period").toInt(-1), 0);
    QCOMPARE(tcp.value("requestTestNote").toString(), QStringLiteral("note"));
    // The default window: one minute back to one hour ahead of the posting.
    const QDateTime stamp = parsed(tcp.value("timestamp"));
    // Two seconds of room cover the time the posting takes and the fractions of a second that the
    // ISO form leaves out.
    QVERIFY(qAbs(stamp.secsTo(before)) <= 2);
    // For a request stamped 12:00:00 the window runs from 11:59:00 to 13:00:00. Both ends are
    // measured from the delivered timestamp and not from the test's clock, so the differences are
    // exact.
    QCOMPARE(parsed(tcp.value("dateStart")).secsTo(stamp), 60);
    QCOMPARE(stamp.secsTo(parsed(tcp.value("dateEnd"))), 3600);

    const QJsonObject withParameters = items.at(1).toObject();
    // The key has to be missing altogether; an empty "arguments" next to "parameters" would fail.
    QVERIFY(!withParameters.contains("arguments"));
    QCOMPARE(withParameters.value("parameters").toObject().value("a").toString(),
        QStringLiteral("x.test"));

    // Given values are kept as they are; a second request with the same id is refused.
    const QString fixedId = QStringLiteral("fixed-") + newCode();
    // The given values are kept in meaning but brought to one form. The test code loses its braces
    // and becomes lower case, and 11:00:00+01:00 becomes 10:00:00Z. The end then equals the start,
    // so a window without length is accepted, while refusals() shows that a reversed one is not.
    const QJsonObject fixed {{QStringLiteral("request"), QStringLiteral("TST_ICMPPING")},
        {QStringLiteral("id"), fixedId},
        {QStringLiteral("testCode"), QStringLiteral("{5B6F0A8E-3C1D-4A5E-9F2B-7C8D9E0F1A2B}")},
        {QStringLiteral("requestType"), QStringLiteral("SCHEDULED")},
        {QStringLiteral("dateStart"), QStringLiteral("2030-01-01T10:00:00Z")},
        {QStringLiteral("dateEnd"), QStringLiteral("2030-01-01T11:00:00+01:00")}};
    const QJsonObject stored = postRequest(code, fixed);
    QCOMPARE(stored.value("id").toString(), fixedId);
    QCOMPARE(stored.value("testCode").toString(),
        QStringLiteral("5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b"));
    QCOMPARE(stored.value("dateEnd").toString(), QStringLiteral("2030-01-01T10:00:00Z"));
    // Posted directly, because postRequest() turns whatever is not a 201 into an empty object and
    // the 409 could not be seen.
    const auto again = m_client->Post(
        "/admin/probes/" + segment(code) + "/requests", bodyOf(fixed), "application/json");
    QVERIFY(again);
    QCOMPARE(again->status, 409);
}

void TestProviderApi::lifecycle_data()
{
    // "extra" is merged into the posted request and "answer" is the state the probe sends back.
    // The two flags say whether a poll delivers the request before and after that answer.
    QTest::addColumn<QJsonObject>("extra");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<bool>("polledBefore");
    QTest::addColumn<bool>("polledAfter");

    const QJsonObject none;
    const QJsonObject single {{"requestType", "SCHEDULED"}, {"period", 0}};
    const QJsonObject periodic {{"period", 60}};
    // A window that opened two hours ago and closed one hour ago, far enough back that the running
    // time of the test cannot matter.
    const QJsonObject pastWindow {{"dateStart", isoAgo(7200)}, {"dateEnd", isoAgo(3600)}};
    QJsonObject periodicPast = pastWindow;
    periodicPast.insert("period", 60);

    // The rows spell out one rule. A request without a period ends with ACKNOWLEDGED or ERROR,
    // while PENDING leaves it open. A periodic one outlives its answers, ACKNOWLEDGED included,
    // and drops out of the poll when its window is over.
    QTest::newRow("immediate, acknowledged") << none << "ACKNOWLEDGED" << true << false;
    QTest::newRow("immediate, error") << none << "ERROR" << true << false;
    QTest::newRow("immediate, pending stays") << none << "PENDING" << true << true;
    // An immediate request is delivered although its window has passed; compare the last row,
    // where the same window keeps a periodic request from the probe.
    QTest::newRow("immediate, window passed") << pastWindow << "ACKNOWLEDGED" << true << false;
    QTest::newRow("single scheduled, acknowledged") << single << "ACKNOWLEDGED" << true << false;
    QTest::newRow("periodic, pending stays") << periodic << "PENDING" << true << true;
    QTest::newRow("periodic, acknowledged stays") << periodic << "ACKNOWLEDGED" << true << true;
    QTest::newRow("periodic, window passed") << periodicPast << "PENDING" << false << false;
}

void TestProviderApi::lifecycle()
{
    QFETCH(QJsonObject, extra);
    QFETCH(QString, answer);
    QFETCH(bool, polledBefore);
    QFETCH(bool, polledAfter);

    const QString code = newCode();
    QJsonObject body = extra;
    // These two are inserted last, so each row posts the same command and differs in its timing
    // alone.
    body.insert("request", "TST_UDPPING");
    body.insert("arguments", "192.0.2.1 7");
    const QString id = postRequest(code, body).value("id").toString();
    QVERIFY(!id.isEmpty());

    // Polled twice with the same expectation: fetching a request must not use it up, since a probe
    // may lose the reply and ask again.
    QCOMPARE(poll(code).size(), polledBefore ? 1 : 0);
    QCOMPARE(poll(code).size(), polledBefore ? 1 : 0); // polling alone changes nothing
    // The answer is accepted with 200 in every row, also in the one whose request was not
    // delivered because its window is over.
    QCOMPARE(acknowledge(code, id, answer), 200);
    const QJsonArray after = poll(code);
    QCOMPARE(after.size(), polledAfter ? 1 : 0);
    if (polledAfter)
        QCOMPARE(after.at(0).toObject().value("executionState").toString(), answer);
    // The admin side's "open" flag has to agree with what the probe is given.
    QCOMPARE(adminRequest(id).value("open").toBool(), polledAfter);

    // A run the probe acknowledged and then lost (killed, flushed as it hibernated) ends the
    // request as ERROR; any other late answer leaves a finished request as it is.
    if (polledBefore && !polledAfter) {
        // The state after the first answer. Traced for a row with ACKNOWLEDGED: the late ERROR
        // turns it into ERROR, and the ACKNOWLEDGED after that no longer changes it. In the row
        // that began with ERROR both late answers leave the state as it was. Each late answer
        // still gets a 200, and none brings the request back into the poll.
        const QString before = adminRequest(id).value("executionState").toString();
        QCOMPARE(acknowledge(code, id, "ERROR"), 200);
        QCOMPARE(adminRequest(id).value("executionState").toString(),
            answer == QLatin1String("ACKNOWLEDGED") ? QStringLiteral("ERROR") : before);
        QCOMPARE(acknowledge(code, id, "ACKNOWLEDGED"), 200);
        QCOMPARE(adminRequest(id).value("executionState").toString(),
            answer == QLatin1String("ACKNOWLEDGED") ? QStringLiteral("ERROR") : before);
        QCOMPARE(poll(code).size(), 0);
    }
}

void TestProviderApi::cancellation()
{
    const QString code = newCode();
    const QString single = postRequest(code, {{"request", "TST_TCP"}}).value("id").toString();
    const QString periodic
        = postRequest(code, {{"request", "TST_ICMPPING"}, {"period", 300}}).value("id").toString();
    QVERIFY(!single.isEmpty() && !periodic.isEmpty());
    // The periodic request has been answered once and the single one not at all, so the loop
    // cancels one request in each condition.
    QCOMPARE(acknowledge(code, periodic, "PENDING"), 200);

    for (const QString &id : {single, periodic}) {
        const auto cancelled = m_client->Post("/admin/requests/" + segment(id) + "/cancel");
        QVERIFY(cancelled);
        QCOMPARE(cancelled->status, 200);
        QCOMPARE(jsonOf(cancelled).value("executionState").toString(), QStringLiteral("CANCELLED"));
    }
    // Cancelling twice is harmless while the probe has not answered.
    QCOMPARE(m_client->Post("/admin/requests/" + segment(single) + "/cancel")->status, 200);

    // A cancelled request stays in the poll, now marked CANCELLED, because the poll is how the
    // probe learns that it should stop. It must not vanish before the probe has confirmed.
    const QJsonArray withdrawn = poll(code);
    QCOMPARE(withdrawn.size(), 2);
    for (const QJsonValue &item : withdrawn)
        QCOMPARE(item.toObject().value("executionState").toString(), QStringLiteral("CANCELLED"));

    // The probe confirms the stop with ACKNOWLEDGED; from then on the request is gone for it.
    QCOMPARE(acknowledge(code, single, "ACKNOWLEDGED"), 200);
    QCOMPARE(acknowledge(code, periodic, "ACKNOWLEDGED"), 200);
    QCOMPARE(poll(code).size(), 0);
    // The confirmation closes the request but does not overwrite its state: it reads CANCELLED and
    // not ACKNOWLEDGED, and closedAt is now set.
    const QJsonObject finished = adminRequest(single);
    QCOMPARE(finished.value("executionState").toString(), QStringLiteral("CANCELLED"));
    QVERIFY(finished.value("closedAt").isString());

    // Once the probe has confirmed there is nothing left to cancel, so the same call that gave 200
    // above now gives 409. An id that was not posted gives 404.
    const auto late = m_client->Post("/admin/requests/" + segment(single) + "/cancel");
    QCOMPARE(late->status, 409);
    QVERIFY(isOneLineJsonError(late));
    QCOMPARE(m_client->Post("/admin/requests/no-such-request/cancel")->status, 404);
}

void TestProviderApi::acknowledgementHistory()
{
    const QString code = newCode();
    // Ids travel as one percent-encoded path segment, slash and all.
    const QString id = QStringLiteral("r 1/2%3?#ä");
    QCOMPARE(postRequest(code, {{"request", "TST_UDPSTREAM"}, {"id", id}, {"period", 60}})
                 .value("id")
                 .toString(),
        id);
    QCOMPARE(poll(code).at(0).toObject().value("id").toString(), id);

    for (const char *state : {"PENDING", "PENDING", "ERROR"})
        QCOMPARE(acknowledge(code, id, QLatin1String(state)), 200);
    // Another probe cannot answer for it.
    QCOMPARE(acknowledge(newCode(), id, "ACKNOWLEDGED"), 404);

    const QJsonArray history = adminRequest(id).value("acknowledgements").toArray();
    // Repeated answers are recorded one by one: two times PENDING makes two entries, in the order
    // they arrived.
    QCOMPARE(history.size(), 3);
    QStringList states;
    for (const QJsonValue &entry : history) {
        states.append(entry.toObject().value("executionState").toString());
        QVERIFY(parsed(entry.toObject().value("receivedAt")).isValid());
        // The tests reach the provider over the loopback interface, so this is the address it sees
        // for them.
        QCOMPARE(entry.toObject().value("remoteAddress").toString(), QStringLiteral("127.0.0.1"));
    }
    QCOMPARE(states, QStringList({"PENDING", "PENDING", "ERROR"}));

    // The listing by probe carries the same history inside each request as the single view does.
    const QJsonArray listed = jsonOf(m_client->Get("/admin/probes/" + segment(code) + "/requests"))
                                  .value("items")
                                  .toArray();
    QCOMPARE(listed.size(), 1);
    QCOMPARE(listed.at(0).toObject().value("acknowledgements").toArray().size(), 3);

    // A periodic request is answered on every run: its newest 100 answers are kept.
    for (int i = 0; i < 100; ++i)
        QCOMPARE(acknowledge(code, id, i == 99 ? "ACKNOWLEDGED" : "PENDING"), 200);
    // 3 earlier and 100 new answers make 103, so the oldest three fall out and the ERROR among
    // them is gone. The one ACKNOWLEDGED was sent last and has to be the last entry, which shows
    // that the newest are kept and their order stays.
    const QJsonArray kept = adminRequest(id).value("acknowledgements").toArray();
    QCOMPARE(kept.size(), 100);
    QCOMPARE(kept.first().toObject().value("executionState").toString(), QStringLiteral("PENDING"));
    QCOMPARE(
        kept.last().toObject().value("executionState").toString(), QStringLiteral("ACKNOWLEDGED"));
}

void TestProviderApi::refusals_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("body");
    QTest::addColumn<int>("status");

    // CODE is a placeholder that refusals() replaces with a new probe code for each row. The
    // request id "x" does not exist, which matters for the order of the checks in the rows below.
    const QString ack = QStringLiteral("/korvoview/v2/probes/CODE/requests/x/execution-state");
    // Takes its code through arg() instead, because the rows that use it are about codes that are
    // malformed.
    const QString poll = QStringLiteral("/korvoview/v2/probes/%1/requests");
    const QString prequal = QStringLiteral("/korvoview/prequal/v1/probes/x/prequals");
    const QString tcp = QStringLiteral("/korvoview/tcp/");
    const QString map = QStringLiteral("/korvoview/syscodehashmap/");
    const QString admin = QStringLiteral("/admin/probes/CODE/requests");
    const QString faults = QStringLiteral("/admin/faults");
    // Both dates are valid by themselves; the end lies one day before the start.
    const QString reversed = QStringLiteral(
        R"({"request":"X","dateStart":"2030-01-02T00:00:00Z","dateEnd":"2030-01-01T00:00:00Z"})");
    // A key named twice in one object, at any depth and however it is spelt, is refused: the
    // JSON parser would keep one value and lose the memory of the others.
    const QString twice = QStringLiteral(
        R"({"system_test_code":"0b5f3a52-7c1e-4d2a-9f6b-3e8d1c2a4b5f","hops":[{"rtt":[1]},)"
        R"({"rtt":[2],"\u0072tt":[3]}]})");
    // clang-format off
    QTest::newRow("ack of unknown id")    << "PUT" << ack << R"({"executionState":"ERROR"})" << 404;
    QTest::newRow("ack body not JSON")    << "PUT" << ack << "ACKNOWLEDGED" << 400;
    QTest::newRow("ack body an array")    << "PUT" << ack << R"(["ACKNOWLEDGED"])" << 400;
    QTest::newRow("ack without state")    << "PUT" << ack << "{}" << 400;
    QTest::newRow("ack of unknown state") << "PUT" << ack << R"({"executionState":"DONE"})" << 400;
    QTest::newRow("ack state a number")   << "PUT" << ack << R"({"executionState":3})" << 400;
    QTest::newRow("poll, code no UUID")   << "GET" << poll.arg("probe-1") << "" << 400;
    QTest::newRow("broken escape")        << "GET" << poll.arg("%zz") << "" << 400;
    QTest::newRow("result not JSON")      << "POST" << tcp << "{\"status\":" << 400;
    QTest::newRow("result an array")      << "POST" << tcp << "[]" << 400;
    // An unknown test type is an unknown path here and gives 404. As a filter value of
    // /admin/results, further down, it is a bad argument and gives 400.
    QTest::newRow("result type unknown")  << "POST" << "/korvoview/ping/" << "{}" << 404;
    QTest::newRow("result type misspelt") << "POST" << "/korvoview/natbindingstres/" << "{}" << 404;
    // A mapping without a code is refused, whereas a test result without one is taken:
    // faultInjection() posts the same empty object to the tcp path and expects 200.
    QTest::newRow("mapping without code") << "POST" << map << "{}" << 400;
    QTest::newRow("mapping not JSON")     << "POST" << map << "x" << 400;
    QTest::newRow("result, key twice")    << "POST" << tcp << twice << 400;
    QTest::newRow("mapping, key twice")   << "POST" << map << twice << 400;
    // The second value alone would be a valid state and lead to the 404 of the unknown id, so a
    // 400 shows that the repeated key itself was noticed.
    QTest::newRow("ack, key twice")       << "PUT" << ack
                                          << R"({"executionState":{},"executionState":"ERROR"})"
                                          << 400;
    QTest::newRow("prequal, code no UUID") << "POST" << prequal << "" << 400;
    QTest::newRow("unknown path")         << "GET" << "/korvoview/v3/health" << "" << 404;
    // The path exists but does not take this method, hence 405 and not the 404 of the row above.
    QTest::newRow("wrong method")         << "DELETE" << "/korvoview/v2/health" << "" << 405;
    QTest::newRow("admin: no command")    << "POST" << admin << R"({"arguments":"x"})" << 400;
    QTest::newRow("admin: window reversed") << "POST" << admin << reversed << 400;
    QTest::newRow("admin: date not ISO")  << "POST" << admin << R"({"request":"X","dateEnd":"1"})"
                                          << 400;
    // Keys the provider does not know are refused rather than skipped. Otherwise a mistyped
    // "period" would quietly turn a periodic request into a single one.
    QTest::newRow("admin: misspelt key")  << "POST" << admin << R"({"request":"X","perod":6})"
                                          << 400;
    // Zero is a valid period and means a single run, as lifecycle_data() uses it; the limit lies
    // just below it.
    QTest::newRow("admin: period < 0")    << "POST" << admin << R"({"request":"X","period":-5})"
                                          << 400;
    QTest::newRow("admin: key twice")     << "POST" << admin
                                          << R"({"request":"X","parameters":{"a":{},"a":{}}})"
                                          << 400;
    QTest::newRow("admin: fault, key twice") << "POST" << faults
                                             << R"({"pathPrefix":"/x/","status":503,"c":[],"c":[]})"
                                             << 400;
    QTest::newRow("admin: unknown type")  << "GET" << "/admin/results?type=ping" << "" << 400;
    // A fault needs a status or a delay. With a path prefix alone it would change nothing.
    QTest::newRow("admin: fault, no effect") << "POST" << faults << R"({"pathPrefix":"/"})" << 400;
    // The admin paths cannot be given a fault, since they are the way to remove one again.
    QTest::newRow("admin: fault on admin") << "POST" << faults
                                           << R"({"pathPrefix":"/admin/","status":500})" << 400;
    // The name has to be killall or a probe code, and this is neither.
    QTest::newRow("admin: kill switch name") << "PUT" << "/admin/killswitch/everyone" << "" << 400;
    // clang-format on
}

void TestProviderApi::refusals()
{
    QFETCH(QString, method);
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(int, status);

    // A new code for each row keeps the rows apart; paths without the placeholder pass through
    // unchanged.
    const QString concrete = QString(path).replace(QStringLiteral("CODE"), newCode());
    const auto reply
        = call(*m_client, method.toStdString(), concrete.toStdString(), body.toStdString());
    QVERIFY(reply);
    QCOMPARE(reply->status, status);
    // The body is the message of a failed check, because the status alone would not tell which
    // rule refused the request.
    QVERIFY2(isOneLineJsonError(reply), reply->body.c_str());
    // The server goes on serving.
    QCOMPARE(m_client->Get("/korvoview/v2/health")->status, 200);
}

// Only a key twice in the same object is refused: the same name in the objects of a list, in
// an object and the one inside it, or as a value is a sound document.
void TestProviderApi::keyAgainInOtherObjects()
{
    const QString code = newCode();
    // "status" occurs as a key of the outer object, as its value, in two list entries and in an
    // object within the second. The last two keys contain quotes, and one of them an opening brace
    // as well. A search for double keys that took an escaped quote for the end of a string, or
    // counted a brace inside one, would go wrong here.
    const std::string body
        = QStringLiteral(R"({"system_test_code":"%1","status":"status",)"
                         R"("hops":[{"status":1},{"status":2,"x":{"status":3}}],)"
                         R"("{\"x\"":"\"x\"","\"x\"":"x"})")
              .arg(code)
              .toStdString();
    const auto reply = m_client->Post("/korvoview/tcp/", body, "application/json");
    QVERIFY(reply);
    QCOMPARE(reply->status, 200);
    const QJsonObject stored = jsonOf(m_client->Get("/admin/results?code=" + segment(code)))
                                   .value("items")
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value("document")
                                   .toObject();
    // Reads back the innermost "status" and the key with quotes in its name, to show that the
    // document was stored whole and not merely accepted.
    QCOMPARE(stored.value("hops").toArray().at(1).toObject().value("x").toObject().value("status"),
        QJsonValue(3));
    QCOMPARE(stored.value("\"x\"").toString(), QStringLiteral("x"));
}

void TestProviderApi::killSwitch()
{
    const QString code = newCode();
    const QString other = newCode();
    // The path a probe asks: 200 means the switch is on and 404 that it is off.
    const auto status = [this](const QString &name) {
        return m_client->Get("/pelkillswitch/" + segment(name))->status;
    };
    // killall is state that the tests on this provider share, and this check relies on its being
    // off. It is switched off again at the end of this test; one that left it on would disturb the
    // others.
    QCOMPARE(status("killall"), 404);
    QCOMPARE(status(code), 404);

    // Switched on under the upper-case code and asked for in lower case, so the provider has to
    // bring both to one form. The other code and killall must stay off.
    QCOMPARE(m_client->Put("/admin/killswitch/" + segment(code.toUpper()))->status, 200);
    QCOMPARE(status(code), 200);
    QCOMPARE(status(other), 404);
    QCOMPARE(status("killall"), 404);

    const auto engaged = m_client->Put("/admin/killswitch/killall");
    QCOMPARE(engaged->status, 200);
    QCOMPARE(jsonOf(engaged).value("killall").toBool(), true);
    QVERIFY(jsonOf(engaged).value("probes").toArray().contains(code));
    QCOMPARE(status("killall"), 200);
    // A name that is no code at all gives 404 here, even while killall is on, and not the 400 that
    // a malformed code gets when polling.
    QCOMPARE(status("not-a-code"), 404);

    QCOMPARE(m_client->Delete("/admin/killswitch/killall")->status, 200);
    QCOMPARE(m_client->Delete("/admin/killswitch/" + segment(code))->status, 200);
    QCOMPARE(status("killall"), 404);
    QCOMPARE(status(code), 404);
    const QJsonObject listed = jsonOf(m_client->Get("/admin/killswitch"));
    // Reading with a default of true makes a missing "killall" fail instead of counting as
    // switched off.
    QCOMPARE(listed.value("killall").toBool(true), false);
    QVERIFY(!listed.value("probes").toArray().contains(code));
}

void TestProviderApi::resultsAndReport()
{
    const QString code = newCode();
    const QString other = newCode();
    // The test type is the last part of the path and not a field of the document, so the same
    // lambda serves the different types.
    const auto postResult = [this](const char *type, const QJsonObject &document) {
        const auto reply = m_client->Post(
            std::string("/korvoview/") + type + "/", bodyOf(document), "application/json");
        return reply ? reply->status : -1;
    };
    // The older run failed and the newer one, posted further down, succeeds. The report may show
    // just the newer, which is why the word "failed" is looked for below.
    QCOMPARE(postResult("tcp",
                 {{"system_test_code", code}, {"destination", "192.0.2.1"}, {"port", 5060},
                     {"status", "ERROR"}}),
        200);
    // The time of receipt given by the provider, read while this is the one result of the code. It
    // serves as the lower limit for "since" below.
    const QString firstAt = jsonOf(m_client->Get("/admin/results?code=" + segment(code)))
                                .value("items")
                                .toArray()
                                .at(0)
                                .toObject()
                                .value("receivedAt")
                                .toString();
    QCOMPARE(postResult("tcp",
                 {{"system_test_code", code}, {"destination", "192.0.2.1"},
                     {"destination_name", "<b>Lab</b>"}, {"port", 5060}, {"status", "SUCCESS"},
                     {"timestamp", "2030-05-01T10:00:00Z"}}),
        200);
    QCOMPARE(
        postResult("icmpping",
            {{"system_test_code", code}, {"destination", "192.0.2.1"}, {"transmitted_count", 10},
                {"received_count", 9}, {"loss_ratio", 0.1}, {"rtt_avg", 12.5}}),
        200);
    // A result of another probe with the same type. It must appear neither in the lists of the
    // first code nor in its report.
    QCOMPARE(postResult("tcp", {{"system_test_code", other}, {"status", "SUCCESS"}}), 200);

    const auto listed = [this](const std::string &query) {
        QStringList types;
        for (const QJsonValue &item :
            jsonOf(m_client->Get("/admin/results?" + query)).value("items").toArray()) {
            types.append(item.toObject().value("type").toString());
        }
        return types;
    };
    const std::string byCode = "code=" + segment(code);
    // Results are listed from oldest to newest. A limit cuts from the old end: with limit=1 the
    // ping remains, which was posted last.
    QCOMPARE(listed(byCode), QStringList({"tcp", "tcp", "icmpping"}));
    QCOMPARE(listed(byCode + "&type=tcp"), QStringList({"tcp", "tcp"}));
    QCOMPARE(listed(byCode + "&limit=1"), QStringList({"icmpping"}));
    // "since" includes its own moment: the limit is the exact time of the first result, and all
    // three are still listed.
    QCOMPARE(listed(byCode + "&since=" + segment(firstAt)).size(), 3);
    QCOMPARE(listed(byCode + "&since=2100-01-01T00:00:00Z"), QStringList());
    const QJsonObject stored
        = jsonOf(m_client->Get("/admin/results?type=tcp&code=" + segment(other)))
              .value("items")
              .toArray()
              .at(0)
              .toObject();
    QCOMPARE(stored.value("systemCode").toString(), other);
    QCOMPARE(
        stored.value("document").toObject().value("status").toString(), QStringLiteral("SUCCESS"));

    // Stands for the probe announcing that its test series is complete; the id it gets back names
    // the report in the link.
    const auto created
        = m_client->Post("/korvoview/prequal/v1/probes/" + segment(code) + "/prequals");
    QCOMPARE(created->status, 200);
    const QString reportId = jsonOf(created).value("id").toString();
    QVERIFY(!reportId.isEmpty());

    const std::string page = "/en/network-test/prequal-tool/network-results/";
    // This link carries code and report in the query, so the server itself can fill in the page.
    const auto report
        = m_client->Get(page + "?locale=en&code=" + segment(code) + "&report=" + segment(reportId));
    QCOMPARE(report->status, 200);
    QCOMPARE(QString::fromStdString(report->get_header_value("Content-Type")),
        QStringLiteral("text/html; charset=utf-8"));
    const QString html = QString::fromStdString(report->body);
    QVERIFY(html.contains(code));
    QVERIFY(html.contains(reportId));
    // The latest of each type, with its figures; what came from outside is escaped.
    QVERIFY(html.contains("<span>Connection</span>succeeded"));
    QVERIFY(!html.contains("failed"));
    // The time is taken from the document's own timestamp and not from its receipt, which would
    // give today's date.
    QVERIFY(html.contains("2030-05-01 10:00:00"));
    QVERIFY(html.contains("&lt;b&gt;Lab&lt;/b&gt;"));
    QVERIFY(!html.contains("<b>Lab</b>"));
    QVERIFY(html.contains("12.5 ms"));
    // The loss arrives as a ratio and is shown in percent: 9 of 10 received is 0.1, hence 10 %.
    QVERIFY(html.contains("10 %"));
    // Counts the tcp results of this code; the third one belongs to the other probe.
    QVERIFY(html.contains("2 runs"));
    // Self-contained: its style sheet inline, from the first rule to the print layout.
    QVERIFY(html.contains("<style>\n:root {") && html.contains("@media print"));
    QVERIFY(!html.contains("src=") && !html.contains("href="));

    // The probe's own link carries code and report in the fragment, which the page reads.
    const auto launcher = m_client->Get(page + "?locale=en");
    QCOMPARE(launcher->status, 200);
    QVERIFY(QString::fromStdString(launcher->body).contains("location.hash"));
    // Leaving the code out gives the launcher page, but a code that is present and malformed is
    // refused. In the last check it is the language part of the path that is not acceptable, and
    // the path counts as unknown.
    QCOMPARE(m_client->Get(page + "?locale=en&code=nonsense")->status, 400);
    QCOMPARE(m_client->Get("/%3Cx%3E/network-test/prequal-tool/network-results/")->status, 404);
}

void TestProviderApi::probesSeen()
{
    const QString polling = newCode();
    const QString mapped = newCode();
    // The poll finds nothing, yet it is what makes this probe known to the provider; the other
    // probe becomes known through its mapping.
    QCOMPARE(poll(polling).size(), 0);
    const QJsonObject mapping {{"system_test_code", mapped}, {"system_test_code_hash", "4F1A-90C2"},
        {"system_test_code_hash_word_list", "dropper hemisphere kickoff paragon"},
        {"client_version", "2.7.3"}};
    QCOMPARE(
        m_client->Post("/korvoview/syscodehashmap/", bodyOf(mapping), "application/json")->status,
        200);

    // The checks below use contains() and not a comparison of whole lists, because probes of the
    // other tests are listed too.
    const auto codes = [this](const std::string &query) {
        QStringList found;
        for (const QJsonValue &item :
            jsonOf(m_client->Get("/admin/probes" + query)).value("items").toArray())
            found.append(item.toObject().value("code").toString());
        return found;
    };
    QVERIFY(codes("?seenBy=poll").contains(polling));
    QVERIFY(!codes("?seenBy=poll").contains(mapped));
    QVERIFY(codes("?seenBy=mapping").contains(mapped));
    QVERIFY(!codes("?seenBy=mapping").contains(polling));
    // The hash was sent in upper case and is found in lower case.
    QVERIFY(codes("?hash=4f1a-90c2").contains(mapped));

    const QJsonObject probe = jsonOf(m_client->Get("/admin/probes/" + segment(mapped)));
    QVERIFY(probe.value("lastMapping").isString());
    // A key that is missing reads as undefined, which isNull() does not accept. The field must
    // therefore be there and hold null.
    QVERIFY(probe.value("lastPoll").isNull());
    QVERIFY(parsed(probe.value("lastContact")).isValid());
    QCOMPARE(probe.value("mapping").toObject().value("system_test_code_hash_word_list").toString(),
        QStringLiteral("dropper hemisphere kickoff paragon"));
    // A code that has made no contact is unknown, not an empty entry.
    QCOMPARE(m_client->Get("/admin/probes/" + segment(newCode()))->status, 404);
}

// Support staff opening the report, the admin API's reading routes and the kill-switch files
// leave the probe as it was: its last contact is the probe's, not theirs.
void TestProviderApi::readingChangesNothing()
{
    const QString code = newCode();
    // The mapping is the contact whose time must survive the reading below.
    QCOMPARE(m_client
                 ->Post("/korvoview/syscodehashmap/",
                     bodyOf({{"system_test_code", code}, {"system_test_code_hash", "0000-0002"}}),
                     "application/json")
                 ->status,
        200);
    // The report is created before the state is recorded, since this post comes from the probe's
    // side and is not one of the reading routes under test.
    const auto created
        = m_client->Post("/korvoview/prequal/v1/probes/" + segment(code) + "/prequals");
    const QString reportId = jsonOf(created).value("id").toString();
    const QJsonObject before = jsonOf(m_client->Get("/admin/probes/" + segment(code)));
    const QDateTime contact = parsed(before.value("lastContact"));
    QVERIFY(contact.isValid());
    // Any write from now on would carry a later time.
    QTRY_VERIFY(QDateTime::currentDateTimeUtc() > contact.addMSecs(5));

    // The German page with a valid report id, so the complete report is built and not the page for
    // an unknown one.
    const std::string page = "/en/network-test/prequal-tool/network-results/?locale=de&code="
        + segment(code) + "&report=" + segment(reportId);
    for (const std::string &path :
        {page, "/admin/probes/" + segment(code), "/admin/probes/" + segment(code) + "/verdict",
            "/admin/probes/" + segment(code) + "/requests", "/admin/results?code=" + segment(code),
            std::string("/admin/probes"), "/pelkillswitch/" + segment(code),
            std::string("/admin/killswitch"), std::string("/metrics")}) {
        const auto reply = m_client->Get(path);
        QVERIFY(reply);
        // With the probe's kill switch off, 404 is the regular answer of its path, so both codes
        // pass. A 400 or 500 would mean that the route did not do its reading.
        QVERIFY2(reply->status == 200 || reply->status == 404, path.c_str());
    }
    // The whole object is compared, so a change in whichever field shows, not just one in the last
    // contact.
    QCOMPARE(jsonOf(m_client->Get("/admin/probes/" + segment(code))), before);
}

void TestProviderApi::loadedLatencyReport()
{
    // The download phase did not run: the document has no download keys, the row no download.
    const QString code = newCode();
    // The idle and upload figures match each other: 195.25 less 11.26 is 183.99, sent as an
    // increase of 184.
    QCOMPARE(m_client
                 ->Post("/korvoview/loadedlatency/",
                     bodyOf({{"system_test_code", code}, {"destination", "192.0.2.1"},
                         {"port", 5061}, {"idle_rtt_median", 11.26}, {"idle_rtt_p90", 14.0},
                         {"idle_loss_ratio", 0.0}, {"upload_rtt_median", 195.25},
                         {"upload_rtt_p90", 207.0}, {"upload_loss_ratio", 0.01},
                         {"upload_latency_increase", 184.0}, {"upload_bandwidth_avg", 19.243}}),
                     "application/json")
                 ->status,
        200);
    QCOMPARE(jsonOf(m_client->Get("/admin/results?type=loadedlatency&code=" + segment(code)))
                 .value("items")
                 .toArray()
                 .size(),
        1);
    const QString reportId
        = jsonOf(m_client->Post("/korvoview/prequal/v1/probes/" + segment(code) + "/prequals"))
              .value("id")
              .toString();
    const QString html = QString::fromStdString(
        m_client
            ->Get("/en/network-test/prequal-tool/network-results/?locale=en&code=" + segment(code)
                + "&report=" + segment(reportId))
            ->body);
    QVERIFY(html.contains("Latency Under Load"));
    // Figures are shortened for reading: 11.26 becomes 11.3, the increase loses its decimal, and
    // 19.243 becomes 19.24.
    QVERIFY(html.contains("11.3 ms"));
    QVERIFY(html.contains("+184 ms at 19.24 Mbit/s"));
    QVERIFY(!html.contains("Downloading"));
}

// A report id the link makes up, or one of another probe, is answered as unknown, with a short
// page that shows nothing of the probe.
void TestProviderApi::unknownReport()
{
    const QString code = newCode();
    const QString other = newCode();
    // The probe needs a stored result, otherwise the page would have nothing to hold back and the
    // checks for code and table would mean little.
    QCOMPARE(m_client
                 ->Post("/korvoview/tcp/",
                     bodyOf({{"system_test_code", code}, {"destination", "192.0.2.1"},
                         {"port", 5060}, {"status", "SUCCESS"}}),
                     "application/json")
                 ->status,
        200);
    // An id that does exist, but for the other probe: it is valid by itself and wrong just in
    // combination with this code.
    const QString othersReport
        = jsonOf(m_client->Post("/korvoview/prequal/v1/probes/" + segment(other) + "/prequals"))
              .value("id")
              .toString();
    QVERIFY(!othersReport.isEmpty());
    const std::string page = "/en/network-test/prequal-tool/network-results/?code=" + segment(code);
    for (const QString &report : {QStringLiteral("made-up-0815"), othersReport}) {
        for (const char *locale : {"en", "de"}) {
            const auto reply
                = m_client->Get(page + "&locale=" + locale + "&report=" + segment(report));
            QVERIFY(reply);
            QCOMPARE(reply->status, 404);
            const QString html = QString::fromStdString(reply->body);
            // The status is the same in both languages; the sentence shows that the short page
            // follows the locale as the report does.
            QVERIFY(html.contains(QLatin1String(locale) == QLatin1String("de")
                    ? QStringLiteral("Dieser Bericht ist hier nicht bekannt.")
                    : QStringLiteral("This report is not known here.")));
            QVERIFY(!html.contains(code));
            QVERIFY(!html.contains("<table"));
        }
    }
    // Without a report id the same code gives its page, so the 404 above came from the id.
    QCOMPARE(m_client->Get(page)->status, 200);
}

void TestProviderApi::translatedValues_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QJsonObject>("document");
    QTest::addColumn<QStringList>("shown"); // on the German page
    QTest::addColumn<QStringList>("raw"); // never on the German page

    // The fragments in "shown" begin with the label and its closing tag, which ties each
    // translated value to its row. Finding the word somewhere on the page would not be enough.
    QTest::newRow("DNS failed, no such name")
        << "dns"
        << QJsonObject {{"a_lookup_name", "sip.example"}, {"a_lookup_status", "FAILED"},
               {"srv_lookup_name", "_sip._udp.example"},
               {"srv_lookup_status", "Non existent domain"}}
        << QStringList {"A-Abfrage</span>fehlgeschlagen", "SRV-Abfrage</span>Name existiert nicht",
               "endete mit „fehlgeschlagen“"}
        << QStringList {"FAILED", "Non existent domain"};
    QTest::newRow("DNS timed out")
        << "dns" << QJsonObject {{"a_lookup_name", "sip.example"}, {"a_lookup_status", "TIMEOUT"}}
        << QStringList {"A-Abfrage</span>keine Antwort in der Frist"} << QStringList {"TIMEOUT"};
    QTest::newRow("DNS answered") << "dns"
                                  << QJsonObject {{"a_lookup_name", "sip.example"},
                                         {"a_lookup_status", "SUCCESS"}}
                                  << QStringList {"A-Abfrage</span>erfolgreich"}
                                  << QStringList {"SUCCESS"};
    QTest::newRow("TCP connected")
        << "tcp"
        << QJsonObject {{"destination", "192.0.2.1"}, {"port", 5060}, {"status", "SUCCESS"}}
        << QStringList {"Verbindung</span>erfolgreich"} << QStringList {"SUCCESS"};
    QTest::newRow("TCP failed without a reason")
        << "tcp" << QJsonObject {{"destination", "192.0.2.1"}, {"port", 5060}, {"status", "ERROR"}}
        << QStringList {"Verbindung</span>fehlgeschlagen", "endete mit „fehlgeschlagen“"}
        << QStringList {"ERROR"};
    // The fragment ends with the opening bracket of the next tag, so nothing may follow the words
    // within that element.
    QTest::newRow("gateway not found")
        << "netinfo"
        << QJsonObject {{"local_ip", "192.168.1.23"}, {"local_mac", "3c:22:fb:01:02:03"},
               {"gateway_ip", "error"}, {"gateway_mac", "error"}}
        << QStringList {"Gateway</span>nicht ermittelt<"} << QStringList {"error"};
}

void TestProviderApi::translatedValues()
{
    QFETCH(QString, type);
    QFETCH(QJsonObject, document);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, raw);

    const QString code = newCode();
    // Added to the document itself, so the comparison with the stored document at the end covers
    // the code as well.
    document.insert("system_test_code", code);
    QCOMPARE(
        m_client
            ->Post("/korvoview/" + type.toStdString() + "/", bodyOf(document), "application/json")
            ->status,
        200);
    const QString html = QString::fromStdString(
        m_client
            ->Get("/de/network-test/prequal-tool/network-results/?locale=de&code=" + segment(code))
            ->body);
    QVERIFY(html.contains("<html lang=\"de\">"));
    for (const QString &words : shown)
        QVERIFY2(html.contains(words), qPrintable(words));
    // The page's own words only: the style sheet and markup are no reader's text.
    const QString text = html.mid(html.indexOf("<body>"));
    for (const QString &value : raw) {
        // A raw value counts as visible text when it directly follows a tag or stands before a
        // tag, a space or a full stop. For "FAILED" that finds >FAILED and FAILED<, while a quoted
        // attribute value of the same name is let through.
        QVERIFY2(!text.contains(QLatin1Char('>') + value)
                && !text.contains(value + QLatin1Char('<')) && !text.contains(value + ' ')
                && !text.contains(value + '.'),
            qPrintable(value));
    }
    // The stored document keeps its values.
    const QJsonObject stored = jsonOf(m_client->Get("/admin/results?code=" + segment(code)))
                                   .value("items")
                                   .toArray()
                                   .at(0)
                                   .toObject()
                                   .value("document")
                                   .toObject();
    // Goes through the keys that were sent, so translation for the page must not have touched the
    // stored values.
    for (auto it = document.constBegin(); it != document.constEnd(); ++it)
        QCOMPARE(stored.value(it.key()), it.value());
}

// A run that reached nothing shows why in the verdict's words where the verdict rates the test,
// in the failure word's own words where it does not, and none of the zeros it measured.
void TestProviderApi::failedRunsInWords()
{
    const QString code = newCode();
    // The document is taken by value, because the code is inserted into it before posting.
    const auto post = [this, &code](const char *type, QJsonObject document) {
        document.insert("system_test_code", code);
        const auto reply = m_client->Post(
            std::string("/korvoview/") + type + "/", bodyOf(document), "application/json");
        return reply ? reply->status : -1;
    };
    // The document names no port; the one in the expected sentence is supplied by the provider.
    QCOMPARE(post("udpstream",
                 {{"destination", "192.0.2.1"}, {"channel_count", 1}, {"failure", "no_answer"}}),
        200);
    // A ping without an answer has nothing to time, so its zeros are placeholders. Shown as 0 ms
    // they would read like an excellent result.
    QCOMPARE(post("icmpping",
                 {{"destination", "192.0.2.1"}, {"transmitted_count", 10}, {"received_count", 0},
                     {"loss_ratio", 1}, {"rtt_min", 0}, {"rtt_avg", 0}, {"rtt_max", 0},
                     {"failure", "unreachable"}}),
        200);
    const QString html = QString::fromStdString(
        m_client
            ->Get("/en/network-test/prequal-tool/network-results/?locale=en&code=" + segment(code))
            ->body);
    QVERIFY(html.contains("<span>Result</span>The UDP stream test server did not answer on UDP "
                          "10011"));
    QVERIFY(html.contains("<span>Result</span>the server could not be reached"));
    QVERIFY(!html.contains("0 ms"));
    // The channel count was sent with the failed stream, but its row is left out as well.
    QVERIFY(!html.contains("<span>Channels</span>"));
    QVERIFY(html.contains("Needs attention: ICMP Ping, UDP Stream"));
}

// The operator's zone on every time of the page, named in the footer; a zone that does not
// exist keeps the server from starting.
void TestProviderApi::timeZone()
{
    // A fixed offset from UTC, so the expected hour does not depend on daylight saving: 10:00 UTC
    // becomes 12:00.
    ProviderProcess provider({QStringLiteral("--time-zone"), QStringLiteral("UTC+02:00")});
    QVERIFY(provider.start());
    auto client = provider.client();
    const QString code = newCode();
    QCOMPARE(
        client
            ->Post("/korvoview/tcp/",
                bodyOf({{"system_test_code", code}, {"destination", "192.0.2.1"}, {"port", 5060},
                    {"status", "SUCCESS"}, {"timestamp", "2030-05-01T10:00:00Z"}}),
                "application/json")
            ->status,
        200);
    const std::string page = "/en/network-test/prequal-tool/network-results/?code=" + segment(code);
    const QString html = QString::fromStdString(client->Get(page)->body);
    QVERIFY(html.contains("2030-05-01 12:00:00"));
    QVERIFY(!html.contains("2030-05-01 10:00:00"));
    QVERIFY(html.contains("Times are in UTC+02:00."));
    // The shared provider runs without the option and is the counterpart. It has not seen this
    // code, but its page carries the footer all the same. The full stop matters: "UTC" alone would
    // also match the other zone's name.
    QVERIFY(QString::fromStdString(m_client->Get(page)->body).contains("Times are in UTC."));

    // Run directly, because the test needs the exit code and the error output of a program that is
    // meant to end by itself. The database in memory and port 0, which lets the system choose a
    // free one, keep it clear of files and other servers.
    QProcess refused;
    refused.start(TestSupport::binPath(QStringLiteral("pelm-provider")),
        {QStringLiteral("--db"), QStringLiteral(":memory:"), QStringLiteral("--port"),
            QStringLiteral("0"), QStringLiteral("--time-zone"), QStringLiteral("Mars/Olympus")});
    // If the program accepted the zone and kept serving, this would time out and fail; leaving the
    // test then ends the process with its QProcess object.
    QVERIFY(refused.waitForFinished(5000));
    QCOMPARE(refused.exitCode(), 1);
    QVERIFY(refused.readAllStandardError().contains("--time-zone: no zone Mars/Olympus"));
}

void TestProviderApi::faultInjection()
{
    ProviderProcess provider;
    QVERIFY(provider.start());
    auto client = provider.client();
    // Returns the id of the new fault, which is above zero, or -1 when it was not accepted.
    const auto addFault = [&client](const QJsonObject &fault) {
        const auto reply = client->Post("/admin/faults", bodyOf(fault), "application/json");
        return reply && reply->status == 201 ? jsonOf(reply).value("id").toInt() : -1;
    };
    // Reads the counter of the first fault in the list, so it is meant for one fault at a time. -1
    // says that the list is empty.
    const auto remaining = [&client]() {
        const QJsonArray faults = jsonOf(client->Get("/admin/faults")).value("items").toArray();
        return faults.isEmpty() ? -1 : faults.at(0).toObject().value("remaining").toInt();
    };

    // A status for the next two requests under a prefix, and only there.
    QVERIFY(addFault({{"pathPrefix", "/korvoview/v2/"}, {"status", 503}, {"count", 2}}) > 0);
    QCOMPARE(remaining(), 2);
    const auto first = client->Get("/korvoview/v2/health");
    QCOMPARE(first->status, 503);
    QVERIFY(isOneLineJsonError(first));
    // Outside the prefix the normal 404 is given and the counter does not move. In sequence it
    // reads 2, then 1 after the first health request, still 1 after this one, and the second hit
    // removes the fault. Asking for the counter goes through the admin API and uses up nothing.
    QCOMPARE(client->Get("/pelkillswitch/killall")->status, 404);
    QCOMPARE(remaining(), 1);
    QCOMPARE(client->Get("/korvoview/v2/targets")->status, 503);
    QCOMPARE(remaining(), -1);
    QCOMPARE(client->Get("/korvoview/v2/health")->status, 200);

    // A delay alone keeps the normal answer.
    QVERIFY(addFault({{"pathPrefix", "/pelkillswitch/"}, {"delayMs", 400}, {"count", 1}}) > 0);
    QElapsedTimer elapsed;
    elapsed.start();
    QCOMPARE(client->Get("/pelkillswitch/killall")->status, 404);
    QVERIFY2(elapsed.elapsed() >= 400, qPrintable(QString::number(elapsed.elapsed())));
    // The second, quick answer shows that the delay was spent on one request.
    elapsed.restart();
    QCOMPARE(client->Get("/pelkillswitch/killall")->status, 404);
    QVERIFY(elapsed.elapsed() < 400);

    // Without a count the fault stays until removed; it never reaches the admin API.
    const int lasting = addFault({{"pathPrefix", "/"}, {"status", 500}});
    QVERIFY(lasting > 0);
    for (int i = 0; i < 3; ++i)
        QCOMPARE(client->Post("/korvoview/tcp/", "{}", "application/json")->status, 500);
    // Three posts were hit, and reading the list does not add to the count. The earlier faults are
    // used up and gone, which makes this one the first entry.
    const QJsonObject listed
        = jsonOf(client->Get("/admin/faults")).value("items").toArray().at(0).toObject();
    QCOMPARE(listed.value("hits").toInt(), 3);
    QVERIFY(listed.value("remaining").isNull());
    QCOMPARE(client->Delete("/admin/faults/" + std::to_string(lasting))->status, 200);
    // Deleting it again gives 404, since the id no longer exists.
    QCOMPARE(client->Delete("/admin/faults/" + std::to_string(lasting))->status, 404);
    // The very request that got 500 three times now succeeds, so the error came from the fault and
    // not from the empty document.
    QCOMPARE(client->Post("/korvoview/tcp/", "{}", "application/json")->status, 200);

    QVERIFY(addFault({{"pathPrefix", "/korvoview/"}, {"status", 502}}) > 0);
    // Without an id the whole list is cleared.
    QCOMPARE(client->Delete("/admin/faults")->status, 200);
    QCOMPARE(client->Get("/korvoview/v2/health")->status, 200);
}

void TestProviderApi::targets()
{
    // Deletes its files when the test ends, so it has to outlive the providers that read them.
    QTemporaryDir dir;
    const QByteArray list
        = R"([{"name":"Frankfurt","ip":"192.0.2.10"},{"name":"Paris","ip":"192.0.2.20"}])";
    const QString plain = dir.filePath(QStringLiteral("targets.json"));
    const QString wrapped = dir.filePath(QStringLiteral("wrapped.json"));
    QVERIFY(writeFile(plain, list));
    // The same list inside an object under "items", the form in which the provider itself answers.
    // Both files must lead to the same reply.
    QVERIFY(writeFile(wrapped, "{\"items\": " + list + "}"));
    for (const QString &file : {plain, wrapped}) {
        // Created inside the loop, so the first provider has ended before the next one starts with
        // the other file.
        ProviderProcess provider({QStringLiteral("--targets"), file});
        QVERIFY(provider.start());
        const QJsonObject reply = jsonOf(provider.client()->Get("/korvoview/v2/targets"));
        QCOMPARE(reply.value("items").toArray(), QJsonDocument::fromJson(list).array());
    }
    // Without the option the path still exists and answers with an empty list.
    ProviderProcess none;
    QVERIFY(none.start());
    QCOMPARE(
        jsonOf(none.client()->Get("/korvoview/v2/targets")).value("items").toArray(), QJsonArray());
}

// Gives the tests an application object without a GUI, so they run where there is no display. The
// generated code is included below because the class with Q_OBJECT is defined in a source file,
// not in a header.
QTEST_GUILESS_MAIN(TestProviderApi)
#include "tst_providerapi.moc"
