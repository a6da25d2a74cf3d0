/*
 * Runs the pelm-provider process: it either serves until it is told to stop or, with --copy-to,
 * copies the store and ends. Control passes once from top to bottom: signals are blocked, the
 * options read and checked, the store opened, and the service configured and bound. Only then does
 * a second thread start to wait for a stop signal, while the main thread serves. Up to that point
 * a failed step can simply return through fail(), which logs one line and gives exit status 1, as
 * there is no thread to join yet.
 */
#include "accesscontrol.h"
#include "providerservice.h"
#include "providerstore.h"
#include "sqlconnection.h"
#include "storecopy.h"

#include "catalogue.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>
#include <QTimeZone>
#include <QJsonArray>
#include <QUrl>

#include <atomic>
#include <climits>
#include <optional>
#include <csignal>
#include <mutex>
#include <pthread.h>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>

namespace {

// %1: the result types' line (resultTypesHelp), %2: a test type's command word.
const char *const DESCRIPTION = R"(
The provider's web services for the pelm agent: a laptop's demo on an SQLite file, or a fleet's
instances behind a balancer on one PostgreSQL database.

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

Roles, with --auth-file: an operator may call everything, the admin API and /metrics among it;
a probe (the agent and its launcher) only the /korvoview/ paths, which stay open when the file
names no probe. The kill-switch files and the report page need no credentials. The file holds
one credential a line, "operator USER:PASSWORD" or "probe USER:PASSWORD", and may be readable
by the service's user and group only.

Limits: a request's headers must arrive within --header-timeout, its body within
--body-timeout after them; a client address may hold --connections-per-client connections
(behind --trusted-proxy: requests under way) and bring --new-probes-per-hour system codes the
store has not seen and --prequals-per-hour reports; beyond --store-limit-mb of store, results,
mappings and reports are refused with 507. /metrics counts every refusal.)";

// The width in characters at which resultTypesHelp() wraps its list.
constexpr int HELP_WIDTH = 95;
// Far beyond what a fleet's results need, far below a full disk.
constexpr int STORE_LIMIT_DEFAULT_MB = 10240;

