// Load on pelm-testserver pinned to one core, beside its peers pinned to the same core in the
// same run: the stream service with many channels (each one a client of 1000 packets each way,
// 20 ms apart) beside irtt's server carrying the same packets, and the bandwidth service's CPU
// per byte sent beside iperf3's in reverse mode at the same rate.
//
//   pelm-bench-testserver [--server PATH] [--address ADDR] [--core N] [--irtt 50]
//                         [--channels 500,1000,2000] [--rate 1000000000] [--seconds 5]

#include "bandwidthrequest.h"
#include "streampacket.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdarg>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
// The servers' address (--address); a global, as the clients run in forked workers.
QByteArray g_address = "127.0.0.97";
constexpr int PACKET = StreamPacket::STREAM_PACKET_SIZE;
constexpr int PACKETS = 1000;
// With PACKETS this makes a full stream last 1000 * 20 ms = 20 s.
constexpr qint64 INTERVAL_US = 20000;

// Monotonic time, so a clock adjustment cannot bend an interval. The clock is the same for all
// processes on the machine, which lets the parent pick a start time that its forked workers
// compare with their own readings.
qint64 nowUs()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return qint64(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// Wall-clock time, used only for the client's send stamp inside stream packets; the intervals here
// are measured with nowUs().
qint64 wallMs()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// CPU seconds a process has used, user and system.
double cpuSeconds(qint64 pid)
{
    FILE *file = std::fopen(QStringLiteral("/proc/%1/stat").arg(pid).toLatin1().constData(), "r");
    if (!file)
        return 0;
    char buffer[2048] = {};
    const size_t size = std::fread(buffer, 1, sizeof buffer - 1, file);
    std::fclose(file);
    buffer[size] = 0;
    // The process name stands in parentheses and may itself hold spaces or a ')', so the fields
    // are counted from the last ')' in the line.
    const char *after = std::strrchr(buffer, ')');
    if (!after)
        return 0;
    unsigned long user = 0;
    unsigned long system = 0;
    // Fields after the name: state, then 10 numbers, then utime and stime.
    std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system);
    // The kernel counts in clock ticks: at 100 ticks a second, 250 ticks are 2.5 s. A process that
    // has gone, or a stat file that cannot be read, gives 0, so callers must read the figure while
    // the server is still running.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

// Covers the calling process alone, so a forked worker that takes the difference of two readings
// gets its own cost and not that of its siblings.
double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Niceness of every server measured: on a shared machine the others' work on the same core
// must not decide how late a server's timers run. The same for every server.
int g_nice = -10;

// A program pinned to one core with taskset at niceness g_nice; its pid is the program's own
// (taskset and nice exec it).
struct Pinned
{
    QProcess process;
    // Returns true once readyLine has appeared in the output. An empty readyLine is for programs
    // with no known message: they get 300 ms and count as started if they are still running.
    // Exiting early or exceeding waitMs prints the collected output and returns false.
    bool start(int core, const QString &program, const QStringList &arguments,
        const QByteArray &readyLine, int waitMs = 5000)
    {
        // Merged so that readyLine is found on whichever stream the program writes it to, and so
        // that the failure message includes its errors.
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.start(QStringLiteral("taskset"),
            QStringList {QStringLiteral("-c"), QString::number(core), QStringLiteral("nice"),
                QStringLiteral("-n"), QString::number(g_nice), program}
                + arguments);
        if (!process.waitForStarted(3000))
            return false;
        QByteArray output;
        QElapsedTimer clock;
        clock.start();
        while (!clock.hasExpired(waitMs)) {
            if (readyLine.isEmpty()) {
                QThread::msleep(300);
                return process.state() == QProcess::Running;
            }
            process.waitForReadyRead(100);
            output += process.readAll();
            // The whole output so far is searched, not just the latest piece, because the line may
            // arrive split over two reads.
            if (output.contains(readyLine))
                return true;
            if (process.state() != QProcess::Running)
                break;
        }
        std::fprintf(stderr, "%s did not start: %s\n", qPrintable(program), output.constData());
        return false;
    }
    // Stops the server and waits for it, so that its port and the core are free before the next
    // one starts. A server that ignores the terminate request for 3 s is killed.
    ~Pinned()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(3000)) {
                process.kill();
                process.waitForFinished(1000);
            }
        }
    }
};

// Declared ahead of its definition because timerFloorMs needs it.
double percentile(std::vector<double> values, double fraction);

