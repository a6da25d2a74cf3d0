/*
 * Tests the udpstream service of the test server by playing its client over real UDP sockets. A
 * session opens with a control packet that the server answers with one of its own; once the client
 * has echoed that, the server streams numbered packets, and in the end it reports count, jitter
 * and latency of what the client sent back. exchange() plays a whole session and records it, while
 * openSession() does the handshake alone for tests that look only at pacing, limits or refusals.
 * Times are compared between client and server, which works because both read the clock of the
 * same machine.
 */
#include "streampacket.h"
#include "testserverprocess.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QSet>
#include <QUdpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <vector>

namespace {
// The server's address. The clients bind to other loopback addresses, which the limits per address
// and per network tell apart.
const QString ADDRESS = QStringLiteral("127.0.0.74");

// A full-size stream packet as bytes. Control packets and reports are sent with the client time
// left at 0; the streaming tests fill it in, since jitter and latency are worked out from it.
QByteArray packet(quint16 type, quint16 sequence = 0, qint64 clientSentMs = 0)
{
    StreamPacket packet(type, sequence);
    packet.setClientTimestamp(clientSentMs);
    return packet.toByteArray();
}

quint16 typeOf(const QByteArray &datagram)
{
    return StreamPacket::fromBytes(datagram).type();
}

// One report as received. The figures are in microseconds, but atMs is in milliseconds on the
// clock of exchange(), the same as arrivalMs and lastSentMs, so these can be subtracted from each
// other.
struct Report
{
    qint32 count;
    quint32 jitterUs;
    qint32 latencyUs;
    qint64 atMs;
};

// What a client of one session saw: the server's stream and its reports.
struct Exchange
{
    QList<quint16> sequences;
    QList<qint64> arrivalMs;
    QList<Report> reports;
    // Starts true and can only turn false: one bad packet spoils the whole exchange.
    bool fieldsOk = true;
    // Time of the last answer to a stream packet. Echoes of control packets do not move it, so the
    // delay of a report can be measured from it.
    qint64 lastSentMs = 0;
};

// Opens a session as the agent does: the opening, then the echo of the server's control packet
// (its cookie). False when the server sent no control packet.
bool openSession(QUdpSocket &socket, const QHostAddress &server, quint16 port)
{
    // True means only that the echo was sent, not that the session was accepted. Callers that need
    // a running session go on to wait for a stream packet.
    socket.writeDatagram(packet(StreamPacket::TYPE_CONTROL), server, port);
    QByteArray control;
    if (!receiveDatagram(socket, &control, 500)
        || control.size() != StreamPacket::STREAM_PACKET_SIZE
        || typeOf(control) != StreamPacket::TYPE_CONTROL)
        return false;
    // Sent back byte for byte, as the cookie must return unchanged.
    socket.writeDatagram(control, server, port);
    return true;
}

// Plays a client: opens the session (echoing control packets, as the agent does), and for each
// stream packet of the server hands answerFor(sequence) to the server, until reportsWanted reports
// have come or nothing arrives for quietMs.
Exchange exchange(QUdpSocket &socket, const QHostAddress &server, quint16 port,
    const std::function<QList<QByteArray>(int)> &answerFor, int reportsWanted, int quietMs = 1000)
{
    QElapsedTimer clock;
    clock.start();
    Exchange seen;
    // Three openings, and below three echoes of each control packet. All these copies must lead to
    // a single session, which the tests see from a sequence that runs from 0 without a restart.
    for (int copy = 0; copy < 3; ++copy)
        socket.writeDatagram(packet(StreamPacket::TYPE_CONTROL), server, port);
    QByteArray datagram;
    // quietMs has to be longer than the server waits before it reports, or the loop would give up
    // first: the default of 1000 covers the 300 ms set in reportsWhatArrivedAfterTheWait().
    while (seen.reports.size() < reportsWanted && receiveDatagram(socket, &datagram, quietMs)) {
        // Taken after the datagram arrived, so on one machine the server's send time cannot lie
        // later than this.
        const qint64 nowMs = QDateTime::currentMSecsSinceEpoch();
        const StreamPacket received = StreamPacket::fromBytes(datagram);
        if (datagram.size() != StreamPacket::STREAM_PACKET_SIZE
            || received.magic() != StreamPacket::STREAM_MAGIC) {
            // Noted and skipped, so that the exchange runs on and the test fails on its checks
            // instead of on a timeout.
            seen.fieldsOk = false;
            continue;
        }
        const quint16 type = received.type();
        if (type == StreamPacket::TYPE_CONTROL) {
            for (int copy = 0; copy < 3; ++copy)
                socket.writeDatagram(datagram, server, port);
            continue;
        }
        if (type == StreamPacket::TYPE_REPORT) {
            seen.reports.append({received.upstreamReceived(), received.upstreamJitterUs(),
                received.upstreamLatencyUs(), clock.elapsed()});
            continue;
        }
        const qint64 serverSentMs = received.serverTimestamp();
        // A send time in the future or more than 200 ms old is wrong. The packet is still recorded
        // and answered, only the flag tells.
        if (type != StreamPacket::TYPE_STREAM || serverSentMs > nowMs || serverSentMs < nowMs - 200)
            seen.fieldsOk = false;
        seen.sequences.append(received.sequence());
        seen.arrivalMs.append(clock.elapsed());
        // The list may be empty, which plays a lost packet, or hold several datagrams, which plays
        // duplicates.
        for (const QByteArray &answer : answerFor(received.sequence())) {
            socket.writeDatagram(answer, server, port);
            seen.lastSentMs = clock.elapsed();
        }
    }
    return seen;
}
} // namespace

