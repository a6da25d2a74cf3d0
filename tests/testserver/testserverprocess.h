#pragma once

#include "spawnedprogram.h"

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QStringList>

class QUdpSocket;

// pelm-testserver started for one test: the named services on the given address, each on a
// port the system picks, read back from the ready output.
class TestServerProcess
{
public:
    TestServerProcess(const QString &address, const QStringList &services,
        const QStringList &extraArguments = {});

    bool start();
    QHostAddress address() const { return m_address; }
    quint16 port(const QString &service, int index = 0) const;
    int endpointCount(const QString &service) const { return m_ports.value(service).size(); }
    TestSupport::SpawnedProgram &program() { return m_program; }
    QByteArray output() { return m_program.output(); }

    static QStringList arguments(
        const QString &address, const QStringList &services, const QStringList &extraArguments);

private:
    QHostAddress m_address;
    TestSupport::SpawnedProgram m_program;
    QHash<QString, QList<quint16>> m_ports;
};

// One datagram from socket within timeoutMs; false when none came.
bool receiveDatagram(QUdpSocket &socket, QByteArray *datagram, int timeoutMs = 2000,
    QHostAddress *sender = nullptr, quint16 *senderPort = nullptr);
