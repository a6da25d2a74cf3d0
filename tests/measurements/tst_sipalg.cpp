/*
 * Checks what SipAlg reports about changes to a SIP exchange, against the spawned pelm-testserver
 * and against a UDP server played by the test itself. That server answers OPTIONS first, then
 * answers an INVITE with a 101 that holds the request as received, a 102 that holds the response
 * as sent, and the 200 OK itself. SipAlg compares these with its own side and emits testFinished
 * with test code, branch ID, JSON report and success flag. Findings of its TCP run stand in the
 * same report under keys starting with tcp_. The servers use one fixed port, so each must be gone
 * before the next test begins.
 */
#include "sipalg.h"

#include "spawnedprogram.h"
#include "testrun.h"
#include "testsupport.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTcpSocket>
#include <QTimer>
#include <QUdpSocket>

#include <memory>
#include <vector>

namespace {

// A loopback address of this run's own, so that the service's fixed port is this run's alone.
const QHostAddress TEST_ADDRESS
    = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, SipAlg::SIP_SERVER_PORT}});
// Short, because several rows of answersOfTheDouble() have to wait for the whole limit.
constexpr int TIME_LIMIT_MS = 600;
// The placeholder takes the same word that the report carries as "failure".
const QString NO_REPORT
    = QStringLiteral("SIP ALG: no report of the INVITE from the SIP server: %1");

// A SIP server in the test, to stage what a router or a faulty server does to the exchange.
class SipDouble : public QObject
{
public:
    // Test rows carry a mode as a plain int, and answersOfTheDouble() casts it back.
    enum Mode {
        OneParameter,
        LongReport,
        RewriteVia,
        BranchLast,
        TwoParameters,
        ForeignBranch,
        // The report of the INVITE is lost on the way; the rest arrives.
        NoRequestReport,
        Silent,
        // Nothing listens: the INVITE comes back as a refusal.
        Closed,
        // A server that knows no proof of the address: it ignores the OPTIONS.
        NoProof,
        // At its limits, the server refuses the proof.
        Busy
    };

    explicit SipDouble(Mode mode)
        : m_mode(mode)
    {
        if (mode == Closed)
            return;
        // QVERIFY returns from the constructor when the bind fails, so the signal is then never
        // connected and the test is marked as failed.
        QVERIFY(m_socket.bind(TEST_ADDRESS, SipAlg::SIP_SERVER_PORT));
        connect(&m_socket, &QUdpSocket::readyRead, this, &SipDouble::handleReadyRead);
    }

    // Empty until an INVITE has arrived: an OPTIONS is moved to `options` and cleared from here.
    // Tests rely on this to tell whether an INVITE was sent at all.
    QByteArray invite;
    QByteArray options;
    // Sender address and port belong to the datagram read last, and send() replies to them.
    QHostAddress sender;
    quint16 senderPort = 0;

private:
    void handleReadyRead()
    {
        while (m_socket.hasPendingDatagrams()) {
            // Sized to the waiting datagram, since readDatagram() drops whatever does not fit.
            invite.resize(int(m_socket.pendingDatagramSize()));
            m_socket.readDatagram(invite.data(), invite.size(), &sender, &senderPort);
            if (invite.startsWith("OPTIONS ")) {
                options = invite;
                invite.clear();
                // Both modes keep the OPTIONS without a reply, but NoProof still answers the
                // INVITE further down.
                if (m_mode != Silent && m_mode != NoProof)
                    answerOptions();
                continue;
            }
            if (m_mode != Silent)
                answer();
        }
    }