// The result upload path with every result type of the catalogue, wrapped below the column
// where its explanation starts.
QString resultTypesHelp()
{
    // The padding puts the explanation in the same column as in the lines around it, and its
    // length serves as the indent of continuation lines. A change to the column in DESCRIPTION
    // must be made here too.
    const QString path = QStringLiteral("  POST /korvoview/TYPE/              ");
    const QString indent(path.size(), QLatin1Char(' '));
    QString help = path + QStringLiteral("one result document (TYPE:");
    int lineStart = 0;
    const QVector<Catalogue::TestType> &types = Catalogue::testTypes();
    for (int i = 0; i < types.size(); ++i) {
        // The comma or closing bracket is part of the word, so that wrapping never parts it from
        // its name and it counts towards the width.
        const QString word
            = QLatin1String(types.at(i).resultType) + QLatin1Char(i + 1 < types.size() ? ',' : ')');
        // The 1 stands for the space before the word. The line's length is counted from lineStart,
        // which is set after the line break but before the indent, so the indent counts as well.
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
    // trimmed() drops the line break that follows the opening of the raw string. Both places are
    // filled in one arg() call, so nothing in the inserted list is taken for a place itself.
    return QString::fromLatin1(DESCRIPTION)
        .trimmed()
        .arg(resultTypesHelp(), QLatin1String(Catalogue::TST_TCP));
}

// Held by writeLogLine for the whole of a line, as messages may come from several threads.
std::mutex logMutex;

// Whole lines in one write, so that lines of parallel requests never interleave.
void writeLogLine(QtMsgType, const QMessageLogContext &, const QString &message)
{
    // Converted before the lock is taken, to keep the time under it short. The message type is
    // ignored, so the log does not show whether a line was a warning or an error.
    const QByteArray line = message.toLocal8Bit() + '\n';
    std::lock_guard<std::mutex> lock(logMutex);
    qint64 written = 0;
    while (written < line.size()) {
        // write() may take only part of the line, and the loop sends the rest under the same lock.
        // On an error the rest of the line is dropped: there is no other place to report it, and
        // trying again could hang the caller.
        const ssize_t n = ::write(
            STDERR_FILENO, line.constData() + written, std::size_t(line.size() - written));
        if (n <= 0)
            return;
        written += n;
    }
}

// Returns the exit status so that main can end with "return fail(...)".
int fail(const QString &message)
{
    qCritical("pelm-provider: %s", qPrintable(message));
    return 1;
}

// A whole number from minimum up, or nothing.
std::optional<int> numberFrom(const QString &text, int minimum)
{
    // toInt also fails on an empty text, on trailing letters such as "30s" and on a number too
    // large for an int, so these come back as nothing rather than as 0.
    bool ok = false;
    const int value = text.toInt(&ok);
    if (!ok || value < minimum)
        return std::nullopt;
    return value;
}

// Every connection holds a descriptor, a thousand and more of them at once under load: the
// usual soft limit of 1024 would refuse connections long before the workers run out.
void raiseDescriptorLimit()
{
    rlimit files {};
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the service carries on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    // Blocked before any thread exists, so that only the waiter below ever receives them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    // Not a stop request from outside: main sends it to the waiter thread itself when serving ends
    // without a signal.
    sigaddset(&stopSignals, SIGUSR1);
    // Threads started later inherit this mask. A signal that arrives during start-up stays pending
    // until the waiter asks for it, so it is acted on late but not lost.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A client that hangs up during a TLS write must not end the server.
    std::signal(SIGPIPE, SIG_IGN);

    // Installed before the application object, so that messages from its construction take the
    // same way to stderr.
    qInstallMessageHandler(writeLogLine);
    QCoreApplication app(argc, argv);
    // The name is also part of the path QStandardPaths gives for the user's data folder, so it
    // must be set before the default database is looked up. Changing it would move that database.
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
    const QCommandLineOption authFileOption(QStringLiteral("auth-file"),
        QStringLiteral("The credentials of operators and probes (see below); Basic "
                       "authentication is required as they say."),
        QStringLiteral("FILE"));
    // Gone: the password showed in the process list. Kept only to say so.
    QCommandLineOption authOption(
        QStringLiteral("auth"), QStringLiteral("Replaced by --auth-file."), QStringLiteral("X"));
    authOption.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption publicNameOption(QStringLiteral("public-name"),
        QStringLiteral("A name under which browsers or a balancer reach the service, besides "
                       "the --listen address (repeatable); the admin API answers under these "
                       "only."),
        QStringLiteral("NAME"));
    const QCommandLineOption proxyOption(QStringLiteral("trusted-proxy"),
        QStringLiteral("A balancer in front (numeric address; repeatable): for its requests the "
                       "probe's address is taken from X-Forwarded-For."),
        QStringLiteral("ADDR"));
    // A default-constructed set of limits supplies both the help texts and the options' default
    // values, so the two agree. The timeouts are held in milliseconds and shown in seconds: 10000
    // would appear as 10. A default that is not a whole second would lose its fraction here.
    const ServiceLimits defaults;
    const QCommandLineOption headerTimeoutOption(QStringLiteral("header-timeout"),
        QStringLiteral("Seconds for a request's headers (default %1).")
            .arg(defaults.connections.headerTimeoutMs / 1000),
        QStringLiteral("S"), QString::number(defaults.connections.headerTimeoutMs / 1000));
    const QCommandLineOption bodyTimeoutOption(QStringLiteral("body-timeout"),
        QStringLiteral("Seconds for a request's body after its headers (default %1).")
            .arg(defaults.connections.bodyTimeoutMs / 1000),
        QStringLiteral("S"), QString::number(defaults.connections.bodyTimeoutMs / 1000));
    const QCommandLineOption perClientOption(QStringLiteral("connections-per-client"),
        QStringLiteral("Open connections per client address (default %1; 0: no cap).")
            .arg(defaults.connections.perClient),
        QStringLiteral("N"), QString::number(defaults.connections.perClient));
    const QCommandLineOption newProbesOption(QStringLiteral("new-probes-per-hour"),
        QStringLiteral("New system codes per client address and hour (default %1; 0: any).")
            .arg(defaults.newProbesPerHour),
        QStringLiteral("N"), QString::number(defaults.newProbesPerHour));
    const QCommandLineOption prequalsOption(QStringLiteral("prequals-per-hour"),
        QStringLiteral("Pre-qualification reports per client address and hour (default %1; 0: "
                       "any).")
            .arg(defaults.prequalsPerHour),
        QStringLiteral("N"), QString::number(defaults.prequalsPerHour));
    const QCommandLineOption storeLimitOption(QStringLiteral("store-limit-mb"),
        QStringLiteral("MiB of store beyond which nothing new is kept (default %1; 0: no "
                       "limit).")
            .arg(STORE_LIMIT_DEFAULT_MB),
        QStringLiteral("N"), QString::number(STORE_LIMIT_DEFAULT_MB));
    const QCommandLineOption timeZoneOption(QStringLiteral("time-zone"),
        QStringLiteral("The zone of the report page's times, an IANA name such as Europe/Berlin "
                       "(default UTC)."),
        QStringLiteral("ZONE"), QStringLiteral("UTC"));
    const QCommandLineOption copyToOption(QStringLiteral("copy-to"),
        QStringLiteral("Copy every table of the store (--db) into the empty PostgreSQL database "
                       "URI, then end; serves nothing."),
        QStringLiteral("URI"));
    parser.addOptions({listenOption, portOption, dbOption, keepOption, quietOption, targetsOption,
        certOption, keyOption, authFileOption, authOption, publicNameOption, proxyOption,
        headerTimeoutOption, bodyTimeoutOption, perClientOption, newProbesOption, prequalsOption,
        storeLimitOption, timeZoneOption, copyToOption});
    const QCommandLineOption ouiDirOption(QStringLiteral("oui-dir"),
        QStringLiteral("The folder of the IEEE registry files (oui.csv, mam.csv, oui36.csv) that "
                       "name the fleet's gateway vendors (default /usr/share/ieee-data)."),
        QStringLiteral("DIR"), QStringLiteral("/usr/share/ieee-data"));
    parser.addOption(ouiDirOption);
    // Deals with --help, --version and unknown options by ending the process itself, so the lines
    // below see only a command line that parsed.
    parser.process(app);
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument %1 (see --help)")
                        .arg(parser.positionalArguments().first()));

    bool portOk = false;
    // A text that is no number gives 0, which is a valid port here (take a free one). Only portOk
    // tells the two apart.
    const int port = parser.value(portOption).toInt(&portOk);
    if (!portOk || port < 0 || port > 65535)
        return fail(QStringLiteral("--port needs a number from 0 to 65535"));
    // Unequal means that exactly one of the two was given; both or neither pass.
    if (parser.isSet(certOption) != parser.isSet(keyOption))
        return fail(QStringLiteral("--tls-cert and --tls-key go together"));

    bool keepOk = false;
    // Read as 64 bits, unlike the limits below, so a count beyond the int range is accepted.
    const qint64 resultsPerProbe = parser.value(keepOption).toLongLong(&keepOk);
    if (!keepOk || resultsPerProbe < 0)
        return fail(QStringLiteral("--results-per-probe needs a number, 0 or more"));

    QString database = parser.value(dbOption);
    // Asks whether the option was given, not what it holds, so the data folder is created only
    // when the default is really used. mkpath also succeeds when the folder exists already.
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

    // Stands before the credentials, the targets and the service's store, so a copy needs none of
    // them. The port, the TLS pair and --results-per-probe have been checked by now, though, and a
    // wrong value there ends a copy run too.
    if (parser.isSet(copyToOption)) {
        const QString target = parser.value(copyToOption);
        const QString shownTarget
            = QUrl(target).toDisplayString(QUrl::RemovePassword | QUrl::RemoveQuery);
        qint64 total = 0;
        QString error;
        // The callback reports a table with its number of rows; its log line shows progress and
        // its sum feeds the closing message. It captures total and error's surroundings by
        // reference, which is fine as long as copy() calls it only before returning.
        const bool copied = StoreCopy::copy(
            database, target,
            [&](const QString &table, qint64 rows) {
                qInfo("pelm-provider: copied %s: %lld rows", qPrintable(table), rows);
                total += rows;
            },
            &error);
        if (!copied)
            return fail(QStringLiteral("copy to %1: %2").arg(shownTarget, error));
        qInfo("pelm-provider: copied %lld rows from %s to %s", total, qPrintable(shownDatabase),
            qPrintable(shownTarget));
        return 0;
    }

    if (parser.isSet(authOption)) {
        return fail(QStringLiteral("--auth is gone, as its password showed in the process list: "
                                   "put the credentials into a file for --auth-file (see "
                                   "--help)"));
    }
    QString error;
    // Empty means that no --auth-file was given. A file that cannot be used ends the start instead
    // of leaving this empty, since the service would then run without any credentials.
    std::optional<AccessControl> access;
    if (parser.isSet(authFileOption)) {
        access = AccessControl::fromFile(parser.value(authFileOption), &error);
        if (!access)
            return fail(error);
    }

    ServiceLimits limits;
    // One row for each numeric limit: the option, the least value allowed, the factor from the
    // option's unit to the stored one, and the field to fill. The timeouts begin at 1 and turn
    // seconds into milliseconds; the other limits begin at 0, which lifts the cap. A new int limit
    // needs only a row here besides its option.
    const struct
    {
        const QCommandLineOption &option;
        int minimum;
        int scale;
        int *target;
    } numbers[] = {
        {headerTimeoutOption, 1, 1000, &limits.connections.headerTimeoutMs},
        {bodyTimeoutOption, 1, 1000, &limits.connections.bodyTimeoutMs},
        {perClientOption, 0, 1, &limits.connections.perClient},
        {newProbesOption, 0, 1, &limits.newProbesPerHour},
        {prequalsOption, 0, 1, &limits.prequalsPerHour},
    };
    for (const auto &number : numbers) {
        const auto value = numberFrom(parser.value(number.option), number.minimum);
        // Tested by division before the multiplication, which could overflow. With a factor of
        // 1000 the largest value is 2147483, giving 2147483000 ms; 2147484 is refused.
        if (!value || *value > INT_MAX / number.scale) {
            return fail(QStringLiteral("--%1 needs a whole number, %2 or more")
                            .arg(number.option.names().first())
                            .arg(number.minimum));
        }
        *number.target = *value * number.scale;
    }
    const auto storeLimit = numberFrom(parser.value(storeLimitOption), 0);
    if (!storeLimit)
        return fail(QStringLiteral("--store-limit-mb needs a whole number, 0 or more"));
    // Widened before multiplying: the default of 10240 MiB is already 10737418240 bytes, more than
    // an int holds. 0 stays 0, meaning no limit.
    limits.storeLimitBytes = qint64(*storeLimit) * 1024 * 1024;

    // UTC, the default, is taken directly, without looking up a name. An unknown name gives an
    // invalid zone, caught below.
    const QTimeZone timeZone = parser.value(timeZoneOption) == QLatin1String("UTC")
        ? QTimeZone::utc()
        : QTimeZone(parser.value(timeZoneOption).toUtf8());
    if (!timeZone.isValid()) {
        return fail(QStringLiteral("--time-zone: no zone %1 (an IANA name such as Europe/Berlin)")
                        .arg(parser.value(timeZoneOption)));
    }

    QJsonArray targets;
    // Without the option the file is not looked for and the list of destinations stays empty.
    if (parser.isSet(targetsOption)
        && !ProviderService::loadTargets(parser.value(targetsOption), &targets, &error)) {
        return fail(error);
    }

    // Declared before the service built on it, so that it is destroyed after the service.
    ProviderStore store;
    if (!store.open(database, &error))
        return fail(QStringLiteral("cannot open the database %1: %2").arg(shownDatabase, error));
    store.setResultsPerProbe(resultsPerProbe);

    // Done before the service binds, so that the higher limit holds from the first connection.
    raiseDescriptorLimit();
    ProviderService service(store, targets);
    // Called only when a file was read; without one the service keeps its own initial state.
    if (access)
        service.setAccessControl(*access);
    service.setLimits(limits);
    service.setTimeZone(timeZone);
    service.setVendorDirectory(parser.value(ouiDirOption));
    service.setPublicNames(parser.values(publicNameOption));
    service.setLogRequests(!parser.isSet(quietOption));
    // Refused addresses end the start, as leaving them out would make the service take the
    // balancer's address for the probe's.
    if (!service.setTrustedProxies(parser.values(proxyOption)))
        return fail(QStringLiteral("--trusted-proxy takes numeric addresses"));
    // The last step that may return early. Once the waiter below exists, each way out of main must
    // join it first, because destroying a std::thread that is still joinable ends the process.
    if (!service.bind(parser.value(listenOption), port, parser.value(certOption),
            parser.value(keyOption), &error)) {
        return fail(error);
    }

    // Written by the waiter and read by the main thread, hence atomic. It is set before stop() is
    // called, so when stop() makes run() return, main already sees it.
    std::atomic<bool> stopping {false};
    std::thread waiter([&] {
        int signal = 0;
        // Takes a blocked signal as an ordinary return value. The code after it therefore runs in
        // a normal thread and may take locks or allocate, which a signal handler must not do.
        sigwait(&stopSignals, &signal);
        stopping = true;
        service.stop();
    });

    qInfo("pelm-provider: database %s, %d test destinations", qPrintable(shownDatabase),
        int(targets.size()));
    // Names the users only, not their passwords. An empty list of probes means that their paths
    // stay open.
    if (access) {
        const QStringList probes = access->users(AccessControl::Role::Probe);
        qInfo("pelm-provider: operators authenticate as %s; probes %s",
            qPrintable(access->users(AccessControl::Role::Operator).join(QStringLiteral(", "))),
            probes.isEmpty()
                ? "need no credentials"
                : qPrintable(QStringLiteral("as ") + probes.join(QStringLiteral(", "))));
    } else {
        qInfo("pelm-provider: no --auth-file: every path is open to anyone who reaches it");
    }
    // Asks the service for its address instead of printing the options, since with --port 0 the
    // number is known only after binding.
    qInfo("pelm-provider: listening on %s", qPrintable(service.baseUrl()));
    const bool served = service.run();
    // When run() returned without a signal, the waiter still sits in sigwait and join() would
    // block for good. The signal goes to that thread alone and lets it finish.
    if (!stopping)
        pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    if (!served && !stopping)
        return fail(QStringLiteral("serving stopped unexpectedly"));
    qInfo("pelm-provider: stopped");
    return 0;
}
