/*
 * Runs one DNS test: an A lookup at each distinct nameserver of the machine, an SRV lookup, or
 * both. testDNS() sets the results to TIMEOUT, starts the lookups and then a timer; a finished
 * lookup replaces the status of its result. The run ends when no requested result is left at
 * TIMEOUT or when the timer fires. Both ways lead to handleDNSTestFinished(), which turns the
 * results into JSON and reports them through testFinished().
 */
#include "dns.h"

#include "runfailure.h"

#include <QDebug>
#include <QJsonArray>
#include <QTimer>

#include <memory>

#include <netinet/in.h>
#include <arpa/nameser.h>
#include <resolv.h>

namespace {

// Also the mark of a lookup still open: isDNSTestFinished() waits while a result has it, and
// writeJson() takes it to mean that no answer came.
const QString STATUS_TIMEOUT = QStringLiteral("TIMEOUT");
const QString STATUS_SUCCESS = QStringLiteral("SUCCESS");
const QString STATUS_FAILED = QStringLiteral("FAILED");

} // namespace

// An empty object selects both default names; any other selects at most one lookup. A name with
// request type "A" sets only m_aName, for instance. Without a name, or with another type (the
// comparison is case-sensitive), neither is set here, and testDNS() refuses to start when both are
// empty.
DNSTestParameters::DNSTestParameters(
    const QJsonObject &parameters, const QString &defaultAName, const QString &defaultSRVName)
{
    if (parameters.isEmpty()) {
        m_aName = defaultAName;
        m_srvName = defaultSRVName;
        return;
    }
    const QString name = parameters.value(QStringLiteral("name")).toString();
    if (name.isEmpty())
        return;
    const QString requestType = parameters.value(QStringLiteral("request_type")).toString();
    if (requestType == QLatin1String("SRV"))
        m_srvName = name;
    else if (requestType == QLatin1String("A"))
        m_aName = name;
}

DNS::DNS(QUuid testCode, const DNSTestParameters &parameters, QObject *parent, int timeLimitMs,
    ResolverSource resolverSource)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_aName(parameters.aName())
    , m_srvName(parameters.srvName())
    , m_timer(new QTimer(this))
    , m_resolverSource(std::move(resolverSource))
{
    m_timer->setObjectName(QStringLiteral("dnsTimeLimit"));
    m_timer->setSingleShot(true);
    // Qt's default coarse timer may be off by 5 percent, which would shift the time limit.
    m_timer->setTimerType(Qt::PreciseTimer);
    m_timer->setInterval(timeLimitMs);
    // The time limit ends the run in the same way as the last answer does; lookups still open are
    // reported as TIMEOUT.
    connect(m_timer, &QTimer::timeout, this, &DNS::handleDNSTestFinished);
}

#if defined(Q_OS_MACOS)

DNSResolverConfiguration DNS::systemResolverConfiguration()
{
    DNSResolverConfiguration configuration;
    // A state of its own leaves the process-wide resolver state alone, and make_unique zeroes it
    // before res_ninit() fills it in.
    auto state = std::make_unique<struct __res_state>();
    if (res_ninit(state.get()) != 0) {
        configuration.error = state->res_h_errno;
        return configuration;
    }
    configuration.initialised = true;
    union res_sockaddr_union servers[MAXNS];
    const int count = res_getservers(state.get(), servers, MAXNS);
    for (int i = 0; i < count; ++i) {
        const sockaddr *address = reinterpret_cast<const sockaddr *>(&servers[i]);
        // Each slot is a union, so the family tells which kind of address it holds. Slots of
        // another family are skipped.
        if (address->sa_family == AF_INET || address->sa_family == AF_INET6)
            configuration.nameservers.append(QHostAddress(address));
    }
    res_ndestroy(state.get());
    return configuration;
}

#elif defined(Q_OS_LINUX)

