#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>
#include <string>

namespace httplib {
struct Request;
struct Response;
} // namespace httplib

// Routes on the decoded segments of the raw request target. The HTTP library decodes the path
// as a whole before its own matching, which would split a request id carrying an encoded slash
// into two segments; here every segment is decoded on its own, after splitting.
class PathRouter
{
public:
    using Handler = std::function<void(
        const httplib::Request &, httplib::Response &, const QStringList &captures)>;

    enum class Outcome { Handled, MalformedPath, NotFound, MethodNotAllowed };

    // pattern: literal segments and "{}" for one captured, non-empty segment, e.g.
    // "/korvoview/v2/probes/{}/requests". A trailing slash on a request is ignored.
    void add(const std::string &method, const QString &pattern, Handler handler);

    // allowedMethods is filled for MethodNotAllowed (HEAD counts as GET); matchedPattern, when
    // given, gets the pattern of the path's route (empty when none matched).
    Outcome dispatch(const httplib::Request &request, httplib::Response &response,
        QString *allowedMethods, std::string *matchedPattern = nullptr) const;

    // The decoded segments of the path part of a request target; false when an escape is broken.
    static bool splitTarget(const std::string &target, QStringList *segments);

private:
    struct Route
    {
        std::string method;
        std::string patternText;
        QStringList pattern;
        Handler handler;
    };

    static bool matches(
        const QStringList &pattern, const QStringList &segments, QStringList *captures);

    QVector<Route> m_routes;
};
