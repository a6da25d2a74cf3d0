// The launchers: one per test type. Each checks its inputs, takes an identifier where the test
// needs one, creates the test (or asks a service to run it), files it with the running tests,
// connects its finished signal to the result handler of its type and starts it. The table of
// launchers is the one list of the test types the controller runs: a new type is one row here
// (and its entry in the catalogue).
#include "pelm.h"

#include "bandwidth.h"
#include "catalogue.h"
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

using namespace Catalogue;

// Ties each test type code to the method that starts it. A row's start lambda picks from the
// Launch what its test needs and calls the handle method, which returns false when the run could
// not be started. Runs are filed in m_tests before they start, and test objects are connected
// before then too, so that a finish signalled during the start already finds its run held. Where
// the start itself reports failure, drop() undoes the filing; otherwise the finished signal leads
// to handleRunFinished(), which takes the run out. Traceroute and ICMP ping have no test object
// here, and m_tests reaches their runs through the Service callbacks.
const QVector<Pelm::Launcher> &Pelm::launchers()
{
    // In the order kills walk them: the test objects first, then the two services.
    static const QVector<Launcher> table = {
        {TST_NETINFO, "Pending NetInfo:", nullptr,
            [](Pelm &p, const Launch &l) { return p.handleNetworkInformation(l.testCode); },
            nullptr},
        {TST_UDPPING, "Pending UDP Ping:", &Pelm::m_udpIdentifierPool,
            [](Pelm &p, const Launch &l) {
                // The argument is a port here and may be empty, which selects the default port.
                return p.handleUDPPing(l.testCode, l.destination, l.argument);
            },
            nullptr},
        {TST_DNS, "Pending DNS:", nullptr,
            [](Pelm &p, const Launch &l) { return p.handleDNS(l.testCode, l.parameters); },
            nullptr},
        {TST_NATBINDINGTIMEOUT, "Pending NAT Binding Timeout:", &Pelm::m_natIdentifierPool,
            [](Pelm &p, const Launch &l) {
                return p.handleNatBindingTimeout(l.testCode, l.destination);
            },
            nullptr},
        {TST_NATBINDINSTRESS, "Pending NAT Binding Stress:", &Pelm::m_natIdentifierPool,
            [](Pelm &p, const Launch &l) {
                // Both NAT tests draw on the same pool, as UDP ping and UDP stream share theirs.
                return p.handleNatBindingStress(l.testCode, l.destination);
            },
            nullptr},
        {TST_SIPALG, "Pending SIP ALG:", nullptr,
            [](Pelm &p, const Launch &l) { return p.handleSipAlg(l.testCode, l.destination); },
            nullptr},
        {TST_UDPSTREAM, "Pending UDP Stream:", &Pelm::m_udpIdentifierPool,
            [](Pelm &p, const Launch &l) {
                // The same argument word is a channel count for this test, not a port.
                return p.handleUDPStream(l.testCode, l.destination, l.argument);
            },
            nullptr},
        {TST_BANDWIDTH, "Pending Bandwidth:", nullptr,
            [](Pelm &p, const Launch &l) {
                // Bandwidth and DNS are the two types that read the request's JSON parameters; the
                // others get by with the destination and the argument word.
                return p.handleBandwidth(l.testCode, l.destination, l.parameters);
            },
            nullptr},
        {TST_REVERSETRACEROUTE, "Pending Reverse Traceroutes:", nullptr,
            [](Pelm &p, const Launch &l) {
                return p.handleReverseTraceroute(l.testCode, l.destination);
            },
            nullptr},
        {TST_TCP, "Pending TCP:", nullptr,
            [](Pelm &p, const Launch &l) {
                return p.handleTCP(l.testCode, l.destination, l.argument);
            },
            nullptr},
        {TST_LOADEDLATENCY, "Pending Latency Under Load:", nullptr,
            [](Pelm &p, const Launch &l) {
                return p.handleLoadedLatency(l.testCode, l.destination);
            },
            nullptr},
        {TST_TRACEROUTE, "Pending Traceroutes:", nullptr,
            [](Pelm &p, const Launch &l) { return p.handleTraceroute(l.testCode, l.destination); },
            [](Pelm &p) {
                // Read when the row's service function is called, and captured by value in the
                // callbacks below. createServices() must therefore have set the pointer by then; a
                // service replaced later would not be noticed.
                Traceroute::IService *service = p.m_tracerouteService;
                return RunningTests::Service {
                    [service](const QUuid &testCode) { service->kill(testCode); },
                    [service] { service->killAll(); },
                    [service] { return service->runningTracesCount(); }};
            }},
        {TST_ICMPPING, "Pending ICMP Ping:", &Pelm::m_icmpIdentifierPool,
            [](Pelm &p, const Launch &l) { return p.handleICMPPing(l.testCode, l.destination); },
            [](Pelm &p) {
                ICMPPing::IService *service = p.m_icmpPingService;
                return RunningTests::Service {
                    [service](const QUuid &testCode) { service->kill(testCode); },
                    [service] { service->killAll(); },
                    [service] { return service->runningPingCount(); }};
            }},
    };
    // The table is built on the first call and lives until the process ends, so pointers to its
    // rows stay valid and must not be deleted.
    return table;
}

