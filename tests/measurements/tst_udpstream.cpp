/*
 * Checks the UDP stream measurement on loopback and the arithmetic behind its figures. The
 * end-to-end cases run UdpStream against a spawned server or against a socket in the test that
 * hands each datagram, with the session of its source port, to a script that decides the answers.
 * Both kinds of server use the same fixed port, so a case creates its own and releases it at the
 * end of its scope. The scripted server shares the thread with the measurement and answers only
 * while the event loop spins. The jitter and round trip cases feed UdpStreamInfo directly, with no
 * socket or clock involved.
 */
#include "udpstream.h"

#include "natbindingrequest.h"
#include "spawnedprogram.h"
#include "testrun.h"
#include "testsupport.h"

#include <QDateTime>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

namespace {

// A loopback address of this run's own, so that the service's fixed port is this run's alone.
const QHostAddress TEST_ADDRESS = TestSupport::freeLoopbackAddress(
    {{QAbstractSocket::UdpSocket, UdpStream::UDPSTREAM_SERVER_PORT}});
constexpr unsigned short IDENTIFIER = 1011;
// Stands for "no figure" in the data rows. It is unequal even to itself, so comparisons have to go
// through sameValue.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// One channel as the server sees it, told apart by the agent's source port.
struct Session
{
    // Place in the order in which channels were first heard, from 0; scripts use it to treat one
    // channel differently.
    int index = 0;
    quint16 port = 0;
    // Whatever is not a stream packet, such as the opening packets and echoes of the server's own
    // control packet.
    QList<QByteArray> controls;
    QList<QByteArray> stream;
    // Left to the scripts, which set it so that later datagrams do not trigger the report again.
    bool reported = false;
};

// A stream server in the test: every datagram of the agent goes to a script, told whether it
// opened the channel, which sends whatever packets the case needs; it keeps what the agent sent.
class StreamDouble : public QObject
{
public:
    using Script = std::function<void(StreamDouble &, Session &, bool opening)>;

    // The port is fixed because UdpStream takes an address but no port.
    explicit StreamDouble(Script script)
        : m_script(std::move(script))
    {
        QVERIFY(m_socket.bind(TEST_ADDRESS, UdpStream::UDPSTREAM_SERVER_PORT));
        connect(&m_socket, &QUdpSocket::readyRead, this, &StreamDouble::handleReadyRead);
    }

    // The handler holds a reference into this hash while the script runs, so a script must not
    // insert or remove sessions.
    QHash<quint16, Session> sessions;

    // Uses the address of the datagram read last together with the session's port. That suffices
    // because the agents of a case share one address, and it requires that something was received
    // first.
    void send(const Session &session, const QByteArray &datagram)
    {
        m_socket.writeDatagram(datagram, m_agent, session.port);
    }
    void send(const Session &session, const StreamPacket &packet)
    {
        send(session, packet.toByteArray());
    }

    // Stamped with the current time, so the downstream latency measured on loopback is close to
    // zero.
    static StreamPacket streamPacket(quint16 sequence)
    {
        StreamPacket p(StreamPacket::TYPE_STREAM, sequence);
        p.setServerTimestamp(QDateTime::currentMSecsSinceEpoch());
        return p;
    }
    // Jitter and latency go in as microseconds and come out of the result as milliseconds: 2000
    // becomes 2.0. The latency is signed, since two clocks that disagree can make it negative.
    static StreamPacket report(qint32 received, quint32 jitterUs, qint32 latencyUs)
    {
        StreamPacket p(StreamPacket::TYPE_REPORT, 0);
        p.setUpstreamReceived(received);
        p.setUpstreamJitterUs(jitterUs);
        p.setUpstreamLatencyUs(latencyUs);
        return p;
    }

private:
    void handleReadyRead()
    {
        while (m_socket.hasPendingDatagrams()) {
            quint16 port = 0;
            QByteArray datagram(int(m_socket.pendingDatagramSize()), '\0');
            m_socket.readDatagram(datagram.data(), datagram.size(), &m_agent, &port);
            // Has to be asked before the next line, because operator[] inserts an empty session
            // for an unknown port.
            const bool opening = !sessions.contains(port);
            Session &session = sessions[port];
            if (opening) {
                // The new session is already in the hash, so the first one gets 1 - 1 = 0.
                session.index = sessions.size() - 1;
                session.port = port;
            }
            if (StreamPacket::fromBytes(datagram).type() == StreamPacket::TYPE_STREAM)
                session.stream.append(datagram);
            else
                session.controls.append(datagram);
            // Called after the datagram is stored, so a script that compares stream.size() with
            // the packet count acts on the agent's last packet itself.
            m_script(*this, session, opening);
        }
    }

