#pragma once

#include "testdestination.h"

#include <QString>
#include <QVector>

// One test that the controller plans on its own: type code, argument string and (for the
// periodic battery) the queue priority.
struct PlannedTest
{
    QString type;
    QString arguments;
    int priority;
};

// The tests the controller runs by itself, in the order they are to be enqueued. Kept apart
// from the controller so the order can be checked without running anything.
namespace TestPlan {

constexpr int UDP_PING_PORT = 5061;

// Every 20 minutes: network information, DNS, and per destination a UDP stream, a UDP ping and
// a traceroute.
QVector<PlannedTest> periodicBattery(const QVector<TestDestination> &destinations);

// The wider set, each test run only when it is due. The two NAT tests go to one destination
// each, picked by the clock readings given (milliseconds since the epoch).
QVector<PlannedTest> inDepthSet(
    const QVector<TestDestination> &destinations, quint64 stressClock, quint64 timeoutClock);

} // namespace TestPlan
