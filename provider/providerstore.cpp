/*
 * Keeps the provider's requests, acknowledgements, results, mappings, probe contacts, kill
 * switches, prequals and faults in an SQL database, on PostgreSQL or SQLite. open() has to succeed
 * before the other calls, since it creates the connection pool they draw from, migrates the schema
 * and starts the thread that redraws the summaries. Plain reads and single writes borrow one
 * connection, while steps that must hold together run inside a transaction of the pool. Traffic
 * from a probe also updates its row in probes, in the same transaction or statement as the data it
 * brought. Database errors are counted in m_errors and reach the caller as an empty, false or
 * failed outcome.
 */
#include "providerstore.h"

#include "providerschema.h"
#include "sqlconnection.h"

#include "catalogue.h"
#include "commandrequest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

namespace {

// Acknowledgements kept per request (a periodic request is answered on every run) and mappings
// per probe (only the newest is ever read): the oldest beyond go.
constexpr int ACKNOWLEDGEMENTS_PER_REQUEST = 100;
// Both limits work through "LIMIT 1 OFFSET n" on the ids in descending order. With 100 this finds
// the 101st newest row, and it goes together with all older ones. With 100 rows or fewer the
// subquery yields NULL, the comparison is not true, and nothing is deleted.
constexpr int MAPPINGS_PER_PROBE = 100;

// The order matters: readRequest() reads these columns by position, 0 for id up to 15 for
// closed_ms, and insertRequest() binds its sixteen values in the same order. A column added or
// moved here must be changed in both.
#define REQUEST_COLUMNS                                                                            \
    "id, probe, test_code, request_type, execution_state, request, arguments, parameters, "        \
    "test_note, period, timestamp_ms, date_start_ms, date_end_ms, created_ms, cancelled_ms, "      \
    "closed_ms"

// A probe's contact, with the statement's placeholders for the probe, the time, the time again
// or NULL in the column of each kind of contact, and the address (NULL keeps the last one).
#define RECORD_CONTACT_AT(PROBE, NOW, POLL, MAPPING, RESULT, ADDRESS)                              \
    "INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_poll_ms, last_mapping_ms,"     \
    " last_result_ms, remote_address) VALUES (" PROBE ", " NOW ", " NOW ", " POLL ", " MAPPING     \
    ", " RESULT ", " ADDRESS ")"                                                                   \
    " ON CONFLICT (code) DO UPDATE SET last_contact_ms = " NOW ","                                 \
    " last_poll_ms = COALESCE(" POLL ", probes.last_poll_ms),"                                     \
    " last_mapping_ms = COALESCE(" MAPPING ", probes.last_mapping_ms),"                            \
    " last_result_ms = COALESCE(" RESULT ", probes.last_result_ms),"                               \
    " remote_address = COALESCE(" ADDRESS ", probes.remote_address)"

// The oldest ?2 results of probe ?1, and their count moved from stored to pruned.
#define PRUNE_OLDEST                                                                               \
    "DELETE FROM results WHERE id IN (SELECT id FROM results WHERE probe = ?1 ORDER BY id LIMIT "  \
    "?2)"
// Must run in the same transaction as PRUNE_OLDEST and with the same ?2, otherwise stored no
// longer equals the number of rows the probe has in results. The sum of stored and pruned is
// unchanged by it.
#define COUNT_PRUNED                                                                               \
    "UPDATE result_counts SET stored = stored - ?2, pruned = pruned + ?2 WHERE probe = ?1"

// A result's contact: the poll's and the mapping's times stay as they are.
#define RECORD_RESULT_CONTACT_AT(PROBE, NOW, ADDRESS)                                              \
    "INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_result_ms, remote_address)"    \
    " VALUES (" PROBE ", " NOW ", " NOW ", " NOW ", " ADDRESS ")"                                  \
    " ON CONFLICT (code) DO UPDATE SET last_contact_ms = " NOW ", last_result_ms = " NOW ","       \
    " remote_address = COALESCE(" ADDRESS ", probes.remote_address)"

// A contact's address: an empty one binds NULL, which keeps the address stored before.
SqlArg addressArg(const QString &address)
{
    return address.isEmpty() ? SqlArg(nullptr) : SqlArg(address);
}

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

// UTC, with the milliseconds dropped: 1500 becomes 1970-01-01T00:00:01Z.
QString isoSeconds(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

// Text that does not parse as a JSON object gives an empty object, not an error, so a caller that
// must tell a missing value from an empty one checks the column for NULL itself, as readRequest()
// does.
QJsonObject objectAt(const SqlRows &rows, int row, int column)
{
    return QJsonDocument::fromJson(rows.bytes(row, column)).object();
}

// Expects rows selected with REQUEST_COLUMNS, as the fields are taken by position.
ProbeRequest readRequest(const SqlRows &rows, int i)
{
    ProbeRequest r;
    r.id = rows.text(i, 0);
    r.probe = rows.text(i, 1);
    r.testCode = rows.text(i, 2);
    r.requestType = rows.text(i, 3);
    r.executionState = rows.text(i, 4);
    r.request = rows.text(i, 5);
    r.arguments = rows.text(i, 6);
    // NULL means the request carries no parameters at all, which is different from an empty
    // object: toJson() leaves the key out in the first case and writes {} in the second.
    r.hasParameters = !rows.isNull(i, 7);
    if (r.hasParameters)
        r.parameters = objectAt(rows, i, 7);
    r.testNote = rows.text(i, 8);
    r.period = int(rows.integer(i, 9));
    r.timestampMs = rows.integer(i, 10);
    r.dateStartMs = rows.integer(i, 11);
    r.dateEndMs = rows.integer(i, 12);
    r.createdMs = rows.integer(i, 13);
    // These two columns are NULL until the event happens, so they are read with time() rather than
    // integer(), the counterpart of SqlArg::time() used when they are written.
    r.cancelledMs = rows.time(i, 14);
    r.closedMs = rows.time(i, 15);
    return r;
}

QVector<ProbeRequest> readRequests(const SqlRows &rows)
{
    QVector<ProbeRequest> requests;
    requests.reserve(rows.size());
    for (int i = 0; i < rows.size(); ++i)
        requests.append(readRequest(rows, i));
    return requests;
}

// Expects the columns id, path_prefix, status, delay_ms, remaining, hits in this order; faults()
// and takeFault() both select them so.
Fault readFault(const SqlRows &rows, int i)
{
    Fault fault;
    fault.id = int(rows.integer(i, 0));
    fault.pathPrefix = rows.text(i, 1);
    fault.status = int(rows.integer(i, 2));
    fault.delayMs = int(rows.integer(i, 3));
    // A NULL here means a fault without a limit. It is read as a nullable value so that it does
    // not come out as 0, which takeFault() takes for used up.
    fault.remaining = int(rows.time(i, 4));
    fault.hits = int(rows.integer(i, 5));
    return fault;
}

} // namespace

// Both conditions are needed: a scheduled request with a period of 0 is treated as a single run,
// so its first final answer closes it.
bool ProbeRequest::isPeriodic() const
{
    return requestType == CommandRequest::TYPE_SCHEDULED && period > 0;
}

// Decides whether poll() still hands the request out and whether cancel() still has something to
// withdraw. The order of the tests counts: closed wins over cancelled, and cancelled wins over the
// time window.
bool ProbeRequest::needsProbe(qint64 nowMs) const
{
    if (isClosed())
        return false;
    // A withdrawn request stays until the probe confirms it stopped, whatever its window says.
    if (isCancelled())
        return true;
    // The end itself still belongs to the window: with dateEndMs 5000 the request is handed out at
    // 5000 and no longer at 5001. Only periodic requests expire this way; a single one stays due
    // until it is closed, even after its end date.
    if (isPeriodic())
        return nowMs <= dateEndMs;
    return true;
}

// The form of the request without the probe's code and without the created, cancelled and closed
// times, which stay internal to the store.
QJsonObject ProbeRequest::toJson() const
{
    QJsonObject json {
        {QStringLiteral("id"), id},
        {QStringLiteral("testCode"), testCode},
        {QStringLiteral("requestType"), requestType},
        {QStringLiteral("executionState"), executionState},
        {QStringLiteral("timestamp"), isoSeconds(timestampMs)},
        {QStringLiteral("dateStart"), isoSeconds(dateStartMs)},
        {QStringLiteral("dateEnd"), isoSeconds(dateEndMs)},
        {QStringLiteral("request"), request},
        {QStringLiteral("period"), period},
    };
    // The optional keys depend on null, not on empty: an empty but non-null string is still
    // written, so the reader can tell it from one that was never given.
    if (!arguments.isNull())
        json.insert(QStringLiteral("arguments"), arguments);
    if (hasParameters)
        json.insert(QStringLiteral("parameters"), parameters);
    if (!testNote.isNull())
        json.insert(QStringLiteral("requestTestNote"), testNote);
    return json;
}

ProviderStore::ProviderStore() = default;

// Stops the refresher thread before the members it uses are destroyed. After a failed open() no
// thread was started, joinable() is false, and there is nothing to wait for.
ProviderStore::~ProviderStore()
{
    {
        // The flag is changed under the mutex so that a thread which checks it under the same lock
        // before sleeping cannot miss both the change and the wake-up. The lock is released before
        // notifying, so the woken thread need not wait for it.
        std::lock_guard<std::mutex> lock(m_refreshMutex);
        m_stopping = true;
    }
    m_refreshWake.notify_all();
    if (m_refresher.joinable())
        m_refresher.join();
}

// False as long as no pool is open, so it can be called before open() or after a failed one.
bool ProviderStore::isPostgres() const
{
    return m_pool && m_pool->isPostgres();
}

// Brings the store up in a fixed order: pool, schema, sweep of the summaries, then the thread. A
// failure in the first two steps returns false with no pool and no thread left behind.
bool ProviderStore::open(const QString &database, QString *error)
{
    m_pool = SqlConnectionPool::open(database, error);
    if (!m_pool)
        return false;
    bool migrated = false;
    {
        // The lease goes back to the pool before the pool may go.
        SqlConnectionPool::Lease db = m_pool->acquire();
        migrated = db && ProviderSchema::migrate(*db, error);
    }
    if (!migrated) {
        // Without the reset a store whose schema could not be migrated would keep a usable pool.
        m_pool.reset();
        return false;
    }
    // Before the first request: what an earlier run (or another instance) left undrawn is
    // marked before a fleet view reads.
    sweepSummaries();
    // The summaries' figures follow their results within a moment, off the requests' way.
    m_refresher = std::thread([this] { drawSummaries(); });
    return true;
}

bool ProviderStore::failed(SqlConnection &db)
{
    return failed(db.lastError());
}

// Counts and logs the error. It always returns false so that callers can report and leave in one
// statement, either as "return ok || failed(error)" or with a comma before the value they really
// return.
bool ProviderStore::failed(const QString &error)
{
    ++m_errors;
    qWarning("pelm-provider: database error: %s", qPrintable(error));
    return false;
}

// Stores a new request under the id it brings. The database's unique constraint detects a repeated
// id, so there is no separate lookup that a second writer could slip past.
ProviderStore::InsertOutcome ProviderStore::insertRequest(const ProbeRequest &r)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, InsertOutcome::Failed;
    // Missing parameters are bound as a null string, which is stored as NULL and so read back as
    // hasParameters false. The cancelled and closed times go through SqlArg::time() for the same
    // reason.
    if (db->run("INSERT INTO requests (" REQUEST_COLUMNS ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                "?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
            {r.id, r.probe, r.testCode, r.requestType, r.executionState, r.request, r.arguments,
                r.hasParameters ? compact(r.parameters) : QString(), r.testNote, r.period,
                r.timestampMs, r.dateStartMs, r.dateEndMs, r.createdMs, SqlArg::time(r.cancelledMs),
                SqlArg::time(r.closedMs)})) {
        return InsertOutcome::Inserted;
    }
    // A repeated id is an answer to the caller, not a database error, so it is neither counted nor
    // logged.
    if (db->lastFailure() == SqlConnection::Failure::UniqueViolation)
        return InsertOutcome::DuplicateId;
    failed(*db);
    return InsertOutcome::Failed;
}

