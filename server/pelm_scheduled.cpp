// Scheduled commands: requests the provider wants repeated on a period until their end date.
#include "pelm.h"

#include "scheduledtest.h"

#include <QDebug>

namespace {

constexpr int MINIMUM_PERIOD_S = 30;

} // namespace

// False means that the first run could not be enqueued. A period below 1 returns true with nothing
// enqueued or stored here, and an id already in the map keeps its existing schedule.
bool Pelm::scheduleCommandWithPeriod(CommandRequest &r)
{
    if (r.period() < 1)
        return true;
    if (m_scheduledCommands.contains(r.id())) {
        qDebug() << "Test is already running";
        return true;
    }
    // The first run is enqueued at once and keeps its id; the timer covers the repeats. A failure
    // returns before anything is stored, so the same id can be tried again.
    if (enqueueTestRequest(r).isNull()) {
        qDebug().noquote() << "Error executing scheduled test" << r.id() << r.fullCommand();
        return false;
    }
    // A period of 10 becomes 30 seconds, one of 300 stays as it is.
    const int interval = qMax(r.period(), MINIMUM_PERIOD_S);
    // No QObject parent, because the shared pointer in the map owns the object; a parent would
    // delete it a second time.
    QSharedPointer<ScheduledTest> scheduled(new ScheduledTest(r, nullptr));
    m_scheduledCommands.insert(r.id(), scheduled);
    connect(scheduled.data(), &ScheduledTest::timeToRunTest, this, &Pelm::runScheduledTest);
    scheduled->start(interval);
    return true;
}

void Pelm::runScheduledTest()
{
    auto *scheduled = qobject_cast<ScheduledTest *>(sender());
    if (!scheduled)
        return;
    const CommandRequest request = scheduled->request();
    // Hibernation skips the run but not the end-date check below, and the timer keeps ticking.
    if (!m_hibernating) {
        qDebug() << "Timer running";
        // Without its id a repeated run is never acknowledged to the provider again.
        CommandRequest run = request;
        run.setId(QString());
        if (enqueueTestRequest(run).isNull())
            qDebug().noquote() << "Error executing scheduled test" << request.id()
                               << request.fullCommand();
    }
    // Checked after the run, so the tick that finds the end date reached has already enqueued its
    // own.
    if (QDateTime::currentDateTimeUtc() < request.dateEnd()
        && m_scheduledCommands.contains(request.id()))
        return;
    qDebug().noquote() << "Halting test timer for" << request.id() << request.fullCommand()
                       << request.seriesCode().toString();
    scheduled->stop();
}
