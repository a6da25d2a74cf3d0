// A datagram to the test server's NAT binding service: what it asks for. Anything answered is
// the request itself, so an answer is never larger than what came and never later than allowed.
#include "natbindingrequest.h"
#include "natbindingservice.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using Service = NatBindingService;
    constexpr int maxDelay = Service::NATBINDING_DEFAULT_MAX_DELAY;
    const auto *datagram = reinterpret_cast<const char *>(data);
    const Service::Request request = Service::parseRequest(datagram, qint64(size), maxDelay);
    const bool answered = request.verdict == Service::Verdict::AnswerNow
        || request.verdict == Service::Verdict::AnswerLater;
    if (request.verdict != Service::Verdict::WrongSize
        && size != size_t(NatBindingRequest::NAT_MESSAGE_SIZE))
        std::abort();
    if (answered && request.type != NatBindingRequest::NAT_MESSAGE_TYPE)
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
    using namespace NatBindingRequest;
    const Message message = parseMessage(datagram);
    const QByteArray code(datagram + NAT_OFFSET_TEST_CODE, NAT_TEST_CODE_SIZE);
    if (message.testCode.toByteArray() == code
        && buildRequest(message.identifier, message.testCode, request.delaySeconds)
            != QByteArray(datagram, NAT_MESSAGE_SIZE))
        std::abort();
    return 0;
}
