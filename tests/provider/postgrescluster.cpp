/*
 * Runs a private PostgreSQL server for a test executable and hands out empty databases on it.
 * shared() owns the one instance and calls start() on first use, which finds the programs, makes a
 * folder, runs initdb and then pg_ctl. createDatabase() connects through the URI built from that
 * folder and adds a numbered database. Options given to setServerOptions() are read once, in
 * start(), so they must be set before the first call of shared(). The destructor stops the server
 * first and removes the folder afterwards.
 */
#include "postgrescluster.h"

#include <QDir>
#include <QFile>
#include <QProcess>

#include <libpq-fe.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

namespace {

// The newest installed server, /usr/lib/postgresql/N/bin on Debian.
QString findServerPrograms()
{
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    QStringList versions = root.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    // Compared as numbers, since as text "9.6" would sort above "16". A folder whose name is no
    // number counts as 0 and comes last.
    std::sort(versions.begin(), versions.end(),
        [](const QString &a, const QString &b) { return a.toDouble() > b.toDouble(); });
    // A version folder may hold client programs only, so the first one with both server programs
    // wins, not simply the newest.
    for (const QString &version : versions) {
        const QString bin = root.filePath(version + QStringLiteral("/bin"));
        if (QFile::exists(bin + QStringLiteral("/initdb"))
            && QFile::exists(bin + QStringLiteral("/pg_ctl")))
            return bin;
    }
    return QString();
}

// Runs a program to its end, as another user through runuser when one is named; start() names one
// only when it runs as root, which runuser -u needs. The output is filled on failure too, as the
// callers put it into their error text.
bool runAs(const QString &user, const QString &program, const QStringList &arguments,
    const QString &workingDir, QString *output)
{
    QProcess process;
    process.setWorkingDirectory(workingDir);
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (user.isEmpty())
        process.start(program, arguments);
    else
        process.start(QStringLiteral("runuser"),
            QStringList {QStringLiteral("-u"), user, QStringLiteral("--"), program} + arguments);
    // False after a minute and also when the program could not be started. The exit code below
    // means something only after a normal exit, hence the three conditions together.
    const bool finished = process.waitForFinished(60000);
    *output = QString::fromLocal8Bit(process.readAll());
    return finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

} // namespace

bool providerTestsUsePostgres()
{
    return qgetenv("PELM_TEST_PROVIDER_STORE") == "postgresql";
}

namespace {

QString &serverOptions()
{
    // No durability by default: a test cluster lives for seconds.
    static QString options = QStringLiteral("-F");
    return options;
}

} // namespace

void PostgresCluster::setServerOptions(const QString &options)
{
    // Replaces the whole text, the default -F included; a caller that wants it as well has to name
    // it.
    serverOptions() = options;
}

PostgresCluster &PostgresCluster::shared()
{
    // A static object inside the function, so that its destructor, which stops the server, runs
    // when the executable exits normally.
    static PostgresCluster cluster;
    if (!cluster.m_running) {
        QString error;
        if (!cluster.start(&error)) {
            std::fprintf(stderr, "SKIP: no PostgreSQL for the tests: %s\n", qPrintable(error));
            std::fflush(stderr);
            // Ends the process without running static destructors, and need not flush streams,
            // hence the explicit flush before it.
            std::_Exit(77);
        }
    }
    return cluster;
}

bool PostgresCluster::start(QString *error)
{
    m_binDir = findServerPrograms();
    if (m_binDir.isEmpty()) {
        *error = QStringLiteral("the server programs (Debian package postgresql) are absent");
        return false;
    }
    // Short, as the socket's path must fit in 107 bytes.
    QByteArray pattern = "/tmp/pelm-pg-XXXXXX";
    // mkdtemp writes the random letters into the buffer itself and makes the folder with access
    // for its owner only. The name has 19 bytes; with the socket's "/.s.PGSQL.5432" of the default
    // port that makes 33.
    if (!mkdtemp(pattern.data())) {
        *error = QStringLiteral("cannot make a temporary folder");
        return false;
    }
    m_dir = QString::fromLocal8Bit(pattern);
    // The folder belongs to root and is closed to others at this point, so nobody could not create
    // the data folder in it without the chown.
    if (geteuid() == 0) {
        m_user = QStringLiteral("nobody");
        const passwd *account = getpwnam("nobody");
        if (!account || chown(pattern.constData(), account->pw_uid, account->pw_gid) != 0) {
            *error = QStringLiteral("cannot hand %1 to the user nobody").arg(m_dir);
            return false;
        }
    }
    const QString data = m_dir + QStringLiteral("/data");
    QString output;
    // Trust authentication and the superuser pelm match uri(), which names that user and carries
    // no password.
    if (!runAs(m_user, m_binDir + QStringLiteral("/initdb"),
            {QStringLiteral("-D"), data, QStringLiteral("-A"), QStringLiteral("trust"),
                QStringLiteral("-U"), QStringLiteral("pelm"), QStringLiteral("-E"),
                QStringLiteral("UTF8"), QStringLiteral("--no-sync"),
                QStringLiteral("--no-instructions")},
            m_dir, &output)) {
        *error = QStringLiteral("initdb failed: %1").arg(output);
        return false;
    }
    // No TCP at all: the socket lives in the cluster's folder.
    const QString options = QStringLiteral("-c listen_addresses='' -k %1 -c max_connections=200 %2")
                                .arg(m_dir, serverOptions());
    // With -w pg_ctl returns once the server accepts connections, so createDatabase() can connect
    // at once. With -l the server writes to the log file and not to the output read by runAs().
    if (!runAs(m_user, m_binDir + QStringLiteral("/pg_ctl"),
            {QStringLiteral("-D"), data, QStringLiteral("-l"), m_dir + QStringLiteral("/log"),
                QStringLiteral("-w"), QStringLiteral("-o"), options, QStringLiteral("start")},
            m_dir, &output)) {
        // The server's own reason for not starting stands in its log, while pg_ctl says little
        // more than that it failed.
        QFile log(m_dir + QStringLiteral("/log"));
        log.open(QIODevice::ReadOnly);
        *error = QStringLiteral("pg_ctl start failed: %1 %2")
                     .arg(output, QString::fromLocal8Bit(log.readAll()));
        return false;
    }
    m_running = true;
    return true;
}

pid_t PostgresCluster::serverPid() const
{
    QFile pidFile(m_dir + QStringLiteral("/data/postmaster.pid"));
    if (!m_running || !pidFile.open(QIODevice::ReadOnly))
        return 0;
    // The first line of postmaster.pid is the server's process number. Text that is no number
    // gives 0, the same answer as for no server.
    return pid_t(pidFile.readLine().trimmed().toInt());
}

PostgresCluster::~PostgresCluster()
{
    // This runs after main() and the application object: a signal to the server rather than
    // another program. SIGQUIT is its immediate stop.
    const pid_t pid = serverPid();
    // The check for a positive number matters: kill() with 0 would signal the test's own process
    // group.
    if (pid > 0 && ::kill(pid, SIGQUIT) == 0) {
        // The server was started by pg_ctl and is no child of this process, so it cannot be waited
        // for; signal 0 only asks whether it still exists. 500 rounds of 10 ms make at most about
        // 5 s.
        for (int i = 0; i < 500 && ::kill(pid, 0) == 0; ++i)
            usleep(10000);
    }
    // An empty path means the current folder to QDir, so without this check a cluster that never
    // got a folder would delete the directory the test runs in.
    if (!m_dir.isEmpty())
        QDir(m_dir).removeRecursively();
}

QString PostgresCluster::uri(const QString &database) const
{
    return QStringLiteral("postgresql:///%1?host=%2&user=pelm").arg(database, m_dir);
}

QString PostgresCluster::createDatabase()
{
    // The counter only goes up, so the names test1, test2 and so on do not repeat within a
    // cluster. Made of letters and digits, they need no quoting in the statement below.
    const QString name = QStringLiteral("test%1").arg(++m_databases);
    // initdb creates the database postgres, so there is one to connect to before the first of our
    // own exists.
    PGconn *connection = PQconnectdb(uri(QStringLiteral("postgres")).toUtf8().constData());
    if (PQstatus(connection) == CONNECTION_OK) {
        PGresult *result = PQexec(connection, ("CREATE DATABASE " + name).toUtf8().constData());
        if (PQresultStatus(result) != PGRES_COMMAND_OK)
            qWarning("CREATE DATABASE %s: %s", qPrintable(name), PQerrorMessage(connection));
        PQclear(result);
    } else {
        qWarning("cannot reach the test cluster: %s", PQerrorMessage(connection));
    }
    // libpq wants PQfinish after a failed connection too, so it stands outside both branches.
    PQfinish(connection);
    return uri(name);
}
