/*
 * Builds and reads the UDP stream datagram in place: the object holds the bytes as they travel, so
 * there is no separate encoding step. Each accessor converts one little-endian field at its fixed
 * offset, and the same static helpers serve callers with buffers of their own. fromBytes() takes a
 * datagram of whatever size and content, so checking its size, magic and type is left to the
 * caller.
 */
#include "streampacket.h"

#include <algorithm>
#include <cstring>

StreamPacket::StreamPacket()
{
    // The array has no initializer, so without this fill its bytes would be indeterminate;
    // fromBytes() relies on the zeros too.
    m_bytes.fill('\0');
}

StreamPacket::StreamPacket(quint16 type, quint16 sequence)
{
    start(bytes(), type, sequence);
}

StreamPacket StreamPacket::fromBytes(const QByteArray &datagram)
{
    StreamPacket packet;
    // A 200-byte datagram is cut to 172; a 6-byte one leaves the other 166 bytes zero.
    std::memcpy(
        packet.data(), datagram.constData(), size_t(std::min(datagram.size(), STREAM_PACKET_SIZE)));
    return packet;
}

QByteArray StreamPacket::busy()
{
    QByteArray datagram(BUSY_SIZE, '\0');
    startBusy(reinterpret_cast<uchar *>(datagram.data()));
    return datagram;
}

void StreamPacket::startBusy(uchar *bytes)
{
    // No memset as in start(): the buffer may hold just BUSY_SIZE bytes, and these three 16-bit
    // fields at 0, 2 and 4 fill all six.
    setFieldAt<quint16>(bytes, OFFSET_MAGIC, STREAM_MAGIC);
    setFieldAt<quint16>(bytes, OFFSET_SEQUENCE, 0);
    setFieldAt<quint16>(bytes, OFFSET_TYPE, TYPE_BUSY);
}

bool StreamPacket::isBusy(const char *datagram, qint64 size)
{
    const auto *bytes = reinterpret_cast<const uchar *>(datagram);
    // The size is tested first, so a shorter datagram is never read past its end.
    return size == BUSY_SIZE && fieldAt<quint16>(bytes, OFFSET_MAGIC) == STREAM_MAGIC
        && fieldAt<quint16>(bytes, OFFSET_SEQUENCE) == 0
        && fieldAt<quint16>(bytes, OFFSET_TYPE) == TYPE_BUSY;
}

QByteArray StreamPacket::toByteArray() const
{
    return QByteArray(constData(), STREAM_PACKET_SIZE);
}

void StreamPacket::start(uchar *bytes, quint16 type, quint16 sequence)
{
    // Wipes the whole packet, so call this before setting other fields.
    std::memset(bytes, 0, STREAM_PACKET_SIZE);
    setFieldAt<quint16>(bytes, OFFSET_MAGIC, STREAM_MAGIC);
    setFieldAt<quint16>(bytes, OFFSET_SEQUENCE, sequence);
    setFieldAt<quint16>(bytes, OFFSET_TYPE, type);
}

quint16 StreamPacket::magic() const
{
    return fieldAt<quint16>(bytes(), OFFSET_MAGIC);
}

void StreamPacket::setMagic(quint16 magic)
{
    setFieldAt(bytes(), OFFSET_MAGIC, magic);
}

quint16 StreamPacket::sequence() const
{
    return fieldAt<quint16>(bytes(), OFFSET_SEQUENCE);
}

void StreamPacket::setSequence(quint16 sequence)
{
    setFieldAt(bytes(), OFFSET_SEQUENCE, sequence);
}

quint16 StreamPacket::type() const
{
    return fieldAt<quint16>(bytes(), OFFSET_TYPE);
}

void StreamPacket::setType(quint16 type)
{
    setFieldAt(bytes(), OFFSET_TYPE, type);
}

qint32 StreamPacket::upstreamReceived() const
{
    return fieldAt<qint32>(bytes(), OFFSET_REPORT_RECEIVED);
}

void StreamPacket::setUpstreamReceived(qint32 count)
{
    setFieldAt(bytes(), OFFSET_REPORT_RECEIVED, count);
}

quint32 StreamPacket::upstreamJitterUs() const
{
    return fieldAt<quint32>(bytes(), OFFSET_REPORT_JITTER);
}

void StreamPacket::setUpstreamJitterUs(quint32 jitter)
{
    setFieldAt(bytes(), OFFSET_REPORT_JITTER, jitter);
}

qint32 StreamPacket::upstreamLatencyUs() const
{
    return fieldAt<qint32>(bytes(), OFFSET_REPORT_LATENCY);
}

void StreamPacket::setUpstreamLatencyUs(qint32 latency)
{
    // These four bytes end at 58, where the cookie begins; a wider type would overwrite it.
    setFieldAt(bytes(), OFFSET_REPORT_LATENCY, latency);
}

qint64 StreamPacket::clientTimestamp() const
{
    return fieldAt<qint64>(bytes(), OFFSET_CLIENT_SENT);
}

void StreamPacket::setClientTimestamp(qint64 timestamp)
{
    setFieldAt(bytes(), OFFSET_CLIENT_SENT, timestamp);
}

qint64 StreamPacket::serverTimestamp() const
{
    return fieldAt<qint64>(bytes(), OFFSET_SERVER_SENT);
}

void StreamPacket::setServerTimestamp(qint64 timestamp)
{
    setFieldAt(bytes(), OFFSET_SERVER_SENT, timestamp);
}
