/*
 * Checks how ping command lines are built, how their output becomes a result and how runs end,
 * alone and through the service. Most runs replace the command table's program with a shell that
 * prints captured output or sleeps, so a real process is started and parsed without network
 * traffic. The end of a run arrives through the event loop as a signal, which a spy records and
 * takeFinish() unpacks. The spies depend on the type registered in initTestCase(). Only the last
 * two tests start real tools, and they do so against loopback.
 */
#include "icmpfactory.h"
#include "icmpping.h"
#include "traceroute.h"

#include "testsupport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QLocale>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <cmath>
#include <limits>

using ICMPPing::CommandTable;
using ICMPPing::CommandTest;

namespace {

// Belongs to a block reserved for documentation. It is never contacted and only appears in
// arguments and results.
const QHostAddress DESTINATION(QStringLiteral("203.0.113.9"));
// Stands for the loss ratio when nothing was sent. It is unequal even to itself, so it is tested
// with std::isnan().
const double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// Chooses by the test row and not by the running system, so both tables are checked on either one.
CommandTable platformTable(const QString &platform)
{
    return platform == QLatin1String("macos") ? CommandTable::forMacOS() : CommandTable::forLinux();
}

// The platform's table with its command replaced by a shell that prints captured output.
CommandTable printing(CommandTable table, const QString &fixture)
{
    // Only the program and its arguments are replaced; the rest of the table stays, so the output
    // is still read by the given platform's rules.
    const QString path = TestSupport::dataPath(fixture);
    table.program = QStringLiteral("/bin/sh");
    // The invocation is ignored. "sh" fills $0 and the path becomes $1, which the quotes keep
    // whole even with spaces in it. The path is captured by value because the lambda outlives this
    // function.
    table.buildArguments = [path](const ICMPPing::Invocation &) {
        return QStringList {
            QStringLiteral("-c"), QStringLiteral("cat \"$1\""), QStringLiteral("sh"), path};
    };
    return table;
}

// A command that runs until it is killed.
CommandTable sleeping()
{
    CommandTable table = CommandTable::forThisPlatform();
    table.program = QStringLiteral("/bin/sh");
    // With exec, sleep takes the shell's place, so a kill hits the sleeping process itself and
    // leaves no child behind. Its 30 s are longer than the waits in these tests.
    table.buildArguments = [](const ICMPPing::Invocation &) {
        return QStringList {QStringLiteral("-c"), QStringLiteral("exec sleep 30")};
    };
    return table;
}

// The four arguments of testFinished, in the signal's order.
struct Finish
{
    QUuid testCode;
    uint16_t identifier = 0;
    QJsonObject data;
    bool success = false;
};

// Needs a recorded signal. It removes the one it returns, so a later count of 0 means that nothing
// further was reported.
Finish takeFinish(QSignalSpy &spy)
{
    const QList<QVariant> arguments = spy.takeFirst();
    return {arguments.at(0).toUuid(), arguments.at(1).value<uint16_t>(),
        arguments.at(2).toJsonObject(), arguments.at(3).toBool()};
}

} // namespace

class TestICMPPing final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void buildsTheCommandLine_data();
    void buildsTheCommandLine();
    void parsesCapturedOutput_data();
    void parsesCapturedOutput();
    void reportsTheRepliesSoFar();
    void killedRunReportsZeroCountsUnsuccessfully();
    void missingProgramFinishesWithZeroCounts();
    void serviceReportsTheRunUnderItsIdentifier();
    void serviceCountsTestCodesAndKillsInIdentifierOrder();
    void factoryCreatesBothServices();
    void pingsLoopbackForReal();
};

void TestICMPPing::initTestCase()
{
    // A spy can store an argument only if its type is known under the name used in the signal, so
    // this has to run before the first spy is created.
    qRegisterMetaType<uint16_t>("uint16_t");
}

