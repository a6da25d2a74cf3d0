// Testing on the controller's own account: the periodic battery against every test destination
// and the in-depth tests that are due when they have not succeeded for 30 days.
#include "pelm.h"

#include "randomdraw.h"
#include "testplan.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>

namespace {

constexpr int IN_DEPTH_PRIORITY = 2;
constexpr int IN_DEPTH_DUE_DAYS = 30;
constexpr int IN_DEPTH_MIN_S = 1800;
constexpr int IN_DEPTH_MAX_S = 7200;

// Read from the settings for each request, so a changed note reaches the requests enqueued after
// the change; without the key the note is empty.
QString currentTestNote(const QSettings *settings)
{
    return settings->value(QStringLiteral("test_note")).toString();
}

} // namespace

// Enqueues the battery without touching the timer. With no destinations, the network information
// and DNS tests are still enqueued.
void Pelm::runPeriodicTests()
{
    const QVector<PlannedTest> plan = TestPlan::periodicBattery(m_testDestinations);
    for (const PlannedTest &test : plan)
        enqueueTestRequest(
            test.type, test.arguments, currentTestNote(m_settings), QJsonObject(), test.priority);
    emit periodicTestingScheduled(nextPeriodicTestingDateTime());
}

void Pelm::startPeriodicTesting()
{
    runPeriodicTests();
    enablePeriodicTesting(true);
}

void Pelm::enablePeriodicTesting(bool enable)
{
    if (enable) {
        // Uses the interval set earlier. On a timer that is already active this starts the count
        // again, which matches the next time announced below.
        m_periodicTestingTimer->start();
        emit periodicTestingEnabledChanged(true);
        emit periodicTestingScheduled(nextPeriodicTestingDateTime());
    } else {
        m_periodicTestingTimer->stop();
        emit periodicTestingEnabledChanged(false);
    }
    qDebug() << "Periodic testing enabled:" << m_periodicTestingTimer->isActive();
}

// Takes seconds, while periodicTestingInterval() returns milliseconds: 1200 here reads back as
// 1200000. Changing the interval of an active timer also restarts its count.
void Pelm::setPeriodicTestingInterval(int seconds)
{
    m_periodicTestingTimer->setInterval(seconds * 1000);
    emit periodicTestingScheduled(nextPeriodicTestingDateTime());
    qDebug() << "New periodic testing interval" << seconds;
}

int Pelm::periodicTestingInterval() const
{
    return m_periodicTestingTimer->interval();
}

// Counts a full interval from the moment of the call, not the time left on the timer, so it fits a
// call made just as the timer starts or fires.
QDateTime Pelm::nextPeriodicTestingDateTime() const
{
    return QDateTime::currentDateTime().addSecs(periodicTestingInterval() / 1000);
}

bool Pelm::periodicTestingEnabled() const
{
    return m_periodicTestingTimer->isActive();
}

void Pelm::tryInDepthTests()
{
    const QVector<PlannedTest> plan = TestPlan::inDepthSet(m_testDestinations,
        quint64(QDateTime::currentMSecsSinceEpoch()), quint64(QDateTime::currentMSecsSinceEpoch()));
    // The plan holds the whole set each time; tryInDepthTest() drops what is not due or is already
    // waiting, and gives the rest its own priority instead of the planned one.
    for (const PlannedTest &test : plan)
        tryInDepthTest(test.type, test.arguments, currentTestNote(m_settings));
    startInDepthCheckTimer();
}

void Pelm::tryInDepthTest(QString type, QString args, QString testNote)
{
    // The key joins type and argument string, so each combination has its own due date. Whatever
    // stores a success must build exactly the same key, including the space left at the end when
    // there are no arguments.
    const QString key = QStringLiteral("internal_use/last_success/%1 %2").arg(type, args);
    // A test without a stored success is due at once. One that succeeded on 1 March is due again
    // on 31 March, at the same time of day.
    const bool notDue = m_settings->contains(key)
        && QDateTime::currentDateTime()
            < m_settings->value(key).toDateTime().addDays(IN_DEPTH_DUE_DAYS);
    if (notDue || isTestTypeEnqueued(type, args)) {
        qDebug() << "Already enqueued or not time yet.";
        return;
    }
    enqueueTestRequest(type, args, testNote, QJsonObject(), IN_DEPTH_PRIORITY);
}

// Compares type and arguments alone, so a matching request counts whatever its id or note. Running
// tests are searched as well as waiting ones, or a long test could be enqueued a second time while
// it runs.
bool Pelm::isTestTypeEnqueued(const QString &type, const QString &args) const
{
    const auto matches = [&](const CommandRequest &request) {
        return request.request() == type && request.arguments() == args;
    };
    return std::any_of(m_runningTests.cbegin(), m_runningTests.cend(), matches)
        || std::any_of(m_queue.cbegin(), m_queue.cend(), matches);
}

void Pelm::startInDepthCheckTimer()
{
    // A new delay between 30 minutes and 2 hours is drawn for each check.
    const int seconds = int(RandomDraw::uniform(IN_DEPTH_MIN_S, IN_DEPTH_MAX_S));
    m_inDepthTimer->start(seconds * 1000);
    qDebug() << "Will check for in-depth tests in" << seconds << "s";
}
