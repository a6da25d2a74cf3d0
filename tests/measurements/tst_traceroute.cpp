/*
 * Checks the traceroute test from single lines up to the real program. Command lines, hop parsing
 * and the written result are checked on a CommandTest that is never started. Whole runs replace
 * the program in a CommandTable with a shell script, and some replace the name lookup too, so
 * output, timing and names are under the test's control. Tests of SingleCommandService follow the
 * probe ports it hands out per destination and the finishes it sends after kills, refusals and a
 * failed start. The last test traces loopback with the installed program.
 */
#include "traceroute.h"

#include "testsupport.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

// Needed for qRegisterMetaType<QHostAddress>() without a name and for reading the address back out
// of a QVariant.
Q_DECLARE_METATYPE(QHostAddress)

using Traceroute::CommandTable;
using Traceroute::CommandTest;

namespace {

// Both addresses come from ranges reserved for documentation. The tests that start a trace to them
// run a shell script or a missing program, so no probe is sent there.
const QHostAddress DESTINATION(QStringLiteral("203.0.113.9"));
const QHostAddress OTHER_DESTINATION(QStringLiteral("198.51.100.7"));

// A command that runs the given shell script instead of traceroute.
CommandTable shell(const QString &script)
{
    // Starts from the platform's table so that the fields not replaced here, such as the name
    // lookup, keep their usual values.
    CommandTable table = CommandTable::forThisPlatform();
    table.program = QStringLiteral("/bin/sh");
    // The script is captured by value because the table is used after this function has returned.
    // The invocation is ignored: depth, port and pause have no effect on a script.
    table.buildArguments = [script](const Traceroute::Invocation &) {
        return QStringList {QStringLiteral("-c"), script};
    };
    return table;
}

CommandTable printing(const QString &fixture)
{
    // The quotes keep a path with blanks in it as one word for the shell.
    return shell(QStringLiteral("cat '%1'").arg(TestSupport::dataPath(fixture)));
}

CommandTable sleeping()
{
    // With exec, sleep takes over the shell's own process, so ending that process ends the sleep
    // too. Its 30 seconds outlast the waits in these tests, so such a trace ends only by a kill or
    // a time limit.
    return shell(QStringLiteral("exec sleep 30"));
}

// "depth host-name address rtt" of each node.
QStringList describe(const QJsonObject &result)
{
    QStringList nodes;
    const QJsonArray array = result.value("nodes").toArray();
    for (const QJsonValue &value : array) {
        // A missing field reads as 0 or as an empty string, so this text cannot tell an absent rtt
        // from an rtt of 0. writesThePath compares the full document for that reason.
        const QJsonObject node = value.toObject();
        nodes << QStringLiteral("%1 %2 %3 %4")
                     .arg(node.value("depth").toInt())
                     .arg(node.value("node_hostname").toString(),
                         node.value("node_address").toString())
                     .arg(node.value("rtt").toInt());
    }
    return nodes;
}

// One finish as the service reports it. It does not fit CommandTest's own signal, whose first two
// arguments are the destination and the port.
struct Finish
{
    QUuid testCode;
    QJsonObject data;
    bool success = false;
};

// Removes the finish from the spy, so later counts cover only what is still unread. The spy must
// not be empty.
Finish takeFinish(QSignalSpy &spy)
{
    const QList<QVariant> arguments = spy.takeFirst();
    return {arguments.at(0).toUuid(), arguments.at(1).toJsonObject(), arguments.at(2).toBool()};
}

} // namespace

class TestTraceroute final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buildsTheCommandLine_data();
    void buildsTheCommandLine();
    void parsesHopLines_data();
    void parsesHopLines();
    void writesThePath();
    void parsesCapturedOutput_data();
    void parsesCapturedOutput();
    void limitEndsTheRunWithTheHopsSoFar();
    void namesComeFromTheLookup();
    void silentLookupCostsNamesNotHops();
    void killWhileWaitingForNames();
    void missingProgramFinishesWithoutNodes();
    void numbersProbePortsPerDestination();
    void refusesTheProbePortLimitWithAPostedFinish();
    void killStopsTheFirstTraceOfATestCode();
    void tracesLoopbackForReal();
};

void TestTraceroute::initTestCase()
{
    // The alias is registered by name because the signal's signature spells it that way; without
    // it the spy could not record the port.
    qRegisterMetaType<uint16_t>("uint16_t");
    qRegisterMetaType<QHostAddress>();
}

