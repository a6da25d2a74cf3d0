/*
 * Brings each run to a single report. endRun lets the first end through, reportLater queues that
 * end's report on the event loop, and deliverPendingReport hands it over, either in its queued
 * turn or early for a kill. beginRun clears the flags for another run. Progress signals and the
 * source address are shared by the whole process.
 */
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
    m_pendingReport = std::move(report);
    QMetaObject::invokeMethod(
        this,
        [this, number] {
            // If a kill delivers report 1 early and a new run queues report 2, the call posted for
            // 1 finds 2 pending; 1 differs from 2, so it leaves that report to its own call.
            if (!m_pendingReport || number != m_reports)
                return;
            deliverPendingReport();
        },
        Qt::QueuedConnection);
}

bool TestBase::deliverPendingReport()
{
    if (!m_pendingReport)
        return false;
    // Taken out first: the report's receiver may kill the run, or start it again.
    const std::function<void()> report = std::move(m_pendingReport);
    // A moved-from std::function has an unspecified state, and the pending checks rely on it being
    // empty.
    m_pendingReport = nullptr;
    report();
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

void TestBase::reportPartial(const QJsonObject &document) const
{
    emit TestProgress::instance().partialResult(testCode(), document);
}

namespace SourceAddress {

namespace {
QHostAddress s_address;
}

QHostAddress get()
{
    return s_address;
}

void set(const QHostAddress &address)
{
    s_address = address;
}

} // namespace SourceAddress
