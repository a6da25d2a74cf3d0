/*
 * Creates a report with an HTTP POST and opens its web page. launch() puts the stored system code
 * into the API path and sends the request; the reply returns through handlePostReportReply(),
 * which reads the new report's id and builds the page address from it. Failures pass through
 * handleError(), which logs the reason and emits error(), and finished() follows once the outcome
 * is known.
 */
#include "prequallauncher.h"

#include "apicredentials.h"
#include "jsontext.h"
#include "networktimeouts.h"
#include "urlpath.h"

#include <QAuthenticator>
#include <QDebug>
#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QUrl>

static const char PREQUAL_CREATION_PATH[] = "/korvoview/prequal/v1/probes/%1/prequals";
// The product section of the provider's web site that holds the report pages.
static const char PREQUAL_PRODUCT_SECTION[] = "network-test";
// With language "de" and section "network-test" this starts "/de/network-test/" and has
// "locale=de". The system code and report id follow the #, so the browser keeps them out of its
// HTTP request.
static const char PREQUAL_REPORT_PATH[] = "/%1/%2/prequal-tool/network-results/?locale=%1#%3/%4";

static QString baseFromEnvironment(const char *variable, const char *fallback)
{
    // A variable that is set but empty still counts as set; the fallback serves only an absent
    // one.
    QString base = qEnvironmentVariableIsSet(variable) ? qEnvironmentVariable(variable)
                                                       : QString::fromLatin1(fallback);
    // The paths start with a slash; a base written with one at its end means the same host.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return base;
}

PrequalLauncher::PrequalLauncher(QSettings *settings, const QString &language, QObject *parent)
    : QObject(parent)
    , m_language(language)
    , m_settings(settings)
    , m_network(new QNetworkAccessManager(this))
{
    // A provider that takes reports only from its probes asks for the probe's own credentials.
    connect(m_network, &QNetworkAccessManager::authenticationRequired, this,
        [this](QNetworkReply *reply, QAuthenticator *authenticator) {
            // The authenticator must be filled before this slot returns, so the connection cannot
            // be a queued one.
            ApiCredentials::answer(*m_settings, reply, authenticator);
        });
}

QString PrequalLauncher::apiBaseUrl()
{
    return baseFromEnvironment("KORVOVIEW_PREQUAL_API_URL", DEFAULT_API_URL);
}

QString PrequalLauncher::webBaseUrl()
{
    return baseFromEnvironment("KORVOVIEW_WEB_URL", DEFAULT_WEB_URL);
}

QString PrequalLauncher::getSystemTestCode() const
{
    return m_settings->value(QStringLiteral("system_test_code")).toString();
}

void PrequalLauncher::launch()
{
    const QString systemCode = UrlPath::segment(getSystemTestCode());
    if (systemCode.isNull()) {
        // Posted: a launch ends after launch() has returned, whatever the outcome.
        QMetaObject::invokeMethod(
            this,
            [this] {
                handleError(QStringLiteral("No usable system code"));
                emit finished();
            },
            Qt::QueuedConnection);
        return;
    }
    const QUrl url(apiBaseUrl() + QString::fromLatin1(PREQUAL_CREATION_PATH).arg(systemCode),
        QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // Must precede post(), which takes its own copy of the request; watch() needs the reply and so
    // comes after.
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Prequalification);
    QNetworkReply *reply = m_network->post(request, QByteArray());
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Prequalification);
    connect(reply, &QNetworkReply::finished, this, &PrequalLauncher::handlePostReportReply);
}

void PrequalLauncher::handlePostReportReply()
{
    // sender() is null on a direct call, which then returns without finished().
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    // HTTP statuses such as 404 or 500 count as errors here too.
    if (reply->error() != QNetworkReply::NoError) {
        handleError(reply->errorString());
    } else {
        const QJsonDocument document = JsonText::parse(reply->readAll());
        // object() is empty for anything but a JSON object, so this lookup is harmless before the
        // check below.
        const QJsonValue id = document.object().value(QStringLiteral("id"));
        if (!document.isObject()) {
            handleError(QStringLiteral("JSON parsing error"));
        } else if (!id.isString()) {
            handleError(QStringLiteral("Invalid creation reply"));
        } else {
            // The multi-argument arg() substitutes in one pass, so a "%1" inside a value stays as
            // it is.
            const QString path = QString::fromLatin1(PREQUAL_REPORT_PATH)
                                     .arg(m_language, QString::fromLatin1(PREQUAL_PRODUCT_SECTION),
                                         getSystemTestCode(), id.toString());
            const QUrl page(webBaseUrl() + path, QUrl::TolerantMode);
            if (!QDesktopServices::openUrl(page))
                handleError(QStringLiteral("Cannot launch the native web-browser"));
        }
    }
    // Comes last because the window reacts by scheduling this launcher's deletion.
    emit finished();
}

void PrequalLauncher::handleError(const QString &message)
{
    // The reason goes only to the log, as error() carries no text.
    qWarning().noquote() << "Cannot launch prequalification tests: " + message;
    emit error();
}
