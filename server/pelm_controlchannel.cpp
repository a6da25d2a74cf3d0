// The control channel: the provider's API, its acknowledgements, the common handling of its
// replies (which turns every answer into the API status the window shows) and authentication.
#include "pelm.h"

#include "apicredentials.h"
#include "jsontext.h"
#include "networktimeouts.h"
#include "resultoutbox.h"
#include "urlpath.h"

#include <QAuthenticator>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

namespace {

// Ends in a slash because the paths are appended to it directly.
const QString DEFAULT_API_URL = QStringLiteral("https://api.zento.example/korvoview/v2/");

int httpStatus(QNetworkReply *reply)
{
    // Without the attribute the variant is invalid and toInt() gives 0, which answeredByServer
    // takes as no answer.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

// A failed reply without an HTTP status never reached the API: its network error has been shown
// already (5000 + the error), and a bare 6000 after it would hide what went wrong.
bool answeredByServer(QNetworkReply *reply)
{
    return httpStatus(reply) != 0;
}

} // namespace

// Read from the environment at each call and used as it stands. An override must end in a slash
// too: "v2" followed by "health" would become "v2health".
QString Pelm::getKorvoViewApiBaseUrl() const
{
    const QString url = qEnvironmentVariable("KORVOVIEW_API_URL");
    return url.isEmpty() ? DEFAULT_API_URL : url;
}

// Sends the state at once, or queues it when too many acknowledgements are under way; the finished
// handler in sendAcknowledgement empties that queue. Ids answered with EXEC_ERROR are kept in
// m_refusedIds, which the poll uses to skip them.
void Pelm::acknowledgeCommand(QString requestId, QString ackState) const
{
    // Nothing goes to the provider while hibernating; the request stays as it is on the
    // server and comes again with a poll after the wake.
    if (m_hibernating) {
        qDebug().noquote() << QStringLiteral("Hibernating: not acknowledging request %1 as %2")
                                  .arg(requestId, ackState);
        return;
    }
    // A scheduled command whose run failed is tried again at its next period: the poll must not
    // skip it as refused, or the schedule would go with the next poll.
    if (ackState == CommandRequest::EXEC_ERROR && !m_scheduledCommands.contains(requestId)) {
        if (m_refusedIds.contains(requestId)) {
            qDebug().noquote() << "Request" << requestId << "was answered" << ackState << "already";
            return;
        }
        // The set is emptied whole when full. A forgotten id that the server still lists is looked
        // at again and can be answered once more.
        if (m_refusedIds.size() >= MAX_REFUSED_IDS)
            m_refusedIds.clear();
        m_refusedIds.insert(requestId);
    }
    if (m_acknowledgementsInFlight < MAX_ACKNOWLEDGEMENTS_IN_FLIGHT) {
        sendAcknowledgement(requestId, ackState);
        return;
    }
    if (m_waitingAcknowledgements.size() >= MAX_WAITING_ACKNOWLEDGEMENTS) {
        // The provider keeps an unanswered request in its poll, so it comes round again.
        qWarning().noquote() << "Too many acknowledgements waiting: not acknowledging" << requestId
                             << ackState;
        // Without this the next poll would skip the request as refused although no answer was
        // sent.
        m_refusedIds.remove(requestId);
        return;
    }
    m_waitingAcknowledgements.append({requestId, ackState});
}

// Answers a request that ended with nothing to deliver. One without an id cannot be answered, and
// a scheduled one with a period stays unanswered because it runs again. While hibernating the id
// is kept in m_errorsAfterWake, since acknowledgeCommand would drop the answer.
void Pelm::endWithoutResult(const CommandRequest &request)
{
    if (request.id().isEmpty()
        || (request.type() == CommandRequest::TYPE_SCHEDULED && request.period() > 0))
        return;
    if (!m_hibernating) {
        acknowledgeCommand(request.id(), CommandRequest::EXEC_ERROR);
        return;
    }
    if (m_errorsAfterWake.size() >= MAX_WAITING_ACKNOWLEDGEMENTS) {
        qWarning().noquote() << "Too many requests ended while hibernating: not answering"
                             << request.id() << CommandRequest::EXEC_ERROR;
        return;
    }
    if (!m_errorsAfterWake.contains(request.id()))
        m_errorsAfterWake.append(request.id());
}

// Keeps the end date and the answered state of a request that ran, so that a poll listing it again
// repeats the answer instead of the test. Requests with a period are left out, as they are meant
// to run more than once.
void Pelm::rememberRun(const CommandRequest &request, const QString &state) const
{
    if (request.id().isEmpty() || request.period() > 0)
        return;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Only a new id needs room; a known one replaces its own entry. Entries whose end date has
    // passed go first.
    if (m_ranIds.size() >= MAX_RAN_IDS && !m_ranIds.contains(request.id())) {
        for (auto it = m_ranIds.begin(); it != m_ranIds.end();)
            it = it->first < now ? m_ranIds.erase(it) : std::next(it);
    }
    // Still full, so nothing had expired. The entry that ends soonest goes: of those ending at
    // 12:00, 13:00 and 15:00, the first.
    if (m_ranIds.size() >= MAX_RAN_IDS && !m_ranIds.contains(request.id())) {
        auto soonest = m_ranIds.begin();
        for (auto it = m_ranIds.begin(); it != m_ranIds.end(); ++it) {
            if (it->first < soonest->first)
                soonest = it;
        }
        m_ranIds.erase(soonest);
    }
    m_ranIds.insert(request.id(), {request.dateEnd(), state});
}

// Puts the state to the provider without waiting for the reply. Each finished reply starts the
// next waiting acknowledgement, so the queue drains in order and the number under way stays within
// its limit.
void Pelm::sendAcknowledgement(const QString &requestId, const QString &ackState) const
{
    const QString systemCode
        = UrlPath::segment(m_settings->value(QStringLiteral("system_test_code")).toString());
    const QString id = UrlPath::segment(requestId);
    // Leaving here is before the counter is raised, so no finished handler is owed for this
    // request.
    if (systemCode.isNull() || id.isNull()) {
        qWarning().noquote() << "Not acknowledging request" << requestId
                             << "- it cannot be named in a URL";
        return;
    }
    const QUrl url(getKorvoViewApiBaseUrl()
            + QStringLiteral("probes/%1/requests/%2/execution-state").arg(systemCode, id),
        QUrl::TolerantMode);
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Acknowledgement);
    const QByteArray body
        = QJsonDocument(QJsonObject {{QStringLiteral("executionState"), ackState}}).toJson();
    QNetworkReply *reply = m_networkAccessManager->put(request, body);
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Acknowledgement);
    // Lowered again in the finished handler below, which Qt calls after failures and timeouts as
    // well.
    ++m_acknowledgementsInFlight;
    connect(reply, &QNetworkReply::errorOccurred, this, &Pelm::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Pelm::clientAPISslErrors);
    connect(reply, &QNetworkReply::finished, this, &Pelm::clientAPINetRequestFinished);
    // Runs after clientAPINetRequestFinished, which was connected first. That slot calls
    // deleteLater(), which only deletes the reply back in the event loop, so reply can still be
    // read here.
    connect(reply, &QNetworkReply::finished, this, [this, reply, requestId, ackState] {
        --m_acknowledgementsInFlight;
        // An error that did not reach the provider is answered again when the request returns.
        if (reply->error() != QNetworkReply::NoError && ackState == CommandRequest::EXEC_ERROR)
            m_refusedIds.remove(requestId);
        if (m_hibernating) {
            // As every acknowledgement while hibernating: not sent, the request comes again.
            for (const auto &waiting : qAsConst(m_waitingAcknowledgements))
                m_refusedIds.remove(waiting.first);
            m_waitingAcknowledgements.clear();
        } else if (!m_waitingAcknowledgements.isEmpty()) {
            const auto next = m_waitingAcknowledgements.takeFirst();
            // Sent directly, not through acknowledgeCommand: a waiting EXEC_ERROR already has its
            // id in m_refusedIds and would be dropped there as answered.
            sendAcknowledgement(next.first, next.second);
        }
    });
    qDebug().noquote() << "Acknowledged command" << requestId << ackState;
}

