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
#include <QTimer>

namespace {

// Ends in a slash because postResult() appends only the type and a closing slash: for type "dns"
// the address becomes this base followed by "dns/".
const QString DEFAULT_RESULT_INGESTER_URL = QStringLiteral("https://api.zento.example/korvoview/");

} // namespace

using namespace Catalogue;

// Gate that the handlers below go through: the run is taken out of m_tests first, and only when
// that works is its result processed. The return value tells a caller with more to do, such as
// handleNetworkInformationFinished(), whether the result counted.
bool Pelm::handleRunFinished(const char *code, const QUuid &testCode, const RunKey &key,
    const QJsonObject &data, bool success)
{
    // A finish signal can arrive for a run that is already gone, for instance a second one for the
    // same run. Stopping here keeps it from being posted twice or from dispatching the queue for a
    // run that holds no budget.
    if (!m_tests.take(QLatin1String(code), testCode, key)) {
        qDebug().noquote() << QStringLiteral("Pelm: ignoring a %1 result for %2, which is no "
                                             "longer running")
                                  .arg(QLatin1String(code), testCode.toString());
        return false;
    }
    // The short code passed in identifies the run to m_tests, while resultType() turns it into the
    // type used from here on, which ends up in the upload address and in the outbox file name.
    handleTestFinished(testCode, resultType(QLatin1String(code)), data, success);
    return true;
}

// The empty key is for tests that are told apart by testCode alone. Handlers whose signal brings
// an identifier or a branch ID pass that as the key instead.
void Pelm::handleTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleRunFinished(TST_TRACEROUTE, testCode, {}, logData, success);
}

void Pelm::handleNetworkInformationFinished(QUuid testCode, QJsonObject logData, bool success)
{
    // A stale result must not overwrite the addresses shown for the network, so the signal below
    // depends on the run having been accepted. It does not depend on success: a field missing from
    // logData is emitted as an empty string.
    if (!handleRunFinished(TST_NETINFO, testCode, {}, logData, success))
        return;
    emit networkInformationChanged(logData.value(QStringLiteral("local_ip")).toString(),
        logData.value(QStringLiteral("local_mac")).toString(),
        logData.value(QStringLiteral("gateway_ip")).toString(),
        logData.value(QStringLiteral("gateway_mac")).toString());
}

void Pelm::handleICMPPingFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    handleRunFinished(TST_ICMPPING, testCode, quint16(identifier), logData, success);
}

void Pelm::handleUDPPingFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    handleRunFinished(TST_UDPPING, testCode, quint16(identifier), logData, success);
}

void Pelm::handleDNSFinished(QUuid testCode, QJsonObject testData, bool success)
{
    handleRunFinished(TST_DNS, testCode, {}, testData, success);
}

void Pelm::handleNatBindingTimeoutFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    handleRunFinished(TST_NATBINDINGTIMEOUT, testCode, quint16(identifier), logData, success);
}

void Pelm::handleNatBindingStressFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    handleRunFinished(TST_NATBINDINSTRESS, testCode, quint16(identifier), logData, success);
}

// The branch ID takes the place that the 16-bit identifier has in the ping, NAT and stream
// handlers.
void Pelm::handleSipAlgFinished(QUuid testCode, QUuid branchID, QJsonObject logData, bool success)
{
    handleRunFinished(TST_SIPALG, testCode, branchID, logData, success);
}

void Pelm::handleUDPStreamFinished(
    QUuid testCode, uint16_t identifier, QJsonObject logData, bool success)
{
    handleRunFinished(TST_UDPSTREAM, testCode, quint16(identifier), logData, success);
}

void Pelm::handleBandwidthFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleRunFinished(TST_BANDWIDTH, testCode, {}, logData, success);
}

void Pelm::handleReverseTracerouteFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleRunFinished(TST_REVERSETRACEROUTE, testCode, {}, logData, success);
}

void Pelm::handleTCPFinished(QUuid testCode, QJsonObject logData, bool success)
{
    handleRunFinished(TST_TCP, testCode, {}, logData, success);
}

