#pragma once

#include <QString>

// SQLite alone, one connection, the statements the provider runs for one result and one poll.
void sqliteFloor(
    const QString &path, double seconds, double *resultsPerSecond, double *pollsPerSecond);

// PostgreSQL alone: the one statement the provider sends for a result (and for a poll), from as
// many connections as clients, without HTTP: what the database itself can take.
void postgresFloor(const QString &uri, int connections, double seconds, double *resultsPerSecond,
    double *pollsPerSecond);

// The size of a SQLite file and its write-ahead log, after a checkpoint, so that the log holds
// nothing the file does not.
qint64 fileBytes(const QString &path);