void TestTraceroute::buildsTheCommandLine_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<int>("pauseMs");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");

    // The 30, 7 and 20 are the depth, port and pause given to the constructor. The two platforms
    // differ in the program's path and in the last option before the destination.
    QTest::newRow("macos, the service's values")
        << "macos" << 20 << "/usr/sbin/traceroute"
        << QStringList {"-m", "30", "-q", "1", "-p", "7", "-z", "20", "-n", "-e", "203.0.113.9"};
    QTest::newRow("linux, the service's values")
        << "linux" << 20 << "/usr/bin/traceroute"
        << QStringList {"-m", "30", "-q", "1", "-p", "7", "-z", "20", "-n", "-U", "203.0.113.9"};
    // Linux reads a pause of 10 or less as seconds.
    QTest::newRow("linux, 5 ms written in seconds")
        << "linux" << 5 << "/usr/bin/traceroute"
        << QStringList {"-m", "30", "-q", "1", "-p", "7", "-z", "0.005", "-n", "-U", "203.0.113.9"};
    // The arguments are compared as text, so no pause has to appear as a plain 0, not as a
    // fraction such as 0.000.
    QTest::newRow("linux, no pause")
        << "linux" << 0 << "/usr/bin/traceroute"
        << QStringList {"-m", "30", "-q", "1", "-p", "7", "-z", "0", "-n", "-U", "203.0.113.9"};
}

void TestTraceroute::buildsTheCommandLine()
{
    QFETCH(QString, platform);
    QFETCH(int, pauseMs);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);

    // Both tables can be built on either platform, so each command line is checked wherever the
    // tests run. Nothing is started.
    const CommandTable table
        = platform == QLatin1String("macos") ? CommandTable::forMacOS() : CommandTable::forLinux();
    CommandTest test(
        DESTINATION, 30, 7, Traceroute::TRACE_TIME_LIMIT_MS, pauseMs, QUuid::createUuid(), table);
    QCOMPARE(test.program(), program);
    QCOMPARE(test.arguments(), arguments);
}

// An empty node means that the line must be dropped without adding a hop.
void TestTraceroute::parsesHopLines_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QString>("node");

    // The time is rounded to whole milliseconds, so 0.412 becomes 0, the same rtt as that of a hop
    // that gave no answer.
    QTest::newRow("answered hop") << QByteArray(" 1  gw.home.example (192.168.1.1)  0.412 ms\n")
                                  << "1 gw.home.example 192.168.1.1 0";
    // A hop without an answer still counts as a node, with a star for both name and address, so
    // the path keeps its depth.
    QTest::newRow("unanswered hop") << QByteArray(" 2  *\n") << "2 * * 0";
    QTest::newRow("12.5 rounds up")
        << QByteArray(" 3  10.20.0.1 (10.20.0.1)  12.5 ms\n") << "3 10.20.0.1 10.20.0.1 13";
    QTest::newRow("12.4 rounds down")
        << QByteArray(" 3  10.20.0.1 (10.20.0.1)  12.4 ms\n") << "3 10.20.0.1 10.20.0.1 12";
    QTest::newRow("annotation after the time")
        << QByteArray("14  core1.isp.example (198.51.100.7)  12.400 ms !H\n")
        << "14 core1.isp.example 198.51.100.7 12";
    QTest::newRow("tabs as blanks")
        << QByteArray("5\th\t(192.0.2.5)\t7.6 ms\n") << "5 h 192.0.2.5 8";
    // Probed without name lookups: the name comes from the lookup, until then the address.
    QTest::newRow("address alone")
        << QByteArray(" 3  10.20.0.1  12.5 ms\n") << "3 10.20.0.1 10.20.0.1 13";
    QTest::newRow("IPv6 address alone")
        << QByteArray(" 2  2001:db8::1  3.2 ms\n") << "2 2001:db8::1 2001:db8::1 3";
    // A single word before the time is accepted only if it is an address, as in the two rows
    // above. A bare name leaves the hop without one.
    QTest::newRow("name alone, no address") << QByteArray(" 3  gw.example  12.5 ms\n") << QString();
    QTest::newRow("no closing parenthesis")
        << QByteArray(" 3  h (10.20.0.1  12.5 ms\n") << QString();
    // This line does hold an address in parentheses, but it does not begin with a depth.
    QTest::newRow("header line") << QByteArray(
        "traceroute to 127.0.0.1 (127.0.0.1), 30 hops max, 60 byte packets\n")
                                 << QString();
    QTest::newRow("signed depth") << QByteArray("-1  h (192.0.2.5)  1.0 ms\n") << QString();
    QTest::newRow("depth alone") << QByteArray(" 6\n") << QString();
    QTest::newRow("host name alone") << QByteArray(" 6  h\n") << QString();
    QTest::newRow("no time") << QByteArray(" 7  h (192.0.2.5)\n") << QString();
    QTest::newRow("lone dot as time") << QByteArray(" 7  h (192.0.2.5)  . ms\n") << QString();
    // The number is complete, but the unit is missing, as when output is cut off in the middle of
    // a line.
    QTest::newRow("line ends inside the time")
        << QByteArray(" 8  h (192.0.2.5)  12.5") << QString();
    QTest::newRow("empty line") << QByteArray("\n") << QString();
    // 400 nines lie beyond the largest double, about 1.8e308, so there is no finite time to round
    // and the line is dropped.
    QTest::newRow("time beyond any double")
        << QByteArray(" 9  h (192.0.2.5)  " + QByteArray(400, '9') + " ms\n") << QString();
    // About 1e20 still fits a double but not an int, so the time is held at the largest int,
    // 2147483647, and the hop is kept.
    QTest::newRow("time of twenty digits")
        << QByteArray(" 9  h (192.0.2.5)  99999999999999999999.5 ms\n")
        << "9 h 192.0.2.5 2147483647";
}

