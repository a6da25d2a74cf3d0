/*
 * Sorts Qt socket errors and errno values into the same few failure words, so runs on either API
 * report alike, and puts the chosen word into a result.
 */
#include "runfailure.h"

#include <cerrno>

namespace RunFailure {

QString ofSocketError(QAbstractSocket::SocketError error)
{
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
    case QAbstractSocket::RemoteHostClosedError:
        return QLatin1String(REFUSED);
    case QAbstractSocket::SocketTimeoutError:
        return QLatin1String(NO_ANSWER);
    default:
        return QLatin1String(UNREACHABLE);
    }
}

QString ofErrno(int error)
{
    // Any unlisted value, even 0, becomes UNREACHABLE, so pass only the errno of a failed call.
    switch (error) {
    case ECONNREFUSED:
    case ECONNRESET:
    case EPIPE:
        return QLatin1String(REFUSED);
    case ETIMEDOUT:
        return QLatin1String(NO_ANSWER);
    default:
        return QLatin1String(UNREACHABLE);
    }
}

void mark(QJsonObject &json, const QString &failure)
{
    // An empty word leaves an earlier entry in place; a non-empty one overwrites it.
    if (!failure.isEmpty())
        json.insert(QLatin1String(KEY), failure);
}

} // namespace RunFailure
