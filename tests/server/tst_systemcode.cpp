/*
 * Checks pgpWords() against a word list and then the JSON that Pelm posts about its system code.
 * initTestCase() starts one HTTP server for the whole class and points the controller to it
 * through an environment variable. Each mapping() row sets the server's answer and the
 * environment, publishes once, and compares the recorded request field by field. It ends with the
 * API status that the controller signals once the answer is in.
 */
#include "pelm.h"

#include "httpfixture.h"
#include "pgpwords.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QSignalSpy>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTest>

using Environment = QMap<QString, QString>;

// The short forms of the system code and the mapping that the provider receives, posted to a
// real local HTTP server.
class TestSystemCode final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void wordTable();
    void mapping_data();
    void mapping();

private:
    // Shared by all rows, so its recorded requests and its answer carry over until mapping()
    // resets them.
    TestSupport::HttpFixture m_server;
};

void TestSystemCode::initTestCase()
{
    // The port is known only after start(), so url() must come later.
    QVERIFY(m_server.start());
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", m_server.url(QStringLiteral("/map/")).toUtf8());
    // Values inherited from the shell would add keys to the posted body and break the exact key
    // comparison in mapping().
    for (const char *variable :
        {"KORVOVIEW_HOST", "KORVOVIEW_SITE", "KORVOVIEW_SERVICE", "KORVOVIEW_PROVIDER"})
        qunsetenv(variable);
}

// Every byte value at an even and at an odd position, against the published list.
void TestSystemCode::wordTable()
{
    const QStringList lines
        = QString::fromUtf8(TestSupport::readData(QStringLiteral("server/pgp-words.tsv")))
              .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    int rows = 0;
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1Char('#')))
            continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        QCOMPARE(fields.size(), 3);
        // The same byte is placed at positions 0 and 1, so one call checks both word columns. For
        // byte 00 the result is "aardvark adroitness".
        const unsigned char bytes[2]
            = {uchar(fields.at(0).toUInt(nullptr, 16)), uchar(fields.at(0).toUInt(nullptr, 16))};
        // The rows must count up from 0 without gaps or repeats. Together with the final count of
        // 256 this proves that every byte value was covered.
        QCOMPARE(int(bytes[0]), rows);
        QCOMPARE(pgpWords(bytes, 2), fields.at(1) + QLatin1Char(' ') + fields.at(2));
        ++rows;
    }
    QCOMPARE(rows, 256);
}

void TestSystemCode::mapping_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<Environment>("environment");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("hash");
    QTest::addColumn<QString>("words");
    QTest::addColumn<QStringList>("extraKeys");
    QTest::addColumn<QString>("apiStatus");

    const Environment none;
    // Four zero bytes give four words, with the even and the odd word for 00 taking turns.
    QTest::newRow("null code") << "00000000-0000-0000-0000-000000000000" << none << 200
                               << "00000000-0000-0000-0000-000000000000"
                               << "0000-0000"
                               << "aardvark adroitness aardvark adroitness" << QStringList()
                               << QString();
    // The hash of a UUID whose other fields are zero is its first field: 0x0102FDFF. The first
    // byte is below 16, and 0xFF at an odd position is the one word outside ASCII.
    QTest::newRow("braces, leading zero, Yucatán")
        << "{0102FDFF-0000-0000-0000-000000000000}" << none << 200
        << "0102fdff-0000-0000-0000-000000000000"
        << "0102-FDFF" << QString::fromUtf8("absurd aftermath willow Yucatán") << QStringList()
        << QString();
    // KORVOVIEW_HOST becomes the plain key "host", while KORVOVIEW_SITE gets a prefix and becomes
    // "k_site".
    QTest::newRow("environment") << "00000000-0000-0000-0000-000000000000"
                                 << Environment(
                                        {{"KORVOVIEW_HOST", "probe-7"}, {"KORVOVIEW_SITE", ""}})
                                 << 200 << "00000000-0000-0000-0000-000000000000"
                                 << "0000-0000"
                                 << "aardvark adroitness aardvark adroitness"
                                 << QStringList({"host", "k_site"}) << QString();
    // The request is the same as for the null code; only the server's answer and the status that
    // follows from it differ.
    QTest::newRow("refused") << "00000000-0000-0000-0000-000000000000" << none << 500
                             << "00000000-0000-0000-0000-000000000000"
                             << "0000-0000"
                             << "aardvark adroitness aardvark adroitness" << QStringList()
                             << "Error 6500: ";
}