void TestTraceroute::parsesHopLines()
{
    QFETCH(QByteArray, line);
    QFETCH(QString, node);

    // The process is never started; parseLine() is fed directly. No event loop runs before
    // writeJson(), so an address without a name still stands in for its name.
    CommandTest test(DESTINATION, 30, 1, Traceroute::TRACE_TIME_LIMIT_MS, 20, QUuid::createUuid());
    test.parseLine(line);
    QJsonObject result;
    test.writeJson(result);
    QCOMPARE(describe(result), node.isEmpty() ? QStringList() : QStringList {node});
    QCOMPARE(result.value("nodes_count").toInt(), node.isEmpty() ? 0 : 1);
}

void TestTraceroute::writesThePath()
{
    CommandTest test(DESTINATION, 30, 7, Traceroute::TRACE_TIME_LIMIT_MS, 20, QUuid::createUuid());
    test.parseLine(" 1  gw.home.example (192.168.1.1)  0.412 ms\n");
    test.parseLine(" 2  *\n");
    QJsonObject result;
    test.writeJson(result);

    // Comparing whole objects also catches a field that is added or lost. Both hops carry attained
    // as true, including the one that gave no answer.
    const QJsonObject expected = QJsonDocument::fromJson(R"({
        "destination": "203.0.113.9", "nodes_count": 2, "protocol": "UDP", "nodes": [
            {"node_address": "192.168.1.1", "node_hostname": "gw.home.example",
             "attained": true, "rtt": 0, "depth": 1},
            {"node_address": "*", "node_hostname": "*", "attained": true, "rtt": 0, "depth": 2}]
    })")
                                     .object();
    QCOMPARE(result, expected);
    // One line per hop: depth, name, address in parentheses, rounded time, and at the end the port
    // given to the constructor.
    QCOMPARE(test.currentPathToString(),
        QStringLiteral("1 gw.home.example (192.168.1.1) 0 ms 7\n2 * (*) 0 ms 7\n"));
}

void TestTraceroute::parsesCapturedOutput_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QStringList>("nodes");

    QTest::newRow("linux, loopback")
        << "traceroute/linux-loopback.txt" << QStringList {"1 localhost 127.0.0.1 0"};
    // In both four-hop rows the second hop is silent, and the hops after it must still be read.
    QTest::newRow("linux, four hops")
        << "traceroute/linux-path.txt"
        << QStringList {"1 gw.home.example 192.168.1.1 0", "2 * * 0", "3 10.20.0.1 10.20.0.1 13",
               "4 core1.isp.example 198.51.100.7 12"};
    QTest::newRow("macos, four hops")
        << "traceroute/macos-path.txt"
        << QStringList {"1 192.168.1.1 192.168.1.1 2", "2 * * 0",
               "3 lo0.bras1.isp.example 198.51.100.1 10", "4 203.0.113.9 203.0.113.9 15"};
}

