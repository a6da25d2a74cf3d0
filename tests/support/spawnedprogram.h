#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>

namespace TestSupport {

// A program of this build (pelm-testserver, pelm-provider, pelm …) started as a real peer of a
// test. start() returns once the program has printed readyMarker on standard error or output
// (or false after timeoutMs); the destructor stops it.
class SpawnedProgram
{
public:
    SpawnedProgram(const QString &program, const QStringList &arguments);
    ~SpawnedProgram();

    bool start(const QByteArray &readyMarker, int timeoutMs = 10000);
    void stop();
    QProcess &process() { return m_process; }
    // Everything the program wrote so far (standard error and output merged).
    QByteArray output();

private:
    QString m_program;
    QStringList m_arguments;
    QProcess m_process;
    QByteArray m_output;
};

} // namespace TestSupport
