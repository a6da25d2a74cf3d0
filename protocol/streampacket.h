#pragma once

#include <QByteArray>
#include <QtEndian>

#include <array>

// The one datagram of the UDP stream protocol, as the agent and the stream service both build
// and read it: 172 bytes, multi-byte fields little-endian, zero wherever no field is written.
class StreamPacket
{
public:
    static constexpr int STREAM_PACKET_SIZE = 172;
    static constexpr quint16 STREAM_MAGIC = 0x2222;
    static constexpr quint16 TYPE_STREAM = 30;
    static constexpr quint16 TYPE_CONTROL = 31;
    static constexpr quint16 TYPE_REPORT = 32;
    // A server at its limits answers an opening, or the echo of its cookie, with this instead
    // of a session: magic, sequence 0 and this type, nothing more. Shorter than a packet, so it
    // is never more than what came in, and an agent that does not know it drops it as a
    // datagram of the wrong size instead of taking it for a figure.
    static constexpr quint16 TYPE_BUSY = 33;
    static constexpr int BUSY_SIZE = 6;

    // Where the fields lie, for whoever keeps packets in buffers of its own (the service's send
    // and receive batches). Magic, sequence and type are 16 bits. A report carries the count
    // (int32) and the jitter (uint32, µs) of the client's stream packets the server received,
    // and their mean one-way latency (int32, µs, signed); a stream packet its sender's send
    // time (int64, ms since the Unix epoch), the client's and the server's at their own places.
    static constexpr int OFFSET_MAGIC = 0;
    static constexpr int OFFSET_SEQUENCE = 2;
    static constexpr int OFFSET_TYPE = 4;
    static constexpr int OFFSET_REPORT_RECEIVED = 30;
    static constexpr int OFFSET_REPORT_JITTER = 34;
    static constexpr int OFFSET_CLIENT_SENT = 38;
    static constexpr int OFFSET_SERVER_SENT = 46;
    static constexpr int OFFSET_REPORT_LATENCY = 54;
    // The server's cookie in its control packets, its issue time (int64, ms) and then its code:
    // bytes that an opening leaves zero and that the agent echoes unchanged.
    static constexpr int OFFSET_COOKIE = 58;
    static constexpr int COOKIE_SIZE = 24;

    // Every byte zero.
    StreamPacket();
    // Magic, type and sequence, every other byte zero.
    StreamPacket(quint16 type, quint16 sequence);
    // The first STREAM_PACKET_SIZE bytes of a datagram, zeros beyond a shorter one.
    static StreamPacket fromBytes(const QByteArray &datagram);
    // The server's refusal, BUSY_SIZE bytes, and whether a datagram is one.
    static QByteArray busy();
    static void startBusy(uchar *bytes);
    static bool isBusy(const char *datagram, qint64 size);

    char *data() { return m_bytes.data(); }
    const char *constData() const { return m_bytes.data(); }
    QByteArray toByteArray() const;

    quint16 magic() const;
    void setMagic(quint16 magic);
    quint16 sequence() const;
    void setSequence(quint16 sequence);
    quint16 type() const;
    void setType(quint16 type);
    // Report fields: what the server observed of the agent's stream on this channel.
    qint32 upstreamReceived() const;
    void setUpstreamReceived(qint32 count);
    quint32 upstreamJitterUs() const;
    void setUpstreamJitterUs(quint32 jitter);
    qint32 upstreamLatencyUs() const;
    void setUpstreamLatencyUs(qint32 latency);
    // Send times in milliseconds since the Unix epoch, the agent's and the server's.
    qint64 clientTimestamp() const;
    void setClientTimestamp(qint64 timestamp);
    qint64 serverTimestamp() const;
    void setServerTimestamp(qint64 timestamp);

    // The same, where the STREAM_PACKET_SIZE bytes of a packet lie elsewhere: start() writes
    // what the constructor with a type and a sequence does; a field is read and written as T
    // at its offset.
    static void start(uchar *bytes, quint16 type, quint16 sequence);
    template<typename T>
    static T fieldAt(const uchar *bytes, int offset)
    {
        return qFromLittleEndian<T>(bytes + offset);
    }
    template<typename T>
    static void setFieldAt(uchar *bytes, int offset, T value)
    {
        qToLittleEndian<T>(value, bytes + offset);
    }

private:
    uchar *bytes() { return reinterpret_cast<uchar *>(m_bytes.data()); }
    const uchar *bytes() const { return reinterpret_cast<const uchar *>(m_bytes.data()); }

    std::array<char, STREAM_PACKET_SIZE> m_bytes;
};
