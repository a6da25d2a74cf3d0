/*
 * Drives NetInfo through whole runs, with shell scripts standing in for the route and MAC
 * commands, and checks the single testFinished signal that ends a run. A test builds a command
 * table with table(), whose argument builders note the host or gateway they are given in a Calls,
 * and passes it to NetInfo. In most tests runToEnd() then starts the run and unpacks the signal
 * into a Finish; the kill test handles the signal itself because it has to act in mid-run. The
 * output patterns can come from either platform's table, so macOS output is parsed on Linux too.
 * The last test uses the real commands and compares the result with what the system says.
 */
#include "netinfo.h"
#include "netutils.h"

#include "testsupport.h"

#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkInterface>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {

// The ping host as an address literal: its lookup needs no DNS.
const QString PING_HOST = QStringLiteral("127.0.0.1");

// What the test asked of its two commands.
struct Calls
{
    QStringList routeHosts;
    QStringList macGateways;
};

// A shell script in place of a command: the script gets the command's argument as $1.
struct Script
{
    // Handed to sh -c as one argument, so it may hold several commands joined by semicolons.
    QString text;

    // Prints a captured output, then exits with the given code.
    static Script printing(const QString &fixture, int exitCode = 0)
    {
        // With no fixture named, cat reads /dev/null: it prints nothing and still succeeds, so the
        // script stays valid and only the exit code counts.
        const QString path
            = fixture.isEmpty() ? QStringLiteral("/dev/null") : TestSupport::dataPath(fixture);
        // The explicit exit replaces cat's own status, so a row can pair any output with any code:
        // code 2 gives "cat '...'; exit 2".
        return {QStringLiteral("cat '%1'; exit %2").arg(path).arg(exitCode)};
    }
};

// The scripts are copied into the builders, so temporaries may be passed. Calls is held by pointer
// and must outlive the NetInfo that uses the table.
NetInfoCommandTable table(const Script &route, const Script &mac, Calls *calls)
{
    // Starting from the platform's table keeps its output patterns for callers that do not replace
    // them.
    NetInfoCommandTable commands = NetInfoCommandTable::forThisPlatform();
    commands.routeProgram = QStringLiteral("/bin/sh");
    commands.buildRouteArguments = [route, calls](const QString &host) {
        calls->routeHosts << host;
        // After -c and the script, sh takes the next word as $0. The extra "sh" fills that place,
        // so that the host arrives as $1.
        return QStringList {QStringLiteral("-c"), route.text, QStringLiteral("sh"), host};
    };
    commands.macProgram = QStringLiteral("/bin/sh");
    commands.buildMacArguments = [mac, calls](const QString &gateway) {
        calls->macGateways << gateway;
        return QStringList {QStringLiteral("-c"), mac.text, QStringLiteral("sh"), gateway};
    };
    return commands;
}

// The platform's output patterns on the given scripts.
NetInfoCommandTable table(
    const QString &platform, const Script &route, const Script &mac, Calls *calls)
{
    // Only the two patterns are taken over from the named platform; programs and builders stay
    // those of the scripts. Any name other than "macos" selects the Linux patterns.
    NetInfoCommandTable commands = table(route, mac, calls);
    const NetInfoCommandTable patterns = platform == QLatin1String("macos")
        ? NetInfoCommandTable::forMacOS()
        : NetInfoCommandTable::forLinux();
    commands.gatewayPattern = patterns.gatewayPattern;
    commands.macPattern = patterns.macPattern;
    return commands;
}

// $$ is the shell's own process id: the shell dies from a signal, which QProcess reports as a
// crash and not as an exit code.
const Script CRASHING {QStringLiteral("kill -s KILL $$")};
// exec turns the shell itself into sleep, so killing the process leaves no orphaned sleep behind.
// Its 30 seconds outlast every timeout used here, so a run that ends in time did not wait for it.
const Script SLEEPING {QStringLiteral("exec sleep 30")};

