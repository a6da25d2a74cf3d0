#pragma once

#include "spinlock.h"

#include "providerstore.h"

#include <QString>
#include <QVector>

#include <chrono>
#include <mutex>
#include <optional>

// The faults an operator or a reliability test staged. They live in the store, so every
// instance on one database applies them; each instance keeps a copy of the list for at most
// REFRESH, so a request costs no database round trip while no fault is staged. Staging or
// removing a fault refreshes the copy of the instance it went through at once.
class FaultInjector
{
public:
    static constexpr std::chrono::milliseconds REFRESH {500};

    explicit FaultInjector(ProviderStore &store)
        : m_store(store)
    { }

    // Returns the id given to the fault; 0 when it could not be stored.
    int add(const Fault &fault);
    // Uses up one request of the oldest fault matching path, if any.
    std::optional<Fault> take(const QString &path);
    std::optional<QVector<Fault>> faults();
    bool remove(int id);
    bool clear();

private:
    QVector<Fault> cached();
    void invalidate();

    ProviderStore &m_store;
    SpinLock m_lock;
    QVector<Fault> m_cache;
    std::chrono::steady_clock::time_point m_fetched;
    bool m_valid = false;
    bool m_fetching = false;
    quint64 m_generation = 0; // counts the changes made through this instance
};
