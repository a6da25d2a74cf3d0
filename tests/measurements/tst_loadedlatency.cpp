/*
 * Runs a LoadedLatency object against echo and bandwidth services on a loopback address and checks
 * the JSON object it hands out with testFinished. The data-driven tests call the static
 * percentile() and writePhases() directly with hand-made samples; the others start a run, let the
 * event loop carry it through idle, upload and download, and read the result from a signal spy.
 * Two spawned servers, one granting load and one refusing it, are started before the first test
 * and shared. Where a test needs a service that misbehaves in a particular way, it puts its own
 * QTcpServer in place of the bandwidth service and keeps the real echo service.
 */
#include "loadedlatency.h"

#include "bandwidthrequest.h"
#include "spawnedprogram.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <cmath>

// This executable's own loopback address, for pelm-testserver and a server that never answers;
// all of them listen on free ports.
static const QHostAddress LL_TESTSERVER_ADDRESS(QStringLiteral("127.0.119.1"));
// The echo service's delay: the idle round trip must come out just above it.
static constexpr int LL_ECHO_DELAY_MS = 15;

// Suffixes that follow "idle_", "upload_" and "download_" in the result of a run where the phase
// had echoes.
static const QStringList LL_PHASE_KEYS = {"rtt_median", "rtt_p90", "loss_ratio"};

namespace {

// Keeps a run to a few seconds: 600 + 800 + 800 ms of phases plus the waits. Fields not set here,
// such as probeIntervalMs, keep the defaults of Durations. Tests that need other lengths change
// their own copy.
LoadedLatency::Durations shortDurations()
{
    LoadedLatency::Durations durations;
    durations.idleMs = 600;
    durations.uploadMs = 800;
    durations.downloadMs = 800;
    durations.acceptWaitMs = 1000;
    durations.finalWaitMs = 300;
    return durations;
}

quint16 listeningPort(TestSupport::SpawnedProgram &server, const char *service)
{
    const QRegularExpression line(
        QStringLiteral("pelm-testserver: %1 listening on [^ ]+:(\\d+)/").arg(service));
    return quint16(line.match(QString::fromUtf8(server.output())).captured(1).toUInt());
}

// Round trips are in microseconds, and -1 stands for a probe whose echo never came. The defaults
// suit an idle phase, which carries no load.
LoadedLatency::PhaseSamples phase(const QVector<qint64> &rttUs, quint64 bytes = 0, qint64 ns = 0)
{
    LoadedLatency::PhaseSamples samples;
    samples.rttUs = rttUs;
    samples.loadBytes = bytes;
    samples.loadNs = ns;
    return samples;
}

// Sorted so that two key lists compare equal whatever order they were built in. A literal list
// compared with the result must therefore be written in sorted order.
QStringList keysOf(const QJsonObject &json)
{
    QStringList keys = json.keys();
    keys.sort();
    return keys;
}

} // namespace

// Lets the samples travel through QTest::addColumn and QFETCH as a QVariant. It has to stand
// outside any namespace and before the first use in a test table.
Q_DECLARE_METATYPE(LoadedLatency::PhaseSamples)

class TestLoadedLatency final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void percentile_data();
    void percentile();
    void phasesInTheResult_data();
    void phasesInTheResult();

    void measuresAgainstTheTestServer();
    void refusedLoadLeavesItsPhasesOut();
    void partlyRefusedLoadLeavesItsPhaseOut();
    void phaseLastsWhatTheServiceGrants();
    void twoRunsFromOneAddress();
    void unansweredLoadLeavesItsPhasesOut();
    void connectionsClosedUnansweredAreRetried();
    void noLoadIsPostedWithItsReason_data();
    void noLoadIsPostedWithItsReason();
    void killEndsTheRunOnce();

private:
    // Grants load and delays its echoes by LL_ECHO_DELAY_MS. Null until initTestCase() runs.
    TestSupport::SpawnedProgram *m_server = nullptr;
    // Answers echoes without a set delay but refuses bandwidth requests, so a run against it can
    // have an idle phase and no loaded one.
    TestSupport::SpawnedProgram *m_rejectingServer = nullptr;
};