// The arguments of testFinished, with the members in the signal's order: runToEnd() fills them by
// position.
struct Finish
{
    QUuid testCode;
    QJsonObject data;
    bool success = false;
};

// Waits for the run's end and makes sure nothing follows it.
bool runToEnd(NetInfo &test, Finish *finish, int timeoutMs = 5000)
{
    // wait() counts only signals that arrive while it is waiting, so a run that finished inside
    // run() itself would be taken for a timeout.
    QSignalSpy finished(&test, &NetInfo::testFinished);
    test.run();
    if (!finished.wait(timeoutMs))
        return false;
    // Delivers events already posted, so that a second finish queued behind the first is counted
    // below.
    QCoreApplication::processEvents();
    if (finished.count() != 1) {
        qWarning("%d finished signals", finished.count());
        return false;
    }
    const QList<QVariant> arguments = finished.takeFirst();
    *finish = {arguments.at(0).toUuid(), arguments.at(1).toJsonObject(), arguments.at(2).toBool()};
    return true;
}

// Global because a Qt message handler is a plain function and cannot carry state of its own.
QStringList g_warnings;
QtMessageHandler g_previousHandler = nullptr;

// Keeps warnings for a later comparison and passes each message on, so the test log still shows
// them. g_previousHandler must be set before a message comes through here.
void recordWarnings(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg)
        g_warnings << message;
    g_previousHandler(type, context, message);
}

} // namespace

class TestNetInfo final : public QObject
{
    Q_OBJECT

private slots:
    void normalizesMacAddresses_data();
    void normalizesMacAddresses();
    void findsTheGatewayAndItsMac_data();
    void findsTheGatewayAndItsMac();
    void commandFailuresEndTheRunOnce_data();
    void commandFailuresEndTheRunOnce();
    void unresolvablePingHostLeavesTheGatewayUnknown();
    void killEndsTheRunUnsuccessfully_data();
    void killEndsTheRunUnsuccessfully();
    void reportsThisMachineForReal();
};

void TestNetInfo::normalizesMacAddresses_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("normalized");

    QTest::newRow("single digits padded") << "0:1a:2B:3:4:5"
                                          << "00:1a:2b:03:04:05";
    QTest::newRow("dashes, upper case") << "00-1A-2B-03-04-05"
                                        << "00:1a:2b:03:04:05";
    QTest::newRow("as Qt reports it") << "02:FC:00:00:00:05"
                                      << "02:fc:00:00:00:05";
    QTest::newRow("no separators") << "001a2b030405"
                                   << "00:1a:2b:03:04:05";
    QTest::newRow("empty") << ""
                           << "";
}

void TestNetInfo::normalizesMacAddresses()
{
    QFETCH(QString, text);
    QFETCH(QString, normalized);
    QCOMPARE(NetUtils::normalizeMacAddress(text), normalized);
}

