#pragma once

#include <QHostAddress>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUuid>

#include <functional>

// Where running tests say how far they are, for a person watching one run (pelm-probe prints
// these lines); the agent itself does not listen. One per process, on the main thread.
class TestProgress : public QObject
{
    Q_OBJECT

public:
    static TestProgress &instance();

signals:
    void progress(const QUuid &testCode, const QString &text);
    // What the run has measured so far, in the keys of its result: what an interrupted run
    // still has to show.
    void partialResult(const QUuid &testCode, const QJsonObject &document);
};

// Where the tests' own traffic leaves from: the system's choice (a null address) unless the
// person who runs one test from the command line named an address (pelm-probe --bind); the
// agent never sets it. One per process, on the main thread.
namespace SourceAddress {
QHostAddress get();
void set(const QHostAddress &address);
} // namespace SourceAddress

// Every kind of measurement derives from TestBase. The controller knows a running test only
// through these two operations, its start operation and its finished signal, which has one of
// four shapes:
//   A  testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success)
//   B  testFinished(QUuid testCode, QJsonObject data, bool success)
//   C  testFinished(QUuid testCode, QUuid branchID, QJsonObject data, bool success)
//   D  testFinished(QHostAddress, uint16_t, bool)   (a traceroute command, to its service)
// `success` is false for a killed run only. A timeout or a socket error ends a run with success
// and the values measured so far; a run that reached nothing (no answer that a finding is made
// of) ends with success too, its result marked with the reason under "failure"
// (runfailure.h). Each run emits its finished signal once, and never from inside its start
// operation: the controller records a start only once the start operation has returned.
class TestBase : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Stops the run at once. Tests with an immediate kill emit their finished signal from
    // inside kill(), with an empty object and success = false; flagged tests emit it later
    // from their normal finish path. A run that had ended already, its report still waiting,
    // keeps its result: the kill delivers that report at once instead.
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
    // Emits the finished signal through report from the event loop, after the handler that
    // ended the run has returned. A run can end inside its own start (a socket that fails at
    // once), and the controller must hear of the start before the end.
    void reportLater(std::function<void()> report);
    // For kill(): emits a report that reportLater still holds, at once, with the result and the
    // success of the run it completed; the measurement is not thrown away for a kill that came
    // in the same turn. True when there was one: the kill then has nothing left to report.
    bool deliverPendingReport();
    // For a test that can run again: its next run ends once more.
    void beginRun();
    // Stops and deletes the test's one-shot timers of that object name (the copies of a
    // request or a control packet still due), so that nothing is sent after the end.
    void dropTimers(const QString &objectName);

    // A phase begins or a few seconds have passed: one short line, in English.
    void reportProgress(const QString &text) const;
    // The figures so far, as the result would hold them now.
    void reportPartial(const QJsonObject &document) const;

private:
    bool m_finishPosted = false;
    bool m_ended = false;
    // Counts the reports handed to reportLater, so that one delivered early stays silent later.
    quint64 m_reports = 0;
    std::function<void()> m_pendingReport;
};
