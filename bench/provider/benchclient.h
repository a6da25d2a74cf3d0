#pragma once

#include <QtGlobal>

#include <string>
#include <utility>
#include <vector>

// The system codes the clients speak for, made once at start.
std::vector<std::string> &probeCodes();

// The result type the clients upload (a TCP connect result), as the catalogue names it.
const std::string &benchResultType();

// One keep-alive HTTP/1.1 connection, as plain as the figures need.
class Connection
{
public:
    Connection(const char *host, int port);
    ~Connection();

    void close();
    bool open();
    int fd() const { return m_fd; }
    void setTimeout(int seconds) { m_timeoutSeconds = seconds; }
    bool sendAll(const char *data, std::size_t size);
    // The status of the answer, or -1; reconnects once when the server had closed.
    int exchange(const std::string &request);
    int readResponse();

private:
    bool fill();

    const char *m_host;
    int m_port;
    int m_fd = -1;
    int m_timeoutSeconds = 5;
    std::string m_buffer;
};

// A run code of its own for every result, as the agent gives each run, shaped as the agent's.
std::string nextRunCode();
// A result document of a TCP connect result with a few measurements.
std::string resultDocument(const std::string &code, const std::string &runCode);
// The upload of a result document with a run code of its own.
std::string resultRequest(const std::string &code);
std::string pollRequest(const std::string &code);

struct Load
{
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    qint64 failures = 0;
};

double percentile(std::vector<double> &sorted, double p);
// The medians of the first and of the second figures.
std::pair<double, double> medians(std::vector<std::pair<double, double>> pairs);

// clients keep-alive connections sending result uploads (or polls) for seconds.
Load drive(int port, int clients, double seconds, bool results);
// Whether something accepts connections on the bench's address and port within 5 s.
bool waitForPort(int port);