void TestNetInfo::findsTheGatewayAndItsMac_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QString>("routeOutput");
    QTest::addColumn<int>("routeExitCode");
    QTest::addColumn<QString>("macOutput");
    QTest::addColumn<QString>("gatewayIp");
    QTest::addColumn<QString>("gatewayMac");
    // The argument of the MAC command; none when it must not run.
    QTest::addColumn<QStringList>("macGateways");

    const QStringList notRun;
    QTest::newRow("linux, via and lladdr")
        << "linux"
        << "netinfo/ip-route-via.txt" << 0 << "netinfo/ip-neigh-lladdr.txt"
        << "192.0.2.1"
        << "02:fc:00:00:00:05" << QStringList {"192.0.2.1"};
    QTest::newRow("linux, failed neighbour entry")
        << "linux"
        << "netinfo/ip-route-via.txt" << 0 << "netinfo/ip-neigh-failed.txt"
        << "192.0.2.1"
        << "error" << QStringList {"192.0.2.1"};
    QTest::newRow("linux, no neighbour entry") << "linux"
                                               << "netinfo/ip-route-via.txt" << 0 << ""
                                               << "192.0.2.1"
                                               << "error" << QStringList {"192.0.2.1"};
    // The same neighbour fixture yields a MAC address in the first row. An "error" here therefore
    // comes from having no gateway to ask about, not from unreadable output.
    QTest::newRow("linux, host on the link, no via")
        << "linux"
        << "netinfo/ip-route-onlink.txt" << 0 << "netinfo/ip-neigh-lladdr.txt"
        << "error"
        << "error" << notRun;
    QTest::newRow("linux, unreachable host") << "linux"
                                             << "" << 2 << "netinfo/ip-neigh-lladdr.txt"
                                             << "error"
                                             << "error" << notRun;
    QTest::newRow("macos, gateway and arp entry")
        << "macos"
        << "netinfo/macos-route-gateway.txt" << 0 << "netinfo/macos-arp.txt"
        << "192.168.1.1"
        << "00:11:22:03:04:05" << QStringList {"192.168.1.1"};
    QTest::newRow("macos, incomplete arp entry")
        << "macos"
        << "netinfo/macos-route-gateway.txt" << 0 << "netinfo/macos-arp-incomplete.txt"
        << "192.168.1.1"
        << "error" << QStringList {"192.168.1.1"};
    QTest::newRow("macos, direct route without gateway line")
        << "macos"
        << "netinfo/macos-route-direct.txt" << 0 << "netinfo/macos-arp.txt"
        << "error"
        << "error" << notRun;
    QTest::newRow("macos, gateway line without an address")
        << "macos"
        << "netinfo/macos-route-link.txt" << 0 << "netinfo/macos-arp.txt"
        << "error"
        << "error" << notRun;
}

void TestNetInfo::findsTheGatewayAndItsMac()
{
    QFETCH(QString, platform);
    QFETCH(QString, routeOutput);
    QFETCH(int, routeExitCode);
    QFETCH(QString, macOutput);
    QFETCH(QString, gatewayIp);
    QFETCH(QString, gatewayMac);
    QFETCH(QStringList, macGateways);

    Calls calls;
    const QUuid testCode = QUuid::createUuid();
    NetInfo test(testCode, nullptr, PING_HOST,
        table(platform, Script::printing(routeOutput, routeExitCode), Script::printing(macOutput),
            &calls));
    Finish finish;
    QVERIFY(runToEnd(test, &finish));

    QCOMPARE(finish.testCode, testCode);
    QVERIFY(finish.success);
    // QJsonObject returns its keys sorted, so this list must stay in alphabetical order.
    QCOMPARE(
        finish.data.keys(), QStringList({"gateway_ip", "gateway_mac", "local_ip", "local_mac"}));
    QCOMPARE(calls.routeHosts, QStringList {PING_HOST});
    QCOMPARE(finish.data.value("gateway_ip").toString(), gatewayIp);
    QCOMPARE(finish.data.value("gateway_mac").toString(), gatewayMac);
    // The builder records a gateway whenever it is called, so an empty list shows that the MAC
    // command was not even prepared, and a single entry that it was asked once.
    QCOMPARE(calls.macGateways, macGateways);
}

void TestNetInfo::commandFailuresEndTheRunOnce_data()
{
    QTest::addColumn<bool>("routeFails");
    QTest::addColumn<bool>("missing");
    // The number at the end of the text follows QProcess::ProcessError: 0 for a program that
    // failed to start, 1 for one that crashed.
    QTest::addColumn<QString>("warning");
    // There is no column for the MAC address, since it is "error" whichever of the two commands
    // fails.
    QTest::addColumn<QString>("gatewayIp");

    // A crash reports both an error and the process's end.
    QTest::newRow("route command crashes")
        << true << false << "Error: route process failed with code 1"
        << "error";
    QTest::newRow("route command missing")
        << true << true << "Error: route process failed with code 0"
        << "error";
    QTest::newRow("MAC command crashes")
        << false << false << "Error: get MAC Address Process failed with code 1"
        << "192.0.2.1";
    QTest::newRow("MAC command missing")
        << false << true << "Error: get MAC Address Process failed with code 0"
        << "192.0.2.1";
}

