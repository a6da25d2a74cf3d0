// The system-code mapping: once per start, at the first wake-up, the provider learns which
// installation the hash text and passphrase that a customer reads out belong to.
#include "pelm.h"

#include "appidentity.h"
#include "networktimeouts.h"
#include "osdetect.h"
#include "systemcode.h"

#include <QDebug>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {

const QString DEFAULT_SYSCODE_HASHMAP_URL = QStringLiteral("https://api.zento.example/korvoview/");

} // namespace

QString Pelm::getSyscodeHashmapBaseUrl() const
{
    // An empty variable counts as unset. A replacement must end in a slash, because the path is
    // appended to it as it stands.
    const QString url = qEnvironmentVariable("KORVOVIEW_SYSCODE_HASHMAP_URL");
    return url.isEmpty() ? DEFAULT_SYSCODE_HASHMAP_URL : url;
}

// Called by wakeFromHibernation(), which clears its request flag right after the call without
// waiting for the reply. A failed post is therefore reported but not repeated from here.
void Pelm::publishSystemTestCodeMapping()
{
    const QUuid systemCode(m_settings->value(QStringLiteral("system_test_code")).toByteArray());
    // Hash text and passphrase are both derived from this one value, so either of them leads to
    // the same system code.
    const quint32 hash = SystemCode::hash(systemCode);

    QJsonObject body {
        {QStringLiteral("client_version"), QLatin1String(AppIdentity::VERSION)},
        {QStringLiteral("os"), OsDetect::getOsPrettyProductName()},
        {QStringLiteral("system_test_code"), systemCode.toString(QUuid::WithoutBraces)},
        {QStringLiteral("system_test_code_hash"), SystemCode::hashText(hash)},
        {QStringLiteral("system_test_code_hash_word_list"), SystemCode::passphrase(hash)},
        {QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
    };
    // Pairs of environment variable and JSON key, for details that are sent when the environment
    // provides them.
    const std::pair<const char *, QString> optional[] = {
        {"KORVOVIEW_HOST", QStringLiteral("host")},
        {"KORVOVIEW_SITE", QStringLiteral("k_site")},
        {"KORVOVIEW_SERVICE", QStringLiteral("k_service")},
        {"KORVOVIEW_PROVIDER", QStringLiteral("k_provider")},
    };
    for (const auto &[variable, key] : optional) {
        // Tests for set, not for filled: a variable set to nothing sends its key with an empty
        // string, and an unset one leaves the key out.
        if (qEnvironmentVariableIsSet(variable))
            body.insert(key, qEnvironmentVariable(variable));
    }

    QNetworkRequest request(QUrl(
        getSyscodeHashmapBaseUrl() + QStringLiteral("%1/").arg(QStringLiteral("syscodehashmap")),
        QUrl::TolerantMode));
    // Without this header Qt would warn and send the body as form data.
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Mapping);
    QNetworkReply *reply = m_networkAccessManager->post(
        request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Mapping);
    // A failed request reaches both this handler and the finished one; they share the reporting,
    // as systemTestCodeMappingPublished() explains for replies without an HTTP status.
    connect(reply, &QNetworkReply::errorOccurred, this, &Pelm::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Pelm::clientAPISslErrors);
    connect(reply, &QNetworkReply::finished, this, &Pelm::systemTestCodeMappingPublished);
}

void Pelm::systemTestCodeMappingPublished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    if (reply->error() == QNetworkReply::NoError) {
        // Hibernation can begin while the request is under way; the outcome is then not signalled,
        // neither here nor for the failure below.
        if (!m_hibernating)
            emit clientAPIStatusChanged(true, QString());
        return;
    }
    // A reply that failed may already be closed, and reading a closed device makes Qt warn, so an
    // empty text is logged instead. For an HTTP error this line shows the body the server sent.
    qWarning().noquote() << QString::fromUtf8(reply->isOpen() ? reply->readAll() : QByteArray());
    qWarning().noquote() << "Database communication error:" << reply->errorString();
    // Without an HTTP status the network error (5000 + its number, from clientAPINetworkError)
    // says what happened; 6000 alone would hide it.
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // An HTTP status is shifted by 6000, so a 503 is shown as "Error 6503".
    if (!m_hibernating && status != 0) {
        emit clientAPIStatusChanged(
            false, tr("Error %1: %2").arg(status + 6000).arg(reply->errorString()));
    }
}
