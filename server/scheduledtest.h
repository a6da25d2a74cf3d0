#pragma once

#include "commandrequest.h"

#include <QObject>
#include <QTimer>

// A request that the provider wants repeated every period: its own repeating timer signals
// each time a run is due.
class ScheduledTest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ScheduledTest)

public:
    ScheduledTest(CommandRequest request, QObject *parent = nullptr);

    CommandRequest request() const { return m_request; }
    const QTimer &timer() const { return m_timer; }

signals:
    void timeToRunTest();

public slots:
    void start(int interval_s);
    void stop();

private:
    CommandRequest m_request;
    QTimer m_timer;
};