// Shared end of acknowledgements and health checks, with the reply taken from sender(). A success
// tells the outbox that the provider can be reached, even while hibernating; only the status
// signal is held back then.
void Pelm::clientAPINetRequestFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    // An aborted reply (a timeout) is closed, and reading it would only warn.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    if (reply->error() == QNetworkReply::NoError) {
        if (!m_hibernating)
            emit clientAPIStatusChanged(true, QString());
        if (m_resultOutbox)
            m_resultOutbox->exchangeSucceeded();
        return;
    }
    qWarning().noquote() << QString::fromUtf8(body);
    qWarning().noquote() << "Database communication error:" << reply->errorString();
    if (!m_hibernating && answeredByServer(reply)) {
        // HTTP 503 is shown as 6503. For an HTTP error clientAPINetworkError has run before, so a
        // 404 first shows as 5203 (ContentNotFoundError is 203) and then as 6404.
        emit clientAPIStatusChanged(
            false, tr("Error %1: %2").arg(httpStatus(reply) + 6000).arg(reply->errorString()));
    }
}

// Runs before the reply's finished handler. The code shown is Qt's error number plus 5000, so
// HostNotFoundError (3) becomes 5003.
void Pelm::clientAPINetworkError(QNetworkReply::NetworkError e)
{
    qDebug().noquote() << "Pelm::clientAPINetworkError - Network error:"
                       << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(e);
    if (m_hibernating)
        return;
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    emit clientAPIStatusChanged(
        false, tr("Error %1: %2").arg(int(e) + 5000).arg(reply ? reply->errorString() : QString()));
}

