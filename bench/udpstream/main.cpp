// Runs the UDP stream test with its production stream (1000 packets per channel, 20 ms apart)
// against pelm-testserver on loopback and prints how far each of the agent's packets left from
// its due time, stream start + 20 ms x sequence, and the agent's CPU time over the run. With
// --load every core is kept busy by stress-ng at niceness 0 (a customer's busy computer); with
// --irtt as many irtt clients of the same stream shape run after it under the same load, and
// their departures are measured the same way against their first packet.
//
//   pelm-bench-udpstream [--channels 25] [--load] [--irtt] [--unprivileged] [--address ADDR]

#include "udpstream.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QProcess>
#include <QTextStream>
#include <QTimer>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QThread>
#include <QVector>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// User plus system time of the whole process, all threads together. It counts from process start,
// so only the difference between two calls says what a run cost.
double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The kernel adds a child here only once it has ended and been waited for. The difference between
// two calls therefore covers exactly the children reaped in between; a server or stress-ng still
// running adds nothing.
double childrenCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Nearest-rank percentile of sorted values.
double percentile(const QVector<double> &sorted, double fraction)
{
    if (sorted.isEmpty())
        return 0;
    // The rank counts from 1 and the index from 0. For 1000 values and 0.99 the rank is 990 and
    // the index 989, which leaves ten larger values; for 4 values and 0.5 it is index 1, the lower
    // of the middle two. The clamp keeps a fraction of 0 from giving index -1.
    const int rank = qBound(0, int(std::ceil(fraction * sorted.size())) - 1, sorted.size() - 1);
    return sorted.at(rank);
}

