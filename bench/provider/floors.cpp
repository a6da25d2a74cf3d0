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
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One statement of the floor and how it binds a request's values.
struct FloorStatement
{
    const char *sql;
    std::function<void(sqlite3_stmt *)> bind;
};

// What one request costs SQLite itself: every statement of it in one transaction, as a request
// of the provider's is, on one connection. Requests per second; 0 when a statement fails.
double runSqlite(sqlite3 *db, const std::vector<FloorStatement> &sqls, double seconds,
    const std::function<void(qint64 done)> &next)
{
    sqlite3_stmt *begin = nullptr;
    sqlite3_stmt *commit = nullptr;
    sqlite3_prepare_v2(db, "BEGIN IMMEDIATE", -1, &begin, nullptr);
    sqlite3_prepare_v2(db, "COMMIT", -1, &commit, nullptr);
    std::vector<sqlite3_stmt *> statements;
    const auto finalize = [&] {
        for (sqlite3_stmt *s : statements)
            sqlite3_finalize(s);
        sqlite3_finalize(begin);
        sqlite3_finalize(commit);
    };
    for (const FloorStatement &statement : sqls) {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v3(db, statement.sql, -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr)
            != SQLITE_OK) {
            std::fprintf(stderr, "the floor's statement does not prepare: %s\n%s\n",
                sqlite3_errmsg(db), statement.sql);
            finalize();
            return 0;
        }
        statements.push_back(s);
    }
    // A floor that measured failing statements would be no floor.
    const auto step = [db](sqlite3_stmt *s) {
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) { }
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
        if (rc == SQLITE_DONE)
            return true;
        std::fprintf(
            stderr, "the floor's statement failed: %s\n%s\n", sqlite3_errmsg(db), sqlite3_sql(s));
        return false;
    };
    qint64 done = 0;
    const auto started = Clock::now();
    const auto deadline = started
        + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    while (Clock::now() < deadline) {
        next(done);
        bool ok = step(begin);
        for (std::size_t i = 0; ok && i < statements.size(); ++i) {
            sqls[i].bind(statements[i]);
            ok = step(statements[i]);
        }
        if (!ok || !step(commit)) {
            finalize();
            return 0;
        }
        ++done;
    }
    finalize();
    return double(done) / std::chrono::duration<double>(Clock::now() - started).count();
}

