/*
 * Plays a fleet of probes against a local server and times the answers. makeProbes() draws the
 * identities, schedule() lays their requests out on one time line, and play() sends each at its
 * time over a new connection. ingest() instead pushes result documents as fast as answers come
 * back on kept connections. Their worker threads collect latencies separately, and these are
 * merged after the join. Program and waitForPort() bring a server up first; serveLibrary() is a
 * bare one that answers the same exchanges without a store. The bench address must be set before
 * anything connects or listens.
 */
#include "simulation.h"

#include "benchaddress.h"
#include "workerpool.h"

#include <QFile>
#include <QUuid>

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// In a long run 10 000 probes make about 333 polls, 167 kill switch checks and, with eight results
// to a battery, 67 results a second.
constexpr double POLL_S = 30;
constexpr double KILL_SWITCH_S = 60;
constexpr double BATTERY_S = 20 * 60;

int connectTo(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Long enough for a fleet view of many probes.
    timeval timeout {60, 0};
    // A server that falls silent makes send or recv fail after this time, so a worker isn't held
    // for good.
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(quint16(port));
    inet_pton(AF_INET, benchAddress(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One request on fd (opened when it is -1, closed after the answer unless keepAlive); the
// status, -1 when the exchange failed.
int exchangeOn(int &fd, int port, const std::string &request, bool keepAlive)
{
    // A descriptor left open by an earlier call is reused, which is how ingest() keeps its
    // connection between documents.
    if (fd < 0 && (fd = connectTo(port)) < 0)
        return -1;
    // Resetting fd to -1 makes the next call with the same variable connect anew instead of using
    // a closed descriptor.
    const auto fail = [&fd] {
        ::close(fd);
        fd = -1;
        return -1;
    };
    std::size_t sent = 0;
    while (sent < request.size()) {
        const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return fail();
        sent += std::size_t(n);
    }
    std::string buffer;
    char chunk[16384];
    std::size_t end = std::string::npos;
    std::size_t length = 0;
    bool closes = !keepAlive;
    // The body's length is unknown until the blank line is found. Then the answer is complete at
    // head, four separator bytes and body: a head of 80 bytes with Content-Length 11 is done at
    // 95.
    while (end == std::string::npos || buffer.size() < end + 4 + length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return fail();
        buffer.append(chunk, std::size_t(n));
        // Searching the whole buffer finds the separator even when it is split between two reads.
        // Once end is set, the head isn't parsed again.
        if (end == std::string::npos && (end = buffer.find("\r\n\r\n")) != std::string::npos) {
            std::string head = buffer.substr(0, end);
            std::transform(head.begin(), head.end(), head.begin(), ::tolower);
            const std::size_t field = head.find("\r\ncontent-length:");
            // 17 is the length of the text searched for, line break included. atoll skips the
            // blank and stops at the end of the line. Without the field the body counts as empty.
            length = field == std::string::npos
                ? 0
                : std::size_t(std::atoll(head.c_str() + field + 17));
            // The server may announce a close on a connection meant to be kept. It is then given
            // up here, and the next call reconnects.
            closes = closes || head.find("\r\nconnection: close") != std::string::npos;
        }
    }
    // In "HTTP/1.1 200" the status starts at offset 9 and the text is 12 long.
    const int status = buffer.size() >= 12 ? std::atoi(buffer.c_str() + 9) : -1;
    if (closes) {
        ::close(fd);
        fd = -1;
    }
    return status;
}

int exchangeOnce(int port, const std::string &request)
{
    int fd = -1;
    return exchangeOn(fd, port, request, false);
}

// HTTP/1.1 connections persist by default, so just the closing case needs a header. keepAlive must
// match the value given to exchangeOn().
std::string post(const std::string &type, const std::string &body, bool keepAlive = false)
{
    return "POST /korvoview/" + type
        + "/ HTTP/1.1\r\nHost: bench\r\nContent-Type: "
          "application/json\r\n"
        + std::string(keepAlive ? "" : "Connection: close\r\n")
        + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string &path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
}

// Needs the values in ascending order. With 250 of them p = 0.99 gives 247.5, cut to index 247,
// the 248th. The min keeps p = 1 inside the vector, and no values give 0.
double percentile(std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
}

} // namespace

// The codes are new UUIDs at each call, while a fixed seed repeats the choice of MACs for the same
// registry. When the registry yields no blocks, all probes get the fallback block.
std::vector<SimulatedProbe> makeProbes(int count, const QString &registryDir)
{
    std::vector<std::string> blocks;
    QFile file(registryDir + QStringLiteral("/oui.csv"));
    if (file.open(QIODevice::ReadOnly)) {
        file.readLine();
        while (!file.atEnd()) {
            const QByteArray line = file.readLine();
            // The block is the six characters after the first comma; shorter lines are passed
            // over.
            const int comma = line.indexOf(',');
            if (comma > 0 && line.size() > comma + 7)
                blocks.push_back(line.mid(comma + 1, 6).toLower().toStdString());
        }
    }
    // A few makers hold most of a provider's routers: draw with a skew towards the first
    // blocks drawn.
    std::mt19937 random(7);
    // Shuffling before the cut to 40 draws blocks from the whole registry, not from its first
    // lines.
    std::shuffle(blocks.begin(), blocks.end(), random);
    if (blocks.size() > 40)
        blocks.resize(40);
    // The first block comes up with a chance of 0.25, the second with about 0.19, the third with
    // about 0.14. The min below folds the long tail into the last block.
    std::geometric_distribution<int> skew(0.25);
    std::vector<SimulatedProbe> probes;
    probes.reserve(std::size_t(count));
    for (int i = 0; i < count; ++i) {
        char mac[18];
        const unsigned tail = unsigned(random());
        std::string block = "02005e"; // locally administered
        if (!blocks.empty() && i % 10 != 0)
            block = blocks[std::size_t(std::min<int>(skew(random), int(blocks.size()) - 1))];
        // The low three bytes of tail go in lowest first: 0x030201 ends the address in 01:02:03.
        std::snprintf(mac, sizeof mac, "%c%c:%c%c:%c%c:%02x:%02x:%02x", block[0], block[1],
            block[2], block[3], block[4], block[5], tail & 0xff, (tail >> 8) & 0xff,
            (tail >> 16) & 0xff);
        probes.push_back({QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), mac});
    }
    return probes;
}

std::vector<std::pair<std::string, std::string>> battery(const SimulatedProbe &probe, int run)
{
    // The figures derive from h, so the same probe and run give the same ones again, and another
    // run changes h. h = 27 gives an unaltered invite, a binding timeout of 31, an rtt of 47, a
    // downstream jitter of 1.2 and a loss ratio of 0.007.
    const unsigned h = unsigned(std::hash<std::string>()(probe.code)) + unsigned(run) * 2654435761u;
    const std::string envelope = "\"system_test_code\":\"" + probe.code
        + "\",\"client_version\":\"2.7." + std::to_string(h % 4)
        + "\",\"timestamp\":"
          "\"2030-05-01T08:00:00Z\",\"test_note\":\"\",\"test_stats\":{\"priority\":1,"
          "\"queue_time_ms\":0,\"elapsed_time_ms\":1800}";
    // run_code is drawn per document, so it differs even between two calls with the same
    // arguments.
    const auto doc = [&](const std::string &type, const std::string &body) {
        return std::make_pair(type,
            "{" + envelope + ",\"run_code\":\""
                + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString() + "\"," + body
                + "}");
    };
    const bool alg = h % 5 == 0;
    // The doubled backslashes put the escapes \r\n into the JSON text. Raw line breaks inside a
    // string would make the document invalid.
    const std::string invite
        = "INVITE sip:echo@192.0.2.10:5060 SIP/2.0\\r\\nVia: SIP/2.0/UDP "
          "192.168.1.23:5060;branch=z9hG4bK776asdhds\\r\\nMax-Forwards: 70"
          "\\r\\nTo: <sip:echo@192.0.2.10>\\r\\nFrom: <sip:probe@192.168.1.23>"
          ";tag=1928301774\\r\\nCall-ID: a84b4c76e66710\\r\\nCSeq: 314159 "
          "INVITE\\r\\nContact: <sip:probe@192.168.1.23>\\r\\nContent-Length: 0";
    std::string hops;
    for (int i = 1; i <= 9; ++i)
        hops += std::string(i > 1 ? "," : "") + "{\"hop\":" + std::to_string(i)
            + ",\"address\":\"198.51.100." + std::to_string(i)
            + "\",\"rtt\":" + std::to_string(2 + 3 * i) + ".4}";
    // The position in this list is Exchange::item: play() picks the document by it, and schedule()
    // takes the number of items from the size. The type becomes part of the path, where the
    // library server's pattern accepts lower-case letters.
    return {
        doc("netinfo",
            "\"local_ip\":\"192.168.1.23\",\"local_mac\":\"3c:22:fb:01:02:03\","
            "\"gateway_ip\":\"192.168.1.1\",\"gateway_mac\":\""
                + probe.gatewayMac + "\""),
        doc("natbindingtimeout",
            "\"destination\":\"192.0.2.10\",\"nat_binding_timeout\":"
                + std::to_string(h % 3 == 0 ? 18 + int(h % 14) : 32)),
        doc("sipalg",
            "\"destination\":\"192.0.2.10\",\"original_invite\":\"" + invite
                + "\",\"received_invite\":\"" + invite
                + "\",\"invite_altered\":" + (alg ? "true" : "false")
                + ",\"original_200OK\":\"SIP/2.0 200 OK\","
                  "\"received_200OK\":\"SIP/2.0 200 OK\",\"ok_altered\":false"),
        doc("udpstream",
            "\"destination\":\"192.0.2.10\",\"channel_count\":1,\"rtt_avg\":"
                + std::to_string(20 + h % 40)
                + ",\"downstream_jitter\":" + std::to_string(1 + h % 9)
                + ".2,\"upstream_jitter\":2.4,\"downstream_packet_loss_ratio\":0.00"
                + std::to_string(h % 10) + ",\"upstream_packet_loss_ratio\":0"),
        doc("tcp", "\"destination\":\"192.0.2.10\",\"port\":5060,\"status\":\"SUCCESS\""),
        doc("dns",
            "\"a_lookup_name\":\"sip.zento.example\",\"a_lookup_status\":\"SUCCESS\","
            "\"srv_lookup_name\":\"_sip._udp.zento.example\",\"srv_lookup_status\":\"SUCCESS\""),
        doc("bandwidth",
            "\"destination\":\"192.0.2.10\",\"up_upstream_bandwidth_avg\":9.81,"
            "\"down_downstream_bandwidth_avg\":48.7"),
        doc("traceroute", "\"destination\":\"192.0.2.10\",\"hops\":[" + hops + "]"),
    };
}

std::vector<Exchange> schedule(int count, double seconds, unsigned seed)
{
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    std::vector<Exchange> exchanges;
    const std::size_t items = battery({"x", "00:00:00:00:00:00"}, 0).size();
    for (int p = 0; p < count; ++p) {
        // A random start within the period spreads the probes instead of letting them all ask at
        // once. A draw of 0.2 polls at 6 s, then at 36 s.
        for (double at = unit(random) * POLL_S; at < seconds; at += POLL_S)
            exchanges.push_back({at, p, Exchange::Poll, 0});
        for (double at = unit(random) * KILL_SWITCH_S; at < seconds; at += KILL_SWITCH_S)
            exchanges.push_back({at, p, Exchange::KillSwitch, 0});
        // The battery's results follow each other a few seconds apart.
        for (double at = unit(random) * BATTERY_S; at < seconds; at += BATTERY_S) {
            // In a 10 s run a battery that starts at 4 s sends items at 4 and 7. The third would
            // fall on 10 and is left out.
            for (std::size_t i = 0; i < items && at + 3.0 * double(i) < seconds; ++i)
                exchanges.push_back({at + 3.0 * double(i), p, Exchange::Result, int(i)});
        }
    }
    // play() hands entries out in this order and its workers sleep until theirs is due, so an
    // entry out of order could go out late.
    std::sort(exchanges.begin(), exchanges.end(),
        [](const Exchange &a, const Exchange &b) { return a.atSeconds < b.atSeconds; });
    return exchanges;
}

// Requests keep to their times even when the server lags, as long as a worker is free. Latency
// runs from the due time, so a backlog shows in the percentiles.
Figures play(int port, const std::vector<SimulatedProbe> &probes,
    const std::vector<Exchange> &exchanges, int threads)
{
    std::atomic<std::size_t> next {0};
    std::atomic<long> failures {0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            while (true) {
                const std::size_t i = next++;
                if (i >= exchanges.size())
                    return;
                const Exchange &e = exchanges[i];
                const auto due = started
                    + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(e.atSeconds));
                std::this_thread::sleep_until(due);
                const SimulatedProbe &probe = probes[std::size_t(e.probe)];
                std::string request;
                int expected = 200;
                if (e.kind == Exchange::Poll) {
                    request = get("/korvoview/v2/probes/" + probe.code + "/requests");
                } else if (e.kind == Exchange::KillSwitch) {
                    request = get("/pelkillswitch/" + probe.code);
                    // 404 is the answer expected on this path, and another status counts as a
                    // failure.
                    expected = 404;
                } else {
                    // The run number changes every 1200 s, so a result due at 1210 s belongs to
                    // run 1.
                    const auto documents = battery(probe, int(e.atSeconds / (20 * 60)));
                    const auto &document = documents[std::size_t(e.item)];
                    request = post(document.first, document.second);
                }
                const int status = exchangeOnce(port, request);
                if (status != expected)
                    ++failures;
                // Failed exchanges are timed as well and count in the request rate, so the failure
                // number must be read beside it.
                latencies[std::size_t(t)].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - due).count());
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto &part : latencies)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return {
        double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), failures.load()};
}

