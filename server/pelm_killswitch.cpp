// The kill switch and hibernation: the agent works only while both kill-switch files answer
// 404; any other answer silences it for a random while. Hibernation and waking are the one
// place where all activities stop and start together.
#include "pelm.h"

#include "networktimeouts.h"
#include "randomdraw.h"
#include "resultoutbox.h"
#include "urlpath.h"

#include <QDebug>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

namespace {

const QString DEFAULT_KILLSWITCH_URL
    = QStringLiteral("https://static.zento.example/pelkillswitch/");
constexpr int HIBERNATION_MIN_S = 60;
constexpr int HIBERNATION_MAX_S = 1200;

QString killSwitchBaseUrl()
{
    const QString url = qEnvironmentVariable("KORVOVIEW_KILLSWITCH_URL");
    return url.isEmpty() ? DEFAULT_KILLSWITCH_URL : url;
}

} // namespace

QSet<QUrl> Pelm::getKillSwitchUrls() const
{
    const QString base = killSwitchBaseUrl();
    QSet<QUrl> urls {QUrl(base + QStringLiteral("killall"), QUrl::TolerantMode)};
    const QString systemCode
        = UrlPath::segment(m_settings->value(QStringLiteral("system_test_code")).toString());
    if (systemCode.isNull())
        qWarning() << "No usable system code: only the kill switch for all agents is asked";
    else
        urls.insert(QUrl(base + systemCode, QUrl::TolerantMode));
    return urls;
}

bool Pelm::killswitchActive() const
{
    return !m_killSwitchUrls.isEmpty();
}

void Pelm::checkKillSwitch()
{
    const QSet<QUrl> urls = getKillSwitchUrls();
    for (const QUrl &url : urls) {
        QNetworkRequest request(url);
        request.setAttribute(
            QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
        NetworkTimeouts::apply(request, NetworkTimeouts::Kind::KillSwitch);
        QNetworkReply *reply = m_controlAccessManager->get(request);
        NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::KillSwitch);
        connect(reply, &QNetworkReply::sslErrors, this, &Pelm::killSwitchSslErrors);
        connect(reply, &QNetworkReply::finished, this, &Pelm::killSwitchNetRequestFinished);
        connect(reply, &QNetworkReply::errorOccurred, this, &Pelm::killSwitchNetRequestError);
    }
}

// The URL asked for, not reply->url(): the set holds the URLs as they were built.
void Pelm::killSwitchNetRequestFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status == 404) {
        handleInactiveKillswitch(reply->request().url());
        return;
    }
    // No HTTP answer at all: the error handler has engaged the switch already, with the network
    // error as its cause. A second engagement here would replace that cause with a bare 3000,
    // and the customer would read "not answering as expected" for a host that never answered.
    if (status == 0 && reply->error() != QNetworkReply::NoError
        && reply->error() != QNetworkReply::ContentNotFoundError)
        return;
    qDebug().noquote() << "Go to hibernation because http status code was not 404 :" << status;
    handleActiveKillswitch(reply->request().url(), status + 3000);
}

void Pelm::killSwitchNetRequestError(QNetworkReply::NetworkError code)
{
    // A 404 arrives here too; the finished handler judges it.
    if (code == QNetworkReply::ContentNotFoundError)
        return;
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    qWarning().noquote() << "Kill Switch Network error"
                         << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(code);
    reply->deleteLater();
    handleActiveKillswitch(reply->request().url(), int(code) + 2000);
}

void Pelm::killSwitchSslErrors(QList<QSslError> err)
{
    qWarning() << "Kill Switch SSL error.";
    for (const QSslError &error : qAsConst(err))
        qWarning() << error.errorString();
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Not deleted here: the failed handshake is still to reach the two handlers above (the
    // finished one deletes the reply), and a reply deleted now would never report it.
    handleActiveKillswitch(reply->request().url(), 1000);
}

void Pelm::handleActiveKillswitch(QUrl url, int sourceErrorCode)
{
    m_killSwitchUrls.insert(url);
    const int seconds = int(RandomDraw::uniform(HIBERNATION_MIN_S, HIBERNATION_MAX_S));
    qWarning().noquote() << QStringLiteral("Killswitch engaged for %1. Going into hibernation for "
                                           "%2 seconds")
                                .arg(url.toString())
                                .arg(seconds);
    m_killSwitchTimer->setInterval(seconds * 1000);
    hibernate();
    emit killswitchStatusChanged(sourceErrorCode, seconds);
}

void Pelm::handleInactiveKillswitch(QUrl url)
{
    if (!m_killSwitchUrls.remove(url) || !m_killSwitchUrls.isEmpty())
        return;
    if (!m_suspended)
        wakeFromHibernation();
    m_killSwitchTimer->setInterval(KILL_SWITCH_INTERVAL_MS);
    emit killswitchStatusChanged(0, 0);
}

void Pelm::hibernate()
{
    if (m_hibernating)
        return;
    m_hibernating = true;
    qInfo() << "Entering into hibernation...";
    // Waiting requests were acknowledged when they joined the queue; they end here.
    const QList<CommandRequest> flushed = m_queue;
    m_queue.clear();
    for (const CommandRequest &request : flushed)
        endWithoutResult(request);
    m_inDepthTimer->stop();
    // The wake restarts it, or asks for the list at once when there is none.
    m_testDestinationsTimer->stop();
    enablePeriodicTesting(false);
    enableControlChannel(false);
    killRunningTests();
    enableUpdateChecking(false);
    if (m_resultOutbox)
        m_resultOutbox->setPaused(true);
    emit hibernationStatusChanged(true);
}

void Pelm::wakeFromHibernation()
{
    if (!m_hibernating && !m_publishMappingAtWake)
        return;
    m_hibernating = false;
    if (m_publishMappingAtWake) {
        publishSystemTestCodeMapping();
        m_publishMappingAtWake = false;
    } else {
        qInfo() << "Waking-up from hibernation...";
    }
    if (m_resultOutbox)
        m_resultOutbox->setPaused(false);
    enableUpdateChecking(true);
    checkForSofwareUpdate();
    enableControlChannel(true);
    clientAPIHealthCheck();
    const QStringList endedWhileHibernating = m_errorsAfterWake;
    m_errorsAfterWake.clear();
    for (const QString &id : endedWhileHibernating)
        acknowledgeCommand(id, CommandRequest::EXEC_ERROR);
    if (m_testDestinations.isEmpty()) {
        requestTestDestinationsUpdate();
    } else {
        resetTestDestinationsUpdateTimer();
        enablePeriodicTesting(true);
    }
    startInDepthCheckTimer();
    emit hibernationStatusChanged(false);
}

void Pelm::suspend()
{
    m_suspended = true;
    hibernate();
}

void Pelm::resume()
{
    m_suspended = false;
    if (m_killSwitchUrls.isEmpty())
        wakeFromHibernation();
}
