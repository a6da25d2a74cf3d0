// Runs the bandwidth test against pelm-testserver on loopback, then iperf3 at the same rate for
// the same three phases (upstream, reverse, bidirectional) of the same length, and prints both
// sides' throughputs in Mbit/s, their ratio and their CPU times. The rate defaults to 1 Gbit/s,
// what a request for a fibre line asks for; --rate 100000000 is the nominal one.

#include "bandwidth.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTemporaryFile>
#include <QTimer>

#include <cmath>
#include <cstdio>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

// Handed to posix_spawnp, so that iperf3 clients run with this process's environment.
extern char **environ;

namespace {

// One row of the printed table, with throughputs in Mbit/s. The defaults describe a failed run, so
// a function can return early with an untouched object. main fills the ratio row by position, so
// the order of the fields must match that list.
struct Figures
{
    bool ok = false;
    double upstream = 0;
    double downstream = 0;
    double simultaneousUpstream = 0;
    double simultaneousDownstream = 0;
    double cpuSeconds = 0;
    double wallSeconds = 0;
};

double seconds(const timeval &time)
{
    return double(time.tv_sec) + double(time.tv_usec) / 1e6;
}

// User plus system time of this process since its start. Callers take the difference of two
// readings; child processes are not included.
double ownCpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Collects output until the marker appears, and returns false if the process ends or the time runs
// out first. The search covers everything read so far, because a marker can arrive split over two
// reads. On success the collected text is handed over through written, if given.
bool waitForOutput(
    QProcess &process, const QByteArray &marker, int timeoutMs, QByteArray *written = nullptr)
{
    QByteArray output;
    QElapsedTimer elapsed;
    elapsed.start();
    while (!output.contains(marker)) {
        if (process.state() == QProcess::NotRunning || elapsed.hasExpired(timeoutMs)) {
            std::fprintf(stderr, "%s did not get ready:\n%s\n", qPrintable(process.program()),
                output.constData());
            return false;
        }
        // Short waits let the loop check the process state and the deadline about ten times a
        // second, even when nothing is printed.
        process.waitForReadyRead(100);
        output += process.readAll();
    }
    if (written)
        *written = output;
    return true;
}

// Asks the process to end and kills it if it is still running after three seconds.
void stop(QProcess &process)
{
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// Starts pelm-testserver, runs one Bandwidth test against it inside a local event loop, and reads
// the averages from the result document. An early return needs no stop(), as the QProcess
// destructor kills a server that is still running.
Figures runAgent(const QString &testServer, const QHostAddress &address, int phaseSeconds, int rate)
{
    Figures figures;
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // A free port: a listener on the service's real port (another run, a lab) cannot interfere.
    server.start(testServer,
        {"--listen", address.toString(), "--only", "bandwidth", "--bandwidth-port", "0",
            "--bandwidth-seconds", QString::number(phaseSeconds)});
    QByteArray output;
    if (!server.waitForStarted(5000)
        || !waitForOutput(server, "pelm-testserver: ready", 10000, &output))
        return figures;
    // The server was given port 0, so the real port is known only from its output. A line ending
    // in ":40123/tcp" yields 40123.
    const quint16 port
        = quint16(QRegularExpression(QStringLiteral("bandwidth listening on [^ ]+:(\\d+)/tcp"))
                      .match(QString::fromUtf8(output))
                      .captured(1)
                      .toUInt());

    Bandwidth test(
        QUuid::createUuid(), address, rate, nullptr, Bandwidth::BANDWIDTH_TIME_LIMIT_MS, port);
    QJsonObject data;
    QEventLoop loop;
    // The lambda writes to locals by reference, which holds because the loop below does not return
    // until it has run.
    QObject::connect(&test, &Bandwidth::testFinished, &loop,
        [&](QUuid, const QJsonObject &result, bool success) {
            figures.ok = success;
            data = result;
            loop.quit();
        });
    // The readings enclose only the test itself. Starting and stopping the server fall outside
    // them, and the server's own CPU time is not counted, since it is another process.
    const double cpuBefore = ownCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    test.run();
    loop.exec();
    figures.wallSeconds = wall.elapsed() / 1000.0;
    figures.cpuSeconds = ownCpuSeconds() - cpuBefore;
    stop(server);

    // A key absent from the document reads as 0, so a test that failed early shows zeros.
    figures.upstream = data.value("up_upstream_bandwidth_avg").toDouble();
    figures.downstream = data.value("down_downstream_bandwidth_avg").toDouble();
    figures.simultaneousUpstream = data.value("simultaneous_upstream_bandwidth_avg").toDouble();
    figures.simultaneousDownstream = data.value("simultaneous_downstream_bandwidth_avg").toDouble();
    return figures;
}

// Binds to port 0 to learn a free port from the system, and returns 0 if that fails. The probe
// closes on return, which releases the port for the iperf3 server.
quint16 freePort(const QHostAddress &address)
{
    QTcpServer probe;
    if (!probe.listen(address, 0))
        return 0;
    return probe.serverPort();
}

// One iperf3 client run; its JSON report, and its own CPU time from the kernel.
bool runIperfClient(
    const QString &iperf3, const QStringList &arguments, QJsonObject &report, double &cpuSeconds)
{
    // The report goes to a file instead of a pipe, so the child can't block on a full pipe while
    // this process waits for it to exit.
    QTemporaryFile output;
    if (!output.open())
        return false;
    std::vector<QByteArray> words = {iperf3.toLocal8Bit()};
    for (const QString &argument : arguments)
        words.push_back(argument.toLocal8Bit());
    // These pointers refer to the buffers inside words, so words must not grow or change from here
    // until the spawn.
    std::vector<char *> argv;
    for (QByteArray &word : words)
        argv.push_back(word.data());
    // The argument array must end with a null pointer.
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output.handle(), STDOUT_FILENO);
    pid_t pid = 0;
    // Returns an error number directly and does not report through errno, hence the comparison
    // with 0.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        std::fprintf(stderr, "cannot start %s\n", argv[0]);
        return false;
    }
    int status = 0;
    rusage usage {};
    // wait4 fills in the usage of this one child, which keeps the three client runs apart. A
    // client that was killed by a signal or left with a nonzero status counts as failed, and
    // report and cpuSeconds are then left as they were.
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "%s failed\n", argv[0]);
        return false;
    }
    cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // The child wrote through a duplicate of this descriptor, which shares its file position, so
    // the position now stands at the end of the report.
    output.seek(0);
    // Text that is not valid JSON, or has no "end" object, gives an empty object and so a failed
    // run.
    report = QJsonDocument::fromJson(output.readAll()).object().value("end").toObject();
    return !report.isEmpty();
}