// Every row asks for 150 requests. Linux has to fit them into the limit itself: at 1000 ms apart
// within 5000 ms, five requests take 4 s and leave 1 s to wait.
void TestICMPPing::buildsTheCommandLine_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<int>("timeLimitMs");
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<QString>("source");

    // Milliseconds become seconds: 100 gives "0.1" and 20000 gives "20".
    QTest::newRow("macos, the service's values")
        << "macos" << 100 << 20000 << "/sbin/ping"
        << QStringList {"-c", "150", "-i", "0.1", "-t", "20", "-m", "128", "-q", "203.0.113.9"}
        << QString() << QString();
    // 150 requests end after 14.9 s; the wait for the last replies takes the rest of the limit.
    // No -w: with it iputils sends until 150 replies came back.
    QTest::newRow("linux, the service's values")
        << "linux" << 100 << 20000 << "/usr/bin/ping"
        << QStringList {"-c", "150", "-i", "0.1", "-W", "5", "-t", "128", "203.0.113.9"}
        << QString() << QString();
    // The wait follows from the raised interval: 149 gaps of 100 ms take 14.9 s, and the 5.1 s
    // left of 20 become "5". Calculated with 50 ms it would have been 12.
    QTest::newRow("linux, 50 ms raised to the floor")
        << "linux" << 50 << 20000 << "/usr/bin/ping"
        << QStringList {"-c", "150", "-i", "0.1", "-W", "5", "-t", "128", "203.0.113.9"}
        << "OSXCommandTest: probe interval (50ms) cannot be less than 100ms, increasing to 100ms"
        << QString();
    QTest::newRow("macos, 99 ms raised to the floor")
        << "macos" << 99 << 20000 << "/sbin/ping"
        << QStringList {"-c", "150", "-i", "0.1", "-t", "20", "-m", "128", "-q", "203.0.113.9"}
        << "OSXCommandTest: probe interval (99ms) cannot be less than 100ms, increasing to 100ms"
        << QString();
    // As many requests as fit into the limit with a second's wait for the last reply.
    QTest::newRow("linux, one second apart within five")
        << "linux" << 1000 << 5000 << "/usr/bin/ping"
        << QStringList {"-c", "5", "-i", "1.0", "-W", "1", "-t", "128", "203.0.113.9"} << QString()
        << QString();
    // The source goes in front of the destination, which stays the last argument.
    QTest::newRow("linux, from a chosen source")
        << "linux" << 100 << 20000 << "/usr/bin/ping"
        << QStringList {"-c", "150", "-i", "0.1", "-W", "5", "-t", "128", "-I", "192.0.2.7",
               "203.0.113.9"}
        << QString() << "192.0.2.7";
    // macOS takes the source with "-S", where Linux uses "-I".
    QTest::newRow("macos, from a chosen source")
        << "macos" << 100 << 20000 << "/sbin/ping"
        << QStringList {"-c", "150", "-i", "0.1", "-t", "20", "-m", "128", "-S", "192.0.2.7", "-q",
               "203.0.113.9"}
        << QString() << "192.0.2.7";
}

void TestICMPPing::buildsTheCommandLine()
{
    QFETCH(QString, platform);
    QFETCH(int, intervalMs);
    QFETCH(int, timeLimitMs);
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, warning);
    QFETCH(QString, source);

    // Has to come before the constructor, which emits the warning. A warning that is announced but
    // never arrives fails the test.
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    // A decimal comma would make ping refuse "-i".
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // The source is shared by the whole process and has to be set before the test object builds
    // its command. An empty text makes a null address, meaning no source.
    SourceAddress::set(QHostAddress(source));
    CommandTest test(QUuid::createUuid(), DESTINATION, 150, intervalMs, 1, timeLimitMs, 128,
        nullptr, platformTable(platform));
    // Both process-wide settings are restored before the comparisons, because a failing comparison
    // returns at once and would leave them to the following tests.
    SourceAddress::set(QHostAddress());
    QLocale::setDefault(QLocale::c());

    // Both are known after construction; the command is never run here.
    QCOMPARE(test.program(), program);
    QCOMPARE(test.arguments(), arguments);
}