// Reads one request on the caller's connection. With lock set it must run inside a transaction,
// because the row stays locked only until that ends. An empty return covers a missing id as well
// as a failed query; the latter is also counted.
std::optional<ProbeRequest> ProviderStore::requestLocked(
    SqlConnection &db, const QString &id, bool lock)
{
    SqlRows rows;
    // FOR UPDATE makes a second PostgreSQL transaction on the same request wait here, so that it
    // decides on the state the first one left. SQLite has no such clause and gets the plain query.
    const bool ok = lock
        ? db.run(db.isPostgres() ? "SELECT " REQUEST_COLUMNS
                                   " FROM requests WHERE id = ?1 FOR UPDATE"
                                 : "SELECT " REQUEST_COLUMNS " FROM requests WHERE id = ?1",
            {id}, &rows)
        : db.run("SELECT " REQUEST_COLUMNS " FROM requests WHERE id = ?1", {id}, &rows);
    if (!ok)
        failed(db);
    if (rows.isEmpty())
        return std::nullopt;
    return readRequest(rows, 0);
}

std::optional<ProbeRequest> ProviderStore::request(const QString &id)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, std::nullopt;
    return requestLocked(*db, id, false);
}

// Returns closed and cancelled requests too, in contrast to poll(), which passes on just those the
// probe still has to act on.
QVector<ProbeRequest> ProviderStore::requestsOf(const QString &probe)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    SqlRows rows;
    if (!db)
        return ++m_errors, QVector<ProbeRequest>();
    if (!db->run("SELECT " REQUEST_COLUMNS " FROM requests WHERE probe = ?1 ORDER BY rowid",
            {probe}, &rows)) {
        failed(*db);
    }
    return readRequests(rows);
}

