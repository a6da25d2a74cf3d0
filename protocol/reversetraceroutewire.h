#pragma once

#include <QByteArray>

// The reverse traceroute protocol, one TCP connection per hop: the client's 7-byte request
// names the hop number, the server's 64-byte answer the router at that hop on its path back to
// the client. The addresses are IPv4 in network byte order, the round trip a signed 64-bit
// number little-endian, in the server's unit; the client copies it unchanged.
namespace ReverseTracerouteWire {

constexpr int REVERSE_REQUEST_SIZE = 7;
constexpr int REVERSE_ANSWER_SIZE = 64;
constexpr uchar REVERSE_MAGIC = 0x33;

// What a server sends instead of an answer when it is at its limits: the request's seven bytes
// with this status after the hop number, then it closes the connection. It is shorter than an
// answer, so a client that knows only answers keeps the hop unanswered.
constexpr uchar REVERSE_STATUS_BUSY = 0x01;

// The magic twice, the hop number, four zero bytes.
QByteArray buildRequest(quint8 hop);
// The hop number a request names; 0 when its bytes are no request.
quint8 requestedHop(const QByteArray &request);

QByteArray buildRefusal(quint8 hop, uchar status);
// The status byte of what a server sent, once its first four bytes are there: 0 for an answer
// (whose byte is zero), or REVERSE_STATUS_BUSY.
uchar status(const QByteArray &start);

// What a client reads of an answer; the other bytes are the server's to fill.
struct Answer
{
    // IPv4 addresses as numbers: the router at the hop, the address the server traced toward.
    quint32 node = 0;
    quint32 target = 0;
    qint64 roundTrip = 0;
};

// The answer as the service sends it: magic and hop number as in the request, the fields,
// zeros elsewhere.
QByteArray buildAnswer(quint8 hop, const Answer &answer);
// Writes the fields into REVERSE_ANSWER_SIZE bytes and leaves the others as they are.
void writeAnswerFields(uchar *bytes, const Answer &answer);
// `bytes` holds REVERSE_ANSWER_SIZE bytes.
Answer parseAnswer(const uchar *bytes);

} // namespace ReverseTracerouteWire
