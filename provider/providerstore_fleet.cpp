// The store's fleet summaries: marking probes whose summaries are stale, drawing them again
// from the probes' latest results, and reading them for the fleet view.
#include "providerstore.h"

#include "sqlconnection.h"

#include "catalogue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringView>

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

namespace {

// Stale summaries are drawn again this often, this many at a time; a fleet view draws at most
// FLEET_REFRESH_MAX itself before it reads.
constexpr int SUMMARY_REFRESH_MS = 1000;
constexpr int SUMMARY_REFRESH_BATCH = 500;
// A probe's summary is drawn once its results have paused this long, or once its oldest
// undrawn one has waited the longer time: a battery's results then cost a few drawings, not
// one each (each reads and evaluates all of the probe's latest documents).
constexpr qint64 SUMMARY_SETTLE_MS = 10 * 1000;
constexpr qint64 SUMMARY_WAIT_MAX_MS = 60 * 1000;
// How often the summaries are compared with their probes' counts, for the marks an instance
// that stopped took with it.
constexpr int SUMMARY_SWEEP_MS = 5 * 60 * 1000;
constexpr int FLEET_REFRESH_MAX = 5000;

qint64 steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A summary's level, refused count and figures as one text, fields split by commas and empty
// for NULL (as both databases' format() prints it): the fleet view reads every summary, and
// each value a statement returns is an allocation of the connection's, so one for all of
// them instead of ten.
#define PACKED_SUMMARY                                                                             \
    "format('%s,%s,%s,%s,%s,%s,%s,%s,%s,%s', level, refused, nat_timeout_s, sip_alg_udp,"          \
    " sip_alg_tcp, mos_down, mos_up, loss, jitter, load_increase)"

// A whole number as the databases print one; nullopt for an empty field.
std::optional<qint64> packedInteger(QStringView field)
{
    if (field.isEmpty())
        return std::nullopt;
    const bool negative = field.front() == QLatin1Char('-');
    qint64 value = 0;
    for (const QChar c : field.mid(negative ? 1 : 0)) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return std::nullopt;
        value = value * 10 + (c.unicode() - '0');
    }
    return negative ? -value : value;
}

// The probe's level, refused count and figures from the text PACKED_SUMMARY makes.
void readPackedSummary(QStringView packed, Fleet::Probe &probe)
{
    // Shared, so that a hundred thousand summaries do not each hold a copy of their level.
    static const QString LEVELS[] = {QStringLiteral("good"), QStringLiteral("warning"),
        QStringLiteral("bad"), QStringLiteral("unknown")};
    QStringView fields[10];
    int count = 0;
    for (int start = 0; count < 10;) {
        const int comma = int(packed.indexOf(QLatin1Char(','), start));
        fields[count++] = packed.mid(start, comma < 0 ? -1 : comma - start);
        if (comma < 0)
            break;
        start = comma + 1;
    }
    Fleet::Figures &f = probe.figures;
    if (!fields[0].isEmpty()) {
        const auto known = std::find(std::begin(LEVELS), std::end(LEVELS), fields[0]);
        f.level = known != std::end(LEVELS) ? *known : fields[0].toString();
    }
    probe.refused = packedInteger(fields[1]).value_or(0);
    const auto integer = [&fields](int i) -> std::optional<int> {
        const std::optional<qint64> value = packedInteger(fields[i]);
        return value ? std::optional<int>(int(*value)) : std::nullopt;
    };
    const auto flag = [&fields](int i) -> std::optional<bool> {
        const std::optional<qint64> value = packedInteger(fields[i]);
        return value ? std::optional<bool>(*value != 0) : std::nullopt;
    };
    f.natTimeoutS = integer(2);
    f.sipAlgUdp = flag(3);
    f.sipAlgTcp = flag(4);
    f.mosDownCenti = integer(5);
    f.mosUpCenti = integer(6);
    f.lossCenti = integer(7);
    f.jitterCenti = integer(8);
    f.loadIncreaseDeci = integer(9);
}

