#pragma once

#include "commandtables.h"
#include "testbase.h"
#include "traceroutenode.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QStringList>
#include <QUuid>

#include <cstdint>

class CommandRun;
class QTimer;

// Traceroute through the system's traceroute command: the controller reaches the runs through
// IService; SingleCommandService owns one CommandTest, one child process, per run, and numbers
// the probe ports of each destination itself.
namespace Traceroute {

inline constexpr int TRACE_TIME_LIMIT_MS = 15000;
inline constexpr int TRACE_PAUSE_MS = 20;
// Probe ports towards one destination stay below this one.
inline constexpr int TRACE_PROBE_PORT_LIMIT = 1024;

class IService : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(IService)

public:
    using QObject::QObject;

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

public slots:
    virtual void traceHost(const QUuid &testCode, const QHostAddress &host, unsigned int maxHops)
        = 0;
    // Counts destinations, not processes.
    virtual int runningTracesCount() const = 0;
    virtual void killAll() = 0;
    // Kills the first running trace of testCode, in destination and probe-port order.
    virtual void kill(const QUuid &testCode) = 0;
};

class CommandTest : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(CommandTest)

public:
    CommandTest(const QHostAddress &destination, unsigned int maxHops, unsigned short probePort,
        int timeLimitMs, int pauseMs, const QUuid &testCode,
        const CommandTable &commandTable = CommandTable::forThisPlatform());

    void start();
    // Flagged: the finish follows through the process's end, with success = false.
    void kill() override;
    QUuid testCode() const override;

    // Adds the hop of one output line to the path; a line of any other shape adds nothing. A
    // hop printed by its address alone gets its name once the lookup answers.
    void parseLine(const QByteArray &line);
    void writeJson(QJsonObject &json) const;
    // For the debug log.
    QString currentPathToString() const;

    QString program() const { return m_commandTable.program; }
    QStringList arguments() const { return m_arguments; }

signals:
    // Destination, probe port, success.
    void testFinished(QHostAddress, uint16_t, bool);

protected slots:
    void handleTracerouteFinished();
    void handleCommandEnded();
    void handleLimitTimeout();

private:
    void handleLine(const QByteArray &line);
    void handleNameFound(int index, const QString &name);
    // Names still awaited: the run ends once they are in or the limit has passed.
    bool awaitsNames() const { return m_namesAwaited > 0; }

    CommandTable m_commandTable;
    QStringList m_arguments;
    QHostAddress m_destination;
    uint16_t m_probePort;
    QUuid m_testCode;
    QList<TracerouteNode> m_path;
    CommandRun *m_command;
    int m_timeLimitMs;
    QTimer *m_limitTimer;
    int m_namesAwaited = 0;
    // The command has ended; the run may still wait for names.
    bool m_commandEnded = false;
    bool m_killed = false;
};

class SingleCommandService : public IService
{
    Q_OBJECT
    Q_DISABLE_COPY(SingleCommandService)

public:
    explicit SingleCommandService(unsigned short basePort, QObject *parent = nullptr,
        int timeLimitMs = TRACE_TIME_LIMIT_MS, int pauseMs = TRACE_PAUSE_MS,
        const CommandTable &commandTable = CommandTable::forThisPlatform());
    ~SingleCommandService() override;

    // A trace refused for want of a probe port still ends with a finished signal (empty data,
    // success = false), posted to the event loop.
    void traceHost(const QUuid &testCode, const QHostAddress &host, unsigned int maxHops) override;
    int runningTracesCount() const override;
    void killAll() override;
    void kill(const QUuid &testCode) override;

    // The probe ports of the traces running towards host, in ascending order.
    QList<uint16_t> probePorts(const QHostAddress &host) const;

public slots:
    void handleTracerouteFinished(QHostAddress host, uint16_t basePort, bool success);

private:
    uint16_t m_basePort;
    int m_timeLimitMs;
    int m_pauseMs;
    CommandTable m_commandTable;
    // Destination text, then probe port; the only owner of the running tests.
    QMap<QString, QMap<uint16_t, QSharedPointer<CommandTest>>> m_runningTraces;
};

} // namespace Traceroute
