/*
 * Carries the data of one request together with the rules that judge it. The setters store what
 * they are given without checking it, apart from the cut in setTestNote(), so a request built by
 * hand can be invalid until valid() is asked. The decisions take the current time as a parameter
 * and read no clock, which keeps several answers for one request consistent when the caller passes
 * the same value.
 */
#pragma once

#include <QDateTime>
#include <QHostInfo>
#include <QJsonObject>
#include <QMetaType>
#include <QString>
#include <QUuid>

// One requested test run or command, whatever its source: the control channel, a scheduled
// repetition, or the periodic and in-depth testing. A plain value: copied freely and compared by
// its series code alone, which is what makes the queue refuse the same request twice.
class CommandRequest
{
public:
    // The five states valid() accepts, compared exactly: "requested" in lower case is refused.
    static const QString EXEC_REQUESTED;
    static const QString EXEC_PENDING;
    static const QString EXEC_ACKNOWLEDGED;
    static const QString EXEC_CANCELLED;
    static const QString EXEC_ERROR;
    // A scheduled request is bound to its dates and may repeat; an immediate one ignores them when
    // asked whether it can run.
    static const QString TYPE_SCHEDULED;
    static const QString TYPE_IMMEDIATE;

    static constexpr int TEST_NOTE_MAX_LENGTH = 256;

    CommandRequest();
    CommandRequest(const QString &request, const QString &arguments, const QString &testNote);
    // Declaring the destructor keeps the compiler from generating move operations, so std::move on
    // a request copies it.
    virtual ~CommandRequest();

    static CommandRequest fromJson(const QJsonObject &json);

    QUuid testCode() const { return m_testCode; }
    // Has no effect on equality; only setSeriesCode() changes which requests count as the same.
    void setTestCode(const QUuid &testCode) { m_testCode = testCode; }
    QUuid seriesCode() const { return m_seriesCode; }
    void setSeriesCode(const QUuid &seriesCode) { m_seriesCode = seriesCode; }
    QDateTime timeStamp() const { return m_timeStamp; }
    void setTimeStamp(const QDateTime &timeStamp) { m_timeStamp = timeStamp; }
    QDateTime dateStart() const { return m_dateStart; }
    void setDateStart(const QDateTime &dateStart) { m_dateStart = dateStart; }
    QDateTime dateEnd() const { return m_dateEnd; }
    void setDateEnd(const QDateTime &dateEnd) { m_dateEnd = dateEnd; }
    QDateTime queueInsertionTime() const { return m_queueInsertionTime; }
    void setQueueInsertionTime(const QDateTime &time) { m_queueInsertionTime = time; }
    QDateTime executionStartupTime() const { return m_executionStartupTime; }
    void setExecutionStartupTime(const QDateTime &time) { m_executionStartupTime = time; }
    QString executionState() const { return m_executionState; }
    void setExecutionState(const QString &state) { m_executionState = state; }
    QString type() const { return m_type; }
    void setType(const QString &type) { m_type = type; }
    QString request() const { return m_request; }
    void setRequest(const QString &request) { m_request = request; }
    QString arguments() const { return m_arguments; }
    void setArguments(const QString &arguments) { m_arguments = arguments; }
    QJsonObject parameters() const { return m_parameters; }
    void setParameters(const QJsonObject &parameters) { m_parameters = parameters; }
    QString testNote() const { return m_testNote; }
    // Keeps the first 256 characters.
    void setTestNote(const QString &testNote);
    int period() const { return m_period; }
    void setPeriod(int period) { m_period = period; }
    QString id() const { return m_id; }
    // A null string makes the request invalid, an empty one does not.
    void setId(const QString &id) { m_id = id; }
    int priority() const { return m_priority; }
    void setPriority(int priority) { m_priority = priority; }
    QHostInfo destination() const { return m_destination; }
    void setDestination(const QHostInfo &destination) { m_destination = destination; }

    bool isDestinationEmpty() const;
    // Request and arguments joined by a space, or the request alone when there are no arguments;
    // the JSON parameters are not part of it.
    QString fullCommand() const;
    bool valid() const;
    // Requests whose series code was never set share the null QUuid and therefore compare equal.
    bool operator==(const CommandRequest &other) const;

    // The three decisions the control channel takes for each request it fetches.
    bool readyToRun(const QDateTime &now) const;
    bool readyToSchedule(const QDateTime &now) const;
    bool readyToStop(const QDateTime &now) const;

private:
    QUuid m_testCode;
    QUuid m_seriesCode;
    QDateTime m_timeStamp;
    QDateTime m_dateStart;
    QDateTime m_dateEnd;
    // This time and the next are not filled by fromJson() and play no part in valid() or in the
    // decisions.
    QDateTime m_queueInsertionTime;
    QDateTime m_executionStartupTime;
    QString m_executionState;
    QString m_type;
    QString m_request;
    QString m_arguments;
    QJsonObject m_parameters;
    QString m_testNote;
    // 0 stands for a single run; a positive value sends a scheduled request to readyToSchedule()
    // instead of readyToRun().
    int m_period = 0;
    QString m_id;
    // Stays 2 after fromJson(), which reads no priority; only setPriority() changes it.
    int m_priority = 2;
    // The -1 is a lookup id, not an address; the host name is empty, so isDestinationEmpty() holds
    // until a named host is set.
    QHostInfo m_destination {-1};
};

// Lets a QVariant hold a request, which requires the default constructor, copy constructor and
// destructor to stay public.
Q_DECLARE_METATYPE(CommandRequest)