// Where each probe is among the fleet's rows, by code, for the summaries' rows to find theirs:
// open addressing over the rows' own codes, so that a hundred thousand probes cost no
// allocation each.
class CodeIndex
{
public:
    explicit CodeIndex(const std::vector<Fleet::Probe> &probes)
        : m_probes(probes)
    {
        while (m_mask + 1 < 2 * probes.size())
            m_mask = m_mask * 2 + 1;
        m_slots.fill(-1, int(m_mask + 1));
        for (int i = 0; i < int(probes.size()); ++i) {
            uint slot = qHash(probes[std::size_t(i)].code) & m_mask;
            while (m_slots.at(int(slot)) >= 0)
                slot = (slot + 1) & m_mask;
            m_slots[int(slot)] = i;
        }
    }
    // The row of the probe with this code; -1 for none.
    int find(const QString &code) const
    {
        for (uint slot = qHash(code) & m_mask;; slot = (slot + 1) & m_mask) {
            const int i = m_slots.at(int(slot));
            if (i < 0 || m_probes[std::size_t(i)].code == code)
                return i;
        }
    }

private:
    const std::vector<Fleet::Probe> &m_probes;
    uint m_mask = 15;
    QVector<int> m_slots;
};

} // namespace

void ProviderStore::drawSummaries()
{
    pthread_setname_np(pthread_self(), "pelm-summaries");
    std::unique_lock<std::mutex> lock(m_refreshMutex);
    auto lastSweep = std::chrono::steady_clock::now();
    while (!m_stopping) {
        // Without marks it sleeps until one comes or the next sweep is due: an idle
        // instance does not wake every second.
        if (pendingSummaries() == 0) {
            m_refreshWake.wait_until(lock, lastSweep + std::chrono::milliseconds(SUMMARY_SWEEP_MS),
                [this] { return m_stopping || m_marked; });
        }
        m_marked = false;
        m_refreshWake.wait_for(
            lock, std::chrono::milliseconds(SUMMARY_REFRESH_MS), [this] { return m_stopping; });
        if (m_stopping)
            return;
        lock.unlock();
        const auto now = std::chrono::steady_clock::now();
        if (now - lastSweep >= std::chrono::milliseconds(SUMMARY_SWEEP_MS)) {
            sweepSummaries();
            lastSweep = now;
        }
        while (refreshSummaries(SUMMARY_REFRESH_BATCH, true) == SUMMARY_REFRESH_BATCH) { }
        lock.lock();
    }
}

void ProviderStore::markStale(const QStringList &probes, bool due)
{
    const qint64 atMs = due ? 0 : steadyMs();
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(m_staleMutex);
        first = m_stale.empty();
        for (const QString &probe : probes) {
            const auto [mark, added] = m_stale.try_emplace(probe, Mark {atMs, atMs});
            if (!added) {
                mark->second.firstMs = std::min(mark->second.firstMs, atMs);
                mark->second.lastMs = std::max(mark->second.lastMs, atMs);
            }
        }
    }
    // The thread sleeps while there are none.
    if (first && !probes.isEmpty()) {
        std::lock_guard<std::mutex> lock(m_refreshMutex);
        m_marked = true;
        m_refreshWake.notify_all();
    }
}

int ProviderStore::pendingSummaries()
{
    std::lock_guard<std::mutex> lock(m_staleMutex);
    return int(m_stale.size());
}

std::optional<int> ProviderStore::sweepSummaries()
{
    SqlRows rows;
    {
        SqlConnectionPool::Lease db = m_pool->acquireReader();
        if (!db)
            return ++m_errors, std::nullopt;
        if (!db->run("SELECT c.probe FROM result_counts c"
                     " LEFT JOIN probe_summaries s ON s.probe = c.probe WHERE c.probe <> ''"
                     " AND (s.revision IS NULL OR s.revision <> c.stored + c.pruned)",
                {}, &rows)) {
            return failed(*db), std::nullopt;
        }
    }
    QStringList probes;
    for (int i = 0; i < rows.size(); ++i)
        probes.append(rows.text(i, 0));
    markStale(probes, true);
    return int(probes.size());
}

