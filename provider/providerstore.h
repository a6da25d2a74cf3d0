#pragma once

#include "fleet.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <memory>
#include <optional>
#include <map>

class SqlConnection;
class SqlConnectionPool;
class SqlRows;

// One request the provider hands to a probe. Times are milliseconds since the epoch (UTC);
// -1 marks "never" for the cancellation and closing times.
struct ProbeRequest
{
    QString id;
    QString probe; // the probe's system code
    QString testCode;
    QString requestType;
    QString executionState;
    QString request;
    QString arguments; // null: not handed out
    QJsonObject parameters;
    bool hasParameters = false;
    QString testNote; // null: not handed out
    int period = 0;
    qint64 timestampMs = 0;
    qint64 dateStartMs = 0;
    qint64 dateEndMs = 0;
    qint64 createdMs = 0;
    qint64 cancelledMs = -1;
    qint64 closedMs = -1;

    bool isPeriodic() const;
    bool isCancelled() const { return cancelledMs >= 0; }
    bool isClosed() const { return closedMs >= 0; }
    // Whether the probe still has to see it in its poll at nowMs.
    bool needsProbe(qint64 nowMs) const;
    // The object form of the poll's "items".
    QJsonObject toJson() const;
};

struct Acknowledgement
{
    QString requestId;
    QString executionState;
    qint64 receivedMs = 0;
    QString remoteAddress;
};

struct StoredResult
{
    qint64 id = 0;
    QString type;
    QString probe; // empty when the document named no valid system code
    qint64 receivedMs = 0;
    QJsonObject document;
    int countOfType = 0; // filled only by latestResultPerType()
};

struct ResultFilter
{
    QString probe; // empty: every probe
    QString type; // empty: every type
    qint64 sinceMs = -1; // received at or after; -1: no bound
    int limit = 100; // the most recent matches, returned oldest first
};

struct ProbeRecord
{
    QString code;
    qint64 firstSeenMs = -1;
    qint64 lastContactMs = -1;
    qint64 lastPollMs = -1;
    qint64 lastMappingMs = -1;
    qint64 lastResultMs = -1;
    QString remoteAddress;
    QJsonObject mapping; // the latest mapping document, empty when none came
    qint64 resultsStored = 0;
    qint64 resultsPruned = 0; // the oldest results dropped to keep within the limit
    qint64 resultsLost = 0; // results the probe reported it had to drop before sending them
};

struct PrequalReport
{
    QString id;
    QString probe;
    qint64 createdMs = 0;
};

enum class ProbeContact { Poll, Acknowledgement, Mapping, Result, Prequal };

// A staged malfunction: requests whose path starts with pathPrefix wait delayMs and, when status
// is set, get that status instead of their answer.
struct Fault
{
    int id = 0;
    QString pathPrefix;
    int status = 0; // 0: answer normally after the delay
    int delayMs = 0;
    int remaining = -1; // requests still to hit; -1: until removed
    int hits = 0;
};

struct StoreTotals
{
    qint64 resultsStored = 0;
    qint64 resultsPruned = 0;
    qint64 probes = 0;
};

// Everything pelm-provider keeps, in SQLite or PostgreSQL with the same tables. Nothing that
// matters lives in the process, so several instances on one PostgreSQL are peers. Every
// operation is one transaction (or one statement; on SQLite concurrent ones share a commit,
// see SqlConnectionPool::transact); statements bind their parameters only.
// The HTTP server calls it from its worker threads; the connection pool hands each call a
// connection of its own.
class ProviderStore
{
public:
    ProviderStore();
    ~ProviderStore();
    ProviderStore(const ProviderStore &) = delete;
    ProviderStore &operator=(const ProviderStore &) = delete;

    // database: a SQLite file (":memory:" keeps nothing beyond the process) or a
    // postgresql:// URI. Creates or upgrades the tables.
    bool open(const QString &database, QString *error);
    bool isPostgres() const;

    // Results kept per probe; past it the oldest are dropped (and counted). 0: no limit.
    void setResultsPerProbe(qint64 limit) { m_resultsPerProbe = limit; }

    enum class InsertOutcome { Inserted, DuplicateId, Failed };
    InsertOutcome insertRequest(const ProbeRequest &request);
    std::optional<ProbeRequest> request(const QString &id);
    // All requests of a probe, open and closed, in the order they were posted.
    QVector<ProbeRequest> requestsOf(const QString &probe);
    // A probe's poll: records the contact and returns what it still has to see, in the order
    // posted; nullopt when the store failed.
    std::optional<QVector<ProbeRequest>> poll(
        const QString &probe, const QString &remoteAddress, qint64 nowMs);

    enum class AcknowledgeOutcome { Recorded, UnknownRequest, Failed };
    // Records the probe's execution state in the history and moves the request on: a single
    // run closes on ACKNOWLEDGED or ERROR, a cancelled request closes on any answer, a periodic
    // one only takes the state and stays until its window ends.
    AcknowledgeOutcome acknowledge(const QString &probe, const QString &id, const QString &state,
        const QString &remoteAddress, qint64 nowMs);
    QVector<Acknowledgement> acknowledgements(const QString &requestId);

