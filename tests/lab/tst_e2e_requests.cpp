// Requests that the provider posts for the daemon through its admin interface: one that runs
// at once, and a scheduled one that stops when it is cancelled. The daemon polls every 30 s,
// so this takes about two minutes.
#include "labagent.h"
#include "labnetwork.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Picks one series out of all that the system code has delivered, the battery's results included.
// Items are returned whole, because the type stands beside the document and not in it; no match
// gives an empty array, which lets callers poll on the size.
QJsonArray resultsOfSeries(
    const LabNetwork &lab, const QString &systemCode, const QString &testCode)
{
    QJsonArray found;
    for (const QJsonValue &item : ProviderAdmin::results(lab, systemCode)) {
        if (item.toObject()
                .value(QStringLiteral("document"))
                .toObject()
                .value(QStringLiteral("test_code"))
                .toString()
            == testCode)
            found.append(item);
    }
    return found;
}

// Returns the provider's view of the new request. A failed call or a reply that is not JSON gives
// an empty object, whose "open" reads as false, so the callers' check of that key catches it.
QJsonObject post(const LabNetwork &lab, const QString &systemCode, const QJsonObject &request)
{
    const LabNetwork::Run run = lab.provider(QStringLiteral("POST"),
        QStringLiteral("/admin/probes/%1/requests").arg(systemCode),
        QJsonDocument(request).toJson(QJsonDocument::Compact));
    return QJsonDocument::fromJson(run.out).object();
}

// The states are kept in the order listed. A request can gather several, so callers look for one
// among them instead of comparing the whole list.
QStringList acknowledgements(const QJsonObject &request)
{
    QStringList states;
    for (const QJsonValue &ack : request.value(QStringLiteral("acknowledgements")).toArray())
        states << ack.toObject().value(QStringLiteral("executionState")).toString();
    return states;
}

} // namespace

// Both requests share one slot and one daemon, so they are picked up by the same poll and the long
// wait for it is paid once.
class TestE2eRequests final : public QObject
{
    Q_OBJECT

private slots:
    void postedRequestsRunAndACancelledOneStops();
};

