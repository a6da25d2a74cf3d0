#pragma once

#include "testservice.h"

#include <QElapsedTimer>
#include <QList>
#include <QQueue>

class QTimer;
class QUdpSocket;

// UDP echo: every datagram goes back to its source unchanged. A delay and a share of dropped
// datagrams stage a slow or lossy path on loopback, where no privileges are needed.
class EchoService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(EchoService)

public:
    static constexpr int ECHO_MAX_PENDING = 100000;
    static constexpr qint64 ECHO_MAX_PENDING_BYTES = 16 * 1024 * 1024;

    EchoService(
        const QList<quint16> &ports, int delayMs, double lossPercent, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return m_pending.size(); }

private:
    struct PendingEcho
    {
        qint64 dueNs;
        QUdpSocket *socket;
        QByteArray data;
        QHostAddress address;
        quint16 port;
    };

    void handleReadyRead();
    void handleDelayTimeout();
    bool dropThisOne();
    void queueEcho(
        QUdpSocket *socket, const QByteArray &data, const QHostAddress &address, quint16 port);

    QList<quint16> m_ports;
    QList<QUdpSocket *> m_sockets;
    int m_delayMs;
    double m_lossPercent;
    double m_lossAccumulator = 0.0;
    QTimer *m_delayTimer;
    QElapsedTimer m_clock;
    QQueue<PendingEcho> m_pending;
    qint64 m_pendingBytes = 0;
};