// Starting the servers once keeps their start-up time out of the separate tests. When a QVERIFY
// fails here, Qt Test skips the test functions, so none of them sees a null server.
void TestLoadedLatency::initTestCase()
{
    const QString address = LL_TESTSERVER_ADDRESS.toString();
    // Port 0 lets the system pick free ports, so both servers can share one address and parallel
    // test programs don't collide.
    m_server = new TestSupport::SpawnedProgram(QStringLiteral("pelm-testserver"),
        {"--listen", address, "--only", "echo,bandwidth", "--echo-port", "0", "--echo-delay",
            QString::number(LL_ECHO_DELAY_MS), "--bandwidth-port", "0"});
    QVERIFY(m_server->start("pelm-testserver: ready"));
    m_rejectingServer = new TestSupport::SpawnedProgram(QStringLiteral("pelm-testserver"),
        {"--listen", address, "--only", "echo,bandwidth", "--echo-port", "0", "--bandwidth-port",
            "0", "--bandwidth-reject"});
    QVERIFY(m_rejectingServer->start("pelm-testserver: ready"));
}

// Runs after a failed initTestCase() too; a server not created by then is a null pointer, which
// delete accepts.
void TestLoadedLatency::cleanupTestCase()
{
    delete m_server;
    delete m_rejectingServer;
}

// The expected values follow from linear interpolation at rank fraction * (n - 1) of the sorted
// samples, counted from 0. Most rows give the samples unsorted, so percentile() has to sort them
// itself.
void TestLoadedLatency::percentile_data()
{
    QTest::addColumn<QVector<double>>("samples");
    QTest::addColumn<double>("fraction");
    QTest::addColumn<double>("expected");

    QTest::newRow("one sample") << QVector<double> {7.5} << 0.9 << 7.5;
    QTest::newRow("median of an odd count") << QVector<double> {3, 1, 2} << 0.5 << 2.0;
    QTest::newRow("median of an even count") << QVector<double> {4, 1, 3, 2} << 0.5 << 2.5;
    // Rank 0.9 * 9 = 8.1 lies between the sorted values 9 and 10: 9 + 0.1 * 1 = 9.1.
    QTest::newRow("p90 of ten, interpolated")
        << QVector<double> {10, 1, 9, 2, 8, 3, 7, 4, 6, 5} << 0.9 << 9.1;
    // Rank 0.9 * 10 = 9 hits a sample exactly, so the outlier of 100 just above it has no weight.
    QTest::newRow("p90 of eleven, on a rank")
        << QVector<double> {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100} << 0.9 << 9.0;
    // Rank 0.9 * 1 = 0.9, so 10 + 0.9 * (20 - 10) = 19.
    QTest::newRow("p90 of two") << QVector<double> {20, 10} << 0.9 << 19.0;
    QTest::newRow("a plateau with an outlier")
        << QVector<double> {5, 5, 5, 5, 5, 5, 5, 5, 5, 500} << 0.5 << 5.0;
}

// The comparison allows for floating point error, as interpolated values such as 9.1 have no exact
// binary form.
void TestLoadedLatency::percentile()
{
    QFETCH(QVector<double>, samples);
    QFETCH(double, fraction);
    QFETCH(double, expected);
    QVERIFY2(qAbs(LoadedLatency::percentile(samples, fraction) - expected) < 1e-9,
        qPrintable(QString::number(LoadedLatency::percentile(samples, fraction))));
    // No samples give NaN rather than 0, which would read as a real round trip. QCOMPARE with an
    // expected number can't express this, as NaN equals nothing in plain comparison.
    QVERIFY(std::isnan(LoadedLatency::percentile({}, 0.5)));
}