    Script m_script;
    QUdpSocket m_socket;
    QHostAddress m_agent;
};

using TestSupport::Outcome;

// There is no default timeout: each case has its own limit as the last constructor argument of
// UdpStream, and the timeout given here has to be longer.
Outcome runToEnd(UdpStream &test, int timeoutMs)
{
    return TestSupport::runToEnd(
        test, &UdpStream::testFinished, [&test] { return test.run(); }, timeoutMs);
}

using Packets = QVector<QPair<int, qint64>>;
// Per packet: sequence, arrival (µs after a start), server send time (ms after it).
using Arrivals = QVector<std::array<qint64, 3>>;

// Equal when both are NaN or when they differ by less than 1e-9. A NaN against a number fails,
// since a comparison with NaN is false.
bool sameValue(double actual, double expected)
{
    return (std::isnan(actual) && std::isnan(expected)) || std::abs(actual - expected) < 1e-9;
}

} // namespace

// Needed for the test data columns. The aliases also keep the commas of the template arguments out
// of the macros, which would take them for separators.
Q_DECLARE_METATYPE(Packets)
Q_DECLARE_METATYPE(Arrivals)

class TestUdpStream final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void againstServer_data();
    void againstServer();
    void twoAgentsOnOneAddress_data();
    void twoAgentsOnOneAddress();
    void serverNeverHeard_data();
    void serverNeverHeard();
    void busyServerRefusesAChannel();
    void intervalLines_data();
    void intervalLines();
    void packetsBuiltInTheTest();
    void roundTripRulesInTheResult_data();
    void roundTripRulesInTheResult();
    void downstreamJitter_data();
    void downstreamJitter();
    void interarrivalJitter_data();
    void interarrivalJitter();
    void roundTripOfAChannel_data();
    void roundTripOfAChannel();
    void channelCounts_data();
    void channelCounts();
};

void TestUdpStream::initTestCase()
{
    qRegisterMetaType<uint16_t>("uint16_t");
}

// The report interval is static and outlives a UdpStream. Qt Test calls this after each data row,
// even a failed one, so the 200 ms of intervalLines do not leak into the next case.
void TestUdpStream::cleanup()
{
    UdpStream::setReportIntervalMs(0);
}

void TestUdpStream::againstServer_data()
{
    QTest::addColumn<int>("channels");
    QTest::newRow("one channel") << 1;
    QTest::newRow("several channels") << 4;
}

void TestUdpStream::againstServer()
{
    QFETCH(int, channels);

    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("udpstream"), QStringLiteral("--udpstream-report-wait"),
            QStringLiteral("300")});
    QVERIFY(server.start("pelm-testserver: ready"));

    // A short stream: the server reports once the agent has been quiet for a while.
    constexpr int packets = 25;
    // The last two arguments are the packets per channel and the time limit in milliseconds. At 20
    // ms a packet the stream lasts about half a second.
    UdpStream test(
        QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, channels, nullptr, packets, 10000);
    const Outcome outcome = runToEnd(test, 12000);
    QVERIFY(outcome.success);
    // Ending before the limit means that the streams and the server's reports completed the run.
    QVERIFY2(outcome.elapsedMs < 10000, "the run waited for its limit");
    const QJsonObject &data = outcome.data;
    QCOMPARE(data.value("destination").toString(), TEST_ADDRESS.toString());
    QCOMPARE(data.value("channel_count").toInt(), channels);
    QCOMPARE(data.value("downstream_packet_loss_ratio").toDouble(), 0.0);
    QCOMPARE(data.value("upstream_packet_loss_ratio").toDouble(), 0.0);
    for (const char *key : {"downstream_jitter", "upstream_jitter", "rtt_avg",
             "downstream_jitter_rfc3550", "upstream_jitter_rfc3550", "send_lateness_p99"}) {
        QVERIFY2(data.contains(key), key);
        QVERIFY(data.value(key).toDouble() >= 0.0);
        QVERIFY(data.value(key).toDouble() < 20.0);
    }
    // Every packet of the agent left, none before it was due.
    const QVector<StreamSender::Departure> departures = test.departures();
    // Counted over all channels: four channels with 25 packets give 100 departures.
    QCOMPARE(departures.size(), channels * packets);
    for (const StreamSender::Departure &departure : departures)
        QVERIFY(departure.latenessNs >= 0);
}

void TestUdpStream::twoAgentsOnOneAddress_data()
{
    // Extra arguments for the server, appended to the common ones; empty keeps its defaults.
    QTest::addColumn<QStringList>("limits");
    QTest::addColumn<bool>("bothFit");
    QTest::newRow("default limits: both measure") << QStringList() << true;
    QTest::newRow("room for 20 of their 26 channels")
        << QStringList {QStringLiteral("--udpstream-max-per-address"), QStringLiteral("20")}
        << false;
}

