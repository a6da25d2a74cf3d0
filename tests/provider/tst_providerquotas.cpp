#include "postgrescluster.h"
#include "providerprocess.h"

#include <QJsonArray>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <cmath>

namespace {

QString newCode()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

// A client behind the balancer that the provider trusts (the test itself).
httplib::Headers from(const char *source)
{
    return {{"X-Forwarded-For", source}};
}

int post(httplib::Client &client, const std::string &path, const std::string &body,
    const char *source = "198.51.100.1", std::string *retryAfter = nullptr)
{
    const auto reply = call(client, "POST", path, body, from(source));
    if (!reply)
        return -1;
    if (retryAfter)
        *retryAfter = reply->get_header_value("Retry-After");
    return reply->status;
}

} // namespace

// What one source may add to the store: new system codes and reports at a rate, and nothing
// once the store is full.
class TestProviderQuotas final : public QObject
{
    Q_OBJECT

private slots:
    void newSystemCodesPerSource_data();
    void newSystemCodesPerSource();
    void prequalsPerSource();
    void storeLimit();
};

void TestProviderQuotas::newSystemCodesPerSource_data()
{
    QTest::addColumn<QString>("route");
    QTest::newRow("poll") << "poll";
    QTest::newRow("result") << "result";
    QTest::newRow("mapping") << "mapping";
    QTest::newRow("pre-qualification") << "prequal";
}

