#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace httplib {
class Server;
}

namespace TestSupport {

// A real HTTP server on 127.0.0.1 and a free port, served from a thread of the test process so
// that the code under test talks to it through its own event loop. It records every request and
// answers with what the test sets: a status per path prefix, or a handler of the test's own.
class HttpFixture
{
public:
    struct Request
    {
        QByteArray method;
        QByteArray path; // as sent, still percent-encoded
        QByteArray body;
        QMap<QByteArray, QByteArray> headers; // lower-case names
    };
    struct Response
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        QMap<QByteArray, QByteArray> headers;
    };
    using Handler = std::function<Response(const Request &)>;

    HttpFixture();
    // HTTPS with the given certificate and key (PEM files).
    HttpFixture(const QString &certificatePath, const QString &keyPath);
    ~HttpFixture();

    // On a free port, or on the given one (to come back where a stopped fixture was).
    bool start(int port = 0);
    void stop();
    int port() const { return m_port; }
    // "http://127.0.0.1:PORT" (or https) followed by path.
    QString url(const QString &path = QString()) const;

    // The answer for every request whose path starts with prefix (longest prefix wins).
    void setResponse(const QByteArray &prefix, const Response &response);
    void setStatus(const QByteArray &prefix, int status, const QByteArray &body = QByteArray());
    void setHandler(Handler handler);

    QList<Request> requests() const;
    QList<Request> requestsTo(const QByteArray &prefix) const;
    void clearRequests();

private:
    void route();
    Response respond(const Request &request);

    std::unique_ptr<httplib::Server> m_server;
    bool m_tls = false;
    std::thread m_thread;
    int m_port = 0;
    mutable std::mutex m_mutex;
    QList<Request> m_requests;
    QMap<QByteArray, Response> m_responses;
    Handler m_handler;
};

} // namespace TestSupport
