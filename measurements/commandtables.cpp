#include "commandtables.h"

#include <QObject>
#include <QProcess>
#include <QtGlobal>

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
        arguments << "-q" << invocation.destination;
        return arguments;
    };
    table.countsPattern = QRegularExpression(
        QStringLiteral("([0-9]+) packets transmitted, ([0-9]+) packets received"));
    table.roundTripPattern
        = QRegularExpression(QStringLiteral("([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms"));
    table.environment = commandEnvironment();
    return table;
}

CommandTable CommandTable::forLinux()
{
    CommandTable table;
    table.program = QStringLiteral("/usr/bin/ping");
    // iputils names the overall limit -w and the time-to-live -t.
    table.buildArguments = [](const Invocation &invocation) {
        QStringList arguments;
        arguments << "-c" << QString::number(invocation.count);
        arguments << "-i" << seconds(invocation.intervalMs, 1);
        arguments << "-w" << seconds(invocation.timeLimitMs, 0);
        arguments << "-t" << QString::number(invocation.timeToLive);
        arguments << "-q" << invocation.destination;
        return arguments;
    };
    table.countsPattern
        = QRegularExpression(QStringLiteral("([0-9]+) packets transmitted, ([0-9]+) received"));
    table.roundTripPattern = QRegularExpression(
        QStringLiteral("rtt min/avg/max/mdev = ([0-9.]+)/([0-9.]+)/([0-9.]+)/([0-9.]+) ms"));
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
        arguments << "-e" << invocation.destination;
        return arguments;
    };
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
        arguments << "-U" << invocation.destination;
        return arguments;
    };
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
