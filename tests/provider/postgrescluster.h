#pragma once

#include <QString>

#include <sys/types.h>

// A throwaway PostgreSQL server for the tests of one executable: initdb and pg_ctl in a
// temporary folder, listening on a socket in that folder only (no TCP port), run as an
// unprivileged user when the tests run as root (the server refuses root). Started on first
// use, stopped when the executable ends.
class PostgresCluster
{
public:
    // The shared cluster; when the server programs are not installed, prints one line and
    // ends the test executable with 77 (skipped).
    static PostgresCluster &shared();
    // Extra server options (-c name=value …) for a cluster not yet started.
    static void setServerOptions(const QString &options);

    // A URI for a database of its own, created empty, e.g. for one pelm-provider instance.
    QString createDatabase();
    // The URI of a database created before.
    QString uri(const QString &database) const;
    // The server's process, 0 when it is not running.
    pid_t serverPid() const;

    ~PostgresCluster();

private:
    PostgresCluster() = default;
    bool start(QString *error);

    QString m_binDir;
    QString m_dir;
    QString m_user; // empty: the current one
    QString m_options;
    int m_databases = 0;
    bool m_running = false;
};

// Whether the tests were asked to use PostgreSQL for pelm-provider's store.
bool providerTestsUsePostgres();