// Every test starts its own server, so limits and sessions of one cannot affect another.
class TestUdpStreamService final : public QObject
{
    Q_OBJECT

private slots:
    void streamsCountsAndReports();
    void reportsWhatArrivedAfterTheWait();
    void pacesAtTwentyMilliseconds();
    void ignoresWhatOpenedNoSession_data();
    void ignoresWhatOpenedNoSession();
    void boundsAndEndsSessions();
    void refusesWithAShortAnswer_data();
    void refusesWithAShortAnswer();
};

void TestUdpStreamService::streamsCountsAndReports()
{
    // At 1 ms between packets the stream of 1000 lasts about a second.
    TestServerProcess server(ADDRESS, {QStringLiteral("udpstream")},
        {QStringLiteral("--udpstream-interval"), QStringLiteral("1")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));

    // The client's packets take alternately no time and 10 ms longer (by their send time): every
    // transit differs from the previous one by 10 ms, which is the jitter of RFC 3550 once it
    // has settled, and the mean latency is half of that.
    const auto answer = [](int sequence) {
        // Odd packets claim to have left 10 ms earlier than they did. Packet 4 seems to take 0 ms,
        // packet 5 takes 10, packet 6 again 0.
        const qint64 sentMs = QDateTime::currentMSecsSinceEpoch() - (sequence % 2 ? 10 : 0);
        return QList<QByteArray> {packet(StreamPacket::TYPE_STREAM, quint16(sequence), sentMs)};
    };
    const Exchange seen = exchange(socket, server.address(), server.port("udpstream"), answer, 3);
    QVERIFY(seen.fieldsOk);
    QCOMPARE(seen.sequences.size(), 1000);
    // Exact order with no gap and no repeat, which also shows that the spare openings and echoes
    // did not restart the stream.
    for (int i = 0; i < 1000; ++i)
        QCOMPARE(seen.sequences.at(i), quint16(i));
    // From first to last there are 999 intervals of 1 ms. The limit of 900 leaves some slack but
    // fails a server that sends in bursts.
    QVERIFY2(seen.arrivalMs.last() - seen.arrivalMs.first() >= 900,
        qPrintable(QString::number(seen.arrivalMs.last() - seen.arrivalMs.first())));

    // The 1000th packet of the client brings the report at once, three times.
    QCOMPARE(seen.reports.size(), 3);
    // All three copies must carry the same kind of result. The ideal values are 10000 us of jitter
    // and 5000 us of latency, the mean of 0 and 10 ms; the ranges allow for scheduling.
    for (const Report &report : seen.reports) {
        QCOMPARE(report.count, 1000);
        QVERIFY2(report.jitterUs >= 8500 && report.jitterUs <= 11500,
            qPrintable(QString::number(report.jitterUs)));
        QVERIFY2(report.latencyUs >= 4000 && report.latencyUs <= 7000,
            qPrintable(QString::number(report.latencyUs)));
    }
    // With all 1000 packets in, the server has nothing left to wait for.
    QVERIFY(seen.reports.first().atMs - seen.lastSentMs < 200);
    // The copies are spread over time, so that one short disturbance does not lose them all.
    QVERIFY(seen.reports.at(2).atMs - seen.reports.at(0).atMs >= 35);

    // Another opening from the same port after the stream starts a new session.
    QVERIFY(openSession(socket, server.address(), server.port("udpstream")));
    QByteArray first;
    QVERIFY(receiveDatagram(socket, &first));
    QCOMPARE(typeOf(first), StreamPacket::TYPE_STREAM);
    QCOMPARE(StreamPacket::fromBytes(first).sequence(), quint16(0));
}