DNSResolverConfiguration DNS::systemResolverConfiguration()
{
    DNSResolverConfiguration configuration;
    auto state = std::make_unique<struct __res_state>();
    if (res_ninit(state.get()) != 0) {
        configuration.error = state->res_h_errno;
        res_nclose(state.get());
        return configuration;
    }
    configuration.initialised = true;
    // glibc keeps an IPv6 nameserver in the extension list, at the index it has in the
    // configuration, and leaves the family of that slot of the IPv4 list at 0.
    for (int i = 0; i < state->nscount && i < MAXNS; ++i) {
        // With an IPv4 nameserver followed by an IPv6 one, slot 0 has no extension entry and is
        // read from nsaddr_list, while slot 1 comes from the extension list. One loop over both
        // keeps the configured order.
        const sockaddr_in6 *ipv6 = state->_u._ext.nsaddrs[i];
        if (ipv6 && ipv6->sin6_family == AF_INET6) {
            configuration.nameservers.append(
                QHostAddress(reinterpret_cast<const sockaddr *>(ipv6)));
        } else if (state->nsaddr_list[i].sin_family == AF_INET) {
            configuration.nameservers.append(
                QHostAddress(reinterpret_cast<const sockaddr *>(&state->nsaddr_list[i])));
        }
    }
    res_nclose(state.get());
    return configuration;
}

#else
#error "DNS: no resolver configuration for this platform"
#endif

// Returns true only when the run has started. After false the outcome still arrives through
// testFinished(), so a caller has to wait for the signal in either case.
bool DNS::testDNS()
{
    if (m_aName.isEmpty() && m_srvName.isEmpty()) {
        qDebug("Error: wrong DNS test parameters");
        // Queued, so that testFinished() is not emitted before this method has returned. The call
        // goes by name, so the handler must remain a slot or invokable.
        QMetaObject::invokeMethod(this, "handleDNSTestNotStarted", Qt::QueuedConnection);
        return false;
    }

    const DNSResolverConfiguration configuration
        = m_resolverSource ? m_resolverSource() : systemResolverConfiguration();
    if (!configuration.initialised) {
        qDebug("Error: res_ninit() failed with %d\n", configuration.error);
        // Without a resolver the requested lookups end as they would with no nameserver, and
        // the run reports exactly that, so that its request does not stay running.
        if (!m_srvName.isEmpty()) {
            // Its lookup stays null, so writeJson() does not count it as asked. The A side needs
            // no entry, since an empty m_aResults already gives FAILED.
            m_srvResult = QSharedPointer<DNSSRVQueryResult>::create();
            m_srvResult->status = STATUS_FAILED;
        }
        QMetaObject::invokeMethod(this, "handleDNSTestFinished", Qt::QueuedConnection);
        return false;
    }

    // Asked once per nameserver; the configuration's order is kept so that the result lists
    // the nameservers as the machine does.
    QList<QHostAddress> nameservers;
    // A configuration of A, B, A becomes A, B: the first occurrence decides the place.
    for (const QHostAddress &nameserver : configuration.nameservers) {
        if (!nameservers.contains(nameserver))
            nameservers.append(nameserver);
    }

    if (!m_srvName.isEmpty()) {
        m_srvResult = QSharedPointer<DNSSRVQueryResult>::create();
        m_srvResult->status = STATUS_TIMEOUT;
        m_srvResult->lookup = QSharedPointer<QDnsLookup>::create(QDnsLookup::SRV, m_srvName);
        // Without a nameserver set here QDnsLookup uses the system's configuration, so there is
        // one SRV query however many nameservers are listed.
        if (!configuration.srvNameserver.isNull())
            m_srvResult->lookup->setNameserver(configuration.srvNameserver);
        connect(m_srvResult->lookup.data(), &QDnsLookup::finished, this,
            &DNS::handleSRVDnsLookupFinished);
        m_srvResult->lookup->lookup();
    }

    if (!m_aName.isEmpty()) {
        for (const QHostAddress &nameserver : qAsConst(nameservers)) {
            auto result = QSharedPointer<DNSAQueryResult>::create();
            result->nameserver = nameserver;
            result->status = STATUS_TIMEOUT;
            result->lookup = QSharedPointer<QDnsLookup>::create(QDnsLookup::A, m_aName, nameserver);
            // Added before the lookup starts, because handleADnsLookupFinished() finds the result
            // by searching this list.
            m_aResults.append(result);
            connect(
                result->lookup.data(), &QDnsLookup::finished, this, &DNS::handleADnsLookupFinished);
            result->lookup->lookup();
        }
    }

    // If only an A name is given and there are no nameservers, no lookup will ever finish, and
    // this timer is what ends the run.
    m_timer->start();
    return true;
}

