// A datagram to the test server's SIP service, or bytes of a TCP stream to either end: the
// answers the service would build for it, and how both ends frame and read a message.
#include "sipservice.h"
#include "sipwire.h"

#include <QHostAddress>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(SipWire::SIP_MAX_MESSAGE))
        return 0;
    const QByteArray message(reinterpret_cast<const char *>(data), int(size));
    const QHostAddress source(QStringLiteral("192.0.2.7"));
    SipWire::messageLength(message);
    SipWire::statusCode(message);
    SipWire::tagOf(SipWire::headerValue(message, "to"));
    if (size > size_t(SipService::SIP_MAX_INVITE_SIZE))
        return 0;
    SipService::Answers answers;
    QString reason;
    SipService::buildAnswers(message, source, "t0T4g", &answers, &reason);
    SipService::buildResponse(message, source, "t0T4g", "SIP/2.0 200 OK", &reason);
    return 0;
}
