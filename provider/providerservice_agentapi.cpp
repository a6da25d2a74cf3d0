// Agent API: what the probes call (poll, execution state, results, the system-code map, the
// kill-switch files, health and test destinations) and what their launcher opens (the
// pre-qualification report and its page).

#include "providerservice.h"

#include "providerstore.h"
#include "reportpage.h"
#include "reporttext.h"
#include "requestbody.h"
#include "servicereply.h"
#include "verdict.h"

#include <httplib.h>

#include <QUuid>

using RequestBody::acknowledgedState;
using RequestBody::canonicalCode;
using RequestBody::isLanguageTag;
using RequestBody::parseObject;
using RequestBody::systemCode;
using ServiceReply::isResultType;
using ServiceReply::nowMs;
using ServiceReply::param;
using ServiceReply::sendError;
using ServiceReply::sendHtml;
using ServiceReply::sendJson;
using MetricsRefusal = ServiceMetrics::Refusal;

namespace {

// How often a store's size is measured: between two measurements a client may add a second's
// worth beyond the limit.
constexpr qint64 STORE_MEASURE_INTERVAL_MS = 1000;

// Both hourly limits answer through here. The wait is 3600 / perHour rounded up to whole seconds:
// 100 an hour gives 36, and 7 an hour gives 515 rather than 514, so a client that obeys it does
// not return just too early. perHour is the divisor and must not be zero.
void refuseForRate(httplib::Response &response, int perHour, const QString &message)
{
    // When the source's bucket holds a token again.
    response.set_header("Retry-After", std::to_string((3600 + perHour - 1) / perHour));
    sendError(response, 429, message);
}

} // namespace

// The text matched by each {} reaches the handler in captures, in the order of the pattern: for
// the execution state, 0 is the probe and 1 the request id. Changing a pattern's placeholders
// means changing the indexes its handler reads.
void ProviderService::addAgentRoutes()
{
    route("GET", "/korvoview/v2/health", &ProviderService::serveHealth);
    route("GET", "/korvoview/v2/targets", &ProviderService::serveTargets);
    route("GET", "/korvoview/v2/probes/{}/requests", &ProviderService::servePoll);
    route("PUT", "/korvoview/v2/probes/{}/requests/{}/execution-state",
        &ProviderService::serveAcknowledgement);
    route("POST", "/korvoview/prequal/v1/probes/{}/prequals", &ProviderService::servePrequal);
    // Before the result types' pattern, which would take it too.
    route("POST", "/korvoview/syscodehashmap", &ProviderService::serveMapping);
    route("POST", "/korvoview/{}", &ProviderService::serveResult);
    route("GET", "/pelkillswitch/{}", &ProviderService::serveKillSwitch);
    route(
        "GET", "/{}/network-test/prequal-tool/network-results", &ProviderService::serveReportPage);
}

void ProviderService::serveHealth(const Request &, Response &response, const QStringList &)
{
    sendJson(response, 200, {{QStringLiteral("status"), QStringLiteral("ok")}});
}

void ProviderService::serveTargets(const Request &, Response &response, const QStringList &)
{
    // The reply is ready-made text and goes out as it stands, so no JSON is built per request.
    response.status = 200;
    response.set_content(m_targetsReply, "application/json");
}

void ProviderService::servePoll(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    // When this is false the 429 is already written, so the handler just returns. It runs before
    // the poll, so a refused new code does not reach the store's poll.
    if (!admitProbe(*probe, request, response))
        return;
    const auto open = m_store.poll(*probe, clientAddress(request), nowMs());
    if (!open) {
        sendError(response, 500, QStringLiteral("cannot read the requests"));
        return;
    }
    // A probe with nothing open still gets 200 with an empty items array; 500 is kept for a read
    // that failed.
    QJsonArray items;
    for (const ProbeRequest &r : *open)
        items.append(r.toJson());
    sendJson(response, 200, {{QStringLiteral("items"), items}});
}

void ProviderService::serveAcknowledgement(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    // The body is checked before the store is touched, so a malformed state changes nothing there.
    const auto acknowledged = acknowledgedState(request.body);
    if (!acknowledged) {
        sendError(response, 400,
            QStringLiteral("the body must be {\"executionState\": STATE} with STATE one of "
                           "REQUESTED, PENDING, ACKNOWLEDGED, CANCELLED, ERROR"));
        return;
    }
    const QString state = *acknowledged;
    // There is no default case: a new outcome needs a case of its own, or the handler ends without
    // writing an answer.
    switch (m_store.acknowledge(*probe, captures.at(1), state, clientAddress(request), nowMs())) {
    case ProviderStore::AcknowledgeOutcome::Recorded:
        sendJson(response, 200,
            {{QStringLiteral("id"), captures.at(1)}, {QStringLiteral("executionState"), state}});
        return;
    case ProviderStore::AcknowledgeOutcome::UnknownRequest:
        sendError(response, 404, QStringLiteral("this probe has no request with that id"));
        return;
    case ProviderStore::AcknowledgeOutcome::Failed:
        sendError(response, 500, QStringLiteral("cannot store the execution state"));
        return;
    }
}

