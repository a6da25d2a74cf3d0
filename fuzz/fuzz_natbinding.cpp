// A datagram to the test server's NAT binding service: what it asks for. Anything answered is
// the request itself, so an answer is never larger than what came and never later than allowed;
// a cookie behind it is good only when the service made it for that address and port.
#include "natbindingrequest.h"
#include "natbindingservice.h"

#include <QHostAddress>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using Service = NatBindingService;
    using namespace NatBindingRequest;
    constexpr int maxDelay = Service::NATBINDING_DEFAULT_MAX_DELAY;
    const auto *datagram = reinterpret_cast<const char *>(data);
    const Service::Request request = Service::parseRequest(datagram, qint64(size), maxDelay);
    const bool answered = request.verdict == Service::Verdict::AnswerNow
        || request.verdict == Service::Verdict::AnswerLater;
    if (request.verdict != Service::Verdict::WrongSize && size != size_t(NAT_MESSAGE_SIZE)
        && size != size_t(NAT_COOKIE_REQUEST_SIZE))
        std::abort();
    if (request.hasCookie != (size == size_t(NAT_COOKIE_REQUEST_SIZE)))
        std::abort();
    if (answered && request.type != NAT_MESSAGE_TYPE)
        std::abort();
    if (answered && request.delaySeconds > maxDelay)
        std::abort();
    if ((request.verdict == Service::Verdict::AnswerNow) != (answered && request.delaySeconds == 0))
        std::abort();
    if (request.verdict == Service::Verdict::DelayTooLong && request.delaySeconds <= maxDelay)
        std::abort();
    if (!answered)
        return 0;
    // Reading and building are one format: a request whose test code is written as the agent
    // writes one is, byte for byte, the agent's request for the delay the service read.
    const Message message = parseMessage(datagram);
    const QByteArray code(datagram + NAT_OFFSET_TEST_CODE, NAT_TEST_CODE_SIZE);
    if (message.testCode.toByteArray() == code
        && buildRequest(message.identifier, message.testCode, request.delaySeconds)
            != QByteArray(datagram, NAT_MESSAGE_SIZE))
        std::abort();
    // The challenge is no larger than the request and names what the request named.
    const QByteArray secret(32, '\x42');
    const QHostAddress address(QStringLiteral("192.0.2.7"));
    const qint64 nowMs = 1000000;
    const QByteArray cookie = Service::makeCookie(secret, address, 4000, nowMs);
    const QByteArray challenge = buildChallenge(datagram, cookie.constData());
    const Message asked = parseChallenge(challenge.constData());
    if (challenge.size() > int(size) || asked.type != NAT_CHALLENGE_TYPE
        || asked.identifier != message.identifier || asked.testCode != message.testCode
        || asked.delay != request.delaySeconds || challengeCookie(challenge.constData()) != cookie)
        std::abort();
    if (Service::checkCookie(cookie.constData(), secret, address, 4000, nowMs)
            != Service::Cookie::Good
        || Service::checkCookie(cookie.constData(), secret, address, 4001, nowMs)
            != Service::Cookie::Wrong)
        std::abort();
    // Whatever came behind the request is no cookie of this service.
    if (request.hasCookie
        && Service::checkCookie(datagram + NAT_MESSAGE_SIZE, secret, address, 4000, nowMs)
            == Service::Cookie::Good)
        std::abort();
    return 0;
}
