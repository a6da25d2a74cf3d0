// Load on pelm-provider as a fleet of probes makes it: result uploads and polls from 8 and 64
// keep-alive clients, for each store (memory, a SQLite file, PostgreSQL with one and four
// instances behind haproxy, each instance on cores of its own), beside SQLite's and
// PostgreSQL's own rates for the same statements without HTTP, and the CPU time a request costs
// the instances. With --rounds every store is measured several times, one after the other, and
// the ratios of four instances to one are the medians of the rounds' (the speed of a shared
// machine changes from minute to minute); then the store's growth per result, real requests while
// 40 connections dribble their headers, and a 10 MB result body.

#include "postgrescluster.h"
#include "providerstore.h"
#include "workerpool.h"

#include <httplib.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUuid>

#include <libpq-fe.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

const char *const HOST = "127.0.0.94";
constexpr int PROBES = 10000;

std::vector<std::string> g_codes;

// What a signal that ends the bench must not leave running: the programs it started (the
// instances and haproxy, in its own process group only when run from a terminal) and the
// PostgreSQL server, which runs on as a daemon. Only async-signal-safe calls in the handler.
constexpr int MAX_PEERS = 64;
volatile sig_atomic_t g_peerPids[MAX_PEERS] = {};
volatile sig_atomic_t g_postgresPid = 0;

void trackPeer(pid_t pid, bool running)
{
    for (int i = 0; i < MAX_PEERS; ++i) {
        if (running ? g_peerPids[i] == 0 : g_peerPids[i] == pid) {
            g_peerPids[i] = running ? pid : 0;
            return;
        }
    }
}

void endOnSignal(int signal)
{
    for (int i = 0; i < MAX_PEERS; ++i) {
        if (g_peerPids[i] > 0)
            ::kill(pid_t(g_peerPids[i]), SIGKILL);
    }
    if (g_postgresPid > 0)
        ::kill(pid_t(g_postgresPid), SIGQUIT);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// One keep-alive HTTP/1.1 connection, as plain as the figures need.
class Connection
{
public:
    Connection(const char *host, int port)
        : m_host(host)
        , m_port(port)
    { }
    ~Connection() { close(); }

    void close()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        m_buffer.clear();
    }

    bool open()
    {
        close();
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval timeout {m_timeoutSeconds, 0};
        setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        // Bounds connect() too.
        setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(quint16(m_port));
        inet_pton(AF_INET, m_host, &address.sin_addr);
        if (::connect(m_fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close();
            return false;
        }
        return true;
    }

    int fd() const { return m_fd; }
    void setTimeout(int seconds) { m_timeoutSeconds = seconds; }

    bool sendAll(const char *data, std::size_t size)
    {
        while (size > 0) {
            const ssize_t n = ::send(m_fd, data, size, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            data += n;
            size -= std::size_t(n);
        }
        return true;
    }

    // The status of the answer, or -1; reconnects once when the server had closed.
    int exchange(const std::string &request)
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (m_fd < 0 && !open())
                return -1;
            if (!sendAll(request.data(), request.size())) {
                close();
                continue;
            }
            const int status = readResponse();
            if (status > 0)
                return status;
            close();
        }
        return -1;
    }

    int readResponse()
    {
        std::size_t end;
        while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
            if (!fill())
                return -1;
        }
        const std::string head = m_buffer.substr(0, end);
        const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
        std::size_t length = 0;
        std::string lower = head;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        const std::size_t field = lower.find("\r\ncontent-length:");
        if (field != std::string::npos)
            length = std::size_t(std::atoll(lower.c_str() + field + 17));
        const bool closes = lower.find("\r\nconnection: close") != std::string::npos;
        while (m_buffer.size() < end + 4 + length) {
            if (!fill())
                return -1;
        }
        m_buffer.erase(0, end + 4 + length);
        if (closes)
            close();
        return status;
    }

private:
    bool fill()
    {
        char chunk[16384];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, std::size_t(n));
        return true;
    }

    const char *m_host;
    int m_port;
    int m_fd = -1;
    int m_timeoutSeconds = 5;
    std::string m_buffer;
};