// All three stay 0 when there were no values, so a row of zeros has to be read together with its
// packet count.
struct Summary
{
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// Takes its values by copy because it sorts them: the caller's vector keeps its send order.
Summary summarise(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    Summary summary;
    if (values.isEmpty())
        return summary;
    summary.median = percentile(values, 0.5);
    summary.p99 = percentile(values, 0.99);
    summary.max = values.last();
    return summary;
}

// What a real-time priority needs: without it the sender runs as on a computer that grants the
// agent none.
bool dropRealTime()
{
    // Lowers the soft and the hard limit together, so an unprivileged process cannot raise it
    // again. The return value of this function speaks only for the capability step below.
    const rlimit none {0, 0};
    setrlimit(RLIMIT_RTPRIO, &none);
    // Pid 0 means the calling thread. Capabilities belong to a thread and are inherited by the
    // threads it creates, so this has to run before any sending thread exists.
    __user_cap_header_struct header {_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the interface spreads 64 capability bits over two 32-bit entries. CAP_SYS_NICE
    // is 23, so it is entry 23 / 32 = 0, bit 23 % 32 = 23.
    __user_cap_data_struct data[2] {};
    if (syscall(SYS_capget, &header, data) != 0)
        return false;
    // Both sets must lose the bit: the kernel rejects an effective capability that is not
    // permitted, and one left in the permitted set could be switched on again.
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    return syscall(SYS_capset, &header, data) == 0;
}

// One sender's departures against its first packet + 20 ms x sequence, per stream.
struct SenderFigures
{
    QString name;
    // Streams that delivered figures; an irtt client whose output file cannot be opened is not
    // counted.
    int streams = 0;
    QVector<double> relativeMs;
    // Against the schedule the sender keeps itself (the agent's: stream start + 20 ms x n).
    QVector<double> absoluteMs;
    // How far each gap between a stream's packets is from 20 ms x their sequence step: what a
    // sender that moves its grid after a late packet (irtt does) is judged by as well.
    QVector<double> gapErrorMs;
    // Share of one core, so several busy threads or clients can exceed 100. It stays -1 when the
    // sender never ran.
    double cpuPercent = -1;
};

// irtt clients of the stream's shape against an irtt server on address, all at once; their
// send times from their JSON output.
SenderFigures runIrtt(const QHostAddress &address, int clients, QTextStream &out)
{
    SenderFigures figures;
    figures.name = QStringLiteral("irtt client x%1").arg(clients);
    QTemporaryDir dir;
    const QString bind = QStringLiteral("%1:10099").arg(address.toString());
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // The zeros lift the server's own limits on duration, interval and packet length, so that it
    // does not restrict the stream the clients ask for.
    server.start(QStringLiteral("irtt"),
        {QStringLiteral("server"), QStringLiteral("-b"), bind, QStringLiteral("-d"),
            QStringLiteral("0"), QStringLiteral("-i"), QStringLiteral("0"), QStringLiteral("-l"),
            QStringLiteral("0")});
    if (!server.waitForStarted(3000)) {
        out << "cannot start irtt: " << server.errorString() << "\n";
        return figures;
    }
    // waitForStarted() only tells that the process runs, not that it has bound its port; the pause
    // gives it time for that before the first client sends.
    QThread::msleep(300);
    // A QProcess can be neither copied nor moved, so the growing vector holds pointers.
    std::vector<std::unique_ptr<QProcess>> running;
    // Taken before the first client starts: children reaped earlier, such as the test server,
    // cancel out in the difference.
    const double cpuBefore = childrenCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    for (int i = 0; i < clients; ++i) {
        running.push_back(std::make_unique<QProcess>());
        running.back()->setProcessChannelMode(QProcess::MergedChannels);
        // Returns without waiting for the client to finish, so the streams overlap as the agent's
        // channels do. With 1000 packets each lasts 1000 x 20 = 20000 ms.
        running.back()->start(QStringLiteral("irtt"),
            {QStringLiteral("client"), QStringLiteral("-i"), QStringLiteral("20ms"),
                QStringLiteral("-d"),
                QStringLiteral("%1ms").arg(UdpStreamInfo::UDPSTREAM_PACKET_COUNT * 20),
                QStringLiteral("-l"), QString::number(StreamPacket::STREAM_PACKET_SIZE),
                QStringLiteral("-Q"), QStringLiteral("--wait=1s"), QStringLiteral("-o"),
                dir.filePath(QStringLiteral("client%1.json").arg(i)), bind});
    }
    for (int i = 0; i < clients; ++i) {
        QProcess &client = *running[size_t(i)];
        // The waits follow one another while the other clients keep running, so together they take
        // about as long as the slowest client. Each allows 30 s beyond the stream's length, and
        // waiting is also what reaps the client for the CPU figure.
        client.waitForFinished(UdpStreamInfo::UDPSTREAM_PACKET_COUNT * 20 + 30000);
        QFile file(dir.filePath(QStringLiteral("client%1.json").arg(i)));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        const QJsonArray trips
            = QJsonDocument::fromJson(file.readAll()).object().value("round_trips").toArray();
        // -1 marks "no packet yet" in both; they are reset for each client, so no gap is measured
        // across two streams.
        qint64 firstNs = -1;
        qint64 previousNs = -1;
        int previousSequence = 0;
        for (const QJsonValue &trip : trips) {
            const QJsonObject object = trip.toObject();
            // A field missing anywhere along this path ends as -1 and the trip is skipped. JSON
            // numbers are doubles, which hold whole nanoseconds exactly up to 2^53, about 104
            // days.
            const qint64 sentNs = qint64(object.value("timestamps")
                                             .toObject()
                                             .value("client")
                                             .toObject()
                                             .value("send")
                                             .toObject()
                                             .value("monotonic")
                                             .toDouble(-1));
            if (sentNs < 0)
                continue;
            const int sequence = object.value("seqno").toInt();
            // Moves the origin back to where sequence 0 would have been. If the first usable trip
            // is sequence 3 at 1060 ms, the origin is 1000 ms; sequence 4 sent at 1080.5 ms is
            // then 80.5 - 80 = 0.5 ms late.
            if (firstNs < 0)
                firstNs = sentNs - qint64(sequence) * 20000000;
            figures.relativeMs.append(double(sentNs - firstNs) / 1e6 - 20.0 * sequence);
            // Scaling by the sequence step keeps a skipped trip from counting as an error: from
            // sequence 4 to 6 a gap of 40 ms is expected, not 20.
            if (previousNs >= 0)
                figures.gapErrorMs.append(std::abs(
                    double(sentNs - previousNs) / 1e6 - 20.0 * (sequence - previousSequence)));
            previousNs = sentNs;
            previousSequence = sequence;
        }
        ++figures.streams;
    }
    // The clients are reaped by now; the server is not.
    figures.cpuPercent
        = 100.0 * (childrenCpuSeconds() - cpuBefore) / (double(wall.elapsed()) / 1e3);
    server.terminate();
    server.waitForFinished(3000);
    return figures;
}

} // namespace

int main(int argc, char **argv)
{
    // Has to exist before the options are built: the default server path comes from
    // applicationDirPath().
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Pacing and CPU cost of the UDP stream test"));
    parser.addHelpOption();
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address for the servers."), QStringLiteral("ADDR"),
        QStringLiteral("127.0.0.86"));
    const QCommandLineOption channelsOption(QStringLiteral("channels"),
        QStringLiteral("Channels of the run (1 to 25)."), QStringLiteral("N"),
        QStringLiteral("25"));
    const QCommandLineOption serverOption(QStringLiteral("server"),
        QStringLiteral("The pelm-testserver program to start."), QStringLiteral("PATH"),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pelm-testserver")));
    const QCommandLineOption runningOption(
        QStringLiteral("no-spawn"), QStringLiteral("Use a server already listening."));
    const QCommandLineOption dumpOption(QStringLiteral("dump"),
        QStringLiteral("Write every departure (channel, sequence, error in ms) to FILE."),
        QStringLiteral("FILE"));
    const QCommandLineOption loadOption(QStringLiteral("load"),
        QStringLiteral("Keep every core busy with stress-ng --cpu at niceness 0 meanwhile."));
    const QCommandLineOption irttOption(QStringLiteral("irtt"),
        QStringLiteral("Then run as many irtt clients of the same stream, under the same load."));
    const QCommandLineOption unprivilegedOption(QStringLiteral("unprivileged"),
        QStringLiteral("Run the agent's sender without a real-time priority (no CAP_SYS_NICE, "
                       "no RLIMIT_RTPRIO), as on a computer that grants it none."));
    parser.addOptions({addressOption, channelsOption, serverOption, runningOption, dumpOption,
        loadOption, irttOption, unprivilegedOption});
    parser.process(app);

    QTextStream out(stdout);
    const QHostAddress address(parser.value(addressOption));
    const int channels = parser.value(channelsOption).toInt();
    // Done before the load, the servers and the test are set up, so whatever is started later
    // inherits the lowered limit. A failure is only reported, and the run goes on with the
    // priority it has.
    if (parser.isSet(unprivilegedOption) && !dropRealTime())
        out << "cannot drop CAP_SYS_NICE: " << qt_error_string(errno) << "\n";

    QProcess load;
    const int cores = int(sysconf(_SC_NPROCESSORS_ONLN));
    if (parser.isSet(loadOption)) {
        load.start(QStringLiteral("stress-ng"),
            {QStringLiteral("--cpu"), QString::number(cores), QStringLiteral("--quiet")});
        if (!load.waitForStarted(3000)) {
            out << "cannot start stress-ng: " << load.errorString() << "\n";
            return 1;
        }
        // Gives the stress-ng workers a second to occupy the cores before anything is measured.
        QThread::sleep(1);
    }
    // Does nothing when no load was started or it has already ended, so every way out below can
    // call it.
    const auto stopLoad = [&load]() {
        if (load.state() != QProcess::NotRunning) {
            load.terminate();
            load.waitForFinished(5000);
        }
    };

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Collects all output so far, because the ready line may arrive split over two reads.
    QByteArray serverOutput;

    UdpStream test(QUuid::createUuid(), address, 1, channels);
    QElapsedTimer wall;
    double cpuAtStart = 0;
    QJsonObject result;
    QObject::connect(&test, &UdpStream::testFinished, [&](QUuid, uint16_t, QJsonObject data, bool) {
        result = data;
        app.quit();
    });
    // Both clocks start right before run(), which keeps the server's start-up out of the figures.
    // The exit code set on refusal becomes the return value of exec().
    const auto startTest = [&]() {
        cpuAtStart = cpuSeconds();
        wall.start();
        if (!test.run()) {
            out << "the test refused " << channels << " channels\n";
            app.exit(1);
        }
    };

    if (parser.isSet(runningOption)) {
        // Deferred until the event loop runs, since quit() and exit() have no effect before
        // exec().
        QTimer::singleShot(0, startTest);
    } else {
        QObject::connect(&server, &QProcess::readyRead, [&]() {
            // readyRead keeps firing for later output; comparing the state before and after the
            // append starts the test exactly once.
            const bool wasReady = serverOutput.contains("pelm-testserver: ready");
            serverOutput += server.readAll();
            if (!wasReady && serverOutput.contains("pelm-testserver: ready"))
                startTest();
        });
        QObject::connect(&server, &QProcess::errorOccurred, [&](QProcess::ProcessError) {
            out << "cannot start " << parser.value(serverOption) << ": " << server.errorString()
                << "\n";
            app.exit(1);
        });
        server.start(parser.value(serverOption),
            {QStringLiteral("--listen"), address.toString(), QStringLiteral("--only"),
                QStringLiteral("udpstream")});
    }

    const int exitCode = app.exec();
    // Read before the server is stopped, so that waiting for it does not lengthen the wall time.
    // The server is a process of its own and not part of this CPU time.
    const double cpu = cpuSeconds() - cpuAtStart;
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    if (server.state() != QProcess::NotRunning) {
        // Drops the handlers first: QProcess reports a child ended by a signal as crashed, and the
        // error handler would print a failure for this intended stop.
        server.disconnect();
        server.terminate();
        server.waitForFinished(3000);
    }
    // A loop that ended with 0 although no test ever started the clock counts as a failure too.
    if (exitCode != 0 || !wall.isValid()) {
        stopLoad();
        return exitCode == 0 ? 1 : exitCode;
    }

    out << QStringLiteral("UDP stream, %1 channels, %2 packets per channel, 20 ms apart; %3\n")
               .arg(channels)
               .arg(UdpStreamInfo::UDPSTREAM_PACKET_COUNT)
               .arg(parser.isSet(loadOption)
                       ? QStringLiteral("stress-ng --cpu %1 on %1 cores at niceness 0").arg(cores)
                       : QStringLiteral("no load"));
    out << "departure error in ms against stream start + 20 ms x sequence "
           "(and against the channel's first packet + 20 ms x sequence)\n";
    out << QStringLiteral("%1 %2 %3 %4 %5 | %6 %7\n")
               .arg(QStringLiteral("channel"), -8)
               .arg(QStringLiteral("packets"), 8)
               .arg(QStringLiteral("median"), 8)
               .arg(QStringLiteral("p99"), 8)
               .arg(QStringLiteral("max"), 8)
               .arg(QStringLiteral("p99"), 8)
               .arg(QStringLiteral("max"), 8);

    QFile dump(parser.value(dumpOption));
    // Declared after the file, so it is destroyed first and flushes its buffer while the file is
    // still open.
    QTextStream dumpStream(&dump);
    if (parser.isSet(dumpOption) && !dump.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out << "cannot write " << dump.fileName() << "\n";
    // The map sorts the report by channel, and appending keeps each channel's departures in
    // recorded order, which the first-packet and gap figures below rely on.
    QMap<int, QVector<StreamSender::Departure>> byChannel;
    for (const StreamSender::Departure &departure : test.departures())
        byChannel[departure.channel].append(departure);
    SenderFigures agent;
    agent.name = QStringLiteral("pelm, %1 channels").arg(channels);
    agent.cpuPercent = 100.0 * cpu / wallSeconds;
    for (auto it = byChannel.cbegin(); it != byChannel.cend(); ++it) {
        QVector<double> errors;
        QVector<double> relative;
        // A channel is in the map only once it has a departure, so there is always a first one.
        const double first = double(it->constFirst().latenessNs) / 1e6;
        for (const StreamSender::Departure &departure : *it) {
            errors.append(double(departure.latenessNs) / 1e6);
            if (dump.isOpen())
                dumpStream << it.key() + 1 << ' ' << departure.sequence << ' ' << errors.last()
                           << '\n';
            // Subtracting the first lateness moves the schedule's origin to the channel's first
            // packet: with 0.3 ms for the first, a packet 0.8 ms late counts as 0.5.
            relative.append(errors.last() - first);
            // The schedule cancels out between neighbours, leaving the gap's error: lateness 0.2
            // and then 0.7 ms means 20.5 ms between consecutive sequences, an error of 0.5. This
            // matches what runIrtt() computes from send times.
            if (errors.size() > 1)
                agent.gapErrorMs.append(std::abs(errors.last() - errors.at(errors.size() - 2)));
        }
        agent.absoluteMs += errors;
        agent.relativeMs += relative;
        ++agent.streams;
        const Summary absolute = summarise(errors);
        const Summary fromFirst = summarise(relative);
        out << QStringLiteral("%1 %2 %3 %4 %5 | %6 %7\n")
                   .arg(it.key() + 1, -8)
                   .arg(it->size(), 8)
                   .arg(absolute.median, 8, 'f', 3)
                   .arg(absolute.p99, 8, 'f', 3)
                   .arg(absolute.max, 8, 'f', 3)
                   .arg(fromFirst.p99, 8, 'f', 3)
                   .arg(fromFirst.max, 8, 'f', 3);
    }
    // Pools every packet instead of averaging the channel rows. With 25 x 1000 packets the p99
    // leaves 250 larger values, so one bad channel can hide here and show only in its own row.
    const Summary all = summarise(agent.absoluteMs);
    const Summary allFromFirst = summarise(agent.relativeMs);
    out << QStringLiteral("%1 %2 %3 %4 %5 | %6 %7\n")
               .arg(QStringLiteral("all"), -8)
               .arg(agent.absoluteMs.size(), 8)
               .arg(all.median, 8, 'f', 3)
               .arg(all.p99, 8, 'f', 3)
               .arg(all.max, 8, 'f', 3)
               .arg(allFromFirst.p99, 8, 'f', 3)
               .arg(allFromFirst.max, 8, 'f', 3);
    out << QStringLiteral("agent CPU %1 s over %2 s wall: %3 % of one core\n")
               .arg(cpu, 0, 'f', 3)
               .arg(wallSeconds, 0, 'f', 3)
               .arg(agent.cpuPercent, 0, 'f', 1);
    out << "result: " << QJsonDocument(result).toJson(QJsonDocument::Compact) << "\n";

    QVector<SenderFigures> senders {agent};
    if (parser.isSet(irttOption)) {
        // The irtt run blocks for at least the length of a stream; flushing shows the agent's
        // table before that.
        out.flush();
        senders.append(runIrtt(address, channels, out));
    }
    // Only now, so that the irtt clients ran under the same load as the agent.
    stopLoad();

    out << "\nsend lateness in ms: against each stream's first packet + 20 ms x sequence "
           "(grid), and each gap's distance from 20 ms x its sequence step (gap)\n";
    out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9\n")
               .arg(QStringLiteral("sender"), -22)
               .arg(QStringLiteral("streams"), 8)
               .arg(QStringLiteral("packets"), 8)
               .arg(QStringLiteral("grid med"), 9)
               .arg(QStringLiteral("grid p99"), 9)
               .arg(QStringLiteral("grid max"), 9)
               .arg(QStringLiteral("gap p99"), 9)
               .arg(QStringLiteral("gap max"), 9)
               .arg(QStringLiteral("CPU %"), 7);
    // Compares by first packet and by gap because both senders have those figures; absoluteMs
    // stays empty for irtt. If irtt could not start, its row shows 0 streams and a CPU of -1.
    for (const SenderFigures &sender : qAsConst(senders)) {
        const Summary grid = summarise(sender.relativeMs);
        const Summary gap = summarise(sender.gapErrorMs);
        out << QStringLiteral("%1 %2 %3 %4 %5 %6 %7 %8 %9\n")
                   .arg(sender.name, -22)
                   .arg(sender.streams, 8)
                   .arg(sender.relativeMs.size(), 8)
                   .arg(grid.median, 9, 'f', 3)
                   .arg(grid.p99, 9, 'f', 3)
                   .arg(grid.max, 9, 'f', 3)
                   .arg(gap.p99, 9, 'f', 3)
                   .arg(gap.max, 9, 'f', 3)
                   .arg(sender.cpuPercent, 7, 'f', 1);
    }
    // Taken from the test's result rather than computed here, as a cross-check on the table; -1
    // means the result holds no such value.
    out << QStringLiteral(
        "the agent's own record: send_lateness_p99 %1 ms (against stream start)\n")
               .arg(result.value(QStringLiteral("send_lateness_p99")).toDouble(-1), 0, 'f', 3);
    out << "targets: p99 within 1 ms, CPU under 20 % of one core\n";
    return 0;
}