void TestTraceroute::parsesCapturedOutput()
{
    QFETCH(QString, fixture);
    QFETCH(QStringList, nodes);

    // cat prints the stored output and exits, so the lines take the same way through the process
    // as those of a real trace.
    CommandTest test(DESTINATION, 30, 7, Traceroute::TRACE_TIME_LIMIT_MS, 20, QUuid::createUuid(),
        printing(fixture));
    QSignalSpy finished(&test, &CommandTest::testFinished);
    test.start();
    QVERIFY(finished.wait(5000));
    const QList<QVariant> arguments = finished.takeFirst();
    // CommandTest's signal carries only destination, port and success. The nodes stay in the
    // object and are fetched with writeJson() afterwards.
    QCOMPARE(arguments.at(0).value<QHostAddress>(), DESTINATION);
    QCOMPARE(arguments.at(1).value<uint16_t>(), uint16_t(7));
    QVERIFY(arguments.at(2).toBool());

    QJsonObject result;
    test.writeJson(result);
    QCOMPARE(describe(result), nodes);
}

void TestTraceroute::limitEndsTheRunWithTheHopsSoFar()
{
    // One hop is printed at once, then the script hangs. The wait of 5 s below lies between the
    // limit of 1 s and the sleep of 30 s, so only the limit can end the run in time.
    CommandTest test(DESTINATION, 30, 7, 1000, 20, QUuid::createUuid(),
        shell("echo ' 1  gw.home.example (192.168.1.1)  0.412 ms'; exec sleep 30"));
    // The timer is found by its object name, so that name must not change without this test.
    auto *limit = test.findChild<QTimer *>(QStringLiteral("tracerouteLimitTimer"));
    QVERIFY(limit);
    QVERIFY(limit->isSingleShot());
    QCOMPARE(limit->interval(), 1000);
    QCOMPARE(limit->timerType(), Qt::PreciseTimer);

    QSignalSpy finished(&test, &CommandTest::testFinished);
    test.start();
    QVERIFY(limit->isActive());
    QVERIFY(finished.wait(5000));
    // Reaching the limit is a normal end: the run counts as a success and keeps the hop it has
    // read.
    QVERIFY(finished.takeFirst().at(2).toBool());
    QJsonObject result;
    test.writeJson(result);
    QCOMPARE(describe(result), QStringList {"1 gw.home.example 192.168.1.1 0"});
}

namespace {

// The hops' names as a resolver would give them; an address it does not know has none.
CommandTable answering(CommandTable table, const QMap<QString, QString> &names)
{
    // Stands in for the table's lookup: it gets an address, an object to tie the answer to, and
    // the function to call with the name. The names are captured by value, as the table outlives
    // this call.
    table.lookUpName = [names](const QString &address, QObject *context,
                           std::function<void(const QString &)> answer) {
        // Queued, so the answer arrives from the event loop after the lookup call has returned,
        // and is dropped if the context is destroyed first. An address not in the map is answered
        // with an empty name.
        QMetaObject::invokeMethod(
            context, [answer, name = names.value(address)] { answer(name); }, Qt::QueuedConnection);
    };
    return table;
}

// A resolver that never answers.
CommandTable silentResolver(CommandTable table, QStringList *asked)
{
    // Only notes the address and drops the answer function. The list is written through a pointer,
    // so it must outlive the test object; callers declare it first.
    table.lookUpName = [asked](const QString &address, QObject *,
                           std::function<void(const QString &)>) { asked->append(address); };
    return table;
}

// Three hops printed without names. The second has no address, so only the first and third can be
// looked up.
const char NUMERIC_PATH[] = "echo ' 1  192.168.1.1  0.412 ms'; echo ' 2  *';"
                            " echo ' 3  198.51.100.7  12.4 ms'";

} // namespace

