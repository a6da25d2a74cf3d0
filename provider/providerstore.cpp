#include "providerstore.h"

#include "commandrequest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QUuid>

#include <sqlite3.h>

namespace {

const char *const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS requests (
    id TEXT PRIMARY KEY,
    probe TEXT NOT NULL,
    test_code TEXT NOT NULL,
    request_type TEXT NOT NULL,
    execution_state TEXT NOT NULL,
    request TEXT NOT NULL,
    arguments TEXT,
    parameters TEXT,
    test_note TEXT,
    period INTEGER NOT NULL,
    timestamp_ms INTEGER NOT NULL,
    date_start_ms INTEGER NOT NULL,
    date_end_ms INTEGER NOT NULL,
    created_ms INTEGER NOT NULL,
    cancelled_ms INTEGER,
    closed_ms INTEGER
);
CREATE INDEX IF NOT EXISTS requests_by_probe ON requests (probe);
CREATE TABLE IF NOT EXISTS acknowledgements (
    id INTEGER PRIMARY KEY,
    request_id TEXT NOT NULL,
    probe TEXT NOT NULL,
    execution_state TEXT NOT NULL,
    received_ms INTEGER NOT NULL,
    remote_address TEXT
);
CREATE INDEX IF NOT EXISTS acknowledgements_by_request ON acknowledgements (request_id);
CREATE TABLE IF NOT EXISTS results (
    id INTEGER PRIMARY KEY,
    type TEXT NOT NULL,
    probe TEXT NOT NULL,
    received_ms INTEGER NOT NULL,
    document TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS results_by_probe ON results (probe, type, id);
CREATE TABLE IF NOT EXISTS mappings (
    id INTEGER PRIMARY KEY,
    probe TEXT NOT NULL,
    received_ms INTEGER NOT NULL,
    document TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS probes (
    code TEXT PRIMARY KEY,
    first_seen_ms INTEGER NOT NULL,
    last_contact_ms INTEGER NOT NULL,
    last_poll_ms INTEGER,
    last_mapping_ms INTEGER,
    last_result_ms INTEGER,
    remote_address TEXT,
    mapping TEXT
);
CREATE TABLE IF NOT EXISTS kill_switches (
    scope TEXT PRIMARY KEY,
    engaged_ms INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS prequals (
    id TEXT PRIMARY KEY,
    probe TEXT NOT NULL,
    created_ms INTEGER NOT NULL
);
)sql";

const char *const REQUEST_COLUMNS
    = "id, probe, test_code, request_type, execution_state, request, arguments, parameters, "
      "test_note, period, timestamp_ms, date_start_ms, date_end_ms, created_ms, cancelled_ms, "
      "closed_ms";

// A prepared statement that finalises itself; binding a null QString binds SQL NULL.
class Statement
{
public:
    Statement(sqlite3 *db, const QByteArray &sql)
        : m_db(db)
    {
        if (sqlite3_prepare_v2(db, sql.constData(), -1, &m_statement, nullptr) != SQLITE_OK) {
            qWarning("pelm-provider: cannot prepare statement: %s", sqlite3_errmsg(db));
            m_statement = nullptr;
        }
    }
    ~Statement() { sqlite3_finalize(m_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    bool isValid() const { return m_statement != nullptr; }

    void bind(int index, const QString &text)
    {
        if (!m_statement)
            return;
        if (text.isNull()) {
            sqlite3_bind_null(m_statement, index);
            return;
        }
        const QByteArray utf8 = text.toUtf8();
        sqlite3_bind_text(m_statement, index, utf8.constData(), utf8.size(), SQLITE_TRANSIENT);
    }
    void bind(int index, qint64 value)
    {
        if (m_statement)
            sqlite3_bind_int64(m_statement, index, value);
    }
    // -1 stands for "never" in the store's times.
    void bindTime(int index, qint64 ms)
    {
        if (!m_statement)
            return;
        if (ms < 0)
            sqlite3_bind_null(m_statement, index);
        else
            sqlite3_bind_int64(m_statement, index, ms);
    }

    // true while a row is available.
    bool next()
    {
        if (!m_statement)
            return false;
        const int rc = sqlite3_step(m_statement);
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            qWarning("pelm-provider: database error: %s", sqlite3_errmsg(m_db));
        return rc == SQLITE_ROW;
    }
    // Runs a statement that returns no rows.
    bool run()
    {
        if (!m_statement)
            return false;
        const int rc = sqlite3_step(m_statement);
        if (rc != SQLITE_DONE) {
            qWarning("pelm-provider: database error: %s", sqlite3_errmsg(m_db));
            return false;
        }
        return true;
    }
    int lastErrorCode() const { return sqlite3_extended_errcode(m_db); }

    QString text(int column) const
    {
        if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
            return QString();
        const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(m_statement, column));
        return QString::fromUtf8(data, sqlite3_column_bytes(m_statement, column));
    }
    qint64 integer(int column) const { return sqlite3_column_int64(m_statement, column); }
    qint64 time(int column) const
    {
        if (sqlite3_column_type(m_statement, column) == SQLITE_NULL)
            return -1;
        return sqlite3_column_int64(m_statement, column);
    }
    QJsonObject object(int column) const
    {
        return QJsonDocument::fromJson(text(column).toUtf8()).object();
    }

private:
    sqlite3 *m_db;
    sqlite3_stmt *m_statement = nullptr;
};

QString compact(const QJsonObject &object)
{
    return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact));
}

QString isoSeconds(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODate);
}

ProbeRequest readRequest(const Statement &row)
{
    ProbeRequest r;
    r.id = row.text(0);
    r.probe = row.text(1);
    r.testCode = row.text(2);
    r.requestType = row.text(3);
    r.executionState = row.text(4);
    r.request = row.text(5);
    r.arguments = row.text(6);
    const QString parameters = row.text(7);
    r.hasParameters = !parameters.isNull();
    if (r.hasParameters)
        r.parameters = QJsonDocument::fromJson(parameters.toUtf8()).object();
    r.testNote = row.text(8);
    r.period = int(row.integer(9));
    r.timestampMs = row.integer(10);
    r.dateStartMs = row.integer(11);
    r.dateEndMs = row.integer(12);
    r.createdMs = row.integer(13);
    r.cancelledMs = row.time(14);
    r.closedMs = row.time(15);
    return r;
}

} // namespace