void TestUdpStream::twoAgentsOnOneAddress()
{
    QFETCH(QStringList, limits);
    QFETCH(bool, bothFit);

    // Two computers behind one address, each running 13 channels at the same time.
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        QStringList {QStringLiteral("--listen"), TEST_ADDRESS.toString(), QStringLiteral("--only"),
            QStringLiteral("udpstream"), QStringLiteral("--udpstream-report-wait"),
            QStringLiteral("300")}
            + limits);
    QVERIFY(server.start("pelm-testserver: ready"));
    constexpr int packets = 25;
    UdpStream first(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 13, nullptr, packets, 10000);
    UdpStream second(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 13, nullptr, packets, 10000);
    QSignalSpy firstFinished(&first, &UdpStream::testFinished);
    QSignalSpy secondFinished(&second, &UdpStream::testFinished);
    // Both runs start before the event loop spins again, so their channels compete for the
    // server's places from the beginning.
    QVERIFY(first.run());
    QVERIFY(second.run());
    QTRY_VERIFY_WITH_TIMEOUT(firstFinished.size() == 1 && secondFinished.size() == 1, 12000);

    // Each run tells the truth about the line, or that the server was busy: never a lost
    // channel that the server refused.
    int busy = 0;
    for (const QSignalSpy *finished : {&firstFinished, &secondFinished}) {
        QVERIFY(finished->at(0).at(3).toBool());
        const QJsonObject data = finished->at(0).at(2).toJsonObject();
        // A refused run must post exactly these three values. Comparing the whole object rules out
        // that a loss figure slips in beside the reason.
        if (data.value("failure").toString() == QLatin1String("server_busy")) {
            ++busy;
            QCOMPARE(data,
                QJsonObject({{"destination", TEST_ADDRESS.toString()}, {"channel_count", 13},
                    {"failure", "server_busy"}}));
            continue;
        }
        QVERIFY2(!data.contains("failure"), qPrintable(data.value("failure").toString()));
        QCOMPARE(data.value("downstream_packet_loss_ratio").toDouble(), 0.0);
        QCOMPARE(data.value("upstream_packet_loss_ratio").toDouble(), 0.0);
        QVERIFY(data.contains("rtt_avg"));
    }
    // With 20 places for 26 channels, one run may get its 13 and the other fail, or both may fall
    // short as their openings interleave. One or two busy runs therefore both count as right.
    QCOMPARE(busy == 0, bothFit);
}

void TestUdpStream::serverNeverHeard_data()
{
    QTest::addColumn<bool>("listening");
    QTest::addColumn<QString>("failure");
    QTest::newRow("silent server") << true << "no_answer";
    QTest::newRow("closed port") << false << "refused";
}

void TestUdpStream::serverNeverHeard()
{
    QFETCH(bool, listening);
    QFETCH(QString, failure);

    // Stays null for the closed port: nothing is bound there, and the system refuses the
    // datagrams.
    std::unique_ptr<StreamDouble> server;
    if (listening)
        server = std::make_unique<StreamDouble>([](StreamDouble &, Session &, bool) {});
    // Waiting in vain ends at the limit of 600 ms, well inside the 3000 ms given to runToEnd.
    UdpStream test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 2, nullptr, 10, 600);
    const Outcome outcome = runToEnd(test, 3000);
    QVERIFY(outcome.success);
    // A server that was never reached lost no packets: no loss figures, and the reason.
    QCOMPARE(outcome.data,
        QJsonObject({{"destination", TEST_ADDRESS.toString()}, {"channel_count", 2},
            {"failure", failure}}));
    // Proves that the agent's datagrams did arrive, so "no_answer" describes a silent server and
    // not an agent that sent nothing.
    if (server)
        QVERIFY(!server->sessions.isEmpty());
}

void TestUdpStream::busyServerRefusesAChannel()
{
    // The second channel finds no place; the first one streams.
    StreamDouble server([](StreamDouble &double_, Session &session, bool opening) {
        // A channel's opening packet arrives three times; answering just the first keeps the
        // script from streaming or refusing repeatedly.
        if (!opening)
            return;
        if (session.index == 1) {
            double_.send(session, StreamPacket::busy());
            return;
        }
        for (int seq = 0; seq < 5; ++seq)
            double_.send(session, StreamDouble::streamPacket(quint16(seq)));
    });
    // 200 packets at 20 ms would take four seconds, so an end within two shows that the refusal
    // stopped the run.
    UdpStream test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 2, nullptr, 200, 5000);
    const Outcome outcome = runToEnd(test, 3000);
    QVERIFY(outcome.success);
    QVERIFY2(outcome.elapsedMs < 2000, "the run waited for its limit");
    // No figure about the line: the loss would be the server's refusal.
    QCOMPARE(outcome.data,
        QJsonObject({{"destination", TEST_ADDRESS.toString()}, {"channel_count", 2},
            {"failure", "server_busy"}}));
    // The channel that was accepted must stop sending too, not just the refused one.
    QVERIFY(!test.isSending());
}

void TestUdpStream::intervalLines_data()
{
    QTest::addColumn<int>("intervalMs");
    QTest::addColumn<bool>("answering");
    QTest::newRow("every 200 ms") << 200 << true;
    QTest::newRow("every 200 ms, silent server") << 200 << false;
    QTest::newRow("none asked") << 0 << true;
}

