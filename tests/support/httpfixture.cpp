/*
 * Wraps an httplib server that listens on its own thread while the test thread sets answers and
 * reads what was received. Each request passes through the handler from route() into respond(),
 * which records it and picks the answer. Both threads share the request list, the answers and the
 * handler, so m_mutex guards these.
 */
#include "httpfixture.h"

#include <httplib.h>

namespace TestSupport {

HttpFixture::HttpFixture()
    : m_server(std::make_unique<httplib::Server>())
{
    route();
}

HttpFixture::HttpFixture(const QString &certificatePath, const QString &keyPath)
    : m_server(std::make_unique<httplib::SSLServer>(
        certificatePath.toLocal8Bit().constData(), keyPath.toLocal8Bit().constData()))
    , m_tls(true)
{
    route();
}

void HttpFixture::route()
{
    auto handle = [this](const httplib::Request &in, httplib::Response &out) {
        Request request;
        request.method = QByteArray::fromStdString(in.method);
        request.path = QByteArray::fromStdString(in.target);
        request.body = QByteArray::fromStdString(in.body);
        // Names are lower-cased so that tests can look up "content-type" however it was sent. For
        // a repeated header the last value wins.
        for (const auto &header : in.headers)
            request.headers.insert(QByteArray::fromStdString(header.first).toLower(),
                QByteArray::fromStdString(header.second));
        const Response response = respond(request);
        out.status = response.status;
        for (auto it = response.headers.cbegin(); it != response.headers.cend(); ++it)
            out.set_header(it.key().toStdString(), it.value().toStdString());
        out.set_content(response.body.toStdString(), response.contentType.toStdString());
    };
    const std::string everything = ".*";
    m_server->Get(everything, handle);
    m_server->Post(everything, handle);
    m_server->Put(everything, handle);
    m_server->Delete(everything, handle);
}

// Destroying a std::thread that is still joinable terminates the program, so the thread is ended
// first.
HttpFixture::~HttpFixture()
{
    stop();
}

bool HttpFixture::start(int port)
{
    if (port > 0)
        m_port = m_server->bind_to_port("127.0.0.1", port) ? port : 0;
    else
        m_port = m_server->bind_to_any_port("127.0.0.1");
    // bind_to_any_port() returns a negative value on failure and the branch above gives 0, so one
    // check covers both.
    if (m_port <= 0)
        return false;
    m_thread = std::thread([this] { m_server->listen_after_bind(); });
    // Once start() returns, a client can connect and stop() can take effect.
    while (!m_server->is_running())
        std::this_thread::yield();
    return true;
}

void HttpFixture::stop()
{
    // This lets stop() be called twice or without a successful start(). The server must stop
    // before the join, because the thread stays in listen_after_bind() until then.
    if (m_thread.joinable()) {
        m_server->stop();
        m_thread.join();
    }
}

QString HttpFixture::url(const QString &path) const
{
    // The path is filled in last, so a "%26" in it is not taken for a placeholder.
    return QStringLiteral("%1://127.0.0.1:%2%3")
        .arg(m_tls ? QStringLiteral("https") : QStringLiteral("http"))
        .arg(m_port)
        .arg(path);
}

void HttpFixture::setResponse(const QByteArray &prefix, const Response &response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responses.insert(prefix, response);
}

void HttpFixture::setStatus(const QByteArray &prefix, int status, const QByteArray &body)
{
    Response response;
    response.status = status;
    response.body = body;
    setResponse(prefix, response);
}

void HttpFixture::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_handler = std::move(handler);
}

QList<HttpFixture::Request> HttpFixture::requests() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
}

QList<HttpFixture::Request> HttpFixture::requestsTo(const QByteArray &prefix) const
{
    QList<Request> matching;
    // requests() returns a copy, so the lock is not held during the search.
    for (const Request &request : requests()) {
        if (request.path.startsWith(prefix))
            matching.append(request);
    }
    return matching;
}

void HttpFixture::clearRequests()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_requests.clear();
}

HttpFixture::Response HttpFixture::respond(const Request &request)
{
    Handler handler;
    Response response;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_requests.append(request);
        // The handler is copied under the lock but called after its release, so it may use the
        // fixture's own methods without a deadlock.
        handler = m_handler;
        // Starting at -1 lets an empty prefix, of size 0, match as a catch-all. For "/map/x" the
        // prefix "/map/" (5) beats "/" (1). If nothing matches, the default Response with status
        // 200 is sent.
        int longest = -1;
        for (auto it = m_responses.cbegin(); it != m_responses.cend(); ++it) {
            if (request.path.startsWith(it.key()) && it.key().size() > longest) {
                longest = it.key().size();
                response = it.value();
            }
        }
    }
    return handler ? handler(request) : response;
}

} // namespace TestSupport
