/*
 * Fills HTTP responses with a status, a body and its content type, and converts query parameters,
 * times and names for the route handlers. Errors pass through the JSON sender, so both share one
 * format. The functions keep no state between calls.
 */
#include "servicereply.h"

#include "requestbody.h"

#include "catalogue.h"

#include <QDateTime>
#include <QJsonDocument>

#include <httplib.h>

namespace ServiceReply {

std::string toStd(const QByteArray &bytes)
{
    // The explicit size keeps zero bytes inside the data, where a bare pointer would stop at the
    // first.
    return std::string(bytes.constData(), std::size_t(bytes.size()));
}

void sendJson(httplib::Response &response, int status, const QJsonObject &object)
{
    response.status = status;
    QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    json += '\n';
    response.set_content(json.constData(), std::size_t(json.size()), "application/json");
}

void sendError(httplib::Response &response, int status, const QString &message)
{
    sendJson(response, status, {{QStringLiteral("error"), message}});
}

void sendHtml(httplib::Response &response, int status, const QString &html)
{
    response.status = status;
    const QByteArray bytes = html.toUtf8();
    response.set_content(bytes.constData(), std::size_t(bytes.size()), "text/html; charset=utf-8");
}

QString param(const httplib::Request &request, const char *name)
{
    // Asked first because get_param_value gives an empty string for a missing parameter too.
    if (!request.has_param(name))
        return QString();
    return QString::fromStdString(request.get_param_value(name));
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QJsonValue isoTime(qint64 ms)
{
    // Zero is a valid time: 1500 becomes "1970-01-01T00:00:01.500Z", while -1 becomes JSON null.
    if (ms < 0)
        return QJsonValue(QJsonValue::Null);
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

bool isResultType(const QString &type)
{
    for (const Catalogue::TestType &testType : Catalogue::testTypes()) {
        if (type == QLatin1String(testType.resultType))
            return true;
    }
    return false;
}

QString killSwitchScope(const QString &name)
{
    // The match is case-sensitive: "KILLALL" is tried as a system code and, being no UUID, gives
    // an empty scope.
    return name == SCOPE_KILLALL ? SCOPE_KILLALL
                                 : RequestBody::canonicalCode(name).value_or(QString());
}

} // namespace ServiceReply
