/*
 * A write opens a window when none is running, passes that window's first lines on and counts the
 * rest; the single-shot timer, started by the first suppressed line, reports the count even if no
 * further write comes.
 */
#include "loglimiter.h"

#include <QDebug>
#include <QTimer>

LogLimiter::LogLimiter(
    const QString &prefix, QtMsgType level, QObject *parent, int linesPerWindow, int windowMs)
    : QObject(parent)
    , m_prefix(prefix)
    , m_level(level)
    , m_linesPerWindow(linesPerWindow)
    , m_windowMs(windowMs)
    , m_noteTimer(new QTimer(this))
{
    m_noteTimer->setObjectName(QStringLiteral("logLimiterTimer"));
    m_noteTimer->setSingleShot(true);
    m_noteTimer->setTimerType(Qt::PreciseTimer);
    connect(m_noteTimer, &QTimer::timeout, this, &LogLimiter::handleWindowEnd);
}

void LogLimiter::write(const QString &text)
{
    if (!m_window.isValid() || m_window.hasExpired(m_windowMs)) {
        // The window can be over before its timer has fired; the old count must go out before the
        // new window's first line.
        flushNote();
        m_window.start();
        m_written = 0;
    }
    if (m_written < m_linesPerWindow) {
        ++m_written;
        emitLine(text);
        return;
    }
    if (m_suppressed++ == 0)
        m_noteTimer->start(int(qMax<qint64>(1, m_windowMs - m_window.elapsed())));
}

void LogLimiter::handleWindowEnd()
{
    // hasExpired() wants more than m_windowMs: at exactly 1000 of 1000 ms, 0 ms remain and the
    // timer waits 1 ms more.
    if (!m_window.hasExpired(m_windowMs)) {
        m_noteTimer->start(int(qMax<qint64>(1, m_windowMs - m_window.elapsed())));
        return;
    }
    flushNote();
}

void LogLimiter::flushNote()
{
    m_noteTimer->stop();
    if (m_suppressed == 0)
        return;
    emitLine(QStringLiteral("%1 similar lines suppressed").arg(m_suppressed));
    m_suppressed = 0;
}

void LogLimiter::emitLine(const QString &text) const
{
    const QString line = m_prefix + QStringLiteral(": ") + text;
    if (m_level == QtInfoMsg)
        qInfo().noquote() << line;
    else
        qWarning().noquote() << line;
}
