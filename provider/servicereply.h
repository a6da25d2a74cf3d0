#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// What every route of the provider's services answers with, and what they read alike from a
// request: JSON, HTML and one-line refusals, query parameters and times.
namespace ServiceReply {

std::string toStd(const QByteArray &bytes);

void sendJson(httplib::Response &response, int status, const QJsonObject &object);
// Every refusal is one line of JSON, {"error": message}, so a client (or a person with curl)
// sees why.
void sendError(httplib::Response &response, int status, const QString &message);
void sendHtml(httplib::Response &response, int status, const QString &html);

// A query parameter; null when the request has none of that name.
QString param(const httplib::Request &request, const char *name);

qint64 nowMs();
// An ISO 8601 time in UTC with milliseconds; null for a negative time (it never happened).
QJsonValue isoTime(qint64 ms);

// One of the catalogue's result type names ("traceroute" … "loadedlatency").
bool isResultType(const QString &type);

// The kill switch that silences every probe; the others are named by a probe's system code.
inline const QString SCOPE_KILLALL = QStringLiteral("killall");
// The scope a kill-switch name stands for: killall, or a probe's canonical system code; empty
// for anything else.
QString killSwitchScope(const QString &name);

} // namespace ServiceReply
