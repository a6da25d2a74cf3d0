/*
 * Collects four facts for a report: the local address, its interface's MAC, the gateway and the
 * gateway's MAC. run() settles the two local values before it returns; the gateway side is a chain
 * of asynchronous steps, from the ping host's lookup to the route command and then the MAC
 * command, each started by the handler of the one before. A step that fails goes straight to
 * handleNetworkInformationTestFinished(), which reports what was found up to then. After kill()
 * has set m_killed, that report is empty.
 */
#include "netinfo.h"

#include "netutils.h"

#include <QHostInfo>
#include <QMetaObject>
#include <QNetworkAddressEntry>
#include <QNetworkInterface>
#include <QRegularExpressionMatch>
#include <QtDebug>

namespace {

// Only selects the route towards the internet: no packet is sent to it.
const char NETINFO_REFERENCE_ADDRESS[] = "8.8.8.8";
constexpr quint16 NETINFO_REFERENCE_PORT = 53;

// Cuts a command's output at its first NUL byte, so "abc", NUL, "def" gives "abc". Latin-1 then
// maps every byte to one character, so the conversion cannot fail.
QString asciiUpToNul(QByteArray output)
{
    const int nul = output.indexOf('\0');
    if (nul >= 0)
        output.truncate(nul);
    return QString::fromLatin1(output);
}

} // namespace

NetInfo::NetInfo(const QUuid &testCode, QObject *parent, const QString &pingHost,
    const NetInfoCommandTable &commandTable)
    : TestBase(parent)
    , m_testCode(testCode)
    , m_pingHost(pingHost)
    , m_commandTable(commandTable)
{ }

NetInfo::~NetInfo()
{
    // A QProcess destroyed while its program runs kills it and waits for its end. The processes
    // here are children of this object, so they are dealt with before the base class deletes them.
    releaseRunningProcesses(this);
}

void NetInfo::run()
{
    const QHostAddress activeAddress = NetUtils::getActiveHostAddress(
        QHostAddress(QLatin1String(NETINFO_REFERENCE_ADDRESS)), NETINFO_REFERENCE_PORT);
    if (!activeAddress.isNull()) {
        // Reported as a plain dotted IPv4 address, also when the socket speaks IPv4 through
        // an IPv6 one.
        bool isIPv4 = false;
        // The flag stays false for a genuine IPv6 address: m_localAddress is then null, no
        // interface is searched and both local fields read "error".
        const quint32 ipv4 = activeAddress.toIPv4Address(&isIPv4);
        if (isIPv4)
            m_localAddress = QHostAddress(ipv4);
    }

    if (!m_localAddress.isNull()) {
        const QString localText = m_localAddress.toString();
        // Every match counts: the last interface that holds the address wins.
        const QList<QNetworkInterface> interfaces = QNetworkInterface::allInterfaces();
        for (const QNetworkInterface &networkInterface : interfaces) {
            const QList<QNetworkAddressEntry> entries = networkInterface.addressEntries();
            for (const QNetworkAddressEntry &entry : entries) {
                if (entry.ip().toString() == localText)
                    m_localMac = NetUtils::normalizeMacAddress(networkInterface.hardwareAddress());
            }
        }
    }

    m_routeProcess = createProcess();
    // Both signals are needed: a program that cannot be started emits errorOccurred without
    // finished, while a crash emits both, and the endRun() check in the finish takes care of the
    // second.
    connect(m_routeProcess, &QProcess::errorOccurred, this, &NetInfo::getRouteProcessError);
    connect(m_routeProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        &NetInfo::getRouteProcessFinished);

    // Asynchronous: a resolver that takes seconds must not hold up the tests running beside.
    m_lookupPending = true;
    // m_lookupPending has to be set before the handler runs, because a handler that finds it false
    // returns without finishing the run.
    m_lookupId = QHostInfo::lookupHost(m_pingHost, this, &NetInfo::handlePingHostLookedUp);
}

void NetInfo::kill()
{
    if (deliverPendingReport())
        return;
    // Set before anything is stopped, so that the handlers that follow know why. A running route
    // command is killed and its signals bring the finish; a MAC command already started ends by
    // itself, and its handler reports.
    m_killed = true;
    if (m_lookupPending) {
        m_lookupPending = false;
        QHostInfo::abortHostLookup(m_lookupId);
        // Called by name through the event loop: the slot must keep this name, and kill() returns
        // before the finish runs.
        QMetaObject::invokeMethod(
            this, "handleNetworkInformationTestFinished", Qt::QueuedConnection);
        return;
    }
    if (m_routeProcess)
        m_routeProcess->kill();
}

QUuid NetInfo::testCode() const
{
    return m_testCode;
}

QProcess *NetInfo::createProcess()
{
    auto *process = new QProcess(this);
    if (!m_commandTable.environment.isEmpty())
        process->setProcessEnvironment(m_commandTable.environment);
    return process;
}

