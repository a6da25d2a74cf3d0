#include "providerschema.h"

#include "sqlconnection.h"

#include <iterator>

namespace ProviderSchema {

namespace {

// The first version is the schema of the files written before versions were kept: its
// statements leave such a file as it is.
const char *const SQLITE_V1 = R"sql(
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

// Faults move into the database so that every instance applies them; result counts per probe
// keep the pruning cheap.
const char *const SQLITE_V2 = R"sql(
CREATE INDEX results_by_probe_id ON results (probe, id);
CREATE TABLE result_counts (
    probe TEXT PRIMARY KEY,
    stored INTEGER NOT NULL,
    pruned INTEGER NOT NULL
);
INSERT INTO result_counts (probe, stored, pruned) SELECT probe, COUNT(*), 0 FROM results GROUP BY probe;
CREATE INDEX requests_open_by_probe ON requests (probe) WHERE closed_ms IS NULL;
CREATE TABLE faults (
    id INTEGER PRIMARY KEY,
    path_prefix TEXT NOT NULL,
    status INTEGER NOT NULL,
    delay_ms INTEGER NOT NULL,
    remaining INTEGER,
    hits INTEGER NOT NULL
);
)sql";

// The histories kept per request and per probe are bounded: indexes to find their oldest rows.
const char *const SQLITE_V3 = R"sql(
CREATE INDEX acknowledgements_by_request_id ON acknowledgements (request_id, id);
DROP INDEX IF EXISTS acknowledgements_by_request;
CREATE INDEX mappings_by_probe ON mappings (probe, id);
)sql";

// The same tables; requests carry an explicit row number where SQLite has its implicit one,
// under the same name, so that every statement is shared.
const char *const POSTGRES_V1 = R"sql(
CREATE TABLE requests (
    rowid BIGSERIAL NOT NULL,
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
    timestamp_ms BIGINT NOT NULL,
    date_start_ms BIGINT NOT NULL,
    date_end_ms BIGINT NOT NULL,
    created_ms BIGINT NOT NULL,
    cancelled_ms BIGINT,
    closed_ms BIGINT
);
CREATE INDEX requests_by_probe ON requests (probe, rowid);
CREATE TABLE acknowledgements (
    id BIGSERIAL PRIMARY KEY,
    request_id TEXT NOT NULL,
    probe TEXT NOT NULL,
    execution_state TEXT NOT NULL,
    received_ms BIGINT NOT NULL,
    remote_address TEXT
);
CREATE INDEX acknowledgements_by_request ON acknowledgements (request_id);
CREATE TABLE results (
    id BIGSERIAL PRIMARY KEY,
    type TEXT NOT NULL,
    probe TEXT NOT NULL,
    received_ms BIGINT NOT NULL,
    document TEXT NOT NULL
);
CREATE INDEX results_by_probe ON results (probe, type, id);
CREATE TABLE mappings (
    id BIGSERIAL PRIMARY KEY,
    probe TEXT NOT NULL,
    received_ms BIGINT NOT NULL,
    document TEXT NOT NULL
);
CREATE TABLE probes (
    code TEXT PRIMARY KEY,
    first_seen_ms BIGINT NOT NULL,
    last_contact_ms BIGINT NOT NULL,
    last_poll_ms BIGINT,
    last_mapping_ms BIGINT,
    last_result_ms BIGINT,
    remote_address TEXT,
    mapping TEXT
);
CREATE TABLE kill_switches (
    scope TEXT PRIMARY KEY,
    engaged_ms BIGINT NOT NULL
);
CREATE TABLE prequals (
    id TEXT PRIMARY KEY,
    probe TEXT NOT NULL,
    created_ms BIGINT NOT NULL
);
)sql";

const char *const POSTGRES_V2 = R"sql(
CREATE INDEX results_by_probe_id ON results (probe, id);
CREATE TABLE result_counts (
    probe TEXT PRIMARY KEY,
    stored BIGINT NOT NULL,
    pruned BIGINT NOT NULL
);
INSERT INTO result_counts (probe, stored, pruned) SELECT probe, COUNT(*), 0 FROM results GROUP BY probe;
CREATE INDEX requests_open_by_probe ON requests (probe, rowid) WHERE closed_ms IS NULL;
CREATE TABLE faults (
    id BIGSERIAL PRIMARY KEY,
    path_prefix TEXT NOT NULL,
    status INTEGER NOT NULL,
    delay_ms INTEGER NOT NULL,
    remaining INTEGER,
    hits INTEGER NOT NULL
);
)sql";

const char *const POSTGRES_V3 = SQLITE_V3;

