/*
 * Runs the agent daemon in the lab's home and looks at it from both ends: its own output and
 * outbox files on one side, what reached the provider on the other. The constructor writes the
 * settings file, start() launches the daemon with its home folder set to the same place, and
 * stop() collects the last output before the process object goes. Settings, outbox and collected
 * output carry over from one start to the next.
 */
#include "labagent.h"

#include "appidentity.h"
#include "labnetwork.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QSettings>
#include <QTest>
#include <QUuid>

bool keepsHolding(const std::function<bool()> &condition, int milliseconds)
{
    // A wait meant to run out, which ends early only when the condition breaks. A look may
    // start programs in the lab, so it is taken every half second only.
    QDeadlineTimer nextLook(0);
    // For qWaitFor, true means that the condition broke, so a turn without a look returns false
    // and the wait goes on. With 1200 ms the looks come at about 0, 500 and 1000.
    const bool broke = QTest::qWaitFor(
        [&] {
            if (!nextLook.hasExpired())
                return false;
            nextLook.setRemainingTime(500);
            return !condition();
        },
        milliseconds);
    // Looks once more, as the condition may have broken since the last look, up to half a second
    // ago.
    return !broke && condition();
}

// The lab is kept by reference and must outlive the agent. A code already in the settings is kept,
// so a second LabAgent on the same folder is the same probe to the provider.
LabAgent::LabAgent(const LabNetwork &lab, const QString &homeDir)
    : m_lab(lab)
    , m_homeDir(homeDir)
{
    QSettings settings(settingsFile(), QSettings::IniFormat);
    if (!settings.contains(QStringLiteral("system_test_code")))
        settings.setValue(
            QStringLiteral("system_test_code"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    // Debug lines in the output tell what happened when a test fails.
    settings.setValue(QStringLiteral("verbose"), true);
    m_systemCode = settings.value(QStringLiteral("system_test_code")).toString();
}

LabAgent::~LabAgent()
{
    stop();
}

// Has to match the XDG_CONFIG_HOME that start() sets, or the daemon would not find these settings;
// outboxDir() depends on XDG_DATA_HOME in the same way.
QString LabAgent::settingsFile() const
{
    return QStringLiteral("%1/.config/%2/%3.conf")
        .arg(m_homeDir, QLatin1String(AppIdentity::ORGANIZATION_NAME),
            QString::fromLatin1(AppIdentity::PRODUCT_NAME).remove(QLatin1Char(' ')));
}

QString LabAgent::outboxDir() const
{
    return QStringLiteral("%1/.local/share/%2/%3/outbox")
        .arg(m_homeDir, QLatin1String(AppIdentity::ORGANIZATION_NAME),
            QString::fromLatin1(AppIdentity::PRODUCT_NAME).remove(QLatin1Char(' ')));
}

bool LabAgent::start()
{
    // Ends a daemon still running, so that two never share one home folder.
    stop();
    QStringList environment = m_lab.agentEnvironment();
    environment << QStringLiteral("HOME=") + m_homeDir
                << QStringLiteral("XDG_CONFIG_HOME=%1/.config").arg(m_homeDir)
                << QStringLiteral("XDG_DATA_HOME=%1/.local/share").arg(m_homeDir)
                << QStringLiteral("XDG_CACHE_HOME=%1/.cache").arg(m_homeDir);
    m_process.reset(m_lab.startIn(QStringLiteral("home"), QStringLiteral(PELM_BIN_DIR "/pelm"),
        {QStringLiteral("-d")}, environment));
    return m_process->state() == QProcess::Running;
}

void LabAgent::stop()
{
    if (!m_process)
        return;
    if (m_process->state() != QProcess::NotRunning) {
        m_process->terminate();
        if (!m_process->waitForFinished(5000)) {
            m_process->kill();
            m_process->waitForFinished(5000);
        }
    }
    // Unread output is lost with the QProcess, so it is saved before the reset.
    m_output += m_process->readAll();
    m_process.reset();
}

bool LabAgent::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QByteArray LabAgent::output() const
{
    // readAll() hands out each byte once, so the pieces are gathered in m_output, which is mutable
    // for that reason.
    if (m_process)
        m_output += m_process->readAll();
    return m_output;
}

QList<QJsonObject> LabAgent::outbox() const
{
    QList<QJsonObject> documents;
    const QDir dir(outboxDir());
    for (const QString &name : dir.entryList({QStringLiteral("*.json")}, QDir::Files, QDir::Name)) {
        QFile file(dir.filePath(name));
        // The daemon may remove a document between the listing and this line; such a file is left
        // out.
        if (file.open(QIODevice::ReadOnly))
            documents << QJsonDocument::fromJson(file.readAll()).object();
    }
    return documents;
}

namespace ProviderAdmin {

QJsonObject get(const LabNetwork &lab, const QString &path)
{
    // A failed call leaves no JSON to parse and ends as an empty object, which looks like an empty
    // answer.
    return QJsonDocument::fromJson(lab.provider(QStringLiteral("GET"), path).out).object();
}

QJsonArray results(const LabNetwork &lab, const QString &systemCode)
{
    return get(lab, QStringLiteral("/admin/results?code=%1&limit=1000").arg(systemCode))
        .value(QStringLiteral("items"))
        .toArray();
}

QStringList resultTypes(const QJsonArray &results)
{
    QStringList types;
    for (const QJsonValue &item : results)
        types << item.toObject().value(QStringLiteral("type")).toString();
    return types;
}

QStringList requestLog(const LabNetwork &lab)
{
    QFile log(lab.stateDir() + QStringLiteral("/provider.log"));
    QStringList lines;
    if (!log.open(QIODevice::ReadOnly))
        return lines;
    // Home's requests arrive from the router's outside address; the test's own admin calls
    // come from the server itself.
    const QByteArray fromHome = QStringLiteral(": %1 ").arg(lab.routerOutside()).toUtf8();
    for (const QByteArray &line : log.readAll().split('\n')) {
        if (line.contains(fromHome) && line.contains(" -> "))
            lines << QString::fromUtf8(line);
    }
    return lines;
}

} // namespace ProviderAdmin
