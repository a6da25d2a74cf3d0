#pragma once

#include <QByteArray>
#include <QString>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>

// One value bound to a statement: text, a whole number or NULL.
class SqlArg
{
public:
    SqlArg(std::nullptr_t) { }
    // A null QString binds NULL.
    SqlArg(const QString &text)
        : m_null(text.isNull())
        , m_text(text.toUtf8())
    { }
    // Text already in UTF-8; a null array binds NULL.
    SqlArg(const QByteArray &utf8)
        : m_null(utf8.isNull())
        , m_text(utf8)
    { }
    SqlArg(const char *text)
        : m_null(false)
        , m_text(text)
    { }
    SqlArg(qint64 value)
        : m_null(false)
        , m_isInteger(true)
        , m_integer(value)
        , m_text(QByteArray::number(value))
    { }
    SqlArg(int value)
        : SqlArg(qint64(value))
    { }
    // -1 stands for "never" in the store's times and binds NULL.
    static SqlArg time(qint64 ms) { return ms < 0 ? SqlArg(nullptr) : SqlArg(ms); }

    bool isNull() const { return m_null; }
    bool isInteger() const { return m_isInteger; }
    qint64 integer() const { return m_integer; }
    const QByteArray &text() const { return m_text; }

private:
    bool m_null = true;
    bool m_isInteger = false;
    qint64 m_integer = 0;
    QByteArray m_text;
};

// The rows a query returned, every value as text as the database printed it.
class SqlRows
{
public:
    int size() const { return m_rows.size(); }
    bool isEmpty() const { return m_rows.isEmpty(); }
    void clear() { m_rows.clear(); }
    bool isNull(int row, int column) const { return m_rows.at(row).at(column).isNull(); }
    // A null QString for NULL.
    QString text(int row, int column) const;
    // The value's bytes as the database gave them (text in UTF-8); a null array for NULL.
    const QByteArray &bytes(int row, int column) const { return m_rows.at(row).at(column); }
    qint64 integer(int row, int column) const;
    // -1 for NULL.
    qint64 time(int row, int column) const;

    void appendRow() { m_rows.append(QVector<QByteArray>()); }
    // A null QByteArray stands for NULL; an empty value is stored non-null.
    void appendValue(const QByteArray &value) { m_rows.last().append(value); }

private:
    QVector<QVector<QByteArray>> m_rows;
};

// One connection to the store's database. Statements use ?1, ?2 … for their parameters, in the
// SQL both databases understand; each connection prepares a statement once and keeps it.
class SqlConnection
{
public:
    enum class Failure { None, UniqueViolation, Other };

    virtual ~SqlConnection() = default;
    // rows, when given, is cleared and filled with what the statement returned.
    virtual bool run(
        const char *sql, std::initializer_list<SqlArg> args = {}, SqlRows *rows = nullptr)
        = 0;
    // Several statements without parameters, for the schema.
    virtual bool runScript(const char *sql) = 0;
    virtual Failure lastFailure() const = 0;
    virtual QString lastError() const = 0;
    // A write transaction; SQLite takes the write lock at once so that a read-then-write never
    // has to be retried.
    virtual bool begin() = 0;
    bool commit() { return run("COMMIT"); }
    void rollback() { run("ROLLBACK"); }
    // A suffix that locks the selected rows for the transaction where the database can.
    virtual const char *forUpdate() const = 0;
    virtual bool isPostgres() const = 0;
    // Whether the connection is still usable; a broken one is dropped from the pool.
    virtual bool isHealthy() const = 0;
};

// The connections of one store. SQLite gets one connection (its writes take turns anyway);
// PostgreSQL gets up to a fixed number, opened when needed.
class SqlConnectionPool
{
public:
    // "postgresql://…" or "postgres://…" selects PostgreSQL (libpq's URI); anything else is
    // a SQLite file name, ":memory:" keeping nothing beyond the process.
    static std::unique_ptr<SqlConnectionPool> open(const QString &database, QString *error);
    static bool isPostgresUri(const QString &database);
    ~SqlConnectionPool();

    class Lease
    {
    public:
        Lease(SqlConnectionPool &pool, std::unique_ptr<SqlConnection> connection,
            bool reader = false);
        ~Lease();
        Lease(const Lease &) = delete;
        Lease &operator=(const Lease &) = delete;
        explicit operator bool() const { return m_connection != nullptr; }
        SqlConnection *operator->() const { return m_connection.get(); }
        SqlConnection &operator*() const { return *m_connection; }

    private:
        SqlConnectionPool &m_pool;
        std::unique_ptr<SqlConnection> m_connection;
        bool m_reader;
    };

    // Waits for a free connection; an empty lease when no connection could be opened.
    Lease acquire();
    // A connection for long reads off the requests' way (the fleet's summaries): on a SQLite
    // file a second connection, which the write-ahead log lets read while the requests' one
    // writes, taken by one such reader at a time; elsewhere one of the pool's.
    Lease acquireReader();
    // Runs work in a write transaction: rolled back when work returns false or the commit
    // fails. On SQLite, whose writes take turns anyway, the works of concurrent callers go
    // into one transaction, each in a savepoint of its own (a work that fails is undone alone):
    // one commit then serves them all. Each caller returns once its work is committed.
    using Work = std::function<bool(SqlConnection &)>;
    bool transact(const Work &work, QString *error);
    bool isPostgres() const { return m_postgres; }

private:
    SqlConnectionPool(const QString &database, bool postgres, int maxConnections)
        : m_database(database)
        , m_postgres(postgres)
        , m_max(maxConnections)
    { }
    std::unique_ptr<SqlConnection> connect(QString *error) const;
    void release(std::unique_ptr<SqlConnection> connection);
    void releaseReader(std::unique_ptr<SqlConnection> connection);

    const QString m_database;
    const bool m_postgres;
    const int m_max;
    std::mutex m_mutex;
    std::condition_variable m_released;
    std::vector<std::unique_ptr<SqlConnection>> m_idle;
    std::atomic<int> m_idleCount {0}; // m_idle.size(), readable without the mutex
    std::atomic<int> m_open {0};
    std::mutex m_readerMutex;
    std::condition_variable m_readerFree;
    std::unique_ptr<SqlConnection> m_reader;
    bool m_readerTaken = false;
    struct Pending
    {
        const Work *work = nullptr;
        bool ok = false;
        // Set last, after the wake-up: a caller that sees it may go (and its Pending with it).
        std::atomic<bool> done {false};
        QString error;
        std::condition_variable wake;
    };
    void runBatch(const std::vector<Pending *> &batch);

    std::mutex m_batchMutex;
    std::vector<Pending *> m_batch;
    std::condition_variable m_batchReady;
    std::thread m_writer;
    bool m_writerStopping = false;
    void writeBatches();
    std::thread m_checkpointer;
    std::mutex m_stopMutex;
    std::condition_variable m_stopWake;
    bool m_stopping = false;
};

std::unique_ptr<SqlConnection> openSqlite(const QString &path, QString *error);
// Copies a SQLite file's write-ahead log into the file until stop is set, on a connection of
// its own, so that no request waits for the copy and its disk flush.
void checkpointSqlite(
    const QString &path, std::mutex &mutex, std::condition_variable &wake, const bool &stop);
std::unique_ptr<SqlConnection> openPostgres(const QString &uri, QString *error);
