#include "requestbody.h"

#include "providerstore.h"

#include "commandrequest.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QStringList>
#include <QUuid>

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>
#include <string_view>
#include <vector>

namespace {

char escaped(char c)
{
    switch (c) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return c; // the parser takes an escaped character it does not know as itself
    }
}

// The four hex digits at text[at], or -1.
int hexUnit(const QByteArray &text, int at)
{
    if (text.size() - at < 4)
        return -1;
    int unit = 0;
    for (int i = at; i < at + 4; ++i) {
        const char c = text.at(i);
        const int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'             ? c - 'a' + 10
            : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                               : -1;
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// A lone surrogate as its three bytes, so that it stays itself and equals no other character.
void appendUtf8(std::string *out, unsigned point)
{
    if (point < 0x80) {
        *out += char(point);
    } else if (point < 0x800) {
        *out += char(0xc0 | (point >> 6));
        *out += char(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        *out += char(0xe0 | (point >> 12));
        *out += char(0x80 | ((point >> 6) & 0x3f));
        *out += char(0x80 | (point & 0x3f));
    } else {
        *out += char(0xf0 | (point >> 18));
        *out += char(0x80 | ((point >> 12) & 0x3f));
        *out += char(0x80 | ((point >> 6) & 0x3f));
        *out += char(0x80 | (point & 0x3f));
    }
}

// The string whose opening quote is at text[*at], as UTF-8 (the parser refuses any other raw
// bytes), leaving *at after its closing quote. Without escapes it is a span of the text; with
// them it is decoded into a string of *decoded. Only the end is looked for unless wanted.
std::string_view readString(
    const QByteArray &text, int *at, bool wanted, std::deque<std::string> *decoded)
{
    const int start = ++*at;
    std::string *out = nullptr;
    while (*at < text.size() && text.at(*at) != '"') {
        if (text.at(*at) != '\\' || *at + 1 >= text.size()) {
            if (out)
                *out += text.at(*at);
            ++*at;
            continue;
        }
        if (!wanted) {
            *at += 2;
            continue;
        }
        if (!out)
            out = &decoded->emplace_back(text.constData() + start, std::size_t(*at - start));
        const int unit = text.at(*at + 1) == 'u' ? hexUnit(text, *at + 2) : -1;
        if (unit < 0) {
            *out += escaped(text.at(*at + 1));
            *at += 2;
            continue;
        }
        *at += 6;
        const bool high = unit >= 0xd800 && unit < 0xdc00;
        const int low = high && text.mid(*at, 2) == "\\u" ? hexUnit(text, *at + 2) : -1;
        if (low >= 0xdc00 && low < 0xe000) {
            appendUtf8(out, 0x10000 + ((unsigned(unit) - 0xd800) << 10) + (unsigned(low) - 0xdc00));
            *at += 6;
        } else {
            appendUtf8(out, unsigned(unit));
        }
    }
    const int end = std::min(*at, int(text.size()));
    ++*at;
    if (out)
        return *out;
    return std::string_view(text.constData() + start, std::size_t(end - start));
}

// Deeper than Qt's parser goes (it stops at 1024 levels).
constexpr std::size_t NESTING_MAX = 2048;

// Whether an object of the text names a key twice. Qt's parser keeps one of the values and
// leaks the others when they are objects or arrays: a client repeating a key could grow the
// server's memory with every request. Exact for valid JSON; past the first fault of invalid
// text it reads on loosely, where the parser refuses the text anyway.
bool repeatsKey(const QByteArray &text)
{
    struct Level
    {
        bool object = false;
        bool keyNext = false;
        std::size_t firstKey = 0;
    };
    std::vector<Level> levels;
    std::vector<std::string_view> keys; // of the open objects, the innermost last
    std::deque<std::string> decoded;
    int at = 0;
    while (at < text.size()) {
        const char c = text.at(at);
        if (c == '"') {
            const bool key = !levels.empty() && levels.back().keyNext;
            const std::string_view value = readString(text, &at, key, &decoded);
            if (key) {
                keys.push_back(value);
                levels.back().keyNext = false;
            }
            continue;
        }
        ++at;
        if (c == '{' || c == '[') {
            // The parser refuses deeper text, and the objects around the point already count.
            if (levels.size() >= NESTING_MAX)
                return false;
            levels.push_back({c == '{', c == '{', keys.size()});
        } else if (c == ',' && !levels.empty()) {
            levels.back().keyNext = levels.back().object;
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            const auto first = keys.begin() + std::ptrdiff_t(levels.back().firstKey);
            std::sort(first, keys.end());
            if (std::adjacent_find(first, keys.end()) != keys.end())
                return true;
            keys.erase(first, keys.end());
            levels.pop_back();
        }
    }
    return false;
}

} // namespace

namespace RequestBody {

std::optional<QJsonObject> parseObject(const std::string &body)
{
    const QByteArray text = QByteArray::fromStdString(body);
    if (repeatsKey(text))
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

std::optional<QString> canonicalCode(const QString &text)
{
    const bool braced = text.startsWith(QLatin1Char('{')) && text.endsWith(QLatin1Char('}'));
    const QStringRef bare = braced ? text.midRef(1, text.size() - 2) : text.midRef(0);
    if (bare.size() != 36)
        return std::nullopt;
    for (int i = 0; i < bare.size(); ++i) {
        const QChar c = bare.at(i);
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const bool hex = (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
            || (c.toLower() >= QLatin1Char('a') && c.toLower() <= QLatin1Char('f'));
        if (hyphen ? c != QLatin1Char('-') : !hex)
            return std::nullopt;
    }
    return QUuid(bare.toString()).toString(QUuid::WithoutBraces);
}

std::optional<QString> systemCode(const QJsonObject &document)
{
    return canonicalCode(document.value(QStringLiteral("system_test_code")).toString());
}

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

std::optional<QString> acknowledgedState(const std::string &body)
{
    const auto object = parseObject(body);
    const QString state
        = object ? object->value(QStringLiteral("executionState")).toString() : QString();
    if (!object || !isExecutionState(state))
        return std::nullopt;
    return state;
}

std::optional<int> integerIn(const QJsonValue &value, qint64 minimum, qint64 maximum)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    if (std::floor(number) != number || number < double(minimum) || number > double(maximum))
        return std::nullopt;
    return int(number);
}

std::optional<qint64> parseTime(const QString &text)
{
    const QDateTime time = QDateTime::fromString(text, Qt::ISODate);
    if (!time.isValid())
        return std::nullopt;
    return time.toMSecsSinceEpoch();
}

bool isAdminPath(const std::string &path)
{
    return path == "/admin" || path.rfind("/admin/", 0) == 0;
}

bool parseAdminRequest(
    const QJsonObject &body, const QString &probe, qint64 now, ProbeRequest *out, QString *error)
{
    static const QStringList known = {QStringLiteral("id"), QStringLiteral("testCode"),
        QStringLiteral("requestType"), QStringLiteral("executionState"),
        QStringLiteral("timestamp"), QStringLiteral("dateStart"), QStringLiteral("dateEnd"),
        QStringLiteral("request"), QStringLiteral("arguments"), QStringLiteral("parameters"),
        QStringLiteral("period"), QStringLiteral("requestTestNote")};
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
    if (state.isUndefined()) {
        r.executionState = CommandRequest::EXEC_REQUESTED;
    } else if (state.toString() == CommandRequest::EXEC_REQUESTED
        || state.toString() == CommandRequest::EXEC_PENDING) {
        r.executionState = state.toString();
    } else {
        *error = QStringLiteral("\"executionState\" must be \"REQUESTED\" or \"PENDING\"");
        return false;
    }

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

bool parseFault(const QJsonObject &body, Fault *out, QString *error)
{
    Fault fault;
    fault.pathPrefix = body.value(QStringLiteral("pathPrefix")).toString();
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
    if ((!status.isUndefined() && !statusValue) || (!delay.isUndefined() && !delayValue)
        || (!count.isUndefined() && !countValue) || (status.isUndefined() && delay.isUndefined())) {
        *error = QStringLiteral("give \"status\" (100-599) and/or \"delayMs\" (0-%1), and "
                                "optionally \"count\" (1 or more; without it the fault stays "
                                "until removed)")
                     .arg(FAULT_DELAY_MAX_MS);
        return false;
    }
    fault.status = statusValue.value_or(0);
    fault.delayMs = delayValue.value_or(0);
    fault.remaining = countValue.value_or(-1);
    *out = fault;
    return true;
}

} // namespace RequestBody
