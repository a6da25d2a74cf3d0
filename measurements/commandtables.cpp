#include "commandtables.h"

#include <QHostInfo>
#include <QObject>
#include <QProcess>
#include <QtGlobal>

#include <algorithm>

namespace {

// The parsers read English output with a '.' as the decimal point; Linux's ping and traceroute
// follow the user's locale, so every command runs in the C locale.
QProcessEnvironment commandEnvironment()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    return environment;
}

// QString::number always writes a '.', whatever the locale: the commands read "0.1".
QString seconds(int milliseconds, int decimals)
{
    return QString::number(milliseconds / 1000.0, 'f', decimals);
}

// "64 bytes from 192.0.2.1: icmp_seq=7 ttl=57 time=12.3 ms", on both platforms.
QRegularExpression echoReplyPattern()
{
    return QRegularExpression(QStringLiteral("icmp_seq=([0-9]+) .*time=([0-9.]+) ms"));
}

// The reverse lookup of a hop: the system's resolver, through Qt's lookup threads, so the event
// loop never waits for it. Without a name the resolver gives the address back as its text.
void lookUpWithTheResolver(
    const QString &address, QObject *context, std::function<void(const QString &name)> answer)
{
    QHostInfo::lookupHost(address, context, [address, answer](const QHostInfo &info) {
        const QString name = info.hostName();
        answer(info.error() == QHostInfo::NoError && name != address ? name : QString());
    });
}

} // namespace

namespace ICMPPing {

CommandTable CommandTable::forMacOS()
{
    CommandTable table;
    table.program = QStringLiteral("/sbin/ping");
    table.buildArguments = [](const Invocation &invocation) {
        QStringList arguments;
        arguments << "-c" << QString::number(invocation.count);
        arguments << "-i" << seconds(invocation.intervalMs, 1);
        arguments << "-t" << seconds(invocation.timeLimitMs, 0);
        arguments << "-m" << QString::number(invocation.timeToLive);
        if (!invocation.source.isEmpty())
            arguments << "-S" << invocation.source;
        arguments << "-q" << invocation.destination;
        return arguments;
    };
    table.countsPattern = QRegularExpression(
        QStringLiteral("([0-9]+) packets transmitted, ([0-9]+) packets received"));
    table.roundTripPattern
        = QRegularExpression(QStringLiteral("([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms"));
    table.replyPattern = echoReplyPattern();
    table.firstSequence = 0;
    table.environment = commandEnvironment();
    return table;
}

CommandTable CommandTable::forLinux()
{
    CommandTable table;
    table.program = QStringLiteral("/usr/bin/ping");
    // iputils names the time-to-live -t. Its overall limit, -w, would also make it send until
    // the count of replies has come back (163 requests instead of 150 at 10 % loss), so the run
    // asks for as many requests as fit into the limit and bounds the wait for the last replies
    // with -W instead. iputils waits that long only while no reply came, else twice the longest
    // round trip and at least one interval; either way the run ends within the limit. Without
    // -q it prints every reply: the progress of a run that takes 15 seconds.
    table.buildArguments = [](const Invocation &invocation) {
        constexpr int MINIMUM_WAIT_MS = 1000;
        int count = invocation.count;
        if (invocation.intervalMs > 0) {
            count = std::min(count,
                std::max(
                    1, (invocation.timeLimitMs - MINIMUM_WAIT_MS) / invocation.intervalMs + 1));
        }
        const int lastRequestMs = std::max(0, count - 1) * invocation.intervalMs;
        const int waitS = std::max(1, (invocation.timeLimitMs - lastRequestMs) / 1000);
        QStringList arguments;
        arguments << "-c" << QString::number(count);
        arguments << "-i" << seconds(invocation.intervalMs, 1);
        arguments << "-W" << QString::number(waitS);
        arguments << "-t" << QString::number(invocation.timeToLive);
        if (!invocation.source.isEmpty())
            arguments << "-I" << invocation.source;
        arguments << invocation.destination;
        return arguments;
    };
    table.countsPattern
        = QRegularExpression(QStringLiteral("([0-9]+) packets transmitted, ([0-9]+) received"));
    table.roundTripPattern = QRegularExpression(
        QStringLiteral("rtt min/avg/max/mdev = ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms"));
    table.replyPattern = echoReplyPattern();
    table.firstSequence = 1;
    table.environment = commandEnvironment();
    return table;
}

CommandTable CommandTable::forThisPlatform()
{
#if defined(Q_OS_MACOS)
    return forMacOS();
#elif defined(Q_OS_LINUX)
    return forLinux();
#else
#error "No ping command table for this platform"
#endif
}

} // namespace ICMPPing

