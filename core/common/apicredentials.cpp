#include "apicredentials.h"

#include <QAuthenticator>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkReply>
#include <QSettings>

#include <optional>

namespace {

const QString DEFAULT_API_USERNAME = QStringLiteral("pel");
const QString DEFAULT_API_PASSWORD = QStringLiteral("TXpqR2ZkS3c4UGxWbkU3cWRoWnRBb3Nm");
const char *const AUTH_CREDENTIALS_SENT = "AuthCredentialsSent";
const QString CREDENTIAL_NAME = QStringLiteral("api");

// The first line that is neither blank nor a comment, split at its first colon; nothing when
// the service manager passed no such credential.
std::optional<ApiCredentials::Credentials> passedCredentials()
{
    const QString folder = qEnvironmentVariable("CREDENTIALS_DIRECTORY");
    if (folder.isEmpty())
        return std::nullopt;
    QFile file(QDir(folder).filePath(CREDENTIAL_NAME));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // A credential is one short line: what lies past the first 64 KiB is not read.
    const QList<QByteArray> lines = file.read(64 * 1024).split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        const int colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0) {
            qWarning() << "The API credentials passed as" << CREDENTIAL_NAME
                       << "are no USER:PASSWORD line; using the settings' instead";
            return std::nullopt;
        }
        return ApiCredentials::Credentials {line.left(colon), line.mid(colon + 1)};
    }
    return std::nullopt;
}

} // namespace

namespace ApiCredentials {

Credentials lookup(const QSettings &settings)
{
    if (const auto passed = passedCredentials())
        return *passed;
    return {settings.value(QStringLiteral("api/username"), DEFAULT_API_USERNAME).toString(),
        settings.value(QStringLiteral("api/password"), DEFAULT_API_PASSWORD).toString()};
}

void answer(const QSettings &settings, QNetworkReply *reply, QAuthenticator *authenticator)
{
    if (reply->url().scheme() != QLatin1String("https")) {
        qWarning() << "Not sending the API credentials over" << reply->url().scheme() << "to"
                   << reply->url().host();
        return;
    }
    // Asked again for the same reply: the credentials were refused, and sending them once more
    // would only loop.
    if (reply->property(AUTH_CREDENTIALS_SENT).isValid())
        return;
    const Credentials credentials = lookup(settings);
    authenticator->setUser(credentials.user);
    authenticator->setPassword(credentials.password);
    reply->setProperty(AUTH_CREDENTIALS_SENT, true);
}

} // namespace ApiCredentials