// How late a bare timer wakes on the core at the servers' niceness: the floor under any
// server's lateness on this machine (a shared or virtual machine adds milliseconds).
std::pair<double, double> timerFloorMs(int core)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return {-1, -1};
    // The measuring is done in a child process, so the core pinning and the niceness do not stick
    // to the benchmark itself.
    const pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(core, &set);
        sched_setaffinity(0, sizeof set, &set);
        setpriority(PRIO_PROCESS, 0, g_nice);
        const int timer = timerfd_create(CLOCK_MONOTONIC, 0);
        std::vector<double> late;
        for (int i = 0; i < 1000; ++i) {
            // Each deadline is set afresh from the current time, so one late wake-up does not
            // count against the next. It is absolute and on the same clock as nowUs(): due =
            // 5002000 becomes 5 s and 2000000 ns.
            const qint64 due = nowUs() + 2000;
            itimerspec wake {};
            wake.it_value.tv_sec = due / 1000000;
            wake.it_value.tv_nsec = long(due % 1000000) * 1000;
            timerfd_settime(timer, TFD_TIMER_ABSTIME, &wake, nullptr);
            quint64 expirations = 0;
            if (::read(timer, &expirations, sizeof expirations) < 0)
                break;
            late.push_back(double(nowUs() - due) / 1000.0);
        }
        // Two doubles are small enough for a pipe to pass in one piece, so the parent's single
        // read gets both or is treated as a failure.
        const double figures[2] = {
            percentile(late, 0.99), late.empty() ? 0 : *std::max_element(late.begin(), late.end())};
        if (::write(pipeFds[1], figures, sizeof figures) < 0)
            _exit(1);
        // _exit leaves out the exit handlers and the flushing of stdio buffers that were copied
        // from the parent; otherwise pending output could be printed twice.
        _exit(0);
    }
    ::close(pipeFds[1]);
    // A pair of -1 tells the caller that no floor could be measured.
    double figures[2] = {-1, -1};
    if (::read(pipeFds[0], figures, sizeof figures) != ssize_t(sizeof figures))
        figures[0] = figures[1] = -1;
    ::close(pipeFds[0]);
    waitpid(pid, nullptr, 0);
    return {figures[0], figures[1]};
}

// Nearest-rank percentile, taking a copy so that sorting leaves the caller's order alone. For 1000
// values and 0.99 the index is ceil(990) - 1 = 989; for 3 values and 0.5 it is ceil(1.5) - 1 = 1,
// the middle one. An empty list gives 0.
double percentile(std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    // The clamp keeps the index valid at the ends: a fraction of 0 would otherwise give -1.
    const size_t rank = size_t(
        qBound<double>(0, std::ceil(fraction * values.size()) - 1, double(values.size() - 1)));
    return values[rank];
}

// One row of the stream table. CPU figures are percentages of one core, so the generator's can
// pass 100 when several workers run. irttLoad fills only the channel count, the loss and the
// server's CPU, and leaves the rest at these defaults.
struct StreamFigures
{
    int channels = 0;
    double lossPercent = 0;
    double p99LatenessMs = 0;
    double maxLatenessMs = 0;
    double serverCpuPercent = 0;
    double cpuPerChannelPercent = 0;
    double generatorCpuPercent = 0;
    int reports = 0;
    // Negative means that the server told no lateness of its own; the table then shows a dash.
    double serverP99Ms = -1;
};

// One client of the stream service, with its own socket and its own sending schedule.
struct Channel
{
    int fd = -1;
    qint64 firstDueUs = -1; // the agent side's stream starts at the first server packet
    int sent = 0;
    // Indexed by sequence number, -1 for a packet not seen. Only the first arrival of a number is
    // stored, so duplicates neither hide a loss nor change the lateness.
    std::vector<qint64> arrivalUs = std::vector<qint64>(PACKETS, -1);
    // Equals the number of entries in arrivalUs that are set, kept so that the completion check
    // need not scan them.
    int distinct = 0;
    bool reported = false;
};

// What one worker process measured. It crosses a pipe field by field, with the length of
// latenessMs sent ahead of its values, so a new field must be added to both the writing and the
// reading side in streamLoad.
struct Part
{
    qint64 missing = 0;
    int reports = 0;
    double cpuSeconds = 0;
    std::vector<double> latenessMs;
};

