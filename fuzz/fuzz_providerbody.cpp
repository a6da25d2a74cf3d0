// A body POSTed to the provider, read by every parser of bodies the services have: the admin
// request and fault, the acknowledgement, the system code of a result or mapping; and the
// input as the text of a code, a language tag or a time, as paths and queries bring them. A
// result body read without building its document must read as the parser reads it.
#include "providerstore.h"
#include "requestbody.h"

#include <QJsonObject>
#include <QString>

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <limits>

namespace {

const QString PROBE = QStringLiteral("0b5f3a52-7c1e-4d2a-9f6b-3e8d1c2a4b5f");
// A fixed now, so that an input does the same on every run.
constexpr qint64 NOW_MS = 1798000000000;

void readObject(const QJsonObject &object)
{
    ProbeRequest request;
    QString error;
    if (RequestBody::parseAdminRequest(object, PROBE, NOW_MS, &request, &error)) {
        // What the admin API answers with, from the values the parser filled.
        request.toJson();
        request.needsProbe(NOW_MS);
    }
    Fault fault;
    RequestBody::parseFault(object, &fault, &error);
    RequestBody::systemCode(object);
    for (auto it = object.begin(); it != object.end(); ++it)
        RequestBody::integerIn(
            it.value(), std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
}

// What a result's fast reading gives equals what the document gives. (The text kept when the
// parser read it is the parser's own writing, whose round trip is the parser's concern: keys
// with NUL characters come back in another order.)
void compareResult(const std::string &body, const std::optional<QJsonObject> &object)
{
    const auto result = RequestBody::parseResult(body);
    if (result.has_value() != object.has_value())
        std::abort();
    if (!result)
        return;
    if (result->systemCode != RequestBody::systemCode(*object)
        || result->runCode != RequestBody::runCode(*object)
        || result->lost != RequestBody::resultsLost(*object)) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string body(reinterpret_cast<const char *>(data), size);
    const auto object = RequestBody::parseObject(body);
    if (object)
        readObject(*object);
    compareResult(body, object);
    RequestBody::acknowledgedState(body);
    RequestBody::isAdminPath(body);
    const QString text = QString::fromStdString(body);
    RequestBody::canonicalCode(text);
    RequestBody::isLanguageTag(text);
    RequestBody::parseTime(text);
    return 0;
}
