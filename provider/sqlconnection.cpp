#include "sqlconnection.h"

#include <pthread.h>

#include <chrono>
#include <thread>

#include <sched.h>

QString SqlRows::text(int row, int column) const
{
    const QByteArray &value = m_rows.at(row).at(column);
    if (value.isNull())
        return QString();
    return QString::fromUtf8(value.constData(), value.size());
}

qint64 SqlRows::integer(int row, int column) const
{
    return m_rows.at(row).at(column).toLongLong();
}

qint64 SqlRows::time(int row, int column) const
{
    const QByteArray &value = m_rows.at(row).at(column);
    return value.isNull() ? -1 : value.toLongLong();
}

bool SqlConnectionPool::isPostgresUri(const QString &database)
{
    return database.startsWith(QLatin1String("postgresql://"))
        || database.startsWith(QLatin1String("postgres://"));
}

std::unique_ptr<SqlConnectionPool> SqlConnectionPool::open(const QString &database, QString *error)
{
    const bool postgres = isPostgresUri(database);
    // Enough for the workers that are busy at once on a loaded instance; several instances
    // on one PostgreSQL share its connection limit (100 by default).
    constexpr int POSTGRES_CONNECTIONS = 16;
    std::unique_ptr<SqlConnectionPool> pool(
        new SqlConnectionPool(database, postgres, postgres ? POSTGRES_CONNECTIONS : 1));
    // The first connection proves the database is reachable and stays for the first request.
    std::unique_ptr<SqlConnection> first = pool->connect(error);
    if (!first)
        return nullptr;
    pool->m_open = 1;
    pool->m_idle.push_back(std::move(first));
    pool->m_idleCount = 1;
    if (!postgres) {
        SqlConnectionPool *self = pool.get();
        pool->m_writer = std::thread([self] { self->writeBatches(); });
    }
    if (!postgres && database != QLatin1String(":memory:") && !database.isEmpty()) {
        SqlConnectionPool *self = pool.get();
        pool->m_checkpointer = std::thread([self] {
            checkpointSqlite(
                self->m_database, self->m_stopMutex, self->m_stopWake, self->m_stopping);
        });
    }
    return pool;
}

SqlConnectionPool::~SqlConnectionPool()
{
    {
        std::lock_guard<std::mutex> lock(m_batchMutex);
        m_writerStopping = true;
        m_batchReady.notify_all();
    }
    if (m_writer.joinable())
        m_writer.join();
    {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopping = true;
        m_stopWake.notify_all();
    }
    if (m_checkpointer.joinable())
        m_checkpointer.join();
}

std::unique_ptr<SqlConnection> SqlConnectionPool::connect(QString *error) const
{
    return m_postgres ? openPostgres(m_database, error) : openSqlite(m_database, error);
}

SqlConnectionPool::Lease SqlConnectionPool::acquire()
{
    // A connection is held for a few dozen microseconds; waiting for one by sleeping and being
    // woken costs more than that, and under load the handing over would take longer than the
    // work. So a taker first watches for a free one for a moment, where the holder runs on
    // another core meanwhile: on a single core each turn of the watch keeps the holder from
    // finishing.
    static const bool severalCores = [] {
        cpu_set_t cores;
        return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
    }();
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    for (int round = 0;
         severalCores && m_idleCount.load(std::memory_order_relaxed) == 0 && m_open >= m_max;
         ++round) {
        if ((round & 63) == 63 && std::chrono::steady_clock::now() > spinUntil)
            break;
        std::this_thread::yield();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    m_released.wait(lock, [this] { return !m_idle.empty() || m_open < m_max; });
    if (!m_idle.empty()) {
        std::unique_ptr<SqlConnection> connection = std::move(m_idle.back());
        m_idle.pop_back();
        m_idleCount = int(m_idle.size());
        return Lease(*this, std::move(connection));
    }
    ++m_open;
    lock.unlock();
    QString error;
    std::unique_ptr<SqlConnection> connection = connect(&error);
    if (!connection) {
        qWarning("pelm-provider: cannot connect to the database: %s", qPrintable(error));
        lock.lock();
        --m_open;
        m_released.notify_one();
    }
    return Lease(*this, std::move(connection));
}

SqlConnectionPool::Lease SqlConnectionPool::acquireReader()
{
    // A database in memory is the connection's own.
    if (m_postgres || m_database.isEmpty() || m_database == QLatin1String(":memory:"))
        return acquire();
    std::unique_lock<std::mutex> lock(m_readerMutex);
    m_readerFree.wait(lock, [this] { return !m_readerTaken; });
    if (!m_reader) {
        QString error;
        m_reader = connect(&error);
        if (!m_reader) {
            qWarning("pelm-provider: cannot connect to the database: %s", qPrintable(error));
            return Lease(*this, nullptr, true);
        }
    }
    m_readerTaken = true;
    return Lease(*this, std::move(m_reader), true);
}

void SqlConnectionPool::releaseReader(std::unique_ptr<SqlConnection> connection)
{
    std::lock_guard<std::mutex> lock(m_readerMutex);
    if (connection->isHealthy())
        m_reader = std::move(connection);
    m_readerTaken = false;
    m_readerFree.notify_one();
}

void SqlConnectionPool::release(std::unique_ptr<SqlConnection> connection)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (connection->isHealthy())
        m_idle.push_back(std::move(connection));
    else
        --m_open; // the next acquire opens a fresh one
    m_idleCount = int(m_idle.size());
    m_released.notify_one();
}

