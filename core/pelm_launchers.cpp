// The launchers: one per test type. Each checks its inputs, takes an identifier where the test
// needs one, creates the test (or asks a service to run it), files it, connects its finished
// signal to the result handler of its type and starts it.
#include "pelm.h"

#include "bandwidth.h"
#include "dns.h"
#include "icmpping.h"
#include "loadedlatency.h"
#include "natbindingstress.h"
#include "natbindingtimeout.h"
#include "netinfo.h"
#include "randomdraw.h"
#include "reversetraceroute.h"
#include "sipalg.h"
#include "tcp.h"
#include "traceroute.h"
#include "udpping.h"
#include "udpstream.h"

#include <QDebug>

namespace {

constexpr unsigned int TRACEROUTE_MAX_HOPS = 30;

bool hasAddress(const QUuid &testCode, const QHostInfo &destination)
{
    if (!destination.addresses().isEmpty())
        return true;
    qDebug().noquote() << QStringLiteral("Invalid target '%1' (No IP address found) - TestCode: %2")
                              .arg(destination.hostName(), testCode.toString());
    return false;
}

// An identifier from the pool, or 0 after the refusal's warning.
quint16 takeIdentifier(PortPool &pool, const QUuid &testCode)
{
    const quint16 identifier = pool.getPort();
    if (identifier == 0)
        qWarning().noquote() << "No more free identifiers - TestCode:" << testCode.toString();
    return identifier;
}

} // namespace

bool Pelm::handleTraceroute(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    m_tracerouteService->traceHost(testCode, destination.addresses().first(), TRACEROUTE_MAX_HOPS);
    return true;
}

bool Pelm::handleICMPPing(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    const quint16 identifier = takeIdentifier(*m_icmpIdentifierPool, testCode);
    if (identifier == 0)
        return false;
    qDebug().noquote() << QStringLiteral("ident = %1").arg(identifier);
    const QHostAddress address = destination.addresses().first();
    if (!m_icmpPingService->pingHost(testCode, address, identifier)) {
        qDebug().noquote() << QStringLiteral("failed to start ICMP Ping to host %1 - TestCode: %2")
                                  .arg(address.toString(), testCode.toString());
        // The run never started, so no result handler will give the identifier back.
        m_icmpIdentifierPool->releasePort(identifier);
        return false;
    }
    return true;
}

bool Pelm::handleNetworkInformation(const QUuid &testCode)
{
    const QString pingHost = m_settings
                                 ->value(QLatin1String(NetInfo::PING_HOST_SETTING),
                                     QLatin1String(NetInfo::PING_HOST_DEFAULT))
                                 .toString();
    QSharedPointer<NetInfo> test(new NetInfo(testCode, this, pingHost), &QObject::deleteLater);
    m_networkInformationTests.insert(testCode, test);
    connect(test.data(), &NetInfo::testFinished, this, &Pelm::handleNetworkInformationFinished);
    test->run();
    return true;
}

namespace {

constexpr quint16 UDP_PING_DEFAULT_PORT = 5061;
constexpr int UDP_PING_COUNT = 250;
constexpr int UDP_PING_INTERVAL_MS = 20;
constexpr int UDP_PING_TIME_LIMIT_MS = 5000;
constexpr int NAT_BINDING_TIMEOUT_MAXIMUM_S = 32;
constexpr int NAT_BINDING_STRESS_BINDINGS = 100;
constexpr int BANDWIDTH_RATE = 100000000;

// A port argument as the launchers read it: 0 for anything that is not a 16-bit number.
quint16 portFromArgument(const QString &arg, bool *ok = nullptr)
{
    bool parsed = false;
    const uint value = arg.toUInt(&parsed);
    const bool fits = parsed && value <= 0xffff;
    if (ok)
        *ok = fits;
    return fits ? quint16(value) : 0;
}

} // namespace

bool Pelm::handleUDPPing(const QUuid &testCode, QHostInfo destination, QString arg)
{
    if (!hasAddress(testCode, destination))
        return false;
    quint16 port = UDP_PING_DEFAULT_PORT;
    if (arg.isEmpty()) {
        qDebug().noquote() << QStringLiteral("No port specified for UDP ping, using default (%1)")
                                  .arg(UDP_PING_DEFAULT_PORT);
    } else {
        port = portFromArgument(arg);
        if (port == 0) {
            qWarning().noquote() << QStringLiteral(
                "Error: Could not convert port '%1' - TestCode: %2")
                                        .arg(arg, testCode.toString());
            return false;
        }
    }
    const quint16 identifier = takeIdentifier(*m_udpIdentifierPool, testCode);
    if (identifier == 0)
        return false;
    qDebug().noquote() << QStringLiteral("ident = %1").arg(identifier);
    QSharedPointer<UDPPing> test(
        new UDPPing(testCode, destination.addresses().first(), port, UDP_PING_COUNT,
            UDP_PING_INTERVAL_MS, identifier, UDP_PING_TIME_LIMIT_MS),
        &QObject::deleteLater);
    m_udpPingTests[testCode].insert(identifier, test);
    connect(test.data(), &UDPPing::testFinished, this, &Pelm::handleUDPPingFinished);
    if (!test->run()) {
        m_udpPingTests.remove(testCode);
        m_udpIdentifierPool->releasePort(identifier);
        return false;
    }
    return true;
}