    enum class CancelOutcome { Cancelled, UnknownRequest, AlreadyFinished, Failed };
    CancelOutcome cancel(const QString &id, qint64 nowMs);

    // One result of a run: runCode names the run (empty: an older probe's result, always
    // stored), lost what the probe reports it had to drop before. A run already stored for
    // the probe is not stored again: its id comes back with duplicate set.
    struct StoredId
    {
        qint64 id = 0;
        bool duplicate = false;
    };
    // The document's text is JSON in UTF-8, kept as it is.
    std::optional<StoredId> storeResult(const QString &type, const QString &probe,
        const QByteArray &document, const QString &runCode, qint64 lost,
        const QString &remoteAddress, qint64 nowMs);
    std::optional<StoredId> storeResult(const QString &type, const QString &probe,
        const QJsonObject &document, const QString &runCode, qint64 lost,
        const QString &remoteAddress, qint64 nowMs);
    QVector<StoredResult> results(const ResultFilter &filter);
    // The newest result of every type the probe reported, with the number of results per type.
    QVector<StoredResult> latestResultPerType(const QString &probe);

    // Counts a result of the probe that the service refused (the store was full), for the
    // fleet view.
    void countRefusedResult(const QString &probe);
    // Every probe in contact since sinceMs with its summary: one row each, never the results;
    // nullopt when the store failed.
    std::optional<QVector<Fleet::Probe>> fleetProbes(qint64 sinceMs);
    // Draws the verdict's level and figures again for up to limit probes whose summaries are
    // stale; how many it drew. A thread of the store calls it every second for the settled
    // ones: a probe whose results have paused (a battery's come one after the other), or one
    // whose oldest undrawn result has waited long enough.
    int refreshSummaries(int limit, bool settledOnly = false);
    // Probes marked by this instance whose summaries wait to be drawn.
    int pendingSummaries();
    // Marks every probe whose summary was drawn from fewer results than the probe has: those
    // another instance stored and had not drawn when it stopped. The store's thread sweeps at
    // start and every few minutes; how many it marked, nullopt when the store failed.
    std::optional<int> sweepSummaries();

    bool storeMapping(const QString &probe, const QJsonObject &mapping,
        const QString &remoteAddress, qint64 nowMs);
    void recordContact(
        const QString &probe, ProbeContact contact, const QString &remoteAddress, qint64 nowMs);
    QVector<ProbeRecord> probes();
    std::optional<ProbeRecord> probe(const QString &code);
    // Whether a probe of that code made contact; nullopt when the store failed.
    std::optional<bool> knowsProbe(const QString &code);

    // scope: "killall" or a system code.
    bool setKillSwitch(const QString &scope, bool engaged, qint64 nowMs);
    bool isKillSwitchEngaged(const QString &scope);
    QStringList engagedKillSwitches();

    std::optional<PrequalReport> createPrequal(
        const QString &probe, const QString &remoteAddress, qint64 nowMs);
    std::optional<PrequalReport> prequal(const QString &id);

    // Faults, oldest first. addFault fills in the id; 0 when it could not be stored.
    int addFault(const Fault &fault);
    std::optional<QVector<Fault>> faults();
    bool removeFault(int id);
    bool clearFaults();
    // Uses up one request of the fault: its state afterwards, nullopt when it is gone.
    std::optional<Fault> takeFault(int id);

    std::optional<StoreTotals> totals();
    // The bytes the database holds (SQLite: its pages in use; PostgreSQL: the size of the
    // database on disk); nullopt when the store failed.
    std::optional<qint64> sizeBytes();
    // Statements that failed since start.
    quint64 errors() const { return m_errors; }

private:
    bool failed(SqlConnection &db);
    bool failed(const QString &error);
    std::optional<ProbeRequest> requestLocked(SqlConnection &db, const QString &id, bool lock);
    QVector<ProbeRecord> probesWhere(const QString &code);
    std::optional<StoredId> storeResultAtOnce(const QString &type, const QString &probe,
        const QByteArray &text, const QString &runCode, qint64 lost, const QString &remoteAddress,
        qint64 nowMs);
    std::optional<qint64> storedRun(
        SqlConnection &db, const QString &probe, const QString &runCode);
    bool recordContactIn(SqlConnection &db, const QString &probe, ProbeContact contact,
        const QString &remoteAddress, qint64 nowMs);
    // Marked now; or due at once (those the sweep finds).
    void markStale(const QStringList &probes, bool due = false);
    // The store's thread: draws the settled summaries every second while there are marks,
    // sweeps every few minutes.
    void drawSummaries();
    std::unique_ptr<SqlConnectionPool> m_pool;
    std::atomic<qint64> m_resultsPerProbe {0};
    std::atomic<quint64> m_errors {0};
    std::thread m_refresher;
    std::mutex m_refreshMutex;
    std::condition_variable m_refreshWake;
    bool m_stopping = false;
    bool m_marked = false; // a mark came while there were none
    // The probes whose summaries are to be drawn again, kept in memory: a mark in the store
    // would cost every result a write of one more page.
    struct Mark
    {
        qint64 firstMs; // the oldest undrawn result's, on the steady clock
        qint64 lastMs; // the newest one's
    };
    std::mutex m_staleMutex;
    std::map<QString, Mark> m_stale;
};