// Records that the probe called and returns the requests it has to act on. A probe not seen before
// gets its row in probes here. An empty list means there is nothing to do, while nullopt means
// that the contact or the reading failed.
std::optional<QVector<ProbeRequest>> ProviderStore::poll(
    const QString &probe, const QString &remoteAddress, qint64 nowMs)
{
    SqlRows rows;
    if (m_pool->isPostgres()) {
        // The contact and the reading in one statement, so one round trip to the server.
        SqlConnectionPool::Lease db = m_pool->acquire();
        if (!db)
            return failed(QStringLiteral("no connection to the database")), std::nullopt;
        // PostgreSQL runs a data-changing WITH part to its end even though the main query never
        // refers to it, so the contact is recorded also when the probe has no open request. The
        // poll time is passed as ?2, the mapping and result times as NULL, which leaves those
        // columns as they were.
        if (!db->run("WITH contact AS (" RECORD_CONTACT_AT("?1", "?2", "?2", "NULL", "NULL",
                         "?3") " RETURNING 1) SELECT " REQUEST_COLUMNS " FROM requests"
                               " WHERE probe = ?1 AND closed_ms IS NULL ORDER BY rowid",
                {probe, nowMs, addressArg(remoteAddress)}, &rows)) {
            return failed(*db), std::nullopt;
        }
    } else {
        QString error;
        // Here contact and reading are two statements, held together by the transaction: if either
        // fails, the poll as a whole fails.
        const bool ok = m_pool->transact(
            [&](SqlConnection &db) {
                return recordContactIn(db, probe, ProbeContact::Poll, remoteAddress, nowMs)
                    && db.run("SELECT " REQUEST_COLUMNS " FROM requests"
                              " WHERE probe = ?1 AND closed_ms IS NULL ORDER BY rowid",
                        {probe}, &rows);
            },
            &error);
        if (!ok)
            return failed(error), std::nullopt;
    }
    QVector<ProbeRequest> open;
    // The query drops closed requests; the time window is checked here, because it depends on the
    // kind of request and on whether it was cancelled. A periodic request past its end is left
    // out, but the same request is still sent if it was cancelled and not yet confirmed.
    for (const ProbeRequest &r : readRequests(rows)) {
        if (r.needsProbe(nowMs))
            open.append(r);
    }
    return open;
}