bool Pelm::handleDNS(const QUuid &testCode, const QJsonObject &testParameters)
{
    const DNSTestParameters parameters(testParameters,
        m_settings
            ->value(QLatin1String(DNSTestParameters::DNS_SETTING_A_NAME),
                QLatin1String(DNSTestParameters::DNS_DEFAULT_A_NAME))
            .toString(),
        m_settings
            ->value(QLatin1String(DNSTestParameters::DNS_SETTING_SRV_NAME),
                QLatin1String(DNSTestParameters::DNS_DEFAULT_SRV_NAME))
            .toString());
    QSharedPointer<DNS> test(new DNS(testCode, parameters), &QObject::deleteLater);
    m_dnsTests.insert(testCode, test);
    connect(test.data(), &DNS::testFinished, this, &Pelm::handleDNSFinished);
    test->testDNS();
    return true;
}

bool Pelm::handleNatBindingTimeout(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    const quint16 identifier = takeIdentifier(*m_natIdentifierPool, testCode);
    if (identifier == 0)
        return false;
    QSharedPointer<NatBindingTimeout> test(
        new NatBindingTimeout(
            testCode, destination.addresses().first(), identifier, NAT_BINDING_TIMEOUT_MAXIMUM_S),
        &QObject::deleteLater);
    m_natBindingTimeoutTests[testCode].insert(identifier, test);
    connect(test.data(), &NatBindingTimeout::testFinished, this,
        &Pelm::handleNatBindingTimeoutFinished);
    test->testNatBindingTimeout();
    return true;
}

bool Pelm::handleNatBindingStress(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    const quint16 identifier = takeIdentifier(*m_natIdentifierPool, testCode);
    if (identifier == 0)
        return false;
    QSharedPointer<NatBindingStress> test(
        new NatBindingStress(
            testCode, destination.addresses().first(), identifier, NAT_BINDING_STRESS_BINDINGS),
        &QObject::deleteLater);
    m_natBindingStressTests[testCode].insert(identifier, test);
    connect(
        test.data(), &NatBindingStress::testFinished, this, &Pelm::handleNatBindingStressFinished);
    test->testNatBindingStress();
    return true;
}

bool Pelm::handleSipAlg(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    const QUuid branchID = QUuid::createUuid();
    const QString domain
        = m_settings->value(QStringLiteral("sip/domain"), QLatin1String(SipAlg::SIP_DOMAIN_DEFAULT))
              .toString();
    QSharedPointer<SipAlg> test(
        new SipAlg(testCode, destination.addresses().first(), branchID, nullptr, domain),
        &QObject::deleteLater);
    m_sipAlgTests[testCode].insert(branchID, test);
    connect(test.data(), &SipAlg::testFinished, this, &Pelm::handleSipAlgFinished);
    test->testSipAlg();
    return true;
}

bool Pelm::handleUDPStream(const QUuid &testCode, QHostInfo destination, QString arg)
{
    if (!hasAddress(testCode, destination))
        return false;
    bool parsed = false;
    const uint channels = arg.toUInt(&parsed);
    if (!parsed) {
        qDebug().noquote()
            << QStringLiteral("Wrong count '%1 - TestCode: %2").arg(arg, testCode.toString());
        return false;
    }
    const quint16 identifier = takeIdentifier(*m_udpIdentifierPool, testCode);
    if (identifier == 0)
        return false;
    qDebug().noquote() << QStringLiteral("ident = %1").arg(identifier);
    QSharedPointer<UdpStream> test(
        new UdpStream(testCode, destination.addresses().first(), identifier, int(channels)),
        &QObject::deleteLater);
    m_udpStreamTests[testCode].insert(identifier, test);
    connect(test.data(), &UdpStream::testFinished, this, &Pelm::handleUDPStreamFinished);
    if (!test->run()) {
        m_udpStreamTests.remove(testCode);
        m_udpIdentifierPool->releasePort(identifier);
        return false;
    }
    return true;
}

bool Pelm::handleBandwidth(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    QSharedPointer<Bandwidth> test(
        new Bandwidth(testCode, destination.addresses().first(), BANDWIDTH_RATE, this),
        &QObject::deleteLater);
    m_bandwidthTests.insert(testCode, test);
    connect(test.data(), &Bandwidth::testFinished, this, &Pelm::handleBandwidthFinished);
    test->run();
    return true;
}

bool Pelm::handleReverseTraceroute(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    QSharedPointer<ReverseTraceroute> test(
        new ReverseTraceroute(testCode, destination.addresses().first(), this),
        &QObject::deleteLater);
    m_reverseTracerouteTests.insert(testCode, test);
    connect(test.data(), &ReverseTraceroute::testFinished, this,
        &Pelm::handleReverseTracerouteFinished);
    test->run();
    return true;
}

bool Pelm::handleTCP(const QUuid &testCode, QHostInfo destination, QString arg)
{
    qDebug().noquote() << testCode.toString();
    bool ok = false;
    const quint16 port = portFromArgument(arg, &ok);
    if (!ok) {
        qWarning().noquote() << "Error: Could not convert port" << arg;
        return false;
    }
    QSharedPointer<TCP> test(new TCP(testCode, destination, port), &QObject::deleteLater);
    m_tcpTests.insert(testCode, test);
    connect(test.data(), &TCP::testFinished, this, &Pelm::handleTCPFinished);
    if (!test->run()) {
        m_tcpTests.remove(testCode);
        return false;
    }
    return true;
}

bool Pelm::handleLoadedLatency(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    // The probes travel on a socket of their own, so the identifier only has to tell this run's
    // echoes from strays; it needs no pool.
    const auto identifier = quint16(RandomDraw::uniform(1, 0xffff));
    QSharedPointer<LoadedLatency> test(
        new LoadedLatency(testCode, destination.addresses().first(), identifier),
        &QObject::deleteLater);
    m_loadedLatencyTests.insert(testCode, test);
    connect(test.data(), &LoadedLatency::testFinished, this, &Pelm::handleLoadedLatencyFinished);
    test->run();
    return true;
}