void TestE2eRequests::postedRequestsRunAndACancelledOneStops()
{
    LabNetwork lab(QStringLiteral("rq"), 93);
    QVERIFY2(lab.up(), lab.lastOutput().constData());
    QTemporaryDir home;
    LabAgent agent(lab, home.path());
    // The code is available before the daemon runs, which lets the requests be posted under it
    // ahead of the start.
    const QString code = agent.systemCode();

    // The test chooses the series itself, so it can tell the results of its own requests from
    // those of the battery.
    const QString tcpSeries = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString pingSeries = QUuid::createUuid().toString(QUuid::WithoutBraces);
    // The bandwidth server's TCP port accepts connections; the echo server also listens on 69,
    // which keeps these pings apart from the battery's (5061).
    const QJsonObject now = post(lab, code,
        {{QStringLiteral("id"), QStringLiteral("tcp-now")},
            {QStringLiteral("request"), QStringLiteral("TST_TCP")},
            {QStringLiteral("arguments"), lab.server() + QStringLiteral(" 5970")},
            {QStringLiteral("requestType"), QStringLiteral("IMMEDIATE")},
            {QStringLiteral("testCode"), tcpSeries}});
    QCOMPARE(now.value(QStringLiteral("open")).toBool(), true);
    const QJsonObject every = post(lab, code,
        {{QStringLiteral("id"), QStringLiteral("ping-every-30s")},
            {QStringLiteral("request"), QStringLiteral("TST_UDPPING")},
            {QStringLiteral("arguments"), lab.server() + QStringLiteral(" 69")},
            {QStringLiteral("requestType"), QStringLiteral("SCHEDULED")},
            {QStringLiteral("period"), 30}, {QStringLiteral("testCode"), pingSeries}});
    QCOMPARE(every.value(QStringLiteral("open")).toBool(), true);
    // Started only after both requests are known to be open, so the first poll already finds them.
    QVERIFY(agent.start());

    // The first poll comes 30 s after the wake-up; both requests run then.
    QJsonArray tcp;
    // Exactly one result is expected of an immediate request. The 90 s cover the 30 s until the
    // first poll, the run and the delivery.
    QTRY_VERIFY_WITH_TIMEOUT((tcp = resultsOfSeries(lab, code, tcpSeries)).size() == 1, 90000);
    const QJsonObject tcpResult = tcp.at(0).toObject().value(QStringLiteral("document")).toObject();
    qInfo("TRUTH admin request: staged TST_TCP %s 5970 (open port), agent status %s",
        qPrintable(lab.server()), qPrintable(tcpResult.value(QStringLiteral("status")).toString()));
    QCOMPARE(tcp.at(0).toObject().value(QStringLiteral("type")).toString(), QStringLiteral("tcp"));
    QCOMPARE(tcpResult.value(QStringLiteral("status")).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(tcpResult.value(QStringLiteral("destination")).toString(), lab.server());
    QCOMPARE(tcpResult.value(QStringLiteral("port")).toInt(), 5970);
    QCOMPARE(tcpResult.value(QStringLiteral("destination_name")).toString(),
        QStringLiteral("lab-server"));
    // requests of the control channel run at priority 4
    QCOMPARE(tcpResult.value(QStringLiteral("test_stats"))
                 .toObject()
                 .value(QStringLiteral("priority"))
                 .toInt(),
        4);
    // Read only after the result has arrived, by which time the request must be closed and
    // acknowledged.
    const QJsonObject tcpRequest
        = ProviderAdmin::get(lab, QStringLiteral("/admin/requests/tcp-now"));
    QCOMPARE(tcpRequest.value(QStringLiteral("open")).toBool(), false);
    QVERIFY2(acknowledgements(tcpRequest).contains(QStringLiteral("ACKNOWLEDGED")),
        qPrintable(acknowledgements(tcpRequest).join(QLatin1Char(' '))));

    // At least one, not exactly one, since the schedule may have run again between two tries.
    QTRY_VERIFY_WITH_TIMEOUT(resultsOfSeries(lab, code, pingSeries).size() >= 1, 60000);
    const QJsonObject pingResult = resultsOfSeries(lab, code, pingSeries)
                                       .at(0)
                                       .toObject()
                                       .value(QStringLiteral("document"))
                                       .toObject();
    QCOMPARE(pingResult.value(QStringLiteral("port")).toInt(), 69);
    QCOMPARE(pingResult.value(QStringLiteral("received_count")).toInt(), 250);
    // The scheduled request stays pending between its runs, unlike the immediate one, which is
    // closed by its run.
    QVERIFY(
        acknowledgements(ProviderAdmin::get(lab, QStringLiteral("/admin/requests/ping-every-30s")))
            .contains(QStringLiteral("PENDING")));

    // Cancelled, it leaves the next poll and the agent confirms the stop.
    QCOMPARE(lab.provider(
                    QStringLiteral("POST"), QStringLiteral("/admin/requests/ping-every-30s/cancel"))
                 .exitCode,
        0);
    QJsonObject cancelled;
    QTRY_VERIFY_WITH_TIMEOUT(
        !(cancelled = ProviderAdmin::get(lab, QStringLiteral("/admin/requests/ping-every-30s")))
             .value(QStringLiteral("open"))
             .toBool(),
        60000);
    // A request that is no longer open may have ended in another way; the state tells that it was
    // the cancellation.
    QCOMPARE(
        cancelled.value(QStringLiteral("executionState")).toString(), QStringLiteral("CANCELLED"));
    const QDateTime stoppedAt = QDateTime::fromString(
        cancelled.value(QStringLiteral("closedAt")).toString(), Qt::ISODate);
    // The time is the reference for the check below, which would mean nothing with an invalid one.
    QVERIFY(stoppedAt.isValid());
    // A run that had started before the stop may still end and report (a UDP ping takes about
    // five seconds); none may end later, for longer than a period.
    const auto lastRunEnded = [&] {
        // Takes the latest timestamp whatever order the results come in: 12:01:05 and 12:00:35
        // give 12:01:05.
        QDateTime last;
        for (const QJsonValue &item : resultsOfSeries(lab, code, pingSeries)) {
            const QDateTime ended = QDateTime::fromString(item.toObject()
                                                              .value(QStringLiteral("document"))
                                                              .toObject()
                                                              .value(QStringLiteral("timestamp"))
                                                              .toString(),
                Qt::ISODate);
            last = qMax(last, ended);
        }
        return last;
    };
    // The 7 s are the five of a ping plus two of margin, and 45 s is longer than a period and a
    // ping together. With the stop at 12:01:10, a run ending at 12:01:15 is accepted; a schedule
    // still alive would report again by about 12:01:45, inside the window, and fail.
    const bool stopped
        = keepsHolding([&] { return lastRunEnded() <= stoppedAt.addSecs(7); }, 45000);
    const int runs = resultsOfSeries(lab, code, pingSeries).size();
    qInfo("TRUTH cancelled request: staged a 30 s schedule cancelled after its first run, agent "
          "ran it %d "
          "times, the last ending %lld s after the stop was confirmed, then no more for 45 s",
        runs, stoppedAt.secsTo(lastRunEnded()));
    QVERIFY2(stopped, qPrintable(lastRunEnded().toString(Qt::ISODate)));
    // Poll and period are both 30 s, so the limit leaves room for two runs beyond the one that
    // prompted the cancellation.
    QVERIFY2(runs <= 3, qPrintable(QString::number(runs)));
    // A daemon that had died would also have stopped pinging, so it must still be running.
    QVERIFY2(agent.isRunning(), agent.output().right(4000).constData());
}

// The daemon runs its battery here as well, hence traceroute besides the curl that the admin calls
// need.
PELM_LAB_TEST_MAIN(TestE2eRequests, QStringLiteral("curl"), QStringLiteral("traceroute"))
#include "tst_e2e_requests.moc"
