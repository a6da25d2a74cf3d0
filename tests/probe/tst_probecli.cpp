#include "spawnedprogram.h"
#include "testsupport.h"

#include <QJsonDocument>
#include <QJsonObject>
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
// Where the UDP stream test sends, whatever the destination.
constexpr quint16 UDPSTREAM_PORT = 10011;
// Where the bandwidth test connects, whatever the destination.
constexpr quint16 BANDWIDTH_PORT = 5970;
constexpr int BANDWIDTH_MESSAGE_SIZE = 16;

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
    void bandwidthAsAsked();
    void streamIntervals();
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
    QTest::newRow("bandwidth against a busy server, with a summary")
        << "TST_BANDWIDTH %ADDRESS --summary" << 1 << true
        << "failure: the test server was busy (server_busy)";
    QTest::newRow("refused: --direction not a direction")
        << "TST_BANDWIDTH %ADDRESS --direction sideways" << 2 << false
        << "--direction wants up, down or both, not 'sideways'";
    QTest::newRow("refused: --seconds of no length")
        << "TST_BANDWIDTH %ADDRESS --seconds 0" << 2 << false
        << "--seconds wants whole seconds from 1 to 3600, not '0'";
    QTest::newRow("refused: --interval too short")
        << "TST_BANDWIDTH %ADDRESS --interval 0.01" << 2 << false
        << "--interval wants seconds from 0.1 to 60, not '0.01'";
    // The stream has interval lines, but no phases to choose or lengthen.
    QTest::newRow("refused: --seconds for the stream")
        << "TST_UDPSTREAM %ADDRESS 1 --seconds 5" << 2 << false
        << "--seconds does not apply to TST_UDPSTREAM";
    QTest::newRow("refused: --direction for another test")
        << "TST_TCP %ADDRESS %OPEN --direction up" << 2 << false
        << "--direction does not apply to TST_TCP";
    QTest::newRow("refused: a rate above the most a run asks for")
        << "TST_BANDWIDTH %ADDRESS --param nominal_rate=5000" << 2 << false
        << "nominal_rate wants Mbit/s from 1 to 1000, not '5000'";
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
    const QHostAddress address = TestSupport::freeLoopbackAddress(
        {{QAbstractSocket::UdpSocket, 5060}, {QAbstractSocket::TcpSocket, BANDWIDTH_PORT}});
    QVERIFY(!address.isNull());
    QTcpServer open;
    QVERIFY(open.listen(address));
    // A bandwidth server at its limits: every request gets an answer that does not accept it.
    QTcpServer busy;
    QVERIFY(busy.listen(address, BANDWIDTH_PORT));
    connect(&busy, &QTcpServer::newConnection, &busy, [&busy] {
        while (QTcpSocket *socket = busy.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->bytesAvailable() >= BANDWIDTH_MESSAGE_SIZE) {
                    socket->readAll();
                    socket->write(QByteArray("BUSY").leftJustified(BANDWIDTH_MESSAGE_SIZE, '\0'));
                }
            });
        }
    });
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
    // The agent's own log lines (with a test code, or its account of each run for the journal)
    // are not for the person at the command line.
    QVERIFY2(!run.err.contains("TestCode"), qPrintable(run.err));
    QVERIFY2(
        !run.err.contains(" started (run ") && !run.err.contains(" ended: "), qPrintable(run.err));
    QVERIFY2(!run.err.contains("info:"), qPrintable(run.err));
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