void TestTraceroute::namesComeFromTheLookup()
{
    // Only the first hop has a name here. The third is answered with an empty one and must keep
    // its address as its name.
    CommandTest test(DESTINATION, 30, 7, Traceroute::TRACE_TIME_LIMIT_MS, 20, QUuid::createUuid(),
        answering(shell(QLatin1String(NUMERIC_PATH)),
            {{QStringLiteral("192.168.1.1"), QStringLiteral("gw.home.example")}}));
    QSignalSpy finished(&test, &CommandTest::testFinished);
    // Progress comes from one shared object, not from the test itself, so the spy has to be in
    // place before start().
    QSignalSpy progress(&TestProgress::instance(), &TestProgress::progress);
    test.start();
    QVERIFY(finished.wait(5000));
    QVERIFY(finished.takeFirst().at(2).toBool());
    QJsonObject result;
    test.writeJson(result);
    QCOMPARE(describe(result),
        (QStringList {
            "1 gw.home.example 192.168.1.1 0", "2 * * 0", "3 198.51.100.7 198.51.100.7 12"}));
    QStringList lines;
    for (const QList<QVariant> &line : qAsConst(progress))
        lines << line.at(1).toString();
    // Progress lines show the address even for hop 1, whose name the result does contain. Times
    // are rounded as in the result: 12.4 becomes 12.
    QCOMPARE(lines,
        (QStringList {
            "hop 1: 192.168.1.1, 0 ms", "hop 2: no answer", "hop 3: 198.51.100.7, 12 ms"}));
}

void TestTraceroute::silentLookupCostsNamesNotHops()
{
    QStringList asked;
    CommandTest test(DESTINATION, 30, 7, 1000, 20, QUuid::createUuid(),
        silentResolver(shell(QLatin1String(NUMERIC_PATH)), &asked));
    QSignalSpy finished(&test, &CommandTest::testFinished);
    QElapsedTimer clock;
    clock.start();
    test.start();
    // Every hop is probed at once; the run waits for the names until its limit, no longer.
    QVERIFY(finished.wait(5000));
    // The limit is 1000 ms; the bound is 100 ms lower to leave room for timer tolerance. An
    // earlier end would mean that the run did not wait for the names.
    QVERIFY(clock.elapsed() >= 900);
    QVERIFY(finished.takeFirst().at(2).toBool());
    // Both addresses were asked for, in hop order, and the silent hop caused no lookup.
    QCOMPARE(asked, (QStringList {"192.168.1.1", "198.51.100.7"}));
    QJsonObject result;
    test.writeJson(result);
    QCOMPARE(describe(result),
        (QStringList {"1 192.168.1.1 192.168.1.1 0", "2 * * 0", "3 198.51.100.7 198.51.100.7 12"}));
}

void TestTraceroute::killWhileWaitingForNames()
{
    QStringList asked;
    CommandTest test(DESTINATION, 30, 7, Traceroute::TRACE_TIME_LIMIT_MS, 20, QUuid::createUuid(),
        silentResolver(shell(QLatin1String(NUMERIC_PATH)), &asked));
    QSignalSpy finished(&test, &CommandTest::testFinished);
    test.start();
    // Two recorded lookups show that both hops with an address have been parsed.
    QTRY_COMPARE_WITH_TIMEOUT(asked.size(), 2, 5000);
    // The process must be over as well, so that only the names are outstanding. It may already
    // have been deleted, hence the check for null.
    QTRY_VERIFY_WITH_TIMEOUT(!test.findChild<QProcess *>()
            || test.findChild<QProcess *>()->state() == QProcess::NotRunning,
        5000);
    // Handles whatever the end of the process has queued. If the run did not wait for its names,
    // the finish would show up here.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
    test.kill();
    QVERIFY(finished.wait(1000));
    // Although every hop had been read, a kill while waiting for names ends the run without
    // success, and only once.
    QVERIFY(!finished.takeFirst().at(2).toBool());
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
}

void TestTraceroute::missingProgramFinishesWithoutNodes()
{
    CommandTable table = CommandTable::forThisPlatform();
    table.program = QStringLiteral("/nonexistent/traceroute");
    // The first argument is the base probe port, the number given to a destination's first trace.
    Traceroute::SingleCommandService service(
        1, nullptr, Traceroute::TRACE_TIME_LIMIT_MS, Traceroute::TRACE_PAUSE_MS, table);
    QSignalSpy finished(&service, &Traceroute::IService::testFinished);
    const QUuid testCode = QUuid::createUuid();
    service.traceHost(testCode, DESTINATION, 30);
    QVERIFY(finished.wait(5000));
    const Finish finish = takeFinish(finished);
    QCOMPARE(finish.testCode, testCode);
    // A program that cannot be started still ends as a success, with the destination written and
    // no nodes.
    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("nodes_count").toInt(), 0);
    QCOMPARE(finish.data.value("destination").toString(), QStringLiteral("203.0.113.9"));
    // The trace has already left the service's books by the time its finish has been received.
    QCOMPARE(service.runningTracesCount(), 0);
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
}

