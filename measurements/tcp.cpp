#include "tcp.h"

#include "runfailure.h"

#include <QDebug>
#include <QMetaType>
#include <QTcpSocket>
#include <QTimer>

namespace {

void registerSocketErrorType()
{
    // The socket's error reaches its handler through a queued connection, which needs the type
    // known by this name.
    static const int registered
        = qRegisterMetaType<QAbstractSocket::SocketError>("QAbstractSocket::SocketError");
    Q_UNUSED(registered)
}

} // namespace

TCP::TCP(
    QUuid testCode, const QHostInfo &host, unsigned short port, QObject *parent, int timeLimitMs)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_host(host)
    , m_port(port)
    , m_timer(new QTimer(this))
    , m_socket(new QTcpSocket(this))
    , m_status(QStringLiteral("ERROR"))
    , m_failure(QLatin1String(RunFailure::NO_ANSWER))
{
    m_timer->setObjectName(QStringLiteral("tcpTimeLimit"));
    m_timer->setSingleShot(true);
    // The limit is part of the result ("ERROR" at 5 s): a coarse timer may end it up to 5 % early.
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(timeLimitMs);
    connect(m_timer, &QTimer::timeout, this, &TCP::handleTimeout);

    registerSocketErrorType();
    connect(m_socket, &QTcpSocket::connected, this, &TCP::handleConnected, Qt::QueuedConnection);
    connect(
        m_socket, &QTcpSocket::disconnected, this, &TCP::handleTCPFinished, Qt::QueuedConnection);
    connect(
        m_socket, &QTcpSocket::errorOccurred, this, &TCP::handleSocketError, Qt::QueuedConnection);
}

bool TCP::run()
{
    m_timer->start();
    if (m_host.error() != QHostInfo::NoError) {
        m_failure = QLatin1String(RunFailure::UNREACHABLE);
        // Posted, so that the finished signal never arrives while the launcher is still
        // inside run().
        QMetaObject::invokeMethod(this, "handleTCPFinished", Qt::QueuedConnection);
        return true;
    }
    if (m_host.addresses().isEmpty()) {
        m_socket->connectToHost(
            m_host.hostName(), m_port, QIODevice::ReadWrite, QAbstractSocket::AnyIPProtocol);
    } else {
        m_socket->connectToHost(m_host.addresses().first(), m_port, QIODevice::ReadWrite);
    }
    return true;
}

void TCP::kill()
{
    if (deliverPendingReport())
        return;
    m_killed = true;
    m_socket->abort();
}

QUuid TCP::testCode() const
{
    return m_testCode;
}

void TCP::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"),
        m_host.addresses().isEmpty() ? m_host.hostName() : m_host.addresses().first().toString());
    json.insert(QStringLiteral("port"), m_port);
    json.insert(QStringLiteral("status"), m_status);
    if (m_status != QLatin1String("SUCCESS"))
        RunFailure::mark(json, m_failure);
}

void TCP::handleConnected()
{
    m_status = QStringLiteral("SUCCESS");
    m_socket->close();
}

void TCP::handleSocketError(QAbstractSocket::SocketError e)
{
    qDebug() << "Error: Socket Error" << e;
    if (m_status != QLatin1String("SUCCESS"))
        m_failure = RunFailure::ofSocketError(e);
    m_socket->abort();
    handleTCPFinished();
}

void TCP::handleTimeout()
{
    qDebug() << "Error: Timeout reached";
    m_socket->abort();
    handleTCPFinished();
}

void TCP::handleTCPFinished()
{
    // A reset right after the handshake queues both an error and a disconnection; the run
    // still reports once.
    if (!endRun())
        return;
    m_timer->stop();
    QJsonObject json;
    if (!m_killed)
        writeJson(json);
    const bool success = !m_killed;
    reportLater([this, json, success] { emit testFinished(m_testCode, json, success); });
}