    // Builds the three answers from the request as it looks after the staged router, so that the
    // report shows what a server behind that router would have seen.
    void answer()
    {
        QString received = QString::fromLatin1(invite);
        // A router rewriting the address in the Via line on the way in.
        if (m_mode == RewriteVia)
            received.replace(QRegularExpression(
                                 "^(Via: SIP/2.0/UDP )[^:]+", QRegularExpression::MultilineOption),
                QStringLiteral("\\1203.0.113.7"));
        // Taken from the request after a possible rewrite. The 200 OK then carries the rewritten
        // address, but it does so in the 102 report as well, so only the INVITE counts as altered.
        const QString via
            = QRegularExpression("^Via: ([^\r\n]*)", QRegularExpression::MultilineOption)
                  .match(received)
                  .captured(1);
        // The branch comes last in the request's Via line, so by default exactly one parameter
        // follows it in the answer. The modes below leave that parameter out, add a second one or
        // exchange the branch number.
        QString answerVia = via + QStringLiteral(";received=") + sender.toString();
        if (m_mode == BranchLast)
            answerVia = via;
        else if (m_mode == TwoParameters)
            answerVia += QStringLiteral(";rport=") + QString::number(senderPort);
        else if (m_mode == ForeignBranch)
            answerVia.replace(QRegularExpression("z9hG4bK[0-9]+"), QStringLiteral("z9hG4bK12345"));

        const QByteArray ok
            = QStringLiteral("SIP/2.0 200 OK\r\nVia: %1\r\nContent-Length: 0\r\n\r\n")
                  .arg(answerVia)
                  .toLatin1();
        // Headers of its own may make a server's report longer than 1024 bytes.
        const QByteArray padding = m_mode == LongReport
            ? "X-Server-Note: " + QByteArray(600, 'x') + "\r\n"
            : QByteArray();
        // Leaving out only this datagram leaves the client with the 102 and the 200 OK, which the
        // matching row expects to be reported as "partial".
        if (m_mode != NoRequestReport)
            send("SIP/2.0 101 Request Report\r\n" + padding
                + "X-Request-Base64: " + received.toLatin1().toBase64() + "\r\n\r\n");
        // Holds the same bytes as the 200 OK sent next, so any difference the client sees would
        // have arisen on the way.
        send("SIP/2.0 102 Response Report\r\nX-Response-Base64: " + ok.toBase64() + "\r\n\r\n");
        send(ok);
    }

    // Plays both rounds of the address proof: an OPTIONS without a tag in its To line gets one,
    // and an OPTIONS that brings a tag is the proof.
    void answerOptions()
    {
        // Returns the value of the named header, or nothing if the header is missing. It reads
        // `options`, which must therefore be set before this function is called.
        const auto line = [this](const char *name) {
            return QRegularExpression(
                QStringLiteral("^%1: ([^\r\n]*)").arg(name), QRegularExpression::MultilineOption)
                .match(QString::fromLatin1(options))
                .captured(1)
                .toLatin1();
        };
        QByteArray to = line("To");
        const bool proof = to.contains(";tag=");
        if (!proof)
            to += ";tag=d0ub1e";
        // Busy lets the first round pass and refuses only the second, so the client has already
        // had an answer when the refusal arrives.
        const QByteArray status = m_mode == Busy && proof ? "503 Service Unavailable" : "200 OK";
        send("SIP/2.0 " + status + "\r\nVia: " + line("Via") + "\r\nTo: " + to
            + "\r\nCSeq: " + line("CSeq") + "\r\nContent-Length: 0\r\n\r\n");
    }

    // Replies to the sender of the last datagram, which is the right one because each datagram is
    // answered before the next is read.
    void send(const QByteArray &datagram) { m_socket.writeDatagram(datagram, sender, senderPort); }

    Mode m_mode;
    QUdpSocket m_socket;
};

using TestSupport::Outcome;

// Wraps testSipAlg() in a function that returns true, the form in which the shared helper is given
// its start step, and hands back the outcome with its report and elapsed time.
Outcome runToEnd(SipAlg &test, int timeoutMs)
{
    return TestSupport::runToEnd(
        test, &SipAlg::testFinished,
        [&test] {
            test.testSipAlg();
            return true;
        },
        timeoutMs);
}

} // namespace

// Each test holds its server as a local object, so the fixed port is free again when the test
// function returns.
class TestSipAlg final : public QObject
{
    Q_OBJECT

private slots:
    void honestServerSeesNoAlg_data();
    void honestServerSeesNoAlg();
    void answersOfTheDouble_data();
    void answersOfTheDouble();
    void inviteOnTheWire();
    void killFinishesAtOnceAndOnlyOnce();
    void twoAgentsOnOneAddress();
    void busyServerIsNoFinding();
};

