/*
 * Searches for the idle time after which a NAT drops a UDP binding, by asking a server to answer
 * after a chosen delay and watching whether the answer gets through. Once the socket is connected,
 * handleConnected() sends the first request, for delay 0. From then on two events drive the
 * search: an answer in handleNewData() raises m_lower, and silence until m_intervalTimer fires
 * lowers m_upper and sets m_result; both pick the next m_current. An m_result of 0 means that no
 * loss was seen yet, so the delay still doubles.
 */
#include "natbindingtimeout.h"

#include "datagram.h"
#include "runfailure.h"

#include <QDebug>
#include <QTimer>
#include <QtEndian>

namespace NatBinding {

Reply readReply(const char *datagram, const QUuid &testCode, quint16 identifier)
{
    using namespace NatBindingRequest;
    // A fresh Reply is of kind Other, so each early return below tells the caller to skip this
    // datagram.
    Reply reply;
    const quint16 type = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_TYPE);
    if (type != NAT_MESSAGE_TYPE && type != NAT_CHALLENGE_TYPE && type != NAT_BUSY_TYPE) {
        qDebug() << "Error: Received wrong test identifier";
        return reply;
    }
    const Message message
        = type == NAT_CHALLENGE_TYPE ? parseChallenge(datagram) : parseMessage(datagram);
    // Busy and challenge datagrams must carry the run's own test code and identifier too, so one
    // meant for another run cannot end this run or hand it a cookie.
    if (message.testCode != testCode || message.identifier != identifier) {
        logForeignAnswer(message, testCode, identifier);
        return reply;
    }
    reply.delay = message.delay;
    if (type == NAT_CHALLENGE_TYPE) {
        reply.kind = Reply::Kind::Challenge;
        reply.cookie = challengeCookie(datagram);
    } else {
        reply.kind = type == NAT_BUSY_TYPE ? Reply::Kind::Busy : Reply::Kind::Answer;
    }
    return reply;
}

void logForeignAnswer(
    const NatBindingRequest::Message &answer, const QUuid &testCode, quint16 identifier)
{
    qDebug().noquote() << QStringLiteral("Error: Received wrong test code or identifier. Expected "
                                         "(%1, %2) and received %3, %4")
                              .arg(testCode.toString())
                              .arg(identifier)
                              .arg(answer.testCode.toString())
                              .arg(answer.identifier);
}

} // namespace NatBinding

using namespace NatBinding;
using namespace NatBindingRequest;

namespace {

const QString REQUEST_TIMER_NAME = QStringLiteral("requestTimer");
} // namespace

NatBindingTimeout::NatBindingTimeout(QUuid testCode, QHostAddress destination,
    unsigned short identifier, int maximum, QObject *parent, int delayUnitMs, int answerGraceMs)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_identifier(identifier)
    , m_intervalTimer(new QTimer(this))
    , m_maximum(maximum)
    , m_delayUnitMs(delayUnitMs)
    , m_answerGraceMs(answerGraceMs)
{
    m_intervalTimer->setObjectName(QStringLiteral("intervalTimer"));
    m_intervalTimer->setSingleShot(true);
    // Qt's default coarse timer may be off by up to five percent, which is 650 ms on a wait of
    // 13000 ms.
    m_intervalTimer->setTimerType(Qt::PreciseTimer);
    connect(m_intervalTimer, &QTimer::timeout, this, &NatBindingTimeout::handleIntervalTimeout);
    connect(&m_socket, &QUdpSocket::connected, this, &NatBindingTimeout::handleConnected);
    connect(&m_socket, &QUdpSocket::readyRead, this, &NatBindingTimeout::handleNewData);
    connect(&m_socket, &QUdpSocket::errorOccurred, this, &NatBindingTimeout::handleSocketError);
}

void NatBindingTimeout::testNatBindingTimeout()
{
    // For UDP this sends nothing: it fixes the peer, and the first request leaves once connected
    // is emitted.
    m_socket.connectToHost(m_destination, NAT_SERVER_PORT, QIODevice::ReadWrite);
}

