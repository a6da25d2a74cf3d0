// The test server's reverse traceroute: a client's 7-byte request, followed by the output of the
// system's traceroute toward the client, and the answer the server would build from both. The
// path it reads never holds more hops than a hop number can name, no round trip outside what a
// traceroute can wait, and the target only as its last hop.
#include "reversetracerouteservice.h"
#include "reversetraceroutewire.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
using Service = ReverseTracerouteService;
using namespace ReverseTracerouteWire;

void check(bool holds)
{
    if (!holds)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < size_t(REVERSE_REQUEST_SIZE))
        return 0;
    const auto *text = reinterpret_cast<const char *>(data);
    const QByteArray request(text, REVERSE_REQUEST_SIZE);
    const QByteArray output(text + REVERSE_REQUEST_SIZE, int(size) - REVERSE_REQUEST_SIZE);
    const quint32 target = 0xc0000263; // 192.0.2.99
    const Service::Path path = Service::parseTraceroute(output, QHostAddress(target));

    check(path.hops.size() <= 255);
    for (const Service::Hop &hop : path.hops) {
        check(hop.answered != hop.node.isNull());
        check(hop.answered ? hop.rttMs >= 0 && hop.rttMs <= 86400000 : hop.rttMs == -1);
    }
    if (path.reachedTarget)
        check(!path.hops.isEmpty() && path.hops.last().node == QHostAddress(target));

    const quint8 hop = requestedHop(request);
    check(hop == 0 || request.startsWith(buildRequest(hop).left(3)));
    check(Service::buildAnswer(path, 0, target).isEmpty());
    if (hop == 0)
        return 0;
    const QByteArray answer = Service::buildAnswer(path, hop, target);
    if (answer.isEmpty())
        return 0;
    check(answer.size() == REVERSE_ANSWER_SIZE);
    check(answer.startsWith(buildRequest(hop).left(3)));
    const Answer fields = parseAnswer(reinterpret_cast<const uchar *>(answer.constData()));
    check(fields.target == target);
    const Service::Hop &answering
        = hop <= path.hops.size() ? path.hops.at(hop - 1) : path.hops.last();
    check(answering.answered && fields.node == answering.node.toIPv4Address()
        && fields.roundTrip == answering.rttMs);
    return 0;
}
