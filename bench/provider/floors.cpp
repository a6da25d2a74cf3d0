#include "floors.h"

#include "benchclient.h"
#include "providerstore.h"

#include <QDateTime>
#include <QFileInfo>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

} // namespace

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
    const std::string body = resultRequest(probeCodes().front());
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
            const std::string &code = probeCodes()[std::size_t(done) % probeCodes().size()];
            const qint64 now = QDateTime::currentMSecsSinceEpoch();
            sqlite3_step(begin);
            sqlite3_reset(begin);
            for (sqlite3_stmt *s : statements) {
                if (sqlite3_bind_parameter_count(s) >= 4) {
                    sqlite3_bind_text(s, 1, benchResultType().data(), int(benchResultType().size()),
                        SQLITE_STATIC);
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
    const std::string body = resultRequest(probeCodes().front());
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
                    const std::string &code = probeCodes()[next++ % probeCodes().size()];
                    const std::string now = std::to_string(QDateTime::currentMSecsSinceEpoch());
                    const char *resultValues[] = {benchResultType().c_str(), code.c_str(),
                        now.c_str(), document.c_str(), "127.0.0.1"};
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

qint64 fileBytes(const QString &path)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK)
        sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}
