#pragma once

#include <QObject>

class QSocketNotifier;

// SIGTERM and SIGINT as a Qt signal on the event loop of the thread that creates this object, so
// that a program stopped by the service manager or Ctrl-C ends through its loop: objects are
// destroyed in order and no file is left half-written. The signal handler itself only writes the
// signal's number to a socket pair; the loop reads it. After the first stop signal the default
// actions are back, so a second Ctrl-C ends a program whose loop no longer answers. One object per
// process.
class StopSignals : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(StopSignals)

public:
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // False when the socket pair or the handlers could not be set up (the reason is logged); the
    // signals then keep their default actions.
    bool isActive() const { return m_notifier != nullptr; }

signals:
    void stopRequested(int signalNumber);

private:
    void handleActivated();

    QSocketNotifier *m_notifier = nullptr;
};
