// Test destinations: the provider's list of test servers, fetched at the first wake-up and then
// every hour, or every minute while it is empty.
#include "pelm.h"

#include "jsontext.h"
#include "networktimeouts.h"

#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMetaEnum>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

namespace {

constexpr int DESTINATIONS_RETRY_MS = 60 * 1000;
constexpr int DESTINATIONS_REFRESH_MS = 60 * 60 * 1000;

} // namespace

// Replaces the list and announces it, nothing more: starting periodic tests and rearming the
// refresh timer are left to handleTestDestinationsReply().
void Pelm::setTestDestinations(const QVector<TestDestination> &destinations)
{
    m_testDestinations = destinations;
    emit testDestinationsUpdated();
}

void Pelm::requestTestDestinationsUpdate()
{
    // Returning here also leaves the timer alone; wakeFromHibernation() later asks for the list or
    // restarts the timer.
    if (m_hibernating)
        return;
    QNetworkRequest request(
        QUrl(getKorvoViewApiBaseUrl() + QStringLiteral("targets"), QUrl::TolerantMode));
    NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Destinations);
    QNetworkReply *reply = m_networkAccessManager->get(request);
    NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Destinations);
    // finished is emitted after a failed request as well, so one handler covers both outcomes and
    // can rearm the timer for the next attempt.
    connect(reply, &QNetworkReply::finished, this, &Pelm::handleTestDestinationsReply);
}

// Returns false on a network error, on a document that is not an object and on an "items" value
// that is not an array, and leaves out untouched in those cases. An empty array counts as success
// and gives an empty list.
bool Pelm::parseTestDestinationsFromNetworkReply(
    QNetworkReply &reply, QVector<TestDestination> &out) const
{
    if (reply.error() != QNetworkReply::NoError) {
        qWarning().noquote() << "Error while getting the list of test destinations:"
                             << QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(
                                    reply.error());
        return false;
    }
    const QJsonDocument document = JsonText::parse(reply.readAll());
    if (!document.isObject()) {
        qWarning() << "JSON parsing error. Aborting test destinations update.";
        return false;
    }
    // A missing key yields an undefined value, which the array check below turns down too.
    const QJsonValue items = document.object().value(QStringLiteral("items"));
    if (!items.isArray()) {
        qWarning() << "Malformed JSON for 'items'. Aborting test destinations update.";
        return false;
    }
    out.clear();
    for (const QJsonValue &item : items.toArray()) {
        // An element that is not an object reads as an empty one, and a missing name or ip as an
        // empty string, so the list has one entry for each array element.
        const QJsonObject element = item.toObject();
        out.append(TestDestination(element.value(QStringLiteral("name")).toString(),
            element.value(QStringLiteral("ip")).toString()));
    }
    return true;
}

void Pelm::handleTestDestinationsReply()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    // Deletion waits for the event loop, so the reply can still be read below.
    reply->deleteLater();
    // A reply that was on its way when hibernation began: dropped, so that it starts nothing.
    // The wake asks for the list afresh when it has none.
    if (m_hibernating) {
        qDebug() << "Hibernating: dropping the test destinations reply";
        return;
    }
    QVector<TestDestination> destinations;
    // After a failure the former list stays in use.
    if (parseTestDestinationsFromNetworkReply(*reply, destinations)) {
        // Read before the assignment, because the step from empty to filled is what starts
        // testing: going from 0 to 3 destinations runs the battery at once, going from 3 to 4
        // leaves it to the running timer.
        const bool wasEmpty = m_testDestinations.isEmpty();
        m_testDestinations = destinations;
        emit testDestinationsUpdated();
        if (wasEmpty && !m_testDestinations.isEmpty() && !m_periodicTestingTimer->isActive()) {
            runPeriodicTests();
            enablePeriodicTesting(true);
        }
    }
    // Comes after the assignment because the delay depends on the current list, and runs after
    // failures too, so that updates go on. Starting a timer that is already active restarts it.
    resetTestDestinationsUpdateTimer();
}

void Pelm::resetTestDestinationsUpdateTimer()
{
    m_testDestinationsTimer->start(
        m_testDestinations.isEmpty() ? DESTINATIONS_RETRY_MS : DESTINATIONS_REFRESH_MS);
}
