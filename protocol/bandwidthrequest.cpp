/*
 * Turns the 16-byte control message into its struct and back. The encoder picks the tag from the
 * kind and packs options and seconds into the last word; the decoder undoes both, and treats a
 * short array or an unknown tag as a refusal.
 */
#include "bandwidthrequest.h"

#include <QtEndian>

#include <cstring>

namespace BandwidthRequest {

namespace {
constexpr char TAG_REQUEST[] = "REQU";
constexpr char TAG_ACCEPTANCE[] = "ACCE";
constexpr char TAG_REFUSAL[] = "NOPE";
constexpr int TAG_SIZE = 4;
constexpr int OFFSET_UPSTREAM_RATE = 4;
constexpr int OFFSET_DOWNSTREAM_RATE = 8;
constexpr int OFFSET_SECONDS = 12;
constexpr int OPTIONS_SHIFT = 24;
} // namespace

QByteArray encode(const Message &message)
{
    uchar bytes[BANDWIDTH_MESSAGE_SIZE] = {};
    const char *tag = message.kind == Message::Request ? TAG_REQUEST
        : message.kind == Message::Acceptance          ? TAG_ACCEPTANCE
                                                       : TAG_REFUSAL;
    std::memcpy(bytes, tag, TAG_SIZE);
    // A refusal keeps the twelve bytes after its tag at the zeros of the initializer.
    if (message.kind != Message::Refusal) {
        qToBigEndian<quint32>(message.upstreamRate, bytes + OFFSET_UPSTREAM_RATE);
        qToBigEndian<quint32>(message.downstreamRate, bytes + OFFSET_DOWNSTREAM_RATE);
        // The mask keeps a too long duration out of the option bits, and the cast widens the
        // options before the shift: 10 seconds with option 0x01 become 0x0100000a.
        qToBigEndian<quint32>(
            (message.seconds & BANDWIDTH_MAX_SECONDS) | quint32(message.options) << OPTIONS_SHIFT,
            bytes + OFFSET_SECONDS);
    }
    return QByteArray(reinterpret_cast<const char *>(bytes), BANDWIDTH_MESSAGE_SIZE);
}

Message decode(const uchar *bytes)
{
    Message message;
    // A refusal needs no branch, since a new Message already is one; its rates are still read.
    if (std::memcmp(bytes, TAG_REQUEST, TAG_SIZE) == 0)
        message.kind = Message::Request;
    else if (std::memcmp(bytes, TAG_ACCEPTANCE, TAG_SIZE) == 0)
        message.kind = Message::Acceptance;
    message.upstreamRate = qFromBigEndian<quint32>(bytes + OFFSET_UPSTREAM_RATE);
    message.downstreamRate = qFromBigEndian<quint32>(bytes + OFFSET_DOWNSTREAM_RATE);
    const quint32 duration = qFromBigEndian<quint32>(bytes + OFFSET_SECONDS);
    message.seconds = duration & BANDWIDTH_MAX_SECONDS;
    message.options = quint8(duration >> OPTIONS_SHIFT);
    return message;
}

Message decode(const QByteArray &bytes)
{
    // Bytes beyond the sixteenth are ignored.
    if (bytes.size() < BANDWIDTH_MESSAGE_SIZE)
        return Message();
    return decode(reinterpret_cast<const uchar *>(bytes.constData()));
}

} // namespace BandwidthRequest
