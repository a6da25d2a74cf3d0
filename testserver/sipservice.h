#pragma once

#include "testservice.h"

class QUdpSocket;

// SIP: answers an INVITE with three datagrams, in this order: a 101 report carrying the INVITE
// as it arrived, a 102 report carrying the 200 OK as it is about to leave, and that 200 OK.
// A client compares both with what it sent and received; any difference means that something on
// the path rewrote the messages (a SIP ALG).
class SipService final : public TestService
{
    Q_OBJECT
    Q_DISABLE_COPY(SipService)

public:
    // Larger INVITEs are refused: the 101 report carries the INVITE in Base64 and must still fit
    // one datagram that a client reads whole.
    static constexpr int SIP_MAX_INVITE_SIZE = 4096;
    // A client's INVITE has one Via; a proxy or two on the way may add theirs.
    static constexpr int SIP_MAX_VIAS = 4;
    // The three answers together have at most this many times the INVITE's bytes.
    static constexpr int SIP_MAX_ANSWER_RATIO = 4;

    explicit SipService(quint16 port, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, QString *error) override;
    QVector<ServiceEndpoint> endpoints() const override;
    int sessions() const override { return 0; }

    struct Answers
    {
        QByteArray requestReport;
        QByteArray responseReport;
        QByteArray ok;
    };
    // The three answers to an INVITE from source, or false with the reason when it is no usable
    // INVITE.
    static bool buildAnswers(const QByteArray &invite, const QHostAddress &source,
        const QByteArray &toTag, Answers *answers, QString *reason);

private:
    void handleReadyRead();

    quint16 m_port;
    QUdpSocket *m_socket = nullptr;
};
