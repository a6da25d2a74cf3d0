// A request to the test server's bandwidth service: what it accepts. An accepted request never
// gets more than the rate cap or a longer phase than the server's own.
#include "bandwidthrequest.h"
#include "bandwidthservice.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using Service = BandwidthService;
    if (size > 64)
        return 0;
    // A request and one byte more: the byte picks the phase the operator configured, so that
    // short phases are tried too; anything else is the request as it came, against the default.
    int length = int(size);
    int phaseSeconds = Service::BANDWIDTH_DEFAULT_SECONDS;
    if (length == BandwidthRequest::BANDWIDTH_MESSAGE_SIZE + 1) {
        length = BandwidthRequest::BANDWIDTH_MESSAGE_SIZE;
        phaseSeconds = 1 + data[length] % 120;
    }
    const Service::Request request = Service::parseRequest(data, length, phaseSeconds);
    if (!request.valid)
        return 0;
    if (length != BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)
        std::abort();
    // What the service takes is what a client writes: the request as the agent would build it
    // from the numbers it carries is the input, byte for byte.
    const BandwidthRequest::Message message = BandwidthRequest::decode(data);
    if (message.kind != BandwidthRequest::Message::Request
        || BandwidthRequest::encode(message)
            != QByteArray(reinterpret_cast<const char *>(data), length))
        std::abort();
    if (request.downstreamRate > Service::BANDWIDTH_MAX_RATE)
        std::abort();
    if (request.seconds < 1 || request.seconds > quint32(phaseSeconds))
        std::abort();
    return 0;
}