void DNS::kill()
{
    // Nothing is aborted or emitted below when deliverPendingReport() returns true or endRun()
    // refuses.
    if (deliverPendingReport() || !endRun())
        return;
    m_timer->stop();
    if (m_srvResult)
        abortLookup(m_srvResult->lookup);
    for (const auto &result : qAsConst(m_aResults))
        abortLookup(result->lookup);
    emit testFinished(m_testCode, QJsonObject(), false);
}

void DNS::abortLookup(const QSharedPointer<QDnsLookup> &lookup)
{
    if (!lookup)
        return;
    // An aborted lookup reports itself finished at once; that is no result of this run.
    lookup->disconnect(this);
    lookup->abort();
}

QUuid DNS::testCode() const
{
    return m_testCode;
}

void DNS::handleSRVDnsLookupFinished()
{
    if (!m_srvResult || !m_srvResult->lookup)
        return;
    const QDnsLookup *lookup = m_srvResult->lookup.data();
    // Success and error alike replace TIMEOUT, and that is how isDNSTestFinished() sees that this
    // lookup is done.
    m_srvResult->status
        = lookup->error() == QDnsLookup::NoError ? STATUS_SUCCESS : lookup->errorString();
    m_srvResult->records = lookup->serviceRecords();
    if (isDNSTestFinished())
        handleDNSTestFinished();
}

void DNS::handleADnsLookupFinished()
{
    // All A lookups share this slot, so the sender tells which nameserver's result to fill in.
    // Called directly, without a signal, it does nothing.
    const auto *lookup = qobject_cast<QDnsLookup *>(sender());
    if (!lookup)
        return;
    for (const auto &result : qAsConst(m_aResults)) {
        if (result->lookup.data() != lookup)
            continue;
        result->status
            = lookup->error() == QDnsLookup::NoError ? STATUS_SUCCESS : lookup->errorString();
        result->records = lookup->hostAddressRecords();
        break;
    }
    if (isDNSTestFinished())
        handleDNSTestFinished();
}

// A run with an SRV name and three nameservers is finished only after four answers or errors. With
// no nameservers the A part counts as finished at once, so the SRV answer alone decides.
bool DNS::isDNSTestFinished() const
{
    if (!m_srvName.isEmpty() && (!m_srvResult || m_srvResult->status == STATUS_TIMEOUT))
        return false;
    if (m_aName.isEmpty())
        return true;
    for (const auto &result : m_aResults) {
        if (result->status == STATUS_TIMEOUT)
            return false;
    }
    return true;
}

// One nameserver that answers is enough: SUCCESS beside TIMEOUT gives SUCCESS. Errors only,
// timeouts only or no results at all give FAILED.
QString DNS::getGlobalADnsStatus() const
{
    for (const auto &result : m_aResults) {
        if (result->status == STATUS_SUCCESS)
            return STATUS_SUCCESS;
    }
    return STATUS_FAILED;
}

