/*
 * Runs one child process and passes on its standard output as lineRead() signals, then ended().
 * New output leads to readLines() for the complete lines only; the change to NotRunning leads to
 * it once more for the unfinished rest.
 */
#include "commandrun.h"

#include "commandtables.h"

#include <QProcess>

CommandRun::CommandRun(const QProcessEnvironment &environment, QObject *parent)
    : QObject(parent)
    , m_process(new QProcess(this))
{
    if (!environment.isEmpty())
        m_process->setProcessEnvironment(environment);
    connect(m_process, &QProcess::stateChanged, this, &CommandRun::handleStateChanged);
    connect(m_process, &QProcess::readyReadStandardOutput, this, [this] { readLines(false); });
}

CommandRun::~CommandRun()
{
    releaseRunningProcesses(this);
}

bool CommandRun::isRunning() const
{
    return m_process->state() != QProcess::NotRunning;
}

void CommandRun::start(const QString &program, const QStringList &arguments)
{
    m_process->start(program, arguments, QIODevice::ReadOnly);
    m_process->setReadChannel(QProcess::StandardOutput);
}

void CommandRun::kill()
{
    // Set before the process is killed, so that output still buffered at its end is not reported.
    m_killed = true;
    m_process->kill();
}

void CommandRun::stop()
{
    m_process->kill();
}

void CommandRun::handleStateChanged()
{
    if (m_process->state() != QProcess::NotRunning)
        return;
    readLines(true);
    emit ended();
}

void CommandRun::readLines(bool atEnd)
{
    // A line longer than the buffer arrives in pieces, each read as a line of its own.
    char buffer[1024];
    // The flag is checked again for each line because a receiver of lineRead() may call kill().
    while (!m_killed && (atEnd ? m_process->bytesAvailable() > 0 : m_process->canReadLine())) {
        const qint64 length = m_process->readLine(buffer, sizeof buffer);
        if (length <= 0)
            break;
        emit lineRead(QByteArray(buffer, static_cast<int>(length)));
    }
}
