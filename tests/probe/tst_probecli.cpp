#include "testsupport.h"

#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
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
    void interruptShowsWhatWasMeasured();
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
    // A closed port is no answer, not a round trip of 0 ms.
    QTest::newRow("UDP ping against a closed port, with a summary")
        << "TST_UDPPING %ADDRESS %CLOSED --summary" << 1 << true << "no answer: 0 of";
    QTest::newRow("refused: bad port, reason shown")
        << "TST_TCP %ADDRESS x" << 2 << false
        << "the port must be a number from 1 to 65535, not 'x'; usage: TST_TCP HOST PORT";
    QTest::newRow("refused: port out of range, before the launcher")
        << "TST_UDPPING %ADDRESS 99999" << 2 << false
        << "the port must be a number from 1 to 65535, not '99999'";
    QTest::newRow("refused: unknown type") << "TST_NOSUCH" << 2 << false << "unknown test type";
    QTest::newRow("refused: unknown type near a code")
        << "TST_NATBINDINGSTRESS" << 2 << false << "did you mean TST_NATBINDINSTRESS?";
    QTest::newRow("refused: code in lower case without its prefix")
        << "icmpping" << 2 << false << "did you mean TST_ICMPPING?";
    QTest::newRow("refused: --bind to an address of no interface")
        << "TST_ICMPPING %ADDRESS --bind 192.0.2.1" << 2 << false << "cannot send from 192.0.2.1";
    QTest::newRow("refused: --bind for a test it does not apply to")
        << "TST_SIPALG %ADDRESS --bind 127.0.0.1" << 2 << false
        << "--bind does not apply to TST_SIPALG";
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
    // The agent's own log lines (with a test code) are not for the person at the command line.
    QVERIFY2(!run.err.contains("TestCode"), qPrintable(run.err));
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

void TestProbeCli::interruptShowsWhatWasMeasured()
{
    // An echo service in the test: the UDP ping gets answers, and is interrupted half way.
    const QHostAddress address = TestSupport::freeLoopbackAddress({});
    QVERIFY(!address.isNull());
    QUdpSocket echo;
    QVERIFY(echo.bind(address, 0));
    connect(&echo, &QUdpSocket::readyRead, &echo, [&echo] {
        while (echo.hasPendingDatagrams()) {
            char datagram[64];
            QHostAddress sender;
            quint16 port = 0;
            const qint64 size = echo.readDatagram(datagram, sizeof datagram, &sender, &port);
            if (size > 0)
                echo.writeDatagram(datagram, size, sender, port);
        }
    });
    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-probe")),
        {QStringLiteral("TST_UDPPING"), address.toString(), QString::number(echo.localPort())});
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += process.readAllStandardError()).contains("echoes back"), 10000);
    ::kill(pid_t(process.processId()), SIGINT);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    QVERIFY(process.state() == QProcess::NotRunning || finished.wait(5000));
    err += process.readAllStandardError();
    QCOMPARE(process.exitCode(), 130);
    QVERIFY(process.readAllStandardOutput().isEmpty());
    const QString text = QString::fromLocal8Bit(err);
    QVERIFY2(text.contains("measured so far:"), qPrintable(text));
    // The figures of the probes answered until then, not a throw-away.
    QVERIFY2(
        QRegularExpression(QStringLiteral("\\n([1-9][0-9]*) of \\1 back, loss 0 %, round trip"))
            .match(text)
            .hasMatch(),
        qPrintable(text));
}

QTEST_GUILESS_MAIN(TestProbeCli)
#include "tst_probecli.moc"