void TestUdpStreamService::reportsWhatArrivedAfterTheWait()
{
    // The wait is set to 300 ms, so that it can be told from the immediate report of a complete
    // stream and still ends within the quiet time of exchange().
    TestServerProcess server(ADDRESS, {QStringLiteral("udpstream")},
        {QStringLiteral("--udpstream-interval"), QStringLiteral("1"),
            QStringLiteral("--udpstream-report-wait"), QStringLiteral("300")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));

    // Ten packets lost (100 to 109), and packet 5 arriving three times: 990 distinct.
    const auto answer = [](int sequence) {
        QList<QByteArray> datagrams;
        const QByteArray own = packet(
            StreamPacket::TYPE_STREAM, quint16(sequence), QDateTime::currentMSecsSinceEpoch());
        // Leaves out 100 to 109, so the count can never reach 1000 and the report has to come from
        // the wait running out.
        if (sequence < 100 || sequence >= 110)
            datagrams.append(own);
        if (sequence == 5)
            datagrams << own << own;
        return datagrams;
    };
    const Exchange seen = exchange(socket, server.address(), server.port("udpstream"), answer, 3);
    QCOMPARE(seen.reports.size(), 3);
    // 1000 sent, less 10 lost, makes 990. Counting the two extra copies of packet 5 would give
    // 992.
    QCOMPARE(seen.reports.first().count, 990);
    const qint64 wait = seen.reports.first().atMs - seen.lastSentMs;
    // Measured from the client's last packet: a little under 300 is accepted because the two
    // processes do not measure from the same instant.
    QVERIFY2(wait >= 280 && wait < 700, qPrintable(QString::number(wait)));
    // The send times are true here, so neither the gap of ten packets nor the duplicates may show
    // up as jitter.
    QVERIFY2(seen.reports.first().jitterUs < 2000,
        qPrintable(QString::number(seen.reports.first().jitterUs)));
}