// Plays the clients first .. first + count - 1 of `total` against the stream service at port,
// their openings spread over one interval from startUs, and measures what arrives.
Part runClients(int first, int count, int total, quint16 port, qint64 startUs)
{
    Part part;
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, g_address.constData(), &server.sin_addr);
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    // Sized once and not resized, so references to its elements stay valid; an element's index
    // also serves as its epoll key.
    std::vector<Channel> all(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        Channel &channel = all[size_t(i)];
        channel.fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (channel.fd < 0) {
            std::perror("socket");
            return part;
        }
        // Twenty channels per source address and ten addresses per /24, as from many agents
        // in many networks: the service shares its places by address and by network.
        const quint32 host = quint32((first + i) / 20);
        // The port is left at 0, so the kernel picks one for each socket; that is what tells apart
        // the channels that share a source address.
        sockaddr_in source {};
        source.sin_family = AF_INET;
        // The host number comes from the client's number in the whole run, not within this worker,
        // so workers continue one another's addresses. Client 450 is host 22, which gives a third
        // octet of 2 and a last octet of 3; the added 1 keeps the last octet from being 0.
        source.sin_addr.s_addr
            = htonl((127u << 24) | (2u << 16) | ((host / 10) << 8) | (1 + host % 10));
        if (::bind(channel.fd, reinterpret_cast<sockaddr *>(&source), sizeof source) != 0)
            std::perror("bind");
        ::connect(channel.fd, reinterpret_cast<sockaddr *>(&server), sizeof server);
        epoll_event event {};
        event.events = EPOLLIN;
        event.data.u32 = quint32(i);
        epoll_ctl(epoll, EPOLL_CTL_ADD, channel.fd, &event);
    }
    uchar opening[PACKET];
    StreamPacket::start(opening, StreamPacket::TYPE_CONTROL, 0);

    const double ownCpuBefore = ownCpuSeconds();
    int opened = 0;
    std::vector<epoll_event> events(256);
    // One byte longer than a packet, so that an oversized datagram reads as PACKET + 1 and fails
    // the size check instead of being cut to a size that looks right.
    uchar buffer[PACKET + 1];
    // The latest end is 1150 intervals, or 23 s, after the start: 20 s for the stream and 3 s for
    // the openings, late packets and reports. The loop leaves sooner once everything has arrived.
    const qint64 endUs = startUs + INTERVAL_US * (PACKETS + 150);
    qint64 lastWalkUs = 0;
    while (nowUs() < endUs) {
        const qint64 now = nowUs();
        // Sends all openings that have fallen due. With 1000 clients in total, client 500 opens
        // 20000 * 500 / 1000 = 10000 us after startUs; using first + opened makes the workers
        // share one schedule instead of all starting at its beginning.
        while (opened < count && startUs + INTERVAL_US * (first + opened) / total <= now)
            ::send(all[size_t(opened++)].fd, opening, PACKET, 0);
        // The clients' own streams: one packet per 20 ms from the first server packet on,
        // looked after every half millisecond.
        if (now - lastWalkUs >= 500) {
            // Walking all the channels on every turn of this busy loop would take time away from
            // receiving and make arrivals look later than they were.
            lastWalkUs = now;
            for (Channel &channel : all) {
                // A loop rather than a single test, so that a delayed walk catches up on all the
                // packets due. Due times are counted from firstDueUs, packet 50 at 1 s after it,
                // so delays do not add up over the stream.
                while (channel.firstDueUs >= 0 && channel.sent < PACKETS
                    && channel.firstDueUs + INTERVAL_US * channel.sent <= now) {
                    uchar packet[PACKET];
                    StreamPacket::start(packet, StreamPacket::TYPE_STREAM, quint16(channel.sent));
                    StreamPacket::setFieldAt<qint64>(
                        packet, StreamPacket::OFFSET_CLIENT_SENT, wallMs());
                    ::send(channel.fd, packet, PACKET, 0);
                    ++channel.sent;
                }
            }
        }
        // Polled, not slept on: a sleeping client on loopback makes every packet the server
        // sends wake it across cores, a cost a server on a network does not have (and on a
        // virtual machine a dear one).
        const int ready = epoll_wait(epoll, events.data(), int(events.size()), 0);
        for (int e = 0; e < ready; ++e) {
            // The index stored at registration leads straight back to the channel.
            Channel &channel = all[events[size_t(e)].data.u32];
            ssize_t size = 0;
            // Drains the socket: it is non-blocking, so recv returns -1 once nothing is waiting
            // and the loop ends.
            while ((size = ::recv(channel.fd, buffer, sizeof buffer, 0)) > 0) {
                // Taken right after each packet is received rather than once per epoll round, so
                // that a packet is not stamped earlier than it was read.
                const qint64 arrival = nowUs();
                if (size != PACKET)
                    continue;
                const quint16 type
                    = StreamPacket::fieldAt<quint16>(buffer, StreamPacket::OFFSET_TYPE);
                // Control packets go straight back to the server exactly as they came.
                if (type == StreamPacket::TYPE_CONTROL) {
                    ::send(channel.fd, buffer, PACKET, 0);
                } else if (type == StreamPacket::TYPE_REPORT) {
                    channel.reported = true;
                } else if (type == StreamPacket::TYPE_STREAM) {
                    const int sequence
                        = StreamPacket::fieldAt<quint16>(buffer, StreamPacket::OFFSET_SEQUENCE);
                    // The sequence field is 16 bits wide and can hold up to 65535, so it is
                    // checked against PACKETS before it is used as an index.
                    if (sequence < PACKETS && channel.arrivalUs[size_t(sequence)] < 0) {
                        channel.arrivalUs[size_t(sequence)] = arrival;
                        ++channel.distinct;
                    }
                    // Whichever stream packet arrives first starts the channel's own sending, even
                    // if its sequence number is not 0.
                    if (channel.firstDueUs < 0)
                        channel.firstDueUs = arrival;
                }
            }
        }
        // Every channel must have been opened, had its report and received all its packets. A
        // single lost packet or report therefore keeps the worker running to endUs.
        bool complete = opened == count;
        for (const Channel &channel : all)
            complete = complete && channel.reported && channel.distinct == PACKETS;
        if (complete)
            break;
    }
    // Read before the lateness is worked out, so that the generator's figure covers only the
    // playing of the clients.
    part.cpuSeconds = ownCpuSeconds() - ownCpuBefore;

    // Lateness: how far each packet arrived after its place in its channel's even 20 ms grid,
    // the grid laid through the channel's earliest packet.
    part.latenessMs.reserve(size_t(count) * PACKETS);
    for (const Channel &channel : all) {
        part.reports += channel.reported ? 1 : 0;
        // Each arrival, moved back by its number of intervals, suggests a start for the grid, and
        // the smallest wins, so no lateness is negative. Packets 0, 1 and 2 arriving at 1000,
        // 21500 and 40900 us suggest 1000, 1500 and 900; from 900 they are 0.1, 0.6 and 0 ms late.
        qint64 origin = std::numeric_limits<qint64>::max();
        for (int k = 0; k < PACKETS; ++k) {
            if (channel.arrivalUs[size_t(k)] >= 0)
                origin = std::min(origin, channel.arrivalUs[size_t(k)] - INTERVAL_US * k);
            else
                ++part.missing;
        }
        // A second pass, since the origin is known only after all arrivals have been seen. A
        // channel that received nothing adds no lateness here, only to missing.
        for (int k = 0; k < PACKETS; ++k) {
            if (channel.arrivalUs[size_t(k)] >= 0)
                part.latenessMs.push_back(
                    double(channel.arrivalUs[size_t(k)] - INTERVAL_US * k - origin) / 1000.0);
        }
        ::close(channel.fd);
    }
    ::close(epoll);
    return part;
}

