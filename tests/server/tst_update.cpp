/*
 * Runs the update check against a shell script installed where Pelm looks for its updater. The
 * script writes its arguments to the file named in PELM_UPDATER_RECORD, and check() waits for that
 * file and compares it with the expected command line. The update timer serves as the second sign:
 * it must be armed after a check and stay idle while checking is disabled.
 */
#include "pelm.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

// The update check starts the updater installed beside the program. A script in its place
// records the arguments it was given.
class TestUpdate final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void check_data();
    void check();
    void disabledDoesNothing();

private:
    QString m_updater;
    QTemporaryDir m_dir;
};

void TestUpdate::initTestCase()
{
    qputenv("KORVOVIEW_API_URL", "http://127.0.0.1:9/korvoview/v2/");
    m_updater
        = QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/pelm/pelm-updater");
    QVERIFY(QDir().mkpath(QFileInfo(m_updater).path()));
    // The script writes to a ".part" name and then renames it. check() waits only for the file to
    // exist, so it must never see a half-written record.
    QFile script(m_updater);
    QVERIFY(script.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // This executable has a folder of its own (tests/server/CMakeLists.txt): no agent of another
    // test finds this updater.
    script.write("#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$PELM_UPDATER_RECORD.part\"\n"
                 "mv \"$PELM_UPDATER_RECORD.part\" \"$PELM_UPDATER_RECORD\"\n");
    // Closing flushes the script, and Linux refuses to execute a file that is still open for
    // writing.
    script.close();
    QVERIFY(script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
}

void TestUpdate::cleanupTestCase()
{
    QFile::remove(m_updater);
}

void TestUpdate::check_data()
{
    QTest::addColumn<QString>("systemCode");
    QTest::addColumn<QString>("url");
    const QString base
        = QStringLiteral("http://127.0.0.1:9/korvoview/v2/auto-update.xml?currentVersion=2.7.3");
    QTest::newRow("with system code") << "5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b"
                                      << base + "&systemCode=5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b";
    QTest::newRow("without system code") << QString() << base;
    // &, = and # would otherwise split or end the query. Encoded as %26, %3D and %23 they stay
    // inside the one value.
    QTest::newRow("tampered code") << "x&y=z#" << base + "&systemCode=x%26y%3Dz%23";
}

void TestUpdate::check()
{
    QFETCH(QString, systemCode);
    QFETCH(QString, url);
    // Each row has its own record, for example "with-system-code", so a file left by an earlier
    // row cannot satisfy the wait.
    const QString record
        = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).replace(' ', '-'));
    // The script receives this through the environment it inherits from the test process.
    qputenv("PELM_UPDATER_RECORD", record.toLocal8Bit());

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    // The null row leaves the key out of the settings altogether.
    if (!systemCode.isNull())
        settings.setValue(QStringLiteral("system_test_code"), systemCode);
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.initForSingleTest());
    auto *timer = pelm.findChild<QTimer *>(QStringLiteral("softwareUpdateTimer"));
    QVERIFY(QMetaObject::invokeMethod(&pelm, "enableUpdateChecking", Q_ARG(bool, true)));
    // Enabling arms the timer. It is stopped here so that an active timer below can only come from
    // the check itself.
    timer->stop();

    QVERIFY(QMetaObject::invokeMethod(&pelm, "checkForSofwareUpdate"));
    QVERIFY(timer->isActive());
    QVERIFY(timer->isSingleShot());
    // From one hour to one day, 3600000 to 86400000 ms.
    QVERIFY(timer->interval() >= 60 * 60000 && timer->interval() <= 1440 * 60000);
    QTRY_VERIFY(QFile::exists(record));
    QFile file(record);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts),
        QStringList(
            {"--mode", "unattended", "--unattendedmodebehavior", "download", "--url", url}));
}

void TestUpdate::disabledDoesNothing()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.initForSingleTest());
    auto *timer = pelm.findChild<QTimer *>(QStringLiteral("softwareUpdateTimer"));
    // The timer must be seen running first; otherwise finding it stopped would prove nothing.
    QVERIFY(QMetaObject::invokeMethod(&pelm, "enableUpdateChecking", Q_ARG(bool, true)));
    QVERIFY(timer->isActive());
    QVERIFY(QMetaObject::invokeMethod(&pelm, "enableUpdateChecking", Q_ARG(bool, false)));
    QVERIFY(!timer->isActive());
    // A check that went ahead would have re-armed the timer.
    QVERIFY(QMetaObject::invokeMethod(&pelm, "checkForSofwareUpdate"));
    QVERIFY(!timer->isActive());
}

QTEST_GUILESS_MAIN(TestUpdate)
#include "tst_update.moc"
