#pragma once

#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <vector>

class QTcpServer;
class QTcpSocket;
class QTimer;
class TestService;

// The services' counters as Prometheus text on a small HTTP endpoint of its own. Any GET is
// answered with the page; the connection closes after the answer or after a short deadline.
// At the cap, a new connection takes the place of the oldest one that has not finished its
// request, so that slow or idle clients cannot keep the monitoring's scrape out.
class MetricsServer final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(MetricsServer)

public:
    static constexpr int METRICS_MAX_CONNECTIONS = 32;
    static constexpr int METRICS_REQUEST_TIMEOUT_MS = 2000;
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
    void handleClosed(QTcpSocket *socket);

    std::vector<const TestService *> m_services;
    QTcpServer *m_server;
    int m_open = 0;
    // Connections still reading their request, oldest first.
    QList<QTcpSocket *> m_reading;
};