std::string resultRequest(const std::string &code)
{
    // The size of a TCP connect result with a few measurements.
    std::string body = "{\"system_test_code\":\"" + code
        + "\",\"test\":\"tcp\",\"destination\":\"192.0.2.10\",\"port\":5060,\"samples\":[";
    for (int i = 0; i < 40; ++i)
        body += std::string(i ? "," : "") + "{\"rtt_ms\":" + std::to_string(20 + i % 7)
            + ".25,\"ok\":true}";
    body += "],\"started\":\"2030-01-01T00:00:00Z\"}";
    return "POST /korvoview/tcp/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
           "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pollRequest(const std::string &code)
{
    return "GET /korvoview/v2/probes/" + code + "/requests HTTP/1.1\r\nHost: bench\r\n\r\n";
}

struct Load
{
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    qint64 failures = 0;
};

double percentile(std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
}

// The medians of the first and of the second figures.
std::pair<double, double> medians(std::vector<std::pair<double, double>> pairs)
{
    if (pairs.empty())
        return {0, 0};
    const auto middle = [&pairs](auto member) {
        std::vector<double> values;
        for (const auto &p : pairs)
            values.push_back(p.*member);
        std::sort(values.begin(), values.end());
        const std::size_t n = values.size();
        return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    };
    return {middle(&std::pair<double, double>::first), middle(&std::pair<double, double>::second)};
}

Load drive(int port, int clients, double seconds, bool results)
{
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<qint64> failures {0};
    const auto deadline = Clock::now()
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection connection(HOST, port);
            std::vector<double> &mine = latencies[std::size_t(c)];
            std::size_t next = std::size_t(c) * 7919;
            while (Clock::now() < deadline) {
                const std::string &code = g_codes[next++ % g_codes.size()];
                const std::string request = results ? resultRequest(code) : pollRequest(code);
                const auto sent = Clock::now();
                const int status = connection.exchange(request);
                if (status != 200) {
                    ++failures;
                    continue;
                }
                mine.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            }
        });
    }
    for (std::thread &t : threads)
        t.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto &part : latencies)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return {double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), failures};
}

// A program of ours or haproxy, ended with the bench.
class Peer
{
public:
    Peer(const QString &program, const QStringList &arguments)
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
    ~Peer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
        if (m_pid > 0)
            trackPeer(m_pid, false);
    }
    // User and system CPU time the process has used, in seconds (taskset runs the program in
    // its own process, so this is the program's).
    double cpuSeconds() const
    {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(m_pid));
        if (!stat.open(QIODevice::ReadOnly))
            return 0;
        const QByteArray text = stat.readAll();
        // The fields after the command's closing parenthesis, from the state (the 3rd) on:
        // utime and stime are the 14th and 15th.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 13)
            return 0;
        return double(fields[11].toLongLong() + fields[12].toLongLong())
            / double(sysconf(_SC_CLK_TCK));
    }

private:
    QProcess m_process;
    pid_t m_pid = 0;
};

bool waitForPort(int port)
{
    for (int i = 0; i < 200; ++i) {
        Connection probe(HOST, port);
        if (probe.open())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "nothing listens on %s:%d\n", HOST, port);
    return false;
}

struct Setup
{
    QString name;
    QString database; // for every instance
    int instances = 1;
    bool balanced = false; // behind haproxy
    int coresEach = 0; // each instance on cores of its own; 0: on every core
    bool library = false; // the HTTP library alone in place of the provider
};

// Set when instances are pinned: the cores left to everything else (PostgreSQL, haproxy, the
// clients of this bench), which run on the cores above the instances'.
int g_firstSharedCore = 0;