// Each row gives the samples of the three phases and the exact set of keys writePhases() must
// produce from them. Lost probes count in the loss ratio but not in the median or p90: idle below
// has the round trips 10, 11 and 12 ms, so median 11 and p90 11 + 0.8 * 1 = 11.8, and one loss in
// four, 0.25.
void TestLoadedLatency::phasesInTheResult_data()
{
    using Samples = LoadedLatency::PhaseSamples;
    QTest::addColumn<Samples>("idle");
    QTest::addColumn<Samples>("upload");
    QTest::addColumn<Samples>("download");
    QTest::addColumn<QJsonObject>("expected");

    // 12.5 MB in two seconds: 50 Mbit/s.
    const Samples idle = phase({10000, 12000, 11000, -1});
    // Sorted 180, 190, 200, 210 ms: the median is 195, the p90 at rank 2.7 is 200 + 0.7 * 10 =
    // 207, and the increase over idle is 195 - 11 = 184.
    const Samples upload = phase({200000, 180000, 190000, 210000}, 12500000, 2000000000);
    // Two of four probes are lost, so the ratio is 0.5 and the median of 20 and 30 ms is 25, 14
    // above idle. Twice the upload's bytes in the same time make 100 Mbit/s.
    const Samples download = phase({30000, 20000, -1, -1}, 25000000, 2000000000);

    QTest::newRow("all three") << idle << upload << download
                               << QJsonObject {{"idle_rtt_median", 11.0}, {"idle_rtt_p90", 11.8},
                                      {"idle_loss_ratio", 0.25}, {"upload_rtt_median", 195.0},
                                      {"upload_rtt_p90", 207.0}, {"upload_loss_ratio", 0.0},
                                      {"upload_bandwidth_avg", 50.0}, {"upload_phase_seconds", 2.0},
                                      {"upload_latency_increase", 184.0},
                                      {"download_rtt_median", 25.0}, {"download_rtt_p90", 29.0},
                                      {"download_loss_ratio", 0.5},
                                      {"download_bandwidth_avg", 100.0},
                                      {"download_phase_seconds", 2.0},
                                      {"download_latency_increase", 14.0}};
    // A phase with default samples leaves no key at all, so a reader can tell "did not run" from a
    // measured zero.
    QTest::newRow("upload did not run")
        << idle << Samples() << download
        << QJsonObject {{"idle_rtt_median", 11.0}, {"idle_rtt_p90", 11.8},
               {"idle_loss_ratio", 0.25}, {"download_rtt_median", 25.0}, {"download_rtt_p90", 29.0},
               {"download_loss_ratio", 0.5}, {"download_bandwidth_avg", 100.0},
               {"download_phase_seconds", 2.0}, {"download_latency_increase", 14.0}};
    QTest::newRow("no load ran") << idle << Samples() << Samples()
                                 << QJsonObject {{"idle_rtt_median", 11.0}, {"idle_rtt_p90", 11.8},
                                        {"idle_loss_ratio", 0.25}};
    // Without an idle round trip there is nothing to rise from.
    QTest::newRow("no idle echo") << phase({-1, -1}) << upload << Samples()
                                  << QJsonObject {{"idle_loss_ratio", 1.0},
                                         {"upload_rtt_median", 195.0}, {"upload_rtt_p90", 207.0},
                                         {"upload_loss_ratio", 0.0}, {"upload_bandwidth_avg", 50.0},
                                         {"upload_phase_seconds", 2.0}};
    // The load ran, so its bandwidth (1 MB in one second, 8 Mbit/s), its length and the loss stay.
    // With no round trip there is no median, no p90 and no increase.
    QTest::newRow("every loaded probe lost")
        << idle << phase({-1, -1, -1}, 1000000, 1000000000) << Samples()
        << QJsonObject {{"idle_rtt_median", 11.0}, {"idle_rtt_p90", 11.8},
               {"idle_loss_ratio", 0.25}, {"upload_loss_ratio", 1.0}, {"upload_bandwidth_avg", 8.0},
               {"upload_phase_seconds", 1.0}};
    // Without a single probe even the loss ratio is left out, as it would be zero divided by zero.
    QTest::newRow("nothing ran") << Samples() << Samples() << Samples() << QJsonObject();
    // Results are milliseconds rounded to three decimals: the p90 is 1234 + 0.9 * 2 = 1235.8 µs,
    // written as 1.236. The increase is 2.001 - 1.235 = 0.766. The load time of 0 must give a
    // bandwidth of 0.0 and not a division by zero.
    QTest::newRow("microseconds are kept")
        << phase({1234, 1236}) << phase({2001}, 0, 0) << Samples()
        << QJsonObject {{"idle_rtt_median", 1.235}, {"idle_rtt_p90", 1.236},
               {"idle_loss_ratio", 0.0}, {"upload_rtt_median", 2.001}, {"upload_rtt_p90", 2.001},
               {"upload_loss_ratio", 0.0}, {"upload_bandwidth_avg", 0.0},
               {"upload_phase_seconds", 0.0}, {"upload_latency_increase", 0.766}};
}

