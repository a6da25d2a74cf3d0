#include "natbindingrequest.h"

#include <QtEndian>

#include <cstring>

namespace NatBindingRequest {

QByteArray buildRequest(quint16 identifier, const QUuid &testCode, quint16 delay)
{
    char datagram[NAT_MESSAGE_SIZE] = {};
    qToLittleEndian<quint16>(NAT_MESSAGE_TYPE, datagram + NAT_OFFSET_TYPE);
    qToLittleEndian<quint16>(identifier, datagram + NAT_OFFSET_IDENTIFIER);
    const QByteArray code = testCode.toByteArray();
    std::memcpy(datagram + NAT_OFFSET_TEST_CODE, code.constData(),
        size_t(qMin(code.size(), NAT_TEST_CODE_SIZE)));
    qToLittleEndian<quint16>(delay, datagram + NAT_OFFSET_DELAY);
    return QByteArray(datagram, NAT_MESSAGE_SIZE);
}

Message parseMessage(const char *datagram)
{
    Message message;
    message.type = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_TYPE);
    message.identifier = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_IDENTIFIER);
    message.testCode
        = QUuid::fromString(QLatin1String(datagram + NAT_OFFSET_TEST_CODE, NAT_TEST_CODE_SIZE));
    message.delay = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_DELAY);
    return message;
}

} // namespace NatBindingRequest