// The loss ratio is lost over sent: 150 sent and 148 received give 2 / 150. The shortest and
// longest round trips are whole milliseconds, while average and deviation keep their fractions.
void TestICMPPing::parsesCapturedOutput_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("transmitted");
    QTest::addColumn<int>("received");
    QTest::addColumn<double>("lossRatio");
    QTest::addColumn<int>("rttMin");
    QTest::addColumn<double>("rttAvg");
    QTest::addColumn<int>("rttMax");
    QTest::addColumn<double>("rttStddev");
    // Why nothing came back; empty when something did.
    QTest::addColumn<QString>("failure");

    QTest::newRow("linux summary") << "linux"
                                   << "icmpping/linux-summary.txt" << 150 << 148 << 2 / 150.0 << 10
                                   << 12.501 << 31 << 2.345 << "";
    QTest::newRow("macos summary") << "macos"
                                   << "icmpping/macos-summary.txt" << 150 << 148 << 2 / 150.0 << 10
                                   << 12.501 << 31 << 2.345 << "";
    // The counts are what ping says it sent and got back, whatever was asked: iputils with a
    // deadline sends on until the count of replies is in.
    QTest::newRow("linux, 10 % lost, with reply lines")
        << "linux"
        << "icmpping/linux-replies-loss.txt" << 150 << 135 << 15 / 150.0 << 10 << 12.5 << 31
        << 2.345 << "";
    // The ratio is based on the 163 requests sent, not on the 150 asked for: 13 / 163.
    QTest::newRow("linux, a deadline sent more than asked")
        << "linux"
        << "icmpping/linux-deadline-sends-more.txt" << 163 << 150 << 13 / 163.0 << 10 << 12.5 << 31
        << 2.345 << "";
    QTest::newRow("linux, duplicates not counted as replies")
        << "linux"
        << "icmpping/linux-duplicates.txt" << 150 << 148 << 2 / 150.0 << 10 << 12.501 << 31 << 2.345
        << "";
    // With requests sent but no replies, the ratio is 1 and the round-trip values are 0, not
    // missing.
    QTest::newRow("linux, all lost, with errors")
        << "linux"
        << "icmpping/linux-all-lost.txt" << 20 << 0 << 1.0 << 0 << 0.0 << 0 << 0.0 << "no_answer";
    QTest::newRow("macos, all lost")
        << "macos"
        << "icmpping/macos-all-lost.txt" << 150 << 0 << 1.0 << 0 << 0.0 << 0 << 0.0 << "no_answer";
    // Beyond any integer: clamped rather than converted out of range.
    QTest::newRow("linux, numbers of any length")
        << "linux"
        << "icmpping/linux-huge-numbers.txt" << INT_MAX << 3 << (INT_MAX - 3) / double(INT_MAX)
        << INT_MAX << double(INT_MAX) << INT_MAX << 1.0 << "";
    // Nothing was sent at all (no route, or no ping program).
    QTest::newRow("no summary line") << "linux"
                                     << "icmpping/linux-no-summary.txt" << 0 << 0 << NOT_A_NUMBER
                                     << 0 << 0.0 << 0 << 0.0 << "unreachable";
}

// Runs the fixture through a real process, so reading the output and noticing its end are tested
// along with the parser.
void TestICMPPing::parsesCapturedOutput()
{
    QFETCH(QString, platform);
    QFETCH(QString, fixture);
    QFETCH(int, transmitted);
    QFETCH(int, received);
    QFETCH(double, lossRatio);
    QFETCH(int, rttMin);
    QFETCH(double, rttAvg);
    QFETCH(int, rttMax);
    QFETCH(double, rttStddev);
    QFETCH(QString, failure);

    const QUuid testCode = QUuid::createUuid();
    CommandTest test(testCode, DESTINATION, 150, 100, 42, 20000, 128, nullptr,
        printing(platformTable(platform), fixture));
    QSignalSpy finished(&test, &CommandTest::testFinished);
    QVERIFY(test.run());
    QVERIFY(finished.wait(5000));
    const Finish finish = takeFinish(finished);

    QCOMPARE(finish.testCode, testCode);
    QCOMPARE(finish.identifier, uint16_t(42));
    // A run that ends by itself is successful even when all replies were lost; "failure" carries
    // the reason.
    QVERIFY(finish.success);
    const QJsonObject &data = finish.data;
    // A JSON object lists its keys alphabetically, so "failure" belongs at index 1, between
    // "destination" and "loss_ratio".
    QStringList keys {"destination", "loss_ratio", "received_count", "rtt_avg", "rtt_max",
        "rtt_min", "rtt_stddev", "transmitted_count"};
    if (!failure.isEmpty())
        keys.insert(1, "failure");
    QCOMPARE(data.keys(), keys);
    // An absent key reads as an empty text, which is what the rows with replies expect.
    QCOMPARE(data.value("failure").toString(), failure);
    QCOMPARE(data.value("destination").toString(), QStringLiteral("203.0.113.9"));
    QCOMPARE(data.value("transmitted_count").toInt(), transmitted);
    QCOMPARE(data.value("received_count").toInt(), received);
    QCOMPARE(data.value("rtt_min").toInt(), rttMin);
    QCOMPARE(data.value("rtt_avg").toDouble(), rttAvg);
    QCOMPARE(data.value("rtt_max").toInt(), rttMax);
    QCOMPARE(data.value("rtt_stddev").toDouble(), rttStddev);
    // With nothing sent the ratio would be 0 / 0. It is held as not-a-number in memory and written
    // as null, since JSON has no such number.
    if (std::isnan(lossRatio)) {
        QVERIFY(std::isnan(data.value("loss_ratio").toDouble()));
        QVERIFY(QJsonDocument(data).toJson(QJsonDocument::Compact).contains("\"loss_ratio\":null"));
    } else {
        QCOMPARE(data.value("loss_ratio").toDouble(), lossRatio);
    }
}