// Adds the answer to the request's history, moves the request's state on and records the contact,
// all in one transaction. The history gets the answer in any case, even when the request's state
// no longer changes.
ProviderStore::AcknowledgeOutcome ProviderStore::acknowledge(const QString &probe,
    const QString &id, const QString &state, const QString &remoteAddress, qint64 nowMs)
{
    bool unknown = false;
    QString error;
    const bool ok = m_pool->transact(
        [&](SqlConnection &db) {
            const std::optional<ProbeRequest> found = requestLocked(db, id, true);
            // A request that belongs to another probe is reported like one that does not exist.
            // Nothing has been written at this point, and the flag lets the code after the
            // transaction tell this case from a database error.
            if (!found || found->probe != probe) {
                unknown = true;
                return false;
            }
            // The new row goes in first and the pruning counts it: with 100 answers stored, this
            // is the 101st, and the oldest one is deleted.
            if (!db.run("INSERT INTO acknowledgements (request_id, probe, execution_state, "
                        "received_ms, remote_address) VALUES (?1, ?2, ?3, ?4, ?5)",
                    {id, probe, state, nowMs, remoteAddress})
                || !db.run("DELETE FROM acknowledgements WHERE request_id = ?1 AND id <= ("
                           "SELECT id FROM acknowledgements WHERE request_id = ?1"
                           " ORDER BY id DESC LIMIT 1 OFFSET ?2)",
                    {id, ACKNOWLEDGEMENTS_PER_REQUEST})) {
                return false;
            }
            const ProbeRequest &r = *found;
            // A probe that acknowledged a request and then lost its run (killed, flushed as the
            // probe hibernated) answers ERROR later: the request ends as that, not as a success
            // that never sends a result.
            if (r.isClosed() && !r.isCancelled() && !r.isPeriodic()
                && r.executionState == CommandRequest::EXEC_ACKNOWLEDGED
                && state == CommandRequest::EXEC_ERROR) {
                if (!db.run("UPDATE requests SET execution_state = ?1 WHERE id = ?2", {state, id}))
                    return false;
            }
            // Any other late or repeated answer for a finished request is history only.
            if (!r.isClosed()) {
                // A cancelled request closes on any answer, and a single one on ACKNOWLEDGED or
                // ERROR. A periodic request that was not cancelled never closes here: it takes
                // over the state of its latest answer and leaves the polls when its end date has
                // passed.
                const bool closes = r.isCancelled()
                    || (!r.isPeriodic()
                        && (state == CommandRequest::EXEC_ACKNOWLEDGED
                            || state == CommandRequest::EXEC_ERROR));
                // A cancelled request keeps showing CANCELLED: that is what the probe answered to.
                const QString newState = r.isCancelled() ? r.executionState : state;
                // When the answer does not close the request, -1 is bound as NULL. That overwrites
                // nothing, since this branch is reached only while closed_ms is still unset.
                if (!db.run(
                        "UPDATE requests SET execution_state = ?1, closed_ms = ?2 WHERE id = ?3",
                        {newState, SqlArg::time(closes ? nowMs : -1), id})) {
                    return false;
                }
            }
            return recordContactIn(db, probe, ProbeContact::Acknowledgement, remoteAddress, nowMs);
        },
        &error);
    if (ok)
        return AcknowledgeOutcome::Recorded;
    // Checked before the error is reported, because the transaction also returned false for an
    // unknown request and that must not be counted as a database failure.
    if (unknown)
        return AcknowledgeOutcome::UnknownRequest;
    failed(error);
    return AcknowledgeOutcome::Failed;
}

// The history of one request, oldest answer first, limited to what acknowledge() keeps.
QVector<Acknowledgement> ProviderStore::acknowledgements(const QString &requestId)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, QVector<Acknowledgement>();
    SqlRows rows;
    if (!db->run("SELECT request_id, execution_state, received_ms, remote_address "
                 "FROM acknowledgements WHERE request_id = ?1 ORDER BY id",
            {requestId}, &rows)) {
        failed(*db);
    }
    QVector<Acknowledgement> history;
    for (int i = 0; i < rows.size(); ++i)
        history.append({rows.text(i, 0), rows.text(i, 1), rows.integer(i, 2), rows.text(i, 3)});
    return history;
}

// Marks the request as withdrawn but does not close it: poll() goes on sending it, now as
// CANCELLED, until the probe's next answer closes it in acknowledge().
ProviderStore::CancelOutcome ProviderStore::cancel(const QString &id, qint64 nowMs)
{
    std::optional<CancelOutcome> outcome;
    QString error;
    const bool ok = m_pool->transact(
        [&](SqlConnection &db) {
            // The row is locked so that an acknowledgement arriving at the same time cannot close
            // the request between this reading and the update.
            const std::optional<ProbeRequest> found = requestLocked(db, id, true);
            if (!found)
                outcome = CancelOutcome::UnknownRequest;
            else if (found->isCancelled() && !found->isClosed())
                outcome = CancelOutcome::Cancelled;
            else if (!found->needsProbe(nowMs))
                outcome = CancelOutcome::AlreadyFinished;
            if (outcome)
                return false;
            return db.run(
                "UPDATE requests SET execution_state = ?1, cancelled_ms = ?2 WHERE id = ?3",
                {CommandRequest::EXEC_CANCELLED, nowMs, id});
        },
        &error);
    // A set outcome means the lambda stopped on purpose before writing, so it takes precedence
    // over the false that the transaction returned.
    if (outcome)
        return *outcome;
    if (ok)
        return CancelOutcome::Cancelled;
    failed(error);
    return CancelOutcome::Failed;
}

