// The software update check: the agent never updates itself; at random intervals, and at each
// wake-up, it starts the separate updater installed beside it and lets it do the rest.
#include "pelm.h"

#include "appidentity.h"
#include "randomdraw.h"
#include "urlpath.h"

#include <QCoreApplication>
#include <QDebug>
#include <QProcess>
#include <QTimer>

namespace {

constexpr int UPDATE_CHECK_MIN_MINUTES = 60;
constexpr int UPDATE_CHECK_MAX_MINUTES = 1440;

QString updaterProgram()
{
#ifdef Q_OS_MACOS
    return QCoreApplication::applicationDirPath()
        + QStringLiteral("/../../../autoupdater/.autoupdate-osx.app/Contents/MacOS/osx-x86_64");
#else
    return QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/pelm/pelm-updater");
#endif
}

} // namespace

void Pelm::enableUpdateChecking(bool enable)
{
    m_updateCheckingEnabled = enable;
    if (enable)
        startSoftwareUpdateTimer();
    else
        m_softwareUpdateTimer->stop();
    qDebug() << "Software update checking is enabled" << m_updateCheckingEnabled;
}

void Pelm::startSoftwareUpdateTimer()
{
    const int minutes
        = int(RandomDraw::uniform(UPDATE_CHECK_MIN_MINUTES, UPDATE_CHECK_MAX_MINUTES));
    m_softwareUpdateTimer->start(minutes * 60000);
    qDebug() << "Next software update check scheduled in" << minutes << "minutes";
}

void Pelm::checkForSofwareUpdate()
{
    if (!m_updateCheckingEnabled)
        return;
    QString url = QStringLiteral("%1%2?currentVersion=%3")
                      .arg(getKorvoViewApiBaseUrl(), QStringLiteral("auto-update.xml"),
                          QLatin1String(AppIdentity::VERSION));
    if (m_settings->contains(QStringLiteral("system_test_code"))) {
        // Encoded so that no '&' or '#' in a tampered code adds to the updater's query.
        const QString systemCode
            = UrlPath::segment(m_settings->value(QStringLiteral("system_test_code")).toString());
        if (!systemCode.isNull())
            url += QStringLiteral("&systemCode=%1").arg(systemCode);
    }
    const QStringList arguments {QStringLiteral("--mode"), QStringLiteral("unattended"),
        QStringLiteral("--unattendedmodebehavior"), QStringLiteral("download"),
        QStringLiteral("--url"), url};
    if (!QProcess::startDetached(updaterProgram(), arguments))
        qDebug() << "Error starting the auto update process";
    startSoftwareUpdateTimer();
}
