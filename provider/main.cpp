#include "providerservice.h"
#include "providerstore.h"
#include "sqlconnection.h"

#include "catalogue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QJsonArray>
#include <QUrl>

#include <atomic>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace {

// %1: the result types' line (resultTypesHelp), %2: a test type's command word.
const char *const DESCRIPTION = R"(
The provider's web services for development, demos and end-to-end tests.

Served paths (base URLs for a probe: http[s]://ADDR:PORT/korvoview/v2/ for the API,
http[s]://ADDR:PORT/korvoview/ for results and the system-code map,
http[s]://ADDR:PORT/pelkillswitch/ for the kill switch):
  GET  /korvoview/v2/health
  GET  /korvoview/v2/targets
  GET  /korvoview/v2/probes/CODE/requests
  PUT  /korvoview/v2/probes/CODE/requests/ID/execution-state   {"executionState": STATE}
%1
  POST /korvoview/syscodehashmap/    the system-code mapping
  GET  /pelkillswitch/killall, /pelkillswitch/CODE    404 unless engaged, then 200
  POST /korvoview/prequal/v1/probes/CODE/prequals     {"id": REPORT}
  GET  /LANG/network-test/prequal-tool/network-results/?locale=LANG#CODE/REPORT

Admin API (JSON; see provider/README.md):
  POST   /admin/probes/CODE/requests    post a request: {"request": "%2",
                                        "arguments": "192.0.2.1 5060", ...}
  GET    /admin/probes/CODE/requests    a probe's requests with their acknowledgements
  GET    /admin/requests/ID             one request
  POST   /admin/requests/ID/cancel      withdraw it
  PUT    /admin/killswitch/killall|CODE engage; DELETE releases; GET /admin/killswitch lists
  GET    /admin/results?code=&type=&since=&limit=
  GET    /admin/probes?hash=&seenBy=poll|mapping, GET /admin/probes/CODE
  GET    /admin/probes/CODE/verdict?codec=g711|g711-noplc|g729a&locale=en|de
  POST   /admin/faults                  {"pathPrefix": "/korvoview/", "status": 503,
                                        "delayMs": 0, "count": 3}
  GET    /admin/faults, DELETE /admin/faults, DELETE /admin/faults/ID
  GET    /metrics                       Prometheus text format

With --auth, the /korvoview/ paths (except the pre-qualification POST) and /admin/ need
Basic authentication.)";

constexpr int HELP_WIDTH = 95;

// The result upload path with every result type of the catalogue, wrapped below the column
// where its explanation starts.
QString resultTypesHelp()
{
    const QString path = QStringLiteral("  POST /korvoview/TYPE/              ");
    const QString indent(path.size(), QLatin1Char(' '));
    QString help = path + QStringLiteral("one result document (TYPE:");
    int lineStart = 0;
    const QVector<Catalogue::TestType> &types = Catalogue::testTypes();
    for (int i = 0; i < types.size(); ++i) {
        const QString word
            = QLatin1String(types.at(i).resultType) + QLatin1Char(i + 1 < types.size() ? ',' : ')');
        if (help.size() - lineStart + 1 + word.size() > HELP_WIDTH) {
            help += QLatin1Char('\n');
            lineStart = help.size();
            help += indent;
        } else {
            help += QLatin1Char(' ');
        }
        help += word;
    }
    return help;
}

QString description()
{
    return QString::fromLatin1(DESCRIPTION)
        .trimmed()
        .arg(resultTypesHelp(), QLatin1String(Catalogue::TST_TCP));
}

std::mutex logMutex;

// Whole lines in one write, so that lines of parallel requests never interleave.
void writeLogLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    const QByteArray line = message.toLocal8Bit() + '\n';
    std::lock_guard<std::mutex> lock(logMutex);
    qint64 written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(
            STDERR_FILENO, line.constData() + written, std::size_t(line.size() - written));
        if (n <= 0)
            return;
        written += n;
    }
}