void NatBindingTimeout::scheduleTestIntervalRequest()
{
    reportProgress(QStringLiteral("trying an idle time of %1 s").arg(m_current));
    // A new delay starts without a cookie. Left in place, the old one would also make takeCookie()
    // ignore the new challenge.
    m_cookie.clear();
    sendCopies();
}

void NatBindingTimeout::sendCopies()
{
    // Three copies 20 ms apart, so one lost datagram does not count as a lost binding.
    for (int delay : {0, 20, 40}) {
        auto *timer = new QTimer(this);
        timer->setObjectName(REQUEST_TIMER_NAME);
        timer->setSingleShot(true);
        timer->setInterval(delay);
        // The slot reads m_current and m_cookie when the timer fires, not when the copy was
        // scheduled.
        connect(timer, &QTimer::timeout, this, &NatBindingTimeout::sendNextTestIntervalRequest);
        connect(timer, &QTimer::timeout, timer, &QObject::deleteLater);
        timer->start();
    }
}

void NatBindingTimeout::sendNextTestIntervalRequest()
{
    const QByteArray datagram = m_cookie.isEmpty()
        ? buildRequest(m_identifier, m_testCode, quint16(m_current))
        : buildCookieRequest(m_identifier, m_testCode, quint16(m_current), m_cookie);
    // Each copy restarts both the timer and the clock, so the wait counts from the last copy sent.
    // With the default units a delay of 8 waits 8 * 1000 + 5000 = 13000 ms.
    m_intervalTimer->setInterval(m_current * m_delayUnitMs + m_answerGraceMs);
    if (m_socket.write(datagram) != datagram.size())
        qDebug().noquote() << "Error: Socket write." << m_socket.errorString();
    m_intervalTimer->start();
    m_sendClock.start();
    qDebug() << "Sent packet with interval" << m_current;
}

void NatBindingTimeout::kill()
{
    // Timers and socket are silenced first, so that no event carries the search on while the run
    // is being closed.
    stopTimers();
    m_socket.abort();
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_identifier, QJsonObject(), false);
}

QUuid NatBindingTimeout::testCode() const
{
    return m_testCode;
}

void NatBindingTimeout::handleConnected()
{
    scheduleTestIntervalRequest();
}

void NatBindingTimeout::handleNewData()
{
    // Twice the message size: a longer datagram arrives cut and is still seen to be wrong.
    char datagram[2 * NAT_MESSAGE_SIZE];
    qint64 size = m_socket.readDatagram(datagram, sizeof datagram);
    while (size > 0) {
        if (size != NAT_MESSAGE_SIZE) {
            qDebug().nospace() << "Error: Wrong size datagram received. Received: " << size
                               << " bytes.";
            return;
        }
        const Reply reply = readReply(datagram, m_testCode, m_identifier);
        if (reply.kind == Reply::Kind::Challenge) {
            takeCookie(reply);
        } else if (reply.kind == Reply::Kind::Busy) {
            // The server holds no answer for this run: whatever the search found so far, it
            // cannot end with a figure about the line.
            m_busy = true;
            postFinish("handleNatBindingTimeoutTestFinished");
            return;
        } else if (reply.kind == Reply::Kind::Answer) {
            // Each of the three copies may be answered; once one answer for a delay has counted,
            // the others must not move the search a second time.
            if (m_answered.contains(reply.delay))
                return;
            // The binding has been idle since the last copy left; an answer to an earlier copy
            // that comes before the delay is over since then proves a shorter idle time only.
            const qint64 idleMs = m_sendClock.elapsed();
            if (idleMs < qint64(m_current) * m_delayUnitMs) {
                qDebug() << "Ignored response" << reply.delay << "after" << double(idleMs) / 1000.0
                         << "seconds: before the delay was over.";
                size = Datagram::readNext(m_socket, datagram, sizeof datagram);
                continue;
            }
            m_answered.insert(reply.delay);
            qDebug() << "Received response" << reply.delay << "after" << double(idleMs) / 1000.0
                     << "seconds.";

            // The delay under test decides, whatever delay the answer names: only the
            // current request is outstanding.
            const int m = m_current;
            if (m >= m_maximum) {
                // No loss was seen up to the maximum, so the maximum itself is reported: the
                // figure is then a lower bound of the real timeout.
                m_result = m_maximum;
                postFinish("handleNatBindingTimeoutTestFinished");
                return;
            }
            m_lower = m;
            if (m_result == 0) {
                // qMax() lifts the step after delay 0 to 1, and qMin() keeps the last step within
                // the maximum: with a maximum of 10 the delays are 0, 1, 2, 4, 8, 10.
                m_current = m_upper = qMax(1, qMin(2 * m, m_maximum));
                scheduleTestIntervalRequest();
            } else {
                // Between an answered 8 and a lost 16 the search tries 12. If 12 is answered, 12 +
                // (16 - 12) / 2 = 14 comes next; if 14 is then lost and 13 answered, the gap is 1
                // and m_result stays 14.
                m_current = m + (m_upper - m) / 2;
                if (m_upper - m <= 1) {
                    postFinish("handleNatBindingTimeoutTestFinished");
                    return;
                }
                scheduleTestIntervalRequest();
            }
        }
        size = Datagram::readNext(m_socket, datagram, sizeof datagram);
    }
}

