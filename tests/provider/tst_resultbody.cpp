// A result body is read in one of two ways: plain text (what the probes send) without building
// the document, any other text through the parser. Both must read a body alike, and the text
// kept must read back as the document.
#include "requestbody.h"

#include <QJsonDocument>
#include <QtTest>

// Qt Test calls the _data slot once to build the table, then runs readsAsTheDocument once for each
// of its rows. A new case is therefore a new row, and the checks stay the same.
class TestResultBody : public QObject
{
    Q_OBJECT

private slots:
    void readsAsTheDocument_data();
    void readsAsTheDocument();
};

namespace {

// Lower case and without braces: the form a code is read into. The first row sends it in upper
// case, its system code in braces too, and still expects this text.
const QString CODE = QStringLiteral("0b5f3a52-7c1e-4d2a-9f6b-3e8d1c2a4b5f");

// Splices rest in unescaped after the code, so a row can break the syntax on purpose. Both values
// go in with one arg call, which leaves a %1 inside rest as it is.
QString withCode(const QString &rest)
{
    return QStringLiteral(R"({"system_test_code":"%1",%2})").arg(CODE, rest);
}

} // namespace

void TestResultBody::readsAsTheDocument_data()
{
    QTest::addColumn<QString>("body");
    QTest::addColumn<bool>("accepted");
    // True where the text kept is the input byte for byte, the sign of a body read as plain text;
    // false where it is the document written anew.
    QTest::addColumn<bool>("keptAsItCame");
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("run");
    QTest::addColumn<qint64>("lost");

    const QString upper = CODE.toUpper();
    // One character over the limit: the run code is then dropped to an empty string, but the body
    // is still accepted.
    const QString longRun = QString(RequestBody::REQUEST_ID_MAX_LENGTH + 1, QLatin1Char('r'));
    // clang-format off
    QTest::newRow("a probe's result")
        << QStringLiteral(R"({"system_test_code":"{%1}","run_code":"%1","results_lost":3,)"
                          R"("hops":[{"rtt":1.5e-3,"ok":true,"name":null},[]],"x":{}})").arg(upper)
        << true << true << CODE << CODE << qint64(3);
    QTest::newRow("spaces and UTF-8 kept")
        << QStringLiteral(" {\n\t\"system_test_code\" : \"%1\" ,\"note\":\"Grüße ☎ 𝄞\"}\r\n").arg(CODE)
        << true << true << CODE << "" << qint64(0);
    // A run code need not be a UUID: abc comes back as sent, while the UUID of the first row is
    // put in lower case.
    QTest::newRow("a run code of another form") << withCode(R"("run_code":"abc")")
        << true << true << CODE << "abc" << qint64(0);
    QTest::newRow("a run code too long") << withCode(QStringLiteral(R"("run_code":"%1")").arg(longRun))
        << true << true << CODE << "" << qint64(0);
    QTest::newRow("a run code not a string") << withCode(R"("run_code":7)")
        << true << true << CODE << "" << qint64(0);
    QTest::newRow("no code") << R"({"status":"ok"})" << true << true << "" << "" << qint64(0);
    QTest::newRow("a code not a UUID") << R"({"system_test_code":"probe-1"})"
        << true << true << "" << "" << qint64(0);
    QTest::newRow("a code as a number") << R"({"system_test_code":5})"
        << true << true << "" << "" << qint64(0);
    // 1E2 is a whole number, 100, however it is written. The next rows hold values that cannot be
    // a count, such as 2.5 or 3000000000 (above 2147483647); they read as 0 and do not refuse the
    // body.
    QTest::newRow("lost in exponent form") << withCode(R"("results_lost":1E2)")
        << true << true << CODE << "" << qint64(100);
    QTest::newRow("lost not whole") << withCode(R"("results_lost":2.5)")
        << true << true << CODE << "" << qint64(0);
    QTest::newRow("lost below 0") << withCode(R"("results_lost":-1)")
        << true << true << CODE << "" << qint64(0);
    QTest::newRow("lost beyond an int") << withCode(R"("results_lost":3000000000)")
        << true << true << CODE << "" << qint64(0);
    QTest::newRow("lost as a string") << withCode(R"("results_lost":"3")")
        << true << true << CODE << "" << qint64(0);
    // Not plain: read by the parser, kept as it writes the document.
    QTest::newRow("an escaped code")
        << QStringLiteral(R"({"system_test_code":"\u0030%1"})").arg(CODE.mid(1))
        << true << false << CODE << "" << qint64(0);
    QTest::newRow("an escaped key") << withCode(R"("\u0072un_code":"abc")")
        << true << false << CODE << "abc" << qint64(0);
    QTest::newRow("an escape the parser takes") << withCode(R"("note":"\x")")
        << true << false << CODE << "" << qint64(0);
    // Not a raw literal: \t puts a real tab byte inside the JSON string, where JSON wants it
    // escaped. A tab between tokens, as in the row with UTF-8, is plain.
    QTest::newRow("a tab in a string") << withCode("\"note\":\"a\tb\"")
        << true << false << CODE << "" << qint64(0);
    QTest::newRow("an escaped surrogate pair") << withCode(R"("note":"\ud834\udd1e")")
        << true << false << CODE << "" << qint64(0);
    QTest::newRow("100 levels") << withCode(QStringLiteral("\"deep\":%1%2")
                                                .arg(QString(100, QLatin1Char('[')),
                                                    QString(100, QLatin1Char(']'))))
        << true << false << CODE << "" << qint64(0);
    QTest::newRow("a long number") << withCode(R"("x":0.000000000000000000000000000000001)")
        << true << false << CODE << "" << qint64(0);
    // Refused both ways.
    QTest::newRow("a key twice, deep") << withCode(R"("h":[{"a":1,"b":2,"a":3}])")
        << false << false << "" << "" << qint64(0);
    QTest::newRow("a key twice, spelt two ways") << withCode(R"("run_code":"a","\u0072un_code":"b")")
        << false << false << "" << "" << qint64(0);
    QTest::newRow("a comma too many") << withCode(R"("a":1,)") << false << false << "" << "" << qint64(0);
    QTest::newRow("a leading zero") << withCode(R"("a":01)") << false << false << "" << "" << qint64(0);
    QTest::newRow("a number too large") << withCode(R"("a":1e999)")
        << false << false << "" << "" << qint64(0);
    QTest::newRow("text after the object") << withCode(R"("a":1} {)")
        << false << false << "" << "" << qint64(0);
    // The helper's closing brace falls inside the open string, so neither the string nor the
    // object ends.
    QTest::newRow("cut short") << withCode(R"("a":"x)") << false << false << "" << "" << qint64(0);
    QTest::newRow("an array") << "[{}]" << false << false << "" << "" << qint64(0);
    // The test swaps the @ for the bytes C3 28: C3 opens a two-byte sequence and 28 cannot
    // continue it. The body has to hold an @, as replace throws when find comes back with npos.
    QTest::newRow("broken UTF-8") << withCode(R"("a":"@")") << false << false << ""
        << "" << qint64(0);
    QTest::newRow("empty") << "" << false << false << "" << "" << qint64(0);
    // clang-format on
}

