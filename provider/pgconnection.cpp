/*
 * Implements SqlConnection on libpq. openPostgres() connects and hands the PGconn to a
 * PostgresConnection, which closes it when destroyed. run() sends parameterised statements through
 * a cache of prepared ones, runScript() sends plain SQL text, and both pass their result to
 * succeeded(), which records the failure that lastFailure() and lastError() report.
 */
#include "sqlconnection.h"

#include <libpq-fe.h>

#include <string>
#include <unordered_map>
#include <vector>

namespace {

// "?1" → "$1": the statements are written once, in SQLite's notation.
std::string toPostgres(const char *sql)
{
    // Each question mark is replaced, even inside a quoted text, so statements may use it for
    // parameters only.
    std::string out;
    for (const char *c = sql; *c; ++c)
        out += *c == '?' ? '$' : *c;
    return out;
}

void ignoreNotice(void *, const char *) { }

class PostgresConnection final : public SqlConnection
{
public:
    explicit PostgresConnection(PGconn *connection)
        : m_connection(connection)
    { }
    ~PostgresConnection() override { PQfinish(m_connection); }

    bool run(const char *sql, std::initializer_list<SqlArg> args, SqlRows *rows) override
    {
        if (rows)
            rows->clear();
        const std::string *name = prepared(sql);
        if (!name)
            return false;
        // These are bare pointers: the texts behind args must live until PQexecPrepared returns. A
        // null pointer stands for SQL NULL.
        std::vector<const char *> values;
        values.reserve(args.size());
        for (const SqlArg &arg : args)
            values.push_back(arg.isNull() ? nullptr : arg.text().constData());
        // Without lengths and formats, parameters go as zero-terminated text; the final 0 asks for
        // the results as text too.
        PGresult *result = PQexecPrepared(
            m_connection, name->c_str(), int(values.size()), values.data(), nullptr, nullptr, 0);
        const bool ok = succeeded(result);
        if (ok && rows) {
            const int columns = PQnfields(result);
            for (int r = 0; r < PQntuples(result); ++r) {
                rows->appendRow();
                for (int c = 0; c < columns; ++c) {
                    // PQgetvalue gives an empty text for NULL as well, so NULL has to be asked for
                    // separately.
                    if (PQgetisnull(result, r, c))
                        rows->appendValue(QByteArray());
                    else
                        rows->appendValue(
                            QByteArray(PQgetvalue(result, r, c), PQgetlength(result, r, c)));
                }
            }
        }
        PQclear(result);
        return ok;
    }

    bool runScript(const char *sql) override
    {
        // PQexec accepts several statements in one string, which a prepared statement does not.
        // The text is sent as it is, without parameters or translation of question marks.
        PGresult *result = PQexec(m_connection, sql);
        const bool ok = succeeded(result);
        PQclear(result);
        return ok;
    }

    Failure lastFailure() const override { return m_failure; }
    QString lastError() const override { return m_error; }
    bool begin() override { return run("BEGIN", {}, nullptr); }
    const char *forUpdate() const override { return " FOR UPDATE"; }
    bool isPostgres() const override { return true; }
    bool isHealthy() const override
    {
        // An open or failed transaction counts as unhealthy too, so this is false between begin()
        // and its end. PQstatus reports the last known state and does not contact the server.
        return PQstatus(m_connection) == CONNECTION_OK
            && PQtransactionStatus(m_connection) == PQTRANS_IDLE;
    }

private:
    bool succeeded(PGresult *result)
    {
        // libpq returns a null result when it runs out of memory or cannot send the command; that
        // counts as a fatal error.
        const ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            m_failure = Failure::None;
            return true;
        }
        // Read from the result, so callers must clear it only after this function. 23505 is the
        // SQLSTATE of a unique violation.
        const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        m_failure
            = state && std::string(state) == "23505" ? Failure::UniqueViolation : Failure::Other;
        m_error = QString::fromUtf8(PQerrorMessage(m_connection)).trimmed();
        return false;
    }

    const std::string *prepared(const char *sql)
    {
        // Keyed by the statement's text, not its address, so equal texts share one prepared
        // statement.
        auto found = m_statements.find(sql);
        if (found != m_statements.end())
            return &found->second;
        // Names follow the size of the cache: s1, s2 and so on. A failed statement is not stored,
        // so its name is free for the next attempt.
        const std::string name = "s" + std::to_string(m_statements.size() + 1);
        PGresult *result
            = PQprepare(m_connection, name.c_str(), toPostgres(sql).c_str(), 0, nullptr);
        const bool ok = succeeded(result);
        PQclear(result);
        if (!ok)
            return nullptr;
        // The pointer stays valid as the map grows, since rehashing does not move its elements.
        return &m_statements.emplace(sql, name).first->second;
    }

    PGconn *m_connection;
    std::unordered_map<std::string, std::string> m_statements;
    Failure m_failure = Failure::None;
    QString m_error;
};

} // namespace

std::unique_ptr<SqlConnection> openPostgres(const QString &uri, QString *error)
{
    PGconn *connection = PQconnectdb(uri.toUtf8().constData());
    // Even a failed attempt returns an object that must be freed, and its message has to be copied
    // before PQfinish.
    if (PQstatus(connection) != CONNECTION_OK) {
        *error = QString::fromUtf8(PQerrorMessage(connection)).trimmed();
        PQfinish(connection);
        return nullptr;
    }
    // By default libpq prints notices to stderr, such as the one for CREATE TABLE IF NOT EXISTS on
    // an existing table.
    PQsetNoticeProcessor(connection, ignoreNotice, nullptr);
    return std::make_unique<PostgresConnection>(connection);
}
