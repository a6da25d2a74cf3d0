/*
 * Builds the server's command line, starts it and collects its ports by service name. start() must
 * succeed before port() has anything to return. receiveDatagram() stands apart and serves UDP
 * tests.
 */
#include "testserverprocess.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QUdpSocket>

TestServerProcess::TestServerProcess(
    const QString &address, const QStringList &services, const QStringList &extraArguments)
    : m_address(address)
    , m_program(QStringLiteral("pelm-testserver"), arguments(address, services, extraArguments))
{ }

// For the service "bandwidth" this adds "--bandwidth-port 0", unless extraArguments already has
// that option as an element of its own.
QStringList TestServerProcess::arguments(
    const QString &address, const QStringList &services, const QStringList &extraArguments)
{
    QStringList result = {QStringLiteral("--listen"), address, QStringLiteral("--only"),
        services.join(QLatin1Char(','))};
    for (const QString &service : services) {
        const QString option = QStringLiteral("--%1-port").arg(service);
        if (!extraArguments.contains(option))
            result << option << QStringLiteral("0");
    }
    return result + extraArguments;
}

bool TestServerProcess::start()
{
    if (!m_program.start("pelm-testserver: ready"))
        return false;
    static const QRegularExpression line(
        QStringLiteral("pelm-testserver: (\\w+) listening on (.+):(\\d+)/(udp|tcp)"));
    // A service with several endpoints prints several lines; their order becomes the index of
    // port().
    auto matches = line.globalMatch(QString::fromLocal8Bit(m_program.output()));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        m_ports[match.captured(1)].append(quint16(match.captured(3).toUInt()));
    }
    return true;
}

quint16 TestServerProcess::port(const QString &service, int index) const
{
    // An unknown service or an index out of range gives 0.
    return m_ports.value(service).value(index);
}

bool receiveDatagram(QUdpSocket &socket, QByteArray *datagram, int timeoutMs, QHostAddress *sender,
    quint16 *senderPort)
{
    // A datagram already waiting sends no new readyRead, so look before waiting.
    if (!socket.hasPendingDatagrams()) {
        QSignalSpy spy(&socket, &QUdpSocket::readyRead);
        if (!spy.wait(timeoutMs) && !socket.hasPendingDatagrams())
            return false;
    }
    datagram->resize(int(qMax<qint64>(0, socket.pendingDatagramSize())));
    // An empty datagram reads as 0 bytes and still counts as received.
    return socket.readDatagram(datagram->data(), datagram->size(), sender, senderPort) >= 0;
}
