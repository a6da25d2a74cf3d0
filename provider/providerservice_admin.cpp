// Admin API: what tests and operators steer the provider with and read back from it: the
// probes' requests, the probes seen, their verdicts, the fleet view, kill switches, results and
// staged faults.
// Every path is under /admin/, so faults never apply to it (see serve()).

#include "providerservice.h"

#include "fleetpage.h"
#include "fleetview.h"
#include "providerstore.h"
#include "reportpage.h"
#include "reporttext.h"
#include "requestbody.h"
#include "servicereply.h"
#include "verdict.h"

#include <httplib.h>

using RequestBody::canonicalCode;
using RequestBody::parseAdminRequest;
using RequestBody::parseFault;
using RequestBody::parseObject;
using RequestBody::parseTime;
using ServiceReply::isoTime;
using ServiceReply::isResultType;
using ServiceReply::nowMs;
using ServiceReply::param;
using ServiceReply::SCOPE_KILLALL;
using ServiceReply::sendError;
using ServiceReply::sendHtml;
using ServiceReply::sendJson;

namespace {

// The most results one call may ask for. The handler builds the whole answer in memory, stored
// documents included, so raising this raises what a single request can take up.
constexpr int RESULT_LIMIT_MAX = 10000;

// Writes null where a number would mislead: a status of 0 or less, and a negative remaining. A
// remaining of 0 is still written as 0, so a client can tell a used-up count from one that is not
// kept.
QJsonObject faultJson(const Fault &fault)
{
    return {{QStringLiteral("id"), fault.id}, {QStringLiteral("pathPrefix"), fault.pathPrefix},
        {QStringLiteral("status"), fault.status > 0 ? QJsonValue(fault.status) : QJsonValue()},
        {QStringLiteral("delayMs"), fault.delayMs},
        {QStringLiteral("remaining"),
            fault.remaining >= 0 ? QJsonValue(fault.remaining) : QJsonValue()},
        {QStringLiteral("hits"), fault.hits}};
}

// Shared by the probe list and the single probe, so both give the same fields. An empty mapping
// becomes null rather than {}. The counters go out as doubles, which hold whole numbers exactly up
// to 2^53.
QJsonObject probeJson(const ProbeRecord &probe)
{
    return {{QStringLiteral("code"), probe.code},
        {QStringLiteral("firstSeen"), isoTime(probe.firstSeenMs)},
        {QStringLiteral("lastContact"), isoTime(probe.lastContactMs)},
        {QStringLiteral("lastPoll"), isoTime(probe.lastPollMs)},
        {QStringLiteral("lastMapping"), isoTime(probe.lastMappingMs)},
        {QStringLiteral("lastResult"), isoTime(probe.lastResultMs)},
        {QStringLiteral("remoteAddress"), probe.remoteAddress},
        {QStringLiteral("mapping"),
            probe.mapping.isEmpty() ? QJsonValue() : QJsonValue(probe.mapping)},
        {QStringLiteral("resultsStored"), double(probe.resultsStored)},
        {QStringLiteral("resultsPruned"), double(probe.resultsPruned)},
        {QStringLiteral("resultsLost"), double(probe.resultsLost)}};
}

} // namespace