void TestSystemCode::mapping()
{
    QFETCH(QString, stored);
    QFETCH(Environment, environment);
    QFETCH(int, status);
    QFETCH(QString, code);
    QFETCH(QString, hash);
    QFETCH(QString, words);
    QFETCH(QStringList, extraKeys);
    QFETCH(QString, apiStatus);

    m_server.clearRequests();
    // Set in every row, since the answer of the row before would otherwise stay in force for this
    // prefix.
    m_server.setStatus(
        "/map/", status, status == 200 ? QByteArray() : QByteArray("{\"error\": \"no\"}"));
    // The variables stay set until the request has arrived. They are removed before the body is
    // checked, because a failing comparison returns at once and would leave them to the next row.
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        qputenv(it.key().toLatin1(), it.value().toUtf8());

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("system_test_code"), stored);
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.initForSingleTest());
    // Created after initialisation, so the spy holds no signal from that phase.
    QSignalSpy api(&pelm, &Pelm::clientAPIStatusChanged);
    // A refused request has to log this warning; if it is missing, QTest fails the row.
    if (status != 200)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("Database communication error: .*"));
    QVERIFY(QMetaObject::invokeMethod(&pelm, "publishSystemTestCodeMapping"));
    QTRY_COMPARE(m_server.requests().size(), 1);
    for (auto it = environment.cbegin(); it != environment.cend(); ++it)
        qunsetenv(it.key().toLatin1());

    const auto request = m_server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/map/syscodehashmap/"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    // Parsing the JSON would hide whether the letter was sent as an escape or as UTF-8, so the raw
    // bytes C3 A1 are checked here. The "n" after \xa1 is no hex digit and so ends the escape.
    if (words.contains(QChar(0xe1)))
        QVERIFY(request.body.contains("Yucat\xc3\xa1n"));
    const QJsonObject body = QJsonDocument::fromJson(request.body).object();
    // QJsonObject::keys() is sorted, so the expected list is sorted after the extra keys are
    // added. Comparing whole lists also catches unexpected keys.
    QStringList keys {"client_version", "os", "system_test_code", "system_test_code_hash",
        "system_test_code_hash_word_list", "timestamp"};
    keys += extraKeys;
    keys.sort();
    QCOMPARE(body.keys(), keys);
    QCOMPARE(body.value("client_version").toString(), QStringLiteral("2.7.3"));
    QCOMPARE(body.value("os").toString(), QSysInfo::prettyProductName());
    QCOMPARE(body.value("system_test_code").toString(), code);
    QCOMPARE(body.value("system_test_code_hash").toString(), hash);
    QCOMPARE(body.value("system_test_code_hash_word_list").toString(), words);
    // The time must be in UTC, marked by the Z, and within a minute of now.
    const QString timestamp = body.value("timestamp").toString();
    QVERIFY2(timestamp.endsWith(QLatin1Char('Z')), qPrintable(timestamp));
    QVERIFY(
        qAbs(QDateTime::fromString(timestamp, Qt::ISODate).secsTo(QDateTime::currentDateTimeUtc()))
        < 60);
    for (auto it = environment.cbegin(); it != environment.cend(); ++it) {
        // mid(10) cuts off "KORVOVIEW_", which is ten characters long: KORVOVIEW_SITE gives SITE,
        // then site, then k_site.
        const QString key = it.key() == "KORVOVIEW_HOST" ? QStringLiteral("host")
                                                         : it.key().mid(10).toLower().prepend("k_");
        QCOMPARE(body.value(key).toString(), it.value());
    }

    // The status follows the server's answer, which can come after the request was recorded, so it
    // is waited for.
    QTRY_VERIFY(!api.isEmpty());
    const QVariantList last = api.last();
    QCOMPARE(last.at(0).toBool(), apiStatus.isEmpty());
    // Only the start of the text is compared, which leaves the rest of the error message free to
    // change.
    QVERIFY2(last.at(1).toString().startsWith(apiStatus), qPrintable(last.at(1).toString()));
}

QTEST_GUILESS_MAIN(TestSystemCode)
#include "tst_systemcode.moc"