// A pipe may hand over less than was asked for, so it reads until size bytes are in. False means
// that the stream ended or failed first, which is how the parent notices a worker that died.
bool readAll(int fd, void *into, size_t size)
{
    auto *bytes = static_cast<char *>(into);
    while (size > 0) {
        const ssize_t got = ::read(fd, bytes, size);
        if (got <= 0)
            return false;
        bytes += got;
        size -= size_t(got);
    }
    return true;
}

// The counterpart of readAll, repeating after partial writes. On an error it just stops, and the
// reader finds the data too short.
void writeAll(int fd, const void *from, size_t size)
{
    const auto *bytes = static_cast<const char *>(from);
    while (size > 0) {
        const ssize_t put = ::write(fd, bytes, size);
        if (put <= 0)
            return;
        bytes += put;
        size -= size_t(put);
    }
}

// The clients, in worker processes of 500 channels each so that the load generator is not what
// falls behind (each worker keeps a core busy); the server's own CPU time over the run.
StreamFigures streamLoad(int channels, quint16 port, qint64 serverPid)
{
    StreamFigures figures;
    figures.channels = channels;
    const int perWorker = 500;
    // Rounded up: 1200 channels give 1699 / 500 = 3 workers, the last with 200 channels.
    const int workers = (channels + perWorker - 1) / perWorker;
    const double serverCpuBefore = cpuSeconds(serverPid);
    // Set 200 ms ahead to give the workers time to be forked and to bind their sockets before the
    // first opening is due.
    const qint64 startUs = nowUs() + 200000;
    std::vector<std::pair<pid_t, int>> running;
    for (int w = 0; w < workers; ++w) {
        int pipeFds[2];
        if (::pipe(pipeFds) != 0)
            return figures;
        const int first = w * perWorker;
        const int count = std::min(perWorker, channels - first);
        const pid_t pid = fork();
        if (pid == 0) {
            ::close(pipeFds[0]);
            const Part part = runClients(first, count, channels, port, startUs);
            const quint64 size = part.latenessMs.size();
            // Raw values in a fixed order, which the reading loop below must follow; both ends are
            // the same program, so sizes and layout agree.
            writeAll(pipeFds[1], &part.missing, sizeof part.missing);
            writeAll(pipeFds[1], &part.reports, sizeof part.reports);
            writeAll(pipeFds[1], &part.cpuSeconds, sizeof part.cpuSeconds);
            writeAll(pipeFds[1], &size, sizeof size);
            writeAll(pipeFds[1], part.latenessMs.data(), size * sizeof(double));
            // Leaves without running the parent's destructors or exit handlers, among them that of
            // the Pinned server, which belongs to the parent.
            _exit(0);
        }
        ::close(pipeFds[1]);
        // The parent's write end is closed by now, so a worker that dies shows up as the end of
        // the stream instead of blocking the read, and workers forked later do not inherit that
        // end.
        running.emplace_back(pid, pipeFds[0]);
    }
    qint64 missing = 0;
    double generatorCpu = 0;
    std::vector<double> lateness;
    // The pipes must be emptied before waitpid: a full worker sends about 500 * 1000 * 8 bytes, 4
    // MB, far more than a pipe usually holds, and would block in its write while the parent waited
    // for it to exit. Workers read later may block for a while, but their measuring is already
    // over.
    for (const auto &worker : running) {
        Part part;
        quint64 size = 0;
        if (readAll(worker.second, &part.missing, sizeof part.missing)
            && readAll(worker.second, &part.reports, sizeof part.reports)
            && readAll(worker.second, &part.cpuSeconds, sizeof part.cpuSeconds)
            && readAll(worker.second, &size, sizeof size)) {
            part.latenessMs.resize(size);
            readAll(worker.second, part.latenessMs.data(), size * sizeof(double));
        } else {
            part.missing = perWorker * PACKETS;
        }
        ::close(worker.second);
        waitpid(worker.first, nullptr, 0);
        missing += part.missing;
        figures.reports += part.reports;
        generatorCpu += part.cpuSeconds;
        // The samples are pooled because a percentile over all the channels cannot be had from
        // percentiles per worker.
        lateness.insert(lateness.end(), part.latenessMs.begin(), part.latenessMs.end());
    }
    const double elapsed = double(nowUs() - startUs) / 1e6;
    // CPU time over elapsed time: 2 s of CPU in 20 s is 10 % of the core.
    figures.serverCpuPercent = 100.0 * (cpuSeconds(serverPid) - serverCpuBefore) / elapsed;
    figures.cpuPerChannelPercent = figures.serverCpuPercent / channels;
    figures.generatorCpuPercent = 100.0 * generatorCpu / elapsed;
    // Relative to the packets expected, so packets of channels that never got going count as lost.
    figures.lossPercent = 100.0 * double(missing) / (double(channels) * PACKETS);
    figures.p99LatenessMs = percentile(lateness, 0.99);
    figures.maxLatenessMs
        = lateness.empty() ? 0 : *std::max_element(lateness.begin(), lateness.end());
    return figures;
}

