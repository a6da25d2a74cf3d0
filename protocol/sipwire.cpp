/*
 * Finds where a SIP message ends in a byte stream and picks values out of its head. messageLength
 * relies on headEnd for the empty line and on headerValue for the body's length; statusCode and
 * tagOf read the start line and a single header's value.
 */
#include "sipwire.h"

#include <QList>

namespace SipWire {

namespace {
// The compact forms of the header names this test reads or writes.
QByteArray canonicalName(const QByteArray &name)
{
    // Both spellings of a name meet in one form: "L" and "Content-Length" each become
    // "content-length".
    const QByteArray lower = name.trimmed().toLower();
    static const char *const compact[][2] = {{"v", "via"}, {"f", "from"}, {"t", "to"},
        {"i", "call-id"}, {"l", "content-length"}, {"m", "contact"}};
    for (const auto &pair : compact) {
        if (lower == pair[0])
            return pair[1];
    }
    return lower;
}

// The end of the head (the index of its empty line) and the length of that line's break.
int headEnd(const QByteArray &message, int *breakLength)
{
    const int crlf = message.indexOf("\r\n\r\n");
    const int lf = message.indexOf("\n\n");
    // Whichever empty line comes first ends the head, so a blank line in the body cannot be taken
    // for it. With neither present, the -1 in lf is returned.
    if (crlf >= 0 && (lf < 0 || crlf < lf)) {
        *breakLength = 4;
        return crlf;
    }
    *breakLength = 2;
    return lf;
}
} // namespace

// Returns the message's length once it is complete, 0 while more bytes are needed, and -1 when it
// is too long or its length field is unusable. A head ending at 100 with a break of 4 and a body
// of 20 gives 124.
int messageLength(const QByteArray &stream)
{
    int breakLength = 0;
    const int end = headEnd(stream.left(SIP_MAX_MESSAGE), &breakLength);
    if (end < 0)
        return stream.size() >= SIP_MAX_MESSAGE ? -1 : 0;
    const QByteArray head = stream.left(end);
    const QByteArray length = headerValue(head, "content-length");
    int body = 0;
    // Without a length header the body counts as empty.
    if (!length.isEmpty()) {
        bool ok = false;
        body = length.toInt(&ok);
        // The body is bounded before it is added to the head's size below.
        if (!ok || body < 0 || body > SIP_MAX_MESSAGE)
            return -1;
    }
    const int total = end + breakLength + body;
    if (total > SIP_MAX_MESSAGE)
        return -1;
    return stream.size() >= total ? total : 0;
}

int statusCode(const QByteArray &message)
{
    // The prefix takes 8 bytes and the code 3, hence 11. "SIP/2.0 200 OK" gives 200; a request
    // gives 0.
    if (!message.startsWith("SIP/2.0 ") || message.size() < 11)
        return 0;
    bool ok = false;
    const int code = message.mid(8, 3).toInt(&ok);
    return ok ? code : 0;
}

QByteArray headerValue(const QByteArray &message, const QByteArray &name)
{
    int breakLength = 0;
    const int end = headEnd(message, &breakLength);
    const QList<QByteArray> lines = (end < 0 ? message : message.left(end)).split('\n');
    const QByteArray wanted = canonicalName(name);
    for (int i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines.at(i);
        const int colon = line.indexOf(':');
        if (colon > 0 && canonicalName(line.left(colon)) == wanted)
            return line.mid(colon + 1).trimmed();
    }
    return QByteArray();
}

QByteArray tagOf(const QByteArray &value)
{
    // The tag is a parameter of the header, after the address (which may hold ';' within <>).
    const int close = value.lastIndexOf('>');
    // Cutting at the bracket leaves it in element 0, so parameters start at 1: a value ending in
    // ";x=1>;tag=77" gives "77", and x is never looked at.
    const QList<QByteArray> parameters = value.mid(close < 0 ? 0 : close).split(';');
    for (int i = 1; i < parameters.size(); ++i) {
        const QByteArray parameter = parameters.at(i).trimmed();
        // Only the name is compared in lower case; the tag itself keeps its case.
        if (parameter.toLower().startsWith("tag="))
            return parameter.mid(4);
    }
    return QByteArray();
}

} // namespace SipWire
