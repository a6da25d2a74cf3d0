#pragma once

#include <QByteArray>
#include <QUuid>

// The delayed-answer message of the NAT binding protocol, one layout for the request and its
// answer (the service sends the request back unchanged): message type, identifier, the test
// code as the 38 characters of its text, delay in seconds; 16-bit fields little-endian.
namespace NatBindingRequest {

constexpr quint16 NAT_MESSAGE_TYPE = 0x1111;
constexpr int NAT_MESSAGE_SIZE = 44;
constexpr int NAT_OFFSET_TYPE = 0;
constexpr int NAT_OFFSET_IDENTIFIER = 2;
constexpr int NAT_OFFSET_TEST_CODE = 4;
// As QUuid::toByteArray() writes it: braces, hyphens, lower-case digits, no terminating zero.
constexpr int NAT_TEST_CODE_SIZE = 38;
constexpr int NAT_OFFSET_DELAY = 42;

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

} // namespace NatBindingRequest
