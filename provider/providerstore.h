#pragma once

#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QVector>

#include <mutex>
#include <optional>

struct sqlite3;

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
};

struct PrequalReport
{
    QString id;
    QString probe;
    qint64 createdMs = 0;
};

enum class ProbeContact { Poll, Acknowledgement, Mapping, Result, Prequal };

// Everything pelm-provider keeps, in one SQLite connection. The HTTP server calls it from its
// worker threads, so every operation holds the one mutex for its whole duration; statements are
// prepared with bound parameters only.
class ProviderStore
{
public:
    ProviderStore() = default;
    ~ProviderStore();
    ProviderStore(const ProviderStore &) = delete;
    ProviderStore &operator=(const ProviderStore &) = delete;

    // path ":memory:" keeps nothing beyond the process.
    bool open(const QString &path, QString *error);

    enum class InsertOutcome { Inserted, DuplicateId, Failed };
    InsertOutcome insertRequest(const ProbeRequest &request);
    std::optional<ProbeRequest> request(const QString &id);
    // All requests of a probe, open and closed, in the order they were posted.
    QVector<ProbeRequest> requestsOf(const QString &probe);

    enum class AcknowledgeOutcome { Recorded, UnknownRequest, Failed };
    // Records the probe's execution state in the history and moves the request on: a single
    // run closes on ACKNOWLEDGED or ERROR, a cancelled request closes on any answer, a periodic
    // one only takes the state and stays until its window ends.
    AcknowledgeOutcome acknowledge(const QString &probe, const QString &id, const QString &state,
        const QString &remoteAddress, qint64 nowMs);
    QVector<Acknowledgement> acknowledgements(const QString &requestId);

    enum class CancelOutcome { Cancelled, UnknownRequest, AlreadyFinished, Failed };
    CancelOutcome cancel(const QString &id, qint64 nowMs);

    std::optional<qint64> storeResult(const QString &type, const QString &probe,
        const QJsonObject &document, const QString &remoteAddress, qint64 nowMs);
    QVector<StoredResult> results(const ResultFilter &filter);
    // The newest result of every type the probe reported, with the number of results per type.
    QVector<StoredResult> latestResultPerType(const QString &probe);

    bool storeMapping(const QString &probe, const QJsonObject &mapping,
        const QString &remoteAddress, qint64 nowMs);
    void recordContact(
        const QString &probe, ProbeContact contact, const QString &remoteAddress, qint64 nowMs);
    QVector<ProbeRecord> probes();
    std::optional<ProbeRecord> probe(const QString &code);

    // scope: "killall" or a system code.
    bool setKillSwitch(const QString &scope, bool engaged, qint64 nowMs);
    bool isKillSwitchEngaged(const QString &scope);
    QStringList engagedKillSwitches();

    std::optional<PrequalReport> createPrequal(
        const QString &probe, const QString &remoteAddress, qint64 nowMs);
    std::optional<PrequalReport> prequal(const QString &id);

private:
    bool execute(const char *sql);
    std::optional<ProbeRequest> requestLocked(const QString &id);
    // code empty: every probe.
    QVector<ProbeRecord> probesLocked(const QString &code);
    void recordContactLocked(
        const QString &probe, ProbeContact contact, const QString &remoteAddress, qint64 nowMs);

    std::mutex m_mutex;
    sqlite3 *m_db = nullptr;
};
