#include "sipalg.h"

#include "runfailure.h"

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
    const QString &sipDomain, int timeLimitMs)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_destination(destination)
    , m_branchID(branchID)
    , m_timer(new QTimer(this))
    , m_sipDomain(sipDomain)
{
    m_timer->setObjectName(QStringLiteral("limitTimer"));
    m_timer->setSingleShot(true);
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(timeLimitMs);
    connect(m_timer, &QTimer::timeout, this, &SipAlg::handleSipAlgTestFinished);
}

void SipAlg::testSipAlg()
{
    m_socket = new QUdpSocket(this);
    connect(m_socket, &QUdpSocket::readyRead, this, &SipAlg::handleNewData);
    connect(m_socket, &QUdpSocket::errorOccurred, this, &SipAlg::handleSocketError);
    // A UDP socket connects at once, so its local address is known for the INVITE.
    m_socket->connectToHost(m_destination, SIP_SERVER_PORT, QIODevice::ReadWrite);

    m_sentInvite = buildSipInvite(m_socket->localAddress(), m_socket->localPort());
    qDebug().noquote() << m_sentInvite;
    const QByteArray datagram = m_sentInvite.toLatin1();
    if (m_socket->write(datagram) != datagram.size()) {
        qDebug().nospace() << "Error: write: " << m_socket->errorString();
        if (m_socketFailure.isEmpty())
            m_socketFailure = QLatin1String(RunFailure::UNREACHABLE);
    }
    m_timer->start();
}

QString SipAlg::buildSipInvite(const QHostAddress &localAddress, unsigned short localPort)
{
    const QString server
        = m_destination.toString() + QLatin1Char(':') + QString::number(SIP_SERVER_PORT);
    const QString local = localAddress.toString();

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
        QStringLiteral("Via: SIP/2.0/UDP %1:%2;branch=z9hG4bK%3")
            .arg(local, QString::number(localPort), branchNumber(m_branchID)),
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

void SipAlg::kill()
{
    m_timer->stop();
    if (m_socket)
        m_socket->abort();
    if (!deliverPendingReport() && endRun())
        emit testFinished(m_testCode, m_branchID, QJsonObject(), false);
}

QUuid SipAlg::testCode() const
{
    return m_testCode;
}

void SipAlg::handleNewData()
{
    static const QRegularExpression branchPattern(QStringLiteral("branch=z9hG4bK([^\r\n]+);"));
    static const QRegularExpression requestPattern(QStringLiteral("X-Request-Base64:([^\r\n]+)"));
    static const QRegularExpression responsePattern(QStringLiteral("X-Response-Base64:([^\r\n]+)"));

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
    if (size < 0)
        return;
    m_answered = true;
    const QString text = QString::fromLatin1(buffer.constData(), int(size));

    if (text.startsWith(QLatin1String("SIP/2.0 200 OK"))) {
        // Greedy up to the last ";" of the line: the branch must be followed by exactly one
        // parameter, which is how the test server answers.
        const QRegularExpressionMatch match = branchPattern.match(text);
        if (!match.hasMatch())
            qDebug() << "Could not find branch: field.";
        else if (match.captured(1) == branchNumber(m_branchID))
            m_received200Ok = text;
        else
            qDebug().noquote() << "Received wrong branch ID." << match.captured(1);
    } else if (text.startsWith(QLatin1String("SIP/2.0 101"))) {
        decodeReport(text, requestPattern, "Could not find X-Request-Base64 header field.",
            m_receivedInvite);
    } else if (text.startsWith(QLatin1String("SIP/2.0 102"))) {
        decodeReport(
            text, responsePattern, "Could not find X-Response-Base64 header field.", m_sent200Ok);
    }

    if (isSipAlgTestFinished())
        postFinish("handleSipAlgTestFinished");
}

void SipAlg::handleSocketError(QAbstractSocket::SocketError e)
{
    if (auto *socket = qobject_cast<QUdpSocket *>(sender()))
        qWarning().nospace() << "Socket Error " << e << ":" << socket->errorString();
    if (m_socketFailure.isEmpty())
        m_socketFailure = RunFailure::ofSocketError(e);
    postFinish("handleSipAlgTestFinished");
}

bool SipAlg::isSipAlgTestFinished()
{
    return !m_receivedInvite.isEmpty() && !m_sent200Ok.isEmpty() && !m_received200Ok.isEmpty();
}

void SipAlg::handleSipAlgTestFinished()
{
    if (!endRun())
        return;
    // Left running, the limit would end the run a second time.
    m_timer->stop();

    QJsonObject json;
    writeJson(json);
    const QString failed = failure();
    if (failed.isEmpty())
        printTestResults();
    else
        qDebug().noquote() << "SIP ALG: no report of the INVITE from the SIP server:" << failed;
    reportLater([this, json] { emit testFinished(m_testCode, m_branchID, json, true); });
}

QString SipAlg::failure() const
{
    // The comparison needs the server's report of the INVITE as it arrived: without it (no
    // server, a closed port, a silent host, or an ALG that swallowed the INVITE) the run has
    // found nothing, least of all a rewrite.
    if (!m_receivedInvite.isEmpty())
        return QString();
    if (m_answered)
        return QLatin1String(RunFailure::PARTIAL);
    return m_socketFailure.isEmpty() ? QLatin1String(RunFailure::NO_ANSWER) : m_socketFailure;
}

void SipAlg::writeJson(QJsonObject &json) const
{
    json.insert(QStringLiteral("destination"), m_destination.toString());
    json.insert(QStringLiteral("original_invite"), m_sentInvite);
    json.insert(QStringLiteral("received_invite"), m_receivedInvite);
    const bool reported = !m_receivedInvite.isEmpty();
    if (reported)
        json.insert(QStringLiteral("invite_altered"), m_sentInvite != m_receivedInvite);
    json.insert(QStringLiteral("original_200OK"), m_sent200Ok);
    json.insert(QStringLiteral("received_200OK"), m_received200Ok);
    // Without the INVITE's report only a 200 OK seen both ways is compared: a missing one is no
    // rewrite.
    if (reported || (!m_sent200Ok.isEmpty() && !m_received200Ok.isEmpty()))
        json.insert(QStringLiteral("ok_altered"), m_sent200Ok != m_received200Ok);
    RunFailure::mark(json, failure());
}

void SipAlg::printTestResults() const
{
    if (m_sentInvite == m_receivedInvite) {
        qDebug() << "INVITE has not beed altered.";
    } else {
        qDebug() << "INVITE has been altered.";
        qDebug() << "==== ORIGINAL ====";
        qDebug().noquote() << m_sentInvite;
        qDebug() << "==== RECEIVED ====";
        qDebug().noquote() << m_receivedInvite;
    }
    if (m_sent200Ok == m_received200Ok) {
        qDebug() << "200/OK has not beed altered.";
    } else {
        qDebug() << "200/OK response has been altered.";
        qDebug() << "==== ORIGINAL ====";
        qDebug().noquote() << m_sent200Ok;
        qDebug() << "==== RECEIVED ====";
        qDebug().noquote() << m_received200Ok;
    }
}
