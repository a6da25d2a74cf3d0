#pragma once

#include "commandtables.h"
#include "testbase.h"

#include <QElapsedTimer>
#include <QHostAddress>
#include <QJsonObject>
#include <QMap>
#include <QSharedPointer>
#include <QStringList>
#include <QUuid>

#include <cstdint>

class CommandRun;
class QTimer;

// ICMP ping through the system's ping command: the controller reaches the runs through
// IService; SingleCommandService owns one CommandTest, one child process, per run.
namespace ICMPPing {

// What the service asks of every run.
inline constexpr int PING_COUNT = 150;
inline constexpr int PING_INTERVAL_MS = 100;
inline constexpr int PING_TIME_LIMIT_MS = 20000;
inline constexpr int PING_TIME_TO_LIVE = 128;
// Shorter intervals need privileges that the agent does not have.
inline constexpr int PING_MINIMUM_INTERVAL_MS = 100;
// How often a run says how far it is.
inline constexpr int PING_PROGRESS_INTERVAL_MS = 1000;

class IService : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(IService)

public:
    using QObject::QObject;

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

public slots:
    // True when the process was started; the result follows through testFinished.
    virtual bool pingHost(QUuid testCode, QHostAddress host, unsigned short identifier) = 0;
    // Counts test codes, not processes.
    virtual int runningPingCount() const = 0;
    virtual void killAll() = 0;
    // Kills the first running ping of testCode, in identifier order.
    virtual void kill(const QUuid &testCode) = 0;
};

class CommandTest : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(CommandTest)

public:
    CommandTest(const QUuid &testCode, const QHostAddress &destination, int count, int intervalMs,
        unsigned short identifier, int timeLimitMs, int timeToLive, QObject *parent = nullptr,
        const CommandTable &commandTable = CommandTable::forThisPlatform());

    // False when the process is already running; a program that cannot be started is
    // reported later, through the ordinary finish.
    bool run();
    // Flagged: the finish follows through the process's end, with the destination, zero
    // counts and success = false.
    void kill() override;
    QUuid testCode() const override;

    void parseLine(const QString &line);
    QJsonObject writeJson() const;
    // The figures of the echo replies printed so far, in the result's keys: what an interrupted
    // run has measured. The round trips are whole milliseconds, as in the result.
    QJsonObject partialJson() const;

    QString program() const { return m_commandTable.program; }
    QStringList arguments() const { return m_arguments; }

signals:
    void testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success);

protected slots:
    void handlePingFinished();
    void handleProgressTimeout();

private:
    CommandTable m_commandTable;
    QStringList m_arguments;
    QUuid m_testCode;
    QHostAddress m_destination;
    uint16_t m_identifier;
    CommandRun *m_command;
    QTimer *m_progressTimer;
    QElapsedTimer m_clock;
    // From the echo-reply lines, for the progress and an interrupted run.
    int m_replies = 0;
    int m_lastSequence = -1;
    double m_lastReplyMs = 0;
    double m_replyMinimumMs = 0;
    double m_replyMaximumMs = 0;
    double m_replySumMs = 0;
    int m_transmitted = 0;
    int m_received = 0;
    int m_minimumRoundTrip = 0;
    int m_maximumRoundTrip = 0;
    double m_averageRoundTrip = 0;
    double m_roundTripDeviation = 0;
};

class SingleCommandService : public IService
{
    Q_OBJECT
    Q_DISABLE_COPY(SingleCommandService)

public:
    explicit SingleCommandService(QObject *parent = nullptr, int count = PING_COUNT,
        int timeLimitMs = PING_TIME_LIMIT_MS,
        const CommandTable &commandTable = CommandTable::forThisPlatform());
    ~SingleCommandService() override;

    bool pingHost(QUuid testCode, QHostAddress host, unsigned short identifier) override;
    int runningPingCount() const override;
    void killAll() override;
    void kill(const QUuid &testCode) override;

public slots:
    void handlePingFinished(QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);

private:
    int m_count;
    int m_timeLimitMs;
    CommandTable m_commandTable;
    // The only owner of the running tests.
    QMap<QUuid, QMap<uint16_t, QSharedPointer<CommandTest>>> m_runningPings;
};

} // namespace ICMPPing
