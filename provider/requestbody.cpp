/*
 * Turns request bodies and their JSON members into checked values: probe results, acknowledged
 * states, admin requests for a probe and faults to inject. Raw text goes through parseObject,
 * though parseResult first tries to pick its three members straight from the text. Member values
 * then pass the small shared checks, mainly canonicalCode for UUIDs and integerIn for whole
 * numbers. Refused input comes back as an empty optional, or as false with a message in error. The
 * functions keep no state between calls, so they can be called in any order.
 */
#include "requestbody.h"

#include "providerstore.h"

#include "commandrequest.h"
#include "jsontext.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace RequestBody {

// An array, a bare value or text that yields no document gives an empty optional. An empty object
// is still an object and passes, so callers have to check for the members they need.
std::optional<QJsonObject> parseObject(const std::string &body)
{
    const QJsonDocument document = JsonText::parse(QByteArray::fromStdString(body));
    if (!document.isObject())
        return std::nullopt;
    return document.object();
}

// Gives a UUID one spelling, in lower case and without braces, so that codes written differently
// compare equal. The text is checked by hand first because QUuid turns malformed text into the
// null UUID instead of reporting an error.
std::optional<QString> canonicalCode(const QString &text)
{
    // Both braces must be there for either to be dropped. A match means at least two characters,
    // so the length passed to midRef cannot be negative.
    const bool braced = text.startsWith(QLatin1Char('{')) && text.endsWith(QLatin1Char('}'));
    const QStringRef bare = braced ? text.midRef(1, text.size() - 2) : text.midRef(0);
    if (bare.size() != 36)
        return std::nullopt;
    for (int i = 0; i < bare.size(); ++i) {
        const QChar c = bare.at(i);
        // The hyphens part the 36 characters into groups of 8, 4, 4, 4 and 12 hex digits.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
        if (hyphen ? c != QLatin1Char('-') : !hex)
            return std::nullopt;
    }
    return QUuid(bare.toString()).toString(QUuid::WithoutBraces);
}

// A missing member or one that is not a string reads as empty text, which canonicalCode refuses
// for its length.
std::optional<QString> systemCode(const QJsonObject &document)
{
    return canonicalCode(document.value(QStringLiteral("system_test_code")).toString());
}

namespace {

// A run code need not be a UUID: other text is kept unchanged, and only a UUID is brought to its
// canonical spelling. Text over the length limit becomes a null string rather than being cut,
// since a shortened code could match another run.
QString runCodeOf(const QString &text)
{
    if (text.size() > REQUEST_ID_MAX_LENGTH)
        return QString();
    return canonicalCode(text).value_or(text);
}

// A bad count does not fail the result it came with: a missing value, -1, 2.5 or a number beyond
// the int range all count as 0.
qint64 lostOf(const QJsonValue &lost)
{
    return integerIn(lost, 0, std::numeric_limits<int>::max()).value_or(0);
}

// A member's value as QJsonValue::toString() reads it: the text of a string (plain text's
// picked strings hold no escape), a null string for any other value or none.
QString pickedString(std::string_view value)
{
    // The view still includes its quotes, so two characters are the least a string can have, and
    // "" gives an empty text.
    if (value.size() < 2 || value.front() != '"')
        return QString();
    return QString::fromUtf8(value.data() + 1, int(value.size() - 2));
}

} // namespace

QString runCode(const QJsonObject &document)
{
    return runCodeOf(document.value(QStringLiteral("run_code")).toString());
}

qint64 resultsLost(const QJsonObject &document)
{
    return lostOf(document.value(QStringLiteral("results_lost")));
}