// Compares the codes exactly, case included, and gives nullptr for a type without a row, which
// callers have to check; statusReport() skips such a type.
const Pelm::Launcher *Pelm::launcher(const QString &code)
{
    for (const Launcher &row : launchers()) {
        if (code == QLatin1String(row.code))
            return &row;
    }
    return nullptr;
}

namespace {

constexpr unsigned int TRACEROUTE_MAX_HOPS = 30;

// Must pass before a launcher calls addresses().first(), which is not allowed on an empty list. A
// failed host lookup ends here with a log line and before anything is filed.
bool hasAddress(const QUuid &testCode, const QHostInfo &destination)
{
    if (!destination.addresses().isEmpty())
        return true;
    qDebug().noquote() << QStringLiteral("Invalid target '%1' (No IP address found) - TestCode: %2")
                              .arg(destination.hostName(), testCode.toString());
    return false;
}

} // namespace

bool Pelm::handleTraceroute(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    // The empty key says that this run has no identifier; its test code alone tells it apart. The
    // service reports the end through testFinished, connected once in createServices() and not per
    // run.
    m_tests.file(TST_TRACEROUTE, testCode, {});
    m_tracerouteService->traceHost(testCode, destination.addresses().first(), TRACEROUTE_MAX_HOPS);
    return true;
}

bool Pelm::handleICMPPing(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    // Taken after the address check, so that a refused request uses up no identifier. Nothing is
    // filed yet when it is 0, so a plain return leaves nothing to undo.
    const quint16 identifier = m_tests.takeIdentifier(TST_ICMPPING, testCode);
    if (identifier == 0)
        return false;
    qDebug().noquote() << QStringLiteral("ident = %1").arg(identifier);
    const QHostAddress address = destination.addresses().first();
    m_tests.file(TST_ICMPPING, testCode, identifier);
    if (!m_icmpPingService->pingHost(testCode, address, identifier)) {
        qDebug().noquote() << QStringLiteral("failed to start ICMP Ping to host %1 - TestCode: %2")
                                  .arg(address.toString(), testCode.toString());
        // The run never started, so no result handler will give the identifier back.
        m_tests.drop(TST_ICMPPING, testCode, identifier);
        return false;
    }
    return true;
}

bool Pelm::handleNetworkInformation(const QUuid &testCode)
{
    // Read from the settings at each launch, so a changed ping host applies from the next run on.
    const QString pingHost = m_settings
                                 ->value(QLatin1String(NetInfo::PING_HOST_SETTING),
                                     QLatin1String(NetInfo::PING_HOST_DEFAULT))
                                 .toString();
    // The last reference may go while the test is still emitting testFinished, because the result
    // handler takes the run out of m_tests. deleteLater puts the destruction off until control is
    // back in the event loop; a plain delete would destroy the sender in the middle of its own
    // signal.
    QSharedPointer<NetInfo> test(new NetInfo(testCode, this, pingHost), &QObject::deleteLater);
    m_tests.file(TST_NETINFO, testCode, {}, test);
    connect(test.data(), &NetInfo::testFinished, this, &Pelm::handleNetworkInformationFinished);
    test->run();
    return true;
}

