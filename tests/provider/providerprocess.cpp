/*
 * Starts pelm-provider for a test, finds out which port it got, and offers small helpers to send
 * requests and judge replies. The constructor settles the arguments, including the store; start()
 * launches the program and reads scheme and port from its ready line; client() then builds clients
 * for that port, so it is of use only after start() returned true. The free functions work on such
 * clients and their replies and keep no state.
 */
#include "providerprocess.h"

#include "postgrescluster.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QUrl>

namespace {

// Looks for --db as an argument of its own; the form --db=value would not be noticed. Asking the
// shared cluster for a database starts it, which may end the executable when PostgreSQL is not
// installed.
QStringList storeArguments(const QStringList &arguments, ProviderProcess::Store store)
{
    if (store == ProviderProcess::Store::ProgramDefault
        || arguments.contains(QStringLiteral("--db")))
        return QStringList();
    return {QStringLiteral("--db"),
        providerTestsUsePostgres() ? PostgresCluster::shared().createDatabase()
                                   : QStringLiteral(":memory:")};
}

} // namespace

// Port 0 lets the system choose a free port, so several test programs can run side by side. The
// program is not launched yet, but a PostgreSQL database is already created here.
ProviderProcess::ProviderProcess(const QStringList &arguments, Store store)
    : m_program(QStringLiteral("pelm-provider"),
        QStringList {QStringLiteral("--listen"), QStringLiteral("127.0.0.1"),
            QStringLiteral("--port"), QStringLiteral("0")}
            + storeArguments(arguments, store) + arguments)
{ }

bool ProviderProcess::start()
{
    if (!m_program.start("pelm-provider: listening on "))
        return false;
    // The multiline option lets ^ and $ match at each line, so the ready line is found among other
    // output.
    static const QRegularExpression ready(
        QStringLiteral("^pelm-provider: listening on (https?)://127\\.0\\.0\\.1:(\\d+)$"),
        QRegularExpression::MultilineOption);
    // The marker may arrive a moment before the rest of its line.
    QElapsedTimer elapsed;
    elapsed.start();
    while (!elapsed.hasExpired(5000)) {
        const QString output = QString::fromLocal8Bit(m_program.output());
        const QRegularExpressionMatch match = ready.match(output);
        // $ also matches at the end of what has arrived so far: of port 41234 the first read may
        // hold just "412", which would match. The newline after the match proves that the number
        // is complete.
        if (match.hasMatch() && output.indexOf(QLatin1Char('\n'), match.capturedEnd()) >= 0) {
            m_tls = match.captured(1) == QLatin1String("https");
            m_port = match.captured(2).toInt();
            return m_port > 0;
        }
        // Waits for more output without an event loop and returns early when some arrives.
        m_program.process().waitForReadyRead(50);
    }
    qWarning("no ready line with a port in:\n%s", m_program.output().constData());
    return false;
}

std::unique_ptr<httplib::Client> ProviderProcess::client() const
{
    auto client = std::make_unique<httplib::Client>("127.0.0.1", m_port);
    // Paths come in encoded by segment(); encoding them again would turn %2F into %252F.
    client->set_url_encode(false);
    client->set_connection_timeout(5);
    client->set_read_timeout(10);
    return client;
}

httplib::Result call(httplib::Client &client, const std::string &method, const std::string &path,
    const std::string &body, const httplib::Headers &headers)
{
    httplib::Request request;
    request.method = method;
    request.path = path;
    request.headers = headers;
    request.body = body;
    if (!body.empty())
        request.set_header("Content-Type", "application/json");
    return client.send(request);
}

std::string segment(const QString &text)
{
    // Encodes the slash too, so "a/b" becomes a%2Fb and stays one segment.
    return QUrl::toPercentEncoding(text).toStdString();
}

QJsonObject jsonOf(const httplib::Result &result)
{
    if (!result)
        return QJsonObject();
    // Text that is no JSON, or JSON that is an array, gives an empty object, so callers see
    // missing values instead of an error.
    return QJsonDocument::fromJson(QByteArray::fromStdString(result->body)).object();
}

std::string bodyOf(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact).toStdString();
}

bool isOneLineJsonError(const httplib::Result &result)
{
    if (!result)
        return false;
    const std::string &body = result->body;
    // The newline must be the last byte and the first one found: for {"error":"x"} it stands at
    // index 13 of 14 bytes. The test for an empty body is needed because size() - 1 then wraps to
    // npos, which is just what find() returns, and the body would pass.
    if (body.empty() || body.find('\n') != body.size() - 1)
        return false;
    return jsonOf(result).value(QStringLiteral("error")).isString()
        && result->get_header_value("Content-Type") == "application/json";
}

double metric(httplib::Client &client, const QByteArray &name)
{
    const auto reply = client.Get("/metrics");
    if (!reply || reply->status != 200)
        return -1;
    for (const QByteArray &line : QByteArray::fromStdString(reply->body).split('\n')) {
        // The space after the name keeps a longer name with the same beginning from matching.
        // Labels are part of the name, so they must be given exactly as the server prints them.
        if (line.startsWith(name + ' '))
            return line.mid(name.size() + 1).toDouble();
    }
    return -1;
}