// Starts from an empty object, so the keys found are those writePhases() added.
void TestLoadedLatency::phasesInTheResult()
{
    QFETCH(LoadedLatency::PhaseSamples, idle);
    QFETCH(LoadedLatency::PhaseSamples, upload);
    QFETCH(LoadedLatency::PhaseSamples, download);
    QFETCH(QJsonObject, expected);
    QJsonObject json;
    LoadedLatency::writePhases(json, idle, upload, download);
    QCOMPARE(keysOf(json), keysOf(expected));
    for (const QString &key : expected.keys()) {
        QVERIFY2(qAbs(json.value(key).toDouble() - expected.value(key).toDouble()) < 1e-6,
            qPrintable(QStringLiteral("%1 = %2").arg(key).arg(json.value(key).toDouble())));
    }
}

// The full run against a service that grants everything: checks the key set, then whether the
// figures are plausible for a loopback line, and last that the run took the time its phases add up
// to.
void TestLoadedLatency::measuresAgainstTheTestServer()
{
    const quint16 echoPort = listeningPort(*m_server, "echo");
    const LoadedLatency::Durations durations = shortDurations();
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4711, nullptr, durations,
        echoPort, listeningPort(*m_server, "bandwidth"));
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(test.run());
    // run() only starts the measurement. The result must come later from the event loop, which
    // wait() below turns.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(durations.timeLimitMs()));
    const qint64 elapsed = clock.elapsed();
    // Argument 1 of the signal is the result object. Argument 2 is true for a run that came to its
    // own end, also one that reports a failure, and false for a killed one.
    QCOMPARE(finished.first().at(2).toBool(), true);

    const QJsonObject data = finished.first().at(1).toJsonObject();
    // The keys beyond the three per phase. Idle has neither bandwidth, increase nor length, and a
    // whole run has no "failure" key, so its presence would break the comparison below.
    QStringList expected = {"destination", "port", "upload_bandwidth_avg", "download_bandwidth_avg",
        "upload_latency_increase", "download_latency_increase", "upload_phase_seconds",
        "download_phase_seconds"};
    for (const char *name : {"idle", "upload", "download"}) {
        for (const QString &key : LL_PHASE_KEYS)
            expected.append(QLatin1String(name) + QLatin1Char('_') + key);
    }
    expected.sort();
    QCOMPARE(keysOf(data), expected);
    QCOMPARE(data.value("destination").toString(), LL_TESTSERVER_ADDRESS.toString());
    QCOMPARE(data.value("port").toInt(), int(echoPort));

    // The echo service waits its delay before it answers; the rest of a loopback round trip
    // is well under a few milliseconds even on a busy machine, and µs resolution shows in the
    // decimals.
    const double idleMedian = data.value("idle_rtt_median").toDouble();
    QVERIFY2(idleMedian >= LL_ECHO_DELAY_MS && idleMedian < LL_ECHO_DELAY_MS + 10,
        qPrintable(QString::number(idleMedian)));
    const double idleP90 = data.value("idle_rtt_p90").toDouble();
    // One of the two figures may happen to be a whole number of milliseconds; both being whole
    // would point to lost resolution.
    QVERIFY(idleMedian != std::floor(idleMedian) || idleP90 != std::floor(idleP90));
    QVERIFY(idleP90 >= idleMedian);
    QCOMPARE(data.value("idle_loss_ratio").toDouble(), 0.0);
    for (const char *name : {"upload", "download"}) {
        const QString prefix = QLatin1String(name);
        const double median = data.value(prefix + "_rtt_median").toDouble();
        // Median, idle median and increase are each rounded to three decimals and so off by up to
        // 0.0005. Together that is at most 0.0015, which stays below the tolerance.
        QVERIFY(qAbs(data.value(prefix + "_latency_increase").toDouble() - (median - idleMedian))
            < 0.002);
        // A few probes may be lost while the load fills the queues, so up to one in five is
        // accepted here, unlike in the idle phase.
        QVERIFY2(data.value(prefix + "_loss_ratio").toDouble() <= 0.2,
            qPrintable(prefix + " loss "
                + QString::number(data.value(prefix + "_loss_ratio").toDouble())));
        // Four connections on loopback carry far more than any customer line.
        QVERIFY2(data.value(prefix + "_bandwidth_avg").toDouble() > 50,
            qPrintable(
                prefix + " " + QString::number(data.value(prefix + "_bandwidth_avg").toDouble())));
        // The service grants more than the phase asks for, so the phase runs its own length.
        const double seconds = data.value(prefix + "_phase_seconds").toDouble();
        QVERIFY2(seconds >= 0.8 && seconds < 1.0,
            qPrintable(prefix + " ran " + QString::number(seconds) + " s"));
    }
    // Idle, both loads (each after its connections were accepted) and the final wait.
    const int phases = durations.idleMs + durations.uploadMs + durations.downloadMs;
    // With the short durations the phases add up to 600 + 800 + 800 = 2200 ms, so the run must end
    // between 2200 and 4200 ms.
    QVERIFY2(elapsed >= phases && elapsed < phases + 2000, qPrintable(QString::number(elapsed)));
    // wait() returns false when no further signal comes, so this checks that the result is posted
    // once.
    QVERIFY(!finished.wait(300));
}