// Logs and reports the errors without calling ignoreSslErrors(), so this handler does not let the
// connection go on.
void Pelm::clientAPISslErrors(QList<QSslError> err)
{
    qDebug() << "Pelm::clientAPISslErrors - SSL error:";
    for (const QSslError &error : qAsConst(err))
        qDebug() << error.errorString();
    if (!m_hibernating)
        emit clientAPIStatusChanged(false, tr("Error %1").arg(4000));
}

void Pelm::provideAuthentication(QNetworkReply *reply, QAuthenticator *authenticator)
{
    // Qt reads the authenticator as soon as this slot returns, so the credentials must be in it by
    // then.
    ApiCredentials::answer(*m_settings, reply, authenticator);
}

// Starts one poll; clientAPIGetRequestsFinished handles the reply. Hibernation is not looked at
// here but when the reply arrives.
void Pelm::checkControlChannelForNewRequests()
{
    const QString systemCode
        = UrlPath::segment(m_settings->value(QStringLiteral("system_test_code")).toString());
    if (systemCode.isNull()) {
        qWarning() << "No usable system code: not polling the control channel";
        return;
    }
    QNetworkRequest request(
        QUrl(getKorvoViewApiBaseUrl() + QStringLiteral("probes/%1/requests").arg(systemCode),
            QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Poll);
    QNetworkReply *reply = m_controlAccessManager->get(request);
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Poll);
    // A reply of many megabytes would be held in memory whole, and fetched again every poll.
    connect(reply, &QNetworkReply::downloadProgress, reply, [reply](qint64 received, qint64 total) {
        // The total is -1 while the length is unknown. That passes this test, and the bytes
        // received decide alone.
        if (received <= MAX_POLL_REPLY_BYTES && total <= MAX_POLL_REPLY_BYTES)
            return;
        if (reply->property("cutOff").toBool())
            return;
        // Set before abort(), which emits finished(): the handler there finds the mark and leaves
        // without parsing. It also keeps a further progress signal from aborting twice.
        reply->setProperty("cutOff", true);
        qWarning().noquote() << "The control channel's reply is larger than" << MAX_POLL_REPLY_BYTES
                             << "bytes: cut off, its requests are not read";
        // This reaches clientAPINetworkError as OperationCanceledError (5), shown as 5005.
        reply->abort();
    });
    connect(reply, &QNetworkReply::errorOccurred, this, &Pelm::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Pelm::clientAPISslErrors);
    connect(reply, &QNetworkReply::finished, this, &Pelm::clientAPIGetRequestsFinished);
}

// Only the outcome counts: a reply without error reports the API as reachable, and its body is not
// examined.
void Pelm::clientAPIHealthCheck()
{
    QNetworkRequest request(
        QUrl(getKorvoViewApiBaseUrl() + QStringLiteral("health"), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Health);
    QNetworkReply *reply = m_networkAccessManager->get(request);
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Health);
    connect(reply, &QNetworkReply::errorOccurred, this, &Pelm::clientAPINetworkError);
    connect(reply, &QNetworkReply::sslErrors, this, &Pelm::clientAPISslErrors);
    connect(reply, &QNetworkReply::finished, this, &Pelm::clientAPINetRequestFinished);
}

