// Result handling: one handler per test type releases what its launcher took, then the common
// part wraps a successful result in the envelope, records the last success and posts it.
#include "pelm.h"

#include "appidentity.h"
#include "catalogue.h"
#include "networktimeouts.h"
#include "resultoutbox.h"

#include <QDebug>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkRequest>

namespace {

const QString DEFAULT_RESULT_INGESTER_URL = QStringLiteral("https://api.zento.example/korvoview/");

void ignoreLateResult(const char *handler, const QUuid &testCode)
{
    qDebug().noquote() << QStringLiteral("%1: ignoring a result for %2, which is no longer running")
                              .arg(QLatin1String(handler), testCode.toString());
}

// Takes a finished run out of a map of runs keyed by test code and identifier (or branch).
// False for a late or repeated finished signal: then nothing may change, above all no
// identifier may go back to its pool a second time.
template<typename Key, typename Test>
bool takeTest(QMap<QUuid, QMap<Key, QSharedPointer<Test>>> &tests, const QUuid &testCode,
    const Key &key, const char *handler)
{
    auto outer = tests.find(testCode);
    if (outer == tests.end() || !outer->contains(key)) {
        ignoreLateResult(handler, testCode);
        return false;
    }
    outer->remove(key);
    if (outer->isEmpty())
        tests.erase(outer);
    return true;
}

template<typename Test>
bool holdsTest(
    const QMap<QUuid, QSharedPointer<Test>> &tests, const QUuid &testCode, const char *handler)
{
    if (tests.contains(testCode))
        return true;
    ignoreLateResult(handler, testCode);
    return false;
}

} // namespace

void Pelm::handleTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    if (!m_runningTests.contains(testCode)) {
        ignoreLateResult("Pelm::handleTracerouteFinished", testCode);
        return;
    }
    handleTestFinished(testCode, QStringLiteral("traceroute"), logData, success);
}

void Pelm::handleNetworkInformationFinished(QUuid testCode, QJsonObject logData, bool success)
{
    if (!holdsTest(m_networkInformationTests, testCode, "Pelm::handleNetworkInformationFinished"))
        return;
    handleTestFinished(testCode, QStringLiteral("netinfo"), logData, success);
    emit networkInformationChanged(logData.value(QStringLiteral("local_ip")).toString(),
        logData.value(QStringLiteral("local_mac")).toString(),
        logData.value(QStringLiteral("gateway_ip")).toString(),
        logData.value(QStringLiteral("gateway_mac")).toString());
    m_networkInformationTests.remove(testCode);
}

void Pelm::handleICMPPingFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    if (!m_runningTests.contains(testCode)) {
        ignoreLateResult("Pelm::handleICMPPingFinished", testCode);
        return;
    }
    m_icmpIdentifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("icmpping"), logData, success);
}

void Pelm::handleUDPPingFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    if (!takeTest(m_udpPingTests, testCode, quint16(identifier), "Pelm::handleUDPPingFinished"))
        return;
    m_udpIdentifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("udpping"), logData, success);
}

void Pelm::handleDNSFinished(QUuid testCode, QJsonObject testData, bool success)
{
    if (!holdsTest(m_dnsTests, testCode, "Pelm::handleDNSFinished"))
        return;
    handleTestFinished(testCode, QStringLiteral("dns"), testData, success);
    m_dnsTests.remove(testCode);
}

void Pelm::handleNatBindingTimeoutFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    if (!takeTest(m_natBindingTimeoutTests, testCode, quint16(identifier),
            "Pelm::handleNatBindingTimeoutFinished"))
        return;
    m_natIdentifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("natbindingtimeout"), logData, success);
}

void Pelm::handleNatBindingStressFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    if (!takeTest(m_natBindingStressTests, testCode, quint16(identifier),
            "Pelm::handleNatBindingStressFinished"))
        return;
    m_natIdentifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("natbindingstress"), logData, success);
}

void Pelm::handleSipAlgFinished(QUuid testCode, QUuid branchID, QJsonObject logData, bool success)
{
    if (!takeTest(m_sipAlgTests, testCode, branchID, "Pelm::handleSipAlgFinished"))
        return;
    handleTestFinished(testCode, QStringLiteral("sipalg"), logData, success);
}

void Pelm::handleUDPStreamFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    if (!takeTest(m_udpStreamTests, testCode, quint16(identifier), "Pelm::handleUDPStreamFinished"))
        return;
    m_udpIdentifierPool->releasePort(identifier);
    handleTestFinished(testCode, QStringLiteral("udpstream"), logData, success);
}

void Pelm::handleBandwidthFinished(QUuid testCode, QJsonObject logData, bool success)
{
    if (!holdsTest(m_bandwidthTests, testCode, "Pelm::handleBandwidthFinished"))
        return;
    m_bandwidthTests.remove(testCode);
    handleTestFinished(testCode, QStringLiteral("bandwidth"), logData, success);
}

void Pelm::handleReverseTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    if (!holdsTest(m_reverseTracerouteTests, testCode, "Pelm::handleReverseTracerouteFinished"))
        return;
    handleTestFinished(testCode, QStringLiteral("reversetraceroute"), logData, success);
    m_reverseTracerouteTests.remove(testCode);
}