std::optional<ProviderStore::StoredId> ProviderStore::storeResult(const QString &type,
    const QString &probe, const QJsonObject &document, const QString &runCode, qint64 lost,
    const QString &remoteAddress, qint64 nowMs)
{
    return storeResult(type, probe, QJsonDocument(document).toJson(QJsonDocument::Compact), runCode,
        lost, remoteAddress, nowMs);
}

// Stores a result once per probe and run code, keeps the probe's counts in step and prunes beyond
// the limit. A repeated run returns the id of the first one, marked as duplicate. PostgreSQL takes
// the single-statement way when a probe is given; the other cases use the transaction below.
std::optional<ProviderStore::StoredId> ProviderStore::storeResult(const QString &type,
    const QString &probe, const QByteArray &text, const QString &runCode, qint64 lost,
    const QString &remoteAddress, qint64 nowMs)
{
    // A result without a probe is kept and counted under a non-null key, as comparisons and
    // conflict checks would not match on NULL. No contact is recorded for it.
    const QString bucket = probe.isNull() ? QStringLiteral("") : probe;
    // No run: NULL, which the index of runs leaves out.
    const QString run = runCode.isEmpty() ? QString() : runCode;
    const qint64 limit = m_resultsPerProbe;
    if (m_pool->isPostgres() && !probe.isEmpty())
        return storeResultAtOnce(type, probe, text, run, lost, remoteAddress, nowMs);
    StoredId stored;
    QString error;
    const bool ok = m_pool->transact(
        [&](SqlConnection &db) {
            SqlRows rows;
            // RETURNING gives no row when the run is already stored, which is how a duplicate is
            // recognised without a query beforehand. Results without a run code are outside the
            // condition and so never conflict.
            if (!db.run("INSERT INTO results (type, probe, received_ms, document, run_code)"
                        " VALUES (?1, ?2, ?3, ?4, ?5)"
                        " ON CONFLICT (probe, run_code) WHERE run_code IS NOT NULL DO NOTHING"
                        " RETURNING id",
                    {type, bucket, nowMs, text, run}, &rows)) {
                return false;
            }
            if (rows.isEmpty()) {
                const std::optional<qint64> first = storedRun(db, bucket, run);
                if (!first)
                    return false;
                stored = {*first, true};
            } else {
                // The id is taken out before rows is used again for the count.
                stored = {rows.integer(0, 0), false};
                if (!db.run("INSERT INTO result_counts (probe, stored, pruned, lost)"
                            " VALUES (?1, 1, 0, ?2) ON CONFLICT (probe) DO UPDATE SET"
                            " stored = result_counts.stored + 1, lost = result_counts.lost + ?2"
                            " RETURNING stored",
                        {bucket, lost}, &rows)
                    || rows.isEmpty()) {
                    return false;
                }
                // With a limit of 1000 and a count of 1001 after this insert, the excess is 1 and
                // the oldest result goes. A lowered limit is caught up with at once: at 1001
                // stored and a limit of 400, 601 are removed. A limit of 0 or less turns pruning
                // off.
                const qint64 excess = limit > 0 ? rows.integer(0, 0) - limit : 0;
                if (excess > 0
                    && (!db.run(PRUNE_OLDEST, {bucket, excess})
                        || !db.run(COUNT_PRUNED, {bucket, excess}))) {
                    return false;
                }
            }
            // Also reached for a duplicate: the probe did call, even though it brought nothing
            // new.
            return probe.isEmpty()
                || recordContactIn(db, probe, ProbeContact::Result, remoteAddress, nowMs);
        },
        &error);
    if (!ok)
        return failed(error), std::nullopt;
    // Done after the transaction has ended, so that a redraw started by it can already read the
    // new result. A duplicate changes no figures and needs none.
    if (!stored.duplicate && !probe.isEmpty())
        markStale({probe});
    return stored;
}

// Finds the id under which a run was stored before. An empty return means a failed query or no
// such row, and both callers treat either as a failure.
std::optional<qint64> ProviderStore::storedRun(
    SqlConnection &db, const QString &probe, const QString &runCode)
{
    SqlRows rows;
    if (!db.run(
            "SELECT id FROM results WHERE probe = ?1 AND run_code = ?2", {probe, runCode}, &rows)
        || rows.isEmpty()) {
        return std::nullopt;
    }
    return rows.integer(0, 0);
}

