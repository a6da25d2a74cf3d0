// Nothing is lost: with the provider stopped while the daemon's battery runs, every result
// arrives once the provider is back, also when the daemon was restarted in between.
#include "labagent.h"
#include "labnetwork.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const QStringList BATTERY {QStringLiteral("dns"), QStringLiteral("netinfo"),
    QStringLiteral("traceroute"), QStringLiteral("udpping"), QStringLiteral("udpstream")};

QMap<QString, QJsonObject> documentsBySeries(const QJsonArray &results)
{
    QMap<QString, QJsonObject> documents;
    for (const QJsonValue &item : results) {
        const QJsonObject document = item.toObject().value(QStringLiteral("document")).toObject();
        documents.insert(document.value(QStringLiteral("test_code")).toString(), document);
    }
    return documents;
}

// The result types home posted successfully, from the provider's log (which also covers a
// provider that is not running now).
QStringList postedResultTypes(const LabNetwork &lab)
{
    QStringList types;
    const QRegularExpression posted(QStringLiteral(" POST /korvoview/([a-z]+)/ -> 200$"));
    for (const QString &line : ProviderAdmin::requestLog(lab)) {
        const QRegularExpressionMatch match = posted.match(line);
        if (match.hasMatch() && BATTERY.contains(match.captured(1)))
            types << match.captured(1);
    }
    return types;
}

} // namespace

class TestE2eOutbox final : public QObject
{
    Q_OBJECT

private slots:
    void resultsWaitForTheProvider_data();
    void resultsWaitForTheProvider();
};

void TestE2eOutbox::resultsWaitForTheProvider_data()
{
    QTest::addColumn<bool>("restartAgent");
    // The provider is back before the agent's next poll (30 s after it woke) and before its
    // next kill-switch check (60 s), which would otherwise put it to sleep for a random while.
    QTest::newRow("provider back, agent running") << false;
    // The daemon ends while its results wait, and starts again once the provider is back.
    QTest::newRow("agent restarted in between") << true;
}

void TestE2eOutbox::resultsWaitForTheProvider()
{
    QFETCH(bool, restartAgent);
    LabNetwork lab(QStringLiteral("ob"), restartAgent ? 95 : 94);
    QVERIFY2(lab.up(), lab.lastOutput().constData());
    QTemporaryDir home;
    LabAgent agent(lab, home.path());
    const QString code = agent.systemCode();
    QVERIFY(agent.start());

    // Once the agent has its destinations, the battery is on its way: the provider goes.
    QTRY_VERIFY_WITH_TIMEOUT(ProviderAdmin::requestLog(lab)
                                 .join(QLatin1Char('\n'))
                                 .contains(QStringLiteral("GET /korvoview/v2/targets -> 200")),
        20000);
    QVERIFY(lab.service(QStringLiteral("provider"), QStringLiteral("stop")));
    // A result that was quicker than the stop has arrived already.
    const QStringList before = postedResultTypes(lab);

    // Every other result of the battery waits in the outbox.
    QList<QJsonObject> waiting;
    QTRY_VERIFY_WITH_TIMEOUT(
        (waiting = agent.outbox()).size() + before.size() == BATTERY.size(), 60000);
    QMap<QString, QJsonObject> kept;
    for (const QJsonObject &document : waiting)
        kept.insert(document.value(QStringLiteral("test_code")).toString(), document);
    QCOMPARE(kept.size(), waiting.size());

    if (restartAgent)
        agent.stop();
    QVERIFY(lab.service(QStringLiteral("provider"), QStringLiteral("start")));
    if (restartAgent)
        QVERIFY(agent.start());

    // Each waiting result arrives once, as it was kept.
    QTRY_VERIFY_WITH_TIMEOUT(agent.outbox().isEmpty(), 60000);
    QJsonArray results;
    const auto allArrived = [&] {
        results = ProviderAdmin::results(lab, code);
        const QMap<QString, QJsonObject> arrived = documentsBySeries(results);
        for (auto it = kept.cbegin(); it != kept.cend(); ++it) {
            if (!arrived.contains(it.key()))
                return false;
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(allArrived(), 30000);
    const QMap<QString, QJsonObject> arrived = documentsBySeries(results);
    for (auto it = kept.cbegin(); it != kept.cend(); ++it)
        QCOMPARE(arrived.value(it.key()), it.value());
    QMap<QString, int> copies;
    QMap<QString, QString> documentTypes;
    for (const QJsonValue &item : results) {
        const QString series = item.toObject()
                                   .value(QStringLiteral("document"))
                                   .toObject()
                                   .value(QStringLiteral("test_code"))
                                   .toString();
        ++copies[series];
        documentTypes.insert(series, item.toObject().value(QStringLiteral("type")).toString());
    }
    for (auto it = copies.cbegin(); it != copies.cend(); ++it)
        QVERIFY2(it.value() == 1,
            qPrintable(QStringLiteral("%1 arrived %2 times").arg(it.key()).arg(it.value())));
    // With those that came before the stop, the first battery is complete (a restarted agent
    // runs a second one, whose results may come on top).
    QStringList firstBattery = before;
    for (const QJsonObject &document : kept)
        firstBattery << documentTypes.value(document.value(QStringLiteral("test_code")).toString());
    firstBattery.sort();
    qInfo("TRUTH nothing lost (%s): staged the provider down during the battery, %d results waited "
          "in the "
          "outbox, %d arrived before the stop; the provider now holds the whole battery: %s",
        qPrintable(QTest::currentDataTag()), int(kept.size()), int(before.size()),
        qPrintable(firstBattery.join(QStringLiteral(", "))));
    QCOMPARE(firstBattery, BATTERY);
    QVERIFY2(agent.isRunning(), agent.output().right(4000).constData());
}

PELM_LAB_TEST_MAIN(TestE2eOutbox, QStringLiteral("curl"), QStringLiteral("traceroute"))
#include "tst_e2e_outbox.moc"
