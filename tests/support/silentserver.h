#pragma once

#include <QByteArrayList>
#include <QHostAddress>
#include <QList>
#include <QObject>

class QTcpServer;
class QTcpSocket;

namespace TestSupport {

// A peer that accepts every connection, reads what comes and never answers: a provider that
// hangs. Runs on the test's event loop. It records the request line of every request it sees,
// several on one connection too.
class SilentServer : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SilentServer)

public:
    explicit SilentServer(QObject *parent = nullptr);
    ~SilentServer() override;

    bool listen(const QHostAddress &address = QHostAddress::LocalHost);
    QString url(const QString &path = QString()) const;
    // "GET /path HTTP/1.1" lines, in arrival order.
    QByteArrayList requestLines() const { return m_requestLines; }
    int countRequestsTo(const QByteArray &pathPrefix) const;
    int openConnections() const;

private:
    void handleNewConnection();
    void handleReadyRead(QTcpSocket *socket);

    QTcpServer *m_server;
    QList<QTcpSocket *> m_sockets;
    QByteArrayList m_requestLines;
};

} // namespace TestSupport
