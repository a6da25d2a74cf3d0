// The fleet in one process: simulated probes, each speaking the agent's exchanges at the agent's
// cadence (poll every 30 s, kill switch every 60 s, the periodic battery's results every 20 min
// with documents as the agent writes them and gateway MACs from the vendor registry), against
// the HTTP library alone (the floor), one pelm-provider instance on a SQLite file and on
// PostgreSQL (each on a core of its own) and several on PostgreSQL behind haproxy: how many
// probes each carries with p99 < 100 ms. Then the fleet view's time with many probes on both
// stores, and the result ingest of this build beside another one's (--before).

#include "benchaddress.h"
#include "catalogue.h"
#include "fleetvendors.h"
#include "haproxy.h"
#include "postgrescluster.h"
#include "providerstore.h"
#include "simulation.h"
#include "sqlconnection.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

namespace {

// Compared with the p99 of play(), which counts from the moment a request was due, so a late start
// counts against the goal too.
constexpr double P99_GOAL_MS = 100;

// The name is more than a label: --stores filters by it, and its beginning decides in main() which
// kind of database is filled in.
struct Setup
{
    QString name;
    QString database; // empty: the HTTP library alone
    int instances = 1;
};

// The range form of taskset's -c option, both ends included: coreList(0, 1) gives "0-0" and
// coreList(2, 3) gives "2-4".
QString coreList(int first, int count)
{
    return QStringLiteral("%1-%2").arg(first).arg(first + count - 1);
}

// The instances of a setup (behind haproxy on port when more than one), each on a core of its
// own when pinned.
class Deployment
{
public:
    // Starts the servers and waits until they accept connections, so load may be sent as soon as
    // ok() is true. After a failure the programs already started stay owned here and stop with the
    // object.
    Deployment(
        const QString &provider, const Setup &setup, int port, const QString &dir, bool pinned)
        : m_port(port)
    {
        QVector<int> servers;
        for (int i = 0; i < setup.instances; ++i) {
            // With two instances on port 18500 they get 18501 and 18502 and haproxy gets 18500. A
            // single instance listens on 18500 itself, so port() is the one to connect to either
            // way.
            const int instancePort = setup.instances > 1 ? port + 1 + i : port;
            QStringList arguments;
            QString program = provider;
            // The floor runs this same executable again, which main() recognises by its three
            // arguments.
            if (setup.database.isEmpty()) {
                program = QCoreApplication::applicationFilePath();
                arguments << QStringLiteral("--library-server") << QLatin1String(benchAddress())
                          << QString::number(instancePort);
            } else {
                // A new database knows none of the probes, and all of them connect from this one
                // machine, which is what the two options set to 0 are about.
                arguments << QStringLiteral("--listen") << QLatin1String(benchAddress())
                          << QStringLiteral("--port") << QString::number(instancePort)
                          << QStringLiteral("--db") << setup.database
                          << QStringLiteral("--no-request-log")
                          << QStringLiteral("--new-probes-per-hour") << QStringLiteral("0")
                          << QStringLiteral("--connections-per-client") << QStringLiteral("0");
            }
            if (pinned) {
                // The prepends run backwards to yield "-c 0-0 program ...". taskset replaces
                // itself with the program, so the process id that Program keeps is the instance's
                // own and SIGTERM reaches it.
                arguments.prepend(program);
                arguments.prepend(coreList(i, 1));
                arguments.prepend(QStringLiteral("-c"));
                program = QStringLiteral("taskset");
            }
            m_programs.push_back(std::make_unique<Program>(program, arguments));
            // One instance answers before the next is started, so the first meets a new database
            // alone. After a failure the && skips the remaining waits of about ten seconds each.
            m_ok = m_ok && waitForPort(instancePort);
            servers << instancePort;
        }
        if (setup.instances < 2)
            return;
        const QString config = dir + QStringLiteral("/haproxy.cfg");
        if (!writeHaproxyConfig(config, QLatin1String(benchAddress()), port, servers, 8000)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(config));
            m_ok = false;
            return;
        }
        // -db keeps haproxy in the foreground. In the background it would leave the process
        // started here, and the destructor would have nothing to stop.
        m_programs.push_back(std::make_unique<Program>(
            haproxyProgram(), QStringList {QStringLiteral("-db"), QStringLiteral("-f"), config}));
        m_ok = m_ok && waitForPort(port);
    }
    bool ok() const { return m_ok; }
    int port() const { return m_port; }

private:
    // Owns the child processes: destroying a Program stops its process. Pointers let the vector
    // grow without moving or copying a Program.
    std::vector<std::unique_ptr<Program>> m_programs;
    int m_port;
    bool m_ok = true;
};

