#include "sipservice.h"

#include <QRandomGenerator>
#include <QUdpSocket>

namespace {
constexpr int SIP_BATCH = 32;
const QByteArray SIP_CRLF = QByteArrayLiteral("\r\n");

struct DialogHeaders
{
    QList<QByteArray> vias;
    QByteArray from;
    QByteArray to;
    QByteArray callId;
    QByteArray cseq;
};

// Header names compare without case, and the compact forms count as the long ones.
QByteArray canonicalName(const QByteArray &name)
{
    const QByteArray lower = name.trimmed().toLower();
    if (lower == "v")
        return "via";
    if (lower == "f")
        return "from";
    if (lower == "t")
        return "to";
    if (lower == "i")
        return "call-id";
    return lower;
}

// Why a message is no INVITE of a client, or empty when it is one.
QString readDialogHeaders(const QByteArray &message, DialogHeaders *headers)
{
    int end = message.indexOf("\r\n\r\n");
    if (end < 0)
        end = message.indexOf("\n\n");
    const QByteArray head = end < 0 ? message : message.left(end);
    const QList<QByteArray> lines = head.split('\n');
    for (int i = 1; i < lines.size(); ++i) {
        QByteArray line = lines.at(i);
        if (line.endsWith('\r'))
            line.chop(1);
        const int colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = canonicalName(line.left(colon));
        const QByteArray value = line.mid(colon + 1).trimmed();
        // No client sends these; they only make the answers, which copy the headers, larger.
        if (value.isEmpty())
            return QStringLiteral("an INVITE with an empty header");
        if (name == "via" && headers->vias.size() == SipService::SIP_MAX_VIAS)
            return QStringLiteral("an INVITE with more than %1 Via headers")
                .arg(SipService::SIP_MAX_VIAS);
        if (name == "via")
            headers->vias.append(value);
        else if (name == "from" && headers->from.isEmpty())
            headers->from = value;
        else if (name == "to" && headers->to.isEmpty())
            headers->to = value;
        else if (name == "call-id" && headers->callId.isEmpty())
            headers->callId = value;
        else if (name == "cseq" && headers->cseq.isEmpty())
            headers->cseq = value;
    }
    if (headers->vias.isEmpty() || headers->from.isEmpty() || headers->to.isEmpty()
        || headers->callId.isEmpty() || headers->cseq.isEmpty())
        return QStringLiteral("an INVITE without Via, From, To, Call-ID or CSeq");
    return QString();
}

// The headers of the 200 OK: those of the dialog, as every response of the transaction carries
// them.
QByteArray dialogBlock(const DialogHeaders &headers)
{
    QByteArray block;
    for (const QByteArray &via : headers.vias)
        block += "Via: " + via + SIP_CRLF;
    block += "From: " + headers.from + SIP_CRLF;
    block += "To: " + headers.to + SIP_CRLF;
    block += "Call-ID: " + headers.callId + SIP_CRLF;
    block += "CSeq: " + headers.cseq + SIP_CRLF;
    block += "Content-Length: 0" + SIP_CRLF + SIP_CRLF;
    return block;
}

// The headers of the two reports: those a SIP ALG on the path matches a response to its
// request by (some drop a response without CSeq). From and To stay out, so that the three
// answers together stay within a few times the INVITE's size.
QByteArray transactionBlock(const QList<QByteArray> &vias, const DialogHeaders &headers)
{
    QByteArray block;
    for (const QByteArray &via : vias)
        block += "Via: " + via + SIP_CRLF;
    block += "Call-ID: " + headers.callId + SIP_CRLF;
    block += "CSeq: " + headers.cseq + SIP_CRLF + SIP_CRLF;
    return block;
}
} // namespace

SipService::SipService(quint16 port, QObject *parent)
    : TestService(QStringLiteral("sip"), QStringLiteral("--sip-port"), parent)
    , m_port(port)
{ }

