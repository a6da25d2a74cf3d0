/*
 * Fills an empty PostgreSQL store from another store, using the target's own catalogue as the list
 * of what to copy. The entry point checks its arguments, opens both stores, has the tables
 * described, then opens a transaction on each side before the first row moves. Rows travel in
 * pages ordered by primary key, each page read from the source and inserted as one JSON parameter.
 * Helpers only report errors; rolling back is left to the entry point, and the target's commit
 * comes last.
 */
#include "storecopy.h"

#include "providerstore.h"
#include "sqlconnection.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>

#include <memory>

namespace {

// Rows per statement: a batch of result documents stays within a few MiB.
constexpr int BATCH_ROWS = 200;

// Filled from the target and used for both sides, so the source must have the same table and
// column names.
struct Table
{
    QString name;
    QStringList columns;
    QString key; // the primary key's one column
    // Decides whether copyTable binds the last key as a number or as text when it asks for the
    // next page.
    bool integerKey = false;
    QStringList serialColumns; // filled from a sequence
};

// Names come from the target's own catalogue; quoted all the same, as SQL identifiers.
QString quoted(const QString &name)
{
    // A quote inside the name is doubled, so a"b becomes "a""b".
    return QLatin1Char('"') + QString(name).replace(QLatin1Char('"'), QStringLiteral("\"\""))
        + QLatin1Char('"');
}

bool run(SqlConnection &db, const QString &sql, std::initializer_list<SqlArg> args = {},
    SqlRows *rows = nullptr)
{
    // The temporary made by toUtf8() lives until the call returns, so the pointer stays valid
    // while the statement runs.
    return db.run(sql.toUtf8().constData(), args, rows);
}

// Brought to this program's version by the store itself first, which also fills in what an
// upgrade derives from the rows before; then a connection of the copy's own.
std::unique_ptr<SqlConnection> openStore(const QString &database, QString *error)
{
    {
        // The inner block ends the store object's life before the copy opens its own connection.
        ProviderStore store;
        if (!store.open(database, error))
            return nullptr;
    }
    return SqlConnectionPool::isPostgresUri(database) ? openPostgres(database, error)
                                                      : openSqlite(database, error);
}

// The store's tables as the target has them, the schema's own bookkeeping aside.
bool readTables(SqlConnection &target, QVector<Table> *tables, QString *error)
{
    SqlRows names;
    if (!target.run("SELECT table_name FROM information_schema.tables WHERE table_schema = "
                    "current_schema() AND table_type = 'BASE TABLE' AND table_name <> "
                    "'schema_version' ORDER BY table_name",
            {}, &names)) {
        *error = target.lastError();
        return false;
    }
    for (int i = 0; i < names.size(); ++i) {
        Table table;
        table.name = names.text(i, 0);
        SqlRows columns;
        SqlRows key;
        // The first query marks a column with 1 when its default begins with nextval(; the second
        // gives one row per primary key column, with its data type.
        if (!target.run("SELECT column_name, CASE WHEN column_default LIKE 'nextval(%' THEN 1 "
                        "ELSE 0 END FROM information_schema.columns WHERE table_schema = "
                        "current_schema() AND table_name = ?1 ORDER BY ordinal_position",
                {table.name}, &columns)
            || !target.run("SELECT k.column_name, c.data_type FROM "
                           "information_schema.table_constraints t JOIN "
                           "information_schema.key_column_usage k ON k.constraint_name = "
                           "t.constraint_name AND k.table_schema = t.table_schema AND "
                           "k.table_name = t.table_name JOIN information_schema.columns c ON "
                           "c.table_schema = k.table_schema AND c.table_name = k.table_name AND "
                           "c.column_name = k.column_name WHERE t.table_schema = "
                           "current_schema() AND t.table_name = ?1 AND t.constraint_type = "
                           "'PRIMARY KEY'",
                {table.name}, &key)) {
            *error = target.lastError();
            return false;
        }
        for (int c = 0; c < columns.size(); ++c) {
            table.columns << columns.text(c, 0);
            if (columns.integer(c, 1))
                table.serialColumns << columns.text(c, 0);
        }
        // Paging by "key > last" needs one unique column. A table without a primary key gives 0
        // rows here and a composite key 2 or more; both are refused.
        if (key.size() != 1) {
            *error = QStringLiteral("table %1 has no key of one column").arg(table.name);
            return false;
        }
        table.key = key.text(0, 0);
        // The type names smallint, integer and bigint all contain "int"; text and character
        // varying do not.
        table.integerKey = key.text(0, 1).contains(QLatin1String("int"));
        tables->append(table);
    }
    return true;
}

// Reads by key rather than by offset: 450 rows come as pages of 200, 200 and 50, and the short
// page ends the loop. Both transactions must be open already, and a false return leaves them open
// for the caller to roll back.
bool copyTable(SqlConnection &source, SqlConnection &target, const Table &table, qint64 *copied,
    QString *error)
{
    QStringList columns;
    for (const QString &column : table.columns)
        columns << quoted(column);
    const QString list = columns.join(QStringLiteral(", "));
    // The order puts a page's greatest key in its last row, where the next page starts. Without
    // it, rows could be skipped or copied twice.
    const QString order
        = QStringLiteral(" ORDER BY %1 LIMIT %2").arg(quoted(table.key)).arg(BATCH_ROWS);
    const QString first = QStringLiteral("SELECT %1 FROM %2").arg(list, quoted(table.name)) + order;
    const QString next = QStringLiteral("SELECT %1 FROM %2 WHERE %3 > ?1")
                             .arg(list, quoted(table.name), quoted(table.key))
        + order;
    // One parameter for a whole batch: the rows as JSON objects, typed by the table's columns.
    const QString insert
        = QStringLiteral("INSERT INTO %1 (%2) SELECT %2 FROM json_populate_recordset(NULL::%1, ?1)")
              .arg(quoted(table.name), list);
    const int keyColumn = int(table.columns.indexOf(table.key));

    *copied = 0;
    SqlRows rows;
    // Null until a page has been read, which selects the query without a lower bound.
    QString last;
    bool more = true;
    while (more) {
        const bool read = last.isNull()
            ? run(source, first, {}, &rows)
            : run(
                source, next, {table.integerKey ? SqlArg(last.toLongLong()) : SqlArg(last)}, &rows);
        if (!read) {
            *error = QStringLiteral("reading %1: %2").arg(table.name, source.lastError());
            return false;
        }
        // Reached by an empty table, or when the row count is a multiple of BATCH_ROWS: 400 rows
        // need a third, empty read.
        if (rows.isEmpty())
            break;
        QJsonArray batch;
        for (int r = 0; r < rows.size(); ++r) {
            QJsonObject row;
            for (int c = 0; c < table.columns.size(); ++c) {
                // Values go as JSON strings and PostgreSQL converts them to the column types; NULL
                // goes as JSON null, so it stays distinct from an empty string. The key is the
                // bare column name, not the quoted one, because it is matched against the name
                // itself.
                row.insert(table.columns.at(c),
                    rows.isNull(r, c) ? QJsonValue(QJsonValue::Null) : QJsonValue(rows.text(r, c)));
            }
            batch.append(row);
        }
        if (!run(target, insert,
                {QString::fromUtf8(QJsonDocument(batch).toJson(QJsonDocument::Compact))})) {
            *error = QStringLiteral("writing %1: %2").arg(table.name, target.lastError());
            return false;
        }
        *copied += rows.size();
        last = rows.text(rows.size() - 1, keyColumn);
        more = rows.size() == BATCH_ROWS;
    }
    for (const QString &column : table.serialColumns) {
        // The rows brought their own ids, so the sequence has not moved. With false as last
        // argument the next id is exactly the value set: 42 after a greatest id of 41, and 1 for
        // an empty table.
        const QString sql = QStringLiteral("SELECT setval(pg_get_serial_sequence(?1, ?2), "
                                           "COALESCE((SELECT MAX(%1) FROM %2), 0) + 1, false)")
                                .arg(quoted(column), quoted(table.name));
        if (!run(target, sql, {quoted(table.name), column})) {
            *error = QStringLiteral("continuing the ids of %1: %2")
                         .arg(table.name, target.lastError());
            return false;
        }
    }
    return true;
}

} // namespace

