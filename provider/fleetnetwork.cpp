/*
 * Names the network an address belongs to: the registered domain of its reverse DNS name, or its
 * address block while no name is known. ReverseNames::network() answers at once from a cache and
 * queues unknown or expired addresses, which worker threads look up in the background, so a later
 * call may give a better answer. One mutex guards the cache, the queue and the stop flag, and is
 * released during a lookup. The suffix rules that cut a host name down to its domain are loaded
 * once and only read afterwards.
 */
#include "fleetnetwork.h"

#include <QDateTime>
#include <QFile>
#include <QStringList>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <sys/socket.h>

#include <cstring>

namespace FleetNetwork {

const char *const PUBLIC_SUFFIX_FILE = "/usr/share/publicsuffix/public_suffix_list.dat";

namespace {

// An address without a name is asked again after an hour instead of a day, since a failed or
// timed-out lookup is stored the same way as a missing name.
constexpr qint64 NAME_KEPT_MS = 24 * 3600 * 1000;
constexpr qint64 NO_NAME_KEPT_MS = 3600 * 1000;
// Beyond these the cache starts afresh and addresses wait for a later view: a flood of new
// addresses must not grow the process without bound.
constexpr int KNOWN_MAX = 500000;
constexpr std::size_t QUEUED_MAX = 20000;

} // namespace

const PublicSuffixes &PublicSuffixes::shared()
{
    // Loaded on first use and kept for the life of the process, so a changed list takes effect
    // after a restart. Being const afterwards, it can be read by several threads without a lock.
    static const PublicSuffixes suffixes = [] {
        PublicSuffixes s;
        s.load(QLatin1String(PUBLIC_SUFFIX_FILE));
        return s;
    }();
    return suffixes;
}

void PublicSuffixes::load(const QString &path)
{
    QFile file(path);
    // Without the list the sets stay empty, and registeredDomain() falls back to the last two
    // labels of a name.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1String("//")))
            continue;
        const QString rule = line.section(QLatin1Char(' '), 0, 0).toLower();
        if (rule.startsWith(QLatin1String("*.")))
            m_wildcards.insert(rule.mid(2));
        else if (rule.startsWith(QLatin1Char('!')))
            m_exceptions.insert(rule.mid(1));
        else
            m_rules.insert(rule);
    }
}

QString PublicSuffixes::registeredDomain(const QString &rawName) const
{
    QString name = rawName.toLower();
    if (name.endsWith(QLatin1Char('.')))
        name.chop(1);
    const QStringList labels = name.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    if (labels.isEmpty())
        return name;
    // The number of labels of the longest suffix a rule matches (one by default); the longest
    // candidate comes first, and an exception names the suffix without its own first label.
    int suffixLabels = 1;
    for (int start = 0; start < labels.size(); ++start) {
        const QString candidate = labels.mid(start).join(QLatin1Char('.'));
        const int count = labels.size() - start;
        if (m_exceptions.contains(candidate)) {
            suffixLabels = count - 1;
            break;
        }
        if (m_rules.contains(candidate)
            || (start + 1 < labels.size()
                && m_wildcards.contains(labels.mid(start + 1).join(QLatin1Char('.'))))) {
            suffixLabels = count;
            break;
        }
    }
    // A name that is no longer than its suffix has no label to add and is returned whole.
    // Otherwise one label more than the suffix is kept: "a.b.example.co.uk" with the rule "co.uk"
    // gives "example.co.uk".
    if (labels.size() <= suffixLabels)
        return labels.join(QLatin1Char('.'));
    return labels.mid(labels.size() - suffixLabels - 1).join(QLatin1Char('.'));
}