// Both ports belong to the rejecting server. Its echoes still make a complete idle phase, so the
// result holds the idle figures and "server_busy" but no upload or download key.
void TestLoadedLatency::refusedLoadLeavesItsPhasesOut()
{
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4712, nullptr, shortDurations(),
        listeningPort(*m_rejectingServer, "echo"), listeningPort(*m_rejectingServer, "bandwidth"));
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    test.run();
    QVERIFY(finished.wait(shortDurations().timeLimitMs()));
    QCOMPARE(finished.first().at(2).toBool(), true);
    // An idle round trip alone is no latency under load: the run says why it is not whole.
    QCOMPARE(keysOf(finished.first().at(1).toJsonObject()),
        QStringList({"destination", "failure", "idle_loss_ratio", "idle_rtt_median", "idle_rtt_p90",
            "port"}));
    QCOMPARE(finished.first().at(1).toJsonObject().value("failure").toString(), "server_busy");
}

void TestLoadedLatency::partlyRefusedLoadLeavesItsPhaseOut()
{
    // Takes the upload in full; of the download, the first connections and then not the last,
    // as a service does whose share for this address runs out.
    QTcpServer server;
    QVERIFY(server.listen(LL_TESTSERVER_ADDRESS, 0));
    QList<BandwidthRequest::Message> requests;
    int downloads = 0;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
                // Bytes after the answer are the upload's load. They are read and dropped so that
                // they don't pile up in the socket's buffer.
                if (socket->property("answered").toBool()) {
                    socket->readAll();
                    return;
                }
                // TCP may deliver the request in pieces. Leaving the bytes unread keeps them for
                // the next readyRead, when the message may be whole.
                if (socket->bytesAvailable() < BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)
                    return;
                // The answer is the request with its kind changed, so the other fields go back as
                // they were asked for. The copy kept in requests is taken before the change and
                // shows what the client sent.
                BandwidthRequest::Message answer = BandwidthRequest::decode(
                    socket->read(BandwidthRequest::BANDWIDTH_MESSAGE_SIZE));
                requests.append(answer);
                // A request with a downstream rate belongs to the download, one without to the
                // upload.
                const bool download = answer.downstreamRate > 0;
                // The counter stands after &&, so uploads don't advance it. Of the downloads,
                // exactly the one that reaches LOAD_CONNECTIONS is refused; those before it are
                // already accepted by then.
                answer.kind = download && ++downloads == LoadedLatency::LOAD_CONNECTIONS
                    ? BandwidthRequest::Message::Refusal
                    : BandwidthRequest::Message::Acceptance;
                socket->write(BandwidthRequest::encode(answer));
                // The accepted downloads get real data, so the test shows that bytes already
                // received are left out of the result as well.
                if (download && answer.kind == BandwidthRequest::Message::Acceptance)
                    socket->write(QByteArray(64 * 1024, BandwidthRequest::BANDWIDTH_FILLER));
                socket->setProperty("answered", true);
            });
        }
    });
    LoadedLatency::Durations durations = shortDurations();
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4717, nullptr, durations,
        listeningPort(*m_server, "echo"), server.serverPort());
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    test.run();
    QVERIFY(finished.wait(durations.timeLimitMs()));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(finished.first().at(2).toBool(), true);
    // The upload stands; of the download nothing, not a figure under less load than asked.
    QVERIFY2(data.contains("upload_latency_increase"), QJsonDocument(data).toJson().constData());
    for (const QString &key : data.keys())
        QVERIFY2(!key.startsWith(QLatin1String("download_")), qPrintable(key));
    QCOMPARE(data.value("failure").toString(), "server_busy");
    // Only the download asks the service to fill the queue toward the agent.
    QCOMPARE(requests.size(), 2 * LoadedLatency::LOAD_CONNECTIONS);
    for (const BandwidthRequest::Message &request : requests) {
        QCOMPARE(request.options,
            quint8(request.downstreamRate > 0 ? BandwidthRequest::LossBasedSender : 0));
    }
}

