// The test server's reverse traceroute: a client's 7-byte request, followed by the output of the
// system's traceroute toward the client, and the answer the server would build from both. The
// path it reads never holds more hops than a hop number can name, no round trip outside what a
// traceroute can wait, and the target only as its last hop.
#include "reversetracerouteservice.h"

#include <QtEndian>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {
using Service = ReverseTracerouteService;

void check(bool holds)
{
    if (!holds)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < size_t(Service::REVERSE_REQUEST_SIZE))
        return 0;
    const auto *text = reinterpret_cast<const char *>(data);
    const QByteArray request(text, Service::REVERSE_REQUEST_SIZE);
    const QByteArray output(
        text + Service::REVERSE_REQUEST_SIZE, int(size) - Service::REVERSE_REQUEST_SIZE);
    const quint32 target = 0xc0000263; // 192.0.2.99
    const Service::Path path = Service::parseTraceroute(output, QHostAddress(target));

    check(path.hops.size() <= 255);
    for (const Service::Hop &hop : path.hops) {
        check(hop.answered != hop.node.isNull());
        check(hop.answered ? hop.rttMs >= 0 && hop.rttMs <= 86400000 : hop.rttMs == -1);
    }
    if (path.reachedTarget)
        check(!path.hops.isEmpty() && path.hops.last().node == QHostAddress(target));

    const quint8 hop = Service::requestedHop(request);
    check(hop == 0 || (uchar(data[0]) == 0x33 && uchar(data[1]) == 0x33 && hop == data[2]));
    check(Service::buildAnswer(path, 0, target).isEmpty());
    if (hop == 0)
        return 0;
    const QByteArray answer = Service::buildAnswer(path, hop, target);
    if (answer.isEmpty())
        return 0;
    const auto *bytes = reinterpret_cast<const uchar *>(answer.constData());
    check(answer.size() == Service::REVERSE_ANSWER_SIZE);
    check(bytes[0] == 0x33 && bytes[1] == 0x33 && bytes[2] == hop);
    check(qFromBigEndian<quint32>(bytes + 44) == target);
    const Service::Hop &answering
        = hop <= path.hops.size() ? path.hops.at(hop - 1) : path.hops.last();
    check(answering.answered && qFromLittleEndian<qint64>(bytes + 56) == answering.rttMs);
    return 0;
}
