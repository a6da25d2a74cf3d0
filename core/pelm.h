#pragma once

#include "commandrequest.h"
#include "portpool.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QSettings>
#include <QUuid>

#include <memory>

class QNetworkAccessManager;
class QTimer;

// The controller: one per process. It owns every long-lived piece of the agent's state (port
// pools, test services, HTTP access, the queue and the running tests, the timers) and turns
// requests into running tests and posted results. Its implementation is split by concern into
// pelm_*.cpp files in core/ and server/.
class Pelm : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Pelm)

public:
    static constexpr int STATUS_REPORT_INTERVAL_MS = 600000;

    Pelm(QSettings *settings, QObject *parent);
    ~Pelm() override;

    bool init();
    void statusReport();

    int runningTestsCost();
    int runningTestsCostWithPriority(int priority);

signals:
    void systemCodeChanged(QString systemCode);

private:
    QSettings *m_settings;
    std::unique_ptr<PortPool> m_icmpIdentifierPool;
    std::unique_ptr<PortPool> m_udpIdentifierPool;
    std::unique_ptr<PortPool> m_natIdentifierPool;
    QNetworkAccessManager *m_networkAccessManager = nullptr;
    QList<CommandRequest> m_queue;
    QMap<QUuid, CommandRequest> m_runningTests;
    bool m_publishMappingAtWake = false;
};