// count probes with 20 results each: a battery written through the store as the ingest writes
// it, then twelve pings each in bulk (the fleet view never reads them, they only make the
// tables as large as a fleet's), and every summary drawn.
// The time of the store's read of every summary, in ms.
double populate(const QString &database, const std::vector<SimulatedProbe> &probes, int count)
{
    ProviderStore store;
    QString error;
    if (!store.open(database, &error)) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(database), qPrintable(error));
        return 0;
    }
    // Shared by the writers: next++ hands an index to one thread alone, so no index is written
    // twice, whatever the threads' pace.
    std::atomic<int> next {0};
    std::vector<std::thread> threads;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // As many writers as the store has connections.
    const int writers = store.isPostgres() ? 16 : 4;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&] {
            for (int p; (p = next++) < count;) {
                const SimulatedProbe &probe = probes[std::size_t(p) % probes.size()];
                // Some probes have gone silent.
                const qint64 at = p % 50 == 0 ? now - 3600 * 1000 : now;
                for (const auto &document : battery(probe, 0)) {
                    const QJsonObject json
                        = QJsonDocument::fromJson(QByteArray::fromStdString(document.second))
                              .object();
                    // The address follows from the index: p = 1234 gives 4 and 234 as its last two
                    // parts. It repeats after 62 500 probes.
                    store.storeResult(QString::fromStdString(document.first),
                        QString::fromStdString(probe.code), json,
                        json.value(QStringLiteral("run_code")).toString(), 0,
                        QStringLiteral("198.51.%1.%2").arg(p / 250 % 250).arg(p % 250), at);
                }
            }
        });
    }
    // The SQL below selects from the probes table, so the writers must have finished first.
    for (std::thread &thread : threads)
        thread.join();
    {
        auto pool = SqlConnectionPool::open(database, &error);
        SqlConnectionPool::Lease db = pool->acquire();
        const QString ping = Catalogue::resultType(QLatin1String(Catalogue::TST_ICMPPING));
        // Joining the probes with twelve numbers makes twelve rows per probe in one statement: 10
        // 000 probes give 120 000 pings.
        db->run("INSERT INTO results (type, probe, received_ms, document)"
                " SELECT ?1, p.code, ?2, '{\"rtt_avg\":12.5,\"loss_ratio\":0}' FROM probes p,"
                " (SELECT 1 AS n UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4"
                " UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8"
                " UNION ALL SELECT 9 UNION ALL SELECT 10 UNION ALL SELECT 11 UNION ALL SELECT 12)"
                " twelve",
            {ping, now});
        // The insert went past storeResult(), so the counts are raised by the same twelve to stay
        // in step.
        db->run("UPDATE result_counts SET stored = stored + 12");
    }
    // The pings above came in past the store: marked as an instance marks them at start.
    store.sweepSummaries();
    // Works in batches until a call returns 0 or less, so that the read timed next isn't charged
    // for drawing summaries.
    while (store.refreshSummaries(500) > 0) { }
    const auto started = std::chrono::steady_clock::now();
    store.fleetProbes(now - 7LL * 24 * 3600 * 1000);
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
}

