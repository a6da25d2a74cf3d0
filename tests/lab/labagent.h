#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

#include <functional>

class LabNetwork;

// Watches a condition that must stay true (that nothing happens) for a while, looking again
// every few hundred milliseconds; false as soon as it breaks.
bool keepsHolding(const std::function<bool()> &condition, int milliseconds);

// The agent as a daemon (pelm -d) in the lab's home, pointed at the lab's provider, with a
// home folder of its own (settings, outbox) that outlives a restart.
class LabAgent
{
public:
    LabAgent(const LabNetwork &lab, const QString &homeDir);
    ~LabAgent();

    // The system code the agent will use, written into its settings before the first start.
    QString systemCode() const { return m_systemCode; }
    bool start();
    // The daemon has no orderly shutdown: the system ends it, as here.
    void stop();
    bool isRunning() const;
    // Everything the daemon wrote (its log goes to standard error where no system log listens).
    QByteArray output() const;

    // Result documents waiting in the agent's outbox, oldest first.
    QList<QJsonObject> outbox() const;

private:
    QString settingsFile() const;
    QString outboxDir() const;

    const LabNetwork &m_lab;
    QString m_homeDir;
    QString m_systemCode;
    QScopedPointer<QProcess> m_process;
    mutable QByteArray m_output;
};

// Reading the provider's admin interface through LabNetwork::provider().
namespace ProviderAdmin {

QJsonObject get(const LabNetwork &lab, const QString &path);
// GET /admin/results?code=CODE: every result of one probe, oldest first.
QJsonArray results(const LabNetwork &lab, const QString &systemCode);
// The result types that arrived for a probe, one entry per result.
QStringList resultTypes(const QJsonArray &results);
// The provider's log lines of requests from home (pelm-provider: REMOTE METHOD TARGET -> STATUS).
QStringList requestLog(const LabNetwork &lab);

} // namespace ProviderAdmin