void TestProbeCli::bandwidthAsAsked()
{
    const QHostAddress address
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::TcpSocket, BANDWIDTH_PORT}});
    QVERIFY(!address.isNull());
    // The server's phases are longer than the run asks for: the request shortens them.
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {"--listen", address.toString(), "--only", "bandwidth", "--bandwidth-port",
            QString::number(BANDWIDTH_PORT), "--bandwidth-seconds", "30"});
    QVERIFY(server.start("pelm-testserver: ready"));

    const Run run = runProbe({"TST_BANDWIDTH", address.toString(), "--direction", "down",
        "--seconds", "2", "--interval", "0.25", "--param", "nominal_rate=20", "--summary"});
    QCOMPARE(run.exitCode, 0);
    const QJsonObject document = QJsonDocument::fromJson(run.out).object();
    // The download phase alone, of the seconds asked for.
    QCOMPARE(document.value("phase_duration").toInt(), 2);
    QVERIFY(document.value("down_downstream_bandwidth_avg").toDouble() > 0);
    for (const char *key : {"up_upstream_bandwidth_avg", "simultaneous_upstream_bandwidth_avg",
             "simultaneous_downstream_bandwidth_avg", "upload_ceiling_reached", "failure"})
        QVERIFY2(!document.contains(key), key);

    // A rate line every quarter of a second: eight in two seconds, a loaded machine may lose
    // some.
    const int intervals = int(run.err.count(QRegularExpression(QStringLiteral(
        "(?m)^pelm-probe: \\d+\\.\\d\\d-\\d+\\.\\d\\d s: \\d+\\.\\d\\d Mbit/s down$"))));
    QVERIFY2(intervals >= 5 && intervals <= 8, qPrintable(run.err));
    // The summary names the figure as a least where the run reached its own ceiling, and has no
    // verdict on the upload that was not asked for.
    const QString summary = document.value("download_ceiling_reached").toBool()
        ? QStringLiteral("\nat least 20 Mbit/s (the test's ceiling) down\n")
        : QStringLiteral(" Mbit/s down\n");
    QVERIFY2(run.err.contains(summary), qPrintable(run.err));
    QVERIFY2(!run.err.contains("not measured"), qPrintable(run.err));
}

void TestProbeCli::streamIntervals()
{
    const QHostAddress address
        = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, UDPSTREAM_PORT}});
    QVERIFY(!address.isNull());
    TestSupport::SpawnedProgram server(
        QStringLiteral("pelm-testserver"), {"--listen", address.toString(), "--only", "udpstream"});
    QVERIFY(server.start("pelm-testserver: ready"));

    // The stream runs 20 s: its lines past the first two seconds, then Ctrl-C.
    QProcess process;
    process.start(TestSupport::binPath(QStringLiteral("pelm-probe")),
        {QStringLiteral("TST_UDPSTREAM"), address.toString(), QStringLiteral("2"),
            QStringLiteral("--interval"), QStringLiteral("0.25")});
    const QRegularExpression line(QStringLiteral(
        "(?m)^pelm-probe: (\\d+\\.\\d\\d)-(\\d+\\.\\d\\d) s: down (\\d+) received, (\\d+) "
        "lost(, jitter so far \\(RFC 3550\\) \\d+\\.\\d{3} ms)?; up (\\d+) sent, upstream loss and "
        "jitter at the end$"));
    QByteArray err;
    QTRY_VERIFY_WITH_TIMEOUT(
        (err += process.readAllStandardError()).count("\npelm-probe: ") >= 10, 10000);
    ::kill(pid_t(process.processId()), SIGINT);
    QSignalSpy finished(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished));
    QVERIFY(process.state() == QProcess::NotRunning || finished.wait(5000));
    err += process.readAllStandardError();
    QCOMPARE(process.exitCode(), 130);
    const QString text = QString::fromLocal8Bit(err);

    // A quarter of a second each (later on a busy machine), back to back, with what the two
    // channels saw; they stand for the stream's own line every two seconds.
    QRegularExpressionMatchIterator lines = line.globalMatch(text);
    QString previousEnd = QStringLiteral("0.00");
    int count = 0;
    int total = 0;
    QString last;
    while (lines.hasNext()) {
        const QRegularExpressionMatch match = lines.next();
        QCOMPARE(match.captured(1), previousEnd);
        previousEnd = match.captured(2);
        const double seconds = match.captured(2).toDouble() - match.captured(1).toDouble();
        QVERIFY2(seconds > 0 && seconds < 1, qPrintable(match.captured(0)));
        // Two channels at 50 packets a second both ways.
        for (int group : {3, 6}) {
            const int packets = match.captured(group).toInt();
            QVERIFY2(packets <= 2 * (50 * seconds + 2), qPrintable(match.captured(0)));
            total += packets;
        }
        last = match.captured(0).mid(int(qstrlen("pelm-probe: ")));
        ++count;
    }
    QVERIFY2(count >= 9, qPrintable(text));
    QVERIFY2(total > 0, qPrintable(text));
    QVERIFY2(!text.contains("packets per channel"), qPrintable(text));
    // Interrupted, it shows the latest of them.
    QVERIFY2(text.contains(QStringLiteral("measured so far:\n%1\n").arg(last)), qPrintable(text));
}

QTEST_GUILESS_MAIN(TestProbeCli)
#include "tst_probecli.moc"
