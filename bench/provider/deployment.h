#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <memory>
#include <vector>

// What a signal that ends the bench must not leave running: the programs it started (the
// instances and haproxy, in its own process group only when run from a terminal) and the
// PostgreSQL server, which runs on as a daemon.
void trackPeer(pid_t pid, bool running);
void trackPostgres(pid_t pid);
// SIGINT, SIGTERM and SIGHUP end what the bench started, then the bench.
void stopPeersOnSignals();

// A program of ours or haproxy, ended with the bench.
class Peer
{
public:
    Peer(const QString &program, const QStringList &arguments);
    ~Peer();
    // User and system CPU time the process has used, in seconds (taskset runs the program in
    // its own process, so this is the program's).
    double cpuSeconds() const;
    // The same for the process's threads of that name.
    double threadCpuSeconds(const QByteArray &name) const;

private:
    QProcess m_process;
    pid_t m_pid = 0;
};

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
extern int g_firstSharedCore;

QString coreRange(int first, int count);

// The instances of a setup on basePort + 1 …, behind haproxy on basePort when balanced.
class Deployment
{
public:
    Deployment(const QString &provider, const Setup &setup, int basePort, const QString &dir);
    // The provider measured knows neither PostgreSQL nor --no-request-log.
    static bool m_before;
    bool ok() const { return m_ok; }
    int port() const { return m_port; }
    // CPU time the instances (of the provider or the HTTP library) have used.
    double instanceCpuSeconds() const;
    // The part of it their threads that draw the fleet's summaries have used.
    double summaryCpuSeconds() const;
    // Waits until no instance has summaries waiting to be drawn (they are drawn once a probe's
    // results pause), so that their upkeep counts with the results that caused it; false when
    // they still wait after timeoutSeconds.
    bool waitForSummaries(double timeoutSeconds) const;

private:
    std::size_t m_instances = 0;
    std::vector<int> m_instancePorts;
    std::vector<std::unique_ptr<Peer>> m_peers;
    int m_port = 0;
    bool m_ok = true;
};

// The HTTP library set up as the provider sets it up, answering without any work: what the
// transport costs on this machine. Serves until the process ends.
void serveLibrary(int port);
