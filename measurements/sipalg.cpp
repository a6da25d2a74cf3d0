#include "sipalg.h"

#include "runfailure.h"
#include "sipwire.h"

#include <QDateTime>
#include <QDebug>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>
#include <QTimer>

namespace {

const QLatin1String CRLF("\r\n");

QString branchNumber(const QUuid &branchID)
{
    return QString::number(qHash(branchID, 0));
}

// The Base64 text of a report header, decoded as the server's bytes up to the first zero byte.
// The bytes are read as Latin-1, the encoding the INVITE was sent in: read as UTF-8, a domain with
// a non-ASCII letter would compare as altered on a path that changed nothing.
void decodeReport(
    const QString &text, const QRegularExpression &header, const char *missing, QString &decoded)
{
    const QRegularExpressionMatch match = header.match(text);
    if (!match.hasMatch()) {
        qDebug() << missing;
        return;
    }
    const QByteArray bytes = QByteArray::fromBase64(match.captured(1).toLatin1());
    decoded = QString::fromLatin1(bytes.constData());
}

} // namespace

SipAlg::SipAlg(QUuid testCode, QHostAddress destination, QUuid branchID, QObject *parent,
    const QString &sipDomain, int timeLimitMs, quint16 port)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_branchID(branchID)
    , m_port(port)
    , m_timer(new QTimer(this))
    , m_proofTimer(new QTimer(this))
    , m_tcpTimer(new QTimer(this))
    , m_sipDomain(sipDomain)
{
    m_timer->setObjectName(QStringLiteral("limitTimer"));
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(timeLimitMs);
    connect(m_timer, &QTimer::timeout, this, &SipAlg::handleSipAlgTestFinished);
    m_tcpTimer->setObjectName(QStringLiteral("tcpLimitTimer"));
    m_tcpTimer->setSingleShot(true);
    m_tcpTimer->setTimerType(Qt::PreciseTimer);
    m_tcpTimer->setInterval(timeLimitMs);
    connect(m_tcpTimer, &QTimer::timeout, this, &SipAlg::handleSipAlgTcpFinished);
    // Well inside the limit, so that the INVITE still has its time when no proof comes.
    m_proofTimer->setObjectName(QStringLiteral("proofTimer"));
    m_proofTimer->setSingleShot(true);
    m_proofTimer->setInterval(qMin(SIP_PROOF_WAIT_MS, timeLimitMs / 4));
    connect(m_proofTimer, &QTimer::timeout, this, &SipAlg::handleProofWait);
}

void SipAlg::testSipAlg()
{
    m_socket = new QUdpSocket(this);
    connect(m_socket, &QUdpSocket::readyRead, this, &SipAlg::handleNewData);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &SipAlg::handleSocketError);
    // A UDP socket connects at once, so its local address is known for the INVITE.
    m_socket->connectToHost(m_destination, m_port, QIODevice::ReadWrite);

    m_udp.sentInvite = buildSipInvite(m_socket->localAddress(), m_socket->localPort());
    qDebug().noquote() << m_udp.sentInvite;
    send(buildOptions(1, QByteArray()));
    m_proofTimer->start();
    m_timer->start();
}

QString SipAlg::buildSipInvite(const QHostAddress &localAddress, unsigned short localPort)
{
    return buildInvite(localAddress, localPort, QStringLiteral("UDP"));
}

QString SipAlg::buildInvite(
    const QHostAddress &localAddress, unsigned short localPort, const QString &transport)
{
    const QString server = m_destination.toString() + QLatin1Char(':') + QString::number(m_port);
    const QString local = localAddress.toString();
    m_localText = local;
    m_localPort = localPort;
    m_transport = transport;

    const QString sessionId = QString::number(QDateTime::currentMSecsSinceEpoch());
    const QString sessionVersion = QString::number(QDateTime::currentMSecsSinceEpoch());
    const QStringList sdp = {
        QStringLiteral("v=0"),
        QStringLiteral("o=pelm-sip-test %1 %2 IN IP4 %3").arg(sessionId, sessionVersion, local),
        QStringLiteral("s=-"),
        QStringLiteral("c=IN IP4 %1").arg(local),
        QStringLiteral("m=audio 12345 RTP/AVP 8 0 3 101"),
        QStringLiteral("a=rtpmap:8 PCMA/8000"),
    };
    const QString body = sdp.join(CRLF) + CRLF;

    const QStringList headers = {
        QStringLiteral("INVITE sip:pelm@%1 SIP/2.0").arg(server),
        QStringLiteral("Via: SIP/2.0/%1 %2:%3;branch=z9hG4bK%4")
            .arg(transport, local, QString::number(localPort), branchNumber(m_branchID)),
        QStringLiteral("Max-Forwards: 70"),
        QStringLiteral("To: <sip:pels-sip-test@%1>").arg(server),
        QStringLiteral("From: \"PELM\" <sip:pelm@%1>;tag=PeLmFr0MT4G").arg(m_sipDomain),
        QStringLiteral("Call-ID: %1@%2").arg(QString::number(qHash(m_testCode, 0)), local),
        QStringLiteral("CSeq: 1 INVITE"),
        QStringLiteral("Content-Type: application/sdp"),
        QStringLiteral("Content-Length: %1").arg(body.size()),
    };
    return headers.join(CRLF) + CRLF + CRLF + body;
}

