/*
 * Feeds the request lines of all clients into one list, which countRequestsTo() searches, and
 * writes nothing back. Sockets enter through handleNewConnection(), and handleReadyRead() takes
 * their lines. Call listen() before url(), which reads the bound address and port.
 */
#include "silentserver.h"

#include <QTcpServer>
#include <QTcpSocket>

namespace TestSupport {

SilentServer::SilentServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &SilentServer::handleNewConnection);
}

SilentServer::~SilentServer() = default;

bool SilentServer::listen(const QHostAddress &address)
{
    // Port 0 lets the system pick a free port.
    return m_server->listen(address, 0);
}

QString SilentServer::url(const QString &path) const
{
    return QStringLiteral("http://%1:%2%3")
        .arg(m_server->serverAddress().toString())
        .arg(m_server->serverPort())
        .arg(path);
}

int SilentServer::countRequestsTo(const QByteArray &pathPrefix) const
{
    int count = 0;
    for (const QByteArray &line : m_requestLines) {
        const QByteArrayList words = line.split(' ');
        // "GET /a/b HTTP/1.1" has "/a/b" as its second word, so the prefix "/a" counts it.
        if (words.size() >= 2 && words.at(1).startsWith(pathPrefix))
            ++count;
    }
    return count;
}

int SilentServer::openConnections() const
{
    int open = 0;
    // Closed sockets stay in the list, so the state decides, not the list's size.
    for (const QTcpSocket *socket : m_sockets)
        open += socket->state() == QAbstractSocket::ConnectedState;
    return open;
}

void SilentServer::handleNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        m_sockets.append(socket);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadyRead(socket); });
    }
}

void SilentServer::handleReadyRead(QTcpSocket *socket)
{
    // Request lines only; bodies and headers are read and forgotten.
    while (socket->canReadLine()) {
        // A line still missing its end waits for the next readyRead.
        const QByteArray line = socket->readLine().trimmed();
        if (line.contains(" HTTP/1."))
            m_requestLines.append(line);
    }
}

} // namespace TestSupport
