#pragma once

#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

class QObject;

// How the ping, traceroute and network-information tests meet the operating system's commands:
// per command the program, how its arguments are built and what its output looks like. Each
// test takes the table of the platform it was built for; a test of the test may hand it another
// one (a shell that prints captured output), so that the parsers and finish paths of both
// platforms run anywhere.

namespace ICMPPing {

// What a ping run asks of the command; the interval is already raised to its floor.
struct Invocation
{
    int count = 0;
    int intervalMs = 0;
    int timeLimitMs = 0;
    int timeToLive = 0;
    QString destination;
    // Empty for the system's choice.
    QString source;
};

struct CommandTable
{
    QString program;
    std::function<QStringList(const Invocation &)> buildArguments;
    // Group 1: packets transmitted, group 2: packets received.
    QRegularExpression countsPattern;
    // Groups 1 to 4: minimum, average, maximum round trip and its deviation, in ms.
    QRegularExpression roundTripPattern;
    // The line of one echo reply, where the command prints them: group 1 its sequence number,
    // group 2 its round trip in ms. Only for the progress of a run and what an interrupted run
    // shows; the result comes from the summary lines.
    QRegularExpression replyPattern;
    // The sequence number of the first echo request.
    int firstSequence = 0;
    QProcessEnvironment environment;

    static CommandTable forMacOS();
    static CommandTable forLinux();
    static CommandTable forThisPlatform();
};

} // namespace ICMPPing

namespace Traceroute {

struct Invocation
{
    unsigned int maxHops = 0;
    uint16_t probePort = 0;
    int pauseMs = 0;
    QString destination;
    // Empty for the system's choice.
    QString source;
};

// The hop lines of both platforms have one shape, so the table carries no output pattern. The
// command probes without name lookups: a resolver that does not answer would hold up every hop
// of the path. The trace looks the names up itself, beside the probing and within its limit.
struct CommandTable
{
    QString program;
    std::function<QStringList(const Invocation &)> buildArguments;
    // Asks for the name of a hop's address; answer is called with the name, or an empty text
    // when there is none, unless context is gone by then. The system's resolver by default.
    std::function<void(
        const QString &address, QObject *context, std::function<void(const QString &name)> answer)>
        lookUpName;
    QProcessEnvironment environment;

    static CommandTable forMacOS();
    static CommandTable forLinux();
    static CommandTable forThisPlatform();
};

} // namespace Traceroute

// The two questions of the network-information test: the gateway on the way to a host, and the
// hardware address of that gateway.
struct NetInfoCommandTable
{
    QString routeProgram;
    std::function<QStringList(const QString &host)> buildRouteArguments;
    // Group 1: the gateway address; may capture nothing when the command names no address.
    QRegularExpression gatewayPattern;
    QString macProgram;
    std::function<QStringList(const QString &gateway)> buildMacArguments;
    // Group 1: the gateway's hardware address.
    QRegularExpression macPattern;
    QProcessEnvironment environment;

    static NetInfoCommandTable forMacOS();
    static NetInfoCommandTable forLinux();
    static NetInfoCommandTable forThisPlatform();
};

// For the destructors of the command tests: kills the commands still running under owner and
// lets each QProcess delete itself once its command has ended, instead of ~QProcess stopping
// the event loop until the child is reaped. Nothing of owner is called afterwards.
void releaseRunningProcesses(QObject *owner);
