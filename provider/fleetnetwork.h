#pragma once

#include <QHash>
#include <QSet>
#include <QString>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// The network a probe's line belongs to: the registered domain of the reverse-DNS name of its
// public address ("dsl.example.net" for "p5b0c1d2e.dip0.dsl.example.net"), or the address's
// /24 (IPv4) or /48 (IPv6) when it has no name.
namespace FleetNetwork {

// Where Debian's publicsuffix package puts the list.
extern const char *const PUBLIC_SUFFIX_FILE;

// The public suffixes ("co.uk", "*.ck", "!www.ck"), read once from PUBLIC_SUFFIX_FILE. Without
// the file every name's last label is its suffix.
class PublicSuffixes
{
public:
    static const PublicSuffixes &shared();
    void load(const QString &path);
    // The suffix plus one label; the name itself when it has no label beyond its suffix.
    QString registeredDomain(const QString &name) const;

private:
    QSet<QString> m_rules;
    QSet<QString> m_wildcards; // "ck" for "*.ck"
    QSet<QString> m_exceptions; // "www.ck" for "!www.ck"
};

// "192.0.2.0/24" for 192.0.2.77, "2001:db8:1::/48" for an address in it; empty when the text is
// no address.
QString addressBlock(const QString &address);

// Reverse-DNS names of the probes' addresses, looked up once per address on threads of their
// own, so that no request waits for a resolver: a name is kept a day, "no name" an hour; each
// lookup is bounded by the resolver's time limit, which the threads set short.
class ReverseNames
{
public:
    explicit ReverseNames(int threads = 4);
    ~ReverseNames();
    ReverseNames(const ReverseNames &) = delete;
    ReverseNames &operator=(const ReverseNames &) = delete;

    // The name if known (empty: the address has none); nullopt while it is not known yet,
    // and then the address is queued for a lookup.
    std::optional<QString> name(const QString &address, qint64 nowMs);
    // The network the address belongs to, as the fleet view groups it.
    QString network(const QString &address, qint64 nowMs);

private:
    struct Entry
    {
        QString name;
        qint64 expiresMs = 0;
    };
    void resolve();

    std::mutex m_mutex;
    std::condition_variable m_wake;
    QHash<QString, Entry> m_known;
    QSet<QString> m_queued;
    std::deque<QString> m_queue;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace FleetNetwork