// Asks for 3000 ms per load from a service that grants one second, and checks that the phases, the
// figures and the progress text follow the grant. It needs its own server, as the shared one must
// grant the longer phases other tests rely on.
void TestLoadedLatency::phaseLastsWhatTheServiceGrants()
{
    TestSupport::SpawnedProgram server(QStringLiteral("pelm-testserver"),
        {"--listen", LL_TESTSERVER_ADDRESS.toString(), "--only", "echo,bandwidth", "--echo-port",
            "0", "--bandwidth-port", "0", "--bandwidth-seconds", "1"});
    QVERIFY(server.start("pelm-testserver: ready"));
    LoadedLatency::Durations durations = shortDurations();
    durations.uploadMs = durations.downloadMs = 3000;
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4718, nullptr, durations,
        listeningPort(server, "echo"), listeningPort(server, "bandwidth"));
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    // Progress lines come from a shared instance and not from the run itself, so the spy has to be
    // in place before run().
    QSignalSpy progress(&TestProgress::instance(), &TestProgress::progress);
    QElapsedTimer clock;
    clock.start();
    test.run();
    QVERIFY(finished.wait(durations.timeLimitMs()));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    for (const char *key : {"upload_phase_seconds", "download_phase_seconds"}) {
        const double seconds = data.value(QLatin1String(key)).toDouble();
        // Close to the granted second and far from the three asked for.
        QVERIFY2(seconds >= 0.9 && seconds < 1.3,
            qPrintable(QStringLiteral("%1 = %2").arg(QLatin1String(key)).arg(seconds)));
    }
    QStringList lines;
    for (const QList<QVariant> &line : progress)
        lines.append(line.at(1).toString());
    QVERIFY2(lines.contains(QStringLiteral("download: the line saturated for 1 s")),
        qPrintable(lines.join(QLatin1Char('\n'))));
    // The limit is 600 + 2 * 1300 + 300 + 1500 = 5000 ms. A run that kept to the lengths it asked
    // for would need at least 600 + 2 * 3000 = 6600 ms.
    QVERIFY2(clock.elapsed() < durations.idleMs + 2 * 1300 + durations.finalWaitMs + 1500,
        qPrintable(QString::number(clock.elapsed())));
}

