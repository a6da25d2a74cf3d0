/*
 * Turns the timeouts of its own timer into timeToRunTest signals from start() until stop(), and
 * keeps the request for the receiver to read.
 */
#include "scheduledtest.h"

#include <QDebug>

ScheduledTest::ScheduledTest(CommandRequest request, QObject *parent)
    : QObject(parent)
    , m_request(std::move(request))
{
    m_timer.setObjectName(QStringLiteral("scheduledTestTimer"));
}

void ScheduledTest::start(int interval_s)
{
    // Unique, because a second start() would otherwise make each timeout signal twice.
    connect(&m_timer, &QTimer::timeout, this, &ScheduledTest::timeToRunTest, Qt::UniqueConnection);
    m_timer.setInterval(interval_s * 1000);
    m_timer.setSingleShot(false);
    m_timer.start();
}

void ScheduledTest::stop()
{
    qDebug() << "Stopping test";
    m_timer.stop();
}