void TestICMPPing::reportsTheRepliesSoFar()
{
    // Reply lines and then nothing: a run still going, as an interrupted one would be.
    CommandTable table = CommandTable::forLinux();
    const QString path = TestSupport::dataPath(QStringLiteral("icmpping/linux-replies-only.txt"));
    table.program = QStringLiteral("/bin/sh");
    table.buildArguments = [path](const ICMPPing::Invocation &) {
        // After printing, the shell turns into a sleep, so the process stays alive with its output
        // complete and without a summary line.
        return QStringList {QStringLiteral("-c"), QStringLiteral("cat \"$1\"; exec sleep 30"),
            QStringLiteral("sh"), path};
    };
    const QUuid testCode = QUuid::createUuid();
    CommandTest test(testCode, DESTINATION, 150, 100, 5, 20000, 128, nullptr, table);
    QSignalSpy progress(&TestProgress::instance(), &TestProgress::progress);
    QSignalSpy partial(&TestProgress::instance(), &TestProgress::partialResult);
    // Found by object name, as is the slot called below, so neither has to be public.
    auto *timer = test.findChild<QTimer *>(QStringLiteral("pingProgressTimer"));
    QVERIFY(timer);
    QCOMPARE(timer->interval(), ICMPPing::PING_PROGRESS_INTERVAL_MS);
    QVERIFY(test.run());
    QVERIFY(timer->isActive());

    // Calls the timer's slot directly instead of waiting for its interval. It gives -1 until a
    // partial result exists, so that "nothing reported yet" differs from zero replies.
    const auto replies = [&] {
        QMetaObject::invokeMethod(&test, "handleProgressTimeout");
        return partial.isEmpty()
            ? -1
            : partial.last().at(1).toJsonObject().value("received_count").toInt();
    };
    // The output arrives at an unknown moment, so the slot is triggered again until all three
    // replies have been read.
    QTRY_COMPARE_WITH_TIMEOUT(replies(), 3, 5000);
    const QJsonObject soFar = partial.last().at(1).toJsonObject();
    QCOMPARE(partial.last().at(0).toUuid(), testCode);
    // Sequence 3 went unanswered, sequence 4 came back: four were sent.
    QCOMPARE(soFar.value("transmitted_count").toInt(), 4);
    // One of four requests has no reply: 1 / 4.
    QCOMPARE(soFar.value("loss_ratio").toDouble(), 0.25);
    // The three times add up to 1.5 ms. The last is 1.4 ms, so the other two share 0.1 ms; in
    // whole milliseconds the minimum is 0 and the maximum 1.
    QCOMPARE(soFar.value("rtt_avg").toDouble(), 1.5 / 3);
    QCOMPARE(soFar.value("rtt_min").toInt(), 0);
    QCOMPARE(soFar.value("rtt_max").toInt(), 1);
    // Only the end of the message is compared; what precedes it is left open.
    QVERIFY2(progress.last().at(1).toString().endsWith("3 echo replies, the last 1.4 ms"),
        qPrintable(progress.last().at(1).toString()));

    QSignalSpy finished(&test, &CommandTest::testFinished);
    test.kill();
    QVERIFY(finished.wait(5000));
    // The progress timer has to stop with the run, or partial results would follow the final one.
    QVERIFY(!timer->isActive());
}