namespace {

constexpr quint16 UDP_PING_DEFAULT_PORT = 5061;
// 250 pings spaced 20 ms apart span 249 x 20 = 4980 ms from first to last, close to the limit of
// 5000 ms, so these three values belong together.
constexpr int UDP_PING_COUNT = 250;
constexpr int UDP_PING_INTERVAL_MS = 20;
constexpr int UDP_PING_TIME_LIMIT_MS = 5000;
// Has to stay equal to Verdict::NAT_TEST_LONGEST_S, also 32: the verdict takes a result of that
// value to mean "at least this long", so raising one alone would misread results.
constexpr int NAT_BINDING_TIMEOUT_MAXIMUM_S = 32;
constexpr int NAT_BINDING_STRESS_BINDINGS = 100;

// A port argument as the launchers read it: 0 for anything that is not a 16-bit number.
quint16 portFromArgument(const QString &arg, bool *ok = nullptr)
{
    bool parsed = false;
    const uint value = arg.toUInt(&parsed);
    // "5061" gives 5061 with ok true; "65536" parses but does not fit and gives 0 with ok false,
    // as do "abc" and an empty text. "0" gives 0 with ok true, so a caller that must tell the two
    // zeros apart needs the flag.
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
        // Without the flag, a port of 0 is refused together with text that is no port at all; both
        // end the launch before an identifier is taken.
        if (port == 0) {
            qWarning().noquote() << QStringLiteral(
                "Error: Could not convert port '%1' - TestCode: %2")
                                        .arg(arg, testCode.toString());
            return false;
        }
    }
    const quint16 identifier = m_tests.takeIdentifier(TST_UDPPING, testCode);
    if (identifier == 0)
        return false;
    qDebug().noquote() << QStringLiteral("ident = %1").arg(identifier);
    QSharedPointer<UDPPing> test(
        new UDPPing(testCode, destination.addresses().first(), port, UDP_PING_COUNT,
            UDP_PING_INTERVAL_MS, identifier, UDP_PING_TIME_LIMIT_MS),
        &QObject::deleteLater);
    m_tests.file(TST_UDPPING, testCode, identifier, test);
    connect(test.data(), &UDPPing::testFinished, this, &Pelm::handleUDPPingFinished);
    if (!test->run()) {
        // No finished signal can be counted on to clean up after a failed start. Without this the
        // run would stay filed and its identifier taken.
        m_tests.drop(TST_UDPPING, testCode, identifier);
        return false;
    }
    return true;
}

bool Pelm::handleDNS(const QUuid &testCode, const QJsonObject &testParameters)
{
    // Passes the request's parameters along with the A and SRV names from the settings, each with
    // its built-in default when the setting is absent. How they are combined is up to
    // DNSTestParameters. The test takes no destination, so no address is checked.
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
    m_tests.file(TST_DNS, testCode, {}, test);
    connect(test.data(), &DNS::testFinished, this, &Pelm::handleDNSFinished);
    test->testDNS();
    return true;
}

bool Pelm::handleNatBindingTimeout(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    const quint16 identifier = m_tests.takeIdentifier(TST_NATBINDINGTIMEOUT, testCode);
    if (identifier == 0)
        return false;
    QSharedPointer<NatBindingTimeout> test(
        new NatBindingTimeout(
            testCode, destination.addresses().first(), identifier, NAT_BINDING_TIMEOUT_MAXIMUM_S),
        &QObject::deleteLater);
    m_tests.file(TST_NATBINDINGTIMEOUT, testCode, identifier, test);
    connect(test.data(), &NatBindingTimeout::testFinished, this,
        &Pelm::handleNatBindingTimeoutFinished);
    // The start gives no result to act on, so from here on the launch counts as successful, and a
    // failure has to arrive through testFinished.
    test->testNatBindingTimeout();
    return true;
}

bool Pelm::handleNatBindingStress(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    // One identifier serves the whole run, however many bindings the test is told to use.
    const quint16 identifier = m_tests.takeIdentifier(TST_NATBINDINSTRESS, testCode);
    if (identifier == 0)
        return false;
    QSharedPointer<NatBindingStress> test(
        new NatBindingStress(
            testCode, destination.addresses().first(), identifier, NAT_BINDING_STRESS_BINDINGS),
        &QObject::deleteLater);
    m_tests.file(TST_NATBINDINSTRESS, testCode, identifier, test);
    connect(
        test.data(), &NatBindingStress::testFinished, this, &Pelm::handleNatBindingStressFinished);
    test->testNatBindingStress();
    return true;
}