void TestUdpStream::intervalLines()
{
    QFETCH(int, intervalMs);
    QFETCH(bool, answering);

    // The server keeps one packet ahead of the agent's stream, loses two of its own on the way
    // and reports one of the agent's as lost.
    constexpr int packets = 30;
    // Shared by the calls of the script through its reference capture, so it is declared before
    // the server and outlives it. One counter is enough because this case has one channel.
    int streamed = 0;
    StreamDouble server([&](StreamDouble &double_, Session &session, bool opening) {
        if (!answering)
            return;
        // Sends one packet on opening and then one for each packet of the agent: after its fifth,
        // due is 6 and sequence 5 goes out. Repeated opening packets leave due at 1 and send
        // nothing.
        const int due = opening ? 1 : int(session.stream.size()) + 1;
        for (; streamed < due && streamed < packets; ++streamed) {
            // The counter moves on past 10 and 11, so the agent sees a gap of two and not a
            // shorter stream.
            if (streamed != 10 && streamed != 11)
                double_.send(session, StreamDouble::streamPacket(quint16(streamed)));
        }
        if (session.stream.size() == packets && !session.reported) {
            session.reported = true;
            double_.send(session, StreamDouble::report(packets - 1, 2000, 0));
        }
    });
    // Set before the run is created and started, as the interval belongs to the class and not to
    // one run.
    UdpStream::setReportIntervalMs(intervalMs);
    // Two packets never come: the run ends at its limit, between two interval lines.
    UdpStream test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 1, nullptr, packets, 1100);
    // Progress comes from one shared instance, so the loop below picks out the lines that carry
    // this run's test code.
    QSignalSpy progress(&TestProgress::instance(), &TestProgress::progress);
    const Outcome outcome = runToEnd(test, 3000);
    QVERIFY(outcome.success);
    QVERIFY(!test.findChild<QTimer *>("streamIntervalTimer")->isActive());
    QStringList lines;
    for (const QList<QVariant> &signal : qAsConst(progress)) {
        if (signal.at(0).toUuid() == test.testCode())
            lines.append(signal.at(1).toString());
    }
    const QJsonObject &data = outcome.data;
    if (answering) {
        // The lines leave the result as it is.
        const QStringList keys = data.keys();
        // Compared as sets, so a key that is missing or added by the interval lines fails,
        // whatever the order.
        QCOMPARE(QSet<QString>(keys.begin(), keys.end()),
            QSet<QString>(
                {"destination", "channel_count", "downstream_jitter", "downstream_jitter_rfc3550",
                    "upstream_jitter", "upstream_jitter_rfc3550", "send_lateness_p99", "rtt_avg",
                    "downstream_packet_loss_ratio", "upstream_packet_loss_ratio"}));
    } else {
        QCOMPARE(data.value("failure").toString(), QStringLiteral("no_answer"));
    }
    if (intervalMs == 0) {
        QVERIFY2(lines.isEmpty(), qPrintable(lines.join('\n')));
        return;
    }

    // Back to back from the start, and together they tell the whole stream.
    const QRegularExpression line(QStringLiteral(
        "^(\\d+\\.\\d\\d)-(\\d+\\.\\d\\d) s: down (\\d+) received, (\\d+) lost"
        "(, jitter so far \\(RFC 3550\\) \\d+\\.\\d{3} ms)?; up (\\d+) sent, upstream loss and "
        "jitter at the end$"));
    // takeLast() removes the summary, so just interval lines remain for the loop. Its figures are
    // 2 of 30 lost downstream, 6.67 %, and 1 of 30 upstream, 3.33 %.
    if (answering) {
        // The server's report of the agent's stream, once the stream is over.
        QCOMPARE(lines.takeLast(),
            QStringLiteral("whole stream: down 28 of 30 received (6.67 % lost), jitter (RFC 3550) "
                           "%1 ms; up 29 of 30 received by the server (3.33 % lost), jitter "
                           "(RFC 3550) 2.000 ms")
                .arg(data.value("downstream_jitter_rfc3550").toDouble(), 0, 'f', 3));
    }
    // The limit of 1100 ms holds five full intervals of 200 ms and a shorter last one, six at
    // most; the lower bound leaves room for a slow machine.
    QVERIFY2(lines.size() >= 3 && lines.size() <= 6, qPrintable(lines.join('\n')));
    // Compared as text: each line has to begin exactly where the one before ended, and the first
    // at zero.
    QString previousEnd = QStringLiteral("0.00");
    int received = 0;
    int lost = 0;
    int sent = 0;
    for (const QString &text : qAsConst(lines)) {
        // Groups 1 and 2 are start and end, 3 and 4 received and lost, 5 the optional jitter part
        // and 6 the packets sent.
        const QRegularExpressionMatch match = line.match(text);
        QVERIFY2(match.hasMatch(), qPrintable(text));
        QCOMPARE(match.captured(1), previousEnd);
        previousEnd = match.captured(2);
        received += match.captured(3).toInt();
        lost += match.captured(4).toInt();
        sent += match.captured(6).toInt();
        // A jitter figure once two packets have come.
        QCOMPARE(match.capturedLength(5) > 0, answering);
    }
    // The intervals must add up to the whole stream: 28 received, 2 lost and 30 sent, with nothing
    // counted twice or dropped at a boundary.
    QCOMPARE(received, answering ? packets - 2 : 0);
    QCOMPARE(lost, answering ? 2 : 0);
    QCOMPARE(sent, answering ? packets : 0);
}

