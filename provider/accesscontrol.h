#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVector>

#include <optional>
#include <string>

// Who may call what. Two roles: a probe (the agent and its launcher) reaches the routes they
// call, an operator reaches everything, the admin API and /metrics among it. The credentials
// come from a file that only the service may read, one a line:
//
//   # comment
//   operator admin:PASSWORD
//   probe pel:PASSWORD
//
// Only the first colon separates the user from the password. A file needs one operator at
// least; without a probe line the probes' routes stay open.
class AccessControl
{
public:
    enum class Role { None, Probe, Operator };

    // Refused (nullopt, with the reason in error) when others than the owner and the group may
    // read or write the file, when a line is not ROLE USER:PASSWORD, or without an operator.
    static std::optional<AccessControl> fromFile(const QString &path, QString *error);

    bool guardsProbeRoutes() const { return !users(Role::Probe).isEmpty(); }
    // The role whose credentials an Authorization header carries; None for none.
    Role roleOf(const std::string &authorization) const;
    QStringList users(Role role) const;

private:
    struct Credential
    {
        Role role;
        QString user;
        QByteArray userAndPassword; // "user:password", as Basic authentication sends it
    };
    QVector<Credential> m_credentials;
};