void TestICMPPing::killedRunReportsZeroCountsUnsuccessfully()
{
    const QUuid testCode = QUuid::createUuid();
    CommandTest test(testCode, DESTINATION, 150, 100, 5, 20000, 128, nullptr, sleeping());
    QSignalSpy finished(&test, &CommandTest::testFinished);
    QVERIFY(test.run());
    auto *process = test.findChild<QProcess *>();
    QVERIFY(process);
    // Waits until the process has really started, so the kill meets a running command.
    QTRY_COMPARE_WITH_TIMEOUT(process->state(), QProcess::Running, 5000);

    test.kill();
    // kill() only asks the process to end. The report follows its exit, so it cannot be there yet.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(5000));
    const Finish finish = takeFinish(finished);
    QCOMPARE(finish.testCode, testCode);
    QCOMPARE(finish.identifier, uint16_t(5));
    QVERIFY(!finish.success);
    QCOMPARE(finish.data.value("destination").toString(), QStringLiteral("203.0.113.9"));
    QCOMPARE(finish.data.value("transmitted_count").toInt(), 0);
    QCOMPARE(finish.data.value("received_count").toInt(), 0);
    // Nothing was counted as sent, so there is no ratio to give.
    QVERIFY(std::isnan(finish.data.value("loss_ratio").toDouble()));
    // A killed run is not posted, and gives no reason.
    QVERIFY(!finish.data.contains("failure"));
}

// run() returns true although the program does not exist; the failed start shows only later, as a
// normal end with zero counts.
void TestICMPPing::missingProgramFinishesWithZeroCounts()
{
    CommandTable table = CommandTable::forThisPlatform();
    table.program = QStringLiteral("/nonexistent/ping");
    CommandTest test(QUuid::createUuid(), DESTINATION, 150, 100, 5, 20000, 128, nullptr, table);
    QSignalSpy finished(&test, &CommandTest::testFinished);
    QVERIFY(test.run());
    QVERIFY(finished.wait(5000));
    const Finish finish = takeFinish(finished);
    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("transmitted_count").toInt(), 0);
    // Gives a second report the chance to arrive. The spy was emptied above, so any entry now
    // would be a duplicate.
    QCoreApplication::processEvents();
    QCOMPARE(finished.count(), 0);
}

void TestICMPPing::serviceReportsTheRunUnderItsIdentifier()
{
    ICMPPing::SingleCommandService service(nullptr, ICMPPing::PING_COUNT,
        ICMPPing::PING_TIME_LIMIT_MS,
        printing(CommandTable::forLinux(), "icmpping/linux-summary.txt"));
    QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
    const QUuid testCode = QUuid::createUuid();
    QVERIFY(service.pingHost(testCode, DESTINATION, 7));
    // The run is counted from pingHost() until its end has been reported, when the count returns
    // to 0.
    QCOMPARE(service.runningPingCount(), 1);

    QVERIFY(finished.wait(5000));
    const Finish finish = takeFinish(finished);
    QCOMPARE(finish.testCode, testCode);
    QCOMPARE(finish.identifier, uint16_t(7));
    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("received_count").toInt(), 148);
    QCOMPARE(service.runningPingCount(), 0);
}