void DNS::handleDNSTestFinished()
{
    // The last lookup and the timer can both get here; the one that endRun() refuses must not
    // report again.
    if (!endRun())
        return;
    m_timer->stop();
    QJsonObject json;
    writeJson(json);
    printTestResults();
    // The JSON is captured by value. A lookup that finishes after the time limit may still change
    // its result, but not this report.
    reportLater([this, json] { emit testFinished(m_testCode, json, true); });
}

void DNS::handleDNSTestNotStarted()
{
    if (!endRun())
        return;
    // The timer needs no stop, as testDNS() returned before starting it. The empty object and
    // false are also what kill() reports.
    emit testFinished(m_testCode, QJsonObject(), false);
}

void DNS::printTestResults() const
{
    if (!m_aName.isEmpty()) {
        qDebug().noquote() << "A Lookup Status: " + getGlobalADnsStatus();
        qDebug().noquote() << "A Records:";
        for (const auto &result : m_aResults) {
            qDebug().noquote() << "Nameserver: " + result->nameserver.toString();
            qDebug().noquote() << "Lookup Status: " + result->status;
            for (const QDnsHostAddressRecord &record : result->records)
                qDebug().noquote() << "\t" + record.value().toString();
        }
    }
    if (!m_srvName.isEmpty() && m_srvResult) {
        qDebug().noquote() << "SRV Lookup Status: " + m_srvResult->status;
        qDebug().noquote() << "SRV Records:";
        for (const QDnsServiceRecord &record : m_srvResult->records)
            qDebug().noquote() << record.target() << record.weight() << record.priority();
    }
}

// Writes a section only for a name that was requested, so a missing key means not asked, while an
// empty records list means that no records came back.
void DNS::writeJson(QJsonObject &json) const
{
    if (!m_aName.isEmpty()) {
        json.insert(QStringLiteral("a_lookup_name"), m_aName);
        json.insert(QStringLiteral("a_lookup_status"), getGlobalADnsStatus());
        QJsonArray lookups;
        for (const auto &result : m_aResults) {
            QJsonArray records;
            for (const QDnsHostAddressRecord &record : result->records)
                records.append(QJsonObject {{QStringLiteral("ip"), record.value().toString()}});
            lookups.append(QJsonObject {
                {QStringLiteral("nameserver"), result->nameserver.toString()},
                {QStringLiteral("a_lookup_status"), result->status},
                {QStringLiteral("records"), records},
            });
        }
        json.insert(QStringLiteral("a_lookups"), lookups);
    }
    if (!m_srvName.isEmpty()) {
        json.insert(QStringLiteral("srv_lookup_name"), m_srvName);
        json.insert(QStringLiteral("srv_lookup_status"),
            m_srvResult ? m_srvResult->status : STATUS_TIMEOUT);
        QJsonArray records;
        if (m_srvResult) {
            for (const QDnsServiceRecord &record : m_srvResult->records) {
                // The text holds target, weight and priority in that order: weight 5 and priority
                // 10 end it with "5 10". The port is not included.
                records.append(QJsonObject {
                    {QStringLiteral("srv"),
                        QStringLiteral("%1 %2 %3")
                            .arg(record.target())
                            .arg(record.weight())
                            .arg(record.priority())},
                });
            }
        }
        json.insert(QStringLiteral("srv_records"), records);
    }
    // Every status names what a nameserver said; only a run that heard from none, not even an
    // error, reached nothing.
    bool asked = false;
    bool answered = false;
    if (m_srvResult && m_srvResult->lookup) {
        asked = true;
        answered = m_srvResult->status != STATUS_TIMEOUT;
    }
    for (const auto &result : m_aResults) {
        asked = true;
        answered = answered || result->status != STATUS_TIMEOUT;
    }
    // One error among several timeouts is enough to prevent the mark. A run that asked nobody gets
    // no mark either, such as one whose resolver could not be initialised.
    if (asked && !answered)
        RunFailure::mark(json, QLatin1String(RunFailure::NO_ANSWER));
}
