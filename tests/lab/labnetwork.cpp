/*
 * Drives the lab/lab script, which builds and changes a network of namespaces, with one process
 * run per operation. Up, set, status, exec and the other calls on an instance pass its name, made
 * of a kind and this process's id. exec() runs a program at one place in the lab, and probe(),
 * counter() and provider() are built on it. The network lives outside this process and outlasts a
 * killed test, so the constructor removes leftovers, while down() and the destructor act only
 * after an up() that succeeded.
 */
#include "labnetwork.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRegularExpression>

namespace {

// A program that cannot start or overruns its time leaves exitCode at the value Run begins with
// and puts the reason in err. A crash counts as -1, since a crashed process has no exit code of
// its own.
LabNetwork::Run runProgram(const QString &program, const QStringList &arguments, int timeoutMs)
{
    LabNetwork::Run run;
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        run.err
            = QStringLiteral("cannot start %1: %2").arg(program, process.errorString()).toUtf8();
        return run;
    }
    // A program that reads standard input sees its end at once instead of waiting until the time
    // limit.
    process.closeWriteChannel();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the kill to take effect, so that what the program wrote before it can still be
        // read.
        process.waitForFinished(5000);
        run.out = process.readAllStandardOutput();
        run.err = process.readAllStandardError()
            + QStringLiteral("\n%1 did not end within %2 ms").arg(program).arg(timeoutMs).toUtf8();
        return run;
    }
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return run;
}

} // namespace

QString LabNetwork::script()
{
    return QStringLiteral(PELM_SOURCE_DIR "/lab/lab");
}

// An empty string means that the lab can be used. Otherwise it is one line to show: of "no nft"
// and "no curl" on two lines, the first is returned.
QString LabNetwork::unavailableReason(const QStringList &tools)
{
    const Run run = runProgram(script(), QStringList {QStringLiteral("check")} + tools, 30000);
    if (run.ok())
        return QString();
    const QString text = QString::fromLocal8Bit(run.out + run.err).trimmed();
    return text.isEmpty() ? QStringLiteral("lab/lab check failed (exit %1)").arg(run.exitCode)
                          : text.section(QLatin1Char('\n'), 0, 0);
}

// The process id in the name keeps test processes running at the same time apart.
LabNetwork::LabNetwork(const QString &name, int net)
    : m_name(QStringLiteral("%1-%2").arg(name).arg(QCoreApplication::applicationPid()))
    , m_net(net)
{
    // An instance of this kind whose test process is gone (killed at a time limit) is taken
    // down here, so that stale namespaces do not pile up.
    const QRegularExpression stale(
        QStringLiteral("^pelm-lab-(%1-(\\d+))$").arg(QRegularExpression::escape(name)));
    // stateDir() needs m_name, which is already set here; its parent is the folder where all
    // instances keep their state.
    const QDir tmp(QFileInfo(stateDir()).path());
    const QStringList pattern {QStringLiteral("pelm-lab-%1-*").arg(name)};
    for (const QString &entry : tmp.entryList(pattern, QDir::Dirs)) {
        const QRegularExpressionMatch match = stale.match(entry);
        // For the kind "web", pelm-lab-web-4711 gives the instance web-4711 and the process 4711.
        // The file pattern also lets pelm-lab-web-slow-4711 through, which belongs to another kind
        // and which the anchored expression turns down. If the number has gone to a new process,
        // the leftover just stays for a later run.
        if (match.hasMatch() && !QFileInfo::exists(QStringLiteral("/proc/") + match.captured(2)))
            runProgram(script(),
                {QStringLiteral("down"), QStringLiteral("--name"), match.captured(1)}, 60000);
    }
}

LabNetwork::~LabNetwork()
{
    down();
}

LabNetwork::Run LabNetwork::runScript(const QStringList &arguments, int timeoutMs) const
{
    return runProgram(script(), arguments, timeoutMs);
}

bool LabNetwork::up(const QStringList &options)
{
    // With m_net 77 the lab gets the prefix 10.77, the same one address() builds on.
    const Run run = runScript(QStringList {QStringLiteral("up"), QStringLiteral("--name"), m_name,
                                  QStringLiteral("--net"), QStringLiteral("10.%1").arg(m_net),
                                  QStringLiteral("--bin"), QStringLiteral(PELM_BIN_DIR)}
        + options);
    m_lastOutput = run.out + run.err;
    // A failed up has taken back what it made itself, and one refused because the name was
    // taken must leave the other instance alone.
    m_up = run.ok();
    if (!run.ok())
        qWarning().noquote() << "lab up failed:" << m_lastOutput;
    return run.ok();
}

bool LabNetwork::set(const QStringList &options)
{
    // m_up stays as it is when this fails: the instance still exists and still has to be taken
    // down.
    const Run run = runScript(
        QStringList {QStringLiteral("set"), QStringLiteral("--name"), m_name} + options);
    m_lastOutput = run.out + run.err;
    if (!run.ok())
        qWarning().noquote() << "lab set failed:" << m_lastOutput;
    return run.ok();
}

void LabNetwork::down()
{
    if (!m_up)
        return;
    const Run run = runScript({QStringLiteral("down"), QStringLiteral("--name"), m_name});
    m_lastOutput = run.out + run.err;
    if (!run.ok())
        qWarning().noquote() << "lab down failed:" << m_lastOutput;
    // Cleared even if the script failed, so the destructor does not try a second time. A state
    // folder left behind is found by a later constructor of the same kind.
    m_up = false;
}

