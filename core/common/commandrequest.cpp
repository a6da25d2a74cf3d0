/*
 * Turns a JSON object into a request and decides, against a time given by the caller, whether that
 * request should run, be scheduled or be stopped. Parsing first checks that the keys are there,
 * then converts the values leniently, and leaves it to valid() to refuse what did not convert. The
 * decisions read only type, state, period and the two dates, and change nothing.
 */
#include "commandrequest.h"

#include <QDebug>
#include <QJsonValue>

const QString CommandRequest::EXEC_REQUESTED = QStringLiteral("REQUESTED");
const QString CommandRequest::EXEC_PENDING = QStringLiteral("PENDING");
const QString CommandRequest::EXEC_ACKNOWLEDGED = QStringLiteral("ACKNOWLEDGED");
const QString CommandRequest::EXEC_CANCELLED = QStringLiteral("CANCELLED");
const QString CommandRequest::EXEC_ERROR = QStringLiteral("ERROR");
const QString CommandRequest::TYPE_SCHEDULED = QStringLiteral("SCHEDULED");
const QString CommandRequest::TYPE_IMMEDIATE = QStringLiteral("IMMEDIATE");

CommandRequest::CommandRequest() = default;

// Leaves type, state, dates and id unset, so valid() is false until the setters have filled them.
CommandRequest::CommandRequest(
    const QString &request, const QString &arguments, const QString &testNote)
    : m_request(request)
    , m_arguments(arguments)
    , m_testNote(testNote)
{ }

CommandRequest::~CommandRequest() = default;

// A JSON string that is present but empty must stay distinguishable from an absent key: an empty
// "id" is a valid request, a missing one is not.
static QString presentText(const QJsonValue &value)
{
    // An id of another JSON type, such as the number 7, counts as absent too.
    if (!value.isString())
        return QString();
    const QString text = value.toString();
    return text.isNull() ? QStringLiteral("") : text;
}

// Each failure returns a default-constructed request, whose empty type makes valid() false; that
// is how a caller recognises it.
CommandRequest CommandRequest::fromJson(const QJsonObject &json)
{
    static const char *const required[]
        = {"requestType", "executionState", "timestamp", "dateStart", "dateEnd", "request"};
    for (const char *key : required) {
        if (!json.contains(QLatin1String(key))) {
            qDebug() << "Missing required fields";
            return CommandRequest();
        }
    }
    // One of "arguments" and "parameters" is enough; the other then reads as an empty string or
    // object. A missing "id" is caught later, by the null check in valid().
    if ((!json.contains(QLatin1String("arguments")) && !json.contains(QLatin1String("parameters")))
        || !json.contains(QLatin1String("period")) || !json.contains(QLatin1String("testCode"))) {
        qDebug() << "Missing required fields";
        return CommandRequest();
    }

    CommandRequest request;
    request.m_type = json.value(QLatin1String("requestType")).toString();
    request.m_executionState = json.value(QLatin1String("executionState")).toString();
    request.m_timeStamp
        = QDateTime::fromString(json.value(QLatin1String("timestamp")).toString(), Qt::ISODate);
    request.m_dateStart
        = QDateTime::fromString(json.value(QLatin1String("dateStart")).toString(), Qt::ISODate);
    request.m_dateEnd
        = QDateTime::fromString(json.value(QLatin1String("dateEnd")).toString(), Qt::ISODate);
    request.m_request = json.value(QLatin1String("request")).toString();
    request.m_arguments = json.value(QLatin1String("arguments")).toString();
    request.m_parameters = json.value(QLatin1String("parameters")).toObject();
    // Text or a fraction such as 1.5 becomes 0, which means no repetition, while a negative number
    // is kept and refused by valid().
    request.m_period = json.value(QLatin1String("period")).toInt(0);
    request.m_id = presentText(json.value(QLatin1String("id")));
    // The key "testCode" fills the series code, the one operator== compares; m_testCode stays null
    // here.
    request.m_seriesCode = QUuid(json.value(QLatin1String("testCode")).toString());
    const QJsonValue note = json.value(QLatin1String("requestTestNote"));
    if (note.isString())
        request.setTestNote(note.toString());

    return request.valid() ? request : CommandRequest();
}

void CommandRequest::setTestNote(const QString &testNote)
{
    // A note of 300 UTF-16 units is cut to 256; a shorter one is kept whole.
    m_testNote = testNote.left(TEST_NOTE_MAX_LENGTH);
}

bool CommandRequest::isDestinationEmpty() const
{
    // Goes by the name alone: a destination with addresses but no host name still counts as empty.
    return m_destination.hostName().isEmpty();
}

QString CommandRequest::fullCommand() const
{
    if (m_arguments.isEmpty())
        return m_request;
    return m_request + QLatin1Char(' ') + m_arguments;
}

bool CommandRequest::valid() const
{
    if (m_type != TYPE_SCHEDULED && m_type != TYPE_IMMEDIATE)
        return false;
    if (m_executionState != EXEC_REQUESTED && m_executionState != EXEC_PENDING
        && m_executionState != EXEC_ACKNOWLEDGED && m_executionState != EXEC_CANCELLED
        && m_executionState != EXEC_ERROR)
        return false;
    if (!m_timeStamp.isValid() || !m_dateStart.isValid() || !m_dateEnd.isValid())
        return false;
    if (m_request.isEmpty() || m_period < 0 || m_id.isNull())
        return false;
    // Equal dates pass, although the strict window tests below then leave a scheduled request no
    // moment to start.
    return m_dateEnd >= m_dateStart;
}

bool CommandRequest::operator==(const CommandRequest &other) const
{
    return m_seriesCode == other.m_seriesCode;
}

bool CommandRequest::readyToRun(const QDateTime &now) const
{
    if (m_executionState == EXEC_CANCELLED)
        return false;
    // The dates are not looked at, so an immediate request stays ready after its end.
    if (m_type == TYPE_IMMEDIATE)
        return true;
    // Both bounds are exclusive: with a window from 10:00 to 11:00, 10:01 is ready, 10:00 and
    // 11:00 are not.
    if (m_type == TYPE_SCHEDULED && m_period <= 0)
        return m_dateStart < now && now < m_dateEnd;
    return false;
}

bool CommandRequest::readyToSchedule(const QDateTime &now) const
{
    // Needs a positive period where readyToRun() needs none for a scheduled request, so the two
    // are never both true.
    return m_type == TYPE_SCHEDULED && m_period > 0 && m_executionState != EXEC_CANCELLED
        && m_dateStart < now && now < m_dateEnd;
}

bool CommandRequest::readyToStop(const QDateTime &now) const
{
    if (m_executionState == EXEC_CANCELLED)
        return true;
    // Acknowledged and failed requests are not stopped by their end date. An immediate request in
    // state REQUESTED past its end is both ready to run and ready to stop, so the order in which a
    // caller asks matters.
    return (m_executionState == EXEC_REQUESTED || m_executionState == EXEC_PENDING)
        && m_dateEnd < now;
}
