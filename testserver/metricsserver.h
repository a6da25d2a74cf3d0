#pragma once

#include <QHash>
#include <QHostAddress>
#include <QObject>
#include <QString>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;
class TestService;

// The services' counters as Prometheus text on a small HTTP endpoint of its own. Any GET is
// answered with the page; the connection closes after the answer or after a short deadline.
class MetricsServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MetricsServer)

public:
    static constexpr int METRICS_MAX_CONNECTIONS = 16;
    static constexpr int METRICS_REQUEST_TIMEOUT_MS = 5000;
    static constexpr int METRICS_MAX_REQUEST = 8192;

    MetricsServer(const std::vector<const TestService *> &services, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port, QString *error);
    quint16 port() const;
    QHostAddress address() const;
    // The page as it stands now.
    QByteArray page() const;

private:
    void handleNewConnection();
    void handleReadyRead(QTcpSocket *socket);

    std::vector<const TestService *> m_services;
    QTcpServer *m_server;
    int m_open = 0;
};
