/*
 * Builds the service around a store that it only references, and checks the list of test
 * destinations beforehand. loadTargets() is static, so a caller can reject a bad file before there
 * is a service at all. The constructor then turns the array into reply text once, and fills the
 * router through three calls, whose patterns route() ties to handlers of this object.
 */
#include "providerservice.h"

#include "servicereply.h"

#include <QFile>
#include <QJsonDocument>

#include <httplib.h>

#include <functional>

ProviderService::ProviderService(ProviderStore &store, const QJsonArray &targets)
    : m_store(store)
    , m_targetsReply(
          ServiceReply::toStd(QJsonDocument(QJsonObject {{QStringLiteral("items"), targets}})
                                  .toJson(QJsonDocument::Compact)
              + '\n'))
    , m_faults(store)
{
    addAgentRoutes();
    addAdminRoutes();
    addMetricsRoutes();
}

ProviderService::~ProviderService() = default;

void ProviderService::route(const char *method, const char *pattern, RouteHandler handler)
{
    using namespace std::placeholders;
    // The bound call keeps the bare this pointer, so the handlers are valid only while this object
    // lives at the same address; the deleted copy operations help keep that so.
    m_router.add(method, QLatin1String(pattern), std::bind(handler, this, _1, _2, _3));
}

bool ProviderService::loadTargets(const QString &path, QJsonArray *targets, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("%1 is not JSON: %2").arg(path, parseError.errorString());
        return false;
    }
    const QJsonArray list = document.isArray()
        ? document.array()
        : document.object().value(QStringLiteral("items")).toArray();
    // toArray() turns a missing or wrongly typed "items" into an empty array, so the type is
    // tested separately: {} is refused, while {"items": []} loads as an empty list.
    if (!document.isArray() && !document.object().value(QStringLiteral("items")).isArray()) {
        *error
            = QStringLiteral("%1 must hold a JSON array of {\"name\", \"ip\"} objects").arg(path);
        return false;
    }
    for (const QJsonValue &entry : list) {
        // An entry that is no object, such as 5, becomes an empty object here and fails on "name".
        // The caller's array is assigned only after the whole list has passed.
        const QJsonObject target = entry.toObject();
        if (!target.value(QStringLiteral("name")).isString()
            || !target.value(QStringLiteral("ip")).isString()) {
            *error
                = QStringLiteral("%1: every target needs a string \"name\" and \"ip\"").arg(path);
            return false;
        }
    }
    *targets = list;
    return true;
}