// A probe that sends a result again (its upload timed out, yet the first one arrived) names the
// run: one result per probe and run. Older probes name none, and keep every result. The lost
// count is what probes reported they had to drop, summed per probe.
const char *const SQLITE_V4 = R"sql(
ALTER TABLE results ADD COLUMN run_code TEXT;
CREATE UNIQUE INDEX results_by_run ON results (probe, run_code) WHERE run_code IS NOT NULL;
ALTER TABLE result_counts ADD COLUMN lost INTEGER NOT NULL DEFAULT 0;
)sql";

const char *const POSTGRES_V4 = R"sql(
ALTER TABLE results ADD COLUMN run_code TEXT;
CREATE UNIQUE INDEX results_by_run ON results (probe, run_code) WHERE run_code IS NOT NULL;
ALTER TABLE result_counts ADD COLUMN lost BIGINT NOT NULL DEFAULT 0;
)sql";

// A summary per probe for the fleet view: the verdict's level and figures, the client version
// and the gateway's MAC, drawn from the probe's latest results after they arrive; a result
// only marks its probe (ProviderStore::refreshSummaries draws them, once for a battery's
// results rather than once for each). Probes stored before are marked, so that theirs are
// drawn after the upgrade.
#define SUMMARY_TABLES(BIG)                                                                        \
    "ALTER TABLE probes ADD COLUMN summary_stale INTEGER NOT NULL DEFAULT 0;"                      \
    "CREATE INDEX probes_stale ON probes (code) WHERE summary_stale = 1;"                          \
    "CREATE TABLE probe_summaries (probe TEXT PRIMARY KEY, level TEXT, client_version TEXT,"       \
    " gateway_mac TEXT, nat_timeout_s INTEGER, sip_alg_udp INTEGER, sip_alg_tcp INTEGER,"          \
    " mos_down INTEGER, mos_up INTEGER, loss INTEGER, jitter INTEGER, load_increase INTEGER,"      \
    " refused " BIG " NOT NULL DEFAULT 0);"                                                        \
    "UPDATE probes SET summary_stale = 1 WHERE code IN (SELECT probe FROM result_counts);"

const char *const SQLITE_V5 = SUMMARY_TABLES("INTEGER");
const char *const POSTGRES_V5 = SUMMARY_TABLES("BIGINT");

// A summary records how many results its probe had when it was drawn (stored and pruned): a
// probe with more is drawn again. Since this version an instance keeps the marks of the
// results it stored in memory and sweeps for summaries behind their count; summary_stale is
// no longer written (an instance of version 5 may still write it, as its upgrade rolls out).
// The summaries stored before have no count and are drawn again.
const char *const SQLITE_V6 = "ALTER TABLE probe_summaries ADD COLUMN revision INTEGER;";
const char *const POSTGRES_V6 = "ALTER TABLE probe_summaries ADD COLUMN revision BIGINT;";

struct Migration
{
    int version;
    const char *sqlite;
    const char *postgres;
};

const Migration MIGRATIONS[] = {
    {1, SQLITE_V1, POSTGRES_V1},
    {2, SQLITE_V2, POSTGRES_V2},
    {3, SQLITE_V3, POSTGRES_V3},
    {4, SQLITE_V4, POSTGRES_V4},
    {5, SQLITE_V5, POSTGRES_V5},
    {6, SQLITE_V6, POSTGRES_V6},
};

} // namespace

int version()
{
    return MIGRATIONS[std::size(MIGRATIONS) - 1].version;
}

bool migrate(SqlConnection &db, QString *error)
{
    const auto fail = [&](const QString &what) {
        *error = what.isEmpty() ? db.lastError() : what;
        db.rollback();
        return false;
    };
    if (!db.begin())
        return fail(QString());
    if (db.isPostgres() && !db.run("SELECT pg_advisory_xact_lock(72160520)"))
        return fail(QString());
    if (!db.runScript("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"))
        return fail(QString());
    SqlRows rows;
    if (!db.run("SELECT COALESCE(MAX(version), 0) FROM schema_version", {}, &rows))
        return fail(QString());
    const int current = int(rows.integer(0, 0));
    if (current > version()) {
        return fail(QStringLiteral("its schema version %1 is newer than this program's %2")
                        .arg(current)
                        .arg(version()));
    }
    for (const Migration &migration : MIGRATIONS) {
        if (migration.version <= current)
            continue;
        if (!db.runScript(db.isPostgres() ? migration.postgres : migration.sqlite)
            || !db.run("INSERT INTO schema_version (version) VALUES (?1)", {migration.version})) {
            return fail(QStringLiteral("upgrading to schema version %1: %2")
                            .arg(migration.version)
                            .arg(db.lastError()));
        }
    }
    if (!db.commit())
        return fail(QString());
    return true;
}

} // namespace ProviderSchema
