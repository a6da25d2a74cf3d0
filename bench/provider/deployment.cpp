/*
 * Runs the servers under test as child processes, reads their CPU time from /proc and ends them
 * with the bench. A Deployment starts its instances one after another, waits for each port and, if
 * asked, puts HAProxy in front. Each Peer enters its pid in a table shared with the signal
 * handler, since destructors do not run when a signal ends the bench. The handler works only once
 * stopPeersOnSignals() has been called.
 */
#include "deployment.h"

#include "benchaddress.h"
#include "benchclient.h"
#include "haproxy.h"
#include "workerpool.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <httplib.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

namespace {

// Only async-signal-safe calls in the handler.
constexpr int MAX_PEERS = 64;
// A slot holding 0 is free. The type is one that a signal handler may read while the program
// writes it.
volatile sig_atomic_t g_peerPids[MAX_PEERS] = {};
volatile sig_atomic_t g_postgresPid = 0;

void endOnSignal(int signal)
{
    for (int i = 0; i < MAX_PEERS; ++i) {
        if (g_peerPids[i] > 0)
            ::kill(pid_t(g_peerPids[i]), SIGKILL);
    }
    // SIGQUIT is Postgres's immediate shutdown: the main process takes its children down with it,
    // which it could not do after SIGKILL.
    if (g_postgresPid > 0)
        ::kill(pid_t(g_postgresPid), SIGQUIT);
    // With the default action back in place, raising the signal again ends the bench by that
    // signal, so its parent sees the true cause.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

} // namespace

// Starting takes the first free slot, ending frees the slot that holds the pid. With all 64 taken,
// nothing is recorded and the handler will not reach that peer.
void trackPeer(pid_t pid, bool running)
{
    for (int i = 0; i < MAX_PEERS; ++i) {
        if (running ? g_peerPids[i] == 0 : g_peerPids[i] == pid) {
            g_peerPids[i] = running ? pid : 0;
            return;
        }
    }
}

void trackPostgres(pid_t pid)
{
    g_postgresPid = pid;
}

void stopPeersOnSignals()
{
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, endOnSignal);
}

// Blocks until the program has started or failed to. A failure is not reported here: the pid stays
// 0, nothing is tracked, and Deployment notices when the port does not answer.
Peer::Peer(const QString &program, const QStringList &arguments)
{
    // A line per request would drown the figures.
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start(program, arguments);
    m_process.waitForStarted();
    m_pid = pid_t(m_process.processId());
    if (m_pid > 0)
        trackPeer(m_pid, true);
}

// SIGTERM first, SIGKILL after 3 s. The pid leaves the table last, so a signal to the bench during
// the wait still ends the peer.
Peer::~Peer()
{
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(1000);
    if (m_pid > 0)
        trackPeer(m_pid, false);
}

// User and system time of the whole process since its start; the load of a period is the
// difference of two calls. Gives 0 once the process is gone.
double Peer::cpuSeconds() const
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the command's closing parenthesis, from the state (the 3rd) on:
    // utime and stime are the 14th and 15th.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The list starts at the 3rd field, so the 14th and 15th are at 11 and 12. At 100 ticks per
    // second, 150 and 50 make 2 s.
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(sysconf(_SC_CLK_TCK));
}

// Sums the threads whose comm equals name. The kernel keeps at most 15 characters there, so a
// longer name would never match. Threads that have ended are no longer listed, and their time is
// missing from the sum.
double Peer::threadCpuSeconds(const QByteArray &name) const
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(m_pid);
    double sum = 0;
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        QFile stat(tasks + QLatin1Char('/') + task + QStringLiteral("/stat"));
        if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name
            || !stat.open(QIODevice::ReadOnly)) {
            continue;
        }
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() >= 13)
            sum += double(fields[11].toLongLong() + fields[12].toLongLong());
    }
    return sum / double(sysconf(_SC_CLK_TCK));
}

// Above 0, Deployment starts its instances through taskset; at 0 they run unpinned.
int g_firstSharedCore = 0;

