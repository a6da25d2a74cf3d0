/*
 * Runs the built program as a child process and judges it from outside: exit status, output, files
 * written and libraries mapped. Each test gives the child a temporary home through environment(),
 * and configPath() and the log paths in the tests must agree with the folders set there. Tests of
 * a running agent wait for a known line or file, inspect the process while it lives, then end it
 * with a signal and check for exit code 0. The arguments decide the mode: "-d" alone gives the
 * daemon, no argument or "-d -v" the interactive application.
 */
#include "testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

// Starts the built agent with a private home and looks at what it did.
class TestRunModes final : public QObject
{
    Q_OBJECT

private slots:
    void singleOtherArgumentExitsAtOnce_data();
    void singleOtherArgumentExitsAtOnce();
    void daemonKeepsSystemCode();
    void daemonMapsNoWindowLibraries();
    void interactiveModes_data();
    void interactiveModes();
    void interactiveWithoutTrayModuleFails();

private:
    static QProcessEnvironment environment(const QTemporaryDir &home);
    static QStringList filesUnder(const QString &path);
    static QString configPath(const QTemporaryDir &home);
    static QByteArray mappedFiles(const QProcess &process);
};

// Starts from the caller's environment so that the child still finds what it needs to run, then
// overrides the folders. All XDG folders lie under the home, which lets filesUnder() see what the
// child writes there.
QProcessEnvironment TestRunModes::environment(const QTemporaryDir &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // Nothing real is contacted: every service of the provider points at a closed local port.
    for (const char *name : {"KORVOVIEW_API_URL", "KORVOVIEW_RESULT_INGESTER_URL",
             "KORVOVIEW_SYSCODE_HASHMAP_URL", "KORVOVIEW_KILLSWITCH_URL"})
        env.insert(QLatin1String(name), QStringLiteral("http://127.0.0.1:9/"));
    return env;
}