void TestTraceroute::numbersProbePortsPerDestination()
{
    Traceroute::SingleCommandService service(
        1, nullptr, Traceroute::TRACE_TIME_LIMIT_MS, Traceroute::TRACE_PAUSE_MS, sleeping());
    QSignalSpy finished(&service, &Traceroute::IService::testFinished);
    // Takes the next finish and accepts it only if it belongs to this test code and looks like a
    // kill: no success and no data.
    const auto ended = [&finished](const QUuid &testCode) {
        // The list is checked first because wait() waits for a new signal and would miss a finish
        // that is already recorded.
        if (finished.isEmpty() && !finished.wait(5000))
            return false;
        const Finish finish = takeFinish(finished);
        return finish.testCode == testCode && !finish.success && finish.data.isEmpty();
    };
    QList<QUuid> codes;
    for (int i = 0; i < 8; ++i)
        codes << QUuid::createUuid();

    service.traceHost(codes[0], DESTINATION, 30);
    service.traceHost(codes[1], DESTINATION, 30);
    service.traceHost(codes[2], OTHER_DESTINATION, 30);
    QCOMPARE(service.probePorts(DESTINATION), (QList<uint16_t> {1, 2}));
    QCOMPARE(service.probePorts(OTHER_DESTINATION), QList<uint16_t> {1});
    // Three traces are running, but the count is 2: it follows the destinations in use, not the
    // single traces.
    QCOMPARE(service.runningTracesCount(), 2);

    // A new trace takes the largest port in use plus one: a gap below it stays.
    service.traceHost(codes[3], DESTINATION, 30);
    // This trace holds port 2. With 1 and 3 left, the next trace gets 3 + 1 = 4, not the free 2.
    service.kill(codes[1]);
    QVERIFY(ended(codes[1]));
    QCOMPARE(service.probePorts(DESTINATION), (QList<uint16_t> {1, 3}));
    service.traceHost(codes[4], DESTINATION, 30);
    QCOMPARE(service.probePorts(DESTINATION), (QList<uint16_t> {1, 3, 4}));

    // The freed largest port is taken again.
    service.kill(codes[4]);
    QVERIFY(ended(codes[4]));
    // Killing the trace on port 4 left 3 as the largest, so 3 + 1 gives 4 again.
    service.traceHost(codes[5], DESTINATION, 30);
    QCOMPARE(service.probePorts(DESTINATION), (QList<uint16_t> {1, 3, 4}));

    service.killAll();
    // Four traces are left: ports 1, 3 and 4 of the first destination and port 1 of the other.
    // Each sends its own finish.
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 4, 5000);
    QCOMPARE(service.runningTracesCount(), 0);

    // Once a destination's traces are all gone, the next one starts at the base port again.
    service.traceHost(codes[6], DESTINATION, 30);
    QCOMPARE(service.probePorts(DESTINATION), QList<uint16_t> {1});
}

void TestTraceroute::refusesTheProbePortLimitWithAPostedFinish()
{
    // From base port 1021 the fourth trace would need port 1024, as the 1024th would from 1.
    Traceroute::SingleCommandService service(
        1021, nullptr, Traceroute::TRACE_TIME_LIMIT_MS, Traceroute::TRACE_PAUSE_MS, sleeping());
    QSignalSpy finished(&service, &Traceroute::IService::testFinished);
    // These three take ports 1021 to 1023 and then sleep, so they keep their ports and send no
    // finish during the test.
    for (int i = 0; i < 3; ++i)
        service.traceHost(QUuid::createUuid(), DESTINATION, 30);
    QCOMPARE(service.probePorts(DESTINATION), (QList<uint16_t> {1021, 1022, 1023}));

    const QUuid refused = QUuid::createUuid();
    // Must be set before the call. The text has to match exactly, and the test fails if the
    // message never appears.
    QTest::ignoreMessage(QtDebugMsg,
        "TracerouteServiceSingleCommand::traceHost - Hold on, too many traces for this host.");
    service.traceHost(refused, DESTINATION, 30);
    // The refusal is not reported from inside traceHost(), so a caller can finish its own
    // bookkeeping before the finish arrives. The ports in use stay as they were.
    QCOMPARE(finished.count(), 0);
    QCOMPARE(service.probePorts(DESTINATION), (QList<uint16_t> {1021, 1022, 1023}));

    QVERIFY(finished.wait(5000));
    const Finish finish = takeFinish(finished);
    // The other traces are still asleep, so this finish can only be the refused one. It looks like
    // that of a killed trace: no data and no success.
    QCOMPARE(finish.testCode, refused);
    QVERIFY(finish.data.isEmpty());
    QVERIFY(!finish.success);

    // Another destination has ports of its own.
    service.traceHost(QUuid::createUuid(), OTHER_DESTINATION, 30);
    QCOMPARE(service.probePorts(OTHER_DESTINATION), QList<uint16_t> {1021});
    QCOMPARE(service.runningTracesCount(), 2);
}

