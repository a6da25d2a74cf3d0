#include "sqlconnection.h"

#include <algorithm>

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <unordered_map>

namespace {

class SqliteConnection final : public SqlConnection
{
public:
    explicit SqliteConnection(sqlite3 *db)
        : m_db(db)
    { }
    ~SqliteConnection() override
    {
        for (auto &entry : m_statements)
            sqlite3_finalize(entry.second);
        sqlite3_close(m_db);
    }

    bool run(const char *sql, std::initializer_list<SqlArg> args, SqlRows *rows) override
    {
        if (rows)
            rows->clear();
        sqlite3_stmt *statement = prepared(sql);
        if (!statement)
            return false;
        int index = 1;
        for (const SqlArg &arg : args) {
            if (arg.isNull())
                sqlite3_bind_null(statement, index);
            else if (arg.isInteger())
                sqlite3_bind_int64(statement, index, arg.integer());
            else
                sqlite3_bind_text(
                    statement, index, arg.text().constData(), arg.text().size(), SQLITE_TRANSIENT);
            ++index;
        }
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            if (!rows)
                continue;
            rows->appendRow();
            const int columns = sqlite3_column_count(statement);
            for (int c = 0; c < columns; ++c) {
                if (sqlite3_column_type(statement, c) == SQLITE_NULL) {
                    rows->appendValue(QByteArray());
                    continue;
                }
                const auto *data
                    = reinterpret_cast<const char *>(sqlite3_column_text(statement, c));
                const int size = sqlite3_column_bytes(statement, c);
                rows->appendValue(size == 0 ? QByteArray("") : QByteArray(data, size));
            }
        }
        const bool ok = rc == SQLITE_DONE;
        m_failure = Failure::None;
        if (!ok) {
            const int code = sqlite3_extended_errcode(m_db);
            m_failure = code == SQLITE_CONSTRAINT_PRIMARYKEY || code == SQLITE_CONSTRAINT_UNIQUE
                ? Failure::UniqueViolation
                : Failure::Other;
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
        }
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
        return ok;
    }

    bool runScript(const char *sql) override
    {
        char *message = nullptr;
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) == SQLITE_OK)
            return true;
        m_failure = Failure::Other;
        m_error = QString::fromUtf8(message ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        return false;
    }

    Failure lastFailure() const override { return m_failure; }
    QString lastError() const override { return m_error; }
    bool begin() override { return run("BEGIN IMMEDIATE", {}, nullptr); }
    const char *forUpdate() const override { return ""; }
    bool isPostgres() const override { return false; }
    bool isHealthy() const override { return true; }

private:
    sqlite3_stmt *prepared(const char *sql)
    {
        auto found = m_statements.find(sql);
        if (found != m_statements.end())
            return found->second;
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr)
            != SQLITE_OK) {
            m_failure = Failure::Other;
            m_error = QString::fromUtf8(sqlite3_errmsg(m_db));
            return nullptr;
        }
        m_statements.emplace(sql, statement);
        return statement;
    }

    sqlite3 *m_db;
    std::unordered_map<std::string, sqlite3_stmt *> m_statements;
    Failure m_failure = Failure::None;
    QString m_error;
};

} // namespace

std::unique_ptr<SqlConnection> openSqlite(const QString &path, QString *error)
{
    sqlite3 *db = nullptr;
    // The pool hands the connection to one thread at a time.
    if (sqlite3_open_v2(path.toUtf8().constData(), &db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    // Another pelm-provider on the same file (or sqlite3 on the command line) may hold the
    // write lock for a moment.
    sqlite3_busy_timeout(db, 5000);
    auto connection = std::make_unique<SqliteConnection>(db);
    // Write-ahead log, synced at checkpoints rather than at every commit: a commit costs no
    // fsync, and a power cut loses at most the last commits before it, never the file. The
    // checkpoints run on a thread of their own (checkpointSqlite), not in the commit that
    // happens to fill the log.
    const bool memory = path == QLatin1String(":memory:") || path.isEmpty();
    if (!memory
        && !connection->runScript("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL;"
                                  " PRAGMA wal_autocheckpoint = 0;")) {
        *error = connection->lastError();
        return nullptr;
    }
    return connection;
}

namespace {

// Changes whenever another connection has committed to the file since the last look.
qint64 dataVersion(sqlite3 *db)
{
    sqlite3_stmt *statement = nullptr;
    qint64 version = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA data_version", -1, &statement, nullptr) == SQLITE_OK
        && sqlite3_step(statement) == SQLITE_ROW)
        version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    return version;
}

} // namespace

void checkpointSqlite(
    const QString &path, std::mutex &mutex, std::condition_variable &wake, const bool &stop)
{
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(
            path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr)
        != SQLITE_OK) {
        qWarning("pelm-provider: no checkpoints for %s: %s", qPrintable(path), sqlite3_errmsg(db));
        sqlite3_close(db);
        return;
    }
    sqlite3_busy_timeout(db, 1000);
    // Past this many pages (about 200 MB) the log is copied even if writers must wait for it.
    constexpr int LOG_PAGES_MAX = 50000;
    // While writes come, every 200 ms; an idle instance backs off to one look every 5 s, so
    // that it does not wake the machine for nothing.
    constexpr int BUSY_INTERVAL_MS = 200;
    constexpr int IDLE_INTERVAL_MS = 5000;
    int intervalMs = BUSY_INTERVAL_MS;
    qint64 lastVersion = dataVersion(db);
    std::unique_lock<std::mutex> lock(mutex);
    while (!stop) {
        wake.wait_for(lock, std::chrono::milliseconds(intervalMs));
        if (stop)
            break;
        lock.unlock();
        int logPages = 0;
        int copied = 0;
        sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logPages, &copied);
        if (logPages > LOG_PAGES_MAX)
            sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
        const qint64 version = dataVersion(db);
        const bool wrote = version != lastVersion || copied < logPages;
        lastVersion = version;
        intervalMs = wrote ? BUSY_INTERVAL_MS : std::min(IDLE_INTERVAL_MS, intervalMs * 2);
        lock.lock();
    }
    lock.unlock();
    // What is left goes into the file, so that a copy of it alone holds everything.
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_close(db);
}
