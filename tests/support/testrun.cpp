/*
 * Turns a test's finished signal into an Outcome with its duration.
 */
#include "testrun.h"

#include <QElapsedTimer>

namespace TestSupport {

Outcome waitForOutcome(QSignalSpy &finished, const std::function<bool()> &start, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    Outcome outcome;
    if (!start())
        return outcome;
    // A signal sent during start() is already recorded, and wait() would look only for a further
    // one.
    if (finished.isEmpty() && !finished.wait(timeoutMs))
        return outcome;
    outcome.elapsedMs = clock.elapsed();
    const QList<QVariant> arguments = finished.first();
    outcome.data = arguments.at(arguments.size() - 2).toJsonObject();
    outcome.success = arguments.last().toBool();
    return outcome;
}

} // namespace TestSupport