// Completes the document, hands it on and only then gives up the running entry. It expects the run
// to be still in m_runningTests, as the request there supplies the arguments, priority, note and
// times. A run with success false gets no envelope and no upload, but it is still announced and
// its budget is still freed.
void Pelm::handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success)
{
    qDebug().noquote() << "Pelm::handleTestFinished" << type << testCode.toString()
                       << (success ? "true" : "false");
    // A copy, so it stays usable whatever the signals emitted below do to m_runningTests.
    const CommandRequest request = m_runningTests.value(testCode);
    // A run that reached nothing is posted with its reason, but it is no success: neither the
    // in-depth plan nor the window counts it as one.
    const bool reachedSomething = !logData.contains(QStringLiteral("failure"));
    const QString outcome = !success ? QStringLiteral("no result")
        : reachedSomething           ? QStringLiteral("measured")
                                     : logData.value(QStringLiteral("failure")).toString();
    // The startup time is set only after the launcher has returned. A run that ends inside its
    // launcher therefore has none, and is logged with 0.0 s.
    const QDateTime started = request.executionStartupTime();
    const double seconds
        = started.isValid() ? started.msecsTo(QDateTime::currentDateTimeUtc()) / 1000.0 : 0.0;
    qInfo().noquote() << QStringLiteral("%1 ended: %2 after %3 s (run %4)")
                             .arg(request.request(), outcome, QString::number(seconds, 'f', 1),
                                 testCode.toString(QUuid::WithoutBraces));

    if (success) {
        // Has to come before the document is serialised, since it adds destination_name to
        // logData.
        bonifyTestDestination(logData);
        if (reachedSomething) {
            // The key joins request and arguments, so the same test against two destinations keeps
            // two separate times.
            m_settings->setValue(QStringLiteral("internal_use/last_success/%1 %2")
                                     .arg(request.request(), request.arguments()),
                QDateTime::currentDateTime());
        }

        logData.insert(QStringLiteral("system_test_code"),
            m_settings->value(QStringLiteral("system_test_code")).toString());
        // Despite its name this field carries the series code, which the runs of one series share;
        // the code of the single run goes into run_code further down.
        logData.insert(
            QStringLiteral("test_code"), request.seriesCode().toString(QUuid::WithoutBraces));
        logData.insert(
            QStringLiteral("timestamp"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate));
        logData.insert(QStringLiteral("client_version"), QLatin1String(AppIdentity::VERSION));
        logData.insert(QStringLiteral("test_note"),
            request.testNote().isNull() ? QStringLiteral("") : request.testNote());

        // Example: queued at 0 ms, started at 2500 ms and ended at 7500 ms gives queue_time_ms
        // 2500 and elapsed_time_ms 5000. A request that never waited in the queue has no insertion
        // time and keeps the 0. Without a startup time only the priority is sent.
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
        // The run itself: the result service takes a document sent again as the same one.
        logData.insert(QStringLiteral("run_code"), testCode.toString(QUuid::WithoutBraces));
        // Reports only the losses since the last report: with 5 lost and 3 reported this document
        // carries 2, and m_lostReported moves to 5 so that the next one does not count them again.
        if (m_resultOutbox && m_resultOutbox->lost() > m_lostReported) {
            logData.insert(QStringLiteral("results_lost"), m_resultOutbox->lost() - m_lostReported);
            m_lostReported = m_resultOutbox->lost();
        }

        const QByteArray document = QJsonDocument(logData).toJson();
        qDebug().noquote() << document;
        // A run that reached nothing is still uploaded below, but testFinished is withheld for it.
        if (reachedSomething)
            emit testFinished(type);
        if (m_uploadResults)
            postResult(type, document);
    } else {
        endWithoutResult(request);
    }
    // On success logData now holds the envelope as well; otherwise it is the data as the test
    // delivered it.
    emit resultDocumentReady(testCode, type, logData, success);

    emit sequenceStatusChanged(testCode,
        QStringLiteral("%1 %2").arg(Catalogue::displayName(request.request()), request.arguments()),
        tr("Done"), request.testNote());
    // The removal must precede the dispatch, because runningTestsCost() sums the entries of this
    // map. The queued call runs from the event loop, so new tests are not launched from inside the
    // handler of the one that just ended.
    m_runningTests.remove(testCode);
    // Every request at the head that fits into the budget now freed, not only the first.
    QMetaObject::invokeMethod(this, "dispatchQueue", Qt::QueuedConnection);
}

// Sends a document once. Later attempts belong to the outbox, which learns the outcome through
// handleResultPostFinished().
void Pelm::postResult(const QString &type, const QByteArray &document)
{
    // A run that ended as hibernation began: its result waits in the outbox for the wake.
    if (m_hibernating) {
        // store() rather than keep(): no upload is under way, and a name marked as a first attempt
        // would be passed over by sendPending() with nothing to clear the mark.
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
    // Slots run in the order they were connected, so the reply has to outlive
    // clientAPINetRequestFinished(). The lambda holds the document too, because kept is empty when
    // the write failed and the outbox then needs the bytes for another try.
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
    if (verdict == ResultOutbox::Verdict::Sent) {
        ++m_uploadsUnlogged;
        // The timer is not restarted while it runs, so a steady flow of uploads cannot keep
        // pushing the end of the window away.
        if (!m_uploadLogTimer->isActive())
            m_uploadLogTimer->start(UPLOAD_LOG_WINDOW_MS);
    }
    if (!m_resultOutbox)
        return;
    // The entry is settled first, so that the batch resultServiceReachable() may start works on a
    // list that no longer contains it.
    m_resultOutbox->firstAttemptFinished(keptAs, verdict, type, document);
    if (verdict == ResultOutbox::Verdict::Sent)
        m_resultOutbox->resultServiceReachable();
}

// Adds the configured name of the destination address. A document without a destination is left as
// it is, as is one whose address matches no entry; if several entries share the address, the last
// one wins.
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

// The environment variable replaces the default when it is set and not empty. Its value needs the
// closing slash as well, since the type is appended directly.
QString Pelm::getResultIngesterBaseUrl() const
{
    const QString url = qEnvironmentVariable("KORVOVIEW_RESULT_INGESTER_URL");
    return url.isEmpty() ? DEFAULT_RESULT_INGESTER_URL : url;
}
