/*
 * Checks the order in which credential sources are tried, and how the file among them is parsed. A
 * data row says whether a credentials folder is named, what its file holds and whether the
 * settings have values; lookup() builds that state in a temporary folder and compares the user and
 * password returned. The folder is passed through an environment variable of the process, which
 * cleanup() removes after each row.
 */
#include "apicredentials.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

// Which credentials the agent answers a provider with: those a service manager passed (the
// packaged daemon's /etc/pelm/credentials), else the settings', else the built-in ones.
class TestApiCredentials final : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void lookup_data();
    void lookup();
};

void TestApiCredentials::cleanup()
{
    // Left set, the variable would still name a folder in the rows that pass none.
    qunsetenv("CREDENTIALS_DIRECTORY");
}

void TestApiCredentials::lookup_data()
{
    QTest::addColumn<bool>("passed"); // a credentials folder is named
    QTest::addColumn<QByteArray>("file"); // its "api" file; null: none there
    QTest::addColumn<bool>("inSettings");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("password");

    QTest::newRow("nothing passed, settings") << false << QByteArray() << true << "probe-7"
                                              << "from-settings";
    QTest::newRow("nothing passed, built in") << false << QByteArray() << false << "pel"
                                              << "TXpqR2ZkS3c4UGxWbkU3cWRoWnRBb3Nm";
    // A null file means that none is created, so the named folder alone does not block the
    // settings.
    QTest::newRow("folder without the file") << true << QByteArray() << true << "probe-7"
                                             << "from-settings";
    // The newline that ends the line is not part of the password.
    QTest::newRow("passed wins over settings")
        << true << QByteArray("probe-9:s3cret\n") << true << "probe-9"
        << "s3cret";
    // The comment lines, one of them indented, and the blank line are skipped. "probe-9:a:b c \r"
    // is split at its first colon, giving the user "probe-9" and the password "a:b c" once the
    // trailing space and carriage return are gone. The line after it is not used.
    QTest::newRow("comments, blanks, colon and spaces in the password")
        << true << QByteArray("# the agent's\n\n  #probe:old\nprobe-9:a:b c \r\nignored:line\n")
        << false << "probe-9"
        << "a:b c";
    QTest::newRow("only comments") << true << QByteArray("#probe-9:s3cret\n") << true << "probe-7"
                                   << "from-settings";
    // The row name matters: lookup() expects a warning for names that begin with "no " and the
    // space keeps "nothing passed" out. In both such rows the settings are used instead.
    QTest::newRow("no user") << true << QByteArray(":s3cret\n") << true << "probe-7"
                             << "from-settings";
    QTest::newRow("no colon") << true << QByteArray("probe-9 s3cret\n") << true << "probe-7"
                              << "from-settings";
}

void TestApiCredentials::lookup()
{
    QFETCH(bool, passed);
    QFETCH(QByteArray, file);
    QFETCH(bool, inSettings);
    QFETCH(QString, user);
    QFETCH(QString, password);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    if (inSettings) {
        settings.setValue(QStringLiteral("api/username"), QStringLiteral("probe-7"));
        settings.setValue(QStringLiteral("api/password"), QStringLiteral("from-settings"));
    }
    if (passed) {
        QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("credentials"))));
        qputenv("CREDENTIALS_DIRECTORY", dir.filePath(QStringLiteral("credentials")).toUtf8());
        if (!file.isNull()) {
            // The file is closed at the end of this block, so its content is on disk before the
            // lookup reads it.
            QFile api(dir.filePath(QStringLiteral("credentials/api")));
            QVERIFY(api.open(QIODevice::WriteOnly));
            api.write(file);
        }
    }
    // A line that names no user is refused with a word, not taken as an empty user.
    if (QByteArray(QTest::currentDataTag()).startsWith("no "))
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("no USER:PASSWORD line"));
    const ApiCredentials::Credentials credentials = ApiCredentials::lookup(settings);
    QCOMPARE(credentials.user, user);
    QCOMPARE(credentials.password, password);
}

QTEST_GUILESS_MAIN(TestApiCredentials)
#include "tst_apicredentials.moc"
