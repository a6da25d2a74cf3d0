#pragma once

#include <QByteArray>

// What both ends of the SIP ALG test share beyond the INVITE itself.
//
// Reports are for a client that proved it receives at its address: it sends an OPTIONS, the
// service answers 200 OK with a To tag of its own making (a cookie for the client's address and
// port), and the client sends a second OPTIONS carrying that tag. The answer to that one is a
// 200 OK (the client's INVITEs are reported for a while) or a 503 (the service holds as many
// proven clients as it may). An INVITE from a client that did not prove itself is answered with
// its 200 OK alone: the reports copy it and its answer, several times its size, and the
// source of a datagram may be forged. Over TCP the same exchange runs on the connection, each
// message framed by its Content-Length.
namespace SipWire {

// A message over TCP and the head of any message stay below this.
constexpr int SIP_MAX_MESSAGE = 8192;
constexpr int SIP_STATUS_BUSY = 503;
constexpr char SIP_REPORT_REQUEST[] = "OPTIONS";

// The length of the first whole message at the start of a TCP stream; 0 while it is incomplete,
// -1 when the bytes can never become one (no end of the head within SIP_MAX_MESSAGE, or a
// Content-Length that is no number or too large).
int messageLength(const QByteArray &stream);
// The status code of a response ("SIP/2.0 503 ..."), 0 for anything else.
int statusCode(const QByteArray &message);
// The value of the first header of that name (case-insensitive, compact form included), trimmed;
// empty when there is none.
QByteArray headerValue(const QByteArray &message, const QByteArray &name);
// The tag parameter of a From or To value; empty when it has none.
QByteArray tagOf(const QByteArray &value);

} // namespace SipWire