int ProviderStore::refreshSummaries(int limit, bool settledOnly)
{
    // Take the marks, read, evaluate without a connection, write: the verdict's work holds no
    // lock of the store. A result stored after the marks were taken marks its probe again, so
    // that what this read missed is drawn the next time. The revision is the count of the
    // probe's results ever stored, read with them.
    QStringList batch;
    std::vector<Mark> taken;
    {
        const qint64 now = steadyMs();
        std::lock_guard<std::mutex> lock(m_staleMutex);
        for (auto mark = m_stale.begin(); mark != m_stale.end() && batch.size() < limit;) {
            if (settledOnly && mark->second.lastMs > now - SUMMARY_SETTLE_MS
                && mark->second.firstMs > now - SUMMARY_WAIT_MAX_MS) {
                ++mark;
                continue;
            }
            batch.append(mark->first);
            taken.push_back(mark->second);
            mark = m_stale.erase(mark);
        }
    }
    if (batch.isEmpty())
        return 0;
    // What could not be drawn is marked again as it was.
    const auto giveBack = [&] {
        std::lock_guard<std::mutex> lock(m_staleMutex);
        for (int i = 0; i < batch.size(); ++i) {
            const auto [mark, added] = m_stale.try_emplace(batch.at(i), taken[std::size_t(i)]);
            if (!added)
                mark->second.firstMs
                    = std::min(mark->second.firstMs, taken[std::size_t(i)].firstMs);
        }
    };
    const QByteArray codes
        = QJsonDocument(QJsonArray::fromStringList(batch)).toJson(QJsonDocument::Compact);
    // The newest result of each type of each probe, by the index of a probe's results by
    // type: a few rows per probe, whatever its history.
    const QString query
        = QStringLiteral(
            "WITH batch (code) AS (%1)"
            " SELECT b.code, COALESCE(c.stored + c.pruned, 0), r.id, r.type, r.document"
            " FROM batch b LEFT JOIN result_counts c ON c.probe = b.code"
            " LEFT JOIN (SELECT probe, MAX(id) AS id FROM results WHERE probe IN"
            " (SELECT code FROM batch) GROUP BY probe, type) newest ON newest.probe = b.code"
            " LEFT JOIN results r ON r.id = newest.id ORDER BY b.code")
              .arg(m_pool->isPostgres()
                      ? QLatin1String("SELECT json_array_elements_text(CAST(?1 AS json))")
                      : QLatin1String("SELECT value FROM json_each(?1)"));
    SqlRows rows;
    {
        SqlConnectionPool::Lease db = m_pool->acquireReader();
        if (!db)
            return giveBack(), ++m_errors, 0;
        if (!db->run(query.toUtf8().constData(), {codes}, &rows))
            return giveBack(), failed(*db), 0;
    }
    const QString netinfo = Catalogue::resultType(QLatin1String(Catalogue::TST_NETINFO));
    struct Refreshed
    {
        QString probe;
        qint64 revision;
        QString clientVersion;
        QString gatewayMac;
        Fleet::Figures figures;
    };
    std::vector<Refreshed> refreshed;
    for (int i = 0; i < rows.size();) {
        Refreshed r {rows.text(i, 0), rows.integer(i, 1), QString(), QString(), {}};
        QJsonObject latest;
        qint64 newest = -1;
        for (; i < rows.size() && rows.text(i, 0) == r.probe; ++i) {
            if (rows.isNull(i, 2))
                continue;
            const QString type = rows.text(i, 3);
            const QJsonObject document = QJsonDocument::fromJson(rows.bytes(i, 4)).object();
            if (Fleet::feedsVerdict(type))
                latest.insert(type, document);
            // The latest network information decides: without a MAC the vendor is unknown.
            if (type == netinfo)
                r.gatewayMac
                    = document.value(QStringLiteral("gateway_mac")).toString(QStringLiteral(""));
            const QJsonValue version = document.value(QStringLiteral("client_version"));
            if (rows.integer(i, 2) > newest && version.isString()) {
                newest = rows.integer(i, 2);
                r.clientVersion = version.toString();
            }
        }
        r.figures = Fleet::evaluate(latest);
        refreshed.push_back(r);
    }
    if (refreshed.empty())
        return 0;
    // All of them in one statement, the rows as one JSON parameter: on PostgreSQL one round
    // trip instead of one for each.
    QJsonArray values;
    const auto optional = [](const auto &value) {
        return value ? QJsonValue(qint64(*value)) : QJsonValue(QJsonValue::Null);
    };
    for (const Refreshed &r : refreshed) {
        const Fleet::Figures &f = r.figures;
        values.append(QJsonObject {{QStringLiteral("probe"), r.probe},
            {QStringLiteral("level"), f.level}, {QStringLiteral("client_version"), r.clientVersion},
            {QStringLiteral("gateway_mac"), r.gatewayMac},
            {QStringLiteral("nat_timeout_s"), optional(f.natTimeoutS)},
            {QStringLiteral("sip_alg_udp"), optional(f.sipAlgUdp)},
            {QStringLiteral("sip_alg_tcp"), optional(f.sipAlgTcp)},
            {QStringLiteral("mos_down"), optional(f.mosDownCenti)},
            {QStringLiteral("mos_up"), optional(f.mosUpCenti)},
            {QStringLiteral("loss"), optional(f.lossCenti)},
            {QStringLiteral("jitter"), optional(f.jitterCenti)},
            {QStringLiteral("load_increase"), optional(f.loadIncreaseDeci)},
            {QStringLiteral("revision"), r.revision}});
    }
#define SUMMARY_COLUMNS                                                                            \
    "probe, level, client_version, gateway_mac, nat_timeout_s, sip_alg_udp, sip_alg_tcp,"          \
    " mos_down, mos_up, loss, jitter, load_increase, revision"
#define SUMMARY_UPSERT                                                                                                                                       \
    " ON CONFLICT (probe) DO UPDATE SET revision = EXCLUDED.revision, level = EXCLUDED.level,"                                                               \
    " client_version = EXCLUDED.client_version, gateway_mac = EXCLUDED.gateway_mac,"                                                                         \
    " nat_timeout_s = EXCLUDED.nat_timeout_s, sip_alg_udp = EXCLUDED.sip_alg_udp,"                                                                           \
    " sip_alg_tcp = EXCLUDED.sip_alg_tcp, mos_down = EXCLUDED.mos_down, mos_up = EXCLUDED.mos_up,"                                                           \
    " loss = EXCLUDED.loss, jitter = EXCLUDED.jitter, load_increase = EXCLUDED.load_increase" /* Another                                                     \
                                                                                                 instance may have drawn it from newer results meanwhile. */ \
    " WHERE probe_summaries.revision IS NULL OR probe_summaries.revision <= EXCLUDED.revision"
    const char *const upsert = m_pool->isPostgres()
        ? "INSERT INTO probe_summaries (" SUMMARY_COLUMNS ") SELECT " SUMMARY_COLUMNS
          " FROM json_to_recordset(CAST(?1 AS json)) AS x (probe TEXT, level TEXT,"
          " client_version TEXT, gateway_mac TEXT, nat_timeout_s INTEGER, sip_alg_udp INTEGER,"
          " sip_alg_tcp INTEGER, mos_down INTEGER, mos_up INTEGER, loss INTEGER, jitter INTEGER,"
          " load_increase INTEGER, revision BIGINT)" SUMMARY_UPSERT
        // SQLite reads an upsert after a SELECT only with a WHERE of its own.
        : "INSERT INTO probe_summaries (" SUMMARY_COLUMNS ") SELECT"
          " json_extract(value, '$.probe'), json_extract(value, '$.level'),"
          " json_extract(value, '$.client_version'), json_extract(value, '$.gateway_mac'),"
          " json_extract(value, '$.nat_timeout_s'), json_extract(value, '$.sip_alg_udp'),"
          " json_extract(value, '$.sip_alg_tcp'), json_extract(value, '$.mos_down'),"
          " json_extract(value, '$.mos_up'), json_extract(value, '$.loss'),"
          " json_extract(value, '$.jitter'), json_extract(value, '$.load_increase'),"
          " json_extract(value, '$.revision') FROM json_each(?1) WHERE true" SUMMARY_UPSERT;
#undef SUMMARY_COLUMNS
#undef SUMMARY_UPSERT
    const QByteArray rowsText = QJsonDocument(values).toJson(QJsonDocument::Compact);
    QString error;
    const bool ok
        = m_pool->transact([&](SqlConnection &db) { return db.run(upsert, {rowsText}); }, &error);
    if (!ok)
        return giveBack(), failed(error), 0;
    return int(refreshed.size());
}