// The request that proves the address (sipwire.h): without a tag it asks for one, with the tag
// the first answer gave it shows that this side receives there. Its own Call-ID and branch keep
// it apart from the INVITE's dialog.
QByteArray SipAlg::buildOptions(int sequence, const QByteArray &tag) const
{
    const QString server = m_destination.toString() + QLatin1Char(':') + QString::number(m_port);
    const QStringList headers = {
        QStringLiteral("%1 sip:pelm@%2 SIP/2.0")
            .arg(QLatin1String(SipWire::SIP_REPORT_REQUEST), server),
        QStringLiteral("Via: SIP/2.0/%1 %2:%3;branch=z9hG4bK%4p%5")
            .arg(m_transport, m_localText, QString::number(m_localPort), branchNumber(m_branchID))
            .arg(sequence),
        QStringLiteral("Max-Forwards: 70"),
        QStringLiteral("To: <sip:pels-sip-test@%1>%2")
            .arg(server,
                tag.isEmpty() ? QString() : QStringLiteral(";tag=") + QString::fromLatin1(tag)),
        QStringLiteral("From: \"PELM\" <sip:pelm@%1>;tag=PeLmFr0MT4G").arg(m_sipDomain),
        QStringLiteral("Call-ID: p%1@%2").arg(QString::number(qHash(m_testCode, 0)), m_localText),
        QStringLiteral("CSeq: %1 %2").arg(sequence).arg(QLatin1String(SipWire::SIP_REPORT_REQUEST)),
        QStringLiteral("Content-Length: 0"),
    };
    return (headers.join(CRLF) + CRLF + CRLF).toLatin1();
}

void SipAlg::send(const QByteArray &message)
{
    QIODevice *socket
        = m_tcpSocket ? static_cast<QIODevice *>(m_tcpSocket) : static_cast<QIODevice *>(m_socket);
    if (socket->write(message) == message.size())
        return;
    qDebug().nospace() << "Error: write: " << socket->errorString();
    Exchange &exchange = current();
    if (exchange.socketFailure.isEmpty())
        exchange.socketFailure = QLatin1String(RunFailure::UNREACHABLE);
}

void SipAlg::sendInvite()
{
    Exchange &exchange = current();
    if (exchange.stage == Stage::Invited)
        return;
    exchange.stage = Stage::Invited;
    m_proofTimer->stop();
    send(exchange.sentInvite.toLatin1());
}

void SipAlg::handleProofWait()
{
    if (!hasEnded())
        sendInvite();
}

void SipAlg::kill()
{
    m_timer->stop();
    m_proofTimer->stop();
    m_tcpTimer->stop();
    if (m_socket)
        m_socket->abort();
    if (m_tcpSocket)
        m_tcpSocket->abort();
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_branchID, QJsonObject(), false);
}

QUuid SipAlg::testCode() const
{
    return m_testCode;
}

void SipAlg::handleNewData()
{
    auto *socket = qobject_cast<QUdpSocket *>(sender());
    if (!socket)
        return;
    // The whole datagram: the report of a 500-byte INVITE already takes some 990 bytes, and a
    // report cut short would read as an altered message. Read without asking its size first:
    // that peek takes the port unreachable of a closed port away from the read, which would
    // then see no refusal.
    static constexpr int DATAGRAM_MAX = 65535;
    QByteArray buffer(DATAGRAM_MAX, '\0');
    const qint64 size = socket->readDatagram(buffer.data(), buffer.size());
    if (size < 0 || m_udp.done)
        return;
    buffer.truncate(int(size));
    handleMessage(buffer);
}