bool ProbeRequest::isPeriodic() const
{
    return requestType == CommandRequest::TYPE_SCHEDULED && period > 0;
}

bool ProbeRequest::needsProbe(qint64 nowMs) const
{
    if (isClosed())
        return false;
    // A withdrawn request stays until the probe confirms it stopped, whatever its window says.
    if (isCancelled())
        return true;
    if (isPeriodic())
        return nowMs <= dateEndMs;
    return true;
}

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
    if (!arguments.isNull())
        json.insert(QStringLiteral("arguments"), arguments);
    if (hasParameters)
        json.insert(QStringLiteral("parameters"), parameters);
    if (!testNote.isNull())
        json.insert(QStringLiteral("requestTestNote"), testNote);
    return json;
}

ProviderStore::~ProviderStore()
{
    sqlite3_close(m_db);
}

bool ProviderStore::open(const QString &path, QString *error)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (sqlite3_open_v2(path.toUtf8().constData(), &m_db,
            SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr)
        != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(m_db));
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    // Another pelm-provider (or sqlite3 on the command line) may hold the file for a moment.
    sqlite3_busy_timeout(m_db, 2000);
    char *message = nullptr;
    if (sqlite3_exec(m_db, SCHEMA, nullptr, nullptr, &message) != SQLITE_OK) {
        *error = QString::fromUtf8(message ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    return true;
}

bool ProviderStore::execute(const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(m_db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        qWarning("pelm-provider: database error: %s", message ? message : sqlite3_errmsg(m_db));
        sqlite3_free(message);
        return false;
    }
    return true;
}

ProviderStore::InsertOutcome ProviderStore::insertRequest(const ProbeRequest &r)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement insert(m_db,
        QByteArray("INSERT INTO requests (") + REQUEST_COLUMNS
            + ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
              "?14, ?15, ?16)");
    insert.bind(1, r.id);
    insert.bind(2, r.probe);
    insert.bind(3, r.testCode);
    insert.bind(4, r.requestType);
    insert.bind(5, r.executionState);
    insert.bind(6, r.request);
    insert.bind(7, r.arguments);
    insert.bind(8, r.hasParameters ? compact(r.parameters) : QString());
    insert.bind(9, r.testNote);
    insert.bind(10, qint64(r.period));
    insert.bind(11, r.timestampMs);
    insert.bind(12, r.dateStartMs);
    insert.bind(13, r.dateEndMs);
    insert.bind(14, r.createdMs);
    insert.bindTime(15, r.cancelledMs);
    insert.bindTime(16, r.closedMs);
    if (insert.run())
        return InsertOutcome::Inserted;
    return insert.lastErrorCode() == SQLITE_CONSTRAINT_PRIMARYKEY ? InsertOutcome::DuplicateId
                                                                  : InsertOutcome::Failed;
}

