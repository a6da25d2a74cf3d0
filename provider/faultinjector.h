#pragma once

#include <QString>
#include <QVector>

#include <mutex>
#include <optional>

// A staged malfunction: requests whose path starts with pathPrefix wait delayMs and, when status
// is set, get that status instead of their answer.
struct Fault
{
    int id = 0;
    QString pathPrefix;
    int status = 0; // 0: answer normally after the delay
    int delayMs = 0;
    int remaining = -1; // requests still to hit; -1: until removed
    int hits = 0;
};

// The faults an operator or a reliability test staged, shared by the server's worker threads.
class FaultInjector
{
public:
    // Returns the id given to the fault.
    int add(Fault fault);
    // Uses up one request of the oldest fault matching path, if any.
    std::optional<Fault> take(const QString &path);
    QVector<Fault> faults() const;
    bool remove(int id);
    void clear();

private:
    mutable std::mutex m_mutex;
    QVector<Fault> m_faults;
    int m_nextId = 1;
};
