// A datagram to the test server's UDP stream service: what kind of packet it is, and what its
// cookie is worth; and whether the agent takes one for the server's refusal. A cookie is good only
// as the server issued it, from its client, for its lifetime; once a byte of it changes, or it
// comes from another port or address, it is good no more.
#include "streampacket.h"
#include "udpstreamservice.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {
using Service = UdpStreamService;

// A day after the boot, in ms of the monotonic clock.
constexpr qint64 NOW_MS = 86400000;

const QByteArray &secret()
{
    static const QByteArray key(32, '\x5a');
    return key;
}

Service::PeerKey client()
{
    Service::PeerKey key;
    key.low = (quint64(0xffff) << 32) | 0x0700000a; // 10.0.0.7 as the socket holds it
    key.port = 40123;
    return key;
}

void check(bool holds)
{
    if (!holds)
        std::abort();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > size_t(StreamPacket::STREAM_PACKET_SIZE) + 1)
        return 0;
    // The agent takes a datagram for the server's refusal only as its 6 bytes exactly.
    check(StreamPacket::isBusy(reinterpret_cast<const char *>(data), qint64(size))
        == (size == size_t(StreamPacket::BUSY_SIZE)
            && std::memcmp(data, StreamPacket::busy().constData(), size) == 0));
    const Service::Packet packet = Service::parsePacket(data, int(size));
    const bool whole = size == size_t(StreamPacket::STREAM_PACKET_SIZE);
    check(whole == (packet.kind != Service::PacketKind::WrongSize));
    if (!whole || packet.kind == Service::PacketKind::WrongMagic)
        return 0;
    check(packet.magic == StreamPacket::STREAM_MAGIC);
    const bool control = packet.type == StreamPacket::TYPE_CONTROL;
    check(control
        == (packet.kind == Service::PacketKind::Opening
            || packet.kind == Service::PacketKind::Echo));
    check(
        (packet.type == StreamPacket::TYPE_STREAM) == (packet.kind == Service::PacketKind::Stream));

    std::array<uchar, StreamPacket::STREAM_PACKET_SIZE> bytes;
    std::memcpy(bytes.data(), data, bytes.size());
    uchar *cookie = bytes.data() + StreamPacket::OFFSET_COOKIE;
    // libFuzzer sees the comparison and so learns a code now and then, which no sender on the
    // wire can: a cookie the input brings is good only as the very bytes the server issues,
    // within their lifetime.
    if (packet.kind == Service::PacketKind::Echo
        && Service::checkCookie(bytes.data(), secret(), client(), NOW_MS)
            == Service::Cookie::Good) {
        check(packet.cookieIssuedMs <= NOW_MS
            && packet.cookieIssuedMs >= NOW_MS - Service::STREAM_COOKIE_LIFETIME_MS);
        std::array<uchar, StreamPacket::STREAM_PACKET_SIZE> issued = bytes;
        Service::writeCookie(issued.data(), secret(), client(), packet.cookieIssuedMs);
        check(issued == bytes);
    }

    // A cookie the server issued some time ago (the input's sequence field, in ms), echoed now.
    const qint64 ageMs
        = qint64(StreamPacket::fieldAt<quint16>(data, StreamPacket::OFFSET_SEQUENCE)) - 1000;
    Service::writeCookie(bytes.data(), secret(), client(), NOW_MS - ageMs);
    check(Service::parsePacket(bytes.data(), int(bytes.size())).kind
        == (control ? Service::PacketKind::Echo : packet.kind));
    const Service::Cookie issued = Service::checkCookie(bytes.data(), secret(), client(), NOW_MS);
    const bool fresh = ageMs >= 0 && ageMs <= Service::STREAM_COOKIE_LIFETIME_MS;
    check(issued == (fresh ? Service::Cookie::Good : Service::Cookie::Stale));

    Service::PeerKey otherPort = client();
    otherPort.port ^= quint16(1 + data[6]);
    check(
        Service::checkCookie(bytes.data(), secret(), otherPort, NOW_MS) == Service::Cookie::Wrong);
    Service::PeerKey otherAddress = client();
    otherAddress.low ^= quint64(1 + data[7]) << (8 * (data[8] % 4));
    check(Service::checkCookie(bytes.data(), secret(), otherAddress, NOW_MS)
        == Service::Cookie::Wrong);

    // One byte of the cookie changed by the input: never good.
    const int at = data[9] % StreamPacket::COOKIE_SIZE;
    cookie[at] ^= uchar(data[10] == 0 ? 1 : data[10]);
    check(Service::checkCookie(bytes.data(), secret(), client(), NOW_MS) != Service::Cookie::Good);
    return 0;
}
