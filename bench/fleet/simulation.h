#pragma once

#include <QString>
#include <QStringList>

#include <string>
#include <vector>

// One simulated probe: its system code and its gateway's MAC, drawn from the vendor registry.
struct SimulatedProbe
{
    std::string code;
    std::string gatewayMac;
};

// Probes with MACs from the registry's blocks (oui.csv of dir), a tenth of them locally
// administered as the routers of some networks are.
std::vector<SimulatedProbe> makeProbes(int count, const QString &registryDir);

// The documents of the agent's periodic battery, by result type, for one probe and run.
std::vector<std::pair<std::string, std::string>> battery(const SimulatedProbe &probe, int run);

struct Exchange
{
    double atSeconds; // from the start of the run
    int probe;
    enum Kind { Poll, KillSwitch, Result } kind;
    int item; // the battery's document for a result
};

// The exchanges of count probes at the agent's cadence (poll every 30 s, kill switch every 60 s,
// the battery every 20 min), each probe at a phase of its own, over seconds.
std::vector<Exchange> schedule(int count, double seconds, unsigned seed);

struct Figures
{
    double perSecond = 0;
    double p50Ms = 0;
    double p99Ms = 0;
    long failures = 0;
};

// Plays the schedule against the bench's address and port from threads workers, each exchange over
// a connection of its own (a probe's connection is long closed after 30 s); the latency of an
// exchange counts from its scheduled time, so a server that falls behind shows it.
Figures play(int port, const std::vector<SimulatedProbe> &probes,
    const std::vector<Exchange> &exchanges, int threads);

// Results of the battery posted as fast as threads keep-alive connections take them, for
// seconds: the ingest's own rate, without the cadence.
Figures ingest(int port, const std::vector<SimulatedProbe> &probes, double seconds, int threads);

// A peer program, ended with the bench.
class Program
{
public:
    Program(const QString &program, const QStringList &arguments);
    ~Program();
    Program(const Program &) = delete;
    Program &operator=(const Program &) = delete;

private:
    long m_pid = 0;
};

bool waitForPort(int port);
// The HTTP library set up as the provider sets it up, answering every exchange of the
// simulation without any work. Serves until the process ends.
void serveLibrary(int port);
// A GET on the bench's address and port: the status, and the time it took in ms.
std::pair<int, double> timedGet(int port, const std::string &path);