std::optional<ProbeRequest> ProviderStore::requestLocked(const QString &id)
{
    Statement select(
        m_db, QByteArray("SELECT ") + REQUEST_COLUMNS + " FROM requests WHERE id = ?1");
    select.bind(1, id);
    if (!select.next())
        return std::nullopt;
    return readRequest(select);
}

std::optional<ProbeRequest> ProviderStore::request(const QString &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return requestLocked(id);
}

QVector<ProbeRequest> ProviderStore::requestsOf(const QString &probe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(m_db,
        QByteArray("SELECT ") + REQUEST_COLUMNS + " FROM requests WHERE probe = ?1 ORDER BY rowid");
    select.bind(1, probe);
    QVector<ProbeRequest> requests;
    while (select.next())
        requests.append(readRequest(select));
    return requests;
}

ProviderStore::AcknowledgeOutcome ProviderStore::acknowledge(const QString &probe,
    const QString &id, const QString &state, const QString &remoteAddress, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<ProbeRequest> found = requestLocked(id);
    if (!found || found->probe != probe)
        return AcknowledgeOutcome::UnknownRequest;

    if (!execute("BEGIN IMMEDIATE"))
        return AcknowledgeOutcome::Failed;
    Statement history(m_db,
        "INSERT INTO acknowledgements (request_id, probe, execution_state, "
        "received_ms, remote_address) VALUES (?1, ?2, ?3, ?4, ?5)");
    history.bind(1, id);
    history.bind(2, probe);
    history.bind(3, state);
    history.bind(4, nowMs);
    history.bind(5, remoteAddress);
    bool ok = history.run();

    const ProbeRequest &r = *found;
    // A late or repeated answer for a finished request is history only.
    if (ok && !r.isClosed()) {
        const bool closes = r.isCancelled()
            || (!r.isPeriodic()
                && (state == CommandRequest::EXEC_ACKNOWLEDGED
                    || state == CommandRequest::EXEC_ERROR));
        // A cancelled request keeps showing CANCELLED: that is what the probe answered to.
        const QString newState = r.isCancelled() ? r.executionState : state;
        Statement update(
            m_db, "UPDATE requests SET execution_state = ?1, closed_ms = ?2 WHERE id = ?3");
        update.bind(1, newState);
        update.bindTime(2, closes ? nowMs : -1);
        update.bind(3, id);
        ok = update.run();
    }
    if (ok)
        recordContactLocked(probe, ProbeContact::Acknowledgement, remoteAddress, nowMs);
    if (!ok || !execute("COMMIT")) {
        execute("ROLLBACK");
        return AcknowledgeOutcome::Failed;
    }
    return AcknowledgeOutcome::Recorded;
}

QVector<Acknowledgement> ProviderStore::acknowledgements(const QString &requestId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(m_db,
        "SELECT request_id, execution_state, received_ms, remote_address "
        "FROM acknowledgements WHERE request_id = ?1 ORDER BY id");
    select.bind(1, requestId);
    QVector<Acknowledgement> history;
    while (select.next())
        history.append({select.text(0), select.text(1), select.integer(2), select.text(3)});
    return history;
}

