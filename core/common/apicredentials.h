#pragma once

#include <QString>

class QAuthenticator;
class QNetworkReply;
class QSettings;

// The agent's credentials for the provider's API ("api/username" and "api/password", with the
// built-in values as defaults), given to a server that asks for them: once per reply, and only
// over HTTPS, so that the password never travels in the clear whatever a base URL was set to.
// The controller and the pre-qualification launcher answer with the same ones.
//
// A service manager may hand them over instead, as the credential "api" (one line USER:PASSWORD)
// in $CREDENTIALS_DIRECTORY: pelm.service passes /etc/pelm/credentials so, which keeps the
// password out of the settings the daemon writes. Where that line is present it wins.
namespace ApiCredentials {

struct Credentials
{
    QString user;
    QString password;
};

Credentials lookup(const QSettings &settings);
void answer(const QSettings &settings, QNetworkReply *reply, QAuthenticator *authenticator);

} // namespace ApiCredentials