void NatBindingTimeout::takeCookie(const Reply &challenge)
{
    // One cookie per delay: the challenges to the other copies, or a server that keeps asking,
    // neither send the request again nor put off the end of the wait.
    if (challenge.delay != m_current || !m_cookie.isEmpty())
        return;
    m_cookie = challenge.cookie;
    // The copies still to go would only be challenged again.
    dropTimers(REQUEST_TIMER_NAME);
    // Sending again restarts the wait, so the idle time is counted from the requests that carry
    // the cookie.
    sendCopies();
}

void NatBindingTimeout::handleIntervalTimeout()
{
    const int a = m_current;
    m_result = a;
    m_upper = a;
    // Rounded towards the lost delay: with 14 lost and 12 answered, 14 - (14 - 12) / 2 = 13 is
    // tried. If delay 0 itself is lost, a - m_lower is 0 and the search ends at once with no
    // answer recorded.
    m_current = a - (a - m_lower) / 2;
    if (a - m_lower > 1)
        scheduleTestIntervalRequest();
    else
        postFinish("handleNatBindingTimeoutTestFinished");
}

void NatBindingTimeout::handleSocketError(QAbstractSocket::SocketError error)
{
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(error);
    // No delay is negative, so -1 cannot be taken for a figure the search found.
    m_result = -1;
    postFinish("handleNatBindingTimeoutTestFinished");
}

bool NatBindingTimeout::isNatBindingTimeoutTestFinished()
{
    return m_upper - m_lower < 2;
}

void NatBindingTimeout::stopTimers()
{
    // Left running, the interval timer would take the search up again after the end.
    m_intervalTimer->stop();
    dropTimers(REQUEST_TIMER_NAME);
}

void NatBindingTimeout::handleNatBindingTimeoutTestFinished()
{
    // An answer, a timeout and a socket error can each ask for the finish; only a request that
    // closes the run here goes on to report.
    if (!endRun())
        return;
    stopTimers();

    QJsonObject json;
    writeJson(json);
    printTestResults();
    reportLater([this, json] { emit testFinished(m_testCode, m_identifier, json, true); });
}

void NatBindingTimeout::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"), m_destination.toString());
    // A busy server leaves no figure in the object, even if some delays were answered before.
    if (m_busy) {
        RunFailure::mark(json, QLatin1String(RunFailure::SERVER_BUSY));
        return;
    }
    json.insert(QStringLiteral("nat_binding_timeout"), m_result);
    // Not a single answer: no binding was ever seen, let alone lost.
    if (m_answered.isEmpty()) {
        RunFailure::mark(json,
            m_socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_socketFailure);
    }
}

void NatBindingTimeout::printTestResults() const
{
    qDebug().noquote() << QStringLiteral(
        "NAT Binding Timeout for %1 is %2. Test code: %3. Ident: %4")
                              .arg(m_destination.toString())
                              .arg(m_result)
                              .arg(m_testCode.toString())
                              .arg(m_identifier);
}