int fail(const QString &message)
{
    qCritical("pelm-provider: %s", qPrintable(message));
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread exists, so that only the waiter below ever receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up during a TLS write must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    qInstallMessageHandler(writeLogLine);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelm-provider"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELM_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption listenOption(QStringLiteral("listen"),
        QStringLiteral("Address to listen on (default 127.0.0.1)."), QStringLiteral("ADDR"),
        QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("Port; 0 takes a free one (default 8080)."), QStringLiteral("N"),
        QStringLiteral("8080"));
    const QCommandLineOption dbOption(QStringLiteral("db"),
        QStringLiteral("Where everything received and posted is kept: a SQLite file, :memory: "
                       "(nothing survives a restart) or a postgresql:// URI (default: "
                       "provider.sqlite in the user's data folder)."),
        QStringLiteral("FILE|URI"));
    const QCommandLineOption keepOption(QStringLiteral("results-per-probe"),
        QStringLiteral("Results kept per probe; the oldest beyond it are dropped (default "
                       "10000; 0: keep all)."),
        QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption quietOption(
        QStringLiteral("no-request-log"), QStringLiteral("Do not log a line per request."));
    const QCommandLineOption targetsOption(QStringLiteral("targets"),
        QStringLiteral("JSON list of {\"name\", \"ip\"} served as the test destinations "
                       "(default: none)."),
        QStringLiteral("FILE"));
    const QCommandLineOption certOption(QStringLiteral("tls-cert"),
        QStringLiteral("PEM certificate (chain): serve HTTPS."), QStringLiteral("FILE"));
    const QCommandLineOption keyOption(QStringLiteral("tls-key"),
        QStringLiteral("PEM private key of --tls-cert."), QStringLiteral("FILE"));
    const QCommandLineOption authOption(QStringLiteral("auth"),
        QStringLiteral("Require Basic authentication with these credentials."),
        QStringLiteral("USER:PASSWORD"));
    const QCommandLineOption proxyOption(QStringLiteral("trusted-proxy"),
        QStringLiteral("A balancer in front (numeric address; repeatable): for its requests the "
                       "probe's address is taken from X-Forwarded-For."),
        QStringLiteral("ADDR"));
    parser.addOptions({listenOption, portOption, dbOption, keepOption, quietOption, targetsOption,
        certOption, keyOption, authOption, proxyOption});
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1 (see --help)")
                        .arg(parser.positionalArguments().first()));

    bool portOk = false;
    const int port = parser.value(portOption).toInt(&portOk);
    if (!portOk || port < 0 || port > 65535)
        return fail(QStringLiteral("--port needs a number from 0 to 65535"));
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        return fail(QStringLiteral("--tls-cert and --tls-key go together"));

    bool keepOk = false;
    const qint64 resultsPerProbe = parser.value(keepOption).toLongLong(&keepOk);
    if (!keepOk || resultsPerProbe < 0)
        return fail(QStringLiteral("--results-per-probe needs a number, 0 or more"));

    QString database = parser.value(dbOption);
    if (!parser.isSet(dbOption)) {
        const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        if (folder.isEmpty() || !QDir().mkpath(folder))
            return fail(QStringLiteral("no data folder for the database; give --db"));
        database = QDir(folder).filePath(QStringLiteral("provider.sqlite"));
    }
    // A PostgreSQL URI may carry a password: the log shows it without.
    const QString shownDatabase = SqlConnectionPool::isPostgresUri(database)
        ? QUrl(database).toDisplayString(QUrl::RemovePassword)
        : database;

    std::optional<Credentials> credentials;
    if (parser.isSet(authOption)) {
        const QString auth = parser.value(authOption);
        const int colon = auth.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == auth.size() - 1)
            return fail(QStringLiteral("--auth needs USER:PASSWORD, both non-empty"));
        credentials = Credentials {auth.left(colon), auth.mid(colon + 1)};
    }

    QJsonArray targets;
    QString error;
    if (parser.isSet(targetsOption)
        && !ProviderService::loadTargets(parser.value(targetsOption), &targets, &error)) {
        return fail(error);
    }

    ProviderStore store;
    if (!store.open(database, &error))
        return fail(QStringLiteral("cannot open the database %1: %2").arg(shownDatabase, error));
    store.setResultsPerProbe(resultsPerProbe);

    ProviderService service(store, targets, credentials);
    service.setLogRequests(!parser.isSet(quietOption));
    if (!service.setTrustedProxies(parser.values(proxyOption)))
        return fail(QStringLiteral("--trusted-proxy takes numeric addresses"));
    if (!service.bind(parser.value(listenOption), port, parser.value(certOption),
            parser.value(keyOption), &error)) {
        return fail(error);
    }

    std::atomic<bool> stopping {false};
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&stopSignals, &signal);
        stopping = true;
        service.stop();
    });

    qInfo("pelm-provider: database %s, %d test destinations", qPrintable(shownDatabase),
        int(targets.size()));
    if (credentials) {
        qInfo("pelm-provider: Basic authentication required for user %s",
            qPrintable(credentials->user));
    }
    qInfo("pelm-provider: listening on %s", qPrintable(service.baseUrl()));
    const bool served = service.run();
    if (!stopping)
        pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    if (!served && !stopping)
        return fail(QStringLiteral("serving stopped unexpectedly"));
    qInfo("pelm-provider: stopped");
    return 0;
}
