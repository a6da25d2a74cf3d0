/*
 * Starts a child process, gathers its output in m_output and ends it again. start() polls output()
 * until the marker shows up.
 */
#include "spawnedprogram.h"

#include "testsupport.h"

#include <QElapsedTimer>

namespace TestSupport {

// A bare name is looked up in the build's program directory; one with a slash is used as given.
SpawnedProgram::SpawnedProgram(const QString &program, const QStringList &arguments)
    : m_program(program.contains(QLatin1Char('/')) ? program : binPath(program))
    , m_arguments(arguments)
{
    m_process.setProcessChannelMode(QProcess::MergedChannels);
}

SpawnedProgram::~SpawnedProgram()
{
    stop();
}

bool SpawnedProgram::start(const QByteArray &readyMarker, int timeoutMs)
{
    m_process.start(m_program, m_arguments);
    if (!m_process.waitForStarted(timeoutMs)) {
        qWarning("cannot start %s: %s", qPrintable(m_program), qPrintable(m_process.errorString()));
        return false;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    // output() accumulates, so a marker split over two reads is still found.
    while (!output().contains(readyMarker)) {
        if (m_process.state() != QProcess::Running || elapsed.hasExpired(timeoutMs)) {
            qWarning(
                "%s did not get ready; it wrote:\n%s", qPrintable(m_program), m_output.constData());
            return false;
        }
        // Short waits let the loop notice an exit or the deadline.
        m_process.waitForReadyRead(100);
    }
    return true;
}

void SpawnedProgram::stop()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.terminate();
    // A program that ignores terminate() for 3 seconds is killed.
    if (!m_process.waitForFinished(3000)) {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
}

QByteArray SpawnedProgram::output()
{
    m_output += m_process.readAll();
    return m_output;
}

} // namespace TestSupport
