#pragma once

#include <QByteArray>
#include <QUuid>

// The delayed-answer message of the NAT binding protocol, one layout for the request and its
// answer (the service sends the request back unchanged): message type, identifier, the test
// code as the 38 characters of its text, delay in seconds; 16-bit fields little-endian.
//
// A delayed answer is state the service holds, so it holds it only for a sender that has shown
// that it receives at its address: a request with a delay and no cookie is answered at once by
// a challenge of the same size that carries a cookie, and the request sent again with the
// cookie behind it gets its answer after the delay. A request without a delay is answered at
// once as it always was. A service at its limits answers a request with a cookie by a refusal,
// the request with the busy type. Old servers never send a challenge, so an agent's first,
// cookie-less request is still answered after the delay there; old agents ignore the new types.
namespace NatBindingRequest {

constexpr quint16 NAT_MESSAGE_TYPE = 0x1111;
// The service's answer to a delayed request without a cookie (the challenge layout below).
constexpr quint16 NAT_CHALLENGE_TYPE = 0x1112;
// The service's refusal of a request at its limits: the request's layout, with this type.
constexpr quint16 NAT_BUSY_TYPE = 0x1113;
constexpr int NAT_MESSAGE_SIZE = 44;
constexpr int NAT_OFFSET_TYPE = 0;
constexpr int NAT_OFFSET_IDENTIFIER = 2;
constexpr int NAT_OFFSET_TEST_CODE = 4;
// As QUuid::toByteArray() writes it: braces, hyphens, lower-case digits, no terminating zero.
constexpr int NAT_TEST_CODE_SIZE = 38;
constexpr int NAT_OFFSET_DELAY = 42;

// The cookie: when the service issued it (ms of its own clock, 8 bytes) and a keyed code over
// that time and the address and port it was issued to. Opaque to the agent, which sends it back.
constexpr int NAT_COOKIE_SIZE = 22;
// A request with its cookie: the request, then the cookie as the challenge carried it.
constexpr int NAT_COOKIE_REQUEST_SIZE = NAT_MESSAGE_SIZE + NAT_COOKIE_SIZE;
// The challenge is no larger than the request it answers: the test code as its 16 bytes
// (RFC 4122 order) instead of its text, then the cookie; type, identifier and delay as in the
// request.
constexpr int NAT_OFFSET_CHALLENGE_TEST_CODE = 4;
constexpr int NAT_CHALLENGE_TEST_CODE_SIZE = 16;
constexpr int NAT_OFFSET_CHALLENGE_COOKIE = 20;

struct Message
{
    quint16 type = 0;
    quint16 identifier = 0;
    QUuid testCode;
    quint16 delay = 0;
};

QByteArray buildRequest(quint16 identifier, const QUuid &testCode, quint16 delay);
// `datagram` holds NAT_MESSAGE_SIZE bytes.
Message parseMessage(const char *datagram);

// The challenge to a request (`request` holds NAT_MESSAGE_SIZE bytes); `cookie` holds
// NAT_COOKIE_SIZE bytes.
QByteArray buildChallenge(const char *request, const char *cookie);
// `datagram` holds NAT_MESSAGE_SIZE bytes of a challenge; the cookie is left out of the message.
Message parseChallenge(const char *datagram);
QByteArray challengeCookie(const char *datagram);
// The request sent again with the cookie of its challenge.
QByteArray buildCookieRequest(
    quint16 identifier, const QUuid &testCode, quint16 delay, const QByteArray &cookie);
// The refusal of a request (`request` holds at least NAT_MESSAGE_SIZE bytes).
QByteArray buildBusy(const char *request);

} // namespace NatBindingRequest
