/*
 * Opens a socket pair, watches its read end and only then installs the handlers, so no signal
 * meets an unready pair. Handler and object share the pair through g_pipe, because a signal
 * handler gets no object pointer. The destructor goes the other way.
 */
#include "stopsignals.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const int STOP_SIGNALS[] = {SIGTERM, SIGINT};

// [0] is read by the loop, [1] written by the handler.
int g_pipe[2] = {-1, -1};

void handleStopSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code might be about to read.
    const int savedErrno = errno;
    const char byte = char(signalNumber);
    // Non-blocking: with the pipe full, a stop is already waiting to be read.
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

void setAction(void (*handler)(int))
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signalNumber : STOP_SIGNALS)
        sigaction(signalNumber, &action, nullptr);
}

} // namespace

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
    if (g_pipe[0] >= 0) {
        qWarning() << "StopSignals: already set up in this process";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_pipe) != 0) {
        qWarning() << "StopSignals: no socket pair:" << std::strerror(errno);
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    for (const int fd : g_pipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    }
    m_notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &StopSignals::handleActivated);
    setAction(handleStopSignal);
}

StopSignals::~StopSignals()
{
    if (!m_notifier)
        return;
    // Default actions first: a handler must not run once its descriptors are closed.
    setAction(SIG_DFL);
    delete m_notifier;
    ::close(g_pipe[0]);
    ::close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void StopSignals::handleActivated()
{
    char byte = 0;
    if (::read(g_pipe[0], &byte, 1) != 1)
        return;
    // From here a second signal takes the default action.
    setAction(SIG_DFL);
    // Bytes still queued stay unread, so stopRequested is emitted at most once.
    m_notifier->setEnabled(false);
    emit stopRequested(int(byte));
}