QString coreRange(int first, int count)
{
    return QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

class Deployment
{
public:
    Deployment(const QString &provider, const Setup &setup, int basePort, const QString &dir)
    {
        QStringList servers;
        for (int i = 0; i < setup.instances; ++i) {
            const int port = basePort + 1 + i;
            QStringList arguments {QStringLiteral("--listen"), QLatin1String(HOST),
                QStringLiteral("--port"), QString::number(port)};
            if (setup.library)
                arguments.prepend(QStringLiteral("--library-server"));
            else
                arguments << QStringLiteral("--db") << setup.database;
            if (!m_before && !setup.library)
                arguments << QStringLiteral("--no-request-log");
            const QString program
                = setup.library ? QCoreApplication::applicationFilePath() : provider;
            if (g_firstSharedCore > 0) {
                // Every instance on cores of its own, as if on a machine of its own; one
                // that is not pinned may use every core.
                const int cores = int(std::thread::hardware_concurrency());
                arguments.prepend(program);
                arguments.prepend(setup.coresEach > 0
                        ? coreRange(i * setup.coresEach, setup.coresEach)
                        : coreRange(0, cores));
                arguments.prepend(QStringLiteral("-c"));
                m_peers.push_back(std::make_unique<Peer>(QStringLiteral("taskset"), arguments));
            } else {
                m_peers.push_back(std::make_unique<Peer>(program, arguments));
            }
            m_ok = m_ok && waitForPort(port);
            servers
                << QStringLiteral("    server p%1 %2:%3").arg(i).arg(QLatin1String(HOST)).arg(port);
        }
        m_instances = m_peers.size();
        m_port = basePort + 1;
        if (!setup.balanced)
            return;
        const QString config = dir + QStringLiteral("/haproxy.cfg");
        QFile file(config);
        file.open(QIODevice::WriteOnly | QIODevice::Truncate);
        file.write(QStringLiteral("global\n    maxconn 4096\n    nbthread 4\n"
                                  "defaults\n    mode http\n    timeout connect 2s\n"
                                  "    timeout client 30s\n    timeout server 30s\n"
                                  "    option http-keep-alive\n    http-reuse always\n"
                                  "frontend api\n    bind %1:%2\n    default_backend providers\n"
                                  "backend providers\n    balance roundrobin\n%3\n")
                       .arg(QLatin1String(HOST))
                       .arg(basePort)
                       .arg(servers.join(QLatin1Char('\n')))
                       .toUtf8());
        file.close();
        m_peers.push_back(std::make_unique<Peer>(QStringLiteral("haproxy"),
            QStringList {QStringLiteral("-db"), QStringLiteral("-f"), config}));
        m_port = basePort;
        m_ok = m_ok && waitForPort(basePort);
    }
    static bool m_before;
    bool ok() const { return m_ok; }
    int port() const { return m_port; }
    // CPU time the instances (of the provider or the HTTP library) have used.
    double instanceCpuSeconds() const
    {
        double sum = 0;
        for (std::size_t i = 0; i < m_instances; ++i)
            sum += m_peers[i]->cpuSeconds();
        return sum;
    }

private:
    std::size_t m_instances = 0;
    std::vector<std::unique_ptr<Peer>> m_peers;
    int m_port = 0;
    bool m_ok = true;
};
bool Deployment::m_before = false;

// SQLite alone, one connection, the statements the provider runs for one result and one poll.
void sqliteFloor(
    const QString &path, double seconds, double *resultsPerSecond, double *pollsPerSecond)
{
    {
        ProviderStore store;
        QString error;
        if (!store.open(path, &error)) {
            std::fprintf(stderr, "cannot make the floor's file: %s\n", qPrintable(error));
            return;
        }
    }
    sqlite3 *db = nullptr;
    sqlite3_open(path.toUtf8().constData(), &db);
    sqlite3_exec(
        db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;", nullptr, nullptr, nullptr);
    const char *const resultStatements[] = {
        "INSERT INTO results (type, probe, received_ms, document) VALUES (?1, ?2, ?3, ?4) "
        "RETURNING id",
        "INSERT INTO result_counts (probe, stored, pruned) VALUES (?2, 1, 0) ON CONFLICT (probe) "
        "DO UPDATE SET stored = result_counts.stored + 1 RETURNING stored",
        "INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_result_ms, remote_address)"
        " VALUES (?2, ?3, ?3, ?3, '127.0.0.1') ON CONFLICT (code) DO UPDATE SET last_contact_ms = "
        "?3, last_result_ms = ?3",
    };
    const char *const pollStatements[] = {
        "INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_poll_ms, remote_address)"
        " VALUES (?2, ?3, ?3, ?3, '127.0.0.1') ON CONFLICT (code) DO UPDATE SET last_contact_ms = "
        "?3, last_poll_ms = ?3",
        "SELECT id, probe, test_code, request_type, execution_state, request, arguments, "
        "parameters, test_note, period, timestamp_ms, date_start_ms, date_end_ms, created_ms, "
        "cancelled_ms, closed_ms FROM requests WHERE probe = ?2 AND closed_ms IS NULL ORDER BY "
        "rowid",
    };
    const std::string body = resultRequest(g_codes.front());
    const std::string document = body.substr(body.find("\r\n\r\n") + 4);
    const auto run = [&](const char *const *sqls, int count) {
        std::vector<sqlite3_stmt *> statements;
        for (int i = 0; i < count; ++i) {
            sqlite3_stmt *s = nullptr;
            sqlite3_prepare_v3(db, sqls[i], -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
            statements.push_back(s);
        }
        sqlite3_stmt *begin = nullptr;
        sqlite3_stmt *commit = nullptr;
        sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
        sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
        qint64 done = 0;
        const auto started = Clock::now();
        const auto deadline = started
            + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        while (Clock::now() < deadline) {
            const std::string &code = g_codes[std::size_t(done) % g_codes.size()];
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            sqlite3_step(begin);
            sqlite3_reset(begin);
            for (sqlite3_stmt *s : statements) {
                if (sqlite3_bind_parameter_count(s) >= 4) {
                    sqlite3_bind_text(s, 1, "tcp", 3, SQLITE_STATIC);
                    sqlite3_bind_text(s, 4, document.data(), int(document.size()), SQLITE_STATIC);
                }
                sqlite3_bind_text(s, 2, code.data(), int(code.size()), SQLITE_STATIC);
                if (sqlite3_bind_parameter_count(s) >= 3)
                    sqlite3_bind_int64(s, 3, now);
                while (sqlite3_step(s) == SQLITE_ROW) { }
                sqlite3_reset(s);
            }
            sqlite3_step(commit);
            sqlite3_reset(commit);
            ++done;
        }
        for (sqlite3_stmt *s : statements)
            sqlite3_finalize(s);
        sqlite3_finalize(begin);
        sqlite3_finalize(commit);
        return double(done) / std::chrono::duration<double>(Clock::now() - started).count();
    };
    *resultsPerSecond = run(resultStatements, 3);
    *pollsPerSecond = run(pollStatements, 2);
    sqlite3_close(db);
}

// PostgreSQL alone: the one statement the provider sends for a result (and for a poll), from as
// many connections as clients, without HTTP: what the database itself can take.
void postgresFloor(const QString &uri, int connections, double seconds, double *resultsPerSecond,
    double *pollsPerSecond)
{
    {
        ProviderStore store;
        QString error;
        if (!store.open(uri, &error)) {
            std::fprintf(stderr, "cannot set up the floor's database: %s\n", qPrintable(error));
            return;
        }
    }
    const char *const contact
        = "INSERT INTO probes (code, first_seen_ms, last_contact_ms, "
          "last_poll_ms, last_mapping_ms, last_result_ms, remote_address) VALUES ";
    const std::string result
        = std::string("WITH stored AS (INSERT INTO results (type, probe, "
                      "received_ms, document) VALUES ($1, $2, $3, $4) RETURNING id), counted AS "
                      "(INSERT INTO "
                      "result_counts (probe, stored, pruned) VALUES ($2, 1, 0) ON CONFLICT (probe) "
                      "DO UPDATE "
                      "SET stored = result_counts.stored + 1 RETURNING stored), contact AS (")
        + contact
        + "($2, $3, $3, NULL, NULL, $3, $5) ON CONFLICT (code) DO UPDATE SET last_contact_ms = "
          "$3, last_poll_ms = COALESCE(NULL, probes.last_poll_ms), last_mapping_ms = "
          "COALESCE(NULL, probes.last_mapping_ms), last_result_ms = COALESCE($3, "
          "probes.last_result_ms), remote_address = COALESCE($5, probes.remote_address) "
          "RETURNING 1) SELECT stored.id, counted.stored FROM stored, counted";
    const std::string poll = std::string("WITH contact AS (") + contact
        + "($1, $2, $2, $2, NULL, NULL, $3) ON CONFLICT (code) DO UPDATE SET last_contact_ms = "
          "$2, last_poll_ms = COALESCE($2, probes.last_poll_ms), last_mapping_ms = "
          "COALESCE(NULL, probes.last_mapping_ms), last_result_ms = COALESCE(NULL, "
          "probes.last_result_ms), remote_address = COALESCE($3, probes.remote_address) "
          "RETURNING 1) SELECT id, probe, test_code, "
          "request_type, execution_state, request, arguments, parameters, test_note, period, "
          "timestamp_ms, date_start_ms, date_end_ms, created_ms, cancelled_ms, closed_ms FROM "
          "requests WHERE probe = $1 AND closed_ms IS NULL ORDER BY rowid";
    const std::string body = resultRequest(g_codes.front());
    const std::string document = body.substr(body.find("\r\n\r\n") + 4);
    const auto run = [&](const std::string &sql, bool results) {
        std::atomic<qint64> done {0};
        const auto started = Clock::now();
        const auto deadline = started
            + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        std::vector<std::thread> threads;
        for (int c = 0; c < connections; ++c) {
            threads.emplace_back([&, c] {
                PGconn *db = PQconnectdb(uri.toUtf8().constData());
                PQclear(PQprepare(db, "s", sql.c_str(), 0, nullptr));
                std::size_t next = std::size_t(c) * 7919;
                while (PQstatus(db) == CONNECTION_OK && Clock::now() < deadline) {
                    const std::string &code = g_codes[next++ % g_codes.size()];
                    const std::string now = std::to_string(QDateTime::currentMSecsSinceEpoch());
                    const char *resultValues[]
                        = {"tcp", code.c_str(), now.c_str(), document.c_str(), "127.0.0.1"};
                    const char *pollValues[] = {code.c_str(), now.c_str(), "127.0.0.1"};
                    PGresult *answer = PQexecPrepared(db, "s", results ? 5 : 3,
                        results ? resultValues : pollValues, nullptr, nullptr, 0);
                    if (PQresultStatus(answer) == PGRES_TUPLES_OK)
                        ++done;
                    PQclear(answer);
                }
                PQfinish(db);
            });
        }
        for (std::thread &t : threads)
            t.join();
        return double(done) / std::chrono::duration<double>(Clock::now() - started).count();
    };
    *resultsPerSecond = run(result, true);
    *pollsPerSecond = run(poll, false);
}

// After a checkpoint, so that the write-ahead log holds nothing the file does not.
qint64 fileBytes(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}

// Real requests, each on a new connection, while 40 others send a header line a second.
void slowHeaders(const QString &provider, int port, const QString &database)
{
    Deployment deployment(
        provider, {QStringLiteral("slow"), database, 1, false}, port - 1, QString());
    if (!deployment.ok())
        return;
    std::vector<std::unique_ptr<Connection>> slow;
    for (int i = 0; i < 40; ++i) {
        auto c = std::make_unique<Connection>(HOST, deployment.port());
        if (c->open()) {
            const char start[] = "GET /korvoview/v2/health HTTP/1.1\r\nHost: slow\r\n";
            c->sendAll(start, sizeof start - 1);
            slow.push_back(std::move(c));
        }
    }
    std::atomic<bool> done {false};
    std::thread dribble([&] {
        while (!done) {
            for (auto &c : slow)
                c->sendAll("X-Slow: 1\r\n", 11);
            for (int i = 0; i < 10 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<double> latencies;
    int failed = 0;
    constexpr int REAL = 20;
    for (int i = 0; i < REAL; ++i) {
        Connection c(HOST, deployment.port());
        c.setTimeout(2);
        const auto sent = Clock::now();
        const int status = c.exchange(
            "GET /korvoview/v2/health HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
        if (status == 200)
            latencies.push_back(ms);
        else
            ++failed;
    }
    done = true;
    dribble.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("40 slow-header connections: %zu of %d real requests answered, p50 %.2f ms, "
                "max %.2f ms%s\n",
        latencies.size(), REAL, percentile(latencies, 0.5),
        latencies.empty() ? 0.0 : latencies.back(),
        failed ? " (the rest got no answer within 2 s)" : "");
}

void hugeBody(const QString &provider, int port, const QString &database)
{
    Deployment deployment(
        provider, {QStringLiteral("huge"), database, 1, false}, port - 1, QString());
    if (!deployment.ok())
        return;
    Connection c(HOST, deployment.port());
    c.open();
    const std::size_t size = 10 * 1024 * 1024;
    const std::string head = "POST /korvoview/tcp/ HTTP/1.1\r\nHost: bench\r\nContent-Type: "
                             "application/json\r\nContent-Length: "
        + std::to_string(size) + "\r\n\r\n";
    c.sendAll(head.data(), head.size());
    // A server that refuses at the headers answers before the body; one that reads it all
    // answers after.
    pollfd ready {c.fd(), POLLIN, 0};
    int status = -1;
    if (::poll(&ready, 1, 500) == 1) {
        status = c.readResponse();
    } else {
        std::string body = "{\"system_test_code\":\"" + g_codes.front() + "\",\"pad\":\"";
        body += std::string(size - body.size() - 2, 'x') + "\"}";
        c.sendAll(body.data(), body.size());
        status = c.readResponse();
    }
    std::printf("a 10 MB result body: HTTP %d\n", status);
}

// The HTTP library set up as the provider sets it up, answering without any work: what the
// transport costs on this machine.
void serveLibrary(int port)
{
    httplib::Server server;
    server.new_task_queue = [] { return new WorkerPool(8, 1024); };
    server.set_tcp_nodelay(true);
    server.set_keep_alive_max_count(100000);
    server.Get("/korvoview/v2/probes/([^/]+)/requests",
        [](const httplib::Request &, httplib::Response &response) {
            response.set_content("{\"items\":[]}\n", "application/json");
        });
    server.Post("/korvoview/tcp/", [](const httplib::Request &, httplib::Response &response) {
        response.set_content("{\"id\":1}\n", "application/json");
    });
    server.listen(HOST, port);
}

} // namespace

int main(int argc, char *argv[])
{
    // As an instance behind haproxy: --library-server --listen HOST --port N.
    if (argc == 6 && std::strcmp(argv[1], "--library-server") == 0) {
        serveLibrary(std::atoi(argv[5]));
        return 0;
    }
    // Output into a closed pipe (`| head`) must not end the bench before it stops what it
    // started; the other signals stop those first.
    std::signal(SIGPIPE, SIG_IGN);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP})
        std::signal(signal, endOnSignal);
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("pelm-provider under a fleet's load."));
    parser.addHelpOption();
    const QCommandLineOption providerOption(QStringLiteral("provider"),
        QStringLiteral("The pelm-provider to measure (default: this build's)."),
        QStringLiteral("PATH"), QStringLiteral(PELM_BIN_DIR "/pelm-provider"));
    const QCommandLineOption beforeOption(QStringLiteral("before"),
        QStringLiteral("The program knows neither PostgreSQL nor --no-request-log: measure "
                       "memory and the SQLite file only."));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Length of each run (default 3)."), QStringLiteral("S"),
        QStringLiteral("3"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("First of the ports used on 127.0.0.94 (default 18400)."),
        QStringLiteral("N"), QStringLiteral("18400"));
    const QCommandLineOption clientsOption(QStringLiteral("clients"),
        QStringLiteral("Comma-separated numbers of clients (default 8,64)."),
        QStringLiteral("LIST"), QStringLiteral("8,64"));
    const QCommandLineOption storesOption(QStringLiteral("stores"),
        QStringLiteral("Only the stores whose name contains this text."), QStringLiteral("TEXT"));
    const QCommandLineOption coresOption(QStringLiteral("instance-cores"),
        QStringLiteral("Cores of its own for each instance behind haproxy, so that one and four "
                       "instances compare as machines would (default 1; 0: no pinning)."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
        QStringLiteral("Measure every store this many times, one store after the other in each "
                       "round; ratios are the median of the rounds' (default 1)."),
        QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({providerOption, beforeOption, secondsOption, portOption, clientsOption,
        storesOption, coresOption, roundsOption});
    parser.process(app);
    const QString provider = parser.value(providerOption);
    const bool before = parser.isSet(beforeOption);
    const double seconds = parser.value(secondsOption).toDouble();
    const int port = parser.value(portOption).toInt();
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    Deployment::m_before = before;
    const int cores = int(std::thread::hardware_concurrency());
    int coresEach = before ? 0 : parser.value(coresOption).toInt();
    // Four pinned instances and at least three cores for the rest.
    if (coresEach > 0 && 4 * coresEach + 3 > cores) {
        std::printf(
            "%d cores are too few to give 4 instances %d each: not pinned\n", cores, coresEach);
        coresEach = 0;
    }
    if (coresEach > 0) {
        // Before PostgreSQL starts, so that it and every server process it forks stay here.
        g_firstSharedCore = 4 * coresEach;
        cpu_set_t shared;
        CPU_ZERO(&shared);
        for (int c = g_firstSharedCore; c < cores; ++c)
            CPU_SET(c, &shared);
        sched_setaffinity(0, sizeof shared, &shared);
    }

    for (int i = 0; i < PROBES; ++i)
        g_codes.push_back(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());

    QTemporaryDir dir;
    QString floorDatabase;
    QVector<Setup> setups {{QStringLiteral("memory"), QStringLiteral(":memory:"), 1, false},
        {QStringLiteral("sqlite file"), dir.filePath(QStringLiteral("provider.sqlite")), 1, false}};
    if (!before) {
        // Commits wait for no disk flush, as with SQLite's synchronous=NORMAL: a crash of the
        // machine loses the last commits, never the database.
        PostgresCluster::setServerOptions(QStringLiteral("-c synchronous_commit=off"));
        PostgresCluster &cluster = PostgresCluster::shared();
        g_postgresPid = cluster.serverPid();
        setups.append({QStringLiteral("postgresql direct"), cluster.createDatabase(), 1, false});
        const QString pinned
            = coresEach > 0 ? QStringLiteral(", %1 cores each").arg(coresEach) : QString();
        setups.append({QStringLiteral("postgresql 1 + haproxy") + pinned, cluster.createDatabase(),
            1, true, coresEach});
        setups.append({QStringLiteral("postgresql 4 + haproxy") + pinned, cluster.createDatabase(),
            4, true, coresEach});
        // The same without the provider: what one and four instances of the bare transport
        // take, and what a request costs them, on this machine and through this balancer.
        setups.append({QStringLiteral("HTTP library 1 + haproxy") + pinned, QString(), 1, true,
            coresEach, true});
        setups.append({QStringLiteral("HTTP library 4 + haproxy") + pinned, QString(), 4, true,
            coresEach, true});
        floorDatabase = cluster.createDatabase();
    }
    if (coresEach > 0) {
        std::printf("instances behind haproxy on cores %s each %d; PostgreSQL, haproxy and the "
                    "clients on cores %s\n",
            qPrintable(QStringLiteral("0-%1").arg(4 * coresEach - 1)), coresEach,
            qPrintable(coreRange(g_firstSharedCore, cores - g_firstSharedCore)));
    }

    std::printf("pelm-provider %s, %d probes, %.0f s per run, %u cores\n", qPrintable(provider),
        PROBES, seconds, std::thread::hardware_concurrency());
    std::printf("%-38s %7s %11s %8s %8s %8s %11s %8s %8s %8s\n", "store", "clients", "results/s",
        "p50 ms", "p99 ms", "cpu us", "polls/s", "p50 ms", "p99 ms", "cpu us");
    // Per round, so that figures of one round compare: (the HTTP library or the provider,
    // instances, clients) → (results/s, polls/s) and the instances' CPU time per result and per
    // poll behind haproxy; the SQLite file with 8 clients.
    using Key = std::tuple<bool, int, int>; // the HTTP library alone, instances, clients
    std::map<Key, std::vector<std::pair<double, double>>> balanced;
    std::map<Key, std::vector<std::pair<double, double>>> balancedCpu;
    std::vector<std::pair<double, double>> file8;
    int nextPort = port;
    QVector<int> clientCounts;
    for (const QString &count : parser.value(clientsOption).split(QLatin1Char(',')))
        clientCounts.append(count.toInt());
    for (int round = 0; round < rounds; ++round) {
        for (const Setup &setup : setups) {
            if (parser.isSet(storesOption) && !setup.name.contains(parser.value(storesOption)))
                continue;
            for (const int clients : clientCounts) {
                Deployment deployment(provider, setup, nextPort, dir.path());
                nextPort += 10;
                if (!deployment.ok())
                    return 1;
                // The instances' CPU time per request: what a request costs them whatever
                // share of the machine they got.
                const double cpuStart = deployment.instanceCpuSeconds();
                const Load results = drive(deployment.port(), clients, seconds, true);
                const double cpuResults = deployment.instanceCpuSeconds();
                const Load polls = drive(deployment.port(), clients, seconds, false);
                const double cpuPolls = deployment.instanceCpuSeconds();
                const auto micros = [seconds](double cpu, const Load &load) {
                    return load.perSecond > 0 ? 1e6 * cpu / (load.perSecond * seconds) : 0.0;
                };
                const std::pair<double, double> cpu {
                    micros(cpuResults - cpuStart, results), micros(cpuPolls - cpuResults, polls)};
                std::printf("%-38s %7d %11.0f %8.2f %8.2f %8.0f %11.0f %8.2f %8.2f %8.0f",
                    qPrintable(setup.name), clients, results.perSecond, results.p50Ms,
                    results.p99Ms, cpu.first, polls.perSecond, polls.p50Ms, polls.p99Ms,
                    cpu.second);
                if (results.failures + polls.failures > 0)
                    std::printf("  (%lld failed)", results.failures + polls.failures);
                std::printf("\n");
                std::fflush(stdout);
                if (setup.name == QLatin1String("sqlite file") && clients == 8)
                    file8.push_back({results.perSecond, polls.perSecond});
                if (setup.balanced) {
                    balanced[{setup.library, setup.instances, clients}].push_back(
                        {results.perSecond, polls.perSecond});
                    balancedCpu[{setup.library, setup.instances, clients}].push_back(cpu);
                }
            }
        }
    }

    // The HTTP library alone, set up as the provider sets it up, answering without any work:
    // what the transport costs on this machine. In a process of its own, as the provider is,
    // since waking a thread of another process costs more than one of the same.
    if (!before) {
        const int libraryPort = nextPort;
        nextPort += 10;
        const pid_t child = fork();
        if (child == 0) {
            serveLibrary(libraryPort);
            _exit(0);
        }
        if (child > 0)
            trackPeer(child, true);
        if (child > 0 && waitForPort(libraryPort)) {
            for (const int clients : clientCounts) {
                const Load results = drive(libraryPort, clients, seconds, true);
                const Load polls = drive(libraryPort, clients, seconds, false);
                std::printf("%-38s %7d %11.0f %8.2f %8.2f %8s %11.0f %8.2f %8.2f %8s\n",
                    "HTTP library alone", clients, results.perSecond, results.p50Ms, results.p99Ms,
                    "-", polls.perSecond, polls.p50Ms, polls.p99Ms, "-");
            }
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            trackPeer(child, false);
        }
    }

    double floorResults = 0;
    double floorPolls = 0;
    if (!before) {
        sqliteFloor(
            dir.filePath(QStringLiteral("floor.sqlite")), seconds, &floorResults, &floorPolls);
        std::printf("SQLite alone, same statements, one connection: %.0f results/s, %.0f polls/s\n",
            floorResults, floorPolls);
        if (!file8.empty() && floorResults > 0 && floorPolls > 0) {
            const auto [results, polls] = medians(file8);
            std::printf("SQLite file over HTTP with 8 clients%s / SQLite alone: results %.2f, "
                        "polls %.2f\n",
                rounds > 1 ? " (median of the rounds)" : "", results / floorResults,
                polls / floorPolls);
        }
    }
    // The ratio of each round's two runs, close in time, then their median: the machine's speed
    // changes from one minute to the next.
    const auto roundRatios = [](const std::vector<std::pair<double, double>> &one,
                                 const std::vector<std::pair<double, double>> &four,
                                 QString *each) {
        std::vector<std::pair<double, double>> ratios;
        QStringList texts;
        for (std::size_t r = 0; r < std::min(one.size(), four.size()); ++r) {
            if (one[r].first <= 0 || one[r].second <= 0)
                continue;
            ratios.push_back({four[r].first / one[r].first, four[r].second / one[r].second});
            texts << QString::number(ratios.back().first, 'f', 2);
        }
        *each = ratios.size() > 1
            ? QStringLiteral(" (median of rounds; results %1)").arg(texts.join(QLatin1Char(' ')))
            : QString();
        return medians(ratios);
    };
    for (const bool library : {false, true}) {
        const char *const family = library ? "HTTP library" : "pelm-provider";
        for (const int clients : clientCounts) {
            const auto one = balanced.find({library, 1, clients});
            const auto four = balanced.find({library, 4, clients});
            if (one == balanced.end() || four == balanced.end())
                continue;
            QString each;
            const auto [resultRatio, pollRatio] = roundRatios(one->second, four->second, &each);
            std::printf("%s, %d clients: 4 instances / 1 instance: results %.2f, polls %.2f%s\n",
                family, clients, resultRatio, pollRatio, qPrintable(each));
            if (!library && !floorDatabase.isEmpty()) {
                double pgResults = 0;
                double pgPolls = 0;
                postgresFloor(floorDatabase, clients, seconds, &pgResults, &pgPolls);
                const auto [fourResults, fourPolls] = medians(four->second);
                std::printf("PostgreSQL alone, the same statement, %d connections: %.0f "
                            "results/s, %.0f polls/s; 4 instances / PostgreSQL alone: results "
                            "%.2f, polls %.2f\n",
                    clients, pgResults, pgPolls, pgResults > 0 ? fourResults / pgResults : 0.0,
                    pgPolls > 0 ? fourPolls / pgPolls : 0.0);
            }
            // Four instances reach four times one's rate only if a request costs each of them
            // what it costs one alone.
            const auto [oneCpu, onePollCpu] = medians(balancedCpu[{library, 1, clients}]);
            const auto [fourCpu, fourPollCpu] = medians(balancedCpu[{library, 4, clients}]);
            std::printf("%s, %d clients: CPU time of a request in each of 4 instances / in 1 "
                        "instance: results %.2f (%.0f / %.0f us), polls %.2f (%.0f / %.0f us)\n",
                family, clients, oneCpu > 0 ? fourCpu / oneCpu : 0.0, fourCpu, oneCpu,
                onePollCpu > 0 ? fourPollCpu / onePollCpu : 0.0, fourPollCpu, onePollCpu);
        }
        // What each deployment can take: its best rate over the numbers of clients, per round
        // (one instance is at its best with few clients, four with more).
        if (clientCounts.size() > 1) {
            std::vector<std::pair<double, double>> bestOne;
            std::vector<std::pair<double, double>> bestFour;
            for (int r = 0; r < rounds; ++r) {
                std::pair<double, double> best[2] {{0, 0}, {0, 0}};
                for (const int clients : clientCounts) {
                    for (const int instances : {1, 4}) {
                        const auto found = balanced.find({library, instances, clients});
                        if (found == balanced.end() || std::size_t(r) >= found->second.size())
                            continue;
                        const auto &run = found->second[std::size_t(r)];
                        auto &b = best[instances == 4];
                        b = {std::max(b.first, run.first), std::max(b.second, run.second)};
                    }
                }
                bestOne.push_back(best[0]);
                bestFour.push_back(best[1]);
            }
            QString each;
            const auto [resultRatio, pollRatio] = roundRatios(bestOne, bestFour, &each);
            if (resultRatio > 0) {
                std::printf("%s, best of any number of clients: 4 instances / 1 instance: "
                            "results %.2f, polls %.2f%s\n",
                    family, resultRatio, pollRatio, qPrintable(each));
            }
        }
    }

    // Growth: a fresh file, 3000 results of the size above.
    {
        const QString path = dir.filePath(QStringLiteral("growth.sqlite"));
        Deployment deployment(
            provider, {QStringLiteral("growth"), path, 1, false}, nextPort, dir.path());
        nextPort += 10;
        if (deployment.ok()) {
            drive(deployment.port(), 8, 0.2, true);
            const qint64 startBytes = fileBytes(path);
            Connection c(HOST, deployment.port());
            const int count = 3000;
            for (int i = 0; i < count; ++i)
                c.exchange(resultRequest(g_codes[std::size_t(i) % g_codes.size()]));
            const std::string sample = resultRequest(g_codes.front());
            std::printf("SQLite file growth: %.0f bytes per result (document %zu bytes; file and "
                        "write-ahead log)\n",
                double(fileBytes(path) - startBytes) / count,
                sample.size() - sample.find("\r\n\r\n") - 4);
        }
    }

    slowHeaders(provider, nextPort + 1, QStringLiteral(":memory:"));
    nextPort += 10;
    hugeBody(provider, nextPort + 1, QStringLiteral(":memory:"));
    return 0;
}