// Runs one iperf3 server and three clients against it in turn: upstream, reverse with -R, and both
// directions with --bidir. CPU time is the sum over the clients, without the server, to match what
// runAgent counts.
Figures runIperf(const QString &iperf3, const QHostAddress &address, int phaseSeconds, int rate)
{
    Figures figures;
    const quint16 port = freePort(address);
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // Without --forceflush the server keeps its "listening" line in a buffer.
    server.start(
        iperf3, {"-s", "-B", address.toString(), "-p", QString::number(port), "--forceflush"});
    if (!server.waitForStarted(5000) || !waitForOutput(server, "Server listening", 10000))
        return figures;

    // A whole number of megabits is written with the M suffix: 1000000000 becomes "1000M". 1500000
    // leaves a remainder of 500000 and is passed as "1500000".
    const QString bitrate
        = rate % 1000000 == 0 ? QString::number(rate / 1000000) + "M" : QString::number(rate);
    const QStringList common = {"-c", address.toString(), "-p", QString::number(port), "-b",
        bitrate, "-t", QString::number(phaseSeconds), "-J"};
    // Converts bits per second to Mbit/s, the unit of the other rows. A missing key gives 0.
    const auto megabits = [](const QJsonObject &report, const char *key) {
        return report.value(key).toObject().value("bits_per_second").toDouble() / 1e6;
    };
    QElapsedTimer wall;
    // Spans all three clients, including the time each takes to start and connect.
    wall.start();
    QJsonObject report;
    double cpu = 0;
    figures.ok = runIperfClient(iperf3, common, report, cpu);
    // The received sum counts what arrived, not what the sender handed to its socket.
    figures.upstream = megabits(report, "sum_received");
    figures.cpuSeconds += cpu;
    // After a failed run the && skips the later ones, and ok stays false, which marks the row in
    // the table.
    figures.ok = figures.ok && runIperfClient(iperf3, common + QStringList {"-R"}, report, cpu);
    figures.downstream = megabits(report, "sum_received");
    figures.cpuSeconds += cpu;
    figures.ok
        = figures.ok && runIperfClient(iperf3, common + QStringList {"--bidir"}, report, cpu);
    figures.simultaneousUpstream = megabits(report, "sum_received");
    // In a --bidir report the reverse direction has a sum of its own, beside the forward one read
    // above.
    figures.simultaneousDownstream = megabits(report, "sum_received_bidir_reverse");
    figures.cpuSeconds += cpu;
    figures.wallSeconds = wall.elapsed() / 1000.0;
    stop(server);
    return figures;
}