SqlConnectionPool::Lease::Lease(
    SqlConnectionPool &pool, std::unique_ptr<SqlConnection> connection, bool reader)
    : m_pool(pool)
    , m_connection(std::move(connection))
    , m_reader(reader)
{ }

SqlConnectionPool::Lease::~Lease()
{
    if (m_connection && m_reader)
        m_pool.releaseReader(std::move(m_connection));
    else if (m_connection)
        m_pool.release(std::move(m_connection));
}

bool SqlConnectionPool::transact(const Work &work, QString *error)
{
    if (m_postgres) {
        Lease db = acquire();
        if (!db) {
            *error = QStringLiteral("no connection to the database");
            return false;
        }
        if (!db->begin()) {
            *error = db->lastError();
            return false;
        }
        if (!work(*db) || !db->commit()) {
            *error = db->lastError();
            db->rollback();
            return false;
        }
        return true;
    }
    Pending mine;
    mine.work = &work;
    std::unique_lock<std::mutex> lock(m_batchMutex);
    m_batch.push_back(&mine);
    m_batchReady.notify_one();
    lock.unlock();
    // A write takes some dozens of microseconds: watching for it for a moment spares the
    // caller the sleep and the wake-up, where the writer runs on another core meanwhile.
    static const bool severalCores = [] {
        cpu_set_t cores;
        return sched_getaffinity(0, sizeof cores, &cores) == 0 && CPU_COUNT(&cores) > 1;
    }();
    const auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
    for (int round = 0; severalCores && !mine.done.load(std::memory_order_acquire); ++round) {
        if ((round & 63) == 63 && std::chrono::steady_clock::now() > spinUntil)
            break;
        std::this_thread::yield();
    }
    if (!mine.done.load(std::memory_order_acquire)) {
        lock.lock();
        while (!mine.done.load(std::memory_order_acquire))
            mine.wake.wait(lock);
    }
    *error = mine.error;
    return mine.ok;
}

// SQLite's writes take turns: one thread writes, everything that gathered while it wrote the
// last batch in one transaction. It goes on at once with the next batch while the callers of
// the last one wake; a caller that ran the batch itself would leave the database idle while
// the next caller woke to take over.
void SqlConnectionPool::writeBatches()
{
    pthread_setname_np(pthread_self(), "pelm-sqlwriter");
    std::unique_lock<std::mutex> lock(m_batchMutex);
    while (true) {
        m_batchReady.wait(lock, [this] { return !m_batch.empty() || m_writerStopping; });
        if (m_batch.empty())
            return;
        std::vector<Pending *> batch;
        batch.swap(m_batch);
        lock.unlock();
        runBatch(batch);
        lock.lock();
        for (Pending *pending : batch) {
            pending->wake.notify_one();
            pending->done.store(true, std::memory_order_release);
        }
    }
}

void SqlConnectionPool::runBatch(const std::vector<Pending *> &batch)
{
    const auto failAll = [&batch](const QString &error) {
        for (Pending *pending : batch) {
            pending->ok = false;
            pending->error = error;
        }
    };
    Lease db = acquire();
    if (!db)
        return failAll(QStringLiteral("no connection to the database"));
    if (!db->begin())
        return failAll(db->lastError());
    if (batch.size() == 1) {
        // A work alone needs no savepoint: the transaction is its own.
        Pending *pending = batch.front();
        pending->ok = (*pending->work)(*db);
        if (!pending->ok) {
            pending->error = db->lastError();
            db->rollback();
            return;
        }
    } else {
        for (Pending *pending : batch) {
            if (!db->run("SAVEPOINT request")) {
                pending->error = db->lastError();
                continue;
            }
            pending->ok = (*pending->work)(*db);
            if (!pending->ok) {
                pending->error = db->lastError();
                db->run("ROLLBACK TO request");
            }
            db->run("RELEASE request");
        }
    }
    if (!db->commit()) {
        const QString error = db->lastError();
        db->rollback();
        failAll(error);
    }
}
