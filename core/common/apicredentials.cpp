#include "apicredentials.h"

#include <QAuthenticator>
#include <QDebug>
#include <QNetworkReply>
#include <QSettings>

namespace {

const QString DEFAULT_API_USERNAME = QStringLiteral("pel");
const QString DEFAULT_API_PASSWORD = QStringLiteral("TXpqR2ZkS3c4UGxWbkU3cWRoWnRBb3Nm");
const char *const AUTH_CREDENTIALS_SENT = "AuthCredentialsSent";

} // namespace

namespace ApiCredentials {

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
    authenticator->setUser(
        settings.value(QStringLiteral("api/username"), DEFAULT_API_USERNAME).toString());
    authenticator->setPassword(
        settings.value(QStringLiteral("api/password"), DEFAULT_API_PASSWORD).toString());
    reply->setProperty(AUTH_CREDENTIALS_SENT, true);
}

} // namespace ApiCredentials
