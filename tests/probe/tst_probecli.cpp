#include "testsupport.h"

#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QUdpSocket>

#include <csignal>

namespace {

// Where the NAT binding test sends its requests, whatever the destination.
constexpr quint16 NAT_BINDING_PORT = 9989;

struct Run
{
    int exitCode = -1;
    QByteArray out;
    QString err;
};

Run runProbe(const QStringList &arguments, int timeoutMs = 20000)
{
    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-probe")), arguments);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    if (!finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return Run();
    }
    return Run {process.exitCode(), process.readAllStandardOutput(),
        QString::fromLocal8Bit(process.readAllStandardError())};
}

} // namespace

// pelm-probe's promise to people and scripts: the exit status says whether the test reached its
// server, standard output holds nothing but the result document, and the reason of a refusal
// shows without --verbose.
class TestProbeCli final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<QProcess::ExitStatus>(); }
    void exitStatus_data();
    void exitStatus();
    void interrupt_data();
    void interrupt();
};

void TestProbeCli::exitStatus_data()
{
    // %ADDRESS stands for a loopback address of this run's own, %OPEN and %CLOSED for TCP ports.
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("document");
    QTest::addColumn<QString>("stderrText");

    QTest::newRow("reached, with a summary")
        << "TST_TCP %ADDRESS %OPEN --summary" << 0 << true << "TCP reachability: TCP port";
    QTest::newRow("ran, reached nothing: connection refused")
        << "TST_TCP %ADDRESS %CLOSED" << 1 << true << "reached nothing: refused";
    // The document of a run that reached nothing is printed, with its reason in words.
    QTest::newRow("SIP ALG against a closed port, with a summary")
        << "TST_SIPALG %ADDRESS --summary" << 1 << true
        << "failure: the port was closed (port unreachable or reset) (refused)";
    QTest::newRow("refused: bad port, reason shown")
        << "TST_TCP %ADDRESS x" << 2 << false << "Could not convert port";
    QTest::newRow("refused: unknown type") << "TST_NOSUCH" << 2 << false << "unknown test type";
    QTest::newRow("refused: no type") << "" << 2 << false << "no test type";
    QTest::newRow("version") << "--version" << 0 << false << "";
}

void TestProbeCli::exitStatus()
{
    QFETCH(QString, arguments);
    QFETCH(int, exitCode);
    QFETCH(bool, document);
    QFETCH(QString, stderrText);

    // On an address no other run uses, so that no one else's server takes the closed port.
    const QHostAddress address
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, 5060}});
    QVERIFY(!address.isNull());
    QTcpServer open;
    QVERIFY(open.listen(address));
    QTcpServer closing;
    QVERIFY(closing.listen(address));
    const QString closed = QString::number(closing.serverPort());
    closing.close();
    arguments.replace(QLatin1String("%ADDRESS"), address.toString());
    arguments.replace(QLatin1String("%OPEN"), QString::number(open.serverPort()));
    arguments.replace(QLatin1String("%CLOSED"), closed);

    const Run run = runProbe(arguments.split(QLatin1Char(' '), Qt::SkipEmptyParts));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(stderrText), qPrintable(run.err));
    QJsonParseError error;
    const QJsonDocument parsed = QJsonDocument::fromJson(run.out, &error);
    // Standard output is the document and nothing else, or empty.
    QCOMPARE(parsed.isObject(), document);
    if (!document && arguments != QLatin1String("--version"))
        QVERIFY(run.out.isEmpty());
    if (arguments == QLatin1String("--version"))
        QVERIFY(run.out.startsWith("pelm-probe "));
}

void TestProbeCli::interrupt_data()
{
    QTest::addColumn<int>("signal");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("Ctrl-C") << int(SIGINT) << 130;
    QTest::newRow("SIGTERM") << int(SIGTERM) << 143;
}

void TestProbeCli::interrupt()
{
    QFETCH(int, signal);
    QFETCH(int, exitCode);

    // A server that never answers keeps the NAT binding test waiting; the test's port is fixed,
    // so the server has an address of its own.
    const QHostAddress address
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, NAT_BINDING_PORT}});
    QVERIFY(!address.isNull());
    QUdpSocket silent;
    QVERIFY(silent.bind(address, NAT_BINDING_PORT));
    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-probe")),
        {QStringLiteral("TST_NATBINDINGTIMEOUT"), address.toString()});
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += process.readAllStandardError()).contains("trying an idle time"), 10000);
    ::kill(pid_t(process.processId()), signal);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    QVERIFY(process.state() == QProcess::NotRunning || finished.wait(5000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), exitCode);
    QVERIFY(process.readAllStandardOutput().isEmpty());
}

QTEST_GUILESS_MAIN(TestProbeCli)
#include "tst_probecli.moc"
