#pragma once

#include "spawnedprogram.h"

#include <QJsonObject>
#include <QStringList>

#include <httplib.h>

#include <memory>

// pelm-provider started from the build on a free port of 127.0.0.1, as tests speak to it.
// Unless the arguments name a --db, it gets a store of its own: in memory, or a fresh database
// on the shared PostgreSQL test cluster when the tests run against PostgreSQL.
class ProviderProcess
{
public:
    enum class Store { OwnForTest, ProgramDefault };
    explicit ProviderProcess(
        const QStringList &arguments = QStringList(), Store store = Store::OwnForTest);

    // Waits for the ready line and reads the bound port from it.
    bool start();
    void stop() { m_program.stop(); }
    int port() const { return m_port; }
    bool isTls() const { return m_tls; }
    QByteArray output() { return m_program.output(); }
    QProcess &process() { return m_program.process(); }

    // A plain HTTP client that sends paths exactly as given (already percent-encoded).
    std::unique_ptr<httplib::Client> client() const;

private:
    TestSupport::SpawnedProgram m_program;
    int m_port = 0;
    bool m_tls = false;
};

// One request with any method; a non-empty body goes as application/json.
httplib::Result call(httplib::Client &client, const std::string &method, const std::string &path,
    const std::string &body = std::string(), const httplib::Headers &headers = httplib::Headers());
// A text as one percent-encoded path segment.
std::string segment(const QString &text);

// The body of a reply as a JSON object (empty when there is no reply or no object).
QJsonObject jsonOf(const httplib::Result &result);
std::string bodyOf(const QJsonObject &object);
// Whether the reply is a refusal in the server's form: one line holding {"error": text}.
bool isOneLineJsonError(const httplib::Result &result);
// The value of one sample line of a /metrics answer, e.g. "pelm_provider_results_stored"; -1
// when it is absent.
double metric(httplib::Client &client, const QByteArray &name);
