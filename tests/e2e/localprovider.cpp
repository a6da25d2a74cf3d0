/*
 * Runs pelm-provider as a spawned program and talks to its admin interface over HTTP. A successful
 * start() has to come first: it learns the port from the program's output, creates the client that
 * the requests go through and sets the agent's base URLs in the environment.
 */
#include "localprovider.h"

#include "spawnedprogram.h"

#include <QDebug>
#include <QJsonDocument>
#include <QRegularExpression>

#include <httplib.h>

// Port 0 leaves the choice of a free port to the system, so the number is known only from the line
// that start() parses.
LocalProvider::LocalProvider(const QString &databasePath)
    : m_program(std::make_unique<TestSupport::SpawnedProgram>(QStringLiteral("pelm-provider"),
        QStringList {
            QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"), databasePath}))
{ }

LocalProvider::~LocalProvider() = default;

bool LocalProvider::start()
{
    if (!m_program->start("pelm-provider: listening on"))
        return false;
    const auto match = QRegularExpression(QStringLiteral("listening on http://127.0.0.1:(\\d+)"))
                           .match(QString::fromUtf8(m_program->output()));
    if (!match.hasMatch()) {
        qWarning("pelm-provider did not say where it listens");
        return false;
    }
    const int port = match.captured(1).toInt();
    m_client = std::make_unique<httplib::Client>("127.0.0.1", port);
    const QByteArray base = "http://127.0.0.1:" + QByteArray::number(port);
    // The base ends in the port without a slash, so each path brings its own.
    qputenv("KORVOVIEW_API_URL", base + "/korvoview/v2/");
    qputenv("KORVOVIEW_RESULT_INGESTER_URL", base + "/korvoview/");
    qputenv("KORVOVIEW_SYSCODE_HASHMAP_URL", base + "/korvoview/");
    qputenv("KORVOVIEW_KILLSWITCH_URL", base + "/pelkillswitch/");
    return true;
}

QByteArray LocalProvider::output()
{
    return m_program->output();
}

QJsonObject LocalProvider::adminPost(const std::string &path, const QJsonObject &body)
{
    const auto reply = m_client->Post(
        path.c_str(), QJsonDocument(body).toJson().toStdString(), "application/json");
    // No reply at all is logged as -1; a redirect counts as a failure too.
    if (!reply || reply->status >= 300) {
        qWarning() << "admin POST" << path.c_str() << "failed" << (reply ? reply->status : -1);
        return QJsonObject();
    }
    return QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object();
}

QJsonObject LocalProvider::request(const QString &id)
{
    // The status is not looked at here: an error answer with a JSON object as its body is returned
    // like any other.
    const auto reply = m_client->Get(("/admin/requests/" + id.toStdString()).c_str());
    return reply ? QJsonDocument::fromJson(QByteArray::fromStdString(reply->body)).object()
                 : QJsonObject();
}