void ProviderService::addAdminRoutes()
{
    // The constructor calls this method, so m_fleet is set before setVendorDirectory() or a fleet
    // handler can dereference it; neither tests for null. Keep the creation here or earlier in
    // construction.
    m_fleet = std::make_shared<FleetView>();
    route("GET", "/admin/fleet", &ProviderService::serveAdminFleet);
    route("GET", "/admin/fleet.json", &ProviderService::serveAdminFleetJson);
    route("GET", "/admin/probes", &ProviderService::serveAdminProbes);
    // A {} in a pattern becomes an entry of the handler's captures. No admin pattern has more than
    // one, which is why the handlers read captures.at(0) and nothing beyond; those on patterns
    // without {} leave the list unnamed.
    route("GET", "/admin/probes/{}", &ProviderService::serveAdminProbe);
    route("GET", "/admin/probes/{}/verdict", &ProviderService::serveAdminVerdict);
    route("POST", "/admin/probes/{}/requests", &ProviderService::serveAdminPostRequest);
    route("GET", "/admin/probes/{}/requests", &ProviderService::serveAdminProbeRequests);
    route("GET", "/admin/requests/{}", &ProviderService::serveAdminRequest);
    route("POST", "/admin/requests/{}/cancel", &ProviderService::serveAdminCancel);
    route("GET", "/admin/killswitch", &ProviderService::serveAdminKillSwitches);
    route("PUT", "/admin/killswitch/{}", &ProviderService::serveAdminEngageKillSwitch);
    route("DELETE", "/admin/killswitch/{}", &ProviderService::serveAdminReleaseKillSwitch);
    route("GET", "/admin/results", &ProviderService::serveAdminResults);
    route("GET", "/admin/faults", &ProviderService::serveAdminFaults);
    route("POST", "/admin/faults", &ProviderService::serveAdminAddFault);
    route("DELETE", "/admin/faults", &ProviderService::serveAdminClearFaults);
    route("DELETE", "/admin/faults/{}", &ProviderService::serveAdminRemoveFault);
}

// Works the verdict out at the time of the call, from the latest result of each type in the store.
// Code and codec are checked before the store is read. Whether the probe was ever seen is not
// checked, so a well-formed code without results is evaluated too instead of giving 404.
void ProviderService::serveAdminVerdict(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("not a system code"));
        return;
    }
    const Verdict::Codec *codec = Verdict::codec(param(request, "codec"));
    if (!codec) {
        sendError(response, 400, QStringLiteral("unknown codec"));
        return;
    }
    // Only the locale parameter is passed on; the two other sources are left null. The language of
    // the verdict's text thus does not vary with the browser's Accept-Language header, unlike that
    // of the fleet page.
    const ReportText text(ReportText::choose(param(request, "locale"), QString(), QString()));
    QJsonObject verdict = Verdict::toJson(Verdict::evaluate(
        ReportPage::verdictInput(m_store.latestResultPerType(*probe)), *codec, text));
    // Returns the canonical form of the code, which may be spelled differently from the one in the
    // path.
    verdict.insert(QStringLiteral("probe"), *probe);
    sendJson(response, 200, verdict);
}

void ProviderService::setVendorDirectory(const QString &directory)
{
    m_fleet->setVendorDirectory(directory);
}

void ProviderService::serveAdminFleet(
    const Request &request, Response &response, const QStringList &)
{
    serveFleet(request, response, false);
}

void ProviderService::serveAdminFleetJson(
    const Request &request, Response &response, const QStringList &)
{
    serveFleet(request, response, true);
}

// Common body of the page and its JSON form, so both check the same parameters and show the same
// report. They part only after the report is made: the JSON form returns early, and what follows
// is needed for the HTML alone.
void ProviderService::serveFleet(const Request &request, Response &response, bool json)
{
    // Read once and used for both the start of the window and the report, so that the two ends of
    // the period belong to the same moment.
    const qint64 now = nowMs();
    const QString since = param(request, "since");
    const auto sinceMs = Fleet::windowStart(since, now);
    if (!sinceMs) {
        sendError(response, 400,
            QStringLiteral("since must be days, hours or minutes (7d, 24h, 90m) or an ISO 8601 "
                           "date and time"));
        return;
    }
    const auto by = Fleet::grouping(param(request, "by"));
    if (!by) {
        sendError(response, 400, QStringLiteral("by must be vendor, network or version"));
        return;
    }
    const auto report = m_fleet->report(m_store, *by, now, *sinceMs, param(request, "group"));
    if (!report) {
        sendError(response, 500, QStringLiteral("cannot read the probes' summaries"));
        return;
    }
    if (json) {
        sendJson(response, 200, Fleet::toJson(*report));
        return;
    }
    FleetPage::Context context;
    context.language = ReportText::choose(param(request, "locale"),
        QString::fromStdString(request.get_header_value("Accept-Language")), QString());
    // Only the label for the page: windowStart() above was given the empty string itself. The
    // window it takes for an empty since has to stay in step with this 7d, or the page would name
    // a period it does not show.
    context.since = since.isEmpty() ? QStringLiteral("7d") : since;
    context.vendorsKnown = m_fleet->vendors().size() > 0;
    sendHtml(response, 200, FleetPage::render(*report, context));
}