void TestSipAlg::honestServerSeesNoAlg_data()
{
    QTest::addColumn<QString>("domain");
    QTest::newRow("default domain") << QString::fromLatin1(SipAlg::SIP_DOMAIN_DEFAULT);
    // The domain goes into the INVITE, so this row shows that a letter outside ASCII does not make
    // the sent and the reported text differ.
    QTest::newRow("non-ASCII domain") << QStringLiteral("sip.zent\u00f6.example");
}

void TestSipAlg::honestServerSeesNoAlg()
{
    QFETCH(QString, domain);
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("sip")});
    QVERIFY(server.start("pelm-testserver: ready"));

    SipAlg test(QUuid::createUuid(), TEST_ADDRESS, QUuid::createUuid(), nullptr, domain);
    // QTest fails the test if an announced message never comes, so these lines also check the log.
    // The text must match character for character.
    QTest::ignoreMessage(QtDebugMsg, "INVITE has not beed altered.");
    QTest::ignoreMessage(QtDebugMsg, "200/OK has not beed altered.");
    const Outcome outcome = runToEnd(test, 3000);
    QVERIFY(outcome.success);
    const QJsonObject &data = outcome.data;
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    // The default of true makes a missing key fail as well, since only an explicit false passes.
    QCOMPARE(data.value("invite_altered").toBool(true), false);
    QCOMPARE(data.value("ok_altered").toBool(true), false);
    QVERIFY(data.value("original_invite").toString().startsWith("INVITE sip:pelm@"));
    QCOMPARE(data.value("received_invite").toString(), data.value("original_invite").toString());
    QVERIFY(data.value("received_200OK").toString().startsWith("SIP/2.0 200 OK"));
    // The original comes from the server's 102 report, the received one from the 200 OK itself.
    QCOMPARE(data.value("original_200OK").toString(), data.value("received_200OK").toString());
    QVERIFY(!data.contains("failure"));
    // The same INVITE over TCP, compared the same way.
    QVERIFY(data.value("tcp_original_invite").toString().contains("\r\nVia: SIP/2.0/TCP "));
    QCOMPARE(
        data.value("tcp_received_invite").toString(), data.value("tcp_original_invite").toString());
    QCOMPARE(data.value("tcp_invite_altered").toBool(true), false);
    QVERIFY(data.value("tcp_received_200OK").toString().startsWith("SIP/2.0 200 OK"));
    QCOMPARE(data.value("tcp_ok_altered").toBool(true), false);
    QVERIFY(!data.contains("tcp_failure"));
    // With all answers in, the run must end by itself before the standard limit.
    QVERIFY(outcome.elapsedMs < SipAlg::SIP_TIME_LIMIT_MS);
}

// Starts two runs before the event loop turns, so their exchanges with the same server overlap. A
// mixed-up report would show as an altered message or as a failure.
void TestSipAlg::twoAgentsOnOneAddress()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("sip")});
    QVERIFY(server.start("pelm-testserver: ready"));
    SipAlg first(QUuid::createUuid(), TEST_ADDRESS, QUuid::createUuid());
    SipAlg second(QUuid::createUuid(), TEST_ADDRESS, QUuid::createUuid());
    QSignalSpy firstDone(&first, &SipAlg::testFinished);
    QSignalSpy secondDone(&second, &SipAlg::testFinished);
    first.testSipAlg();
    second.testSipAlg();
    // Turns the event loop until both runs are done; one signal each is required, not at least
    // one.
    QTRY_VERIFY_WITH_TIMEOUT(firstDone.count() == 1 && secondDone.count() == 1, 8000);
    // Each gets its own reports, on both transports.
    for (const QSignalSpy *done : {&firstDone, &secondDone}) {
        // Arguments 2 and 3 are the report and the success flag, after test code and branch ID.
        const QJsonObject data = done->at(0).at(2).toJsonObject();
        QVERIFY(done->at(0).at(3).toBool());
        QVERIFY2(!data.contains("failure") && !data.contains("tcp_failure"),
            qPrintable(data.value("failure").toString() + data.value("tcp_failure").toString()));
        for (const char *key :
            {"invite_altered", "ok_altered", "tcp_invite_altered", "tcp_ok_altered"})
            QCOMPARE(data.value(key).toBool(true), false);
    }
}