void TestUdpStream::packetsBuiltInTheTest()
{
    // The sequence 7 and the stray byte at 100 differ from what an agent would build itself, so
    // the check below can tell a true echo from a fresh control packet.
    StreamPacket control(StreamPacket::TYPE_CONTROL, 7);
    control.data()[100] = 'x';
    const QByteArray controlBytes = control.toByteArray();

    StreamDouble server([&](StreamDouble &double_, Session &session, bool opening) {
        if (!opening)
            return;
        // The first channel gets the faults: 198 distinct packets, then a repeat and three
        // datagrams that must not count. Its report claims 199 of 200.
        if (session.index == 0) {
            double_.send(session, control);
            for (int seq = 0; seq < 200; ++seq) {
                if (seq != 50 && seq != 51)
                    double_.send(session, StreamDouble::streamPacket(quint16(seq)));
            }
            double_.send(session, StreamDouble::streamPacket(10)); // a repeat counts once
            double_.send(session, QByteArray(171, '\0'));
            // Carries sequence 50, one of the two left out. If the wrong magic were overlooked it
            // would fill the gap, and the loss would be 1 / 400 instead of 2 / 400.
            StreamPacket foreign = StreamDouble::streamPacket(50);
            foreign.setMagic(NatBindingRequest::NAT_MESSAGE_TYPE);
            double_.send(session, foreign);
            double_.send(session, StreamPacket(33, 0));
            double_.send(session, StreamDouble::report(199, 2000, 0));
        } else {
            for (int seq = 0; seq < 200; ++seq)
                double_.send(session, StreamDouble::streamPacket(quint16(seq)));
            // 4 ms over 200 packets against 2 ms over 199 on the other channel: the weighted mean
            // is 1198 / 399, about 3.0025, where a plain mean would be 3.
            double_.send(session, StreamDouble::report(200, 4000, 0));
        }
    });

    QTest::ignoreMessage(QtDebugMsg, "Error: Wrong size datagram received. 171");
    QTest::ignoreMessage(QtDebugMsg, "UNKNOWN REPORT TYPE");
    // Wall clock before and after the run, between which the send times in the agent's packets
    // have to lie.
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    UdpStream test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 2, nullptr, 200, 800);
    const Outcome outcome = runToEnd(test, 3000);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    QVERIFY(outcome.success);
    // The first channel misses two packets: the run waits for its limit (a single-shot timer,
    // which may fire a little early).
    QVERIFY(outcome.elapsedMs >= 720);

    const QJsonObject &data = outcome.data;
    QCOMPARE(data.value("channel_count").toInt(), 2);
    // (200 - 198 + 200 - 200) / (2 x 200) and (200 - 199 + 200 - 200) / (2 x 200)
    QCOMPARE(data.value("downstream_packet_loss_ratio").toDouble(), double(0.005f));
    // The expected ratios are float constants widened to double, because the result is rounded to
    // float on its way.
    QCOMPARE(data.value("upstream_packet_loss_ratio").toDouble(), double(0.0025f));
    // Weighted by what the server received on each channel.
    QCOMPARE(
        data.value("upstream_jitter").toDouble(), double(float((2.0 * 199 + 4.0 * 200) / 399)));
    QVERIFY(data.contains("downstream_jitter"));

    // Each channel sends from a port of its own, so two channels make two sessions.
    QCOMPARE(server.sessions.size(), 2);
    for (const Session &session : qAsConst(server.sessions)) {
        // The opening control packet, three times: magic, sequence 0, type 31, zeros.
        QByteArray opening(StreamPacket::STREAM_PACKET_SIZE, '\0');
        // The other bytes stay zero, including the sequence in bytes 2 and 3; the type is
        // little-endian, so 31 goes into byte 4.
        opening[0] = 0x22;
        opening[1] = 0x22;
        opening[4] = 31;
        // And the server's control packet echoed unchanged, three times, on the first channel.
        QCOMPARE(session.controls.count(opening), 3);
        QCOMPARE(session.controls.count(controlBytes), session.index == 0 ? 3 : 0);
        QCOMPARE(session.controls.size(), session.index == 0 ? 6 : 3);

        // The agent's stream started with the server's and keeps its 20 ms pace.
        QVERIFY(session.stream.size() >= 30);
        QVERIFY(session.stream.size() <= outcome.elapsedMs / 20 + 1);
        for (int i = 0; i < session.stream.size(); ++i) {
            const QByteArray &bytes = session.stream.at(i);
            QCOMPARE(bytes.size(), StreamPacket::STREAM_PACKET_SIZE);
            // Magic, then the sequence with its low byte first, then type 30 as 1e 00. The
            // sequence has to match the order of arrival.
            QCOMPARE(bytes.left(6),
                QByteArray::fromHex("2222") + char(i & 0xff) + char(i >> 8)
                    + QByteArray::fromHex("1e00"));
            const qint64 sentMs = StreamPacket::fromBytes(bytes).clientTimestamp();
            QVERIFY(sentMs >= start && sentMs <= end);
            // Blanks the six header bytes and the eight bytes of the send time at offset 38;
            // whatever remains must be zero.
            QByteArray rest = bytes;
            rest.replace(0, 6, QByteArray(6, '\0'));
            rest.replace(38, 8, QByteArray(8, '\0'));
            QCOMPARE(rest, QByteArray(StreamPacket::STREAM_PACKET_SIZE, '\0'));
        }
    }
}

