/*
 * Opens one UDP socket per binding and spreads their first sends over time, so that all bindings
 * are open together while the server holds back its answers. A request may come back as a
 * challenge, which is repeated with the cookie, or as the delayed answer, which confirms the
 * socket's local port. Full confirmation, a busy server, a socket error or the time limit all lead
 * to the same finish handler, which builds the JSON and reports it later. Killing the run bypasses
 * that handler.
 */
#include "natbindingstress.h"

#include "datagram.h"
#include "natbindingtimeout.h"
#include "runfailure.h"

#include <QDebug>
#include <QTimer>

using namespace NatBinding;
using namespace NatBindingRequest;

namespace {

// Shared by the code that creates the send timers and the code that drops them; a timer without
// this name would outlive stopTimers().
const QString SEND_TIMER_NAME = QStringLiteral("sendTimer");
} // namespace

NatBindingStress::NatBindingStress(QUuid testCode, QHostAddress destination,
    unsigned short identifier, int bindings, QObject *parent, int answerDelay, int timeLimitMs,
    int spacingMs)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_identifier(identifier)
    , m_bindings(bindings)
    , m_finishTimer(new QTimer(this))
    , m_answerDelay(answerDelay == NAT_STRESS_DERIVED ? answerDelayFor(bindings) : answerDelay)
    , m_spacingMs(spacingMs)
{
    m_finishTimer->setObjectName(QStringLiteral("finishTimer"));
    m_finishTimer->setSingleShot(true);
    m_finishTimer->setTimerType(Qt::PreciseTimer);
    // Only the exact value -1 selects the derived limit; other values are taken as milliseconds.
    m_finishTimer->setInterval(
        timeLimitMs == NAT_STRESS_DERIVED ? timeLimitFor(bindings) : timeLimitMs);
    connect(m_finishTimer, &QTimer::timeout, this,
        &NatBindingStress::handleNatBindingStressTestFinished);
}

// In seconds: 0.03 per binding, which matches the default spacing of 30 ms, plus 5. With 100
// bindings the last socket sends at about 2.97 s and the delay is 8 s, so the last binding is open
// before the first answer is due. A larger spacing needs a longer delay to keep that overlap.
int NatBindingStress::answerDelayFor(int bindings)
{
    return int(bindings * 0.01 * 3 + 5);
}

// In milliseconds, unlike the answer delay: 100 bindings give (6 + 10) * 1000 = 16000.
int NatBindingStress::timeLimitFor(int bindings)
{
    // Twice the time the sends are spread over, plus the answer delay and a margin.
    return int((bindings * 0.01 * 3 * 2 + 5 + 5) * 1000);
}

void NatBindingStress::testNatBindingStress()
{
    // The signals are connected before connectToHost() so that an early connected or error signal
    // is not missed. With zero bindings no socket is opened and the finish timer alone ends the
    // run.
    for (int i = 0; i < m_bindings; ++i) {
        auto *socket = new QUdpSocket(this);
        connect(socket, &QUdpSocket::connected, this, &NatBindingStress::handleConnected);
        connect(socket, &QUdpSocket::readyRead, this, &NatBindingStress::handleNewData);
        connect(socket, &QUdpSocket::errorOccurred, this, &NatBindingStress::handleSocketError);
        socket->connectToHost(m_destination, NAT_SERVER_PORT, QIODevice::ReadWrite);
        m_sockets.append(socket);
    }
    m_finishTimer->start();
}

void NatBindingStress::handleConnected()
{
    auto *socket = qobject_cast<QUdpSocket *>(sender());
    if (!socket)
        return;
    // Slots are handed out in the order the sockets connect: the first sends at 0 ms, the second
    // at 30, the third at 60 with the default spacing.
    scheduleTestPackets(socket, m_nextStart, 3);
    m_nextStart += m_spacingMs;
}

// All copies get the same delay, so they leave together; they guard against the loss of a single
// datagram and do not probe the binding at different times.
void NatBindingStress::scheduleTestPackets(QUdpSocket *socket, int delayMs, int count)
{
    for (int i = 0; i < count; ++i) {
        auto *timer = new QTimer(this);
        timer->setObjectName(SEND_TIMER_NAME);
        timer->setSingleShot(true);
        timer->setTimerType(Qt::PreciseTimer);
        timer->setInterval(delayMs);
        connect(
            timer, &QTimer::timeout, this, [this, socket, timer]() { sendRequest(socket, timer); });
        timer->start();
    }
}

void NatBindingStress::sendRequest(QUdpSocket *socket, QTimer *timer)
{
    const QByteArray datagram = buildRequest(m_identifier, m_testCode, quint16(m_answerDelay));
    if (socket->write(datagram) != datagram.size())
        qDebug().nospace() << "Error: writeDatagram: " << socket->errorString();
    // This runs inside the timer's own timeout signal, so deletion has to wait for the event loop.
    timer->deleteLater();
}

