#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <cstdio>

// One instance of lab/lab for a test: its namespaces, its router options and its servers,
// taken down again by the destructor. Names carry the process id, so test executables of
// several build trees can stage labs side by side.
class LabNetwork
{
public:
    struct Run
    {
        int exitCode = -1;
        QByteArray out;
        QByteArray err;
        bool ok() const { return exitCode == 0; }
    };

    // Why no lab can run here (not root, no namespaces, a tool missing), as lab/lab says it;
    // empty when it can.
    static QString unavailableReason(const QStringList &tools = {});
    static QString script();

    // net: the second byte of the instance's 10.N/16.
    LabNetwork(const QString &name, int net);
    ~LabNetwork();

    bool up(const QStringList &options = {});
    bool set(const QStringList &options);
    void down();
    Run status() const;
    // What the last up, set or down wrote, for a failure message.
    QByteArray lastOutput() const { return m_lastOutput; }

    // A command in home, router or server; blocks until it ends.
    Run exec(const QString &where, const QString &program, const QStringList &arguments,
        int timeoutMs = 60000) const;
    // The agent's one-shot probe in home: its result document, or an empty object (and the
    // probe's log as a warning) when it printed none.
    QJsonObject probe(const QString &type, const QStringList &arguments,
        const QStringList &settings = {}, int timeoutMs = 120000) const;
    // A program that stays up in one of the namespaces (the caller owns and stops it).
    QProcess *startIn(const QString &where, const QString &program, const QStringList &arguments,
        const QStringList &environment = {}) const;
    // Everything `lab/lab env` prints (KEY=VALUE lines), as a QProcess environment.
    QStringList agentEnvironment() const;

    // Packets counted by one of the router's named counters since the last up or set.
    qint64 counter(const QString &name) const;
    // Stops or starts one of the servers (provider, testserver, dnsmasq).
    bool service(const QString &server, const QString &action) const;
    // An HTTP exchange with the provider, made by curl inside the server namespace.
    Run provider(const QString &method, const QString &path, const QByteArray &body = {}) const;

    QString name() const { return m_name; }
    QString stateDir() const;
    QString namespaceName(const QString &where) const { return m_name + QLatin1Char('-') + where; }
    QString address(int subnet, int host) const;
    QString home() const { return address(1, 2); }
    QString routerInside() const { return address(1, 1); }
    QString routerOutside() const { return address(2, 1); }
    QString server() const { return address(2, 2); }
    QString delayedServer() const { return address(3, 2); }
    QString silentNameserver() const { return address(2, 53); }

private:
    Run runScript(const QStringList &arguments, int timeoutMs = 60000) const;

    QString m_name;
    int m_net;
    bool m_up = false;
    QByteArray m_lastOutput;
};

// The main of a lab or end-to-end test: where no lab can run, one line says why and the exit
// status 77 tells CTest that the test was skipped.
#define PELM_LAB_TEST_MAIN(TestObject, ...)                                                        \
    int main(int argc, char *argv[])                                                               \
    {                                                                                              \
        QCoreApplication app(argc, argv);                                                          \
        const QString reason = LabNetwork::unavailableReason({__VA_ARGS__});                       \
        if (!reason.isEmpty()) {                                                                   \
            std::printf("SKIP: %s\n", qPrintable(reason));                                         \
            return 77;                                                                             \
        }                                                                                          \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }
