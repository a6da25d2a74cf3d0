#pragma once

#include <QString>

// One test server of the provider: a display name and the address that tests use.
struct TestDestination
{
    TestDestination() = default;
    TestDestination(const QString &name, const QString &ip)
        : name(name)
        , ip(ip)
    { }

    QString name;
    QString ip;
};
