#pragma once

#include <QJsonObject>
#include <QSignalSpy>

#include <functional>

namespace TestSupport {

// The end of one test run as its finished signal reported it.
struct Outcome
{
    QJsonObject data;
    bool success = false;
    qint64 elapsedMs = 0;
};

// Calls start (false: the run did not start) and waits at most timeoutMs for the first signal
// that finished records; the signal's last two arguments are the data and the success flag,
// as in every shape of a test's finished signal. A default Outcome when none came.
Outcome waitForOutcome(QSignalSpy &finished, const std::function<bool()> &start, int timeoutMs);

// The same for a test object and its finished signal.
template<typename Test, typename Signal>
Outcome runToEnd(
    Test &test, Signal finishedSignal, const std::function<bool()> &start, int timeoutMs)
{
    QSignalSpy finished(&test, finishedSignal);
    return waitForOutcome(finished, start, timeoutMs);
}

} // namespace TestSupport
