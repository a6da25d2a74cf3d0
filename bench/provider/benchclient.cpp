/*
 * Loads a server with HTTP/1.1 requests over blocking sockets and times the answers. drive() runs
 * one thread per client, each with a Connection of its own, and takes the system codes from the
 * list probeCodes() shares between them. exchange() carries a request through opening, sending and
 * reading, with one retry on a new connection. The latencies stay with their thread until all have
 * joined, then are merged for the rate and the percentiles.
 */
#include "benchclient.h"

#include "benchaddress.h"
#include "catalogue.h"

#include <QString>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

// Nothing locks this list, so it has to be filled before drive() starts its threads and left alone
// while they run. It must not be empty then: drive() takes an index modulo its size.
std::vector<std::string> &probeCodes()
{
    static std::vector<std::string> codes;
    return codes;
}

const std::string &benchResultType()
{
    static const std::string type
        = Catalogue::resultType(QLatin1String(Catalogue::TST_TCP)).toStdString();
    return type;
}

// Keeps the host pointer without copying the text, which has to outlive the connection. No socket
// is opened until open() or exchange().
Connection::Connection(const char *host, int port)
    : m_host(host)
    , m_port(port)
{ }

Connection::~Connection()
{
    close();
}

// Also drops the buffered bytes; left in place, they would be read as the start of the next
// connection's first response. Closing twice does nothing more.
void Connection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
    m_buffer.clear();
}

// Starts with a fresh socket each time, so a value from setTimeout() takes effect here and not on
// a connection already open. A failed socket() shows up as a failed connect().
bool Connection::open()
{
    close();
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    // Sends small requests at once instead of holding them back to be merged, which would add to
    // the latency.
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

// send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a connection closed by
// the server into an error; without it SIGPIPE would end the bench.
bool Connection::sendAll(const char *data, std::size_t size)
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

// The second attempt is for a kept connection that the server has closed meanwhile. A timeout is
// retried as well, so the server may get the same request twice and the caller's time covers both
// attempts. A failed open() returns at once.
int Connection::exchange(const std::string &request)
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

int Connection::readResponse()
{
    std::size_t end;
    while ((end = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return -1;
    }
    const std::string head = m_buffer.substr(0, end);
    // "HTTP/1.1 " is 9 characters long, so the number starts at offset 9.
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : -1;
    std::size_t length = 0;
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    // The body is framed by Content-Length alone; without that field it counts as empty. The 17
    // below is the length of the text searched for, line break and colon included.
    const std::size_t field = lower.find("\r\ncontent-length:");
    if (field != std::string::npos)
        length = std::size_t(std::atoll(lower.c_str() + field + 17));
    const bool closes = lower.find("\r\nconnection: close") != std::string::npos;
    // The 4 is the blank line after the head: a head of 80 bytes and a body of 13 need 97 in the
    // buffer.
    while (m_buffer.size() < end + 4 + length) {
        if (!fill())
            return -1;
    }
    m_buffer.erase(0, end + 4 + length);
    // Closing now lets the next exchange() open a connection straight away instead of losing its
    // first attempt.
    if (closes)
        close();
    return status;
}

// False both when the server has closed the connection and on an error or timeout.
bool Connection::fill()
{
    char chunk[16384];
    const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
    if (n <= 0)
        return false;
    m_buffer.append(chunk, std::size_t(n));
    return true;
}

// The counter is shared by all threads and starts at 0 in each process, so codes are unique within
// one run of the bench only. The third call ends in 000000000002; 37 is the 36 characters and the
// terminator.
std::string nextRunCode()
{
    static std::atomic<quint64> next {0};
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012llx",
        static_cast<unsigned long long>(next++));
    return text;
}

std::string resultDocument(const std::string &code, const std::string &runCode)
{
    // The size of a TCP connect result with a few measurements.
    std::string body = "{\"system_test_code\":\"" + code + "\",\"run_code\":\"" + runCode
        + "\",\"test\":\"" + benchResultType()
        + "\",\"destination\":\"192.0.2.10\",\"port\":5060,\"samples\":[";
    for (int i = 0; i < 40; ++i)
        body += std::string(i ? "," : "") + "{\"rtt_ms\":" + std::to_string(20 + i % 7)
            + ".25,\"ok\":true}";
    body += "],\"started\":\"2030-01-01T00:00:00Z\"}";
    return body;
}

std::string resultRequest(const std::string &code)
{
    const std::string body = resultDocument(code, nextRunCode());
    return "POST /korvoview/" + benchResultType()
        + "/ HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string pollRequest(const std::string &code)
{
    return "GET /korvoview/v2/probes/" + code + "/requests HTTP/1.1\r\nHost: bench\r\n\r\n";
}

// Expects ascending values and does not interpolate: p 0.5 of 10 values takes index 5, the sixth.
// The min() keeps p = 1 inside the vector.
double percentile(std::vector<double> &sorted, double p)
{
    if (sorted.empty())
        return 0;
    return sorted[std::min(sorted.size() - 1, std::size_t(p * double(sorted.size())))];
}

// The two figures are sorted apart, so the result need not be one of the pairs: (1,10), (3,30),
// (2,50) gives (2,30).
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
    // Sized before the threads start, so each can append to its own vector without a lock.
    std::vector<std::vector<double>> latencies(static_cast<std::size_t>(clients));
    std::atomic<qint64> failures {0};
    const auto deadline = Clock::now()
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    std::vector<std::thread> threads;
    const auto started = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Connection connection(benchAddress(), port);
            std::vector<double> &mine = latencies[std::size_t(c)];
            // Spreads the clients over the codes so that they do not walk them in step: with 1000
            // codes, client 1 starts at 919 and client 2 at 838.
            std::size_t next = std::size_t(c) * 7919;
            while (Clock::now() < deadline) {
                const std::string &code = probeCodes()[next++ % probeCodes().size()];
                const std::string request = results ? resultRequest(code) : pollRequest(code);
                const auto sent = Clock::now();
                const int status = connection.exchange(request);
                // A failure is counted but leaves no latency, so the rate and the percentiles
                // describe answers with status 200 only.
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
    // Taken after the joins because the deadline is checked only between exchanges and the last
    // ones may run past it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    std::vector<double> all;
    for (const auto &part : latencies)
        all.insert(all.end(), part.begin(), part.end());
    std::sort(all.begin(), all.end());
    return {double(all.size()) / elapsed, percentile(all, 0.5), percentile(all, 0.99), failures};
}

// 200 tries 25 ms apart make about 5 s when connections are refused at once; a connect() that
// hangs adds its own timeout.
bool waitForPort(int port)
{
    for (int i = 0; i < 200; ++i) {
        Connection probe(benchAddress(), port);
        if (probe.open())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "nothing listens on %s:%d\n", benchAddress(), port);
    return false;
}
