#pragma once

#include <QList>
#include <QMap>
#include <QSharedPointer>
#include <QString>
#include <QUuid>
#include <QVector>

#include <functional>
#include <tuple>

class PortPool;
class TestBase;

// What a run is filed under beside its test code: nothing (one run per test code), the
// identifier it took from its kind's pool, or the branch of a SIP ALG run.
class RunKey
{
public:
    RunKey() = default;
    // Implicit on purpose: a launcher files a run under its identifier or its branch.
    RunKey(quint16 identifier)
        : m_identifier(identifier)
    { }
    RunKey(const QUuid &branch)
        : m_branch(branch)
    { }

    quint16 identifier() const { return m_identifier; }
    QUuid branch() const { return m_branch; }

    friend bool operator<(const RunKey &a, const RunKey &b)
    {
        return std::tie(a.m_identifier, a.m_branch) < std::tie(b.m_identifier, b.m_branch);
    }
    friend bool operator==(const RunKey &a, const RunKey &b)
    {
        return a.m_identifier == b.m_identifier && a.m_branch == b.m_branch;
    }

private:
    quint16 m_identifier = 0;
    QUuid m_branch;
};

// The controller's running tests, kind by kind: for every test type the runs it holds, keyed
// by test code and (where a kind needs one) by identifier or branch, and the pool its
// identifiers come from. A kind is registered once; kills walk the kinds in the order they
// were registered. Traceroutes and ICMP pings run inside services of their own: their kind
// holds no object, only the run's key, and kills go to the service.
class RunningTests
{
public:
    // How the kinds run by a service are killed and counted.
    struct Service
    {
        std::function<void(const QUuid &testCode)> kill;
        std::function<void()> killAll;
        std::function<int()> pending;
    };

    RunningTests() = default;
    RunningTests(const RunningTests &) = delete;
    RunningTests &operator=(const RunningTests &) = delete;

    // pool: where the kind's identifiers come from and go back to (none for kinds without).
    void addKind(const QString &code, PortPool *pool = nullptr);
    void addServiceKind(const QString &code, PortPool *pool, Service service);
    // Drops every kind and run (before a second start-up replaces the pools).
    void clear();

    // The kinds in kill order.
    QStringList kinds() const;
    bool hasKind(const QString &code) const;

    // An identifier from the kind's pool for a run of testCode; 0 (after a warning) when the
    // pool is exhausted or the kind has none.
    quint16 takeIdentifier(const QString &code, const QUuid &testCode);
    // Records a run before its start, so that a kill during the start already finds it. test is
    // null for a service's run. False (nothing filed) for an unknown kind or a key in use.
    bool file(const QString &code, const QUuid &testCode, const RunKey &key,
        const QSharedPointer<TestBase> &test = {});
    // For a finished signal: true once per filed run, which is removed and whose identifier
    // goes back to its pool; false for a late or repeated finish, which changes nothing.
    bool take(const QString &code, const QUuid &testCode, const RunKey &key = {});
    // A run whose start failed: removed, its identifier back in the pool, no finish expected.
    void drop(const QString &code, const QUuid &testCode, const RunKey &key = {});
    // The identifier of a test code's run, with the kind's key; null key when none is held.
    QList<RunKey> keys(const QString &code, const QUuid &testCode) const;
    const PortPool *pool(const QString &code) const;
    // The test object of a run (null for a service's run or one not held).
    QSharedPointer<TestBase> test(
        const QString &code, const QUuid &testCode, const RunKey &key = {}) const;

    // Kills the one run of that test code: the first held object in kill order, else the
    // services' run of it. True when one was found.
    bool kill(const QUuid &testCode);
    // Kills every run, kind by kind in kill order, then the services' runs.
    void killAll();

    // The test codes a kind holds (a service's own count of its runs), for the status report.
    int pending(const QString &code) const;
    bool isEmpty() const;

private:
    struct Kind
    {
        QString code;
        PortPool *pool = nullptr;
        bool service = false;
        Service serviceCalls;
        // Test code -> key -> test (null for a service's run).
        QMap<QUuid, QMap<RunKey, QSharedPointer<TestBase>>> runs;
    };

    Kind *find(const QString &code);
    const Kind *find(const QString &code) const;
    bool remove(Kind &kind, const QUuid &testCode, const RunKey &key);

    QVector<Kind> m_kinds;
};
