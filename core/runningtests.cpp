/*
 * Keeps a list of test kinds, each with its runs in a two-level map from test code to key to test
 * object, and finds a kind by a linear search for its code. A kind has to be added before anything
 * can be filed under it. A run's path is takeIdentifier, then file, then take or drop, which share
 * remove to clear the entry and give the identifier back. Killing only asks a test or service to
 * stop; the entry stays until take or drop.
 */
#include "runningtests.h"

#include "portpool.h"
#include "testbase.h"

#include <QDebug>

void RunningTests::addKind(const QString &code, PortPool *pool)
{
    // The assertion exists in debug builds only. Elsewhere a repeated code would be appended, and
    // find would still return the first.
    Q_ASSERT(!hasKind(code));
    Kind kind;
    kind.code = code;
    kind.pool = pool;
    m_kinds.append(kind);
}

void RunningTests::addServiceKind(const QString &code, PortPool *pool, Service service)
{
    addKind(code, pool);
    // Relies on addKind having just appended the kind at the end.
    m_kinds.last().service = true;
    m_kinds.last().serviceCalls = std::move(service);
}

void RunningTests::clear()
{
    // Pools are not owned, and identifiers of runs still filed are not released to them here.
    m_kinds.clear();
}

QStringList RunningTests::kinds() const
{
    QStringList codes;
    for (const Kind &kind : m_kinds)
        codes.append(kind.code);
    return codes;
}

bool RunningTests::hasKind(const QString &code) const
{
    return find(code) != nullptr;
}

// The pointer leads into m_kinds, so it must not be kept across addKind or clear.
RunningTests::Kind *RunningTests::find(const QString &code)
{
    for (Kind &kind : m_kinds) {
        if (kind.code == code)
            return &kind;
    }
    return nullptr;
}

const RunningTests::Kind *RunningTests::find(const QString &code) const
{
    for (const Kind &kind : m_kinds) {
        if (kind.code == code)
            return &kind;
    }
    return nullptr;
}

quint16 RunningTests::takeIdentifier(const QString &code, const QUuid &testCode)
{
    Kind *kind = find(code);
    const quint16 identifier = kind && kind->pool ? kind->pool->getPort() : 0;
    if (identifier == 0)
        qWarning().noquote() << "No more free identifiers - TestCode:" << testCode.toString();
    return identifier;
}

bool RunningTests::file(const QString &code, const QUuid &testCode, const RunKey &key,
    const QSharedPointer<TestBase> &test)
{
    Kind *kind = find(code);
    // value() gives an empty map for an unknown test code without inserting one, so a refused call
    // leaves no trace.
    if (!kind || kind->runs.value(testCode).contains(key))
        return false;
    kind->runs[testCode].insert(key, test);
    return true;
}

bool RunningTests::remove(Kind &kind, const QUuid &testCode, const RunKey &key)
{
    auto outer = kind.runs.find(testCode);
    if (outer == kind.runs.end() || !outer->contains(key))
        return false;
    // Taken out of the map before the pointer goes: its deleter only schedules the deletion,
    // but nothing may find the run once it is on its way out.
    const QSharedPointer<TestBase> test = outer->take(key);
    // An empty inner map must not stay behind: isEmpty, pending and the service part of kill take
    // an outer entry to mean a held run.
    if (outer->isEmpty())
        kind.runs.erase(outer);
    // Identifier 0 means none was taken, as in a default key or one made from a branch.
    if (kind.pool && key.identifier() != 0)
        kind.pool->releasePort(key.identifier());
    return true;
}

bool RunningTests::take(const QString &code, const QUuid &testCode, const RunKey &key)
{
    Kind *kind = find(code);
    return kind && remove(*kind, testCode, key);
}

void RunningTests::drop(const QString &code, const QUuid &testCode, const RunKey &key)
{
    if (Kind *kind = find(code))
        remove(*kind, testCode, key);
}

QList<RunKey> RunningTests::keys(const QString &code, const QUuid &testCode) const
{
    const Kind *kind = find(code);
    return kind ? kind->runs.value(testCode).keys() : QList<RunKey>();
}

const PortPool *RunningTests::pool(const QString &code) const
{
    const Kind *kind = find(code);
    return kind ? kind->pool : nullptr;
}

QSharedPointer<TestBase> RunningTests::test(
    const QString &code, const QUuid &testCode, const RunKey &key) const
{
    const Kind *kind = find(code);
    return kind ? kind->runs.value(testCode).value(key) : QSharedPointer<TestBase>();
}

// Both kills walk copies: a killed test can finish at once, and its result handler takes the
// run out of the live maps.
bool RunningTests::kill(const QUuid &testCode)
{
    for (int i = 0; i < m_kinds.size(); ++i) {
        if (m_kinds.at(i).service)
            continue;
        const auto runs = m_kinds.at(i).runs.value(testCode);
        for (const QSharedPointer<TestBase> &test : runs) {
            if (test && test->testCode() == testCode) {
                test->kill();
                return true;
            }
        }
    }
    bool found = false;
    for (int i = 0; i < m_kinds.size(); ++i) {
        const Kind &kind = m_kinds.at(i);
        if (!kind.service)
            continue;
        // Looked up before the service is called, since its kill may take the run out. Each
        // service is asked even when nothing is filed here.
        found = found || kind.runs.contains(testCode);
        if (kind.serviceCalls.kill)
            kind.serviceCalls.kill(testCode);
    }
    return found;
}

void RunningTests::killAll()
{
    for (int i = 0; i < m_kinds.size(); ++i) {
        if (m_kinds.at(i).service)
            continue;
        // Collected afresh for each kind, so runs that ended while an earlier kind was killed are
        // not included.
        QList<QSharedPointer<TestBase>> tests;
        for (const auto &inner : m_kinds.at(i).runs)
            tests += inner.values();
        for (const QSharedPointer<TestBase> &test : qAsConst(tests)) {
            if (test)
                test->kill();
        }
    }
    for (int i = 0; i < m_kinds.size(); ++i) {
        const Kind &kind = m_kinds.at(i);
        if (kind.service && kind.serviceCalls.killAll)
            kind.serviceCalls.killAll();
    }
}

int RunningTests::pending(const QString &code) const
{
    const Kind *kind = find(code);
    if (!kind)
        return 0;
    if (kind->service && kind->serviceCalls.pending)
        return kind->serviceCalls.pending();
    // Counts test codes, not runs: one test code with three identifiers counts as 1.
    return kind->runs.size();
}

bool RunningTests::isEmpty() const
{
    for (const Kind &kind : m_kinds) {
        if (!kind.runs.isEmpty())
            return false;
    }
    return true;
}
