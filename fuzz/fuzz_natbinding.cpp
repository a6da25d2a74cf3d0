// A datagram to the test server's NAT binding service: what it asks for. Anything answered is
// the request itself, so an answer is never larger than what came and never later than allowed.
#include "natbindingservice.h"

#include <QtEndian>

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
        && size != size_t(Service::NATBINDING_REQUEST_SIZE))
        std::abort();
    if (answered && request.type != Service::NATBINDING_MESSAGE_TYPE)
        std::abort();
    if (answered && request.delaySeconds > maxDelay)
        std::abort();
    if ((request.verdict == Service::Verdict::AnswerNow) != (answered && request.delaySeconds == 0))
        std::abort();
    if (request.verdict == Service::Verdict::DelayTooLong && request.delaySeconds <= maxDelay)
        std::abort();
    // The delay is the one the agent wrote where it writes it.
    if (answered && request.delaySeconds != qFromLittleEndian<quint16>(data + 42))
        std::abort();
    return 0;
}
