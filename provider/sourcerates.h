#pragma once

#include <QHash>
#include <QString>

#include <mutex>

// How often each source (a client address) may do one thing: a bucket per source that holds
// up to perHour tokens and refills at perHour an hour, so a source may spend an hour's worth
// at once and then one token every 3600 / perHour seconds. Kept in this instance only.
class SourceRates
{
public:
    // perHour 0: no limit.
    explicit SourceRates(int perHour = 0);
    void setPerHour(int perHour);
    int perHour() const { return m_perHour; }

    // Takes a token of the source's bucket; false when it is empty.
    bool take(const QString &source, qint64 nowMs);

private:
    struct Bucket
    {
        double tokens = 0;
        qint64 updatedMs = 0;
    };
    double refilled(const Bucket &bucket, qint64 nowMs) const;

    int m_perHour = 0;
    std::mutex m_mutex;
    QHash<QString, Bucket> m_buckets;
    qint64 m_sweptMs = 0;
};