// irtt's server pinned to the core, with `clients` irtt clients of the stream's shape.
StreamFigures irttLoad(int core, int clients, quint16 port)
{
    StreamFigures figures;
    figures.channels = clients;
    Pinned server;
    const QString bind = QStringLiteral("%1:%2").arg(QLatin1String(g_address)).arg(port);
    // The empty last argument is the readyLine, so irtt counts as ready if it is still running
    // after 300 ms.
    if (!server.start(core, QStringLiteral("irtt"),
            {QStringLiteral("server"), QStringLiteral("-b"), bind, QStringLiteral("-d"),
                QStringLiteral("0"), QStringLiteral("-i"), QStringLiteral("0"),
                QStringLiteral("-l"), QStringLiteral("0"), QStringLiteral("--timeout=30s")},
            {}))
        return figures;
    std::vector<std::unique_ptr<QProcess>> running;
    const double cpuBefore = cpuSeconds(server.process.processId());
    QElapsedTimer clock;
    clock.start();
    // The clients are started without waiting in between, so that they load the server together.
    for (int i = 0; i < clients; ++i) {
        running.push_back(std::make_unique<QProcess>());
        running.back()->setProcessChannelMode(QProcess::MergedChannels);
        running.back()->start(QStringLiteral("irtt"),
            {QStringLiteral("client"), QStringLiteral("-i"), QStringLiteral("20ms"),
                QStringLiteral("-d"), QStringLiteral("%1ms").arg(PACKETS * 20),
                QStringLiteral("-l"), QString::number(PACKET), QStringLiteral("-q"),
                QStringLiteral("--wait=1s"), bind});
    }
    qint64 sent = 0;
    qint64 received = 0;
    static const QRegularExpression counts(
        QStringLiteral("packets sent/received:\\s+(\\d+)/(\\d+)"));
    for (const auto &client : running) {
        // Waiting for them one after another costs no more than the slowest, as all are already
        // running. The limit is the 20 s of sending plus 30 s.
        client->waitForFinished(PACKETS * 20 + 30000);
        const QRegularExpressionMatch match
            = counts.match(QString::fromLocal8Bit(client->readAll()));
        // A client whose output has no such line adds to neither sum, so the loss is taken over
        // those that reported.
        if (match.hasMatch()) {
            sent += match.captured(1).toLongLong();
            received += match.captured(2).toLongLong();
        }
    }
    const double elapsed = double(clock.elapsed()) / 1000.0;
    // Read while the server is still alive; it is stopped only when this function returns.
    figures.serverCpuPercent
        = 100.0 * (cpuSeconds(server.process.processId()) - cpuBefore) / elapsed;
    figures.cpuPerChannelPercent = figures.serverCpuPercent / clients;
    // If no client reported, the loss is given as 100 % instead of dividing by zero.
    figures.lossPercent = sent > 0 ? 100.0 * double(sent - received) / double(sent) : 100.0;
    return figures;
}