void TestLoadedLatency::twoRunsFromOneAddress()
{
    // Two computers behind one address: their loads fit the address's share of the service,
    // also while one run's upload connections give way to its download's.
    const LoadedLatency::Durations durations = shortDurations();
    LoadedLatency first(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4719, nullptr, durations,
        listeningPort(*m_server, "echo"), listeningPort(*m_server, "bandwidth"));
    LoadedLatency second(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4720, nullptr, durations,
        listeningPort(*m_server, "echo"), listeningPort(*m_server, "bandwidth"));
    QSignalSpy firstFinished(&first, &LoadedLatency::testFinished);
    QSignalSpy secondFinished(&second, &LoadedLatency::testFinished);
    // The first run changes direction after about 600 + 800 = 1400 ms. The second, started 400 ms
    // later, uploads from about 1000 to 1800 ms and changes while the first downloads until about
    // 2200 ms.
    first.run();
    // Each run's change from upload to download falls into the other's loaded phase.
    QTimer::singleShot(durations.uploadMs / 2, &second, &LoadedLatency::run);
    // Either run may finish first, and QSignalSpy::wait() would miss a signal already received, so
    // both spies are polled. The limit for one run is extended by more than the later start of the
    // second.
    QTRY_VERIFY_WITH_TIMEOUT(!firstFinished.isEmpty() && !secondFinished.isEmpty(),
        durations.timeLimitMs() + durations.idleMs + durations.uploadMs);
    for (QSignalSpy *finished : {&firstFinished, &secondFinished}) {
        const QJsonObject data = finished->first().at(1).toJsonObject();
        QVERIFY2(!data.contains("failure"), QJsonDocument(data).toJson().constData());
        QVERIFY(
            data.contains("upload_latency_increase") && data.contains("download_latency_increase"));
    }
}

// The connections succeed, so only the missing answer can end each wait. The idle figures stay,
// and the reason is "no_answer", distinct from a refusal.
void TestLoadedLatency::unansweredLoadLeavesItsPhasesOut()
{
    // Accepts the connections and never answers them.
    QTcpServer silent;
    QVERIFY(silent.listen(LL_TESTSERVER_ADDRESS, 0));
    LoadedLatency::Durations durations = shortDurations();
    durations.acceptWaitMs = 400;
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4713, nullptr, durations,
        listeningPort(*m_server, "echo"), silent.serverPort());
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    QElapsedTimer clock;
    clock.start();
    test.run();
    QVERIFY(finished.wait(durations.timeLimitMs()));
    QCOMPARE(finished.first().at(2).toBool(), true);
    QCOMPARE(keysOf(finished.first().at(1).toJsonObject()),
        QStringList({"destination", "failure", "idle_loss_ratio", "idle_rtt_median", "idle_rtt_p90",
            "port"}));
    QCOMPARE(finished.first().at(1).toJsonObject().value("failure").toString(), "no_answer");
    // The final wait ends as soon as every probe has its echo.
    const int expected = durations.idleMs + 2 * durations.acceptWaitMs;
    QVERIFY2(
        clock.elapsed() >= expected && clock.elapsed() < expected + durations.finalWaitMs + 1500,
        qPrintable(QString::number(clock.elapsed())));
}

void TestLoadedLatency::connectionsClosedUnansweredAreRetried()
{
    // As a service does that still counts the previous phase's connections: the first ones of
    // the upload are closed before any answer, the later ones accepted.
    QTcpServer server;
    QVERIFY(server.listen(LL_TESTSERVER_ADDRESS, 0));
    int connections = 0;
    connect(&server, &QTcpServer::newConnection, &server, [&] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Counts connections over the whole run. As many as one phase opens are reset at once,
            // before a request is read, so the client sees a close and not a refusal.
            if (++connections <= LoadedLatency::LOAD_CONNECTIONS) {
                socket->abort();
                continue;
            }
            connect(socket, &QTcpSocket::readyRead, socket, [socket] {
                if (socket->property("answered").toBool()) {
                    socket->readAll();
                    return;
                }
                // An incomplete request stays in the socket until more of it arrives.
                if (socket->bytesAvailable() < BandwidthRequest::BANDWIDTH_MESSAGE_SIZE)
                    return;
                BandwidthRequest::Message answer = BandwidthRequest::decode(
                    socket->read(BandwidthRequest::BANDWIDTH_MESSAGE_SIZE));
                // Requests of both directions are accepted. No filler is sent, so the checks below
                // look at the upload alone.
                answer.kind = BandwidthRequest::Message::Acceptance;
                socket->write(BandwidthRequest::encode(answer));
                socket->setProperty("answered", true);
            });
        }
    });
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4716, nullptr, shortDurations(),
        listeningPort(*m_server, "echo"), server.serverPort());
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    test.run();
    QVERIFY(finished.wait(shortDurations().timeLimitMs()));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QVERIFY2(data.contains("upload_latency_increase"), QJsonDocument(data).toJson().constData());
    // The upload has to carry data over the connections opened in place of the closed ones, not
    // merely report a phase.
    QVERIFY(data.value("upload_bandwidth_avg").toDouble() > 0);
    QVERIFY(connections > LoadedLatency::LOAD_CONNECTIONS);
}