void Pelm::handleTCPFinished(QUuid testCode, QJsonObject logData, bool success)
{
    if (!holdsTest(m_tcpTests, testCode, "Pelm::handleTCPFinished"))
        return;
    handleTestFinished(testCode, QStringLiteral("tcp"), logData, success);
    m_tcpTests.remove(testCode);
}

void Pelm::handleLoadedLatencyFinished(QUuid testCode, QJsonObject logData, bool success)
{
    if (!holdsTest(m_loadedLatencyTests, testCode, "Pelm::handleLoadedLatencyFinished"))
        return;
    m_loadedLatencyTests.remove(testCode);
    handleTestFinished(testCode, QStringLiteral("loadedlatency"), logData, success);
}

void Pelm::handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success)
{
    qDebug().noquote() << "Pelm::handleTestFinished" << type << testCode.toString()
                       << (success ? "true" : "false");
    const CommandRequest request = m_runningTests.value(testCode);

    if (success) {
        bonifyTestDestination(logData);
        m_settings->setValue(QStringLiteral("internal_use/last_success/%1 %2")
                                 .arg(request.request(), request.arguments()),
            QDateTime::currentDateTime());

        logData.insert(QStringLiteral("system_test_code"),
            m_settings->value(QStringLiteral("system_test_code")).toString());
        logData.insert(
            QStringLiteral("test_code"), request.seriesCode().toString(QUuid::WithoutBraces));
        logData.insert(
            QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        logData.insert(QStringLiteral("client_version"), QLatin1String(AppIdentity::VERSION));
        logData.insert(QStringLiteral("test_note"),
            request.testNote().isNull() ? QStringLiteral("") : request.testNote());

        QJsonObject stats;
        stats.insert(QStringLiteral("priority"), request.priority());
        const QDateTime startup = request.executionStartupTime();
        if (startup.isValid()) {
            stats.insert(QStringLiteral("queue_time_ms"), 0);
            stats.insert(QStringLiteral("elapsed_time_ms"),
                double(startup.msecsTo(QDateTime::currentDateTimeUtc())));
            const QDateTime inserted = request.queueInsertionTime();
            if (inserted.isValid())
                stats.insert(QStringLiteral("queue_time_ms"), double(inserted.msecsTo(startup)));
        }
        logData.insert(QStringLiteral("test_stats"), stats);

        const QByteArray document = QJsonDocument(logData).toJson();
        qDebug().noquote() << document;
        emit testFinished(type);
        if (m_uploadResults)
            postResult(type, document);
    }
    emit resultDocumentReady(testCode, type, logData, success);

    emit sequenceStatusChanged(testCode,
        QStringLiteral("%1 %2").arg(Catalogue::displayName(request.request()), request.arguments()),
        tr("Done"), request.testNote());
    m_runningTests.remove(testCode);
    // Every request at the head that fits into the budget now freed, not only the first.
    QMetaObject::invokeMethod(this, "dispatchQueue", Qt::QueuedConnection);
}

void Pelm::postResult(const QString &type, const QByteArray &document)
{
    // A run that ended as hibernation began: its result waits in the outbox for the wake.
    if (m_hibernating) {
        if (m_resultOutbox)
            m_resultOutbox->store(type, document);
        return;
    }
    // On disk before the first attempt, so that neither a crash nor a hung upload loses it.
    const QString kept = m_resultOutbox ? m_resultOutbox->keep(type, document) : QString();
    QNetworkRequest request(
        QUrl(getResultIngesterBaseUrl() + QStringLiteral("%1/").arg(type), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Result);
    QNetworkReply *reply = m_networkAccessManager->post(request, document);
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Result);
    connect(reply, &QNetworkReply::errorOccurred, this, &Pelm::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Pelm::clientAPISslErrors);
    connect(reply, &QNetworkReply::finished, this, &Pelm::clientAPINetRequestFinished);
    connect(reply, &QNetworkReply::finished, this, [this, reply, type, document, kept] {
        handleResultPostFinished(reply, type, document, kept);
    });
}

void Pelm::handleResultPostFinished(
    QNetworkReply *reply, const QString &type, const QByteArray &document, const QString &keptAs)
{
    const ResultOutbox::Verdict verdict = ResultOutbox::verdict(reply);
    if (verdict == ResultOutbox::Verdict::Refused) {
        qWarning().noquote() << "The result service refused the" << type << "result with HTTP"
                             << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                             << "- it is not sent again";
    }
    if (!m_resultOutbox)
        return;
    m_resultOutbox->firstAttemptFinished(keptAs, verdict, type, document);
    if (verdict == ResultOutbox::Verdict::Sent)
        m_resultOutbox->resultServiceReachable();
}

void Pelm::bonifyTestDestination(QJsonObject &data)
{
    const QString destination = data.value(QStringLiteral("destination")).toString();
    if (destination.isNull())
        return;
    const QVector<TestDestination> destinations = m_testDestinations;
    for (const TestDestination &candidate : destinations) {
        if (candidate.ip == destination)
            data.insert(QStringLiteral("destination_name"), candidate.name);
    }
}

QString Pelm::getResultIngesterBaseUrl() const
{
    const QString url = qEnvironmentVariable("KORVOVIEW_RESULT_INGESTER_URL");
    return url.isEmpty() ? DEFAULT_RESULT_INGESTER_URL : url;
}