// The column widths match those of the heading that main prints, so the two must be changed
// together.
void print(const char *name, const Figures &figures)
{
    std::printf("%-22s %9.3f %11.3f %9.3f %10.3f %9.3f %9.2f%s\n", name, figures.upstream,
        figures.downstream, figures.simultaneousUpstream, figures.simultaneousDownstream,
        figures.cpuSeconds, figures.wallSeconds, figures.ok ? "" : "  (run failed)");
}

// A peer of zero, as after a failed run, gives 0 instead of a division by zero.
double ratio(double agent, double peer)
{
    return peer > 0 ? agent / peer : 0;
}

} // namespace

// Runs both sides one after the other, so they don't compete for the processor, and prints a row
// for each and one for their ratios. The exit status is 2 for bad arguments, 1 if either side
// failed and 0 otherwise.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Throughput and CPU time of the bandwidth test beside iperf3"));
    parser.addHelpOption();
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address for the servers."), QStringLiteral("ADDR"),
        QStringLiteral("127.0.97.1"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Length of each phase."), QStringLiteral("N"), QStringLiteral("10"));
    const QCommandLineOption rateOption(QStringLiteral("rate"),
        QStringLiteral("Rate in bits per second."), QStringLiteral("BPS"),
        QStringLiteral("1000000000"));
    const QCommandLineOption iperfOption(QStringLiteral("iperf3"),
        QStringLiteral("The iperf3 program."), QStringLiteral("PATH"), QStringLiteral("iperf3"));
    parser.addOptions({addressOption, secondsOption, rateOption, iperfOption});
    parser.process(app);

    const QHostAddress address(parser.value(addressOption));
    const int phaseSeconds = parser.value(secondsOption).toInt();
    const int rate = parser.value(rateOption).toInt();
    // toInt gives 0 for text that is not a number or does not fit an int, so a rate of 3000000000
    // is refused here too.
    if (address.isNull() || phaseSeconds <= 0 || rate <= 0) {
        std::fprintf(stderr, "bad --address, --seconds or --rate\n");
        return 2;
    }
    // The test server is looked for beside this program's own executable.
    const QString testServer
        = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pelm-testserver"));

    std::printf("bandwidth on %s: %d s per phase, %.0f Mbit/s nominal\n",
        qPrintable(address.toString()), phaseSeconds, rate / 1e6);
    const Figures agent = runAgent(testServer, address, phaseSeconds, rate);
    const Figures iperf = runIperf(parser.value(iperfOption), address, phaseSeconds, rate);

    std::printf("%-22s %9s %11s %9s %10s %9s %9s\n", "Mbit/s", "upstream", "downstream", "both: up",
        "both: down", "CPU s", "wall s");
    print("pelm Bandwidth", agent);
    print("iperf3 -b (3 runs)", iperf);

    // The row counts as good only if both runs were. A CPU ratio below 1 means that the agent used
    // less time than the iperf3 clients.
    const Figures ratios {agent.ok && iperf.ok, ratio(agent.upstream, iperf.upstream),
        ratio(agent.downstream, iperf.downstream),
        ratio(agent.simultaneousUpstream, iperf.simultaneousUpstream),
        ratio(agent.simultaneousDownstream, iperf.simultaneousDownstream),
        ratio(agent.cpuSeconds, iperf.cpuSeconds), ratio(agent.wallSeconds, iperf.wallSeconds)};
    print("pelm / iperf3", ratios);

    // The share may be off by 0.02 either way: 985 against 1000 Mbit/s gives 0.985 and passes, 970
    // gives 0.97 and does not. A ratio of 0 from a failed run fails as well.
    const auto within = [](double share) { return std::abs(share - 1.0) <= 0.02; };
    std::printf("agent within 2 %% of iperf3 in every phase: %s; agent CPU <= iperf3 CPU: %s\n",
        within(ratios.upstream) && within(ratios.downstream) && within(ratios.simultaneousUpstream)
                && within(ratios.simultaneousDownstream)
            ? "yes"
            : "no",
        agent.cpuSeconds <= iperf.cpuSeconds ? "yes" : "no");
    // The two verdicts printed above don't affect the status; a slow agent still exits with 0.
    return agent.ok && iperf.ok ? 0 : 1;
}