void SipAlg::handleMessage(const QByteArray &message)
{
    static const QRegularExpression branchPattern(QStringLiteral("branch=z9hG4bK([^\r\n]+);"));
    static const QRegularExpression requestPattern(QStringLiteral("X-Request-Base64:([^\r\n]+)"));
    static const QRegularExpression responsePattern(QStringLiteral("X-Response-Base64:([^\r\n]+)"));

    Exchange &exchange = current();
    const int status = SipWire::statusCode(message);
    if (status == SipWire::SIP_STATUS_BUSY) {
        // The server is at its limits: whatever this run would find now is no finding.
        qDebug().noquote() << "SIP ALG: the SIP server is busy over" << m_transport;
        exchange.busy = true;
    } else if (SipWire::headerValue(message, "cseq")
                   .endsWith(QByteArray(" ") + SipWire::SIP_REPORT_REQUEST)) {
        if (status != 200)
            return;
        const QByteArray tag = SipWire::tagOf(SipWire::headerValue(message, "to"));
        if (exchange.stage == Stage::Probing && !tag.isEmpty()) {
            exchange.stage = Stage::Proving;
            send(buildOptions(2, tag));
        } else if (exchange.stage != Stage::Invited
            && SipWire::headerValue(message, "cseq")
                   .startsWith(exchange.stage == Stage::Probing ? "1 " : "2 ")) {
            sendInvite();
        }
        return;
    } else {
        const QString text = QString::fromLatin1(message);
        if (status != 0)
            exchange.answered = true;
        if (text.startsWith(QLatin1String("SIP/2.0 200 OK"))) {
            // Greedy up to the last ";" of the line: the branch must be followed by exactly one
            // parameter, which is how the test server answers.
            const QRegularExpressionMatch match = branchPattern.match(text);
            if (!match.hasMatch())
                qDebug() << "Could not find branch: field.";
            else if (match.captured(1) == branchNumber(m_branchID))
                exchange.received200Ok = text;
            else
                qDebug().noquote() << "Received wrong branch ID." << match.captured(1);
        } else if (text.startsWith(QLatin1String("SIP/2.0 101"))) {
            decodeReport(text, requestPattern, "Could not find X-Request-Base64 header field.",
                exchange.receivedInvite);
        } else if (text.startsWith(QLatin1String("SIP/2.0 102"))) {
            decodeReport(text, responsePattern, "Could not find X-Response-Base64 header field.",
                exchange.sent200Ok);
        }
    }

    if (exchange.busy || isComplete(exchange))
        postPhaseEnd();
}

void SipAlg::handleSocketError(QAbstractSocket::SocketError e)
{
    auto *socket = qobject_cast<QUdpSocket *>(sender());
    if (!socket || m_udp.done)
        return;
    qWarning().nospace() << "Socket Error " << e << ":" << socket->errorString();
    if (m_udp.socketFailure.isEmpty())
        m_udp.socketFailure = RunFailure::ofSocketError(e);
    postPhaseEnd();
}

// The end of the running transport's exchange, from the event loop: more answers may be queued
// behind the one that completed it.
void SipAlg::postPhaseEnd()
{
    if (m_tcpSocket)
        QMetaObject::invokeMethod(
            this, [this] { handleSipAlgTcpFinished(); }, Qt::QueuedConnection);
    else
        QMetaObject::invokeMethod(
            this, [this] { handleSipAlgTestFinished(); }, Qt::QueuedConnection);
}

bool SipAlg::isComplete(const Exchange &exchange)
{
    return !exchange.receivedInvite.isEmpty() && !exchange.sent200Ok.isEmpty()
        && !exchange.received200Ok.isEmpty();
}

bool SipAlg::isSipAlgTestFinished()
{
    return isComplete(m_udp);
}

void SipAlg::handleSipAlgTestFinished()
{
    if (hasEnded() || m_udp.done)
        return;
    m_udp.done = true;
    // Left running, the limit would end the run a second time.
    m_timer->stop();
    m_proofTimer->stop();
    if (m_socket)
        m_socket->disconnect(this);

    const QString failed = failure(m_udp);
    if (failed.isEmpty())
        printTestResults();
    else
        qDebug().noquote() << "SIP ALG: no report of the INVITE from the SIP server:" << failed;

    m_tcpSocket = new QTcpSocket(this);
    connect(m_tcpSocket, &QTcpSocket::connected, this, &SipAlg::handleTcpConnected);
    connect(m_tcpSocket, &QTcpSocket::readyRead, this, &SipAlg::handleTcpData);
    connect(m_tcpSocket, &QTcpSocket::errorOccurred, this, &SipAlg::handleTcpError);
    m_tcpSocket->connectToHost(m_destination, m_port);
    m_tcpTimer->start();
}

void SipAlg::handleTcpConnected()
{
    // Each message in a segment of its own, as a SIP helper on the path wants to read it.
    m_tcpSocket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    m_tcp.sentInvite
        = buildInvite(m_tcpSocket->localAddress(), m_tcpSocket->localPort(), QStringLiteral("TCP"));
    send(buildOptions(1, QByteArray()));
    m_proofTimer->start();
}