// The checks go from cheap to costly: the type in the path, the body, the space left, the sender's
// rate, and then the write itself.
void ProviderService::serveResult(
    const Request &request, Response &response, const QStringList &captures)
{
    const QString type = captures.at(0);
    if (!isResultType(type)) {
        sendError(response, 404, QStringLiteral("unknown result type"));
        return;
    }
    const auto document = RequestBody::parseResult(request.body);
    if (!document) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    // A result without a system code is still taken: probe is then empty, which admitProbe lets
    // through without charging the sender's allowance for new codes.
    const QString probe = document->systemCode.value_or(QString());
    // Space comes before admitProbe, so a result turned away by a full store neither spends a
    // new-code token nor marks its code as known. The store still counts the refusal against the
    // probe.
    if (refusedForSpace(response)) {
        m_store.countRefusedResult(probe);
        return;
    }
    if (!admitProbe(probe, request, response))
        return;
    // A result sent again (its first upload arrived, but the probe did not learn it) is answered
    // as the first one was, and kept once.
    const auto stored = m_store.storeResult(type, probe, document->text, document->runCode,
        document->lost, clientAddress(request), nowMs());
    if (!stored) {
        sendError(response, 500, QStringLiteral("cannot store the result"));
        return;
    }
    // JSON numbers are doubles here, so ids are exact up to 2^53.
    QJsonObject answer {{QStringLiteral("id"), double(stored->id)}};
    // The key is present only for a repeat; both cases answer 200, so a client that ignores it
    // sees a plain success.
    if (stored->duplicate)
        answer.insert(QStringLiteral("duplicate"), true);
    sendJson(response, 200, answer);
}

void ProviderService::serveMapping(const Request &request, Response &response, const QStringList &)
{
    const auto mapping = parseObject(request.body);
    if (!mapping) {
        sendError(response, 400, QStringLiteral("the body must be a JSON object"));
        return;
    }
    const auto probe = systemCode(*mapping);
    if (!probe) {
        sendError(response, 400, QStringLiteral("\"system_test_code\" must be a UUID"));
        return;
    }
    // The two helpers report in opposite senses: refusedForSpace is true, and admitProbe false,
    // once an error answer has been written. Either way nothing more may be sent.
    if (refusedForSpace(response) || !admitProbe(*probe, request, response))
        return;
    if (!m_store.storeMapping(*probe, *mapping, clientAddress(request), nowMs())) {
        sendError(response, 500, QStringLiteral("cannot store the mapping"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("status"), QStringLiteral("stored")}});
}

void ProviderService::serveKillSwitch(
    const Request &, Response &response, const QStringList &captures)
{
    // Like files on a static host: a name that is neither killall nor a system code is absent.
    const QString scope = ServiceReply::killSwitchScope(captures.at(0));
    // An empty scope ends the test before the store is asked. A valid scope that is not engaged
    // gets the same 404 as a meaningless name.
    if (scope.isEmpty() || !m_store.isKillSwitchEngaged(scope)) {
        sendError(response, 404, QStringLiteral("not found"));
        return;
    }
    response.status = 200;
    response.set_content("engaged\n", "text/plain");
}

void ProviderService::servePrequal(
    const Request &request, Response &response, const QStringList &captures)
{
    const auto probe = canonicalCode(captures.at(0));
    if (!probe) {
        sendError(response, 400, QStringLiteral("the system code is not a UUID"));
        return;
    }
    // The order decides what is charged: a full store costs the client nothing, while a request
    // that passes admitPrequal has spent a report token even if admitProbe then refuses its new
    // code.
    if (refusedForSpace(response) || !admitPrequal(request, response)
        || !admitProbe(*probe, request, response)) {
        return;
    }
    const auto report = m_store.createPrequal(*probe, clientAddress(request), nowMs());
    if (!report) {
        sendError(response, 500, QStringLiteral("cannot create the report"));
        return;
    }
    sendJson(response, 200, {{QStringLiteral("id"), report->id}});
}

