#pragma once

#include <QAbstractSocket>
#include <QJsonObject>
#include <QString>

// Why a run reached nothing. Such a run still ends with success = true and its result is
// posted: it holds the keys the run did measure (never a finding it could not make) and one word
// of this vocabulary under "failure". A run that reached its server and measured what it is for
// never carries the key; a killed run ends with success = false as before.
namespace RunFailure {

constexpr const char KEY[] = "failure";
// The server stayed silent.
constexpr const char NO_ANSWER[] = "no_answer";
// The port was closed: an ICMP port unreachable or a TCP reset came back.
constexpr const char REFUSED[] = "refused";
// No route, the socket could not send, or the host could not be reached at all.
constexpr const char UNREACHABLE[] = "unreachable";
// The server answered with a refusal because it is at its limits.
constexpr const char SERVER_BUSY[] = "server_busy";
// Some phases of the run ran, others did not.
constexpr const char PARTIAL[] = "partial";

// The word for a socket error that ended the exchange with the server.
QString ofSocketError(QAbstractSocket::SocketError error);
// The word for an errno of a BSD socket call towards the server.
QString ofErrno(int error);
// Adds the key when there is a failure to tell.
void mark(QJsonObject &json, const QString &failure);

} // namespace RunFailure