void TestResultBody::readsAsTheDocument()
{
    QFETCH(QString, body);
    QFETCH(bool, accepted);
    QFETCH(bool, keptAsItCame);
    QFETCH(QString, code);
    QFETCH(QString, run);
    QFETCH(qint64, lost);

    std::string text = body.toStdString();
    // The broken-UTF-8 row's bytes, which a QString cannot hold.
    if (QTest::currentDataTag() == QLatin1String("broken UTF-8"))
        text.replace(text.find('@'), 1, "\xc3\x28");
    const auto result = RequestBody::parseResult(text);
    const auto object = RequestBody::parseObject(text);
    // Checked before the dereferences below: a refused body has no value to look into.
    QCOMPARE(result.has_value(), accepted);
    QCOMPARE(object.has_value(), accepted);
    if (!accepted)
        return;
    // The column holds an empty string for no code. The comparison with systemCode(*object)
    // further down does without value_or and so tells the two apart.
    QCOMPARE(result->systemCode.value_or(QString()), code);
    QCOMPARE(result->runCode, run);
    QCOMPARE(result->lost, lost);
    QCOMPARE(result->systemCode, RequestBody::systemCode(*object));
    QCOMPARE(result->runCode, RequestBody::runCode(*object));
    QCOMPARE(result->lost, RequestBody::resultsLost(*object));
    // Compares two bools, so a row marked false fails too if its text came back unchanged.
    QCOMPARE(result->text == QByteArray::fromStdString(text), keptAsItCame);
    QCOMPARE(QJsonDocument::fromJson(result->text).object(), *object);
}

QTEST_GUILESS_MAIN(TestResultBody)
#include "tst_resultbody.moc"