Program::Program(const QString &program, const QStringList &arguments)
{
    // All the strings are in place before their pointers are taken: a growing vector could move
    // them and leave argv pointing at freed memory.
    std::vector<std::string> texts {program.toStdString()};
    for (const QString &argument : arguments)
        texts.push_back(argument.toStdString());
    std::vector<char *> argv;
    for (std::string &text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // A line per request would drown the figures.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Searches PATH, so a bare name such as taskset works. m_pid is set here on success alone, and
    // the destructor passes over values that aren't positive.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        m_pid = pid;
    posix_spawn_file_actions_destroy(&actions);
}

Program::~Program()
{
    if (m_pid <= 0)
        return;
    ::kill(pid_t(m_pid), SIGTERM);
    // Sixty waits of 50 ms give the process about 3 s to end by itself before SIGKILL. waitpid
    // also reaps it, so no zombie stays.
    for (int i = 0; i < 60; ++i) {
        if (waitpid(pid_t(m_pid), nullptr, WNOHANG) == pid_t(m_pid))
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_t(m_pid), SIGKILL);
    waitpid(pid_t(m_pid), nullptr, 0);
}

bool waitForPort(int port)
{
    // 400 tries 25 ms apart give a starting server about ten seconds while connections are refused
    // at once.
    for (int i = 0; i < 400; ++i) {
        const int fd = connectTo(port);
        if (fd >= 0) {
            ::close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "nothing listens on %s:%d\n", benchAddress(), port);
    return false;
}

// Blocks in listen(). The routes mirror the paths that play() asks for and give the statuses it
// expects, 404 for the kill switch included.
void serveLibrary(int port)
{
    httplib::Server server;
    server.new_task_queue = [] { return new WorkerPool(8, 1024); };
    server.set_tcp_nodelay(true);
    server.Get("/korvoview/v2/probes/([^/]+)/requests",
        [](const httplib::Request &, httplib::Response &response) {
            response.set_content("{\"items\":[]}\n", "application/json");
        });
    server.Get("/pelkillswitch/([^/]+)", [](const httplib::Request &, httplib::Response &response) {
        response.status = 404;
        response.set_content("{\"error\":\"not found\"}\n", "application/json");
    });
    server.Post("/korvoview/([a-z]+)/", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("{\"id\":1}\n", "application/json");
    });
    server.listen(benchAddress(), port);
}

// A worker sends its next document when the last one is answered, so the rate shows what the
// server takes from this many clients.
Figures ingest(int port, const std::vector<SimulatedProbe> &probes, double seconds, int threads)
{
    std::atomic<long> failures {0};
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
    const auto started = Clock::now();
    const auto deadline = started
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            int fd = -1;
            // Spreads the starting points: with 10 000 probes worker 1 begins at 7919 and worker 2
            // at 5838.
            std::size_t next = std::size_t(t) * 7919;
            int run = 0;
            // Tested between batteries, so one begun before the deadline is sent whole. The rate
            // therefore divides by the time really elapsed.
            while (Clock::now() < deadline) {
                const SimulatedProbe &probe = probes[next++ % probes.size()];
                // After a pass to the end of the list the run number rises, so a probe's next
                // battery from this worker carries new figures.
                if (next % probes.size() == 0)
                    ++run;
                for (const auto &document : battery(probe, run)) {
                    const auto sent = Clock::now();
                    if (exchangeOn(fd, port, post(document.first, document.second, true), true)
                        != 200)
                        ++failures;
                    latencies[std::size_t(t)].push_back(
                        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                }
            }
            if (fd >= 0)
                ::close(fd);
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto &part : latencies)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return {
        double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), failures.load()};
}

// The time covers connecting, sending and reading the whole body. A failed exchange returns -1
// with the time it took.
std::pair<int, double> timedGet(int port, const std::string &path)
{
    const auto started = Clock::now();
    // The admin API answers only under the service's own name.
    const int status = exchangeOnce(port,
        "GET " + path + " HTTP/1.1\r\nHost: " + benchAddress() + "\r\nConnection: close\r\n\r\n");
    return {status, std::chrono::duration<double, std::milli>(Clock::now() - started).count()};
}