void TestUdpStream::roundTripRulesInTheResult_data()
{
    QTest::addColumn<qint32>("upstreamLatencyUs");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<bool>("reported");

    // A downstream latency of zero to one millisecond is added to the reported -5 ms, so the
    // warning may show a value from -5 to just above -4. The pattern allows either digit and a
    // fraction.
    QTest::newRow("-5 ms is set to zero")
        << -5000
        << "^Average latency measurement has been set to zero because -[45](\\.[0-9]+)?ms is "
           "invalid, but within an acceptable tolerance window\\.$"
        << true;
    QTest::newRow("-15 ms is discarded") << -15000
                                         << "^Average latency measurement discarded because "
                                            "-1[45](\\.[0-9]+)?ms is an invalid value\\.$"
                                         << false;
}

void TestUdpStream::roundTripRulesInTheResult()
{
    QFETCH(qint32, upstreamLatencyUs);
    QFETCH(QString, warning);
    QFETCH(bool, reported);

    // Downstream packets arrive within a millisecond of their server time, so the round trip
    // is the reported upstream latency plus at most one.
    constexpr int packets = 5;
    StreamDouble server([&](StreamDouble &double_, Session &session, bool opening) {
        // The whole downstream goes out at once, so the end of the run depends on the agent's five
        // packets and the report.
        if (opening) {
            for (int seq = 0; seq < packets; ++seq)
                double_.send(session, StreamDouble::streamPacket(quint16(seq)));
        } else if (session.stream.size() == packets && !session.reported) {
            // The report follows the agent's last packet, as the real server's does.
            session.reported = true;
            for (int copy = 0; copy < 3; ++copy)
                double_.send(session, StreamDouble::report(packets, 1000, upstreamLatencyUs));
        }
    });
    // The case fails if this warning is not logged, so it checks the rule as well as the figure.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    UdpStream test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, 1, nullptr, packets, 5000);
    // A spy instead of runToEnd, because the case goes on watching for a second finish after the
    // first.
    QSignalSpy finished(&test, &UdpStream::testFinished);
    QVERIFY(test.run());
    QVERIFY(finished.wait(3000));
    const QJsonObject data = finished.at(0).at(2).toJsonObject();
    // A discarded round trip leaves its key out, while a tolerated one is posted as zero. The
    // jitter and loss figures below hold in both rows.
    QCOMPARE(data.contains("rtt_avg"), reported);
    if (reported)
        QCOMPARE(data.value("rtt_avg").toDouble(), 0.0);
    QCOMPARE(data.value("upstream_jitter").toDouble(), 1.0);
    QCOMPARE(data.value("upstream_packet_loss_ratio").toDouble(), 0.0);
    QCOMPARE(data.value("downstream_packet_loss_ratio").toDouble(), 0.0);
    // Completed by a report that came three times: the run still ends once.
    QVERIFY(!finished.wait(200));
    // The run ended before its 5000 ms limit, so the timer has to be stopped or it would fire into
    // a finished run.
    QVERIFY(!test.findChild<QTimer *>("limitTimer")->isActive());
    QCOMPARE(test.findChild<QTimer *>("limitTimer")->timerType(), Qt::PreciseTimer);
    QVERIFY(!test.isSending());
}