QString addressBlock(const QString &text)
{
    const QByteArray latin = text.toLatin1();
    char out[INET6_ADDRSTRLEN];
    in_addr v4 {};
    if (inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        // The address is held in network byte order, so the mask is converted to match before it
        // clears the last octet.
        v4.s_addr &= htonl(0xffffff00u);
        inet_ntop(AF_INET, &v4, out, sizeof out);
        return QString::fromLatin1(out) + QStringLiteral("/24");
    }
    in6_addr v6 {};
    if (inet_pton(AF_INET6, latin.constData(), &v6) != 1)
        return QString();
    // An IPv4 client seen through an IPv6 socket carries its address in the last four bytes.
    // Unpacking it puts the client in the same /24 as over plain IPv4.
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        v4.s_addr &= htonl(0xffffff00u);
        inet_ntop(AF_INET, &v4, out, sizeof out);
        return QString::fromLatin1(out) + QStringLiteral("/24");
    }
    // Keeps the first six bytes, 48 bits, and clears the other ten.
    std::memset(v6.s6_addr + 6, 0, 10);
    inet_ntop(AF_INET6, &v6, out, sizeof out);
    return QString::fromLatin1(out) + QStringLiteral("/48");
}

ReverseNames::ReverseNames(int threads)
{
    // The threads start working at once, which is sound here because all members are constructed
    // before the constructor's body runs.
    for (int i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { resolve(); });
}

ReverseNames::~ReverseNames()
{
    {
        // The flag is set under the mutex so that a worker which has just checked it, but does not
        // wait yet, cannot miss the wake-up. Addresses still queued are dropped.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    // A lookup under way ends within the resolver's short time limit.
    for (std::thread &thread : m_threads)
        thread.join();
}

// Does not wait for DNS. nullopt means no answer yet, an empty string that a lookup found no name.
std::optional<QString> ReverseNames::name(const QString &address, qint64 nowMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_known.constFind(address);
    if (found != m_known.constEnd() && found->expiresMs > nowMs)
        return found->name;
    // An address stays in m_queued until its answer is stored, so repeated calls during a lookup
    // do not queue it twice. When the queue is full it is skipped, and a later call tries again.
    if (!m_queued.contains(address) && m_queue.size() < QUEUED_MAX) {
        m_queued.insert(address);
        m_queue.push_back(address);
        m_wake.notify_one();
    }
    // An expired name still serves until the new answer is in.
    if (found != m_known.constEnd())
        return found->name;
    return std::nullopt;
}

QString ReverseNames::network(const QString &address, qint64 nowMs)
{
    if (address.isEmpty())
        return QStringLiteral("unknown");
    const std::optional<QString> found = name(address, nowMs);
    if (found && !found->isEmpty())
        return PublicSuffixes::shared().registeredDomain(*found);
    const QString block = addressBlock(address);
    return block.isEmpty() ? QStringLiteral("unknown") : block;
}

void ReverseNames::resolve()
{
    // Each thread has a resolver state of its own: one try of two seconds per server, so that a
    // silent server holds a lookup for seconds, not for the default half minute.
    res_init();
    _res.retrans = 2;
    _res.retry = 1;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true) {
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        if (m_stopping)
            return;
        const QString address = m_queue.front();
        m_queue.pop_front();
        // Released for the lookup, which can take seconds; otherwise each call of name() would
        // wait for it.
        lock.unlock();
        QString found;
        sockaddr_storage storage {};
        socklen_t length = 0;
        const QByteArray text = address.toLatin1();
        auto *v4 = reinterpret_cast<sockaddr_in *>(&storage);
        auto *v6 = reinterpret_cast<sockaddr_in6 *>(&storage);
        if (inet_pton(AF_INET, text.constData(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            length = sizeof *v4;
        } else if (inet_pton(AF_INET6, text.constData(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            length = sizeof *v6;
        }
        char host[NI_MAXHOST];
        // A name is required: without that flag the numeric address would come back as text and be
        // cut up like a domain. Text that is no address leaves the length at 0 and is stored as
        // having no name.
        if (length > 0
            && getnameinfo(reinterpret_cast<sockaddr *>(&storage), length, host, sizeof host,
                   nullptr, 0, NI_NAMEREQD)
                == 0) {
            found = QString::fromLatin1(host);
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        lock.lock();
        if (m_known.size() >= KNOWN_MAX)
            m_known.clear();
        m_known.insert(address, {found, now + (found.isEmpty() ? NO_NAME_KEPT_MS : NAME_KEPT_MS)});
        m_queued.remove(address);
    }
}

} // namespace FleetNetwork