// QDir::Hidden is needed to descend into .config, .local and .cache. Folders are not listed, so an
// empty folder counts as nothing written.
QStringList TestRunModes::filesUnder(const QString &path)
{
    QStringList files;
    QDirIterator it(path, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    return files;
}

QString TestRunModes::configPath(const QTemporaryDir &home)
{
    return home.filePath(QStringLiteral(".config/TalliskInc/ZentoNetworkTest.conf"));
}

// Reads the kernel's list of mapped files, which exists while the process runs. The result is
// empty if it cannot be read, so a caller that checks for an absent library should first check for
// a present one.
QByteArray TestRunModes::mappedFiles(const QProcess &process)
{
    QFile maps(QStringLiteral("/proc/%1/maps").arg(process.processId()));
    return maps.open(QIODevice::ReadOnly) ? maps.readAll() : QByteArray();
}

void TestRunModes::singleOtherArgumentExitsAtOnce_data()
{
    QTest::addColumn<QString>("argument");
    QTest::newRow("-x") << QStringLiteral("-x");
    QTest::newRow("--help") << QStringLiteral("--help");
    // Shows that "-d" is compared as a whole: "-dd" is not taken for the daemon.
    QTest::newRow("-dd") << QStringLiteral("-dd");
}

void TestRunModes::singleOtherArgumentExitsAtOnce()
{
    QFETCH(QString, argument);
    QTemporaryDir home;
    QProcess pelm;
    pelm.setProcessEnvironment(environment(home));
    pelm.start(TestSupport::binPath(QStringLiteral("pelm")), {argument});
    QVERIFY(pelm.waitForFinished(5000));
    QCOMPARE(pelm.exitStatus(), QProcess::NormalExit);
    QCOMPARE(pelm.exitCode(), 0);
    // The channels are not merged here, so this reads standard output.
    QCOMPARE(pelm.readAll(), QByteArray());
    // Not even a settings file may be left behind.
    QCOMPARE(filesUnder(home.path()), QStringList());
}

void TestRunModes::daemonKeepsSystemCode()
{
    // The home outlives both rounds of the loop, so the second start finds the settings of the
    // first and must keep its code.
    QTemporaryDir home;
    QString firstCode;
    for (int start = 0; start < 2; ++start) {
        QProcess pelm;
        pelm.setProcessEnvironment(environment(home));
        pelm.setProcessChannelMode(QProcess::MergedChannels);
        pelm.start(TestSupport::binPath(QStringLiteral("pelm")), {QStringLiteral("-d")});
        QVERIFY(pelm.waitForStarted());
        QByteArray output;
        // The macro evaluates its expression repeatedly and the line can arrive in pieces, so the
        // output is accumulated rather than replaced.
        QTRY_VERIFY_WITH_TIMEOUT(
            (output += pelm.readAll()).contains("initializing as a daemon."), 5000);
        QVERIFY2(output.contains("Zento Network Test v. 2.7.3 initializing as a daemon."), output);
        // It keeps running, and has its system code on disk.
        QVERIFY(!pelm.waitForFinished(500));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(configPath(home)), 5000);
        // SIGTERM (the service manager) and SIGINT (Ctrl-C) end it through its loop, status 0.
        ::kill(pid_t(pelm.processId()), start == 0 ? SIGTERM : SIGINT);
        QVERIFY(pelm.waitForFinished(1000));
        QCOMPARE(pelm.exitStatus(), QProcess::NormalExit);
        QCOMPARE(pelm.exitCode(), 0);

        // Read after the process has ended, when its settings are written out.
        const QString code = QSettings(configPath(home), QSettings::IniFormat)
                                 .value(QStringLiteral("system_test_code"))
                                 .toString();
        // A UUID without braces has 32 hexadecimal digits and 4 hyphens, 36 characters.
        QCOMPARE(code.size(), 36);
        QVERIFY(!code.contains(QLatin1Char('{')));
        if (start == 0)
            firstCode = code;
        else
            QCOMPARE(code, firstCode);
    }
    // The daemon logs to the system log only: no log file.
    QVERIFY(!QFile::exists(
        home.filePath(QStringLiteral(".local/share/TalliskInc/ZentoNetworkTest/pelm.log"))));
}

// The daemon's footprint: no GUI library, and no network-bearer plugin (with the D-Bus library two
// of them bring), once its access managers have sent their first requests.
void TestRunModes::daemonMapsNoWindowLibraries()
{
    QTemporaryDir home;
    QProcess pelm;
    pelm.setProcessEnvironment(environment(home));
    pelm.setProcessChannelMode(QProcess::MergedChannels);
    pelm.start(TestSupport::binPath(QStringLiteral("pelm")), {QStringLiteral("-d")});
    QVERIFY(pelm.waitForStarted());
    QByteArray output;
    // The service URLs point at a closed port, so this error proves that a request was made.
    // Checking the maps earlier could miss libraries loaded on the first request.
    QTRY_VERIFY_WITH_TIMEOUT(
        (output += pelm.readAll()).contains("Kill Switch Network error"), 10000);
    const QByteArray maps = mappedFiles(pelm);
    // This control shows that the maps were readable; with an empty list the absence checks below
    // would pass for nothing.
    QVERIFY(maps.contains("libQt5Network.so"));
    for (const char *library : {"libQt5Widgets.so", "libQt5Gui.so", "libQt5DBus.so", "/bearer/",
             "pelm-tray.so", "libX11.so", "libGL"})
        QVERIFY2(!maps.contains(library), library);
    pelm.terminate();
    QVERIFY(pelm.waitForFinished(5000));
    QCOMPARE(pelm.exitCode(), 0);
}

void TestRunModes::interactiveModes_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no argument") << QStringList();
    // A second argument beside "-d" turns the daemon mode off, so this row must behave like the
    // one without arguments.
    QTest::newRow("-d -v") << QStringList {QStringLiteral("-d"), QStringLiteral("-v")};
}