// Plain bodies take a short path that reads three members without building a document and keeps
// the text byte for byte. The rest are parsed in full and written out again. A missing or
// malformed system code does not fail the parse on either path; it leaves systemCode empty for the
// caller to check.
std::optional<Result> parseResult(const std::string &body)
{
    std::string_view picked[3];
    const bool plain = JsonText::pickPlainMembers(
        body, {"system_test_code", "run_code", "results_lost"}, picked);
    // pickedString copies characters without decoding them, so a backslash in either code sends
    // the body to the full parser.
    const auto escaped
        = [](std::string_view value) { return value.find('\\') != std::string_view::npos; };
    if (plain && !escaped(picked[0]) && !escaped(picked[1])) {
        Result result;
        // This constructor copies the bytes, so the result does not depend on body living on.
        result.text = QByteArray(body.data(), int(body.size()));
        result.systemCode = canonicalCode(pickedString(picked[0]));
        result.runCode = runCodeOf(pickedString(picked[1]));
        const std::string_view lost = picked[2];
        // Ruling out the first characters of strings, objects, arrays, true, false and null leaves
        // only numbers. For the others, lost keeps its initial value.
        if (!lost.empty() && lost.front() != '"' && lost.front() != '{' && lost.front() != '['
            && lost.front() != 't' && lost.front() != 'f' && lost.front() != 'n') {
            // fromRawData only points into body, which is enough for a conversion that ends on
            // this line.
            result.lost = lostOf(QByteArray::fromRawData(lost.data(), int(lost.size())).toDouble());
        }
        return result;
    }
    const auto document = parseObject(body);
    if (!document)
        return std::nullopt;
    // Text the parser took leniently is kept as it writes it.
    return Result {QJsonDocument(*document).toJson(QJsonDocument::Compact), systemCode(*document),
        runCode(*document), resultsLost(*document)};
}

// Accepts a language of two or three ASCII letters, alone or with one region part of 2 to 8
// characters after a hyphen or underscore: "de", "pt_BR" and "es-419" pass. "en-" fails on its
// empty region, and "zh-Hant-TW" fails because the second hyphen falls inside the region.
bool isLanguageTag(const QString &text)
{
    int separator = text.indexOf(QLatin1Char('-'));
    if (separator < 0)
        separator = text.indexOf(QLatin1Char('_'));
    const QString language = separator < 0 ? text : text.left(separator);
    const QString region = separator < 0 ? QString() : text.mid(separator + 1);
    const auto all = [](const QString &part, bool digitsToo) {
        return std::all_of(part.cbegin(), part.cend(), [digitsToo](QChar c) {
            return (c.unicode() < 128 && c.isLetter()) || (digitsToo && c.isDigit());
        });
    };
    if (language.size() < 2 || language.size() > 3 || !all(language, false))
        return false;
    return separator < 0 || (region.size() >= 2 && region.size() <= 8 && all(region, true));
}

bool isExecutionState(const QString &state)
{
    return state == CommandRequest::EXEC_REQUESTED || state == CommandRequest::EXEC_PENDING
        || state == CommandRequest::EXEC_ACKNOWLEDGED || state == CommandRequest::EXEC_CANCELLED
        || state == CommandRequest::EXEC_ERROR;
}

// A body that is no object and one with an unknown state give the same empty result, so the caller
// cannot tell them apart.
std::optional<QString> acknowledgedState(const std::string &body)
{
    const auto object = parseObject(body);
    const QString state
        = object ? object->value(QStringLiteral("executionState")).toString() : QString();
    if (!object || !isExecutionState(state))
        return std::nullopt;
    return state;
}

// The result is cast to int, so both bounds must lie within the int range. 3.0 passes as 3, while
// 3.5 is refused rather than rounded.
std::optional<int> integerIn(const QJsonValue &value, qint64 minimum, qint64 maximum)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < double(minimum) || number > double(maximum))
        return std::nullopt;
    return int(number);
}

// Returns milliseconds since the epoch. Text without a UTC offset is taken as local time.
std::optional<qint64> parseTime(const QString &text)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

bool isAdminPath(const std::string &path)
{
    // Searching backwards from position 0 tests only the start of the path. The slash keeps
    // "/administrator" out of the match.
    return path == "/admin" || path.rfind("/admin/", 0) == 0;
}