// Adds to the request's own JSON what only the admin API shows. "open" is worked out for the given
// time rather than stored, so the same request can change from true to false without a write. The
// acknowledgements take a store read per request: a list of 50 requests makes 50 of them on top of
// the list's own.
QJsonObject ProviderService::adminRequestJson(const ProbeRequest &request, qint64 now)
{
    QJsonObject json = request.toJson();
    json.insert(QStringLiteral("probe"), request.probe);
    json.insert(QStringLiteral("open"), request.needsProbe(now));
    json.insert(QStringLiteral("createdAt"), isoTime(request.createdMs));
    json.insert(QStringLiteral("cancelledAt"), isoTime(request.cancelledMs));
    json.insert(QStringLiteral("closedAt"), isoTime(request.closedMs));
    QJsonArray history;
    for (const Acknowledgement &ack : m_store.acknowledgements(request.id)) {
        history.append(QJsonObject {{QStringLiteral("executionState"), ack.executionState},
            {QStringLiteral("receivedAt"), isoTime(ack.receivedMs)},
            {QStringLiteral("remoteAddress"), ack.remoteAddress}});
    }
    json.insert(QStringLiteral("acknowledgements"), history);
    return json;
}

void ProviderService::serveAdminPostRequest(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const auto body = parseObject(request.body);
    if (!body) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    // One reading serves both the parsing and the "open" flag of the reply, so the new request is
    // judged at the very time it was made.
    const qint64 now = nowMs();
    ProbeRequest posted;
    QString error;
    if (!parseAdminRequest(*body, *probe, now, &posted, &error)) {
        sendError(response, 400, error);
        return;
    }
    // Whether the id is taken is learnt from the insertion itself; a lookup beforehand would leave
    // a gap in which another instance could store the same id. The switch has no default: a new
    // outcome needs a case of its own, or the handler would return without having written an
    // answer.
    switch (m_store.insertRequest(posted)) {
    case ProviderStore::InsertOutcome::Inserted:
        sendJson(response, 201, adminRequestJson(posted, now));
        return;
    case ProviderStore::InsertOutcome::DuplicateId:
        sendError(response, 409, QStringLiteral("a request with this id exists"));
        return;
    case ProviderStore::InsertOutcome::Failed:
        sendError(response, 500, QStringLiteral("cannot store the request"));
        return;
    }
}