ProviderStore::CancelOutcome ProviderStore::cancel(const QString &id, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::optional<ProbeRequest> found = requestLocked(id);
    if (!found)
        return CancelOutcome::UnknownRequest;
    if (found->isCancelled() && !found->isClosed())
        return CancelOutcome::Cancelled;
    if (!found->needsProbe(nowMs))
        return CancelOutcome::AlreadyFinished;
    Statement update(
        m_db, "UPDATE requests SET execution_state = ?1, cancelled_ms = ?2 WHERE id = ?3");
    update.bind(1, CommandRequest::EXEC_CANCELLED);
    update.bind(2, nowMs);
    update.bind(3, id);
    return update.run() ? CancelOutcome::Cancelled : CancelOutcome::Failed;
}

std::optional<qint64> ProviderStore::storeResult(const QString &type, const QString &probe,
    const QJsonObject &document, const QString &remoteAddress, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement insert(m_db,
        "INSERT INTO results (type, probe, received_ms, document) "
        "VALUES (?1, ?2, ?3, ?4)");
    insert.bind(1, type);
    insert.bind(2, probe.isNull() ? QStringLiteral("") : probe);
    insert.bind(3, nowMs);
    insert.bind(4, compact(document));
    if (!insert.run())
        return std::nullopt;
    const qint64 id = sqlite3_last_insert_rowid(m_db);
    if (!probe.isEmpty())
        recordContactLocked(probe, ProbeContact::Result, remoteAddress, nowMs);
    return id;
}

QVector<StoredResult> ProviderStore::results(const ResultFilter &filter)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Empty filter values match everything; the newest `limit` matches come back oldest first.
    Statement select(m_db,
        "SELECT id, type, probe, received_ms, document FROM ("
        " SELECT * FROM results"
        " WHERE (?1 = '' OR probe = ?1) AND (?2 = '' OR type = ?2)"
        " AND received_ms >= ?3"
        " ORDER BY id DESC LIMIT ?4"
        ") ORDER BY id");
    select.bind(1, filter.probe.isNull() ? QStringLiteral("") : filter.probe);
    select.bind(2, filter.type.isNull() ? QStringLiteral("") : filter.type);
    select.bind(3, filter.sinceMs);
    select.bind(4, qint64(filter.limit));
    QVector<StoredResult> results;
    while (select.next()) {
        results.append({select.integer(0), select.text(1), select.text(2), select.integer(3),
            select.object(4)});
    }
    return results;
}

QVector<StoredResult> ProviderStore::latestResultPerType(const QString &probe)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(m_db,
        "SELECT r.id, r.type, r.probe, r.received_ms, r.document, latest.runs"
        " FROM results r JOIN ("
        "  SELECT type, MAX(id) AS newest, COUNT(*) AS runs FROM results"
        "  WHERE probe = ?1 GROUP BY type"
        " ) latest ON r.id = latest.newest"
        " ORDER BY r.type");
    select.bind(1, probe);
    QVector<StoredResult> results;
    while (select.next()) {
        results.append({select.integer(0), select.text(1), select.text(2), select.integer(3),
            select.object(4), int(select.integer(5))});
    }
    return results;
}

bool ProviderStore::storeMapping(
    const QString &probe, const QJsonObject &mapping, const QString &remoteAddress, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!execute("BEGIN IMMEDIATE"))
        return false;
    const QString document = compact(mapping);
    Statement insert(
        m_db, "INSERT INTO mappings (probe, received_ms, document) VALUES (?1, ?2, ?3)");
    insert.bind(1, probe);
    insert.bind(2, nowMs);
    insert.bind(3, document);
    bool ok = insert.run();
    if (ok) {
        recordContactLocked(probe, ProbeContact::Mapping, remoteAddress, nowMs);
        Statement update(m_db, "UPDATE probes SET mapping = ?1 WHERE code = ?2");
        update.bind(1, document);
        update.bind(2, probe);
        ok = update.run();
    }
    if (!ok || !execute("COMMIT")) {
        execute("ROLLBACK");
        return false;
    }
    return true;
}

void ProviderStore::recordContact(
    const QString &probe, ProbeContact contact, const QString &remoteAddress, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    recordContactLocked(probe, contact, remoteAddress, nowMs);
}