// Every route by which a system code reaches the store (and the admin pages) counts.
void TestProviderQuotas::newSystemCodesPerSource()
{
    QFETCH(QString, route);
    ProviderProcess provider({QStringLiteral("--new-probes-per-hour"), QStringLiteral("3"),
        QStringLiteral("--prequals-per-hour"), QStringLiteral("0"),
        QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1")});
    QVERIFY(provider.start());
    auto client = provider.client();
    const auto reach = [&](const QString &code, const char *source, std::string *retry) {
        const std::string document = bodyOf({{"system_test_code", code}});
        if (route == QLatin1String("poll")) {
            const auto reply = client->Get(
                "/korvoview/v2/probes/" + code.toStdString() + "/requests", from(source));
            if (retry && reply)
                *retry = reply->get_header_value("Retry-After");
            return reply ? reply->status : -1;
        }
        if (route == QLatin1String("result"))
            return post(*client, "/korvoview/tcp/", document, source, retry);
        if (route == QLatin1String("mapping"))
            return post(*client, "/korvoview/syscodehashmap/", document, source, retry);
        return post(*client, "/korvoview/prequal/v1/probes/" + code.toStdString() + "/prequals",
            std::string(), source, retry);
    };
    const QString known = newCode();
    QCOMPARE(reach(known, "198.51.100.1", nullptr), 200);
    QCOMPARE(reach(newCode(), "198.51.100.1", nullptr), 200);
    QCOMPARE(reach(newCode(), "198.51.100.1", nullptr), 200);
    std::string retryAfter;
    const QString refused = newCode();
    QCOMPARE(reach(refused, "198.51.100.1", &retryAfter), 429);
    QCOMPARE(retryAfter, std::string("1200"));
    // The refused code was not stored; the known ones go on, and so does another source.
    QCOMPARE(client->Get("/admin/probes/" + refused.toStdString())->status, 404);
    QCOMPARE(reach(known, "198.51.100.1", nullptr), 200);
    QCOMPARE(reach(refused, "198.51.100.2", nullptr), 200);
    QCOMPARE(reach(refused, "198.51.100.1", nullptr), 200);
    QCOMPARE(metric(*client, R"(pelm_provider_refused_total{reason="new_probe_rate"})"), 1.0);
    QCOMPARE(jsonOf(client->Get("/admin/probes")).value("items").toArray().size(), 4);
}

void TestProviderQuotas::prequalsPerSource()
{
    ProviderProcess provider({QStringLiteral("--prequals-per-hour"), QStringLiteral("2"),
        QStringLiteral("--trusted-proxy"), QStringLiteral("127.0.0.1")});
    QVERIFY(provider.start());
    auto client = provider.client();
    const std::string path
        = "/korvoview/prequal/v1/probes/" + newCode().toStdString() + "/prequals";
    QCOMPARE(post(*client, path, std::string()), 200);
    QCOMPARE(post(*client, path, std::string()), 200);
    std::string retryAfter;
    QCOMPARE(post(*client, path, std::string(), "198.51.100.1", &retryAfter), 429);
    QCOMPARE(retryAfter, std::string("1800"));
    QCOMPARE(post(*client, path, std::string(), "198.51.100.9"), 200);
    QCOMPARE(metric(*client, R"(pelm_provider_refused_total{reason="prequal_rate"})"), 1.0);
}

// Past its limit the store takes no more results, mappings or reports, with a 507 that a probe
// keeps its result for; what only reads or steers goes on.
void TestProviderQuotas::storeLimit()
{
    QTemporaryDir dir;
    const QStringList database {QStringLiteral("--db"),
        providerTestsUsePostgres() ? PostgresCluster::shared().createDatabase()
                                   : dir.filePath(QStringLiteral("provider.sqlite"))};
    // An empty store's size depends on the database: the limit is set a little above it.
    double emptyBytes = -1;
    {
        ProviderProcess empty(database);
        QVERIFY(empty.start());
        emptyBytes = metric(*empty.client(), "pelm_provider_store_bytes");
    }
    QVERIFY(emptyBytes > 0);
    const int limitMb = int(std::ceil(emptyBytes / (1024 * 1024))) + 1;
    ProviderProcess provider(
        database + QStringList {QStringLiteral("--store-limit-mb"), QString::number(limitMb)});
    QVERIFY(provider.start());
    auto client = provider.client();
    QCOMPARE(metric(*client, "pelm_provider_store_limit_bytes"), limitMb * 1024.0 * 1024.0);

    const QString code = newCode();
    // Random text, which no database compresses much.
    const auto result = [&code] {
        QByteArray noise(192 * 1024, Qt::Uninitialized);
        QRandomGenerator::global()->fillRange(
            reinterpret_cast<quint32 *>(noise.data()), noise.size() / 4);
        return bodyOf(
            {{"system_test_code", code}, {"noise", QString::fromLatin1(noise.toBase64())}});
    };
    int stored = 0;
    int status = 0;
    // The size is measured once a second: a few results may pass the limit before it shows.
    QTRY_VERIFY_WITH_TIMEOUT((status = post(*client, "/korvoview/tcp/", result())) == 507
            || (stored += status == 200, false),
        20000);
    QVERIFY(stored >= 4);
    const auto refused = call(*client, "POST", "/korvoview/tcp/", result());
    QCOMPARE(refused->status, 507);
    QVERIFY(isOneLineJsonError(refused));
    QCOMPARE(
        post(*client, "/korvoview/syscodehashmap/", bodyOf({{"system_test_code", code}})), 507);
    QCOMPARE(post(*client, "/korvoview/prequal/v1/probes/" + code.toStdString() + "/prequals",
                 std::string()),
        507);
    QVERIFY(metric(*client, R"(pelm_provider_refused_total{reason="store_full"})") >= 3.0);
    QVERIFY(metric(*client, "pelm_provider_store_bytes") >= limitMb * 1024.0 * 1024.0);
    QCOMPARE(jsonOf(client->Get("/admin/results?code=" + code.toStdString()))
                 .value("items")
                 .toArray()
                 .size(),
        stored);
    QCOMPARE(client->Get("/korvoview/v2/probes/" + code.toStdString() + "/requests")->status, 200);
    QCOMPARE(post(*client, "/admin/probes/" + code.toStdString() + "/requests",
                 R"({"request":"TST_TCP"})"),
        201);
}

QTEST_GUILESS_MAIN(TestProviderQuotas)
#include "tst_providerquotas.moc"