void TestNetInfo::commandFailuresEndTheRunOnce()
{
    QFETCH(bool, routeFails);
    QFETCH(bool, missing);
    QFETCH(QString, warning);
    QFETCH(QString, gatewayIp);

    Calls calls;
    // Just one command is broken in each row. When the route command fails, the MAC script would
    // still give a good answer, so its "error" shows that the run did not use it.
    NetInfoCommandTable commands = table(QStringLiteral("linux"),
        routeFails ? CRASHING : Script::printing("netinfo/ip-route-via.txt"),
        routeFails ? Script::printing("netinfo/ip-neigh-lladdr.txt") : CRASHING, &calls);
    // The conditional picks the field to assign to. The path does not exist, so the crashing
    // script set above never runs in these rows.
    if (missing)
        (routeFails ? commands.routeProgram : commands.macProgram) = "/nonexistent/ip";
    NetInfo test(QUuid::createUuid(), nullptr, PING_HOST, commands);

    // Must be set before the run. QTest fails the test if the warning does not appear, so this
    // also checks the text.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    Finish finish;
    QVERIFY(runToEnd(test, &finish));
    // A failed command does not make the run unsuccessful: the failure shows only as "error" in
    // the data.
    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("gateway_ip").toString(), gatewayIp);
    QCOMPARE(finish.data.value("gateway_mac").toString(), QStringLiteral("error"));
}

void TestNetInfo::unresolvablePingHostLeavesTheGatewayUnknown()
{
    Calls calls;
    // An empty setting fails its lookup at once, without asking DNS.
    NetInfo test(QUuid::createUuid(), nullptr, QString(),
        table(Script::printing("netinfo/ip-route-via.txt"),
            Script::printing("netinfo/ip-neigh-lladdr.txt"), &calls));
    QTest::ignoreMessage(QtWarningMsg, "Host  lookup failed with code 1");
    Finish finish;
    QVERIFY(runToEnd(test, &finish));
    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("gateway_ip").toString(), QStringLiteral("error"));
    QCOMPARE(finish.data.value("gateway_mac").toString(), QStringLiteral("error"));
    // The failed lookup costs the gateway only; the local address is still reported.
    QVERIFY(finish.data.contains("local_ip"));
    // Without a resolved host there is nothing to ask a route for, so the command's arguments are
    // never built.
    QVERIFY(calls.routeHosts.isEmpty());
}

void TestNetInfo::killEndsTheRunUnsuccessfully_data()
{
    QTest::addColumn<QString>("during");

    QTest::newRow("ping host lookup") << "lookup";
    QTest::newRow("route command") << "route";
    // The MAC command is left to end by itself.
    QTest::newRow("MAC command") << "mac";
}