void SipAlg::handleTcpData()
{
    m_tcp.stream += m_tcpSocket->readAll();
    for (;;) {
        const int length = SipWire::messageLength(m_tcp.stream);
        if (length == 0)
            return;
        if (length < 0) {
            qDebug() << "SIP ALG: no SIP message in what came over TCP";
            m_tcp.stream.clear();
            return;
        }
        const QByteArray message = m_tcp.stream.left(length);
        m_tcp.stream.remove(0, length);
        handleMessage(message);
    }
}

void SipAlg::handleTcpError(QAbstractSocket::SocketError e)
{
    if (hasEnded())
        return;
    // A server that refused at its limits closes after its answer.
    if (m_tcp.busy)
        return;
    qDebug().nospace() << "SIP ALG: TCP socket error " << e << ":" << m_tcpSocket->errorString();
    if (m_tcp.socketFailure.isEmpty())
        m_tcp.socketFailure = RunFailure::ofSocketError(e);
    postPhaseEnd();
}

void SipAlg::handleSipAlgTcpFinished()
{
    if (!endRun())
        return;
    m_udp.done = true;
    m_timer->stop();
    m_tcpTimer->stop();
    m_proofTimer->stop();
    if (m_tcpSocket) {
        m_tcpSocket->disconnect(this);
        m_tcpSocket->abort();
    }
    qDebug().noquote() << QStringLiteral("SIP ALG over TCP: %1")
                              .arg(failure(m_tcp).isEmpty()
                                      ? QStringLiteral("INVITE %1, 200 OK %2")
                                            .arg(m_tcp.sentInvite == m_tcp.receivedInvite
                                                    ? QStringLiteral("not altered")
                                                    : QStringLiteral("altered"),
                                                m_tcp.sent200Ok == m_tcp.received200Ok
                                                    ? QStringLiteral("not altered")
                                                    : QStringLiteral("altered"))
                                      : QStringLiteral("no report (%1)").arg(failure(m_tcp)));

    QJsonObject json;
    writeJson(json);
    reportLater([this, json] { emit testFinished(m_testCode, m_branchID, json, true); });
}

QString SipAlg::failure(const Exchange &exchange)
{
    if (exchange.busy)
        return QLatin1String(RunFailure::SERVER_BUSY);
    // The comparison needs the server's report of the INVITE as it arrived: without it (no
    // server, a closed port, a silent host, or an ALG that swallowed the INVITE) the run has
    // found nothing, least of all a rewrite.
    if (!exchange.receivedInvite.isEmpty())
        return QString();
    if (exchange.answered)
        return QLatin1String(RunFailure::PARTIAL);
    return exchange.socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER)
                                            : exchange.socketFailure;
}

void SipAlg::writeExchange(QJsonObject &json, const Exchange &exchange, const QString &prefix)
{
    const auto key = [&prefix](const char *name) { return prefix + QLatin1String(name); };
    json.insert(key("original_invite"), exchange.sentInvite);
    json.insert(key("received_invite"), exchange.receivedInvite);
    const QString failed = failure(exchange);
    const bool reported = failed.isEmpty();
    if (reported)
        json.insert(key("invite_altered"), exchange.sentInvite != exchange.receivedInvite);
    json.insert(key("original_200OK"), exchange.sent200Ok);
    json.insert(key("received_200OK"), exchange.received200Ok);
    // Without the INVITE's report only a 200 OK seen both ways is compared: a missing one is no
    // rewrite. A busy server's answers are no finding at all.
    if (reported
        || (!exchange.busy && !exchange.sent200Ok.isEmpty() && !exchange.received200Ok.isEmpty()))
        json.insert(key("ok_altered"), exchange.sent200Ok != exchange.received200Ok);
    if (!failed.isEmpty())
        json.insert(key(RunFailure::KEY), failed);
}

void SipAlg::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"), m_destination.toString());
    writeExchange(json, m_udp, QString());
    if (m_tcpSocket)
        writeExchange(json, m_tcp, QStringLiteral("tcp_"));
}

void SipAlg::printTestResults() const
{
    if (m_udp.sentInvite == m_udp.receivedInvite) {
        qDebug() << "INVITE has not beed altered.";
    } else {
        qDebug() << "INVITE has been altered.";
        qDebug() << "==== ORIGINAL ====";
        qDebug().noquote() << m_udp.sentInvite;
        qDebug() << "==== RECEIVED ====";
        qDebug().noquote() << m_udp.receivedInvite;
    }
    if (m_udp.sent200Ok == m_udp.received200Ok) {
        qDebug() << "200/OK has not beed altered.";
    } else {
        qDebug() << "200/OK response has been altered.";
        qDebug() << "==== ORIGINAL ====";
        qDebug().noquote() << m_udp.sent200Ok;
        qDebug() << "==== RECEIVED ====";
        qDebug().noquote() << m_udp.received200Ok;
    }
}
