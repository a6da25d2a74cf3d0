#pragma once

#include <QObject>
#include <QUuid>

// Every kind of measurement derives from TestBase. The controller knows a running test only
// through these two operations, its start operation and its finished signal, which has one of
// four shapes:
//   A  testFinished(QUuid testCode, uint16_t identifier, QJsonObject data, bool success)
//   B  testFinished(QUuid testCode, QJsonObject data, bool success)
//   C  testFinished(QUuid testCode, QUuid branchID, QJsonObject data, bool success)
//   D  testFinished(QHostAddress, uint16_t, bool)   (a traceroute command, to its service)
// `success` is false only for a killed run; a timeout or a socket error still ends a run with
// success and the values measured so far. Each run emits its finished signal once.
class TestBase : public QObject
{
    Q_OBJECT

public:
    using QObject::QObject;

    // Stops the run at once. Tests with an immediate kill emit their finished signal from
    // inside kill(), with an empty object and success = false; flagged tests emit it later
    // from their normal finish path.
    virtual void kill() = 0;
    virtual QUuid testCode() const = 0;
};