void TestUdpStreamService::pacesAtTwentyMilliseconds()
{
    // No interval is given, so this measures the pace the server has by default.
    TestServerProcess server(ADDRESS, {QStringLiteral("udpstream")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(openSession(socket, server.address(), server.port("udpstream")));

    QElapsedTimer clock;
    QList<qint64> arrivalMs;
    QByteArray datagram;
    while (arrivalMs.size() < 26 && receiveDatagram(socket, &datagram, 500)) {
        // The clock starts with the first packet, which makes its arrival 0 and leaves the
        // handshake out of the measure.
        if (!clock.isValid())
            clock.start();
        arrivalMs.append(clock.elapsed());
    }
    QCOMPARE(arrivalMs.size(), 26);
    // 25 intervals of 20 ms, each on time: no burst, no drift.
    QVERIFY2(qAbs(arrivalMs.last() - 500) <= 15, qPrintable(QString::number(arrivalMs.last())));
    // A late packet may be followed by a shorter gap, as when the server keeps to its schedule,
    // but gaps under 5 ms would mean that it sends several at once to catch up.
    for (int i = 1; i < arrivalMs.size(); ++i)
        QVERIFY2(arrivalMs.at(i) - arrivalMs.at(i - 1) >= 5, qPrintable(QString::number(i)));
}

// Each row spoils one thing: the type, the magic, or the size by one byte either way. The control
// packets among them would otherwise be valid openings.
void TestUdpStreamService::ignoresWhatOpenedNoSession_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::newRow("stream packet first") << packet(StreamPacket::TYPE_STREAM, 0, 1);
    QTest::newRow("report") << packet(StreamPacket::TYPE_REPORT);
    QTest::newRow("wrong magic")
        << QByteArray(packet(StreamPacket::TYPE_CONTROL)).replace(0, 2, "\x22\x23");
    QTest::newRow("171 bytes")
        << packet(StreamPacket::TYPE_CONTROL).left(StreamPacket::STREAM_PACKET_SIZE - 1);
    // Adding a char appends exactly one byte, even though it is zero.
    QTest::newRow("173 bytes") << packet(StreamPacket::TYPE_CONTROL) + '\0';
    QTest::newRow("unknown type") << packet(33);
}

void TestUdpStreamService::ignoresWhatOpenedNoSession()
{
    QFETCH(QByteArray, datagram);
    TestServerProcess server(ADDRESS, {QStringLiteral("udpstream")});
    QVERIFY(server.start());
    QUdpSocket socket;
    QVERIFY(socket.bind(QHostAddress(QHostAddress::LocalHost), 0));
    socket.writeDatagram(datagram, server.address(), server.port("udpstream"));
    QByteArray answer;
    // Silence is required, not just the lack of a stream: even an error answer would fail here.
    QVERIFY(!receiveDatagram(socket, &answer, 300));
    QTRY_VERIFY(server.output().contains("udpstream: ignored"));

    // The same socket then opens a session properly, so a bad datagram does not shut its sender
    // out.
    QVERIFY(openSession(socket, server.address(), server.port("udpstream")));
    QVERIFY(receiveDatagram(socket, &answer));
    QCOMPARE(typeOf(answer), StreamPacket::TYPE_STREAM);
}

void TestUdpStreamService::boundsAndEndsSessions()
{
    // One place and one second of patience, so that a single client fills the service and its
    // silence soon frees it.
    TestServerProcess server(ADDRESS, {QStringLiteral("udpstream")},
        {QStringLiteral("--udpstream-interval"), QStringLiteral("1"),
            QStringLiteral("--udpstream-max-sessions"), QStringLiteral("1"),
            QStringLiteral("--udpstream-idle-seconds"), QStringLiteral("1")});
    QVERIFY(server.start());
    QUdpSocket first;
    QUdpSocket second;
    QVERIFY(first.bind(QHostAddress(QHostAddress::LocalHost), 0));
    QVERIFY(second.bind(QHostAddress(QHostAddress::LocalHost), 0));

    QByteArray answer;
    QVERIFY(openSession(first, server.address(), server.port("udpstream")));
    QVERIFY(receiveDatagram(first, &answer));
    QCOMPARE(typeOf(answer), StreamPacket::TYPE_STREAM);
    // No control packet comes back while the service is full, so openSession() gives up already at
    // its first step.
    QVERIFY(!openSession(second, server.address(), server.port("udpstream")));
    QTRY_VERIFY(server.output().contains("udpstream: refused a session from 127.0.0.1:"));

    // A silent client's session ends and makes room for the next one.
    QTRY_VERIFY_WITH_TIMEOUT(server.output().contains("ended after 1 s of silence"), 5000);
    // The log line comes first: only when the old session is known to have ended can the second
    // client count on the place.
    QVERIFY(openSession(second, server.address(), server.port("udpstream")));
    QVERIFY(receiveDatagram(second, &answer));
    QCOMPARE(typeOf(answer), StreamPacket::TYPE_STREAM);
    // The newcomer gets a stream of its own from the start, not the rest of the one before.
    QCOMPARE(StreamPacket::fromBytes(answer).sequence(), quint16(0));
}

// Each row sets one limit to 2 and names the clients that reach it. The text in "line" is the
// reason the log must give, which shows that this limit refused and not another.
void TestUdpStreamService::refusesWithAShortAnswer_data()
{
    QTest::addColumn<QStringList>("limits");
    // Addresses that take the places there are, the one then refused, and one still served.
    QTest::addColumn<QStringList>("holders");
    QTest::addColumn<QString>("refused");
    QTest::addColumn<QString>("served");
    QTest::addColumn<QString>("line");

    // The same address twice stands for two clients on different ports, which count together.
    QTest::newRow("address full") << QStringList {QStringLiteral("--udpstream-max-per-address"),
        QStringLiteral(
            "2")} << QStringList {QStringLiteral("127.0.0.75"), QStringLiteral("127.0.0.75")}
                                  << "127.0.0.75"
                                  << "127.0.0.76"
                                  << "its address streams 2 sessions already";
    QTest::newRow("network full") << QStringList {QStringLiteral("--udpstream-max-per-prefix"),
        QStringLiteral(
            "2")} << QStringList {QStringLiteral("127.0.0.75"), QStringLiteral("127.0.0.76")}
                                  << "127.0.0.77"
                                  << "127.0.1.75"
                                  << "its network streams 2 sessions already";
    // The holders come from different networks, so only the total is used up. Nobody can be served
    // then, hence the empty address.
    QTest::newRow("service full") << QStringList {QStringLiteral("--udpstream-max-sessions"),
        QStringLiteral(
            "2")} << QStringList {QStringLiteral("127.0.0.75"), QStringLiteral("127.0.1.75")}
                                  << "127.0.2.75" << QString() << "2 sessions open";
}

void TestUdpStreamService::refusesWithAShortAnswer()
{
    QFETCH(QStringList, limits);
    QFETCH(QStringList, holders);
    QFETCH(QString, refused);
    QFETCH(QString, served);
    QFETCH(QString, line);

    TestServerProcess server(ADDRESS, {QStringLiteral("udpstream")}, limits);
    QVERIFY(server.start());
    const quint16 port = server.port("udpstream");

    // The refused client has its cookie while there is room, and echoes it once there is none.
    QUdpSocket late;
    // Binding to the row's address makes it the source that the server sees and counts.
    QVERIFY(late.bind(QHostAddress(refused), 0));
    late.writeDatagram(packet(StreamPacket::TYPE_CONTROL), server.address(), port);
    QByteArray cookie;
    QVERIFY(receiveDatagram(late, &cookie));
    QCOMPARE(typeOf(cookie), StreamPacket::TYPE_CONTROL);

    // The sockets live to the end of the test, and so keep their ports while their sessions hold
    // the places.
    std::vector<std::unique_ptr<QUdpSocket>> held;
    for (const QString &address : holders) {
        held.push_back(std::make_unique<QUdpSocket>());
        QVERIFY(held.back()->bind(QHostAddress(address), 0));
        // The holders must open before the cookie is echoed below, or the late client would take a
        // place itself.
        QVERIFY(openSession(*held.back(), server.address(), port));
    }

    // One short refusal for each datagram: the echo, then each copy of a new opening.
    late.writeDatagram(cookie, server.address(), port);
    for (int copy = 0; copy < 3; ++copy)
        late.writeDatagram(packet(StreamPacket::TYPE_CONTROL), server.address(), port);
    QByteArray answer;
    // One echo and three openings make four answers. Even a valid cookie gets no session once the
    // places are gone.
    for (int i = 0; i < 4; ++i) {
        QVERIFY(receiveDatagram(late, &answer));
        QCOMPARE(answer, StreamPacket::busy());
    }
    // Nothing beyond the four: the server neither repeats a refusal nor starts a stream.
    QVERIFY(!receiveDatagram(late, &answer, 300));
    QTRY_VERIFY(server.output().contains(QStringLiteral("refused a session from %1:%2: %3")
                                             .arg(refused)
                                             .arg(late.localPort())
                                             .arg(line)
                                             .toLatin1()));

    // A client outside the full address or network still gets its stream, so the limit holds back
    // only those it is meant for.
    if (!served.isEmpty()) {
        QUdpSocket other;
        QVERIFY(other.bind(QHostAddress(served), 0));
        QVERIFY(openSession(other, server.address(), port));
        QVERIFY(receiveDatagram(other, &answer));
        QCOMPARE(typeOf(answer), StreamPacket::TYPE_STREAM);
    }
}

QTEST_GUILESS_MAIN(TestUdpStreamService)
#include "tst_udpstreamservice.moc"
