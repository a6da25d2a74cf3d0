// A datagram to the test server's SIP service: the answers it would build for it.
#include "sipservice.h"

#include <QHostAddress>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(SipService::SIP_MAX_INVITE_SIZE))
        return 0;
    const QByteArray invite(reinterpret_cast<const char *>(data), int(size));
    SipService::Answers answers;
    QString reason;
    SipService::buildAnswers(
        invite, QHostAddress(QStringLiteral("192.0.2.7")), "t0T4g", &answers, &reason);
    return 0;
}