// Reads the bandwidth service's downstream for `seconds` at `rate` bit/s; bytes received.
qint64 bandwidthClient(quint16 port, quint32 rate, int seconds)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, g_address.constData(), &server.sin_addr);
    // Without a connection the result is 0 bytes, which the figures turn into 0 ns per byte rather
    // than a division by zero.
    if (::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) != 0) {
        std::perror("connect");
        ::close(fd);
        return 0;
    }
    const QByteArray request
        = BandwidthRequest::encode({BandwidthRequest::Message::Request, 0, rate, quint32(seconds)});
    ::send(fd, request.constData(), size_t(request.size()), 0);
    // Static to keep 256 KiB off the stack; a large buffer also keeps down the number of recv
    // calls.
    static char buffer[1 << 18];
    qint64 total = 0;
    ssize_t size = 0;
    // Reads until the server closes the connection or an error occurs; the client has no timer of
    // its own, so the length of the transfer is up to the server.
    while ((size = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        total += size;
    ::close(fd);
    // The size of one protocol message is taken off the total, so that the result does not count
    // it as stream data.
    return total - BandwidthRequest::BANDWIDTH_MESSAGE_SIZE;
}

// The metrics page of the server at port, or empty when it has none.
QByteArray scrape(quint16 port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in server {};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, g_address.constData(), &server.sin_addr);
    QByteArray page;
    if (::connect(fd, reinterpret_cast<sockaddr *>(&server), sizeof server) == 0) {
        const char request[] = "GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n";
        ::send(fd, request, sizeof request - 1, 0);
        char buffer[65536];
        ssize_t size = 0;
        // The response is gathered until the server closes the connection. Its HTTP headers stay
        // in the page, which does no harm as serverLatenessP99 searches for its lines anywhere in
        // the text.
        while ((size = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
            page.append(buffer, int(size));
    }
    ::close(fd);
    return page;
}

// The upper bound of the histogram bucket that holds the 99th percentile of the server's own
// send lateness, in ms; negative when the server tells none.
double serverLatenessP99(const QByteArray &page)
{
    static const QRegularExpression bucket(QStringLiteral(
        "pelm_testserver_stream_send_lateness_seconds_bucket\\{le=\"([^\"]+)\"\\} (\\d+)"));
    std::vector<std::pair<double, double>> buckets;
    auto matches = bucket.globalMatch(QString::fromLatin1(page));
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        // The bounds are in seconds on the page and are turned into milliseconds; the +Inf bucket
        // needs its own case and stays infinite.
        const double bound = match.captured(1) == QLatin1String("+Inf")
            ? std::numeric_limits<double>::infinity()
            : match.captured(1).toDouble() * 1000.0;
        buckets.emplace_back(bound, match.captured(2).toDouble());
    }
    // The counts are cumulative, so the last bucket holds the total; this relies on the page
    // listing the buckets in rising order.
    if (buckets.empty() || buckets.back().second <= 0)
        return -1;
    // The first bucket that reaches 99 % of the total is the answer. With counts of 900 up to 1
    // ms, 995 up to 5 ms and 1000 in all, 990 are needed and the result is 5.
    for (const auto &entry : buckets) {
        if (entry.second >= 0.99 * buckets.back().second)
            return entry.first;
    }
    return -1;
}

// A transfer and what it cost the server. 625000000 bytes in 5 s for 0.5 s of CPU are 1000 Mbit/s
// and 0.8 ns per byte.
struct ByteFigures
{
    double bytes = 0;
    double cpuSeconds = 0;
    double nsPerByte() const { return bytes > 0 ? cpuSeconds * 1e9 / bytes : 0; }
    double mbits(int seconds) const { return bytes * 8 / 1e6 / seconds; }
};

ByteFigures iperfLoad(int core, quint16 port, quint32 rate, int seconds)
{
    ByteFigures figures;
    Pinned server;
    // With -1 the server exits after a single test, and with -R on the client it is the server
    // that sends, as the bandwidth service does.
    if (!server.start(core, QStringLiteral("iperf3"),
            {QStringLiteral("-s"), QStringLiteral("-B"), QLatin1String(g_address),
                QStringLiteral("-p"), QString::number(port), QStringLiteral("-1")},
            {}))
        return figures;
    const double before = cpuSeconds(server.process.processId());
    QProcess client;
    client.start(QStringLiteral("iperf3"),
        {QStringLiteral("-c"), QLatin1String(g_address), QStringLiteral("-p"),
            QString::number(port), QStringLiteral("-R"), QStringLiteral("-b"),
            QString::number(rate), QStringLiteral("-t"), QString::number(seconds),
            QStringLiteral("-J")});
    client.waitForFinished(seconds * 1000 + 20000);
    // The server's figure is read before it exits at the end of its one test.
    figures.cpuSeconds = cpuSeconds(server.process.processId()) - before;
    const QJsonObject end
        = QJsonDocument::fromJson(client.readAllStandardOutput()).object().value("end").toObject();
    // If the client failed or its output is not the expected JSON, the missing values read as 0
    // bytes and the row shows 0 ns per byte.
    figures.bytes = end.value("sum_received").toObject().value("bytes").toDouble();
    return figures;
}

// The attribute lets the compiler check the arguments against the format, as it does for printf
// itself.
void line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void line(const char *format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    // Flushed after each row so that progress is visible even when the output goes to a pipe or a
    // file.
    std::fflush(stdout);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "pelm-testserver under load on one core, beside irtt and iperf3 on the same core."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("server"), QStringLiteral("pelm-testserver to measure."),
            QStringLiteral("PATH"),
            QFileInfo(QCoreApplication::applicationDirPath() + QStringLiteral("/pelm-testserver"))
                .absoluteFilePath()},
        {QStringLiteral("address"),
            QStringLiteral("Loopback address of the servers (default 127.0.0.97)."),
            QStringLiteral("ADDR"), QStringLiteral("127.0.0.97")},
        {QStringLiteral("core"), QStringLiteral("Core the servers are pinned to (default 1)."),
            QStringLiteral("N"), QStringLiteral("1")},
        {QStringLiteral("channels"),
            QStringLiteral("Stream channel counts, comma-separated (default 500,1000,2000)."),
            QStringLiteral("LIST"), QStringLiteral("500,1000,2000")},
        {QStringLiteral("irtt"),
            QStringLiteral("irtt clients beside the stream service, 0 for none (default 50)."),
            QStringLiteral("N"), QStringLiteral("50")},
        {QStringLiteral("rate"),
            QStringLiteral("Bandwidth rate in bit/s for both servers (default 1000000000)."),
            QStringLiteral("BPS"), QStringLiteral("1000000000")},
        {QStringLiteral("nice"),
            QStringLiteral("Niceness of the servers (default -10), against other work on their "
                           "core."),
            QStringLiteral("N"), QStringLiteral("-10")},
        {QStringLiteral("no-metrics"),
            QStringLiteral("The server has no --metrics option (an older build).")},
        {QStringLiteral("seconds"),
            QStringLiteral("Seconds of each bandwidth transfer (default 5)."), QStringLiteral("N"),
            QStringLiteral("5")},
    });
    parser.process(app);
    const QString program = parser.value(QStringLiteral("server"));
    const int core = parser.value(QStringLiteral("core")).toInt();
    const int irttClients = parser.value(QStringLiteral("irtt")).toInt();
    const quint32 rate = parser.value(QStringLiteral("rate")).toUInt();
    // At least 1, because the throughput is divided by it.
    const int seconds = qMax(1, parser.value(QStringLiteral("seconds")).toInt());
    // The niceness and the address must be set before the first server or worker starts: Pinned
    // reads g_nice when it launches a program, and forked children get copies of both globals.
    g_nice = parser.value(QStringLiteral("nice")).toInt();
    g_address = parser.value(QStringLiteral("address")).toLatin1();
    // Each channel needs a socket and each irtt client its pipes, so the descriptor limit is
    // raised. This comes before any fork or launch because child processes inherit it.
    rlimit files {65536, 65536};
    setrlimit(RLIMIT_NOFILE, &files);

    line("server %s pinned to core %d at niceness %d (irtt and iperf3 alike)", qPrintable(program),
        core, g_nice);
    const auto floor = timerFloorMs(core);
    line("timer floor on core %d: a bare 2 ms timer wakes late by p99 %.2f ms, max %.2f ms", core,
        floor.first, floor.second);
    std::printf("\n");
    line("UDP stream: %d packets of %d bytes each way per channel, 20 ms apart", PACKETS, PACKET);
    line("%9s %8s %12s %12s %12s %11s %13s %10s %8s", "channels", "loss %", "p99 late ms",
        "max late ms", "send p99 ms", "server CPU%", "CPU%/channel", "irtt ratio", "gen CPU%");
    line("(late: at the clients, against each channel's 20 ms grid; send: the server's own "
         "lateness, the bound of its histogram bucket)");

    // Measured before the stream service because report divides by its CPU per channel. Without
    // irtt that figure stays 0 and the ratio column shows 0.
    StreamFigures irtt;
    if (irttClients > 0)
        irtt = irttLoad(core, irttClients, 10098);
    const auto report = [&](const char *name, const StreamFigures &f) {
        const double ratio = irtt.cpuPerChannelPercent > 0
            ? f.cpuPerChannelPercent / irtt.cpuPerChannelPercent
            : 0;
        // Shown as "<=" because the value is the upper bound of a histogram bucket, not an exact
        // percentile.
        const QByteArray send = f.serverP99Ms < 0
            ? QByteArray("-")
            : QByteArray("<= ") + QByteArray::number(f.serverP99Ms);
        line("%9d %8.3f %12.2f %12.2f %12s %11.1f %13.4f %10.2f %8.1f  %s", f.channels,
            f.lossPercent, f.p99LatenessMs, f.maxLatenessMs, send.constData(), f.serverCpuPercent,
            f.cpuPerChannelPercent, ratio, f.generatorCpuPercent, name);
    };
    QStringList counts = parser.value(QStringLiteral("channels")).split(QLatin1Char(','));
    // Puts a run with irtt's own client count first, so that one row compares the two servers
    // under the same number of channels.
    if (irttClients > 0)
        counts.prepend(QString::number(irttClients));
    for (const QString &count : counts) {
        // A new server for each count, so that its histogram and sessions hold nothing from an
        // earlier run. It is stopped at the end of each turn, which frees the port for the next.
        Pinned server;
        QStringList arguments = {QStringLiteral("--listen"), QLatin1String(g_address),
            QStringLiteral("--only"), QStringLiteral("udpstream"),
            QStringLiteral("--udpstream-port"), QStringLiteral("10097"),
            QStringLiteral("--udpstream-max-sessions"), QStringLiteral("100000")};
        // An older server without the metrics page is measured without its own lateness.
        const bool metrics = !parser.isSet(QStringLiteral("no-metrics"));
        if (metrics)
            arguments << QStringLiteral("--metrics")
                      << QStringLiteral("%1:10094").arg(QLatin1String(g_address));
        // A server that does not start ends the whole benchmark; start has already printed what it
        // wrote.
        if (!server.start(core, program, arguments, "pelm-testserver: ready"))
            return 1;
        StreamFigures figures = streamLoad(count.toInt(), 10097, server.process.processId());
        // The page has to be fetched after the load and before the server is stopped at the end of
        // this turn.
        if (metrics)
            figures.serverP99Ms = serverLatenessP99(scrape(10094));
        report("pelm-testserver", figures);
    }
    if (irttClients > 0)
        line("%9d %8.3f %12s %12s %12s %11.1f %13.4f %10.2f %8s  irtt server (loss from its "
             "clients)",
            irtt.channels, irtt.lossPercent, "-", "-", "-", irtt.serverCpuPercent,
            irtt.cpuPerChannelPercent, 1.0, "-");

    std::printf("\n");
    line("Bandwidth: %u bit/s downstream for %d s", rate, seconds);
    line("%-16s %12s %10s %12s %12s", "server", "Mbit/s", "CPU s", "ns/byte", "vs iperf3");
    // Run first because the bandwidth service's row shows its cost relative to this one.
    const ByteFigures iperf = iperfLoad(core, 10096, rate, seconds);
    ByteFigures own;
    {
        Pinned server;
        if (!server.start(core, program,
                {QStringLiteral("--listen"), QLatin1String(g_address), QStringLiteral("--only"),
                    QStringLiteral("bandwidth"), QStringLiteral("--bandwidth-port"),
                    QStringLiteral("10095"), QStringLiteral("--bandwidth-seconds"),
                    QString::number(seconds)},
                "pelm-testserver: ready"))
            return 1;
        // CPU time spent on starting up is left out by taking the difference around the transfer
        // alone.
        const double before = cpuSeconds(server.process.processId());
        own.bytes = double(bandwidthClient(10095, rate, seconds));
        own.cpuSeconds = cpuSeconds(server.process.processId()) - before;
    }
    // The last column is a ratio of CPU time per byte: above 1 the service costs more than iperf3,
    // and 0 means that iperf3 gave no figure.
    line("%-16s %12.1f %10.3f %12.4f %12.2f", "pelm-testserver", own.mbits(seconds), own.cpuSeconds,
        own.nsPerByte(), iperf.nsPerByte() > 0 ? own.nsPerByte() / iperf.nsPerByte() : 0);
    line("%-16s %12.1f %10.3f %12.4f %12.2f", "iperf3 -s (-R)", iperf.mbits(seconds),
        iperf.cpuSeconds, iperf.nsPerByte(), 1.0);
    return 0;
}