LabNetwork::Run LabNetwork::status() const
{
    return runScript({QStringLiteral("status"), QStringLiteral("--name"), m_name});
}

// The arguments are handed over one by one without a shell, so they need no quoting here. Exit
// code and output are those of the program.
LabNetwork::Run LabNetwork::exec(
    const QString &where, const QString &program, const QStringList &arguments, int timeoutMs) const
{
    return runScript(
        QStringList {QStringLiteral("exec"), QStringLiteral("--name"), m_name, where, program}
            + arguments,
        timeoutMs);
}

QJsonObject LabNetwork::probe(const QString &type, const QStringList &arguments,
    const QStringList &settings, int timeoutMs) const
{
    // Settings go ahead of the type: s1 and s2 become "--setting s1 --setting s2 TYPE ARGUMENTS".
    QStringList probeArguments;
    for (const QString &setting : settings)
        probeArguments << QStringLiteral("--setting") << setting;
    probeArguments << type << arguments;
    const Run run = exec(QStringLiteral("home"), QStringLiteral(PELM_BIN_DIR "/pelm-probe"),
        probeArguments, timeoutMs);
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(run.out, &error);
    // Exit 1 is a run that reached nothing: its document is still the measurement.
    if ((run.exitCode != 0 && run.exitCode != 1) || !document.isObject()) {
        qWarning().noquote() << "pelm-probe" << type << arguments.join(QLatin1Char(' ')) << "exit"
                             << run.exitCode << ":" << run.err << run.out;
        return QJsonObject();
    }
    return document.object();
}

QProcess *LabNetwork::startIn(const QString &where, const QString &program,
    const QStringList &arguments, const QStringList &environment) const
{
    // The process has no parent, so the caller owns it and must delete it. It is returned even if
    // it did not start, which the caller sees from its state().
    auto *process = new QProcess;
    if (!environment.isEmpty()) {
        // setEnvironment() replaces the whole environment, so the system's has to be merged in. Of
        // two entries for one name the later counts, which lets the caller's values win.
        QStringList merged = QProcess::systemEnvironment();
        merged << environment;
        process->setEnvironment(merged);
    }
    // Standard output and standard error come as one stream, so a single readAll() gets both.
    process->setProcessChannelMode(QProcess::MergedChannels);
    // lab/lab exec ends in exec: the process is the program itself, so killing it is enough.
    process->start(script(),
        QStringList {QStringLiteral("exec"), QStringLiteral("--name"), m_name, where, program}
            + arguments);
    process->waitForStarted(10000);
    return process;
}

QStringList LabNetwork::agentEnvironment() const
{
    const Run run = runScript({QStringLiteral("env"), QStringLiteral("--name"), m_name});
    // The script prints one variable a line, in the form that startIn() takes.
    return QString::fromUtf8(run.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

qint64 LabNetwork::counter(const QString &name) const
{
    const Run run = exec(QStringLiteral("router"), QStringLiteral("nft"),
        {QStringLiteral("list"), QStringLiteral("counter"), QStringLiteral("ip"),
            QStringLiteral("lab"), name});
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("packets (\\d+)")).match(QString::fromUtf8(run.out));
    // From "packets 12 bytes 720" this returns 12. No match gives -1, which keeps a counter that
    // could not be read apart from one that stands at 0.
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

bool LabNetwork::service(const QString &server, const QString &action) const
{
    const Run run
        = runScript({QStringLiteral("service"), QStringLiteral("--name"), m_name, server, action});
    if (!run.ok())
        qWarning().noquote() << "lab service" << server << action << "failed:" << run.out + run.err;
    return run.ok();
}

LabNetwork::Run LabNetwork::provider(
    const QString &method, const QString &path, const QByteArray &body) const
{
    // curl gives up after 20 seconds, ahead of the 30 allowed below, so it can still report its
    // own error. -sS hides the progress display but keeps error messages.
    QStringList arguments {QStringLiteral("-sS"), QStringLiteral("-m"), QStringLiteral("20"),
        QStringLiteral("-X"), method};
    if (!body.isEmpty())
        arguments << QStringLiteral("-H") << QStringLiteral("Content-Type: application/json")
                  << QStringLiteral("--data-binary") << QString::fromUtf8(body);
    arguments << QStringLiteral("http://%1:8080%2").arg(server(), path);
    // Runs on the server itself, so these calls do not carry the router's outside address, by
    // which ProviderAdmin::requestLog() picks out those from home.
    return exec(QStringLiteral("server"), QStringLiteral("curl"), arguments, 30000);
}

QString LabNetwork::stateDir() const
{
    // The script runs with this process's environment, so both see the same TMPDIR.
    const QString tmp = qEnvironmentVariableIsSet("TMPDIR") ? qEnvironmentVariable("TMPDIR")
                                                            : QStringLiteral("/tmp");
    return QDir(tmp).filePath(QStringLiteral("pelm-lab-") + m_name);
}

QString LabNetwork::address(int subnet, int host) const
{
    // With m_net 77, subnet 1 and host 2 this is 10.77.1.2.
    return QStringLiteral("10.%1.%2.%3").arg(m_net).arg(subnet).arg(host);
}
