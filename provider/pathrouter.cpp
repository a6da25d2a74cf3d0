/*
 * Finds the handler for a request by comparing path segments one by one. add() stores each pattern
 * already split; dispatch() splits and decodes the target with splitTarget(), then tries the
 * routes in the order they were added, with matches() collecting the captured segments for the
 * handler. Routes are added without a lock, so registration has to be finished before requests are
 * dispatched from several threads.
 */
#include "pathrouter.h"

#include <httplib.h>

namespace {

// Compared with a whole segment: braces inside a longer segment are literal text.
const QString CAPTURE = QStringLiteral("{}");

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool percentDecode(const std::string &raw, QString *decoded)
{
    // Bytes are gathered first and read as UTF-8 at the end, because one character may span
    // several escapes: %C3%A9 is a single letter.
    QByteArray bytes;
    bytes.reserve(int(raw.size()));
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            bytes.append(raw[i]);
            continue;
        }
        // Both digits must exist: "%4" fails here, while "%41" passes and gives 4 * 16 + 1 = 65,
        // the letter A.
        if (i + 2 >= raw.size())
            return false;
        const int high = hexValue(raw[i + 1]);
        const int low = hexValue(raw[i + 2]);
        if (high < 0 || low < 0)
            return false;
        bytes.append(char(high * 16 + low));
        i += 2;
    }
    *decoded = QString::fromUtf8(bytes);
    return true;
}

} // namespace

void PathRouter::add(const std::string &method, const QString &pattern, Handler handler)
{
    // The pattern must begin with a slash, or its first real segment is dropped below. It is not
    // percent-decoded, so it is written in decoded form.
    QStringList segments = pattern.split(QLatin1Char('/'));
    segments.removeFirst(); // the empty text before the leading slash
    m_routes.append({method, pattern.toStdString(), segments, std::move(handler)});
}

bool PathRouter::splitTarget(const std::string &target, QStringList *segments)
{
    // Cut before decoding, so that an encoded question mark (%3F) stays part of its segment.
    std::string path = target.substr(0, target.find_first_of("?#"));
    if (path.empty() || path.front() != '/')
        return false;
    segments->clear();
    std::size_t start = 1;
    while (true) {
        const std::size_t slash = path.find('/', start);
        QString segment;
        if (!percentDecode(
                path.substr(start, slash == std::string::npos ? std::string::npos : slash - start),
                &segment)) {
            return false;
        }
        segments->append(segment);
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    // "/a/" splits into "a" and an empty text, which is dropped here. Just one is removed, so
    // "/a//" keeps an empty segment.
    if (segments->size() > 1 && segments->last().isEmpty())
        segments->removeLast();
    // The root "/" ends up as an empty list.
    if (segments->size() == 1 && segments->first().isEmpty())
        segments->clear();
    return true;
}

bool PathRouter::matches(
    const QStringList &pattern, const QStringList &segments, QStringList *captures)
{
    if (pattern.size() != segments.size())
        return false;
    // The caller reuses one list for all routes; captures of a route that failed halfway must not
    // reach the next.
    captures->clear();
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern.at(i) == CAPTURE) {
            if (segments.at(i).isEmpty())
                return false;
            captures->append(segments.at(i));
        } else if (pattern.at(i) != segments.at(i)) {
            return false;
        }
    }
    return true;
}

PathRouter::Outcome PathRouter::dispatch(const httplib::Request &request,
    httplib::Response &response, QString *allowedMethods, std::string *matchedPattern) const
{
    QStringList segments;
    if (!splitTarget(request.target, &segments))
        return Outcome::MalformedPath;
    const std::string method = request.method == "HEAD" ? std::string("GET") : request.method;
    QStringList allowed;
    QStringList captures;
    // A route with the right path but another method does not end the search: a later one may fit,
    // and the methods seen are needed for MethodNotAllowed.
    for (const Route &route : m_routes) {
        if (!matches(route.pattern, segments, &captures))
            continue;
        if (matchedPattern)
            *matchedPattern = route.patternText;
        if (route.method == method) {
            route.handler(request, response, captures);
            return Outcome::Handled;
        }
        const QString name = QString::fromStdString(route.method);
        if (!allowed.contains(name))
            allowed.append(name);
    }
    if (allowed.isEmpty())
        return Outcome::NotFound;
    *allowedMethods = allowed.join(QStringLiteral(", "));
    return Outcome::MethodNotAllowed;
}
