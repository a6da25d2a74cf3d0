#pragma once

#include "commandtables.h"
#include "testbase.h"

#include <QHostAddress>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QUuid>

class QHostInfo;

// The machine's network identity: the local address it uses towards the internet and the MAC of
// the interface that holds it, the gateway on the way to the provider's ping host and the
// gateway's MAC. The local side comes from Qt, the gateway side from two system commands.
class NetInfo : public TestBase
{
    Q_OBJECT
    Q_DISABLE_COPY(NetInfo)

public:
    // The provider's host whose route is examined: a setting of the controller, with this default.
    static constexpr char PING_HOST_SETTING[] = "net/ping_host";
    static constexpr char PING_HOST_DEFAULT[] = "ping.zento.example";

    explicit NetInfo(const QUuid &testCode, QObject *parent = nullptr,
        const QString &pingHost = QLatin1String(PING_HOST_DEFAULT),
        const NetInfoCommandTable &commandTable = NetInfoCommandTable::forThisPlatform());
    ~NetInfo() override;

    // Finds the local values at once and starts the gateway's; the result follows through
    // testFinished, exactly once.
    void run();
    // Flagged: the finish follows with an empty object and success = false.
    void kill() override;
    QUuid testCode() const override;
    void writeJson(QJsonObject &json) const;

signals:
    void testFinished(QUuid testCode, QJsonObject logdata, bool success);

public slots:
    void handleNetworkInformationTestFinished();

private slots:
    void handlePingHostLookedUp(const QHostInfo &hostInfo);
    void getRouteProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void getRouteProcessError(QProcess::ProcessError error);
    void getMACAddressProcessFinished(int exitCode, QProcess::ExitStatus exitStatus);
    void getMACAddressProcessError(QProcess::ProcessError error);

private:
    QProcess *createProcess();

    QUuid m_testCode;
    QString m_pingHost;
    NetInfoCommandTable m_commandTable;
    QHostAddress m_localAddress;
    QString m_localMac;
    QHostAddress m_gatewayAddress;
    QString m_gatewayMac;
    QProcess *m_routeProcess = nullptr;
    int m_lookupId = -1;
    bool m_lookupPending = false;
    bool m_killed = false;
};
