/*
 * Builds and reads the datagrams of the delayed-answer exchange at fixed offsets. A request from
 * buildRequest is turned into a challenge by buildChallenge, challengeCookie takes the cookie out
 * of that, and buildCookieRequest appends it to the rebuilt request. The functions that take raw
 * pointers check no length, so the caller must have done so.
 */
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
    // The 38 characters fill bytes 4 to 41, right up to the delay at 42; the qMin keeps the copy
    // inside that field.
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
    // The length is passed because no zero ends the text: the delay follows directly. Text that is
    // no UUID gives a null one.
    message.testCode
        = QUuid::fromString(QLatin1String(datagram + NAT_OFFSET_TEST_CODE, NAT_TEST_CODE_SIZE));
    message.delay = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_DELAY);
    return message;
}

QByteArray buildChallenge(const char *request, const char *cookie)
{
    const Message message = parseMessage(request);
    char datagram[NAT_MESSAGE_SIZE] = {};
    qToLittleEndian<quint16>(NAT_CHALLENGE_TYPE, datagram + NAT_OFFSET_TYPE);
    qToLittleEndian<quint16>(message.identifier, datagram + NAT_OFFSET_IDENTIFIER);
    // The shorter binary code makes room for the cookie: code in bytes 4 to 19, cookie in 20 to
    // 41, delay still at 42.
    const QByteArray code = message.testCode.toRfc4122();
    std::memcpy(datagram + NAT_OFFSET_CHALLENGE_TEST_CODE, code.constData(),
        size_t(NAT_CHALLENGE_TEST_CODE_SIZE));
    std::memcpy(datagram + NAT_OFFSET_CHALLENGE_COOKIE, cookie, size_t(NAT_COOKIE_SIZE));
    qToLittleEndian<quint16>(message.delay, datagram + NAT_OFFSET_DELAY);
    return QByteArray(datagram, NAT_MESSAGE_SIZE);
}

Message parseChallenge(const char *datagram)
{
    Message message;
    message.type = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_TYPE);
    message.identifier = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_IDENTIFIER);
    // fromRawData does not copy, which is enough here because the array is gone once the UUID has
    // been made from it.
    message.testCode = QUuid::fromRfc4122(QByteArray::fromRawData(
        datagram + NAT_OFFSET_CHALLENGE_TEST_CODE, NAT_CHALLENGE_TEST_CODE_SIZE));
    message.delay = qFromLittleEndian<quint16>(datagram + NAT_OFFSET_DELAY);
    return message;
}

QByteArray challengeCookie(const char *datagram)
{
    return QByteArray(datagram + NAT_OFFSET_CHALLENGE_COOKIE, NAT_COOKIE_SIZE);
}

QByteArray buildCookieRequest(
    quint16 identifier, const QUuid &testCode, quint16 delay, const QByteArray &cookie)
{
    // A longer cookie is cut to 22 bytes, but a shorter one is not padded, so the datagram then
    // stays below NAT_COOKIE_REQUEST_SIZE.
    return buildRequest(identifier, testCode, delay) + cookie.left(NAT_COOKIE_SIZE);
}

QByteArray buildBusy(const char *request)
{
    // Copying just the first 44 bytes drops a cookie that follows them; apart from the type, the
    // request's bytes go back unchanged.
    QByteArray datagram(request, NAT_MESSAGE_SIZE);
    qToLittleEndian<quint16>(NAT_BUSY_TYPE, datagram.data() + NAT_OFFSET_TYPE);
    return datagram;
}

} // namespace NatBindingRequest