// Takes a copy, so sorting leaves the caller's order alone. {30, 10, 20} gives 20, an even number
// of values gives the upper of the middle two, and none gives 0.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

// Runs up to three measurements in turn: the load on the setups, the fleet view and the ingest
// comparison. They draw on one running port number, and a server that doesn't start ends the bench
// with 1.
int main(int argc, char *argv[])
{
    // As the HTTP library's floor: --library-server ADDR PORT.
    if (argc == 4 && std::strcmp(argv[1], "--library-server") == 0) {
        // This is a process of its own, so the address chosen by the parent arrives as an argument
        // and must be set before serveLibrary() listens on it.
        if (!setBenchAddress(QString::fromLocal8Bit(argv[2])))
            return 1;
        serveLibrary(std::atoi(argv[3]));
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    // Line buffering shows a row as soon as it is done, even when the output goes to a pipe or
    // file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("pelm-provider under a simulated fleet."));
    parser.addHelpOption();
    const QCommandLineOption providerOption(QStringLiteral("provider"),
        QStringLiteral("The pelm-provider to measure (default: this build's)."),
        QStringLiteral("PATH"), QStringLiteral(PELM_BIN_DIR "/pelm-provider"));
    const QCommandLineOption beforeOption(QStringLiteral("before"),
        QStringLiteral("An earlier pelm-provider whose result ingest to compare with."),
        QStringLiteral("PATH"));
    const QCommandLineOption probesOption(QStringLiteral("probes"),
        QStringLiteral("Comma-separated numbers of simulated probes (default 2000,10000)."),
        QStringLiteral("LIST"), QStringLiteral("2000,10000"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Length of each simulated run (default 10)."), QStringLiteral("S"),
        QStringLiteral("10"));
    const QCommandLineOption instancesOption(QStringLiteral("instances"),
        QStringLiteral("Instances on PostgreSQL behind haproxy (default 2; 0: none)."),
        QStringLiteral("N"), QStringLiteral("2"));
    const QCommandLineOption fleetOption(QStringLiteral("fleet-probes"),
        QStringLiteral("Probes (with 20 results each) for the fleet view's time (default 10000)."),
        QStringLiteral("N"), QStringLiteral("10000"));
    const QCommandLineOption storesOption(QStringLiteral("stores"),
        QStringLiteral("Only the setups whose name contains this text."), QStringLiteral("TEXT"));
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address every server of the bench listens on and its simulated "
                       "probes connect to (default 127.0.0.95)."),
        QStringLiteral("ADDR"), QStringLiteral("127.0.0.95"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("First of the ports used on that address (default 18500)."),
        QStringLiteral("N"), QStringLiteral("18500"));
    parser.addOptions({providerOption, beforeOption, probesOption, secondsOption, instancesOption,
        fleetOption, storesOption, addressOption, portOption});
    parser.process(app);
    if (!setBenchAddress(parser.value(addressOption))) {
        std::fprintf(stderr, "--address needs an IPv4 address, not %s\n",
            qPrintable(parser.value(addressOption)));
        return 1;
    }
    const QString provider = parser.value(providerOption);
    const double seconds = parser.value(secondsOption).toDouble();
    const int instances = parser.value(instancesOption).toInt();
    int port = parser.value(portOption).toInt();
    QVector<int> counts;
    for (const QString &count : parser.value(probesOption).split(QLatin1Char(',')))
        counts.append(count.toInt());
    const int fleetProbes = parser.value(fleetOption).toInt();

    // Instances on cores 0 … n-1, everything else (PostgreSQL, haproxy, this bench) above them.
    const int cores = int(std::thread::hardware_concurrency());
    // At least 1, because with --instances 0 the single-instance setups still take core 0.
    const int pinnedCores = std::max(1, instances);
    // Three cores must remain for everything else: two instances need five cores, and with fewer
    // nothing is pinned.
    const bool pinned = cores >= pinnedCores + 3;
    if (pinned) {
        cpu_set_t shared;
        CPU_ZERO(&shared);
        for (int c = pinnedCores; c < cores; ++c)
            CPU_SET(c, &shared);
        // Child processes and threads inherit this mask, so it is set before the cluster is first
        // used and haproxy is started. For the instances taskset overrides it.
        sched_setaffinity(0, sizeof shared, &shared);
    }
    // With synchronous_commit off a commit returns before its log reaches the disk, so
    // PostgreSQL's figures leave out that wait. The options are set before the cluster is first
    // used.
    PostgresCluster::setServerOptions(
        QStringLiteral("-c synchronous_commit=off -c max_connections=200"));
    PostgresCluster &cluster = PostgresCluster::shared();

    QTemporaryDir dir;
    int maxProbes = 0;
    for (const int c : counts)
        maxProbes = std::max(maxProbes, c);
    // One set serves all the runs. play() indexes it by probe number, so it must be at least as
    // long as the largest count.
    const std::vector<SimulatedProbe> probes
        = makeProbes(std::max(maxProbes, fleetProbes), VendorRegistry::DEFAULT_DIRECTORY);
    std::printf("pelm-provider %s, %u cores%s, %.0f s per run\n", qPrintable(provider),
        std::thread::hardware_concurrency(), pinned ? ", each instance on a core of its own" : "",
        seconds);

    std::printf("\n%-34s %8s %10s %9s %9s %8s\n", "setup", "probes", "requests/s", "p50 ms",
        "p99 ms", "failed");
    // The databases are filled in per run below. The first setup matches neither prefix there and
    // keeps its empty one, which makes Deployment start the library server.
    QVector<Setup> setups {{QStringLiteral("HTTP library alone"), QString(), 1},
        {QStringLiteral("sqlite file, 1 instance"), QString(), 1},
        {QStringLiteral("postgresql, 1 instance"), QString(), 1}};
    if (instances > 1)
        setups.append({QStringLiteral("postgresql, %1 instances + haproxy").arg(instances),
            QString(), instances});
    QStringList carried;
    for (Setup setup : setups) {
        if (parser.isSet(storesOption) && !setup.name.contains(parser.value(storesOption)))
            continue;
        int best = 0;
        for (const int count : counts) {
            // A database per count, so a run doesn't start on the rows of the one before. The port
            // changes with the deployment and so keeps the file names apart.
            if (setup.name.startsWith(QLatin1String("sqlite")))
                setup.database = dir.filePath(QStringLiteral("carry-%1.sqlite").arg(port));
            else if (setup.name.startsWith(QLatin1String("postgresql")))
                setup.database = cluster.createDatabase();
            Deployment deployment(provider, setup, port, dir.path(), pinned);
            // Ten ports per deployment hold the front one and up to nine instances. From here on
            // deployment.port() is the one to use, as port already belongs to the next.
            port += 10;
            if (!deployment.ok())
                return 1;
            // The count is also the seed, so for a given number of probes the setups face the same
            // requests at the same moments.
            const auto exchanges = schedule(count, seconds, unsigned(count));
            // Enough workers that the client never waits for a free one at this rate.
            const Figures f = play(deployment.port(), probes, exchanges, 48);
            std::printf("%-34s %8d %10.0f %9.2f %9.2f %8ld\n", qPrintable(setup.name), count,
                f.perSecond, f.p50Ms, f.p99Ms, f.failures);
            // One failed request disqualifies a run, however fast. A p99 of 80 ms at 2000 probes
            // and 140 ms at 10 000 records 2000, and 0 means that no count passed.
            if (f.p99Ms < P99_GOAL_MS && f.failures == 0)
                best = std::max(best, count);
        }
        carried << QStringLiteral("%1: %2").arg(setup.name).arg(best);
    }
    std::printf("\nprobes carried with p99 < %.0f ms (of those tried): %s\n", P99_GOAL_MS,
        qPrintable(carried.join(QStringLiteral("; "))));

    // The fleet view: one row per probe, whatever its history.
    if (fleetProbes > 0) {
        std::printf("\n%-34s %8s %8s %10s %14s %10s\n", "fleet view", "probes", "fill s", "read ms",
            "fleet.json ms", "fleet ms");
        const QStringList stores {
            dir.filePath(QStringLiteral("fleet.sqlite")), cluster.createDatabase()};
        for (const QString &database : stores) {
            const bool postgres = database.startsWith(QLatin1String("postgres"));
            if (parser.isSet(storesOption)
                && !QString(postgres ? "postgresql" : "sqlite file")
                        .contains(parser.value(storesOption)))
                continue;
            const auto started = std::chrono::steady_clock::now();
            // populate() has closed its store when it returns, so the server started next has the
            // database to itself. The fill time covers the whole call, its timed read included.
            const double read = populate(database, probes, fleetProbes);
            const double fill
                = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            Deployment deployment(
                provider, {QStringLiteral("fleet"), database, 1}, port, dir.path(), pinned);
            port += 10;
            if (!deployment.ok())
                return 1;
            // The first view reads the vendor registry.
            const auto first = timedGet(deployment.port(), "/admin/fleet.json");
            // Without this test an error answer could enter the table as a fast view.
            if (first.first != 200) {
                std::fprintf(stderr, "the fleet view answered %d after %.0f ms\n", first.first,
                    first.second);
                return 1;
            }
            std::vector<double> json;
            std::vector<double> html;
            // JSON and page are fetched in turn, so a slow spell touches both. The median of five
            // is the third smallest.
            for (int i = 0; i < 5; ++i) {
                json.push_back(timedGet(deployment.port(), "/admin/fleet.json?since=7d").second);
                html.push_back(timedGet(deployment.port(), "/admin/fleet?since=7d").second);
            }
            std::printf("%-34s %8d %8.1f %10.1f %14.1f %10.1f\n",
                postgres ? "postgresql, 20 results each" : "sqlite file, 20 results each",
                fleetProbes, fill, read, median(json), median(html));
        }
    }

    // The ingest with the summaries' upkeep beside a build without it.
    if (parser.isSet(beforeOption)) {
        std::printf("\n%-34s %12s %12s %12s %8s\n", "ingest, 8 keep-alive clients", "results/s",
            "before", "this/before", "rounds");
        for (const bool postgres : {false, true}) {
            std::vector<double> now;
            std::vector<double> before;
            for (int round = 0; round < 3; ++round) {
                // The two builds alternate within a round, each on a new database, so that drift
                // in the machine's speed falls on both alike.
                for (const bool earlier : {false, true}) {
                    const QString database = postgres
                        ? cluster.createDatabase()
                        : dir.filePath(QStringLiteral("ingest-%1.sqlite").arg(port));
                    Deployment deployment(earlier ? parser.value(beforeOption) : provider,
                        {QStringLiteral("ingest"), database, 1}, port, dir.path(), pinned);
                    port += 10;
                    if (!deployment.ok())
                        return 1;
                    // Half the usual length but at least two seconds: --seconds 10 gives 5,
                    // --seconds 3 gives 2.
                    const Figures f
                        = ingest(deployment.port(), probes, std::max(2.0, seconds / 2), 8);
                    (earlier ? before : now).push_back(f.perSecond);
                }
            }
            // The median of three rounds keeps one outlier from deciding. 5000 against 4000
            // results/s prints 1.25.
            const double a = median(now);
            const double b = median(before);
            std::printf("%-34s %12.0f %12.0f %12.2f %8d\n",
                postgres ? "postgresql, 1 instance" : "sqlite file, 1 instance", a, b,
                b > 0 ? a / b : 0.0, 3);
        }
    }
    return 0;
}