void TestSipAlg::busyServerIsNoFinding()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("sip")});
    QVERIFY(server.start("pelm-testserver: ready"));
    // Other runs from this address hold every TCP place the server gives it.
    std::vector<std::unique_ptr<QTcpSocket>> held;
    for (int i = 0; i < 128; ++i) {
        // The list keeps the sockets open until the test ends. It is declared after the server and
        // therefore destroyed before it.
        held.push_back(std::make_unique<QTcpSocket>());
        held.back()->bind(QHostAddress(QHostAddress::LocalHost), 0);
        held.back()->connectToHost(TEST_ADDRESS, SipAlg::SIP_SERVER_PORT);
        QVERIFY(held.back()->waitForConnected(2000));
    }
    SipAlg test(QUuid::createUuid(), TEST_ADDRESS, QUuid::createUuid());
    const Outcome outcome = runToEnd(test, 8000);
    QVERIFY(outcome.success);
    const QJsonObject &data = outcome.data;
    // Being turned away on TCP is recorded as a reason, and the tcp_ findings are left out instead
    // of being set to false.
    QCOMPARE(data.value("tcp_failure").toString(), QStringLiteral("server_busy"));
    QVERIFY(!data.contains("tcp_invite_altered"));
    QVERIFY(!data.contains("tcp_ok_altered"));
    // The UDP run had its place and its finding.
    QVERIFY(!data.contains("failure"));
    QCOMPARE(data.value("invite_altered").toBool(true), false);
}

// `okStored` tells whether the client is expected to accept the 200 OK. An `expectedLog` that
// starts with ^ is used as a regular expression, any other as literal text.
void TestSipAlg::answersOfTheDouble_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("okStored");
    QTest::addColumn<QString>("expectedLog");
    QTest::addColumn<bool>("inviteAltered");
    QTest::addColumn<bool>("okAltered");
    // Why the run found nothing about the INVITE; empty when the server reported it.
    QTest::addColumn<QString>("failure");

    QTest::newRow("branch with one parameter after it")
        << int(SipDouble::OneParameter) << true << "200/OK has not beed altered." << false << false
        << "";
    // The padding alone takes more than 600 bytes, and the INVITE grows by a third in Base64.
    QTest::newRow("report longer than 1024 bytes")
        << int(SipDouble::LongReport) << true << "INVITE has not beed altered." << false << false
        << "";
    QTest::newRow("router rewrote the Via line")
        << int(SipDouble::RewriteVia) << true << "INVITE has been altered." << true << false << "";
    // The client does not accept this 200 OK. As the INVITE was reported, the run itself counts,
    // and the missing 200 OK is reported as altered.
    QTest::newRow("branch last on its line")
        << int(SipDouble::BranchLast) << false << "Could not find branch: field." << false << true
        << "";
    // The branch is the client's own here; the second parameter behind it is what makes the row
    // expect the message about a wrong ID.
    QTest::newRow("two parameters after the branch")
        << int(SipDouble::TwoParameters) << false << "^Received wrong branch ID\\." << false << true
        << "";
    // The pattern ends with the number that the double puts into the Via line, so the log must
    // name the foreign branch.
    QTest::newRow("another test's branch")
        << int(SipDouble::ForeignBranch) << false << "^Received wrong branch ID\\. 12345$" << false
        << true << "";
    // Without the server's report of the INVITE the run has found nothing about it: posted with
    // the reason, never as a rewritten INVITE.
    QTest::newRow("only the report of the INVITE lost")
        << int(SipDouble::NoRequestReport) << true << NO_REPORT.arg("partial") << false << false
        << "partial";
    // Even the OPTIONS stays unanswered, so the run can end only through its limit.
    QTest::newRow("no answer") << int(SipDouble::Silent) << false << NO_REPORT.arg("no_answer")
                               << false << false << "no_answer";
    QTest::newRow("closed port") << int(SipDouble::Closed) << false << NO_REPORT.arg("refused")
                                 << false << false << "refused";
    // A server without the proof step still gets the INVITE, a little later.
    QTest::newRow("server without the proof")
        << int(SipDouble::NoProof) << true << "INVITE has not beed altered." << false << false
        << "";
    // A refusal at the server's limits is no finding about the line either.
    QTest::newRow("server at its limits")
        << int(SipDouble::Busy) << false << NO_REPORT.arg("server_busy") << false << false
        << "server_busy";
}