// PostgreSQL: the result, its probe's count and the probe's contact in one statement, so one
// round trip to the server instead of five, atomic as every statement is. A run stored before
// inserts nothing and so counts nothing; its id is read afterwards. Pruning, when the count
// passed the limit, follows in a transaction of its own that reads the count again under its
// lock, so two results that passed it together do not both prune.
std::optional<ProviderStore::StoredId> ProviderStore::storeResultAtOnce(const QString &type,
    const QString &probe, const QByteArray &text, const QString &runCode, qint64 lost,
    const QString &remoteAddress, qint64 nowMs)
{
    SqlRows rows;
    std::optional<qint64> first;
    {
        // The inner block gives this connection back before the pruning takes one of its own, so
        // one call does not hold two connections of the pool at once.
        SqlConnectionPool::Lease db = m_pool->acquire();
        if (!db)
            return failed(QStringLiteral("no connection to the database")), std::nullopt;
        // The count selects from stored, so a duplicate, which inserts no row, is not counted. The
        // contact does not depend on stored and is recorded either way. The final join yields one
        // row with the new id and count, or none for a duplicate.
        if (!db->run("WITH stored AS (INSERT INTO results (type, probe, received_ms, document,"
                     " run_code) VALUES (?1, ?2, ?3, ?4, ?6)"
                     " ON CONFLICT (probe, run_code) WHERE run_code IS NOT NULL DO NOTHING"
                     " RETURNING id),"
                     " counted AS (INSERT INTO result_counts (probe, stored, pruned, lost)"
                     " SELECT ?2, 1, 0, CAST(?7 AS BIGINT) FROM stored ON CONFLICT (probe)"
                     " DO UPDATE SET stored = result_counts.stored + 1,"
                     " lost = result_counts.lost + EXCLUDED.lost RETURNING stored),"
                     " contact AS (" RECORD_RESULT_CONTACT_AT(
                         "?2", "?3", "?5") " RETURNING 1)"
                                           " SELECT stored.id, counted.stored FROM stored, counted",
                {type, probe, nowMs, text, addressArg(remoteAddress), runCode, lost}, &rows)) {
            return failed(*db), std::nullopt;
        }
        if (rows.isEmpty()) {
            // Without a run code nothing can conflict, so an empty answer is not a duplicate and
            // is handled as a failure.
            first = runCode.isEmpty() ? std::nullopt : storedRun(*db, probe, runCode);
            if (!first)
                return failed(*db), std::nullopt;
        }
    }
    if (first)
        return StoredId {*first, true};
    const qint64 limit = m_resultsPerProbe;
    if (limit > 0 && rows.integer(0, 1) > limit) {
        QString error;
        const bool pruned = m_pool->transact(
            [&](SqlConnection &db) {
                SqlRows counted;
                if (!db.run("SELECT stored FROM result_counts WHERE probe = ?1 FOR UPDATE", {probe},
                        &counted)
                    || counted.isEmpty()) {
                    return false;
                }
                // Worked out again from the locked count, not from the one returned above. If two
                // results took a limit of 100 to 102, the first transaction removes 2 and the
                // second then reads 100, finds an excess of 0 and does nothing.
                const qint64 excess = counted.integer(0, 0) - limit;
                return excess <= 0
                    || (db.run(PRUNE_OLDEST, {probe, excess})
                        && db.run(COUNT_PRUNED, {probe, excess}));
            },
            &error);
        // The result itself is stored; a failed pruning is tried again by the next one.
        if (!pruned)
            failed(error);
    }
    markStale({probe});
    return StoredId {rows.integer(0, 0), false};
}

// Returns stored results that match the filter, limited to the newest ones.
QVector<StoredResult> ProviderStore::results(const ResultFilter &filter)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, QVector<StoredResult>();
    // Empty filter values match everything; the newest `limit` matches come back oldest first.
    SqlRows rows;
    // The inner query sorts downwards so that LIMIT cuts off the old end, and the outer one turns
    // the rest around: of ids 1 to 10 with a limit of 3 it returns 8, 9, 10. A null filter string
    // is replaced before binding, since a comparison with NULL is never true and would match
    // nothing.
    if (!db->run("SELECT id, type, probe, received_ms, document FROM ("
                 " SELECT * FROM results"
                 " WHERE (?1 = '' OR probe = ?1) AND (?2 = '' OR type = ?2)"
                 " AND received_ms >= ?3"
                 " ORDER BY id DESC LIMIT ?4"
                 ") newest ORDER BY id",
            {filter.probe.isNull() ? QStringLiteral("") : filter.probe,
                filter.type.isNull() ? QStringLiteral("") : filter.type, filter.sinceMs,
                filter.limit},
            &rows)) {
        failed(*db);
    }
    QVector<StoredResult> results;
    for (int i = 0; i < rows.size(); ++i) {
        results.append({rows.integer(i, 0), rows.text(i, 1), rows.text(i, 2), rows.integer(i, 3),
            objectAt(rows, i, 4)});
    }
    return results;
}

// One entry for each type the probe has results of: its newest result, found by the highest id,
// together with the number of results of that type still stored. Pruned results are not in that
// number.
QVector<StoredResult> ProviderStore::latestResultPerType(const QString &probe)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, QVector<StoredResult>();
    SqlRows rows;
    if (!db->run("SELECT r.id, r.type, r.probe, r.received_ms, r.document, latest.runs"
                 " FROM results r JOIN ("
                 "  SELECT type, MAX(id) AS newest, COUNT(*) AS runs FROM results"
                 "  WHERE probe = ?1 GROUP BY type"
                 " ) latest ON r.id = latest.newest"
                 " ORDER BY r.type",
            {probe}, &rows)) {
        failed(*db);
    }
    QVector<StoredResult> results;
    for (int i = 0; i < rows.size(); ++i) {
        results.append({rows.integer(i, 0), rows.text(i, 1), rows.text(i, 2), rows.integer(i, 3),
            objectAt(rows, i, 4), int(rows.integer(i, 5))});
    }
    return results;
}

// Keeps the mapping twice: as a row of the history and as a copy in the probe's own row, from
// which probesWhere() reads it without searching the history.
bool ProviderStore::storeMapping(
    const QString &probe, const QJsonObject &mapping, const QString &remoteAddress, qint64 nowMs)
{
    const QString document = compact(mapping);
    QString error;
    const bool ok = m_pool->transact(
        [&](SqlConnection &db) {
            return db.run("INSERT INTO mappings (probe, received_ms, document) VALUES (?1, ?2, ?3)",
                       {probe, nowMs, document})
                && db.run("DELETE FROM mappings WHERE probe = ?1 AND id <= (SELECT id FROM"
                          " mappings WHERE probe = ?1 ORDER BY id DESC LIMIT 1 OFFSET ?2)",
                    {probe, MAPPINGS_PER_PROBE})
                && recordContactIn(db, probe, ProbeContact::Mapping, remoteAddress, nowMs)
                && db.run("UPDATE probes SET mapping = ?1 WHERE code = ?2", {document, probe});
        },
        &error);
    return ok || failed(error);
}