void TestNetInfo::killEndsTheRunUnsuccessfully()
{
    QFETCH(QString, during);

    Calls calls;
    const Script route
        = during == "route" ? SLEEPING : Script::printing("netinfo/ip-route-via.txt");
    // The 0.3 seconds give kill() time to land while the command runs. It then prints a valid
    // entry, which must not turn up in the result.
    const Script mac = during == "mac"
        ? Script {QStringLiteral("sleep 0.3; cat '%1'")
                      .arg(TestSupport::dataPath("netinfo/ip-neigh-lladdr.txt"))}
        : Script::printing("netinfo/ip-neigh-lladdr.txt");
    NetInfo test(QUuid::createUuid(), nullptr, PING_HOST,
        table(QStringLiteral("linux"), route, mac, &calls));
    QSignalSpy finished(&test, &NetInfo::testFinished);

    g_warnings.clear();
    g_previousHandler = qInstallMessageHandler(recordWarnings);
    test.run();
    // A recorded host means the route command is being started. In the lookup case neither wait
    // applies, so kill() follows run() before the event loop has turned.
    if (during == "route")
        QTRY_VERIFY_WITH_TIMEOUT(!calls.routeHosts.isEmpty(), 5000);
    if (during == "mac")
        QTRY_VERIFY_WITH_TIMEOUT(!calls.macGateways.isEmpty(), 5000);
    test.kill();
    // kill() does not emit the signal itself; the end of the run comes later, through the event
    // loop.
    QCOMPARE(finished.count(), 0);
    // Kept in a variable and checked once the previous handler is back, since a failing QVERIFY
    // returns from the function at once.
    const bool ended = finished.wait(5000);
    QCoreApplication::processEvents();
    qInstallMessageHandler(g_previousHandler);

    QVERIFY(ended);
    QCOMPARE(finished.count(), 1);
    const QList<QVariant> arguments = finished.takeFirst();
    QVERIFY(arguments.at(1).toJsonObject().isEmpty());
    QVERIFY(!arguments.at(2).toBool());
    // A command stopped on purpose must not be logged as one that failed.
    QCOMPARE(g_warnings, QStringList());
    // The answer to a lookup that was under way must not start the route command after the kill.
    if (during == "lookup")
        QVERIFY(calls.routeHosts.isEmpty());
}

void TestNetInfo::reportsThisMachineForReal()
{
    const QString ip = NetInfoCommandTable::forThisPlatform().routeProgram;
    if (!QFileInfo(ip).isExecutable())
        QSKIP(qPrintable(ip + " is missing (Debian package iproute2)"));

    // What the system itself names as the source towards the reference address.
    QProcess route;
    // Only asks the kernel for its routing decision; nothing is sent to that address.
    route.start(ip, {"route", "get", "8.8.8.8"});
    QVERIFY(route.waitForFinished(5000));
    // Takes the word after "src": from "dev eth0 src X uid 0" it captures X.
    const QRegularExpressionMatch source
        = QRegularExpression("\\bsrc\\s+(\\S+)").match(QString::fromLatin1(route.readAll()));
    // Without a route there is no source, and the expected value becomes the same "error" that
    // NetInfo reports. No interface address equals that text, so the expected MAC stays "error"
    // too.
    const QString expectedIp = source.hasMatch() ? source.captured(1) : QStringLiteral("error");
    QString expectedMac = QStringLiteral("error");
    const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
    for (const QNetworkInterface &networkInterface : interfaces) {
        for (const QNetworkAddressEntry &entry : networkInterface.addressEntries()) {
            // Lower case, because NetInfo reports MAC addresses in normalized form while Qt gives
            // them in upper case.
            if (entry.ip().toString() == expectedIp)
                expectedMac = networkInterface.hardwareAddress().toLower();
        }
    }

    // The loopback address has no gateway.
    NetInfo test(QUuid::createUuid(), nullptr, PING_HOST);
    Finish finish;
    QVERIFY(runToEnd(test, &finish, 10000));
    qDebug().noquote() << "netinfo, ping host 127.0.0.1:"
                       << QJsonDocument(finish.data).toJson(QJsonDocument::Compact);

    QVERIFY(finish.success);
    QCOMPARE(finish.data.value("local_ip").toString(), expectedIp);
    QCOMPARE(finish.data.value("local_mac").toString(), expectedMac);
    QCOMPARE(finish.data.value("gateway_ip").toString(), QStringLiteral("error"));
    QCOMPARE(finish.data.value("gateway_mac").toString(), QStringLiteral("error"));
}

QTEST_GUILESS_MAIN(TestNetInfo)
#include "tst_netinfo.moc"
