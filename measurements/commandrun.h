#pragma once

#include <QList>
#include <QObject>
#include <QProcessEnvironment>
#include <QStringList>
#include <QUuid>

class QProcess;

// The life cycle of a command test's child process, shared by the ping and the traceroute
// test: started with the command table's environment, reading standard output line by line as
// it comes (a person watching sees each hop and each echo reply, and a trace can look up a
// hop's name while the next is probed), and one end however the process reports it (a normal
// exit, a crash, a kill, a failure to start; the exit code says nothing that the output does
// not).
class CommandRun : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CommandRun)

public:
    explicit CommandRun(const QProcessEnvironment &environment, QObject *parent);
    // A command still running is killed and reaped later, without holding up the event loop.
    ~CommandRun() override;

    bool isRunning() const;
    void start(const QString &program, const QStringList &arguments);
    // Flagged: ended() follows once the process is gone, with killed() true and no lines.
    void kill();
    // Ends the command without flagging the run (a time limit): what it printed still counts.
    void stop();
    bool killed() const { return m_killed; }

signals:
    // One line the command printed on standard output, as soon as it is complete; none once the
    // run is flagged as killed.
    void lineRead(const QByteArray &line);
    // After the last line.
    void ended();

private:
    void handleStateChanged();
    // Every complete line, and with atEnd the rest as well.
    void readLines(bool atEnd);

    QProcess *m_process;
    bool m_killed = false;
};

// The kills of the two command services, whose runs sit in a map of maps of shared pointers.
namespace CommandRuns {

// Over a copy: a killed run may end, and leave the maps, before the next is killed.
template<typename Runs>
void killAll(const Runs &runs)
{
    QList<typename Runs::mapped_type::mapped_type> tests;
    for (const auto &inner : runs)
        tests += inner.values();
    for (const auto &test : qAsConst(tests))
        test->kill();
}

// The first run of testCode in key order.
template<typename Runs>
void killFirst(const Runs &runs, const QUuid &testCode)
{
    for (const auto &inner : runs) {
        for (const auto &test : inner) {
            if (test->testCode() == testCode) {
                test->kill();
                return;
            }
        }
    }
}

} // namespace CommandRuns