void ProviderStore::recordContact(
    const QString &probe, ProbeContact contact, const QString &remoteAddress, qint64 nowMs)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db) {
        ++m_errors;
        return;
    }
    if (!recordContactIn(*db, probe, contact, remoteAddress, nowMs))
        failed(*db);
}

// Runs on the caller's connection and so joins its transaction. It reports nothing itself; the
// caller passes the error on to failed().
bool ProviderStore::recordContactIn(SqlConnection &db, const QString &probe, ProbeContact contact,
    const QString &remoteAddress, qint64 nowMs)
{
    if (contact == ProbeContact::Result) {
        return db.run(
            RECORD_RESULT_CONTACT_AT("?1", "?2", "?3"), {probe, nowMs, addressArg(remoteAddress)});
    }
    // Each time column gets nowMs only for its own kind of contact; -1 is bound as NULL, and
    // COALESCE then keeps the stored time. An acknowledgement or a prequal therefore moves just
    // the last contact and, if given, the address.
    return db.run(RECORD_CONTACT_AT("?1", "?2", "?3", "?4", "?5", "?6"),
        {probe, nowMs, SqlArg::time(contact == ProbeContact::Poll ? nowMs : -1),
            SqlArg::time(contact == ProbeContact::Mapping ? nowMs : -1),
            SqlArg::time(contact == ProbeContact::Result ? nowMs : -1), addressArg(remoteAddress)});
}

QVector<ProbeRecord> ProviderStore::probes()
{
    return probesWhere(QString());
}

std::optional<ProbeRecord> ProviderStore::probe(const QString &code)
{
    const QVector<ProbeRecord> found = probesWhere(code);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

// Three answers: true, false, or nullopt when the database could not tell, so that a failure is
// not mistaken for an unknown probe.
std::optional<bool> ProviderStore::knowsProbe(const QString &code)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, std::nullopt;
    SqlRows rows;
    if (!db->run("SELECT 1 FROM probes WHERE code = ?1", {code}, &rows))
        return failed(*db), std::nullopt;
    return !rows.isEmpty();
}

// Serves the whole list and the single probe with one query; a null code selects all. The most
// recently heard probe comes first, and equal times are ordered by code.
QVector<ProbeRecord> ProviderStore::probesWhere(const QString &code)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, QVector<ProbeRecord>();
    SqlRows rows;
    // The outer join keeps probes that have not sent a result yet; they have no row in
    // result_counts and show 0 for all three counts.
    if (!db->run("SELECT p.code, p.first_seen_ms, p.last_contact_ms, p.last_poll_ms,"
                 " p.last_mapping_ms, p.last_result_ms, p.remote_address, p.mapping,"
                 " COALESCE(c.stored, 0), COALESCE(c.pruned, 0), COALESCE(c.lost, 0)"
                 " FROM probes p LEFT JOIN result_counts c ON c.probe = p.code"
                 " WHERE (?1 = '' OR p.code = ?1) ORDER BY p.last_contact_ms DESC, p.code",
            {code.isNull() ? QStringLiteral("") : code}, &rows)) {
        failed(*db);
    }
    QVector<ProbeRecord> probes;
    for (int i = 0; i < rows.size(); ++i) {
        probes.append({rows.text(i, 0), rows.integer(i, 1), rows.integer(i, 2), rows.time(i, 3),
            rows.time(i, 4), rows.time(i, 5), rows.text(i, 6), objectAt(rows, i, 7),
            rows.integer(i, 8), rows.integer(i, 9), rows.integer(i, 10)});
    }
    return probes;
}

// A switch is engaged as long as its row exists. Engaging it again keeps the time it was first
// engaged, and releasing one that is not engaged also succeeds.
bool ProviderStore::setKillSwitch(const QString &scope, bool engaged, qint64 nowMs)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, false;
    const bool ok = engaged
        ? db->run("INSERT INTO kill_switches (scope, engaged_ms) VALUES (?1, ?2)"
                  " ON CONFLICT (scope) DO NOTHING",
            {scope, nowMs})
        : db->run("DELETE FROM kill_switches WHERE scope = ?1", {scope});
    return ok || failed(*db);
}

bool ProviderStore::isKillSwitchEngaged(const QString &scope)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, false;
    SqlRows rows;
    if (!db->run("SELECT 1 FROM kill_switches WHERE scope = ?1", {scope}, &rows))
        failed(*db);
    return !rows.isEmpty();
}

QStringList ProviderStore::engagedKillSwitches()
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, QStringList();
    SqlRows rows;
    if (!db->run("SELECT scope FROM kill_switches ORDER BY scope", {}, &rows))
        failed(*db);
    QStringList scopes;
    for (int i = 0; i < rows.size(); ++i)
        scopes.append(rows.text(i, 0));
    return scopes;
}

// The report is returned only after both it and the probe's contact are stored, so an id handed
// out can be found again by prequal().
std::optional<PrequalReport> ProviderStore::createPrequal(
    const QString &probe, const QString &remoteAddress, qint64 nowMs)
{
    const PrequalReport report {QUuid::createUuid().toString(QUuid::WithoutBraces), probe, nowMs};
    QString error;
    const bool ok = m_pool->transact(
        [&](SqlConnection &db) {
            return db.run("INSERT INTO prequals (id, probe, created_ms) VALUES (?1, ?2, ?3)",
                       {report.id, report.probe, report.createdMs})
                && recordContactIn(db, probe, ProbeContact::Prequal, remoteAddress, nowMs);
        },
        &error);
    if (!ok)
        return failed(error), std::nullopt;
    return report;
}