void TestSipAlg::answersOfTheDouble()
{
    QFETCH(int, mode);
    QFETCH(bool, okStored);
    QFETCH(QString, expectedLog);
    QFETCH(bool, inviteAltered);
    QFETCH(bool, okAltered);
    QFETCH(QString, failure);

    // The braces matter: with parentheses, C++ would read this line as the declaration of a
    // function with a parameter called mode.
    SipDouble server {SipDouble::Mode(mode)};
    SipAlg test(QUuid::createUuid(), TEST_ADDRESS, QUuid::createUuid(), nullptr,
        QLatin1String(SipAlg::SIP_DOMAIN_DEFAULT), TIME_LIMIT_MS);
    QTest::ignoreMessage(QtDebugMsg,
        QRegularExpression(
            expectedLog.startsWith('^') ? expectedLog : QRegularExpression::escape(expectedLog)));
    // A refused datagram is also logged as a socket error, in addition to the message expected
    // above.
    if (mode == SipDouble::Closed)
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Socket Error "));
    const Outcome outcome = runToEnd(test, TIME_LIMIT_MS + 2000);
    QVERIFY(outcome.success);
    const QJsonObject &data = outcome.data;
    // A missing key reads as an empty string, so the rows with an empty reason also check that no
    // failure is reported.
    QCOMPARE(data.value("failure").toString(), failure);
    // Without the report there is no finding about the INVITE at all.
    QCOMPARE(data.contains("invite_altered"), failure.isEmpty());
    QCOMPARE(data.value("invite_altered").toBool(), inviteAltered);
    // Nor about a 200 OK that was not seen both ways.
    QCOMPARE(data.contains("ok_altered"), failure.isEmpty() || okStored);
    // A missing key reads as false here, so the check of its presence above is needed to tell "not
    // altered" from "no finding". The "partial" row has this key but no invite_altered.
    QCOMPARE(data.value("ok_altered").toBool(), okAltered);
    QCOMPARE(!data.value("received_200OK").toString().isEmpty(), okStored);
    // Nothing listens on TCP: that run reached nothing, and says so apart from the UDP run.
    QCOMPARE(data.value("tcp_failure").toString(), QStringLiteral("refused"));
    QVERIFY(!data.contains("tcp_invite_altered"));
    // After the refused proof the client must not send its INVITE at all.
    if (mode == SipDouble::Busy)
        QVERIFY(server.invite.isEmpty());
    // Rows with all three answers must end before the limit; rows that lack one, or whose 200 OK
    // is not accepted, must last for all of it. Closed, Busy and NoProof are not checked for time.
    if (okStored && mode != SipDouble::NoRequestReport && mode != SipDouble::NoProof) {
        // All three answers in: the run ends at once, not at its limit.
        QVERIFY(outcome.elapsedMs < TIME_LIMIT_MS);
        QVERIFY(!test.findChild<QTimer *>("limitTimer")->isActive());
    } else if (mode != SipDouble::Closed && mode != SipDouble::Busy && mode != SipDouble::NoProof) {
        // The limit is precise: a coarse timer may fire up to a twentieth early.
        QCOMPARE(test.findChild<QTimer *>("limitTimer")->timerType(), Qt::PreciseTimer);
        QVERIFY2(
            outcome.elapsedMs >= TIME_LIMIT_MS, qPrintable(QString::number(outcome.elapsedMs)));
    }
    if (mode == SipDouble::RewriteVia)
        QVERIFY(data.value("received_invite").toString().contains("Via: SIP/2.0/UDP 203.0.113.7:"));
}

