#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QString>

class QTimer;

// Lets a few log lines through per time window and counts the rest, so that a flood of bad
// datagrams costs the log a handful of lines per second instead of one line per datagram. What
// was held back is told in one line when its window ends.
class LogLimiter final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LogLimiter)

public:
    static constexpr int DEFAULT_LINES_PER_WINDOW = 5;
    static constexpr int DEFAULT_WINDOW_MS = 1000;

    // Lines go out as "<prefix>: <text>" at the given level (QtWarningMsg or QtInfoMsg).
    LogLimiter(const QString &prefix, QtMsgType level, QObject *parent = nullptr,
        int linesPerWindow = DEFAULT_LINES_PER_WINDOW, int windowMs = DEFAULT_WINDOW_MS);

    void write(const QString &text);

private:
    void handleWindowEnd();
    void flushNote();
    void emitLine(const QString &text) const;

    QString m_prefix;
    QtMsgType m_level;
    int m_linesPerWindow;
    int m_windowMs;
    QElapsedTimer m_window;
    QTimer *m_noteTimer;
    int m_written = 0;
    int m_suppressed = 0;
};