void TestTraceroute::killStopsTheFirstTraceOfATestCode()
{
    Traceroute::SingleCommandService service(
        1, nullptr, Traceroute::TRACE_TIME_LIMIT_MS, Traceroute::TRACE_PAUSE_MS, sleeping());
    QSignalSpy finished(&service, &Traceroute::IService::testFinished);
    const QUuid twice = QUuid::createUuid();
    const QUuid once = QUuid::createUuid();
    // The service accepts the same test code twice. Both go to one destination, so they hold ports
    // 1 and 2 and can be told apart by port.
    service.traceHost(twice, DESTINATION, 30);
    service.traceHost(twice, DESTINATION, 30);
    service.traceHost(once, OTHER_DESTINATION, 30);

    service.kill(twice);
    QVERIFY(finished.wait(5000));
    Finish finish = takeFinish(finished);
    QCOMPARE(finish.testCode, twice);
    QVERIFY(!finish.success);
    QVERIFY(finish.data.isEmpty());
    // Port 2 is left, so the kill took the trace that was started first.
    QCOMPARE(service.probePorts(DESTINATION), QList<uint16_t> {2});

    // Had the kill reached the second trace as well, its end would arrive before this one.
    service.kill(once);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    QCOMPARE(takeFinish(finished).testCode, once);
    QCOMPARE(service.runningTracesCount(), 1);

    service.killAll();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    // The second trace with the shared code was still running and reports under that same code
    // when everything is killed.
    QCOMPARE(takeFinish(finished).testCode, twice);
    QCOMPARE(service.runningTracesCount(), 0);
}

void TestTraceroute::tracesLoopbackForReal()
{
    const QString program = CommandTable::forThisPlatform().program;
    // Without an installed traceroute the test is skipped, not failed.
    if (!QFileInfo(program).isExecutable())
        QSKIP(qPrintable(program + " is missing (Debian package traceroute)"));

    // Only the base port is given, so the limit, the pause and the command table are the service's
    // defaults.
    Traceroute::SingleCommandService service(1);
    QSignalSpy finished(&service, &Traceroute::IService::testFinished);
    const QUuid testCode = QUuid::createUuid();
    service.traceHost(testCode, QHostAddress(QHostAddress::LocalHost), 30);
    QVERIFY(finished.wait(20000));
    const Finish finish = takeFinish(finished);
    // Logs the full result, since the name and the time depend on the machine and are not compared
    // below.
    qDebug().noquote() << "trace 127.0.0.1:"
                       << QJsonDocument(finish.data).toJson(QJsonDocument::Compact);

    QCOMPARE(finish.testCode, testCode);
    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("destination").toString(), QStringLiteral("127.0.0.1"));
    // Loopback is reached at the first hop, so the path has exactly one node, at depth 1.
    QCOMPARE(finish.data.value("nodes_count").toInt(), 1);
    const QJsonObject node = finish.data.value("nodes").toArray().at(0).toObject();
    QCOMPARE(node.value("node_address").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(node.value("depth").toInt(), 1);
    QVERIFY(node.value("attained").toBool());
    QCOMPARE(service.runningTracesCount(), 0);
}

// TestTraceroute declares Q_OBJECT in this source file, so its moc output has to be included here.
QTEST_GUILESS_MAIN(TestTraceroute)
#include "tst_traceroute.moc"