void ProviderService::serveReportPage(
    const Request &request, Response &response, const QStringList &captures)
{
    const QString pathLanguage = captures.at(0);
    if (!isLanguageTag(pathLanguage)) {
        sendError(response, 404, QStringLiteral("no such resource"));
        return;
    }
    const QString language = ReportText::choose(param(request, "locale"),
        QString::fromStdString(request.get_header_value("Accept-Language")), pathLanguage);
    // A link without a code opens the launcher. A code that is present but malformed goes on to
    // the 400 below instead.
    if (!request.has_param("code")) {
        sendHtml(response, 200, ReportPage::renderLauncher(language));
        return;
    }
    const auto probe = canonicalCode(param(request, "code"));
    if (!probe) {
        sendHtml(response, 400,
            ReportPage::renderProblem(language,
                QStringLiteral("The link does not name a "
                               "valid system code.")));
        return;
    }
    ReportPage::Context context;
    context.language = language;
    context.probe = *probe;
    context.codec = Verdict::codec(param(request, "codec"));
    if (!context.codec) {
        sendHtml(
            response, 400, ReportPage::renderProblem(language, QStringLiteral("Unknown codec.")));
        return;
    }
    context.timeZone = m_timeZone;
    context.reportId = param(request, "report");
    // Without a report id the page is still rendered, with context.report left unset.
    if (!context.reportId.isEmpty()) {
        context.report = m_store.prequal(context.reportId);
        // Another probe's report is as unknown to this probe's link as a made-up id.
        if (!context.report || context.report->probe != *probe) {
            sendHtml(response, 404,
                ReportPage::renderProblem(
                    language, QStringLiteral("This report is not known here.")));
            return;
        }
    }
    context.probeRecord = m_store.probe(*probe);
    context.latest = m_store.latestResultPerType(*probe);
    // One query per type, each with its own limit, so a type with many runs cannot crowd the
    // others out of the history.
    for (const QString &type : ReportPage::historyTypes()) {
        ResultFilter filter;
        filter.probe = *probe;
        filter.type = type;
        filter.limit = ReportPage::HISTORY_RUNS;
        context.history.insert(filter.type, m_store.results(filter));
    }
    sendHtml(response, 200, ReportPage::render(context));
}

// Limits how many unseen system codes one address may bring in an hour. It looks in the in-memory
// set, then in the store, and charges a token only if both lack the code. True means go on; false
// means the 429 is already written.
bool ProviderService::admitProbe(const QString &probe, const Request &request, Response &response)
{
    // An empty code has nothing to count, and a limit of zero or less turns the check off.
    if (probe.isEmpty() || m_limits.newProbesPerHour <= 0)
        return true;
    const QUuid code(probe);
    {
        // The lock covers the lookup alone and is released before the store is asked, so a slow
        // query does not hold up other workers. Two simultaneous first requests with one new code
        // can therefore each take a token.
        std::lock_guard<std::mutex> lock(m_knownProbesMutex);
        if (m_knownProbes.contains(code))
            return true;
    }
    const std::optional<bool> known = m_store.knowsProbe(probe);
    // A store that does not answer fails the request's own statements as well.
    if (!known)
        return true;
    // A code the store knows skips the bucket, so after a restart returning probes are not charged
    // as new.
    if (!*known && !m_newProbeRates.take(clientAddress(request), nowMs())) {
        m_metrics.refused(MetricsRefusal::NewProbeRate);
        refuseForRate(response, m_limits.newProbesPerHour,
            QStringLiteral("too many new system codes from this address; try again later"));
        return false;
    }
    // From here on the code passes from memory, even if the caller's own write to the store fails
    // later.
    std::lock_guard<std::mutex> lock(m_knownProbesMutex);
    m_knownProbes.insert(code);
    return true;
}

// Charged by client address, not by system code, so using many codes from one address does not win
// more reports.
bool ProviderService::admitPrequal(const Request &request, Response &response)
{
    if (m_prequalRates.take(clientAddress(request), nowMs()))
        return true;
    m_metrics.refused(MetricsRefusal::PrequalRate);
    refuseForRate(response, m_limits.prequalsPerHour,
        QStringLiteral("too many reports from this address; try again later"));
    return false;
}

// True means the 507 is already written. A limit of zero or less means no limit; a size equal to
// the limit already counts as full.
bool ProviderService::refusedForSpace(Response &response)
{
    if (m_limits.storeLimitBytes <= 0)
        return false;
    const qint64 size = storeBytes();
    if (size < m_limits.storeLimitBytes)
        return false;
    m_metrics.refused(MetricsRefusal::StoreFull);
    sendError(response, 507,
        QStringLiteral("the store is full (%1 of %2 bytes); nothing new is kept")
            .arg(size)
            .arg(m_limits.storeLimitBytes));
    return true;
}

// Returns the last measured size, shared by the space check and /metrics, and measures again at
// most about once a second.
qint64 ProviderService::storeBytes()
{
    const qint64 now = nowMs();
    // The time is tested first, so the flag is claimed only when a measurement is due. exchange
    // lets one thread through; the others go on with the previous figure instead of waiting.
    if (now - m_storeMeasuredMs >= STORE_MEASURE_INTERVAL_MS && !m_measuringStore.exchange(true)) {
        // A failed measurement keeps the old size, and the time below still moves on, so the next
        // attempt waits out the interval too.
        if (const auto size = m_store.sizeBytes())
            m_storeBytes = *size;
        // Set before the flag is released: the other way round, another thread could find the flag
        // free with the old time and measure again at once. The time is that of the start, so a
        // measurement begun at 5000 that takes 300 ms is due again at 6000.
        m_storeMeasuredMs = now;
        m_measuringStore = false;
    }
    return m_storeBytes;
}
