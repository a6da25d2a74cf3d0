/*
 * Turns outside text into one path segment, so "a/b" comes out as "a%2Fb".
 */
#include "urlpath.h"

#include <QUrl>

namespace UrlPath {

QString segment(const QString &text)
{
    if (text.isEmpty() || text == QLatin1String(".") || text == QLatin1String(".."))
        return QString();
    return QString::fromLatin1(QUrl::toPercentEncoding(text));
}

} // namespace UrlPath