// Compares the INVITE with its expected text line by line. The server never answers, so the INVITE
// seen here was sent without the address proof.
void TestSipAlg::inviteOnTheWire()
{
    SipDouble server(SipDouble::Silent);
    const QUuid testCode = QUuid::createUuid();
    const QUuid branchID = QUuid::createUuid();
    SipAlg test(testCode, TEST_ADDRESS, branchID, nullptr, QStringLiteral("sip.test.example"),
        TIME_LIMIT_MS);
    test.testSipAlg();
    // Waits for the INVITE and not merely for the first datagram, since an OPTIONS leaves this
    // field empty.
    QTRY_VERIFY(!server.invite.isEmpty());

    // The system chooses the client's address and port, so the expected text takes them from the
    // datagram that arrived.
    const QString local = server.sender.toString();
    const QString text = QString::fromLatin1(server.invite);
    QVERIFY(text.endsWith("\r\n"));
    // The first blank line parts headers from body; its four characters are skipped when the body
    // is cut out.
    const int split = text.indexOf("\r\n\r\n");
    QVERIFY(split > 0);
    const QStringList headers = text.left(split).split("\r\n");
    const QString body = text.mid(split + 4);
    // The numbers in Via and Call-ID are hashes with the fixed seed 0, so the test can work them
    // out again from the same IDs. Content-Length equals the character count because Latin-1 has
    // one character per byte.
    const QStringList expected = {
        QStringLiteral("INVITE sip:pelm@%1:5060 SIP/2.0").arg(TEST_ADDRESS.toString()),
        QStringLiteral("Via: SIP/2.0/UDP %1:%2;branch=z9hG4bK%3")
            .arg(local)
            .arg(server.senderPort)
            .arg(qHash(branchID, 0)),
        "Max-Forwards: 70",
        QStringLiteral("To: <sip:pels-sip-test@%1:5060>").arg(TEST_ADDRESS.toString()),
        "From: \"PELM\" <sip:pelm@sip.test.example>;tag=PeLmFr0MT4G",
        QStringLiteral("Call-ID: %1@%2").arg(qHash(testCode, 0)).arg(local),
        "CSeq: 1 INVITE",
        "Content-Type: application/sdp",
        QStringLiteral("Content-Length: %1").arg(body.size()),
    };
    // Compares whole lists, so an extra header or a changed order fails too.
    QCOMPARE(headers, expected);
    // A pattern, because the two numbers in the o= line are not known here. The address is escaped
    // so that its dots match only dots.
    const QRegularExpressionMatch sdp
        = QRegularExpression(QStringLiteral("^v=0\r\no=pelm-sip-test [0-9]+ [0-9]+ IN IP4 %1\r\n"
                                            "s=-\r\nc=IN IP4 %1\r\n"
                                            "m=audio 12345 RTP/AVP 8 0 3 101\r\n"
                                            "a=rtpmap:8 PCMA/8000\r\n$")
                                 .arg(QRegularExpression::escape(local)))
              .match(body);
    QVERIFY2(sdp.hasMatch(), qPrintable(body));

    // Without a configured domain the From line names the provider's default one.
    SipAlg plain(testCode, TEST_ADDRESS, branchID);
    // Calls the builder directly without a run; address and port are only filled into the text.
    QVERIFY(plain.buildSipInvite(server.sender, server.senderPort)
                .contains("From: \"PELM\" <sip:pelm@sip.zento.example>;tag=PeLmFr0MT4G\r\n"));
}

// kill() follows the start with no turn of the event loop in between, so the signal must come from
// within these calls. It carries both IDs, an empty report and a false flag.
void TestSipAlg::killFinishesAtOnceAndOnlyOnce()
{
    SipDouble server(SipDouble::Silent);
    const QUuid branchID = QUuid::createUuid();
    SipAlg test(QUuid::createUuid(), TEST_ADDRESS, branchID, nullptr,
        QLatin1String(SipAlg::SIP_DOMAIN_DEFAULT), TIME_LIMIT_MS);
    QSignalSpy finished(&test, &SipAlg::testFinished);
    test.testSipAlg();

    test.kill();
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toUuid(), test.testCode());
    QCOMPARE(finished.at(0).at(1).toUuid(), branchID);
    QVERIFY(finished.at(0).at(2).toJsonObject().isEmpty());
    QCOMPARE(finished.at(0).at(3).toBool(), false);
    // The limit does not end the killed run a second time.
    QVERIFY(!test.findChild<QTimer *>("limitTimer")->isActive());
    // Calls both handlers as if the UDP and the TCP run ended after the kill; neither may emit the
    // signal again. They are looked up by name, so renaming a slot means changing its string here.
    QMetaObject::invokeMethod(&test, "handleSipAlgTestFinished");
    QMetaObject::invokeMethod(&test, "handleSipAlgTcpFinished");
    QCOMPARE(finished.count(), 1);
}

// The sockets and timers need an event loop but no display, so an application without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestSipAlg)
#include "tst_sipalg.moc"
