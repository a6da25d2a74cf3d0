#include "pelm.h"
#include "resultoutbox.h"

#include "localprovider.h"
#include "networktimeouts.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <httplib.h>

// What a provider can count on while its service misbehaves: requests posted through
// pelm-provider's admin interface, results refused with 401 for a while, acknowledgements
// answered 503, an ingest slower than the agent waits, and a hibernation in the middle. Every
// request ends in exactly one stored result or in "ERROR", and no result is stored twice.
class TestDeliveryProvider final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void everyRequestEndsOnce();

private:
    QJsonArray storedResults();
    QString postRequest(const QString &type, const QString &arguments);

    QTemporaryDir m_dir;
    LocalProvider m_provider {m_dir.filePath(QStringLiteral("provider.sqlite"))};
    QString m_systemCode;
};

void TestDeliveryProvider::initTestCase()
{
    QVERIFY(m_provider.start());
    m_systemCode = QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QJsonArray TestDeliveryProvider::storedResults()
{
    const std::string path = "/admin/results?limit=1000&code=" + m_systemCode.toStdString();
    const auto reply = m_provider.client().Get(path.c_str());
    if (!reply)
        return QJsonArray();
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(reply->body));
    return document.isArray() ? document.array()
                              : document.object().value(QStringLiteral("items")).toArray();
}

QString TestDeliveryProvider::postRequest(const QString &type, const QString &arguments)
{
    return m_provider
        .adminPost("/admin/probes/" + m_systemCode.toStdString() + "/requests",
            {{QStringLiteral("request"), type}, {QStringLiteral("arguments"), arguments}})
        .value(QStringLiteral("id"))
        .toString();
}

