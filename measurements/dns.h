#pragma once

#include "testbase.h"

#include <QDnsLookup>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QSharedPointer>
#include <QString>
#include <QUuid>

#include <functional>

class QTimer;

// What a DNS run is asked to look up. Built from a request's parameter object; an empty object
// asks for both lookups with the default names, which the caller supplies (the controller reads
// them from the settings DNS_SETTING_A_NAME and DNS_SETTING_SRV_NAME).
class DNSTestParameters
{
public:
    static constexpr const char DNS_SETTING_A_NAME[] = "dns/a_name";
    static constexpr const char DNS_SETTING_SRV_NAME[] = "dns/srv_name";
    static constexpr const char DNS_DEFAULT_A_NAME[] = "provisioning.zento.example";
    static constexpr const char DNS_DEFAULT_SRV_NAME[] = "_sip._udp.sip.zento.example";

    DNSTestParameters() = default;
    explicit DNSTestParameters(const QJsonObject &parameters,
        const QString &defaultAName = QLatin1String(DNS_DEFAULT_A_NAME),
        const QString &defaultSRVName = QLatin1String(DNS_DEFAULT_SRV_NAME));

    QString aName() const { return m_aName; }
    QString srvName() const { return m_srvName; }
    bool isALookupRequested() const { return !m_aName.isEmpty(); }
    bool isSRVLookupRequested() const { return !m_srvName.isEmpty(); }
    bool isValid() const { return isALookupRequested() || isSRVLookupRequested(); }

private:
    QString m_aName;
    QString m_srvName;
};

// The A lookup against one nameserver.
struct DNSAQueryResult
{
    QHostAddress nameserver;
    QString status;
    QList<QDnsHostAddressRecord> records;
    QSharedPointer<QDnsLookup> lookup;
};

// The SRV lookup through the default resolution.
struct DNSSRVQueryResult
{
    QString status;
    QList<QDnsServiceRecord> records;
    QSharedPointer<QDnsLookup> lookup;
};

// The part of the machine's resolver configuration a DNS run uses.
struct DNSResolverConfiguration
{
    // False when the resolver state could not be initialised; error is then its error number.
    bool initialised = false;
    int error = 0;
    // At most three, in the configuration's order; duplicates are possible.
    QList<QHostAddress> nameservers;
    // Where the SRV lookup goes; null means the system's default resolution.
    QHostAddress srvNameserver;
};

// Checks name resolution as the machine's resolver sees it: an A lookup of one name against each
// configured nameserver, and an SRV lookup of one name through the default resolution.
class DNS : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(DNS)

public:
    static constexpr int DNS_TIME_LIMIT_MS = 15000;
    using ResolverSource = std::function<DNSResolverConfiguration()>;

    // The resolver configuration is the platform's unless a resolver source is given.
    DNS(QUuid testCode, const DNSTestParameters &parameters, QObject *parent = nullptr,
        int timeLimitMs = DNS_TIME_LIMIT_MS, ResolverSource resolverSource = ResolverSource());

    static DNSResolverConfiguration systemResolverConfiguration();

    bool testDNS();
    void kill() override;
    QUuid testCode() const override;
    void printTestResults() const;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, QJsonObject data, bool success);

protected slots:
    void handleSRVDnsLookupFinished();
    void handleADnsLookupFinished();
    void handleDNSTestFinished();
    bool isDNSTestFinished() const;
    QString getGlobalADnsStatus() const;
    // The end of a run whose parameters ask for nothing.
    void handleDNSTestNotStarted();

private:
    void abortLookup(const QSharedPointer<QDnsLookup> &lookup);

    QUuid m_testCode;
    QString m_aName;
    QString m_srvName;
    QSharedPointer<DNSSRVQueryResult> m_srvResult;
    QList<QSharedPointer<DNSAQueryResult>> m_aResults;
    QTimer *m_timer;
    ResolverSource m_resolverSource;
};