void TestUdpStream::downstreamJitter_data()
{
    // Pairs of sequence and arrival in milliseconds. The expected jitter is the sample deviation
    // of the arrival steps, each divided by its step in sequence.
    QTest::addColumn<Packets>("packets");
    QTest::addColumn<int>("received");
    QTest::addColumn<double>("jitter");

    QTest::newRow("steady 20 ms") << Packets {{0, 0}, {1, 20}, {2, 40}, {3, 60}, {4, 80}} << 5
                                  << 0.0;
    // From 2 to 4 the 40 ms are shared by two steps, 20 ms each, so the gap adds no jitter.
    QTest::newRow("one missing, 40 ms across the gap")
        << Packets {{0, 0}, {1, 20}, {2, 40}, {4, 80}, {5, 100}} << 5 << 0.0;
    // 62 ms over three steps give 20 in whole numbers, not 20.67, which matches the next step of
    // 20.
    QTest::newRow("steps truncated per sequence step")
        << Packets {{0, 0}, {3, 62}, {4, 82}} << 3 << 0.0;
    // The steps 15, 25, 15 and 25 lie 5 ms from their mean of 20: the squares add up to 100,
    // divided by 4 - 1.
    QTest::newRow("alternating 15 and 25 ms")
        << Packets {{0, 0}, {1, 15}, {2, 40}, {3, 55}, {4, 80}} << 5 << std::sqrt(100.0 / 3);
    // Packet 1 counts at 25 ms, so the steps are 25 and 15 and the squares add up to 50, divided
    // by 2 - 1. With the earlier arrival the result would be zero.
    QTest::newRow("a repeat replaces the earlier arrival")
        << Packets {{0, 0}, {1, 20}, {1, 25}, {2, 40}} << 3 << std::sqrt(50.0);
    QTest::newRow("out of order, sorted by sequence")
        << Packets {{2, 40}, {0, 0}, {1, 20}} << 3 << 0.0;
    // One difference leaves a divisor of 1 - 1 = 0, so there is no figure, as opposed to a jitter
    // of zero.
    QTest::newRow("two packets give one difference")
        << Packets {{0, 0}, {1, 20}} << 2 << NOT_A_NUMBER;
    QTest::newRow("nothing received") << Packets {} << 0 << NOT_A_NUMBER;
}

void TestUdpStream::downstreamJitter()
{
    QFETCH(Packets, packets);
    QFETCH(int, received);
    QFETCH(double, jitter);

    UdpStreamInfo channel;
    // The server time is the same for each packet, which leaves sequence and arrival to decide
    // this jitter. The base is a realistic epoch time in milliseconds, too large for 32 bits.
    for (const auto &packet : packets)
        channel.logPacket(packet.first, 1700000000000 + packet.second, 1700000000000);
    QCOMPARE(channel.receivedCount(), received);
    QVERIFY2(sameValue(channel.downstreamJitter(), jitter),
        qPrintable(QString::number(channel.downstreamJitter())));
}

void TestUdpStream::interarrivalJitter_data()
{
    // Arrivals are in microseconds, the expected jitter in milliseconds. For the packet 5 ms late
    // the figure rises to 5000 / 16 = 312.5 µs and, on the way back, by 4687.5 / 16 to about 605.5
    // µs.
    QTest::addColumn<Arrivals>("packets");
    QTest::addColumn<double>("jitter");

    QTest::newRow("steady 20 ms") << Arrivals {{0, 0, 0}, {1, 20000, 20}, {2, 40000, 40}} << 0.0;
    // The hour is part of every transit time and cancels out in the differences, so the two clocks
    // need not agree.
    QTest::newRow("clocks an hour apart")
        << Arrivals {{0, 3600000000, 0}, {1, 3600020000, 20}, {2, 3600040000, 40}} << 0.0;
    // Transits 0, 0, 5 and 0 ms: the third moves by 5 ms, the fourth back; each difference
    // adds a sixteenth of its distance to the running figure.
    QTest::newRow("one packet 5 ms late") << Arrivals {{0, 0, 0}, {1, 20000, 20}, {2, 45000, 40},
        {3, 60000, 60}} << (312.5 + (5000 - 312.5) / 16) / 1000;
    // Packet 2 is compared with packet 0: both have the same transit time, although 40 ms lie
    // between them.
    QTest::newRow("a lost packet is no difference")
        << Arrivals {{0, 0, 0}, {2, 40000, 40}, {3, 60000, 60}} << 0.0;
    // The first arrival stands, unlike in downstreamJitter: the repeat has a transit of 10 ms and
    // would otherwise raise the figure.
    QTest::newRow("a repeat counts once")
        << Arrivals {{0, 0, 0}, {1, 20000, 20}, {1, 30000, 20}, {2, 40000, 40}} << 0.0;
    QTest::newRow("one packet") << Arrivals {{0, 0, 0}} << NOT_A_NUMBER;
}

void TestUdpStream::interarrivalJitter()
{
    QFETCH(Arrivals, packets);
    QFETCH(double, jitter);

    constexpr qint64 startMs = 1700000000000;
    UdpStreamInfo channel;
    for (const auto &packet : packets) {
        // Both calls describe the same arrival, here in microseconds and below cut to whole
        // milliseconds.
        channel.logArrival(int(packet[0]), startMs * 1000 + packet[1], startMs + packet[2]);
        channel.logPacket(int(packet[0]), startMs + packet[1] / 1000, startMs + packet[2]);
    }
    QVERIFY2(sameValue(channel.interarrivalJitter(), jitter),
        qPrintable(QString::number(channel.interarrivalJitter())));
}