void ProviderStore::countRefusedResult(const QString &probe)
{
    // A code the store has not seen gets no row: refusals must not fill a full store.
    if (probe.isEmpty() || !knowsProbe(probe).value_or(false))
        return;
    SqlConnectionPool::Lease db = m_pool->acquire();
    if (!db) {
        ++m_errors;
        return;
    }
    if (!db->run("INSERT INTO probe_summaries (probe, refused) VALUES (?1, 1) ON CONFLICT (probe)"
                 " DO UPDATE SET refused = probe_summaries.refused + 1",
            {probe})) {
        failed(*db);
    }
}

std::optional<QVector<Fleet::Probe>> ProviderStore::fleetProbes(qint64 sinceMs)
{
    // What came in since the last refresh, within a bound: a backlog (after an upgrade) is the
    // refresher's.
    for (int done = 0; done < FLEET_REFRESH_MAX;) {
        const int refreshed = refreshSummaries(SUMMARY_REFRESH_BATCH);
        done += refreshed;
        if (refreshed < SUMMARY_REFRESH_BATCH)
            break;
    }
    // Each table is read straight through and joined here: joined in SQL, every probe costs
    // SQLite a lookup by code in each of the other tables, random descents whose pages mostly
    // come from reads of the file, several times the cost of the three scans. The reads go
    // beside the requests (on SQLite, on the connection of its own for such reads).
    const auto read = [this](const char *sql, std::initializer_list<SqlArg> args, SqlRows &rows) {
        SqlConnectionPool::Lease db = m_pool->acquireReader();
        if (!db)
            return ++m_errors, false;
        if (!db->run(sql, args, &rows))
            return failed(*db), false;
        return true;
    };
    SqlRows rows;
    if (!read("SELECT code, last_contact_ms, last_result_ms, remote_address FROM probes"
              " WHERE last_contact_ms >= ?1",
            {sinceMs}, rows)) {
        return std::nullopt;
    }
    std::vector<Fleet::Probe> probes(std::size_t(rows.size()));
    for (int i = 0; i < rows.size(); ++i) {
        Fleet::Probe &p = probes[std::size_t(i)];
        p.code = rows.text(i, 0);
        p.lastContactMs = rows.integer(i, 1);
        p.lastResultMs = rows.time(i, 2);
        p.remoteAddress = rows.text(i, 3);
    }
    const CodeIndex byCode(probes);
    if (!read("SELECT probe, client_version, gateway_mac, " PACKED_SUMMARY " FROM probe_summaries",
            {}, rows)) {
        return std::nullopt;
    }
    for (int i = 0; i < rows.size(); ++i) {
        const int found = byCode.find(rows.text(i, 0));
        if (found < 0)
            continue;
        Fleet::Probe &p = probes[std::size_t(found)];
        p.clientVersion = rows.text(i, 1);
        p.gatewayMac = rows.text(i, 2);
        readPackedSummary(rows.text(i, 3), p);
    }
    // Few probes lose results: only theirs come back.
    if (!read("SELECT probe, lost FROM result_counts WHERE lost > 0", {}, rows))
        return std::nullopt;
    for (int i = 0; i < rows.size(); ++i) {
        const int found = byCode.find(rows.text(i, 0));
        if (found >= 0)
            probes[std::size_t(found)].lost = rows.integer(i, 1);
    }
    return QVector<Fleet::Probe>(
        std::make_move_iterator(probes.begin()), std::make_move_iterator(probes.end()));
}