bool SipService::listen(const QHostAddress &address, QString *error)
{
    m_socket = new QUdpSocket(this);
    if (!bindUdp(m_socket, address, m_port, error))
        return false;
    connect(m_socket, &QUdpSocket::readyRead, this, &SipService::handleReadyRead);
    return true;
}

QVector<ServiceEndpoint> SipService::endpoints() const
{
    return {{m_socket->localAddress(), m_socket->localPort(), QStringLiteral("udp")}};
}

bool SipService::buildAnswers(const QByteArray &invite, const QHostAddress &source,
    const QByteArray &toTag, Answers *answers, QString *reason)
{
    if (!invite.startsWith("INVITE ")) {
        *reason = QStringLiteral("not an INVITE");
        return false;
    }
    DialogHeaders headers;
    *reason = readDialogHeaders(invite, &headers);
    if (!reason->isEmpty())
        return false;
    const QList<QByteArray> receivedVias = headers.vias;
    // As a SIP server records the source of a request: in the topmost Via. The branch is then
    // followed by exactly this one parameter.
    headers.vias.first() += ";received=" + plainAddress(source).toString().toLatin1();
    if (!headers.to.contains(";tag="))
        headers.to += ";tag=" + toTag;

    answers->ok = "SIP/2.0 200 OK" + SIP_CRLF + dialogBlock(headers);
    // The Base64 header comes first, so that a client reading only the start of a datagram still
    // gets the whole of it.
    answers->requestReport = "SIP/2.0 101 Request Report" + SIP_CRLF + "X-Request-Base64: "
        + invite.toBase64() + SIP_CRLF + transactionBlock(receivedVias, headers);
    answers->responseReport = "SIP/2.0 102 Response Report" + SIP_CRLF + "X-Response-Base64: "
        + answers->ok.toBase64() + SIP_CRLF + transactionBlock(receivedVias, headers);
    // The sender's address may be forged: what goes out toward it stays a small multiple of
    // what came in. A client's INVITE, with its SDP body, is well inside.
    const int total
        = answers->requestReport.size() + answers->responseReport.size() + answers->ok.size();
    if (total > SIP_MAX_ANSWER_RATIO * invite.size()) {
        *reason = QStringLiteral("its answers would have %1 bytes, more than %2 times the INVITE")
                      .arg(total)
                      .arg(SIP_MAX_ANSWER_RATIO);
        return false;
    }
    return true;
}

void SipService::handleReadyRead()
{
    char buffer[SIP_MAX_INVITE_SIZE + 1];
    for (int i = 0; i < SIP_BATCH && m_socket->hasPendingDatagrams(); ++i) {
        QHostAddress address;
        quint16 port = 0;
        const qint64 size = m_socket->readDatagram(buffer, sizeof buffer, &address, &port);
        if (size < 0)
            break;
        countIn(quint64(size));
        if (size > SIP_MAX_INVITE_SIZE) {
            refuse("too_large",
                QStringLiteral("ignored a datagram of more than %1 bytes from %2")
                    .arg(SIP_MAX_INVITE_SIZE)
                    .arg(endpointText(address, port)));
            continue;
        }
        const QByteArray invite(buffer, int(size));
        const QByteArray toTag
            = QByteArray::number(QRandomGenerator::global()->generate(), 16).rightJustified(8, '0');
        Answers answers;
        QString reason;
        if (!buildAnswers(invite, address, toTag, &answers, &reason)) {
            refuse("malformed",
                QStringLiteral("ignored %1 bytes from %2: %3")
                    .arg(size)
                    .arg(endpointText(address, port), reason));
            continue;
        }
        qDebug().noquote()
            << QStringLiteral("sip: INVITE from %1").arg(endpointText(address, port));
        for (const QByteArray *datagram :
            {&answers.requestReport, &answers.responseReport, &answers.ok}) {
            if (m_socket->writeDatagram(*datagram, address, port) < 0) {
                refuse("send_failed",
                    QStringLiteral("cannot answer %1: %2")
                        .arg(endpointText(address, port), m_socket->errorString()));
                break;
            }
            countOut(quint64(datagram->size()));
        }
    }
}