void NetInfo::handlePingHostLookedUp(const QHostInfo &hostInfo)
{
    // Aborted by kill(), which has posted the finish already.
    if (!m_lookupPending)
        return;
    m_lookupPending = false;
    if (hostInfo.error() != QHostInfo::NoError || hostInfo.addresses().isEmpty()) {
        qWarning().noquote() << QStringLiteral("Host %1 lookup failed with code %2")
                                    .arg(m_pingHost)
                                    .arg(hostInfo.error());
        handleNetworkInformationTestFinished();
        return;
    }
    // The route command gets the resolved address rather than the name, so it does not depend on a
    // second lookup. The list cannot be empty here, which constFirst() requires.
    const QString host = hostInfo.addresses().constFirst().toString();
    m_routeProcess->start(m_commandTable.routeProgram, m_commandTable.buildRouteArguments(host),
        QIODevice::ReadWrite);
}

void NetInfo::getRouteProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        qDebug().nospace() << "route process exited with code " << exitCode
                           << " and status = " << exitStatus;
        handleNetworkInformationTestFinished();
        return;
    }
    auto *process = qobject_cast<QProcess *>(sender());
    // A killed or ended run must not start the MAC command.
    if (hasEnded() || m_killed || !process) {
        handleNetworkInformationTestFinished();
        return;
    }

    const QString output = asciiUpToNul(process->readAllStandardOutput());
    // Group 1 of the pattern must hold the gateway's text, which feeds both m_gatewayAddress and
    // the MAC command's arguments.
    const QRegularExpressionMatch match = m_commandTable.gatewayPattern.match(output);
    if (!match.hasMatch()) {
        qDebug() << "Error finding the gateway in traceroute output.";
        handleNetworkInformationTestFinished();
        return;
    }
    const QString gateway = match.captured(1);
    if (gateway.isEmpty()) {
        qDebug().noquote() << "could not find the gateway in traceroute output:"
                           << match.captured(0);
        handleNetworkInformationTestFinished();
        return;
    }

    m_gatewayAddress = QHostAddress(gateway);
    QProcess *macProcess = createProcess();
    connect(macProcess, &QProcess::errorOccurred, this, &NetInfo::getMACAddressProcessError);
    connect(macProcess, QOverload<int, QProcess::ExitStatus>::of(&QProcess::finished), this,
        &NetInfo::getMACAddressProcessFinished);
    macProcess->start(
        m_commandTable.macProgram, m_commandTable.buildMacArguments(gateway), QIODevice::ReadWrite);
}

void NetInfo::getRouteProcessError(QProcess::ProcessError error)
{
    // QProcess reports a program stopped by its kill() as crashed; that is expected here and not
    // worth a warning.
    if (!m_killed)
        qWarning("Error: route process failed with code %d", static_cast<int>(error));
    handleNetworkInformationTestFinished();
}

void NetInfo::getMACAddressProcessFinished(int exitCode, QProcess::ExitStatus exitStatus)
{
    if (exitCode != 0 || exitStatus != QProcess::NormalExit) {
        qDebug().nospace() << "arp process exited with code " << exitCode
                           << " and status = " << exitStatus;
        handleNetworkInformationTestFinished();
        return;
    }
    auto *process = qobject_cast<QProcess *>(sender());
    if (!hasEnded() && process) {
        const QString output = asciiUpToNul(process->readAllStandardOutput());
        const QRegularExpressionMatch match = m_commandTable.macPattern.match(output);
        // Without a match the gateway's address is still reported and only gateway_mac reads
        // "error".
        if (match.hasMatch())
            m_gatewayMac = NetUtils::normalizeMacAddress(match.captured(1));
        else
            qDebug() << "Error finding the gateway MAC in arp output.";
    }
    handleNetworkInformationTestFinished();
}

void NetInfo::getMACAddressProcessError(QProcess::ProcessError error)
{
    qWarning("Error: get MAC Address Process failed with code %d", static_cast<int>(error));
    handleNetworkInformationTestFinished();
}

void NetInfo::handleNetworkInformationTestFinished()
{
    if (!endRun())
        return;
    QJsonObject json;
    if (!m_killed)
        writeJson(json);
    // Success says only that the run was not killed: values that were not found appear as "error"
    // in a successful report.
    const bool success = !m_killed;
    reportLater([this, json, success] { emit testFinished(m_testCode, json, success); });
}

void NetInfo::writeJson(QJsonObject &json) const
{
    const QString error = QStringLiteral("error");
    json.insert(
        QStringLiteral("local_ip"), m_localAddress.isNull() ? error : m_localAddress.toString());
    json.insert(QStringLiteral("local_mac"), m_localMac.isEmpty() ? error : m_localMac);
    json.insert(QStringLiteral("gateway_ip"),
        m_gatewayAddress.isNull() ? error : m_gatewayAddress.toString());
    json.insert(QStringLiteral("gateway_mac"), m_gatewayMac.isEmpty() ? error : m_gatewayMac);
}
