#pragma once

class QAuthenticator;
class QNetworkReply;
class QSettings;

// The agent's credentials for the provider's API ("api/username" and "api/password", with the
// built-in values as defaults), given to a server that asks for them: once per reply, and only
// over HTTPS, so that the password never travels in the clear whatever a base URL was set to.
// The controller and the pre-qualification launcher answer with the same ones.
namespace ApiCredentials {

void answer(const QSettings &settings, QNetworkReply *reply, QAuthenticator *authenticator);

} // namespace ApiCredentials