// The request is built in a local and copied to out only after the last check, so on failure out
// is untouched and error says why. Absent optional members get defaults, several of them derived
// from now.
bool parseAdminRequest(
    const QJsonObject &body, const QString &probe, qint64 now, ProbeRequest *out, QString *error)
{
    static const QStringList known = {QStringLiteral("id"), QStringLiteral("testCode"),
        QStringLiteral("requestType"), QStringLiteral("executionState"),
        QStringLiteral("timestamp"), QStringLiteral("dateStart"), QStringLiteral("dateEnd"),
        QStringLiteral("request"), QStringLiteral("arguments"), QStringLiteral("parameters"),
        QStringLiteral("period"), QStringLiteral("requestTestNote")};
    // A misspelt optional key is reported here; otherwise its default would silently take its
    // place.
    for (auto it = body.begin(); it != body.end(); ++it) {
        if (!known.contains(it.key())) {
            *error = QStringLiteral("unknown key \"%1\"").arg(it.key());
            return false;
        }
    }
    ProbeRequest r;
    r.probe = probe;
    r.createdMs = now;

    const QJsonValue request = body.value(QStringLiteral("request"));
    if (!request.isString() || request.toString().isEmpty()) {
        *error = QStringLiteral("\"request\" must be a non-empty string");
        return false;
    }
    r.request = request.toString();

    const QJsonValue id = body.value(QStringLiteral("id"));
    // Only an absent id is generated. A JSON null is not undefined, so it is refused like any
    // other wrong type.
    if (id.isUndefined()) {
        r.id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    } else if (!id.isString() || id.toString().isEmpty()
        || id.toString().size() > REQUEST_ID_MAX_LENGTH) {
        *error = QStringLiteral("\"id\" must be a string of 1 to %1 characters")
                     .arg(REQUEST_ID_MAX_LENGTH);
        return false;
    } else {
        r.id = id.toString();
    }

    const QJsonValue testCode = body.value(QStringLiteral("testCode"));
    if (testCode.isUndefined()) {
        r.testCode = QUuid::createUuid().toString(QUuid::WithoutBraces);
    } else if (const auto code = canonicalCode(testCode.toString())) {
        r.testCode = *code;
    } else {
        *error = QStringLiteral("\"testCode\" must be a UUID");
        return false;
    }

    // Read before requestType, whose default depends on the period.
    const QJsonValue period = body.value(QStringLiteral("period"));
    if (!period.isUndefined()) {
        const auto seconds = integerIn(period, 0, std::numeric_limits<int>::max());
        if (!seconds) {
            *error = QStringLiteral("\"period\" must be a whole number of seconds, 0 or more");
            return false;
        }
        r.period = *seconds;
    }

    const QJsonValue type = body.value(QStringLiteral("requestType"));
    // Without a type, a period of 3600 makes the request scheduled and a period of 0 immediate. A
    // type that is given wins, whatever the period.
    if (type.isUndefined()) {
        r.requestType
            = r.period > 0 ? CommandRequest::TYPE_SCHEDULED : CommandRequest::TYPE_IMMEDIATE;
    } else if (type.toString() == CommandRequest::TYPE_SCHEDULED
        || type.toString() == CommandRequest::TYPE_IMMEDIATE) {
        r.requestType = type.toString();
    } else {
        *error = QStringLiteral("\"requestType\" must be \"SCHEDULED\" or \"IMMEDIATE\"");
        return false;
    }

    const QJsonValue state = body.value(QStringLiteral("executionState"));
    // A new request can start in only two of the states isExecutionState knows.
    if (state.isUndefined()) {
        r.executionState = CommandRequest::EXEC_REQUESTED;
    } else if (state.toString() == CommandRequest::EXEC_REQUESTED
        || state.toString() == CommandRequest::EXEC_PENDING) {
        r.executionState = state.toString();
    } else {
        *error = QStringLiteral("\"executionState\" must be \"REQUESTED\" or \"PENDING\"");
        return false;
    }

    // Each row ties a key to its default and to the field of r it fills, so the three times share
    // one check.
    const struct
    {
        const char *key;
        qint64 fallback;
        qint64 *target;
    } times[] = {{"timestamp", now, &r.timestampMs},
        {"dateStart", now - WINDOW_BEFORE_MS, &r.dateStartMs},
        {"dateEnd", now + WINDOW_AFTER_MS, &r.dateEndMs}};
    for (const auto &time : times) {
        const QJsonValue value = body.value(QLatin1String(time.key));
        if (value.isUndefined()) {
            *time.target = time.fallback;
            continue;
        }
        const auto parsed = parseTime(value.toString());
        if (!value.isString() || !parsed) {
            *error = QStringLiteral("\"%1\" must be an ISO 8601 date and time")
                         .arg(QLatin1String(time.key));
            return false;
        }
        *time.target = *parsed;
    }
    // Runs after the defaults are in, so a dateStart later than now + WINDOW_AFTER_MS fails unless
    // a later dateEnd comes with it. Equal times pass.
    if (r.dateEndMs < r.dateStartMs) {
        *error = QStringLiteral("\"dateEnd\" lies before \"dateStart\"");
        return false;
    }

    const QJsonValue arguments = body.value(QStringLiteral("arguments"));
    const QJsonValue parameters = body.value(QStringLiteral("parameters"));
    if (!arguments.isUndefined() && !arguments.isString()) {
        *error = QStringLiteral("\"arguments\" must be a string");
        return false;
    }
    if (!parameters.isUndefined() && !parameters.isObject()) {
        *error = QStringLiteral("\"parameters\" must be an object");
        return false;
    }
    // A probe takes a request only with at least one of the two.
    if (!arguments.isUndefined() || parameters.isUndefined())
        r.arguments = arguments.isString() ? arguments.toString() : QStringLiteral("");
    if (parameters.isObject()) {
        r.parameters = parameters.toObject();
        // Set for an empty object too, which tells it apart from absent parameters.
        r.hasParameters = true;
    }

    const QJsonValue note = body.value(QStringLiteral("requestTestNote"));
    if (!note.isUndefined()) {
        if (!note.isString()) {
            *error = QStringLiteral("\"requestTestNote\" must be a string");
            return false;
        }
        r.testNote = note.toString();
    }
    *out = r;
    return true;
}

