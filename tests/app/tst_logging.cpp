/*
 * Feeds messages straight to the agent's Qt message handler and compares what reaches standard
 * error, standard output and the log file. Before a test, init() points the logger at a private
 * file and sets quiet, interactive mode; cleanup() then deletes that file and its backup. A test
 * redirects a stream through CapturedStream, sends messages with emitMessage(), and reads the text
 * back. The logger's path, verbosity and mode are process-wide, so a test that changes them relies
 * on the next init() to set them again.
 */
#include "log.h"
#include "logging.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Sends one of the process's standard streams into a file for the lifetime of the object.
class CapturedStream
{
public:
    // Truncating the file lets tests share one name, such as "stderr", without seeing older text.
    CapturedStream(FILE *stream, const QString &path)
        : m_stream(stream)
        , m_fd(fileno(stream))
        , m_path(path)
    {
        // Text buffered before the capture must go to the real stream, not into the file.
        fflush(m_stream);
        m_saved = dup(m_fd);
        const int file
            = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(file, m_fd);
        ::close(file);
    }
    ~CapturedStream() { restore(); }

    // Ends the capture before reading, so later output goes to the original stream again. A second
    // call skips the restore and reads the same file.
    QByteArray text()
    {
        restore();
        QFile file(m_path);
        file.open(QIODevice::ReadOnly);
        return file.readAll();
    }

private:
    void restore()
    {
        if (m_saved < 0)
            return;
        // Flush while the descriptor still leads to the file; after dup2() the buffered text would
        // land on the original stream and be missing from the capture.
        fflush(m_stream);
        dup2(m_saved, m_fd);
        ::close(m_saved);
        // The value -1 marks the stream as restored, so the destructor does nothing after text().
        m_saved = -1;
    }

    FILE *m_stream;
    int m_fd;
    int m_saved = -1;
    QString m_path;
};

// A file that cannot be opened and an empty one both give an empty array.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestLogging final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void interactiveLevels_data();
    void interactiveLevels();
    void systemLogModeHasNoPrefixAndNoFile();
    void rotation();
    void unwritableFolderReportsOnce();

private:
    void emitMessage(QtMsgType type, const char *text);

    QTemporaryDir m_dir;
    QString m_logPath;
};

// Runs before every test function and every data row, so no row inherits the verbosity or mode of
// the one before.
void TestLogging::init()
{
    QVERIFY(m_dir.isValid());
    m_logPath = m_dir.filePath(QStringLiteral("logs/pelm.log"));
    Logging::setLogFilePathForTesting(m_logPath);
    Logging::setVerbose(false);
    Logging::setSystemLogMode(false);
    log_init(1);
}

void TestLogging::cleanup()
{
    QFile::remove(m_logPath);
    QFile::remove(m_logPath + QStringLiteral(".1"));
}

// Calls the handler directly, which bypasses Qt's own category filtering. The fixed context is
// what verbose rows expect as "(main:12, f)".
void TestLogging::emitMessage(QtMsgType type, const char *text)
{
    const QMessageLogContext context("main", 12, "f", "default");
    pelmMessageHandler(type, context, QString::fromUtf8(text));
}

void TestLogging::interactiveLevels_data()
{
    QTest::addColumn<int>("type");
    QTest::addColumn<bool>("verbose");
    QTest::addColumn<QByteArray>("expected");

    // An empty expectation means silence on standard error and nothing in the log file.
    QTest::newRow("debug, quiet") << int(QtDebugMsg) << false << QByteArray();
    QTest::newRow("debug, verbose")
        << int(QtDebugMsg) << true << QByteArray("Debug: hello (main:12, f)\n");
    QTest::newRow("info, quiet") << int(QtInfoMsg) << false << QByteArray("Info: hello\n");
    QTest::newRow("warning, quiet") << int(QtWarningMsg) << false << QByteArray("Warning: hello\n");
    QTest::newRow("warning, verbose")
        << int(QtWarningMsg) << true << QByteArray("Warning: hello (main:12, f)\n");
    QTest::newRow("critical, quiet")
        << int(QtCriticalMsg) << false << QByteArray("Critical: hello\n");
}

