#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <string>

struct Fault;
struct ProbeRequest;

// What the services read from a request's body and its codes, as pure functions of the text:
// a value, or nothing (or an error text for the operator) when the input does not hold one.
// No store and no answer here; the services choose the status and the message of a refusal.
namespace RequestBody {

// Refusals name these bounds in their texts.
constexpr int FAULT_DELAY_MAX_MS = 120000;
constexpr int REQUEST_ID_MAX_LENGTH = 256;
// The window a posted request gets unless it gives its own, around the time it is posted.
constexpr qint64 WINDOW_BEFORE_MS = 60 * 1000;
constexpr qint64 WINDOW_AFTER_MS = 60 * 60 * 1000;

// The body as one JSON object; nothing for broken JSON, any other top-level value, or an object
// (at any depth) that names a key twice.
std::optional<QJsonObject> parseObject(const std::string &body);

// System codes are UUIDs; the canonical form is the one the probe sends (lower case, no
// braces), so that a code typed in upper case by an operator still names the same probe.
std::optional<QString> canonicalCode(const QString &text);

// The canonical "system_test_code" of a result or a mapping.
std::optional<QString> systemCode(const QJsonObject &document);

// The run a result document names ("run_code", a UUID in canonical form; another text of up to
// REQUEST_ID_MAX_LENGTH characters as it is); empty when it names none.
QString runCode(const QJsonObject &document);

// The results a probe reports it had to drop ("results_lost", a whole number); 0 without one.
qint64 resultsLost(const QJsonObject &document);

// A result document as the store keeps it: its JSON text (UTF-8) and the members the store
// reads from it, as the three functions above read them.
struct Result
{
    QByteArray text;
    std::optional<QString> systemCode;
    QString runCode;
    qint64 lost = 0;
};
// The body as a result document; nothing where parseObject() gives nothing. Plain text (what
// the probes send) is kept as it came and read without building the document.
std::optional<Result> parseResult(const std::string &body);

// A language tag as the probe's window sends it: en, de, pt-BR, zh_Hans.
bool isLanguageTag(const QString &text);

// One of the states a probe may report for a request.
bool isExecutionState(const QString &state);

// The state of an acknowledgement body {"executionState": STATE}; nothing unless the body is
// an object whose state is one of isExecutionState's.
std::optional<QString> acknowledgedState(const std::string &body);

// A whole number in [minimum, maximum], given as a JSON number.
std::optional<int> integerIn(const QJsonValue &value, qint64 minimum, qint64 maximum);

// An ISO 8601 date and time, in milliseconds since the epoch.
std::optional<qint64> parseTime(const QString &text);

// The admin API's own paths (faults may not cover them).
bool isAdminPath(const std::string &path);

// Fills a request from an admin body: only "request" is needed; the id, the series code, the
// time stamp and a window of one minute back to one hour ahead are filled unless given.
bool parseAdminRequest(
    const QJsonObject &body, const QString &probe, qint64 now, ProbeRequest *out, QString *error);

// Fills a fault from an admin body: its path prefix, its status and/or delay, and how many
// requests it hits. Leaves the id and the hits to the injector.
bool parseFault(const QJsonObject &body, Fault *out, QString *error);

} // namespace RequestBody