std::optional<PrequalReport> ProviderStore::prequal(const QString &id)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, std::nullopt;
    SqlRows rows;
    if (!db->run("SELECT id, probe, created_ms FROM prequals WHERE id = ?1", {id}, &rows))
        failed(*db);
    if (rows.isEmpty())
        return std::nullopt;
    return PrequalReport {rows.text(0, 0), rows.text(0, 1), rows.integer(0, 2)};
}

// Returns the id the database gave the fault, or 0 on failure. Hits start at 0 whatever the given
// fault says.
int ProviderStore::addFault(const Fault &fault)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, 0;
    SqlRows rows;
    if (!db->run("INSERT INTO faults (path_prefix, status, delay_ms, remaining, hits)"
                 " VALUES (?1, ?2, ?3, ?4, 0) RETURNING id",
            {fault.pathPrefix, fault.status, fault.delayMs, SqlArg::time(qint64(fault.remaining))},
            &rows)
        || rows.isEmpty()) {
        return failed(*db), 0;
    }
    return int(rows.integer(0, 0));
}

// An empty list means that no faults are set, nullopt that they could not be read.
std::optional<QVector<Fault>> ProviderStore::faults()
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, std::nullopt;
    SqlRows rows;
    if (!db->run("SELECT id, path_prefix, status, delay_ms, remaining, hits FROM faults"
                 " ORDER BY id",
            {}, &rows)) {
        return failed(*db), std::nullopt;
    }
    QVector<Fault> faults;
    for (int i = 0; i < rows.size(); ++i)
        faults.append(readFault(rows, i));
    return faults;
}

// RETURNING tells whether a row was really deleted: false without a counted error means that there
// was no fault with this id.
bool ProviderStore::removeFault(int id)
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, false;
    SqlRows rows;
    if (!db->run("DELETE FROM faults WHERE id = ?1 RETURNING id", {id}, &rows))
        return failed(*db);
    return !rows.isEmpty();
}

bool ProviderStore::clearFaults()
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, false;
    return db->run("DELETE FROM faults") || failed(*db);
}

// Uses up one hit of a fault and returns its state after that hit, or nullopt when it is gone,
// used up or the database failed. With remaining at 2, the first call returns 1, the second
// returns 0 and deletes the row, and a third finds nothing.
std::optional<Fault> ProviderStore::takeFault(int id)
{
    std::optional<Fault> taken;
    // The update is atomic, so a counted fault hits exactly count requests over all instances.
    QString error;
    const bool ok = m_pool->transact(
        [&](SqlConnection &db) {
            SqlRows rows;
            if (!db.run("UPDATE faults SET hits = hits + 1,"
                        " remaining = CASE WHEN remaining IS NULL THEN NULL ELSE remaining - 1 END"
                        " WHERE id = ?1 AND (remaining IS NULL OR remaining > 0)"
                        " RETURNING id, path_prefix, status, delay_ms, remaining, hits",
                    {id}, &rows)) {
                return false;
            }
            // Another request may have taken the last hit already. That is a normal end, so the
            // transaction succeeds and no error is counted.
            if (rows.isEmpty())
                return true;
            taken = readFault(rows, 0);
            // The used-up fault is deleted in the same transaction as its last hit, so no row with
            // 0 remaining is left for faults() to list. An unlimited one does not read as 0 and
            // stays.
            return taken->remaining != 0 || db.run("DELETE FROM faults WHERE id = ?1", {id});
        },
        &error);
    if (!ok)
        return failed(error), std::nullopt;
    return taken;
}

// Sums the counters kept for each probe instead of counting the results themselves, so the cost
// grows with the number of probes and not of results. SUM over an empty table is NULL, which
// COALESCE turns into 0.
std::optional<StoreTotals> ProviderStore::totals()
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, std::nullopt;
    SqlRows rows;
    if (!db->run("SELECT (SELECT COALESCE(SUM(stored), 0) FROM result_counts),"
                 " (SELECT COALESCE(SUM(pruned), 0) FROM result_counts),"
                 " (SELECT COUNT(*) FROM probes)",
            {}, &rows)
        || rows.isEmpty()) {
        return failed(*db), std::nullopt;
    }
    return StoreTotals {rows.integer(0, 0), rows.integer(0, 1), rows.integer(0, 2)};
}

// For PostgreSQL this is the size of the whole database connected to, including other tables in
// it. For SQLite it is the used pages only: 100 pages of 4096 bytes with 20 of them free give
// 327680.
std::optional<qint64> ProviderStore::sizeBytes()
{
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db)
        return ++m_errors, std::nullopt;
    SqlRows rows;
    // SQLite keeps the pages of deleted rows for reuse; those are free space, not content.
    const bool ok = db->isPostgres()
        ? db->run("SELECT pg_database_size(current_database())", {}, &rows)
        : db->run("SELECT (p.page_count - f.freelist_count) * s.page_size"
                  " FROM pragma_page_count() p, pragma_freelist_count() f, pragma_page_size() s",
            {}, &rows);
    if (!ok || rows.isEmpty())
        return failed(*db), std::nullopt;
    return rows.integer(0, 0);
}
