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

bool readDialogHeaders(const QByteArray &message, DialogHeaders *headers)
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
    return !headers->vias.isEmpty() && !headers->from.isEmpty() && !headers->to.isEmpty()
        && !headers->callId.isEmpty() && !headers->cseq.isEmpty();
}

// The headers every response of the transaction carries. A SIP ALG on the path matches
// responses to the INVITE by them (and some drop a response without CSeq), so the two reports
// carry them as well as the 200 OK.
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
    if (!readDialogHeaders(invite, &headers)) {
        *reason = QStringLiteral("an INVITE without Via, From, To, Call-ID or CSeq");
        return false;
    }
    // As a SIP server records the source of a request: in the topmost Via. The branch is then
    // followed by exactly this one parameter.
    headers.vias.first() += ";received=" + plainAddress(source).toString().toLatin1();
    if (!headers.to.contains(";tag="))
        headers.to += ";tag=" + toTag;

    answers->ok = "SIP/2.0 200 OK" + SIP_CRLF + dialogBlock(headers);
    // The Base64 header comes first, so that a client reading only the start of a datagram still
    // gets the whole of it.
    answers->requestReport = "SIP/2.0 101 Request Report" + SIP_CRLF
        + "X-Request-Base64: " + invite.toBase64() + SIP_CRLF + dialogBlock(headers);
    answers->responseReport = "SIP/2.0 102 Response Report" + SIP_CRLF
        + "X-Response-Base64: " + answers->ok.toBase64() + SIP_CRLF + dialogBlock(headers);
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
        if (size > SIP_MAX_INVITE_SIZE) {
            logRejected(QStringLiteral("ignored a datagram of more than %1 bytes from %2")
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
            logRejected(QStringLiteral("ignored %1 bytes from %2: %3")
                            .arg(size)
                            .arg(endpointText(address, port), reason));
            continue;
        }
        qDebug().noquote()
            << QStringLiteral("sip: INVITE from %1").arg(endpointText(address, port));
        for (const QByteArray *datagram :
            {&answers.requestReport, &answers.responseReport, &answers.ok}) {
            if (m_socket->writeDatagram(*datagram, address, port) < 0) {
                logRejected(QStringLiteral("cannot answer %1: %2")
                                .arg(endpointText(address, port), m_socket->errorString()));
                break;
            }
        }
    }
}