// Starts identifier 2 before 1 under the same test code, so that ending in identifier order
// differs from ending in starting order.
void TestICMPPing::serviceCountsTestCodesAndKillsInIdentifierOrder()
{
    ICMPPing::SingleCommandService service(
        nullptr, ICMPPing::PING_COUNT, ICMPPing::PING_TIME_LIMIT_MS, sleeping());
    QSignalSpy finished(&service, &ICMPPing::IService::testFinished);
    const QUuid first = QUuid::createUuid();
    const QUuid second = QUuid::createUuid();
    QVERIFY(service.pingHost(first, DESTINATION, 2));
    QVERIFY(service.pingHost(first, DESTINATION, 1));
    QVERIFY(service.pingHost(second, DESTINATION, 3));
    // Three pings are running, but the count is of distinct test codes: 2.
    QCOMPARE(service.runningPingCount(), 2);

    // Ends one ping of this code, the one with the lowest identifier, and leaves the other
    // running.
    service.kill(first);
    QVERIFY(finished.wait(5000));
    Finish finish = takeFinish(finished);
    QCOMPARE(finish.testCode, first);
    QCOMPARE(finish.identifier, uint16_t(1));
    QVERIFY(!finish.success);
    // Still 2, because identifier 2 keeps the first code in the count.
    QCOMPARE(service.runningPingCount(), 2);

    // Had the kill reached identifier 2 as well, its end would arrive before this one.
    service.kill(second);
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    finish = takeFinish(finished);
    QCOMPARE(finish.testCode, second);
    QCOMPARE(finish.identifier, uint16_t(3));
    QCOMPARE(service.runningPingCount(), 1);

    // Ends what is left: identifier 2, which kill(first) had spared.
    service.killAll();
    QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, 5000);
    finish = takeFinish(finished);
    QCOMPARE(finish.testCode, first);
    QCOMPARE(finish.identifier, uint16_t(2));
    QVERIFY(!finish.success);
    QCOMPARE(service.runningPingCount(), 0);
}

void TestICMPPing::factoryCreatesBothServices()
{
    QObject parent;
    // Traceroute comes first in the pair and ping second. The casts give null for any other type,
    // which the checks below catch.
    const auto services = ICMP::Factory::createNewServices(false, &parent);
    auto *traceroute = qobject_cast<Traceroute::SingleCommandService *>(services.first);
    auto *ping = qobject_cast<ICMPPing::SingleCommandService *>(services.second);
    QVERIFY(traceroute);
    QVERIFY(ping);
    // Both services belong to the parent, which deletes them at the end of the test.
    QCOMPARE(traceroute->parent(), &parent);
    QCOMPARE(ping->parent(), &parent);

    // The traceroute service numbers its probe ports from 1.
    const QHostAddress loopback(QHostAddress::LocalHost);
    // A trace has to be running for the service to have a probe port to list.
    traceroute->traceHost(QUuid::createUuid(), loopback, 1);
    QCOMPARE(traceroute->probePorts(loopback), QList<uint16_t> {1});
    QSignalSpy finished(traceroute, &Traceroute::IService::testFinished);
    traceroute->killAll();
    // Lets the killed trace finish before the parent deletes the service.
    QVERIFY(finished.wait(5000));
}

// The one test that uses the unchanged table and a real ping, so it is skipped where the program
// is not installed.
void TestICMPPing::pingsLoopbackForReal()
{
    const QString program = CommandTable::forThisPlatform().program;
    if (!QFileInfo(program).isExecutable())
        QSKIP(qPrintable(program + " is missing (Debian package iputils-ping)"));

    CommandTest test(
        QUuid::createUuid(), QHostAddress(QHostAddress::LocalHost), 3, 100, 9, 5000, 64);
    QSignalSpy finished(&test, &CommandTest::testFinished);
    QVERIFY(test.run());
    // Waits twice the run's own limit of 5 s, so a run that used up its limit would still be
    // reported here.
    QVERIFY(finished.wait(10000));
    const Finish finish = takeFinish(finished);
    qDebug().noquote() << "ping 127.0.0.1:"
                       << QJsonDocument(finish.data).toJson(QJsonDocument::Compact);

    QVERIFY(finish.success);
    const QJsonObject &data = finish.data;
    QCOMPARE(data.value("destination").toString(), QStringLiteral("127.0.0.1"));
    QCOMPARE(data.value("transmitted_count").toInt(), 3);
    QCOMPARE(data.value("received_count").toInt(), 3);
    QCOMPARE(data.value("loss_ratio").toDouble(), 0.0);
    // Loopback replies usually take less than a millisecond. The average keeps the fraction and
    // must be above 0, while minimum and maximum may both be 0 and are only compared with each
    // other.
    QVERIFY(data.value("rtt_avg").toDouble() > 0);
    QVERIFY(data.value("rtt_min").toInt() <= data.value("rtt_max").toInt());
    QVERIFY(data.value("rtt_stddev").toDouble() >= 0);
}

// Processes and timers need an event loop but no display, so a core application is enough.
QTEST_GUILESS_MAIN(TestICMPPing)
#include "tst_icmpping.moc"