void bindText(sqlite3_stmt *s, int index, const std::string &text)
{
    sqlite3_bind_text(s, index, text.data(), int(text.size()), SQLITE_TRANSIENT);
}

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
    // Opened and set up as the provider opens its connections; its checkpoints run on a thread
    // of their own, outside the requests, so none run here either.
    sqlite3 *db = nullptr;
    sqlite3_open_v2(
        path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_exec(db,
        "PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA wal_autocheckpoint = 0;",
        nullptr, nullptr, nullptr);
    // The values of the request at hand, as the provider binds them: the peer's address as the
    // provider sees the bench's clients, every result a run of its own.
    const std::string address = "127.0.0.1";
    const std::string document = resultDocument(probeCodes().front(), nextRunCode());
    const std::string &type = benchResultType();
    const std::string *code = nullptr;
    std::string runCode;
    qint64 now = 0;
    const auto next = [&](qint64 done) {
        code = &probeCodes()[std::size_t(done) % probeCodes().size()];
        now = QDateTime::currentMSecsSinceEpoch();
        runCode = nextRunCode();
    };
    // ProviderStore::storeResult on SQLite for a new run of a known probe (no pruning: the
    // bench's probes stay far below the provider's limit of results per probe).
    const std::vector<FloorStatement> result {
        {"INSERT INTO results (type, probe, received_ms, document, run_code)"
         " VALUES (?1, ?2, ?3, ?4, ?5)"
         " ON CONFLICT (probe, run_code) WHERE run_code IS NOT NULL DO NOTHING"
         " RETURNING id",
            [&](sqlite3_stmt *s) {
                bindText(s, 1, type);
                bindText(s, 2, *code);
                sqlite3_bind_int64(s, 3, now);
                bindText(s, 4, document);
                bindText(s, 5, runCode);
            }},
        {"INSERT INTO result_counts (probe, stored, pruned, lost)"
         " VALUES (?1, 1, 0, ?2) ON CONFLICT (probe) DO UPDATE SET"
         " stored = result_counts.stored + 1, lost = result_counts.lost + ?2"
         " RETURNING stored",
            [&](sqlite3_stmt *s) {
                bindText(s, 1, *code);
                sqlite3_bind_int64(s, 2, 0);
            }},
        {"INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_result_ms, remote_address)"
         " VALUES (?1, ?2, ?2, ?2, ?3)"
         " ON CONFLICT (code) DO UPDATE SET last_contact_ms = ?2, last_result_ms = ?2,"
         " remote_address = COALESCE(?3, probes.remote_address)",
            [&](sqlite3_stmt *s) {
                bindText(s, 1, *code);
                sqlite3_bind_int64(s, 2, now);
                bindText(s, 3, address);
            }},
    };
    // ProviderStore::poll on SQLite: the contact of a poll, then the probe's open requests.
    const std::vector<FloorStatement> poll {
        {"INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_poll_ms, last_mapping_ms,"
         " last_result_ms, remote_address) VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6)"
         " ON CONFLICT (code) DO UPDATE SET last_contact_ms = ?2,"
         " last_poll_ms = COALESCE(?3, probes.last_poll_ms),"
         " last_mapping_ms = COALESCE(?4, probes.last_mapping_ms),"
         " last_result_ms = COALESCE(?5, probes.last_result_ms),"
         " remote_address = COALESCE(?6, probes.remote_address)",
            [&](sqlite3_stmt *s) {
                bindText(s, 1, *code);
                sqlite3_bind_int64(s, 2, now);
                sqlite3_bind_int64(s, 3, now);
                sqlite3_bind_null(s, 4);
                sqlite3_bind_null(s, 5);
                bindText(s, 6, address);
            }},
        {"SELECT id, probe, test_code, request_type, execution_state, request, arguments, "
         "parameters, test_note, period, timestamp_ms, date_start_ms, date_end_ms, created_ms, "
         "cancelled_ms, closed_ms FROM requests WHERE probe = ?1 AND closed_ms IS NULL ORDER BY "
         "rowid",
            [&](sqlite3_stmt *s) { bindText(s, 1, *code); }},
    };
    *resultsPerSecond = runSqlite(db, result, seconds, next);
    *pollsPerSecond = runSqlite(db, poll, seconds, next);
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
    // ProviderStore::storeResult on PostgreSQL for a new run, in its one statement.
    const std::string result
        = "WITH stored AS (INSERT INTO results (type, probe, received_ms, document, run_code)"
          " VALUES ($1, $2, $3, $4, $6)"
          " ON CONFLICT (probe, run_code) WHERE run_code IS NOT NULL DO NOTHING RETURNING id),"
          " counted AS (INSERT INTO result_counts (probe, stored, pruned, lost)"
          " SELECT $2, 1, 0, CAST($7 AS BIGINT) FROM stored ON CONFLICT (probe)"
          " DO UPDATE SET stored = result_counts.stored + 1,"
          " lost = result_counts.lost + EXCLUDED.lost RETURNING stored),"
          " contact AS (INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_result_ms,"
          " remote_address) VALUES ($2, $3, $3, $3, $5)"
          " ON CONFLICT (code) DO UPDATE SET last_contact_ms = $3, last_result_ms = $3,"
          " remote_address = COALESCE($5, probes.remote_address) RETURNING 1)"
          " SELECT stored.id, counted.stored FROM stored, counted";
    // ProviderStore::poll on PostgreSQL: the contact and the reading in one statement.
    const std::string poll
        = "WITH contact AS (INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_poll_ms,"
          " last_mapping_ms, last_result_ms, remote_address) VALUES ($1, $2, $2, $2, NULL, NULL,"
          " $3) ON CONFLICT (code) DO UPDATE SET last_contact_ms = $2,"
          " last_poll_ms = COALESCE($2, probes.last_poll_ms),"
          " last_mapping_ms = COALESCE(NULL, probes.last_mapping_ms),"
          " last_result_ms = COALESCE(NULL, probes.last_result_ms),"
          " remote_address = COALESCE($3, probes.remote_address) RETURNING 1)"
          " SELECT id, probe, test_code, request_type, execution_state, request, arguments,"
          " parameters, test_note, period, timestamp_ms, date_start_ms, date_end_ms, created_ms,"
          " cancelled_ms, closed_ms FROM requests WHERE probe = $1 AND closed_ms IS NULL"
          " ORDER BY rowid";
    const std::string document = resultDocument(probeCodes().front(), nextRunCode());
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
                    const std::string runCode = results ? nextRunCode() : std::string();
                    const char *resultValues[] = {benchResultType().c_str(), code.c_str(),
                        now.c_str(), document.c_str(), "127.0.0.1", runCode.c_str(), "0"};
                    const char *pollValues[] = {code.c_str(), now.c_str(), "127.0.0.1"};
                    PGresult *answer = PQexecPrepared(db, "s", results ? 7 : 3,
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
    if (sqlite3_open(path.toUtf8().constData(), &db) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        // Right after a load the provider's own checkpoint may still run, and another one
        // gives up at once (a first column of 1) rather than wait for it: until one completes,
        // the log would count in the figure whole.
        sqlite3_stmt *checkpoint = nullptr;
        sqlite3_prepare_v2(db, "PRAGMA wal_checkpoint(TRUNCATE)", -1, &checkpoint, nullptr);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const bool busy
                = sqlite3_step(checkpoint) != SQLITE_ROW || sqlite3_column_int(checkpoint, 0) != 0;
            sqlite3_reset(checkpoint);
            if (!busy)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        sqlite3_finalize(checkpoint);
    }
    sqlite3_close(db);
    return QFileInfo(path).size() + QFileInfo(path + QStringLiteral("-wal")).size();
}