void TestLoadedLatency::noLoadIsPostedWithItsReason_data()
{
    QTest::addColumn<bool>("closedPorts");
    QTest::addColumn<QString>("failure");
    QTest::newRow("a busy service refuses the load") << false << "server_busy";
    QTest::newRow("nothing listens") << true << "refused";
}

// Even when nothing could be measured the run must post a result, holding just the destination,
// the echo port and the reason.
void TestLoadedLatency::noLoadIsPostedWithItsReason()
{
    QFETCH(bool, closedPorts);
    QFETCH(QString, failure);

    quint16 echoPort = listeningPort(*m_rejectingServer, "echo");
    quint16 bandwidthPort = listeningPort(*m_rejectingServer, "bandwidth");
    // The system picks two free ports, and the sockets close at the end of this block. The run
    // then meets ports where nothing listens, which gives "refused" and not "server_busy".
    if (closedPorts) {
        QUdpSocket udp;
        QTcpServer tcp;
        QVERIFY(udp.bind(LL_TESTSERVER_ADDRESS, 0) && tcp.listen(LL_TESTSERVER_ADDRESS, 0));
        echoPort = udp.localPort();
        bandwidthPort = tcp.serverPort();
    }
    // An idle phase too short for a probe, and no load accepted.
    LoadedLatency::Durations durations = shortDurations();
    // With 5000 ms between probes and an idle phase of 50 ms no probe is sent, so not even a loss
    // ratio appears.
    durations.idleMs = 50;
    durations.probeIntervalMs = 5000;
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4715, nullptr, durations,
        echoPort, bandwidthPort);
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    test.run();
    QVERIFY(finished.wait(durations.timeLimitMs()));
    // Compares the whole object, so an extra key fails the test as well as a missing one.
    QCOMPARE(finished.first().at(1).toJsonObject(),
        QJsonObject({{"destination", LL_TESTSERVER_ADDRESS.toString()}, {"port", int(echoPort)},
            {"failure", failure}}));
    QCOMPARE(finished.first().at(2).toBool(), true);
    QVERIFY(!finished.wait(300));
}

// Kills a run in the middle of its upload and checks that it reports the end at once, without
// figures, and never again.
void TestLoadedLatency::killEndsTheRunOnce()
{
    const LoadedLatency::Durations durations = shortDurations();
    LoadedLatency test(QUuid::createUuid(), LL_TESTSERVER_ADDRESS, 4714, nullptr, durations,
        listeningPort(*m_server, "echo"), listeningPort(*m_server, "bandwidth"));
    QSignalSpy finished(&test, &LoadedLatency::testFinished);
    // Created just before the run, so lines from earlier tests, which share the TestProgress
    // instance, are not in it.
    QSignalSpy progress(&TestProgress::instance(), &TestProgress::progress);
    test.run();
    // While the upload loads the line: its start is the last progress line so far.
    QTRY_VERIFY_WITH_TIMEOUT(!progress.isEmpty()
            && progress.last().at(1).toString().startsWith(QLatin1String("upload:")),
        durations.timeLimitMs());
    QCOMPARE(finished.count(), 0);
    test.kill();
    // No event loop runs between kill() and this check, so testFinished has to be emitted from
    // within kill().
    QCOMPARE(finished.count(), 1);
    // The idle figures measured so far are dropped: a killed run gives an empty object and false.
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject());
    QCOMPARE(finished.first().at(2).toBool(), false);
    // A second kill() must be harmless. The wait below covers 800 + 800 = 1600 ms, the time both
    // loads would have taken, so a timer left running would show up as a second signal.
    test.kill();
    QVERIFY(!finished.wait(durations.uploadMs + durations.downloadMs));
}

// Supplies main() with a QCoreApplication, whose event loop the sockets, timers and spies need,
// and requires no display.
QTEST_GUILESS_MAIN(TestLoadedLatency)
#include "tst_loadedlatency.moc"