void TestUdpStream::roundTripOfAChannel_data()
{
    QTest::addColumn<QList<qint64>>("downstreamLatencies");
    QTest::addColumn<double>("upstreamLatency");
    QTest::addColumn<double>("roundTrip");
    QTest::addColumn<QString>("warning");

    // The latencies average 12 ms, and 12 + 5.5 gives 17.5.
    QTest::newRow("mean latency plus upstream")
        << QList<qint64> {10, 12, 14} << 5.5 << 17.5 << QString();
    QTest::newRow("-5 ms is set to zero")
        << QList<qint64> {-10} << 5.0 << 0.0
        << "Average latency measurement has been set to zero because -5ms is invalid, but "
           "within an acceptable tolerance window.";
    // The edge of the tolerance: -10 + 0 is exactly -10, which is still raised to zero.
    QTest::newRow("-10 ms is still tolerated")
        << QList<qint64> {-10} << 0.0 << 0.0
        << "Average latency measurement has been set to zero because -10ms is invalid, but "
           "within an acceptable tolerance window.";
    // -20 + 5 is beyond the tolerance and gives no figure at all, not a zero.
    QTest::newRow("-15 ms is discarded")
        << QList<qint64> {-20} << 5.0 << NOT_A_NUMBER
        << "Average latency measurement discarded because -15ms is an invalid value.";
    QTest::newRow("no report yet")
        << QList<qint64> {10} << NOT_A_NUMBER << NOT_A_NUMBER << QString();
    QTest::newRow("nothing received") << QList<qint64> {} << 5.0 << NOT_A_NUMBER << QString();
}

void TestUdpStream::roundTripOfAChannel()
{
    QFETCH(QList<qint64>, downstreamLatencies);
    QFETCH(double, upstreamLatency);
    QFETCH(double, roundTrip);
    QFETCH(QString, warning);

    UdpStreamInfo channel;
    for (int i = 0; i < downstreamLatencies.size(); ++i)
        channel.logPacket(i, 1700000000000 + downstreamLatencies.at(i), 1700000000000);
    // NaN in the row means that no report came, so none is recorded. The received count and the
    // jitter passed here do not enter the round trip.
    if (!std::isnan(upstreamLatency))
        channel.recordReport(1000, 1.0, upstreamLatency);
    if (!warning.isEmpty())
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    QVERIFY2(sameValue(channel.averageRoundTripTime(), roundTrip),
        qPrintable(QString::number(channel.averageRoundTripTime())));
}

void TestUdpStream::channelCounts_data()
{
    QTest::addColumn<int>("channels");
    QTest::addColumn<bool>("accepted");

    // Both edges are tested from either side: 0 and 26 are refused, 1 and 25 run.
    QTest::newRow("none") << 0 << false;
    QTest::newRow("one") << 1 << true;
    QTest::newRow("25") << 25 << true;
    QTest::newRow("26") << 26 << false;
}

void TestUdpStream::channelCounts()
{
    QFETCH(int, channels);
    QFETCH(bool, accepted);

    // Answers nothing, so the channels stay open until the kill and can be counted by their source
    // ports.
    StreamDouble server([](StreamDouble &, Session &, bool) {});
    UdpStream test(QUuid::createUuid(), TEST_ADDRESS, IDENTIFIER, channels);
    QSignalSpy finished(&test, &UdpStream::testFinished);
    if (!accepted)
        QTest::ignoreMessage(QtDebugMsg, "Maximum channels: 25");
    // A refused count shows in the return value alone: testFinished is not emitted, so a caller
    // must not wait for it.
    QCOMPARE(test.run(), accepted);
    if (!accepted) {
        QCOMPARE(finished.count(), 0);
        return;
    }
    // Waits until a datagram of each channel has arrived, which also means that the kill meets a
    // running measurement.
    QTRY_COMPARE(server.sessions.size(), channels);

    test.kill();
    // Read straight after the call, so kill() has to report the end before it returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.at(0).at(0).toUuid(), test.testCode());
    QCOMPARE(finished.at(0).at(1).value<uint16_t>(), uint16_t(IDENTIFIER));
    QVERIFY(finished.at(0).at(2).toJsonObject().isEmpty());
    QCOMPARE(finished.at(0).at(3).toBool(), false);
    QVERIFY(!test.findChild<QTimer *>("limitTimer")->isActive());
    QVERIFY(!test.isSending());
    // A late finish, as a timer or a last packet could cause, must not report the run a second
    // time.
    QMetaObject::invokeMethod(&test, "handleUDPStreamFinished");
    QCOMPARE(finished.count(), 1);
}

QTEST_GUILESS_MAIN(TestUdpStream)
#include "tst_udpstream.moc"