void NatBindingStress::kill()
{
    // Timers go first so that no pending send reaches an aborted socket.
    stopTimers();
    for (QUdpSocket *socket : qAsConst(m_sockets))
        socket->abort();
    // A finished run whose report is still waiting delivers that one; otherwise the run ends here
    // with an empty result and success false, and endRun() keeps it from being reported twice.
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_identifier, QJsonObject(), false);
}

QUuid NatBindingStress::testCode() const
{
    return m_testCode;
}

void NatBindingStress::handleNewData()
{
    auto *socket = qobject_cast<QUdpSocket *>(sender());
    if (!socket)
        return;
    // Twice the message size: a longer datagram arrives cut and is still seen to be wrong.
    char datagram[2 * NAT_MESSAGE_SIZE];
    qint64 size = socket->readDatagram(datagram, sizeof datagram);
    if (size <= 0)
        return;
    while (size == NAT_MESSAGE_SIZE) {
        const Reply reply = readReply(datagram, m_testCode, m_identifier);
        if (reply.kind == Reply::Kind::Challenge) {
            // One cookie per socket: the challenges to the other copies change nothing.
            if (!m_cookieSent.contains(socket->localPort())) {
                m_cookieSent.insert(socket->localPort());
                sendCookieRequest(socket, reply.cookie);
            }
        } else if (reply.kind == Reply::Kind::Busy) {
            // Bindings the server did not hold would read as bindings the NAT lost.
            m_busy = true;
            // One busy reply ends the run for all sockets, and writeJson() then omits the count
            // even if some ports were already confirmed.
            postFinish("handleNatBindingStressTestFinished");
            return;
        } else if (reply.kind == Reply::Kind::Answer) {
            // What counts is the binding, that is the local port, not the number of answers.
            if (m_confirmed.contains(socket->localPort()))
                return;
            m_confirmed.insert(socket->localPort());
            // The run ends as soon as the last port is confirmed, without waiting for the time
            // limit.
            if (m_confirmed.size() == m_bindings) {
                postFinish("handleNatBindingStressTestFinished");
                return;
            }
        }
        size = Datagram::readNext(*socket, datagram, sizeof datagram);
        if (size <= 0)
            return;
    }
    qDebug().nospace() << "Error: Wrong size datagram received. Received: " << size << " bytes.";
}

void NatBindingStress::sendCookieRequest(QUdpSocket *socket, const QByteArray &cookie)
{
    // The copies leave back to back, as the first ones did.
    const QByteArray datagram
        = buildCookieRequest(m_identifier, m_testCode, quint16(m_answerDelay), cookie);
    for (int copy = 0; copy < 3; ++copy) {
        if (socket->write(datagram) != datagram.size())
            qDebug().nospace() << "Error: writeDatagram: " << socket->errorString();
    }
}

void NatBindingStress::handleSocketError(QAbstractSocket::SocketError error)
{
    if (auto *socket = qobject_cast<QUdpSocket *>(sender()))
        qDebug().nospace() << "Socket Error " << error << ":" << socket->errorString();
    // The first error is kept, since later ones may only follow from it. It reaches the result
    // only if no binding was confirmed: an error after 40 of 100 confirmations ends the run but
    // reports 40 without a failure.
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(error);
    postFinish("handleNatBindingStressTestFinished");
}

bool NatBindingStress::isNatBindingStressTestFinished()
{
    return m_confirmed.size() == m_bindings;
}

void NatBindingStress::stopTimers()
{
    m_finishTimer->stop();
    dropTimers(SEND_TIMER_NAME);
}

void NatBindingStress::handleNatBindingStressTestFinished()
{
    // Several triggers can arrive for one run, such as the timeout and a full count; only the
    // first gets past this.
    if (!endRun())
        return;
    stopTimers();

    QJsonObject json;
    writeJson(json);
    printTestResults();
    // The JSON is captured by value because the local is gone when the report is delivered.
    // Success is true even when the JSON carries a failure, so a receiver has to look at both.
    reportLater([this, json] { emit testFinished(m_testCode, m_identifier, json, true); });
}

void NatBindingStress::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("nat_bindings_tested"), m_bindings);
    if (m_busy) {
        RunFailure::mark(json, QLatin1String(RunFailure::SERVER_BUSY));
        return;
    }
    json.insert(QStringLiteral("nat_bindings_confirmed"), m_confirmed.size());
    // A run that asked for no bindings has nothing to confirm and is not marked as failed.
    if (m_bindings > 0 && m_confirmed.isEmpty()) {
        RunFailure::mark(json,
            m_socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_socketFailure);
    }
}

void NatBindingStress::printTestResults() const
{
    qDebug(
        "(%d) Bindings confirmed: [%d/%d]", int(m_identifier), int(m_confirmed.size()), m_bindings);
}
