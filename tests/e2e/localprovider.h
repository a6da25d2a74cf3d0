#pragma once

#include <QJsonObject>
#include <QString>

#include <memory>
#include <string>

namespace httplib {
class Client;
}
namespace TestSupport {
class SpawnedProgram;
}

// pelm-provider of this build on a free port of 127.0.0.1, its store in the given file, with the
// agent's base URLs (the environment the controller reads) pointed at it, and its admin API.
class LocalProvider
{
public:
    explicit LocalProvider(const QString &databasePath);
    ~LocalProvider();

    // Starts it and points the agent at it; false (after a warning) when it did not come up.
    bool start();
    httplib::Client &client() { return *m_client; }
    // Everything it printed so far (its request log among it).
    QByteArray output();

    // An admin POST of a JSON body: the answer's object, empty (after a warning) on a failure.
    QJsonObject adminPost(const std::string &path, const QJsonObject &body);
    // The admin form of a request.
    QJsonObject request(const QString &id);

private:
    std::unique_ptr<TestSupport::SpawnedProgram> m_program;
    std::unique_ptr<httplib::Client> m_client;
};