void TestRunModes::interactiveModes()
{
    QFETCH(QStringList, arguments);
    QTemporaryDir home;
    // The temporary QSettings writes its file when it is destroyed at the end of this statement,
    // before the child starts. The Debug lines checked below need the verbose setting.
    QSettings(configPath(home), QSettings::IniFormat).setValue(QStringLiteral("verbose"), true);
    QProcess pelm;
    pelm.setProcessEnvironment(environment(home));
    pelm.setProcessChannelMode(QProcess::MergedChannels);
    pelm.start(TestSupport::binPath(QStringLiteral("pelm")), arguments);
    QVERIFY(pelm.waitForStarted());

    // The interactive mode writes standard error and its own log file, with level prefixes.
    const QString logPath
        = home.filePath(QStringLiteral(".local/share/TalliskInc/ZentoNetworkTest/pelm.log"));
    // Opens the file afresh on each call, and gives an empty array while the child has not created
    // it yet.
    auto logText = [&logPath] {
        QFile log(logPath);
        return log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
    };
    // Waiting for this line makes sure the start has progressed before the process is inspected.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains("System Code:"), 5000);
    QVERIFY(!pelm.waitForFinished(300));
    // The window comes from the tray module beside bin/.
    const QByteArray maps = mappedFiles(pelm);
    QVERIFY(maps.contains("/lib/pelm/pelm-tray.so"));
    QVERIFY(maps.contains("libQt5Widgets.so"));
    pelm.terminate();
    QVERIFY(pelm.waitForFinished(5000));

    // Read again after the exit, so the text holds everything the run logged.
    const QByteArray text = logText();
    QVERIFY2(text.contains("Debug: Zento Network Test v. 2.7.3 initializing as an interactive "
                           "application."),
        text);
    QVERIFY2(text.contains("Debug: Selected language: \"en\""), text);
    // With merged channels, readAll() also returns what went to standard error.
    QVERIFY2(pelm.readAll().contains("initializing as an interactive application."), text);
}

// A copy of pelm with no lib/pelm/ beside its folder: the interactive mode cannot make its window,
// says so and fails, instead of running on without one. The daemon needs no module.
void TestRunModes::interactiveWithoutTrayModuleFails()
{
    QTemporaryDir home;
    QTemporaryDir install;
    QVERIFY(QDir(install.path()).mkpath(QStringLiteral("bin")));
    const QString copy = install.filePath(QStringLiteral("bin/pelm"));
    // QFile::copy() keeps the permissions, so the copy can be executed.
    QVERIFY(QFile::copy(TestSupport::binPath(QStringLiteral("pelm")), copy));

    QProcess interactive;
    interactive.setProcessEnvironment(environment(home));
    interactive.setProcessChannelMode(QProcess::MergedChannels);
    interactive.start(copy, QStringList());
    QVERIFY(interactive.waitForFinished(5000));
    QCOMPARE(interactive.exitStatus(), QProcess::NormalExit);
    // Code 1 with a normal exit is a reported failure, as opposed to a crash.
    QCOMPARE(interactive.exitCode(), 1);
    const QByteArray output = interactive.readAll();
    QVERIFY2(output.contains("Failed to load the tray module:"), output);
    QVERIFY2(output.contains("pelm-tray.so"), output);

    // The same copy started with "-d" has to stay up, which shows that the missing module matters
    // to the interactive mode alone.
    QProcess daemon;
    daemon.setProcessEnvironment(environment(home));
    daemon.setProcessChannelMode(QProcess::MergedChannels);
    daemon.start(copy, {QStringLiteral("-d")});
    QVERIFY(daemon.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(configPath(home)), 5000);
    QVERIFY(!daemon.waitForFinished(300));
    daemon.terminate();
    QVERIFY(daemon.waitForFinished(5000));
    QCOMPARE(daemon.exitCode(), 0);
}

QTEST_GUILESS_MAIN(TestRunModes)
#include "tst_runmodes.moc"