// Both ends are included, as taskset reads them: first 4 and count 2 give "4-5".
QString coreRange(int first, int count)
{
    return QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

// Shared by all deployments; while true, the provider is started without the options that lift its
// caps and turn off its request log.
bool Deployment::m_before = false;

// basePort belongs to the balancer and the instances follow it: three instances from 9000 listen
// on 9001 to 9003. Without a balancer m_port is the first instance's. Nothing is thrown; a failure
// leaves m_ok false.
Deployment::Deployment(
    const QString &provider, const Setup &setup, int basePort, const QString &dir)
{
    QVector<int> servers;
    for (int i = 0; i < setup.instances; ++i) {
        const int port = basePort + 1 + i;
        QStringList arguments {QStringLiteral("--listen"), QLatin1String(benchAddress()),
            QStringLiteral("--port"), QString::number(port)};
        if (setup.library)
            arguments.prepend(QStringLiteral("--library-server"));
        else
            arguments << QStringLiteral("--db") << setup.database;
        // The bench's clients speak for thousands of probes from one address, where a fleet
        // comes from as many: the caps per address would refuse nearly all of them.
        if (!m_before && !setup.library) {
            arguments << QStringLiteral("--no-request-log")
                      << QStringLiteral("--new-probes-per-hour") << QStringLiteral("0")
                      << QStringLiteral("--connections-per-client") << QStringLiteral("0");
        }
        const QString program = setup.library ? QCoreApplication::applicationFilePath() : provider;
        if (g_firstSharedCore > 0) {
            // Every instance on cores of its own, as if on a machine of its own; one
            // that is not pinned may use every core.
            const int cores = int(std::thread::hardware_concurrency());
            // Prepended from back to front, the command becomes taskset -c RANGE PROGRAM
            // ARGUMENTS. With two cores each, instance 1 gets 2-3. taskset turns into the program
            // under the same pid, so the CPU figures are the program's.
            arguments.prepend(program);
            arguments.prepend(setup.coresEach > 0 ? coreRange(i * setup.coresEach, setup.coresEach)
                                                  : coreRange(0, cores));
            arguments.prepend(QStringLiteral("-c"));
            m_peers.push_back(std::make_unique<Peer>(QStringLiteral("taskset"), arguments));
        } else {
            m_peers.push_back(std::make_unique<Peer>(program, arguments));
        }
        // After a first failure the remaining ports are no longer waited for, though their
        // instances are still started.
        m_ok = m_ok && waitForPort(port);
        servers << port;
        if (!setup.library)
            m_instancePorts.push_back(port);
    }
    // Taken before the balancer joins m_peers, so that the CPU sums cover the instances alone.
    m_instances = m_peers.size();
    m_port = basePort + 1;
    if (!setup.balanced)
        return;
    const QString config = dir + QStringLiteral("/haproxy.cfg");
    if (!writeHaproxyConfig(config, QLatin1String(benchAddress()), basePort, servers, 4096)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(config));
        m_ok = false;
        return;
    }
    // -db keeps HAProxy in the foreground; if it went to the background, the pid held by Peer
    // would not be the one serving.
    m_peers.push_back(std::make_unique<Peer>(
        haproxyProgram(), QStringList {QStringLiteral("-db"), QStringLiteral("-f"), config}));
    m_port = basePort;
    m_ok = m_ok && waitForPort(basePort);
}

double Deployment::instanceCpuSeconds() const
{
    double sum = 0;
    for (std::size_t i = 0; i < m_instances; ++i)
        sum += m_peers[i]->cpuSeconds();
    return sum;
}

double Deployment::summaryCpuSeconds() const
{
    double sum = 0;
    for (std::size_t i = 0; i < m_instances; ++i)
        sum += m_peers[i]->threadCpuSeconds("pelm-summaries");
    return sum;
}

// All instances share one deadline, checked only after an unsuccessful request, so each one
// reached is asked at least once. A failed request counts as still pending. Library servers are
// not in m_instancePorts, so for them this returns true at once.
bool Deployment::waitForSummaries(double timeoutSeconds) const
{
    const auto end = std::chrono::steady_clock::now()
        + std::chrono::milliseconds(qint64(timeoutSeconds * 1000));
    for (const int port : m_instancePorts) {
        httplib::Client client(benchAddress(), port);
        while (true) {
            const auto reply = client.Get("/metrics");
            // The line breaks on both sides demand a whole line with the value 0.
            if (reply && reply->status == 200
                && reply->body.find("\npelm_provider_fleet_summaries_pending 0\n")
                    != std::string::npos) {
                break;
            }
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return true;
}

void serveLibrary(int port)
{
    httplib::Server server;
    // The server takes ownership of the pool and deletes it.
    server.new_task_queue = [] { return new WorkerPool(8, 1024); };
    server.set_tcp_nodelay(true);
    // The library closes a connection after a set number of requests; a high limit keeps
    // reconnects out of the figures.
    server.set_keep_alive_max_count(100000);
    // This path and the one below have to match pollRequest() and resultRequest(); otherwise the
    // answers are 404 and drive() counts them as failures.
    server.Get("/korvoview/v2/probes/([^/]+)/requests",
        [](const httplib::Request &, httplib::Response &response) {
            response.set_content("{\"items\":[]}\n", "application/json");
        });
    server.Post("/korvoview/" + benchResultType() + "/",
        [](const httplib::Request &, httplib::Response &response) {
            response.set_content("{\"id\":1}\n", "application/json");
        });
    server.listen(benchAddress(), port);
}
