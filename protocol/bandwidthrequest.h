#pragma once

#include <QByteArray>

// The control messages of the bandwidth protocol: every connection opens with the client's
// request and the server's answer, 16 bytes each: four ASCII bytes that say what it is, then
// the upstream rate, the downstream rate (bits per second, 0 for no data that way) and the
// phase's duration in seconds, each 32 bits in network byte order. After them the connection
// carries load only. The answer's rates are what the server grants.
//
// The duration's top byte carries options of the request. A server that knows none of them
// reads a duration longer than its phase and answers with its own, so an older server still
// serves the request, only without the option; the answer repeats the options the server
// applied.
namespace BandwidthRequest {

constexpr int BANDWIDTH_MESSAGE_SIZE = 16;
// What the load is made of; the other side counts it and never reads it.
constexpr char BANDWIDTH_FILLER = char(0xdd);
// The longest duration the field carries beside the options.
constexpr quint32 BANDWIDTH_MAX_SECONDS = 0x00ffffff;

enum Option : quint8 {
    // The server sends on a loss-based congestion control, which fills a router's queue as the
    // other devices of a home do; a latency test under load needs that, a rate test does not.
    LossBasedSender = 0x01,
};

struct Message
{
    // An answer that does not accept refuses, whatever its four bytes; a request is only what
    // says so.
    enum Kind { Request, Acceptance, Refusal };

    Kind kind = Refusal;
    quint32 upstreamRate = 0;
    quint32 downstreamRate = 0;
    // At most BANDWIDTH_MAX_SECONDS.
    quint32 seconds = 0;
    // Option bits.
    quint8 options = 0;
};

// BANDWIDTH_MESSAGE_SIZE bytes; a refusal names no rates.
QByteArray encode(const Message &message);
// `bytes` holds BANDWIDTH_MESSAGE_SIZE bytes.
Message decode(const uchar *bytes);
// A refusal when there are fewer than BANDWIDTH_MESSAGE_SIZE bytes.
Message decode(const QByteArray &bytes);

} // namespace BandwidthRequest