void TestDeliveryProvider::everyRequestEndsOnce()
{
    if (!QFile::exists(QStringLiteral("/usr/bin/ping")))
        QSKIP("iputils ping is not installed");
    // The agent's limits a tenth as long, so that the slow ingest outlasts its wait.
    NetworkTimeouts::setScale(0.1);
    QTcpServer open;
    QVERIFY(open.listen(QHostAddress::LocalHost));
    const QString tcp = QStringLiteral("127.0.0.1 %1").arg(open.serverPort());

    QTemporaryDir home;
    QSettings settings(home.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("system_test_code"), m_systemCode);
    Pelm pelm(&settings, nullptr);
    QSignalSpy hibernation(&pelm, &Pelm::hibernationStatusChanged);
    QVERIFY(pelm.init());
    QTRY_VERIFY(!hibernation.isEmpty() && !hibernation.last().first().toBool());

    // Faults first, then the first round of requests.
    QVERIFY(!m_provider
                 .adminPost("/admin/faults",
                     {{QStringLiteral("pathPrefix"), QStringLiteral("/korvoview/tcp/")},
                         {QStringLiteral("status"), 401}, {QStringLiteral("count"), 2}})
                 .isEmpty());
    QVERIFY(!m_provider
                 .adminPost("/admin/faults",
                     {{QStringLiteral("pathPrefix"),
                          QStringLiteral("/korvoview/v2/probes/%1/requests/").arg(m_systemCode)},
                         {QStringLiteral("status"), 503}, {QStringLiteral("count"), 3}})
                 .isEmpty());
    QVERIFY(!m_provider
                 .adminPost("/admin/faults",
                     {{QStringLiteral("pathPrefix"), QStringLiteral("/korvoview/netinfo/")},
                         {QStringLiteral("delayMs"), 4500}, {QStringLiteral("count"), 1}})
                 .isEmpty());
    QStringList ids;
    for (const QString &type : {QStringLiteral("TST_TCP"), QStringLiteral("TST_NETINFO")})
        ids << postRequest(type, type == QLatin1String("TST_TCP") ? tcp : QString());
    ids << postRequest(QStringLiteral("TST_TCP"), tcp);
    // A UDP ping to a closed port: a result that says it reached nothing.
    ids << postRequest(QStringLiteral("TST_UDPPING"), QStringLiteral("127.0.0.1 9"));

    // Done for the provider: a stored result, or "ERROR".
    const auto ended = [this](const QStringList &requests) {
        QSet<QString> withResult;
        for (const QJsonValue &item : storedResults()) {
            const QJsonObject stored = item.toObject();
            const QJsonObject document = stored.value(QStringLiteral("document")).isObject()
                ? stored.value(QStringLiteral("document")).toObject()
                : stored;
            withResult.insert(document.value(QStringLiteral("test_code")).toString());
        }
        return std::all_of(requests.cbegin(), requests.cend(), [&](const QString &id) {
            const QJsonObject r = m_provider.request(id);
            return withResult.contains(r.value(QStringLiteral("testCode")).toString())
                || r.value(QStringLiteral("executionState")) == QLatin1String("ERROR");
        });
    };
    // The timers' work, driven: a poll, and the outbox's next try.
    const auto drive = [&pelm] {
        QMetaObject::invokeMethod(&pelm, "checkControlChannelForNewRequests");
        if (pelm.resultOutbox())
            pelm.resultOutbox()->sendPending();
    };
    QTRY_VERIFY_WITH_TIMEOUT((drive(), ended(ids)), 40000);

    // Long pings, then a hibernation while they run and one waits behind them.
    QStringList pings;
    for (int i = 0; i < 7; ++i)
        pings << postRequest(QStringLiteral("TST_ICMPPING"), QStringLiteral("127.0.0.1"));
    ids += pings;
    drive();
    QTRY_VERIFY_WITH_TIMEOUT(pelm.runningTestsCost() == 6 && pelm.queuedTests().size() == 1, 10000);
    pelm.hibernate();
    QTRY_VERIFY(pelm.runningTests().isEmpty());
    pelm.wakeFromHibernation();

    QTRY_VERIFY_WITH_TIMEOUT((drive(), ended(ids)), 40000);
    // Settled: nothing of the agent's still under way would add a result.
    QTRY_VERIFY_WITH_TIMEOUT(
        (drive(), pelm.runningTests().isEmpty() && pelm.resultOutbox()->count() == 0), 20000);

    // The slow ingest's own answer comes last: the document it held arrived twice.
    QTRY_VERIFY_WITH_TIMEOUT(
        QString::fromUtf8(m_provider.output()).count(QStringLiteral("POST /korvoview/netinfo/ -> "))
            >= 2,
        10000);

    // Every staged fault was met.
    const auto faults = m_provider.client().Get("/admin/faults");
    QVERIFY(faults);
    QCOMPARE(QJsonDocument::fromJson(QByteArray::fromStdString(faults->body))
                 .object()
                 .value(QStringLiteral("items"))
                 .toArray()
                 .size(),
        0);

    // The table: per request, its state and how many results the provider holds for it.
    const QJsonArray results = storedResults();
    QMap<QString, int> resultsBySeries;
    QSet<QString> runCodes;
    for (const QJsonValue &item : results) {
        const QJsonObject stored = item.toObject();
        const QJsonObject document = stored.value(QStringLiteral("document")).isObject()
            ? stored.value(QStringLiteral("document")).toObject()
            : stored;
        ++resultsBySeries[document.value(QStringLiteral("test_code")).toString()];
        const QString runCode = document.value(QStringLiteral("run_code")).toString();
        QVERIFY2(!runCodes.contains(runCode), qPrintable(runCode));
        runCodes.insert(runCode);
    }
    int withResult = 0;
    int withError = 0;
    for (const QString &id : qAsConst(ids)) {
        const QJsonObject r = m_provider.request(id);
        const QString state = r.value(QStringLiteral("executionState")).toString();
        const int stored = resultsBySeries.value(r.value(QStringLiteral("testCode")).toString());
        qInfo().noquote() << QStringLiteral("%1 %2 %3 results")
                                 .arg(r.value(QStringLiteral("request")).toString(), -14)
                                 .arg(state, -12)
                                 .arg(stored);
        QVERIFY2(r.value(QStringLiteral("open")) == QJsonValue(false), qPrintable(id));
        QVERIFY2((stored == 1 && state == QLatin1String("ACKNOWLEDGED"))
                || (stored == 0 && state == QLatin1String("ERROR")),
            qPrintable(QStringLiteral("%1: %2 with %3 results").arg(id, state).arg(stored)));
        (stored == 1 ? withResult : withError)++;
    }
    // The pings killed by the hibernation (and the one flushed from the queue) end as ERROR.
    QCOMPARE(withError, pings.size());
    QCOMPARE(withResult, ids.size() - pings.size());
    pelm.killRunningTests();
    NetworkTimeouts::setScale(1);
}

QTEST_GUILESS_MAIN(TestDeliveryProvider)
#include "tst_delivery_provider.moc"