void TestLogging::interactiveLevels()
{
    QFETCH(int, type);
    QFETCH(bool, verbose);
    QFETCH(QByteArray, expected);

    Logging::setVerbose(verbose);
    CapturedStream err(stderr, m_dir.filePath(QStringLiteral("stderr")));
    emitMessage(QtMsgType(type), "hello");
    QCOMPARE(err.text(), expected);

    const QByteArray logged = fileContents(m_logPath);
    if (expected.isEmpty()) {
        QVERIFY(logged.isEmpty());
        return;
    }
    // "[2026-12-20T20:43:13] " then the same text as on standard error.
    const QRegularExpression line(
        QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\] (.*)$"),
        QRegularExpression::DotMatchesEverythingOption);
    // The dot has to match newlines too, or the capture would lose the final one:
    // "[2026-12-20T20:43:13] Info: hello\n" must yield "Info: hello\n".
    const auto match = line.match(QString::fromUtf8(logged));
    QVERIFY2(match.hasMatch(), logged.constData());
    QCOMPARE(match.captured(1).toUtf8(), expected);
}

void TestLogging::systemLogModeHasNoPrefixAndNoFile()
{
    // The system log copies each entry to standard error (LOG_PERROR): the entry carries the
    // program name and pid, then the bare text, never a level prefix.
    Logging::setSystemLogMode(true);
    log_init(0);
    CapturedStream err(stderr, m_dir.filePath(QStringLiteral("stderr")));
    emitMessage(QtCriticalMsg, "disk on fire");
    emitMessage(QtDebugMsg, "not shown");
    const QByteArray text = err.text();
    // Interactive mode returns before the checks, because a failing QVERIFY leaves the function at
    // once.
    Logging::setSystemLogMode(false);
    log_init(1);

    QVERIFY2(text.contains("disk on fire\n"), text.constData());
    QVERIFY(!text.contains("Critical"));
    QVERIFY(!text.contains("not shown"));
    QVERIFY(!QFile::exists(m_logPath));
}

void TestLogging::rotation()
{
    // QFile creates no folders, and "logs" does not exist yet in the temporary directory.
    QDir().mkpath(QFileInfo(m_logPath).absolutePath());
    const QString backup = m_logPath + QStringLiteral(".1");
    QFile old(backup);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("older backup\n");
    old.close();

    // A sparse file just below the threshold: a short line keeps it below, so nothing moves.
    QFile log(m_logPath);
    QVERIFY(log.open(QIODevice::WriteOnly));
    QVERIFY(log.resize(Logging::ROTATION_THRESHOLD - 100));
    log.close();
    {
        CapturedStream err(stderr, m_dir.filePath(QStringLiteral("stderr")));
        // The stamp takes 22 bytes and "Info: short\n" 12, so the file ends 66 bytes below the
        // threshold.
        emitMessage(QtInfoMsg, "short");
    }
    QVERIFY(QFileInfo(m_logPath).size() < Logging::ROTATION_THRESHOLD);
    QCOMPARE(fileContents(backup), QByteArray("older backup\n"));

    // The next line crosses it: the log becomes the backup, replacing the older one, and the
    // line after that starts a new file.
    {
        CapturedStream err(stderr, m_dir.filePath(QStringLiteral("stderr")));
        // This entry is 92 bytes long: 22 for the stamp, 6 for "Info: ", 63 of text and a newline.
        // From 66 below, the file ends 26 bytes above the threshold, and the crossing line itself
        // goes into the backup.
        emitMessage(QtInfoMsg, "a line long enough to cross the threshold of the log file......");
        emitMessage(QtInfoMsg, "fresh");
    }
    QVERIFY(QFileInfo(backup).size() >= Logging::ROTATION_THRESHOLD);
    const QByteArray fresh = fileContents(m_logPath);
    QVERIFY2(fresh.endsWith("] Info: fresh\n") && fresh.count('\n') == 1, fresh.constData());
}

void TestLogging::unwritableFolderReportsOnce()
{
    // A regular file where the log folder should be: not writable even for root.
    QFile blocker(m_dir.filePath(QStringLiteral("blocker")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = blocker.fileName() + QStringLiteral("/pelm.log");
    Logging::setLogFilePathForTesting(path);

    CapturedStream out(stdout, m_dir.filePath(QStringLiteral("stdout")));
    QByteArray errText;
    {
        CapturedStream err(stderr, m_dir.filePath(QStringLiteral("stderr")));
        emitMessage(QtWarningMsg, "first");
        emitMessage(QtWarningMsg, "second");
        errText = err.text();
    }
    // Qt Test reports to standard output by default, so the stream is restored before the first
    // comparison that follows.
    const QByteArray outText = out.text();

    // An exact match proves that two failed writes give one report.
    QCOMPARE(outText,
        QStringLiteral("Failure opening the log file %1.\n\nMake sure the current user has "
                       "write access.\n")
            .arg(path)
            .toLatin1());
    // Losing the file must not cost the messages on standard error.
    QCOMPARE(errText, QByteArray("Warning: first\nWarning: second\n"));
}

QTEST_GUILESS_MAIN(TestLogging)
#include "tst_logging.moc"
