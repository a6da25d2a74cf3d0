/*
 * Serves the services' counters as a text page over HTTP, built afresh for a complete GET. A new
 * connection is counted in m_open and listed in m_reading until its request has ended; it then
 * leaves the list, gets its answer and is closed, and the disconnected signal takes it out of the
 * count. So m_open also covers connections whose answer is still on its way, while m_reading holds
 * those that may be pushed out for a newcomer. The services are read through plain pointers and
 * must outlive this object.
 */
#include "metricsserver.h"

#include "testservice.h"

#include <QCoreApplication>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <functional>

namespace {
// The text format wants these two lines once per metric name and ahead of its samples, so callers
// write the family first and then loop over the services.
void family(QByteArray &page, const char *name, const char *type, const char *help)
{
    page += QByteArray("# HELP ") + name + ' ' + help + '\n';
    page += QByteArray("# TYPE ") + name + ' ' + type + '\n';
}

QByteArray labelValue(const QString &text)
{
    QByteArray value = text.toUtf8();
    // The backslash goes first: done last, it would double the ones the other two replacements put
    // in.
    value.replace('\\', "\\\\").replace('"', "\\\"").replace('\n', "\\n");
    return value;
}
} // namespace

MetricsServer::MetricsServer(const std::vector<const TestService *> &services, QObject *parent)
    : QObject(parent)
    , m_services(services)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &MetricsServer::handleNewConnection);
}

bool MetricsServer::listen(const QHostAddress &address, quint16 port, QString *error)
{
    if (m_server->listen(address, port))
        return true;
    *error = QStringLiteral("cannot bind the metrics page to %1/tcp: %2")
                 .arg(TestService::endpointText(address, port), m_server->errorString());
    return false;
}

// The port actually bound, which differs from the one asked for when listen() was given 0.
quint16 MetricsServer::port() const
{
    return m_server->serverPort();
}

QHostAddress MetricsServer::address() const
{
    return m_server->serverAddress();
}

QByteArray MetricsServer::page() const
{
    QByteArray page;
    family(page, "pelm_testserver_build_info", "gauge", "The running program's version.");
    page += "pelm_testserver_build_info{version=\""
        + labelValue(QCoreApplication::applicationVersion()) + "\"} 1\n";
    const auto each = [&](const char *name, const char *type, const char *help,
                          const std::function<quint64(const TestService &)> &value) {
        family(page, name, type, help);
        for (const TestService *service : m_services)
            page += QByteArray(name) + "{service=\"" + labelValue(service->name()) + "\"} "
                + QByteArray::number(value(*service)) + '\n';
    };
    // Clamped at 0 before the conversion, since a negative int would turn into a count near 2^64.
    each("pelm_testserver_sessions", "gauge",
        "Sessions, pending answers or connections a service holds now.",
        [](const TestService &s) { return quint64(qMax(0, s.sessions())); });
    each("pelm_testserver_packets_received_total", "counter",
        "Datagrams or connections a service received.",
        [](const TestService &s) { return s.counters().packetsIn; });
    each("pelm_testserver_bytes_received_total", "counter", "Bytes a service received.",
        [](const TestService &s) { return s.counters().bytesIn; });
    each("pelm_testserver_packets_sent_total", "counter", "Datagrams or answers a service sent.",
        [](const TestService &s) { return s.counters().packetsOut; });
    each("pelm_testserver_bytes_sent_total", "counter", "Bytes a service sent.",
        [](const TestService &s) { return s.counters().bytesOut; });
    family(page, "pelm_testserver_refusals_total", "counter",
        "Requests, datagrams or connections a service refused or ignored, by cause.");
    for (const TestService *service : m_services) {
        const auto &refusals = service->counters().refusals;
        // A service that has refused nothing adds no sample; the HELP and TYPE lines stand
        // regardless.
        for (auto it = refusals.constBegin(); it != refusals.constEnd(); ++it)
            page += "pelm_testserver_refusals_total{service=\"" + labelValue(service->name())
                + "\",cause=\"" + labelValue(it.key()) + "\"} " + QByteArray::number(it.value())
                + '\n';
    }
    for (const TestService *service : m_services)
        page += service->extraMetrics();
    return page;
}

void MetricsServer::handleNewConnection()
{
    // One signal may stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        if (m_open >= METRICS_MAX_CONNECTIONS && !m_reading.isEmpty()) {
            // The oldest of the slow ones makes room: a scrape takes milliseconds.
            QTcpSocket *oldest = m_reading.takeFirst();
            // Cut off before abort(), whose disconnected signal would otherwise run handleClosed()
            // and lower m_open a second time.
            oldest->disconnect(this);
            oldest->abort();
            oldest->deleteLater();
            --m_open;
        }
        // Still at the cap only when m_reading was empty, so all 32 are being answered. The
        // newcomer is reset without having been counted.
        if (m_open >= METRICS_MAX_CONNECTIONS) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        ++m_open;
        m_reading.append(socket);
        socket->setReadBufferSize(METRICS_MAX_REQUEST);
        auto *deadline = new QTimer(socket);
        deadline->setObjectName(QStringLiteral("metricsDeadline"));
        deadline->setSingleShot(true);
        // The deadline is not stopped by the answer, so it bounds the sending too. abort() emits
        // disconnected, which leads to handleClosed() and keeps m_open right.
        connect(deadline, &QTimer::timeout, socket, &QTcpSocket::abort);
        deadline->start(METRICS_REQUEST_TIMEOUT_MS);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { handleReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] { handleClosed(socket); });
    }
}

// Reached by the peer's close, the deadline and the end of an answer alike. For a connection
// already answered, removeOne() finds nothing.
void MetricsServer::handleClosed(QTcpSocket *socket)
{
    m_reading.removeOne(socket);
    --m_open;
    socket->disconnect(this);
    socket->deleteLater();
}

void MetricsServer::handleReadyRead(QTcpSocket *socket)
{
    // The request is not looked at beyond its end: whatever is asked, the page is the answer.
    const QByteArray head = socket->peek(METRICS_MAX_REQUEST);
    // peek() leaves the bytes in the socket, so the next call sees the request from its start
    // again and an end split over two segments is still found.
    const bool complete = head.contains("\r\n\r\n") || head.contains("\n\n");
    // A request that fills all 8192 bytes without an end goes on to the 400 below; the read buffer
    // is no larger, so waiting would bring nothing more.
    if (!complete && head.size() < METRICS_MAX_REQUEST)
        return;
    // Answered: it no longer waits for its request, and no other connection takes its place.
    m_reading.removeOne(socket);
    // Bytes that arrive after this point must not lead to a second answer.
    disconnect(socket, &QTcpSocket::readyRead, this, nullptr);
    socket->readAll();
    QByteArray answer;
    if (complete && head.startsWith("GET ")) {
        const QByteArray body = page();
        answer = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4; charset=utf-8\r\n"
                 "Connection: close\r\nContent-Length: "
            + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    } else {
        answer = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    }
    socket->write(answer);
    // Closes only after the bytes just written have gone out; abort() here would lose them.
    socket->disconnectFromHost();
}