// Turns the list of requests into runs, schedules, stops and acknowledgements, then drops the
// scheduled commands that are no longer listed. Only a reply that parses gets that far, so a
// failed or cut off poll withdraws nothing.
void Pelm::clientAPIGetRequestsFinished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();
    // A poll answered after hibernation began: neither acknowledged nor scheduled now. Its
    // requests stay requested on the server, so the first poll after the wake fetches them
    // again.
    if (m_hibernating) {
        qDebug() << "Hibernating: dropping the control channel's reply";
        return;
    }
    if (reply->property("cutOff").toBool())
        return;
    if (reply->error() != QNetworkReply::NoError) {
        qWarning().noquote() << QString::fromUtf8(
            reply->isOpen() ? reply->readAll() : QByteArray());
        qWarning().noquote() << "Database communication error:" << reply->errorString();
        if (answeredByServer(reply)) {
            emit clientAPIStatusChanged(
                false, tr("Error %1: %2").arg(httpStatus(reply) + 6000).arg(reply->errorString()));
        }
        return;
    }
    emit clientAPIStatusChanged(true, QString());
    if (m_resultOutbox)
        m_resultOutbox->exchangeSucceeded();

    // Element by element: one that names a key twice is refused alone, the others run.
    QString parseError;
    JsonText::Elements items;
    if (!JsonText::parseElements(reply->readAll(), QStringLiteral("items"), &items, &parseError)) {
        qDebug().noquote() << "Error parsing Client API JSON:" << parseError;
        return;
    }

    // The ids that keep their scheduled commands in the last loop. An id must be added here before
    // its element is passed over, or its schedule ends with this poll.
    QSet<QString> returnedIds;
    // Taken once, so that all elements are judged against the same moment.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    for (int index = 0; index < items.elements.size(); ++index) {
        const QJsonObject element = items.elements.at(index).object();
        const QString id = items.ids.at(index);
        if (index >= MAX_POLL_ITEMS) {
            if (index == MAX_POLL_ITEMS) {
                qWarning() << "The poll brought" << items.elements.size()
                           << "requests: only the first" << MAX_POLL_ITEMS << "are looked at";
            }
            // Not looked at, but not withdrawn either: their scheduled commands stay.
            returnedIds.insert(id);
            continue;
        }
        if (!id.isEmpty() && m_refusedIds.contains(id))
            continue;
        CommandRequest request = CommandRequest::fromJson(element);
        if (!request.valid()) {
            if (items.elements.at(index).isNull())
                qDebug().noquote() << "Invalid command request: it names a key twice" << id;
            else
                qDebug() << "Invalid command request" << element;
            // The id comes from the parsed list, not from the request, so an element that could
            // not be used is still answered.
            if (!id.isEmpty())
                acknowledgeCommand(id, CommandRequest::EXEC_ERROR);
            continue;
        }
        // Set after parsing, so it replaces whatever priority the request had.
        request.setPriority(PREEMPTION_PRIORITY);
        returnedIds.insert(id);
        qDebug() << "Command request" << element;
        qDebug() << "Period" << request.period();

        // From here the first matching case wins: repeat the answer, run, schedule, stop. An entry
        // in m_ranIds is never a request with a period, because rememberRun leaves those out.
        const auto ran = m_ranIds.constFind(request.id());
        if (request.readyToRun(now) && ran != m_ranIds.constEnd()) {
            // Listed again because its acknowledgement did not arrive: only that is repeated.
            qDebug().noquote() << "Request" << id << "ran already: acknowledging it again as"
                               << ran->second;
            acknowledgeCommand(id, ran->second);
        } else if (request.readyToRun(now)) {
            qDebug() << "Ready to run and acknowledge.";
            enqueueTestRequest(request);
        } else if (request.readyToSchedule(now) && !m_scheduledCommands.contains(request.id())
            && m_scheduledCommands.size() < MAX_SCHEDULED_COMMANDS) {
            // A command that finds the schedule full is not refused, so a later poll can still
            // take it.
            qDebug().noquote() << "Ready to schedule" << request.id();
            scheduleCommandWithPeriod(request);
        } else if (request.readyToStop(now)) {
            qDebug() << "Ready to stop";
            if (m_scheduledCommands.remove(request.id()) > 0)
                qDebug().noquote() << "Scheduled command finished running" << request.id();
            m_queue.removeAll(request);
            // Sent even if nothing was scheduled or queued under this id.
            acknowledgeCommand(request.id(), CommandRequest::EXEC_ACKNOWLEDGED);
        }
    }

    // A copy of the keys, because the loop removes from the map itself. With A and B scheduled and
    // B and C returned, A goes; an empty list from the server removes all.
    const QStringList scheduledIds = m_scheduledCommands.keys();
    for (const QString &id : scheduledIds) {
        if (!returnedIds.contains(id)) {
            qDebug().noquote() << "Removing test not returned by Client API:" << id;
            m_scheduledCommands.remove(id);
        }
    }
}

// Stopping only prevents further polls: a reply under way is still handled, and scheduled commands
// stay. Starting a timer that already runs begins its interval anew.
void Pelm::enableControlChannel(bool enable)
{
    if (enable)
        m_controlChannelTimer->start();
    else
        m_controlChannelTimer->stop();
    qDebug() << "Control channel enabled:" << m_controlChannelTimer->isActive();
}

void Pelm::setControlChannelCheckInterval(int seconds)
{
    // The timer counts in milliseconds, so 30 becomes 30000; the product must fit an int, which
    // allows up to 2147483 seconds. A running timer starts over with the new interval.
    m_controlChannelTimer->setInterval(seconds * 1000);
    qDebug() << "Control channel check interval" << seconds;
}
