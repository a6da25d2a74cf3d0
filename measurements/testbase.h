#pragma once

#include <QObject>
#include <QUuid>

// Every kind of measurement derives from TestBase. The controller knows a running test only
// through these two operations, its start operation and its finished signal, which has one of
// four shapes:
//   A  testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success)
//   B  testFinished(QUuid testCode, QJsonObject data, bool success)
//   C  testFinished(QUuid testCode, QUuid branchID, QJsonObject data, bool success)
//   D  testFinished(QHostAddress, uint16_t, bool)   (a traceroute command, to its service)
// `success` is false only for a killed run; a timeout or a socket error still ends a run with
// success and the values measured so far. Each run emits its finished signal once.
class TestBase : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Stops the run at once. Tests with an immediate kill emit their finished signal from
    // inside kill(), with an empty object and success = false; flagged tests emit it later
    // from their normal finish path.
    virtual void kill() = 0;
    virtual QUuid testCode() const = 0;

protected:
    // A run can end in several ways at nearly the same time (a repeated answer, a socket error
    // of every socket towards a closed port, a timer, a kill after the finish), and the
    // controller must hear of it once. True the first time per run: the caller then emits its
    // finished signal; false for every later end.
    bool endRun();
    // Posts the finish slot of that name to the event loop, once per run and only while the
    // run has not ended, so that further answers in the meantime do not post it again.
    void postFinish(const char *finishSlot);
    bool hasEnded() const { return m_ended; }
    // For a test that can run again: its next run ends once more.
    void beginRun();
    // Stops and deletes the test's one-shot timers of that object name (the copies of a
    // request or a control packet still due), so that nothing is sent after the end.
    void dropTimers(const QString &objectName);

private:
    bool m_finishPosted = false;
    bool m_ended = false;
};
