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
