#include "testbase.h"

#include <QTimer>

bool TestBase::endRun()
{
    if (m_ended)
        return false;
    m_ended = true;
    return true;
}

void TestBase::postFinish(const char *finishSlot)
{
    if (m_finishPosted || m_ended)
        return;
    m_finishPosted = true;
    QMetaObject::invokeMethod(this, finishSlot, Qt::QueuedConnection);
}

void TestBase::reportLater(std::function<void()> report)
{
    const quint64 number = ++m_reports;
    m_reportPending = true;
    QMetaObject::invokeMethod(
        this,
        [this, number, report = std::move(report)] {
            if (!m_reportPending || number != m_reports)
                return;
            m_reportPending = false;
            report();
        },
        Qt::QueuedConnection);
}

bool TestBase::dropPendingReport()
{
    if (!m_reportPending)
        return false;
    m_reportPending = false;
    return true;
}

void TestBase::dropTimers(const QString &objectName)
{
    const auto timers = findChildren<QTimer *>(objectName);
    for (QTimer *timer : timers) {
        timer->stop();
        timer->deleteLater();
    }
}

void TestBase::beginRun()
{
    m_finishPosted = false;
    m_ended = false;
}

TestProgress &TestProgress::instance()
{
    static TestProgress progress;
    return progress;
}

void TestBase::reportProgress(const QString &text) const
{
    emit TestProgress::instance().progress(testCode(), text);
}