namespace StoreCopy {

// Progress may be empty. It is called before the commit, so the rows it reports are only permanent
// once this returns true.
bool copy(const QString &source, const QString &target, const Progress &progress, QString *error)
{
    if (!SqlConnectionPool::isPostgresUri(target)) {
        *error = QStringLiteral("the copy goes into PostgreSQL: give a postgresql:// URI");
        return false;
    }
    if (!SqlConnectionPool::isPostgresUri(source)) {
        if (source.isEmpty() || source == QLatin1String(":memory:")) {
            *error = QStringLiteral("a store in memory holds nothing to copy");
            return false;
        }
        // Opening a missing file would make an empty store and copy nothing.
        if (!QFileInfo(source).isFile()) {
            *error = QStringLiteral("no store %1").arg(source);
            return false;
        }
    }
    QString why;
    // The source is opened first, so one that cannot be opened leaves the target untouched.
    const std::unique_ptr<SqlConnection> from = openStore(source, &why);
    if (!from) {
        *error = QStringLiteral("cannot open the store to copy: %1").arg(why);
        return false;
    }
    const std::unique_ptr<SqlConnection> to = openStore(target, &why);
    if (!to) {
        *error = QStringLiteral("cannot open the target: %1").arg(why);
        return false;
    }
    QVector<Table> tables;
    if (!readTables(*to, &tables, error))
        return false;

    // The message is fetched before the rollbacks run, so they cannot replace it. Returning false
    // lets the callers write "return fail(...)".
    const auto fail = [&](const QString &what) {
        *error = what;
        to->rollback();
        from->rollback();
        return false;
    };
    if (!to->begin())
        return fail(to->lastError());
    // A snapshot of the source: what a running provider commits meanwhile is not half in it.
    if (!from->run(from->isPostgres() ? "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"
                                      : "BEGIN DEFERRED"))
        return fail(from->lastError());
    // All tables are checked before the first row is written, inside the transaction that will do
    // the writing.
    for (const Table &table : qAsConst(tables)) {
        SqlRows rows;
        if (!run(
                *to, QStringLiteral("SELECT 1 FROM %1 LIMIT 1").arg(quoted(table.name)), {}, &rows))
            return fail(to->lastError());
        if (!rows.isEmpty()) {
            return fail(QStringLiteral("the target holds data already (table %1): copy into an "
                                       "empty database")
                            .arg(table.name));
        }
    }
    // Either kind of BEGIN takes its snapshot at the first read, which is copyTable's first
    // SELECT, so commits up to that moment are included.
    for (const Table &table : qAsConst(tables)) {
        qint64 copied = 0;
        if (!copyTable(*from, *to, table, &copied, error))
            return fail(*error);
        if (progress)
            progress(table.name, copied);
    }
    // Nothing was written to the source in this transaction, so a rollback is enough to end it.
    from->rollback();
    if (!to->commit())
        return fail(to->lastError());
    return true;
}

} // namespace StoreCopy
