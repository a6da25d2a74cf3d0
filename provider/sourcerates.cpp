/*
 * Limits each source with a token bucket that is refilled by calculation when used, not by a
 * timer. One mutex guards the limit and the buckets while a token is taken or the limit changes.
 */
#include "sourcerates.h"

#include <algorithm>

namespace {

constexpr qint64 HOUR_MS = 60 * 60 * 1000;

} // namespace

SourceRates::SourceRates(int perHour)
    : m_perHour(perHour)
{ }

void SourceRates::setPerHour(int perHour)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_perHour = perHour;
    // Without their buckets, all sources start full under the new limit.
    m_buckets.clear();
}

double SourceRates::refilled(const Bucket &bucket, qint64 nowMs) const
{
    // A clock that went back counts as no time passed, so it takes no tokens away.
    const qint64 elapsed = std::max<qint64>(0, nowMs - bucket.updatedMs);
    // At 60 an hour, 90000 ms add 1.5 tokens, capped at 60.
    return std::min<double>(m_perHour, bucket.tokens + double(elapsed) * m_perHour / HOUR_MS);
}

bool SourceRates::take(const QString &source, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_perHour <= 0)
        return true;
    // A full bucket is the same as none: once an hour those go, so that the sources of long
    // ago take no memory.
    if (nowMs - m_sweptMs >= HOUR_MS) {
        for (auto it = m_buckets.begin(); it != m_buckets.end();) {
            if (refilled(*it, nowMs) >= m_perHour)
                it = m_buckets.erase(it);
            else
                ++it;
        }
        m_sweptMs = nowMs;
    }
    const auto found = m_buckets.find(source);
    Bucket bucket = found == m_buckets.end() ? Bucket {double(m_perHour), nowMs} : *found;
    bucket.tokens = refilled(bucket, nowMs);
    bucket.updatedMs = nowMs;
    if (bucket.tokens < 1) {
        // The fraction is stored even on refusal, so frequent attempts still add up to a token.
        m_buckets.insert(source, bucket);
        return false;
    }
    bucket.tokens -= 1;
    m_buckets.insert(source, bucket);
    return true;
}