namespace Traceroute {

CommandTable CommandTable::forMacOS()
{
    CommandTable table;
    table.program = QStringLiteral("/usr/sbin/traceroute");
    // -e keeps every probe on the probe port instead of one that grows with each probe.
    table.buildArguments = [](const Invocation &invocation) {
        QStringList arguments;
        arguments << "-m" << QString::number(invocation.maxHops);
        arguments << "-q" << QStringLiteral("1");
        arguments << "-p" << QString::number(invocation.probePort);
        arguments << "-z" << QString::number(invocation.pauseMs);
        if (!invocation.source.isEmpty())
            arguments << "-s" << invocation.source;
        arguments << "-n";
        arguments << "-e" << invocation.destination;
        return arguments;
    };
    table.lookUpName = lookUpWithTheResolver;
    table.environment = commandEnvironment();
    return table;
}

CommandTable CommandTable::forLinux()
{
    CommandTable table;
    table.program = QStringLiteral("/usr/bin/traceroute");
    // -U does what -e does on macOS. -z reads values up to 10 as seconds and larger ones as
    // milliseconds, so short pauses are written in seconds.
    table.buildArguments = [](const Invocation &invocation) {
        QStringList arguments;
        arguments << "-m" << QString::number(invocation.maxHops);
        arguments << "-q" << QStringLiteral("1");
        arguments << "-p" << QString::number(invocation.probePort);
        arguments << "-z"
                  << (invocation.pauseMs > 10 ? QString::number(invocation.pauseMs)
                                              : QString::number(invocation.pauseMs / 1000.0));
        if (!invocation.source.isEmpty())
            arguments << "-s" << invocation.source;
        arguments << "-n";
        arguments << "-U" << invocation.destination;
        return arguments;
    };
    table.lookUpName = lookUpWithTheResolver;
    table.environment = commandEnvironment();
    return table;
}

CommandTable CommandTable::forThisPlatform()
{
#if defined(Q_OS_MACOS)
    return forMacOS();
#elif defined(Q_OS_LINUX)
    return forLinux();
#else
#error "No traceroute command table for this platform"
#endif
}

} // namespace Traceroute

NetInfoCommandTable NetInfoCommandTable::forMacOS()
{
    NetInfoCommandTable table;
    table.routeProgram = QStringLiteral("route");
    table.buildRouteArguments = [](const QString &host) {
        return QStringList {QStringLiteral("-n"), QStringLiteral("get"), host};
    };
    table.gatewayPattern = QRegularExpression(QStringLiteral(".*gateway:\\s+([\\d.:]*).*"),
        QRegularExpression::DotMatchesEverythingOption);
    table.macProgram = QStringLiteral("/usr/sbin/arp");
    table.buildMacArguments = [](const QString &gateway) {
        return QStringList {QStringLiteral("-n"), gateway};
    };
    // Lower-case digits only: arp prints them so.
    table.macPattern = QRegularExpression(QStringLiteral("((?:[a-f\\d]{1,2}:){5}[a-f\\d]{1,2})"));
    table.environment = commandEnvironment();
    return table;
}

NetInfoCommandTable NetInfoCommandTable::forLinux()
{
    NetInfoCommandTable table;
    // "8.8.8.8 via 192.0.2.1 dev eth0 src 192.0.2.2 uid 0"; a host on a local link has no "via".
    table.routeProgram = QStringLiteral("/usr/bin/ip");
    table.buildRouteArguments = [](const QString &host) {
        return QStringList {QStringLiteral("route"), QStringLiteral("get"), host};
    };
    table.gatewayPattern = QRegularExpression(QStringLiteral("\\bvia\\s+([0-9A-Fa-f.:]*)"));
    // "192.0.2.1 dev eth0 lladdr 02:fc:00:00:00:05 REACHABLE"; an unresolved entry has no lladdr.
    table.macProgram = QStringLiteral("/usr/bin/ip");
    table.buildMacArguments = [](const QString &gateway) {
        return QStringList {QStringLiteral("neigh"), QStringLiteral("show"), gateway};
    };
    table.macPattern = QRegularExpression(
        QStringLiteral("\\blladdr\\s+((?:[0-9A-Fa-f]{1,2}:)+[0-9A-Fa-f]{1,2})"));
    table.environment = commandEnvironment();
    return table;
}

NetInfoCommandTable NetInfoCommandTable::forThisPlatform()
{
#if defined(Q_OS_MACOS)
    return forMacOS();
#elif defined(Q_OS_LINUX)
    return forLinux();
#else
#error "No network-information command table for this platform"
#endif
}

void releaseRunningProcesses(QObject *owner)
{
    const QList<QProcess *> processes
        = owner->findChildren<QProcess *>(QString(), Qt::FindDirectChildrenOnly);
    for (QProcess *process : processes) {
        if (process->state() == QProcess::NotRunning)
            continue;
        QObject::disconnect(process, nullptr, owner, nullptr);
        process->setParent(nullptr);
        QObject::connect(
            process, &QProcess::stateChanged, process, [process](QProcess::ProcessState state) {
                if (state == QProcess::NotRunning)
                    process->deleteLater();
            });
        process->kill();
    }
}