bool Pelm::handleSipAlg(const QUuid &testCode, QHostInfo destination)
{
    if (!hasAddress(testCode, destination))
        return false;
    // A fresh UUID takes the place of a pool identifier. It is also the key the run is filed
    // under, and handleSipAlgFinished gets a branch ID back with the signal, so the two have to
    // agree for the run to be found.
    const QUuid branchID = QUuid::createUuid();
    const QString domain
        = m_settings->value(QStringLiteral("sip/domain"), QLatin1String(SipAlg::SIP_DOMAIN_DEFAULT))
              .toString();
    QSharedPointer<SipAlg> test(
        new SipAlg(testCode, destination.addresses().first(), branchID, nullptr, domain),
        &QObject::deleteLater);
    m_tests.file(TST_SIPALG, testCode, branchID, test);
    connect(test.data(), &SipAlg::testFinished, this, &Pelm::handleSipAlgFinished);
    test->testSipAlg();
    return true;
}

bool Pelm::handleUDPStream(const QUuid &testCode, QHostInfo destination, QString arg)
{
    if (!hasAddress(testCode, destination))
        return false;
    bool parsed = false;
    // There is no default count: an empty argument fails to parse and refuses the launch, unlike
    // an empty port in handleUDPPing(). "-1" fails too, as toUInt takes no negative number.
    const uint channels = arg.toUInt(&parsed);
    if (!parsed) {
        qDebug().noquote()
            << QStringLiteral("Wrong count '%1 - TestCode: %2").arg(arg, testCode.toString());
        return false;
    }
    const quint16 identifier = m_tests.takeIdentifier(TST_UDPSTREAM, testCode);
    if (identifier == 0)
        return false;
    qDebug().noquote() << QStringLiteral("ident = %1").arg(identifier);
    QSharedPointer<UdpStream> test(
        new UdpStream(testCode, destination.addresses().first(), identifier, int(channels)),
        &QObject::deleteLater);
    m_tests.file(TST_UDPSTREAM, testCode, identifier, test);
    connect(test.data(), &UdpStream::testFinished, this, &Pelm::handleUDPStreamFinished);
    if (!test->run()) {
        // Gives the identifier back to the pool that UDP ping uses as well, so a leak here would
        // cost both tests.
        m_tests.drop(TST_UDPSTREAM, testCode, identifier);
        return false;
    }
    return true;
}

bool Pelm::handleBandwidth(
    const QUuid &testCode, QHostInfo destination, const QJsonObject &parameters)
{
    if (!hasAddress(testCode, destination))
        return false;
    // The nominal rate unless the request asks for more (a line faster than it).
    QSharedPointer<Bandwidth> test(new Bandwidth(testCode, destination.addresses().first(),
                                       Bandwidth::rateOf(parameters), this),
        &QObject::deleteLater);
    // Filed without an identifier, so the test code is all that links the later result to this
    // run.
    m_tests.file(TST_BANDWIDTH, testCode, {}, test);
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
    // Holding the shared pointer here keeps the test alive after this method returns; the local
    // one goes out of scope at the end.
    m_tests.file(TST_REVERSETRACEROUTE, testCode, {}, test);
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
    // A port is required: an empty argument, text or a number above 65535 ends the launch here,
    // before a test object exists.
    if (!ok) {
        qWarning().noquote() << "Error: Could not convert port" << arg;
        return false;
    }
    // Hands over the whole lookup result instead of its first address, which is why this launcher
    // does not call hasAddress().
    QSharedPointer<TCP> test(new TCP(testCode, destination, port), &QObject::deleteLater);
    m_tests.file(TST_TCP, testCode, {}, test);
    connect(test.data(), &TCP::testFinished, this, &Pelm::handleTCPFinished);
    if (!test->run()) {
        // Called without a key because this type has no pool; there is just the filed run to
        // remove.
        m_tests.drop(TST_TCP, testCode);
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
    // The random identifier is left out of the key: filed with it, the run would not match the
    // empty key the handler below passes, and there is no pool to return it to.
    m_tests.file(TST_LOADEDLATENCY, testCode, {}, test);
    // A lambda does the work of the named result handlers of the other types. Its testCode is the
    // one the signal carries, not the launcher's parameter, and with this as context the
    // connection ends when the controller is destroyed.
    connect(test.data(), &LoadedLatency::testFinished, this,
        [this](QUuid testCode, QJsonObject data, bool success) {
            handleRunFinished(TST_LOADEDLATENCY, testCode, {}, data, success);
        });
    test->run();
    return true;
}
