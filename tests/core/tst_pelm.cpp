/*
 * Checks a Pelm instance from outside, through its timers, its signals, the settings it stores and
 * the text it logs. Each test gives Pelm a QSettings file in a fresh temporary directory, so no
 * state passes from one test to the next that way, and then starts it with init() or
 * initForSingleTest(). Log text is checked in two ways: QTest::ignoreMessage() for lines known
 * word for word, LogCapture for lines matched by a pattern. LogCapture swaps the process-wide
 * message handler and gathers into one shared list, so two must not live at once.
 */
#include "pelm.h"

#include "appidentity.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

namespace {

struct LogLine
{
    QtMsgType type;
    QString text;
};

// At file scope because a Qt message handler is a plain function and has no object to carry the
// list.
QList<LogLine> s_logLines;

// Passes nothing on: while this handler is installed, messages reach neither the test output nor
// QTest::ignoreMessage().
void captureLogLine(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    s_logLines.append({type, text});
}

// Collects every log line while it lives.
class LogCapture
{
public:
    LogCapture()
        : m_previous(qInstallMessageHandler(captureLogLine))
    {
        // Without this, a line left by the previous data row could satisfy contains() for the
        // current one.
        s_logLines.clear();
    }
    // Runs on the early return of a failed QVERIFY too, so the handler never stays installed past
    // the test.
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    // Type and text must both fit. The pattern may match anywhere in the line unless it brings its
    // own ^ and $.
    static bool contains(QtMsgType type, const QRegularExpression &line)
    {
        for (const LogLine &logLine : qAsConst(s_logLines)) {
            if (logLine.type == type && line.match(logLine.text).hasMatch())
                return true;
        }
        return false;
    }

private:
    QtMessageHandler m_previous;
};

} // namespace

class TestPelm final : public QObject
{
    Q_OBJECT

private slots:
    void initCreatesSystemCodeOnce();
    void statusReport();
    void logLinesReadAsText_data();
    void logLinesReadAsText();
};

void TestPelm::initCreatesSystemCodeOnce()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    QString firstCode;
    // The second round starts a new Pelm on the settings the first one left, so it must find the
    // stored code and announce that one instead of making another.
    for (int start = 0; start < 2; ++start) {
        Pelm pelm(&settings, nullptr);
        // Constructed: nothing runs yet.
        for (const QTimer *timer : pelm.findChildren<QTimer *>())
            QVERIFY2(!timer->isActive(), qPrintable(timer->objectName()));
        // Has to be in place before init(), which emits the signal while it runs; a later spy
        // would count 0.
        QSignalSpy announced(&pelm, &Pelm::systemCodeChanged);
        QVERIFY(pelm.init());

        const QString stored = settings.value(QStringLiteral("system_test_code")).toString();
        // A UUID as text without braces: 32 hex digits and 4 hyphens. With braces it would be 38.
        QCOMPARE(stored.size(), 36);
        QVERIFY(!QUuid(stored).isNull());
        QCOMPARE(announced.count(), 1);
        QCOMPARE(announced.first().first().toString(), stored);
        if (start == 0)
            firstCode = stored;
        else
            QCOMPARE(stored, firstCode);

        auto *timer = pelm.findChild<QTimer *>(QStringLiteral("statusReportTimer"));
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        QCOMPARE(timer->interval(), 600000);

        // The control channel's interval is set, but it polls only once the agent is awake.
        auto *controlChannel = pelm.findChild<QTimer *>(QStringLiteral("controlChannelTimer"));
        QVERIFY(controlChannel);
        QCOMPARE(controlChannel->interval(), 30000);
        QVERIFY(!controlChannel->isActive());
    }
}

void TestPelm::statusReport()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.init());
    const char *lines[] = {"***********************", "Status Report", "Scheduled Tests: 0",
        "Waiting Tests: 0", "Running Tests: 0", "Running Tests Cost: 0", "Pending Traceroutes: 0",
        "Pending NetInfo: 0", "Pending ICMP Ping: 0", "Pending UDP Ping: 0", "Pending DNS: 0",
        "Pending NAT Binding Timeout: 0", "Pending NAT Binding Stress: 0", "Pending SIP ALG: 0",
        "Pending UDP Stream: 0", "Pending Bandwidth: 0", "Pending Reverse Traceroutes: 0",
        "Pending TCP: 0"};
    // Expected before the call: QTest fails the test if one of these lines does not come, so every
    // counter must be reported as 0.
    for (const char *line : lines)
        QTest::ignoreMessage(QtDebugMsg, line);
    pelm.statusReport();
}