// Needs a status, a delay or both; out is written only on success.
bool parseFault(const QJsonObject &body, Fault *out, QString *error)
{
    Fault fault;
    fault.pathPrefix = body.value(QStringLiteral("pathPrefix")).toString();
    // A missing or non-string prefix reads as empty text and fails the slash test.
    if (!fault.pathPrefix.startsWith(QLatin1Char('/'))
        || isAdminPath(fault.pathPrefix.toStdString())) {
        *error = QStringLiteral("\"pathPrefix\" must start with / and lie outside /admin/");
        return false;
    }
    const QJsonValue status = body.value(QStringLiteral("status"));
    const QJsonValue delay = body.value(QStringLiteral("delayMs"));
    const QJsonValue count = body.value(QStringLiteral("count"));
    const auto statusValue = integerIn(status, 100, 599);
    const auto delayValue = integerIn(delay, 0, FAULT_DELAY_MAX_MS);
    const auto countValue = integerIn(count, 1, std::numeric_limits<int>::max());
    // integerIn gives an empty result for absent and for bad values alike, so isUndefined()
    // separates the two. {"status": 503} passes, while {"count": 3} alone fails for want of an
    // effect.
    if ((!status.isUndefined() && !statusValue) || (!delay.isUndefined() && !delayValue)
        || (!count.isUndefined() && !countValue) || (status.isUndefined() && delay.isUndefined())) {
        *error = QStringLiteral("give \"status\" (100-599) and/or \"delayMs\" (0-%1), and "
                                "optionally \"count\" (1 or more; without it the fault stays "
                                "until removed)")
                     .arg(FAULT_DELAY_MAX_MS);
        return false;
    }
    // 0 can stand for no status because valid ones start at 100.
    fault.status = statusValue.value_or(0);
    fault.delayMs = delayValue.value_or(0);
    // -1 marks a fault without a count, which stays until removed; a given count is at least 1.
    fault.remaining = countValue.value_or(-1);
    *out = fault;
    return true;
}

} // namespace RequestBody