void ProviderStore::recordContactLocked(
    const QString &probe, ProbeContact contact, const QString &remoteAddress, qint64 nowMs)
{
    Statement upsert(m_db,
        "INSERT INTO probes (code, first_seen_ms, last_contact_ms, last_poll_ms,"
        " last_mapping_ms, last_result_ms, remote_address)"
        " VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6)"
        " ON CONFLICT (code) DO UPDATE SET last_contact_ms = ?2,"
        " last_poll_ms = COALESCE(?3, last_poll_ms),"
        " last_mapping_ms = COALESCE(?4, last_mapping_ms),"
        " last_result_ms = COALESCE(?5, last_result_ms),"
        " remote_address = COALESCE(?6, remote_address)");
    upsert.bind(1, probe);
    upsert.bind(2, nowMs);
    upsert.bindTime(3, contact == ProbeContact::Poll ? nowMs : -1);
    upsert.bindTime(4, contact == ProbeContact::Mapping ? nowMs : -1);
    upsert.bindTime(5, contact == ProbeContact::Result ? nowMs : -1);
    upsert.bind(6, remoteAddress.isEmpty() ? QString() : remoteAddress);
    upsert.run();
}

QVector<ProbeRecord> ProviderStore::probes()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return probesLocked(QString());
}

std::optional<ProbeRecord> ProviderStore::probe(const QString &code)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const QVector<ProbeRecord> found = probesLocked(code);
    if (found.isEmpty())
        return std::nullopt;
    return found.first();
}

QVector<ProbeRecord> ProviderStore::probesLocked(const QString &code)
{
    Statement select(m_db,
        "SELECT code, first_seen_ms, last_contact_ms, last_poll_ms, last_mapping_ms,"
        " last_result_ms, remote_address, mapping FROM probes"
        " WHERE (?1 = '' OR code = ?1) ORDER BY last_contact_ms DESC, code");
    select.bind(1, code.isNull() ? QStringLiteral("") : code);
    QVector<ProbeRecord> probes;
    while (select.next()) {
        probes.append({select.text(0), select.integer(1), select.integer(2), select.time(3),
            select.time(4), select.time(5), select.text(6), select.object(7)});
    }
    return probes;
}

bool ProviderStore::setKillSwitch(const QString &scope, bool engaged, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!engaged) {
        Statement remove(m_db, "DELETE FROM kill_switches WHERE scope = ?1");
        remove.bind(1, scope);
        return remove.run();
    }
    Statement insert(m_db,
        "INSERT INTO kill_switches (scope, engaged_ms) VALUES (?1, ?2)"
        " ON CONFLICT (scope) DO NOTHING");
    insert.bind(1, scope);
    insert.bind(2, nowMs);
    return insert.run();
}

bool ProviderStore::isKillSwitchEngaged(const QString &scope)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(m_db, "SELECT 1 FROM kill_switches WHERE scope = ?1");
    select.bind(1, scope);
    return select.next();
}

QStringList ProviderStore::engagedKillSwitches()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(m_db, "SELECT scope FROM kill_switches ORDER BY scope");
    QStringList scopes;
    while (select.next())
        scopes.append(select.text(0));
    return scopes;
}

std::optional<PrequalReport> ProviderStore::createPrequal(
    const QString &probe, const QString &remoteAddress, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const PrequalReport report {QUuid::createUuid().toString(QUuid::WithoutBraces), probe, nowMs};
    Statement insert(m_db, "INSERT INTO prequals (id, probe, created_ms) VALUES (?1, ?2, ?3)");
    insert.bind(1, report.id);
    insert.bind(2, report.probe);
    insert.bind(3, report.createdMs);
    if (!insert.run())
        return std::nullopt;
    recordContactLocked(probe, ProbeContact::Prequal, remoteAddress, nowMs);
    return report;
}

std::optional<PrequalReport> ProviderStore::prequal(const QString &id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Statement select(m_db, "SELECT id, probe, created_ms FROM prequals WHERE id = ?1");
    select.bind(1, id);
    if (!select.next())
        return std::nullopt;
    return PrequalReport {select.text(0), select.text(1), select.integer(2)};
}
