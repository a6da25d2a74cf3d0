/*
 * Lays out and reads the request, the refusal and the answer of the reverse traceroute. All three
 * begin with the magic twice and the hop number, so status can tell a refusal from an answer by
 * the fourth byte before the rest has arrived.
 */
#include "reversetraceroutewire.h"

#include <QtEndian>

namespace ReverseTracerouteWire {

namespace {
constexpr int OFFSET_HOP = 2;
constexpr int OFFSET_STATUS = 3;
constexpr int OFFSET_NODE = 12;
constexpr int OFFSET_TARGET = 44;
// The round trip takes bytes 56 to 63, the last eight of the answer.
constexpr int OFFSET_RTT = 56;
} // namespace

QByteArray buildRequest(quint8 hop)
{
    // The zero fill also leaves the status byte at 0, which buildRefusal then overwrites.
    QByteArray request(REVERSE_REQUEST_SIZE, '\0');
    request[0] = char(REVERSE_MAGIC);
    request[1] = char(REVERSE_MAGIC);
    request[OFFSET_HOP] = char(hop);
    return request;
}

QByteArray buildRefusal(quint8 hop, uchar status)
{
    QByteArray refusal = buildRequest(hop);
    refusal[OFFSET_STATUS] = char(status);
    return refusal;
}

uchar status(const QByteArray &start)
{
    // Index 3 must exist before it is read. Too few bytes or a wrong magic give 0 as well, so 0
    // alone does not prove an answer.
    if (start.size() <= OFFSET_STATUS || uchar(start.at(0)) != REVERSE_MAGIC
        || uchar(start.at(1)) != REVERSE_MAGIC)
        return 0;
    return uchar(start.at(OFFSET_STATUS));
}

quint8 requestedHop(const QByteArray &request)
{
    // The size must match exactly, so a partly received request gives 0, just as one naming hop 0
    // does.
    if (request.size() != REVERSE_REQUEST_SIZE || uchar(request.at(0)) != REVERSE_MAGIC
        || uchar(request.at(1)) != REVERSE_MAGIC)
        return 0;
    return quint8(request.at(OFFSET_HOP));
}

QByteArray buildAnswer(quint8 hop, const Answer &answer)
{
    uchar bytes[REVERSE_ANSWER_SIZE] = {};
    bytes[0] = REVERSE_MAGIC;
    bytes[1] = REVERSE_MAGIC;
    bytes[OFFSET_HOP] = hop;
    writeAnswerFields(bytes, answer);
    return QByteArray(reinterpret_cast<const char *>(bytes), sizeof bytes);
}

void writeAnswerFields(uchar *bytes, const Answer &answer)
{
    qToBigEndian<quint32>(answer.node, bytes + OFFSET_NODE);
    qToBigEndian<quint32>(answer.target, bytes + OFFSET_TARGET);
    // Unlike the addresses above, this field is little-endian.
    qToLittleEndian<qint64>(answer.roundTrip, bytes + OFFSET_RTT);
}

Answer parseAnswer(const uchar *bytes)
{
    Answer answer;
    answer.node = qFromBigEndian<quint32>(bytes + OFFSET_NODE);
    answer.target = qFromBigEndian<quint32>(bytes + OFFSET_TARGET);
    answer.roundTrip = qFromLittleEndian<qint64>(bytes + OFFSET_RTT);
    return answer;
}

} // namespace ReverseTracerouteWire
