#pragma once

#include <QByteArray>

// The control messages of the bandwidth protocol: every connection opens with the client's
// request and the server's answer, 16 bytes each: four ASCII bytes that say what it is, then
// the upstream rate, the downstream rate (bits per second, 0 for no data that way) and the
// phase's duration in seconds, each 32 bits in network byte order. After them the connection
// carries load only.
namespace BandwidthRequest {

constexpr int BANDWIDTH_MESSAGE_SIZE = 16;
// What the load is made of; the other side counts it and never reads it.
constexpr char BANDWIDTH_FILLER = char(0xdd);

struct Message
{
    // An answer that does not accept refuses, whatever its four bytes; a request is only what
    // says so.
    enum Kind { Request, Acceptance, Refusal };

    Kind kind = Refusal;
    quint32 upstreamRate = 0;
    quint32 downstreamRate = 0;
    quint32 seconds = 0;
};

// BANDWIDTH_MESSAGE_SIZE bytes; a refusal names no rates.
QByteArray encode(const Message &message);
// `bytes` holds BANDWIDTH_MESSAGE_SIZE bytes.
Message decode(const uchar *bytes);
// A refusal when there are fewer than BANDWIDTH_MESSAGE_SIZE bytes.
Message decode(const QByteArray &bytes);

} // namespace BandwidthRequest