// Does not ask whether the probe was ever seen, so requests can be listed for a probe that has not
// yet made contact. The time is read once, before the loop, so "open" means the same moment for
// the whole list.
void ProviderService::serveAdminProbeRequests(
    const Request &, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    const qint64 now = nowMs();
    QJsonArray items;
    for (const ProbeRequest &r : m_store.requestsOf(*probe))
        items.append(adminRequestJson(r, now));
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminRequest(
    const Request &, Response &response, const QStringList &captures)
{
    // The id goes to the store as it stands in the path, without the canonical form that system
    // codes get. A malformed id is therefore answered like an unknown one, with 404 and not 400.
    const auto found = m_store.request(captures.at(0));
    if (!found) {
        sendError(response, 404, QStringLiteral("no request with that id"));
        return;
    }
    sendJson(response, 200, adminRequestJson(*found, nowMs()));
}

void ProviderService::serveAdminCancel(
    const Request &, Response &response, const QStringList &captures)
{
    // Serves as the time of the cancellation and as the time for which the reply's "open" is
    // worked out. The store decides whether the request can still be cancelled; this handler only
    // translates the outcome into a status.
    const qint64 now = nowMs();
    switch (m_store.cancel(captures.at(0), now)) {
    case ProviderStore::CancelOutcome::Cancelled:
        sendJson(response, 200, adminRequestJson(*m_store.request(captures.at(0)), now));
        return;
    case ProviderStore::CancelOutcome::UnknownRequest:
        sendError(response, 404, QStringLiteral("no request with that id"));
        return;
    case ProviderStore::CancelOutcome::AlreadyFinished:
        sendError(response, 409, QStringLiteral("the request is finished; nothing to cancel"));
        return;
    case ProviderStore::CancelOutcome::Failed:
        sendError(response, 500, QStringLiteral("cannot store the cancellation"));
        return;
    }
}

void ProviderService::serveAdminProbes(
    const Request &request, Response &response, const QStringList &)
{
    const QString hash = param(request, "hash");
    const QString seenBy = param(request, "seenBy");
    // Only a null seenBy turns the filter off. A string that is empty but not null matches neither
    // word and is refused.
    if (!seenBy.isNull() && seenBy != QLatin1String("poll") && seenBy != QLatin1String("mapping")) {
        sendError(response, 400, QStringLiteral("seenBy must be poll or mapping"));
        return;
    }
    QJsonArray items;
    for (const ProbeRecord &probe : m_store.probes()) {
        // A probe without a mapping, or whose mapping lacks this key, yields an empty string here.
        // It drops out as soon as a hash is asked for, and stays in the list otherwise.
        const QString probeHash
            = probe.mapping.value(QStringLiteral("system_test_code_hash")).toString();
        if (!hash.isEmpty() && probeHash.compare(hash, Qt::CaseInsensitive) != 0)
            continue;
        // A negative time means that the probe has never polled; the mapping time below follows
        // the same rule. The filters add up: a probe must pass both hash and seenBy to be listed.
        if (seenBy == QLatin1String("poll") && probe.lastPollMs < 0)
            continue;
        if (seenBy == QLatin1String("mapping") && probe.lastMappingMs < 0)
            continue;
        items.append(probeJson(probe));
    }
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminProbe(
    const Request &, Response &response, const QStringList &captures)
{
    const auto code = canonicalCode(captures.at(0));
    // The store is asked only when the code could be read. A malformed code and an unseen one both
    // end as an empty optional and share the 404 below, whereas the verdict and the request routes
    // answer a malformed code with 400.
    const auto probe = code ? m_store.probe(*code) : std::nullopt;
    if (!probe) {
        sendError(response, 404, QStringLiteral("no probe with that system code was seen"));
        return;
    }
    sendJson(response, 200, probeJson(*probe));
}

// Splits the store's one list of scopes into a flag and the remaining names. With killall and one
// probe's code engaged it gives "killall": true and that code under "probes"; the global switch
// does not hide the individual ones, which stay visible for when it is released.
QJsonObject ProviderService::killSwitchesJson()
{
    const QStringList engaged = m_store.engagedKillSwitches();
    QJsonArray probes;
    for (const QString &scope : engaged) {
        if (scope != SCOPE_KILLALL)
            probes.append(scope);
    }
    return {{QStringLiteral("killall"), engaged.contains(SCOPE_KILLALL)},
        {QStringLiteral("probes"), probes}};
}

void ProviderService::serveAdminKillSwitches(
    const Request &, Response &response, const QStringList &)
{
    sendJson(response, 200, killSwitchesJson());
}

void ProviderService::serveAdminEngageKillSwitch(
    const Request &, Response &response, const QStringList &captures)
{
    serveAdminSetKillSwitch(response, captures.at(0), true);
}

void ProviderService::serveAdminReleaseKillSwitch(
    const Request &, Response &response, const QStringList &captures)
{
    serveAdminSetKillSwitch(response, captures.at(0), false);
}

// PUT and DELETE differ only in the flag they pass here. An empty scope stands for a name that is
// neither killall nor a system code, and is refused before anything is written.
void ProviderService::serveAdminSetKillSwitch(Response &response, const QString &name, bool engaged)
{
    const QString scope = ServiceReply::killSwitchScope(name);
    if (scope.isEmpty()) {
        sendError(response, 400, QStringLiteral("name killall or a system code"));
        return;
    }
    if (!m_store.setKillSwitch(scope, engaged, nowMs())) {
        sendError(response, 500, QStringLiteral("cannot store the kill switch"));
        return;
    }
    // Answers with the whole state, read again after the write, rather than with the one switch. A
    // change made by another client in between can therefore show up in it as well.
    sendJson(response, 200, killSwitchesJson());
}

void ProviderService::serveAdminResults(
    const Request &request, Response &response, const QStringList &)
{
    // Parameters that are absent or empty leave probe, sinceMs and limit at the defaults of
    // ResultFilter, so changing those defaults changes what a plain GET returns. The query runs
    // only once all parameters have passed.
    ResultFilter filter;
    const QString code = param(request, "code");
    if (!code.isEmpty()) {
        const auto probe = canonicalCode(code);
        if (!probe) {
            sendError(response, 400, QStringLiteral("code must be a system code"));
            return;
        }
        filter.probe = *probe;
    }
    // Assigned before it is checked, since an empty type is valid and means no filter by type;
    // only a type that was given has to be a known one.
    filter.type = param(request, "type");
    if (!filter.type.isEmpty() && !isResultType(filter.type)) {
        sendError(response, 400, QStringLiteral("unknown result type"));
        return;
    }
    const QString since = param(request, "since");
    if (!since.isEmpty()) {
        // Takes a point in time only. The spans that the fleet view accepts under the same
        // parameter name, such as 7d, are not offered here.
        const auto sinceMs = parseTime(since);
        if (!sinceMs) {
            sendError(response, 400, QStringLiteral("since must be an ISO 8601 date and time"));
            return;
        }
        filter.sinceMs = *sinceMs;
    }
    const QString limit = param(request, "limit");
    if (!limit.isEmpty()) {
        bool ok = false;
        filter.limit = limit.toInt(&ok);
        // toInt() clears ok for text and for numbers beyond int, so those are refused as well as
        // values out of range: 10000 passes, while 0, 10001 and "ten" get 400.
        if (!ok || filter.limit < 1 || filter.limit > RESULT_LIMIT_MAX) {
            sendError(response, 400, QStringLiteral("limit must be 1 to %1").arg(RESULT_LIMIT_MAX));
            return;
        }
    }
    QJsonArray items;
    for (const StoredResult &result : m_store.results(filter)) {
        items.append(QJsonObject {{QStringLiteral("id"), double(result.id)},
            {QStringLiteral("type"), result.type}, {QStringLiteral("systemCode"), result.probe},
            {QStringLiteral("receivedAt"), isoTime(result.receivedMs)},
            {QStringLiteral("document"), result.document}});
    }
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminFaults(const Request &, Response &response, const QStringList &)
{
    // An empty optional means the faults could not be read, which is not the same as having none:
    // that case passes the check and is answered with 200 and an empty list.
    const auto faults = m_faults.faults();
    if (!faults) {
        sendError(response, 500, QStringLiteral("cannot read the faults"));
        return;
    }
    QJsonArray items;
    for (const Fault &fault : *faults)
        items.append(faultJson(fault));
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAdminAddFault(
    const Request &request, Response &response, const QStringList &)
{
    const auto body = parseObject(request.body);
    if (!body) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    Fault fault;
    QString error;
    if (!parseFault(*body, &fault, &error)) {
        sendError(response, 400, error);
        return;
    }
    // The id is known only once the fault is stored, and is put into the local copy so that the
    // reply carries it for a later DELETE. 0 is the sign of failure, so it can never be the id of
    // a stored fault.
    fault.id = m_faults.add(fault);
    if (fault.id == 0) {
        sendError(response, 500, QStringLiteral("cannot store the fault"));
        return;
    }
    sendJson(response, 201, faultJson(fault));
}

void ProviderService::serveAdminClearFaults(
    const Request &, Response &response, const QStringList &)
{
    if (!m_faults.clear()) {
        sendError(response, 500, QStringLiteral("cannot remove the faults"));
        return;
    }
    // The same shape as the list of faults, so a client can read both alike. It is written out
    // without asking again, and so does not show a fault that another client stages right after
    // the clearing.
    sendJson(response, 200, {{QStringLiteral("items"), QJsonArray()}});
}

void ProviderService::serveAdminRemoveFault(
    const Request &, Response &response, const QStringList &captures)
{
    bool ok = false;
    const int id = captures.at(0).toInt(&ok);
    // The order matters: toInt() returns 0 for text that is no number, and testing ok first keeps
    // that 0 from being passed to remove() as if it were an id.
    if (!ok || !m_faults.remove(id)) {
        sendError(response, 404, QStringLiteral("no fault with that id"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("removed"), id}});
}