void TestPelm::logLinesReadAsText_data()
{
    QTest::addColumn<QString>("action");
    QTest::addColumn<int>("type");
    QTest::addColumn<QString>("line");
    // Matches a UUID in braces, 38 characters in all, since the code of a test made during the run
    // is not known beforehand.
    const QString code = QStringLiteral("\\{[0-9a-f-]{36}\\}");
    QTest::newRow("system code at start")
        << "init" << int(QtDebugMsg) << "^System Code: 0c0ffee0-0000-4000-8000-000000000001$";
    QTest::newRow("identifier of a UDP ping")
        << "TST_UDPPING 127.0.0.1 9" << int(QtDebugMsg) << "^ident = \\d+$";
    QTest::newRow("port that is no number")
        << "TST_UDPPING 127.0.0.1 x" << int(QtWarningMsg)
        << "^Error: Could not convert port 'x' - TestCode: " + code + "$";
    // Not shipped on Linux: its absence is the debug line only.
    QTest::newRow("missing updater")
        << "update" << int(QtDebugMsg) << "^Error starting the auto update process$";
}

void TestPelm::logLinesReadAsText()
{
    QFETCH(QString, action);
    QFETCH(int, type);
    QFETCH(QString, line);
    // Nothing leaves the machine: every service of the provider is a closed port on loopback.
    for (const char *variable : {"KORVOVIEW_API_URL", "KORVOVIEW_RESULT_INGESTER_URL",
             "KORVOVIEW_SYSCODE_HASHMAP_URL", "KORVOVIEW_KILLSWITCH_URL"})
        qputenv(variable, "http://127.0.0.1:9/");
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    // Stored before Pelm is built, so the "init" row can expect this very code in its line.
    settings.setValue(
        QStringLiteral("system_test_code"), QStringLiteral("0c0ffee0-0000-4000-8000-000000000001"));
    Pelm pelm(&settings, nullptr);
    const QRegularExpression expected(line);
    {
        LogCapture capture;
        if (action == QLatin1String("init")) {
            QVERIFY(pelm.init());
        } else {
            QVERIFY(pelm.initForSingleTest());
            if (action == QLatin1String("update")) {
                QVERIFY(
                    QMetaObject::invokeMethod(&pelm, "enableUpdateChecking", Q_ARG(bool, true)));
                QVERIFY(QMetaObject::invokeMethod(&pelm, "checkForSofwareUpdate"));
            } else {
                const QStringList words = action.split(QLatin1Char(' '));
                pelm.enqueueTestRequest(
                    words.first(), words.mid(1).join(QLatin1Char(' ')), QString(), {}, 2);
            }
        }
        // Retries while events are processed, as the line may come only after the call has
        // returned.
        QTRY_VERIFY(LogCapture::contains(QtMsgType(type), expected));
        // Looks at every line captured so far, not just the expected one.
        for (const LogLine &logLine : qAsConst(s_logLines)) {
            // Values as text, not as the debug stream shows a variant, a UUID or a quoted string.
            QVERIFY2(!logLine.text.contains(QLatin1String("QVariant("))
                    && !logLine.text.contains(QLatin1String("QUuid(")),
                qPrintable(logLine.text));
            // Two spaces in a row point to a value streamed with its own spacing; texts of several
            // lines are exempt.
            if (!logLine.text.contains(QLatin1Char('\n')))
                QVERIFY2(!logLine.text.contains(QLatin1String("  ")), qPrintable(logLine.text));
            if (action == QLatin1String("update"))
                QVERIFY2(logLine.type == QtDebugMsg, qPrintable(logLine.text));
        }
    }
    // The capture has ended here. Tests still running are stopped and waited for before pelm is
    // destroyed.
    pelm.killRunningTests();
    QTRY_VERIFY(pelm.runningTests().isEmpty());
}

QTEST_GUILESS_MAIN(TestPelm)
#include "tst_pelm.moc"
