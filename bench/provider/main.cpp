// Load on pelm-provider as a fleet of probes makes it: result uploads and polls from 8 and 64
// keep-alive clients, for each store (memory, a SQLite file, PostgreSQL with one and four
// instances behind haproxy, each instance on cores of its own), beside SQLite's and
// PostgreSQL's own rates for the same statements without HTTP, and the CPU time a request costs
// the instances. With --rounds every store is measured several times, one after the other, and
// the ratios of four instances to one are the medians of the rounds' (the speed of a shared
// machine changes from minute to minute); then the store's growth per result, real requests while
// 40 connections dribble their headers, and a 10 MB result body.

#include "benchaddress.h"
#include "benchclient.h"
#include "deployment.h"
#include "floors.h"
#include "postgrescluster.h"
#include "transportlimits.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTemporaryDir>
#include <QUuid>
#include <QVector>

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <thread>
#include <tuple>
#include <vector>

namespace {

constexpr int PROBES = 10000;

} // namespace

int main(int argc, char *argv[])
{
    // As an instance behind haproxy: --library-server --listen ADDR --port N.
    if (argc == 6 && std::strcmp(argv[1], "--library-server") == 0) {
        if (!setBenchAddress(QString::fromLocal8Bit(argv[3])))
            return 1;
        serveLibrary(std::atoi(argv[5]));
        return 0;
    }
    // Output into a closed pipe (`| head`) must not end the bench before it stops what it
    // started; the other signals stop those first.
    std::signal(SIGPIPE, SIG_IGN);
    stopPeersOnSignals();
    QCoreApplication app(argc, argv);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("pelm-provider under a fleet's load."));
    parser.addHelpOption();
    const QCommandLineOption providerOption(QStringLiteral("provider"),
        QStringLiteral("The pelm-provider to measure (default: this build's)."),
        QStringLiteral("PATH"), QStringLiteral(PELM_BIN_DIR "/pelm-provider"));
    const QCommandLineOption beforeOption(QStringLiteral("before"),
        QStringLiteral("The program knows neither PostgreSQL nor --no-request-log: measure "
                       "memory and the SQLite file only."));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("Length of each run (default 3)."), QStringLiteral("S"),
        QStringLiteral("3"));
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address every server of the bench listens on and its clients "
                       "connect to (default 127.0.0.94)."),
        QStringLiteral("ADDR"), QStringLiteral("127.0.0.94"));
    const QCommandLineOption portOption(QStringLiteral("port"),
        QStringLiteral("First of the ports used on that address (default 18400)."),
        QStringLiteral("N"), QStringLiteral("18400"));
    const QCommandLineOption clientsOption(QStringLiteral("clients"),
        QStringLiteral("Comma-separated numbers of clients (default 8,64)."),
        QStringLiteral("LIST"), QStringLiteral("8,64"));
    const QCommandLineOption storesOption(QStringLiteral("stores"),
        QStringLiteral("Only the stores whose name contains this text."), QStringLiteral("TEXT"));
    const QCommandLineOption coresOption(QStringLiteral("instance-cores"),
        QStringLiteral("Cores of its own for each instance behind haproxy, so that one and four "
                       "instances compare as machines would (default 1; 0: no pinning)."),
        QStringLiteral("N"), QStringLiteral("1"));
    const QCommandLineOption roundsOption(QStringLiteral("rounds"),
        QStringLiteral("Measure every store this many times, one store after the other in each "
                       "round; ratios are the median of the rounds' (default 1)."),
        QStringLiteral("N"), QStringLiteral("1"));
    parser.addOptions({providerOption, beforeOption, secondsOption, addressOption, portOption,
        clientsOption, storesOption, coresOption, roundsOption});
    parser.process(app);
    if (!setBenchAddress(parser.value(addressOption))) {
        std::fprintf(stderr, "--address needs an IPv4 address, not %s\n",
            qPrintable(parser.value(addressOption)));
        return 1;
    }
    const QString provider = parser.value(providerOption);
    const bool before = parser.isSet(beforeOption);
    const double seconds = parser.value(secondsOption).toDouble();
    const int port = parser.value(portOption).toInt();
    const int rounds = std::max(1, parser.value(roundsOption).toInt());
    Deployment::m_before = before;
    const int cores = int(std::thread::hardware_concurrency());
    int coresEach = before ? 0 : parser.value(coresOption).toInt();
    // Four pinned instances and at least three cores for the rest.
    if (coresEach > 0 && 4 * coresEach + 3 > cores) {
        std::printf(
            "%d cores are too few to give 4 instances %d each: not pinned\n", cores, coresEach);
        coresEach = 0;
    }
    if (coresEach > 0) {
        // Before PostgreSQL starts, so that it and every server process it forks stay here.
        g_firstSharedCore = 4 * coresEach;
        cpu_set_t shared;
        CPU_ZERO(&shared);
        for (int c = g_firstSharedCore; c < cores; ++c)
            CPU_SET(c, &shared);
        sched_setaffinity(0, sizeof shared, &shared);
    }

    for (int i = 0; i < PROBES; ++i)
        probeCodes().push_back(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString());

    QTemporaryDir dir;
    QString floorDatabase;
    QVector<Setup> setups {{QStringLiteral("memory"), QStringLiteral(":memory:"), 1, false},
        {QStringLiteral("sqlite file"), dir.filePath(QStringLiteral("provider.sqlite")), 1, false}};
    if (!before) {
        // Commits wait for no disk flush, as with SQLite's synchronous=NORMAL: a crash of the
        // machine loses the last commits, never the database.
        PostgresCluster::setServerOptions(QStringLiteral("-c synchronous_commit=off"));
        PostgresCluster &cluster = PostgresCluster::shared();
        trackPostgres(cluster.serverPid());
        setups.append({QStringLiteral("postgresql direct"), cluster.createDatabase(), 1, false});
        const QString pinned
            = coresEach > 0 ? QStringLiteral(", %1 cores each").arg(coresEach) : QString();
        setups.append({QStringLiteral("postgresql 1 + haproxy") + pinned, cluster.createDatabase(),
            1, true, coresEach});
        setups.append({QStringLiteral("postgresql 4 + haproxy") + pinned, cluster.createDatabase(),
            4, true, coresEach});
        // The same without the provider: what one and four instances of the bare transport
        // take, and what a request costs them, on this machine and through this balancer.
        setups.append({QStringLiteral("HTTP library 1 + haproxy") + pinned, QString(), 1, true,
            coresEach, true});
        setups.append({QStringLiteral("HTTP library 4 + haproxy") + pinned, QString(), 4, true,
            coresEach, true});
        floorDatabase = cluster.createDatabase();
    }
    if (coresEach > 0) {
        std::printf("instances behind haproxy on cores %s each %d; PostgreSQL, haproxy and the "
                    "clients on cores %s\n",
            qPrintable(QStringLiteral("0-%1").arg(4 * coresEach - 1)), coresEach,
            qPrintable(coreRange(g_firstSharedCore, cores - g_firstSharedCore)));
    }

    std::printf("pelm-provider %s, %d probes, %.0f s per run, %u cores\n", qPrintable(provider),
        PROBES, seconds, std::thread::hardware_concurrency());
    // upkeep %: the share of the results' CPU time that drew the fleet's summaries.
    std::printf("%-38s %7s %11s %8s %8s %8s %11s %8s %8s %8s %8s\n", "store", "clients",
        "results/s", "p50 ms", "p99 ms", "cpu us", "polls/s", "p50 ms", "p99 ms", "cpu us",
        "upkeep %");
    // Per round, so that figures of one round compare: (the HTTP library or the provider,
    // instances, clients) → (results/s, polls/s) and the instances' CPU time per result and per
    // poll behind haproxy; the SQLite file with 8 clients.
    using Key = std::tuple<bool, int, int>; // the HTTP library alone, instances, clients
    std::map<Key, std::vector<std::pair<double, double>>> balanced;
    std::map<Key, std::vector<std::pair<double, double>>> balancedCpu;
    std::vector<std::pair<double, double>> file8;
    int nextPort = port;
    QVector<int> clientCounts;
    for (const QString &count : parser.value(clientsOption).split(QLatin1Char(',')))
        clientCounts.append(count.toInt());
    for (int round = 0; round < rounds; ++round) {
        for (const Setup &setup : setups) {
            if (parser.isSet(storesOption) && !setup.name.contains(parser.value(storesOption)))
                continue;
            for (const int clients : clientCounts) {
                Deployment deployment(provider, setup, nextPort, dir.path());
                nextPort += 10;
                if (!deployment.ok())
                    return 1;
                // The instances' CPU time per request: what a request costs them whatever
                // share of the machine they got.
                const double cpuStart = deployment.instanceCpuSeconds();
                const double summaryStart = deployment.summaryCpuSeconds();
                const Load results = drive(deployment.port(), clients, seconds, true);
                const double cpuResults = deployment.instanceCpuSeconds();
                const double summaryDuring = deployment.summaryCpuSeconds();
                // The summaries those results call for are drawn once they pause: their
                // upkeep is the results' cost too, and its share is counted with what comes
                // after the run (the other work after it, such as the checkpoints, is not).
                if (!before && !setup.library && !deployment.waitForSummaries(90))
                    std::fprintf(
                        stderr, "%s: summaries still waiting after 90 s\n", qPrintable(setup.name));
                const double summaryAfter = deployment.summaryCpuSeconds() - summaryDuring;
                const double summaryShare = cpuResults > cpuStart
                    ? (summaryDuring - summaryStart + summaryAfter)
                        / (cpuResults - cpuStart + summaryAfter)
                    : 0.0;
                const double cpuBeforePolls = deployment.instanceCpuSeconds();
                const Load polls = drive(deployment.port(), clients, seconds, false);
                const double cpuPolls = deployment.instanceCpuSeconds();
                const auto micros = [seconds](double cpu, const Load &load) {
                    return load.perSecond > 0 ? 1e6 * cpu / (load.perSecond * seconds) : 0.0;
                };
                const std::pair<double, double> cpu {micros(cpuResults - cpuStart, results),
                    micros(cpuPolls - cpuBeforePolls, polls)};
                std::printf("%-38s %7d %11.0f %8.2f %8.2f %8.0f %11.0f %8.2f %8.2f %8.0f",
                    qPrintable(setup.name), clients, results.perSecond, results.p50Ms,
                    results.p99Ms, cpu.first, polls.perSecond, polls.p50Ms, polls.p99Ms,
                    cpu.second);
                if (!setup.library)
                    std::printf(" %8.1f", 100 * summaryShare);
                if (results.failures + polls.failures > 0)
                    std::printf("  (%lld failed)", results.failures + polls.failures);
                std::printf("\n");
                std::fflush(stdout);
                if (setup.name == QLatin1String("sqlite file") && clients == 8)
                    file8.push_back({results.perSecond, polls.perSecond});
                if (setup.balanced) {
                    balanced[{setup.library, setup.instances, clients}].push_back(
                        {results.perSecond, polls.perSecond});
                    balancedCpu[{setup.library, setup.instances, clients}].push_back(cpu);
                }
            }
        }
    }

    // The HTTP library alone, set up as the provider sets it up, answering without any work:
    // what the transport costs on this machine. In a process of its own, as the provider is,
    // since waking a thread of another process costs more than one of the same.
    if (!before) {
        const int libraryPort = nextPort;
        nextPort += 10;
        const pid_t child = fork();
        if (child == 0) {
            serveLibrary(libraryPort);
            _exit(0);
        }
        if (child > 0)
            trackPeer(child, true);
        if (child > 0 && waitForPort(libraryPort)) {
            for (const int clients : clientCounts) {
                const Load results = drive(libraryPort, clients, seconds, true);
                const Load polls = drive(libraryPort, clients, seconds, false);
                std::printf("%-38s %7d %11.0f %8.2f %8.2f %8s %11.0f %8.2f %8.2f %8s\n",
                    "HTTP library alone", clients, results.perSecond, results.p50Ms, results.p99Ms,
                    "-", polls.perSecond, polls.p50Ms, polls.p99Ms, "-");
            }
        }
        if (child > 0) {
            ::kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            trackPeer(child, false);
        }
    }

    double floorResults = 0;
    double floorPolls = 0;
    if (!before) {
        sqliteFloor(
            dir.filePath(QStringLiteral("floor.sqlite")), seconds, &floorResults, &floorPolls);
        std::printf("SQLite alone, same statements, one connection: %.0f results/s, %.0f polls/s\n",
            floorResults, floorPolls);
        if (!file8.empty() && floorResults > 0 && floorPolls > 0) {
            const auto [results, polls] = medians(file8);
            std::printf("SQLite file over HTTP with 8 clients%s / SQLite alone: results %.2f, "
                        "polls %.2f\n",
                rounds > 1 ? " (median of the rounds)" : "", results / floorResults,
                polls / floorPolls);
        }
    }
    // The ratio of each round's two runs, close in time, then their median: the machine's speed
    // changes from one minute to the next.
    const auto roundRatios = [](const std::vector<std::pair<double, double>> &one,
                                 const std::vector<std::pair<double, double>> &four,
                                 QString *each) {
        std::vector<std::pair<double, double>> ratios;
        QStringList texts;
        for (std::size_t r = 0; r < std::min(one.size(), four.size()); ++r) {
            if (one[r].first <= 0 || one[r].second <= 0)
                continue;
            ratios.push_back({four[r].first / one[r].first, four[r].second / one[r].second});
            texts << QString::number(ratios.back().first, 'f', 2);
        }
        *each = ratios.size() > 1
            ? QStringLiteral(" (median of rounds; results %1)").arg(texts.join(QLatin1Char(' ')))
            : QString();
        return medians(ratios);
    };
    for (const bool library : {false, true}) {
        const char *const family = library ? "HTTP library" : "pelm-provider";
        for (const int clients : clientCounts) {
            const auto one = balanced.find({library, 1, clients});
            const auto four = balanced.find({library, 4, clients});
            if (one == balanced.end() || four == balanced.end())
                continue;
            QString each;
            const auto [resultRatio, pollRatio] = roundRatios(one->second, four->second, &each);
            std::printf("%s, %d clients: 4 instances / 1 instance: results %.2f, polls %.2f%s\n",
                family, clients, resultRatio, pollRatio, qPrintable(each));
            if (!library && !floorDatabase.isEmpty()) {
                double pgResults = 0;
                double pgPolls = 0;
                postgresFloor(floorDatabase, clients, seconds, &pgResults, &pgPolls);
                const auto [fourResults, fourPolls] = medians(four->second);
                std::printf("PostgreSQL alone, the same statement, %d connections: %.0f "
                            "results/s, %.0f polls/s; 4 instances / PostgreSQL alone: results "
                            "%.2f, polls %.2f\n",
                    clients, pgResults, pgPolls, pgResults > 0 ? fourResults / pgResults : 0.0,
                    pgPolls > 0 ? fourPolls / pgPolls : 0.0);
            }
            // Four instances reach four times one's rate only if a request costs each of them
            // what it costs one alone.
            const auto [oneCpu, onePollCpu] = medians(balancedCpu[{library, 1, clients}]);
            const auto [fourCpu, fourPollCpu] = medians(balancedCpu[{library, 4, clients}]);
            std::printf("%s, %d clients: CPU time of a request in each of 4 instances / in 1 "
                        "instance: results %.2f (%.0f / %.0f us), polls %.2f (%.0f / %.0f us)\n",
                family, clients, oneCpu > 0 ? fourCpu / oneCpu : 0.0, fourCpu, oneCpu,
                onePollCpu > 0 ? fourPollCpu / onePollCpu : 0.0, fourPollCpu, onePollCpu);
        }
        // What each deployment can take: its best rate over the numbers of clients, per round
        // (one instance is at its best with few clients, four with more).
        if (clientCounts.size() > 1) {
            std::vector<std::pair<double, double>> bestOne;
            std::vector<std::pair<double, double>> bestFour;
            for (int r = 0; r < rounds; ++r) {
                std::pair<double, double> best[2] {{0, 0}, {0, 0}};
                for (const int clients : clientCounts) {
                    for (const int instances : {1, 4}) {
                        const auto found = balanced.find({library, instances, clients});
                        if (found == balanced.end() || std::size_t(r) >= found->second.size())
                            continue;
                        const auto &run = found->second[std::size_t(r)];
                        auto &b = best[instances == 4];
                        b = {std::max(b.first, run.first), std::max(b.second, run.second)};
                    }
                }
                bestOne.push_back(best[0]);
                bestFour.push_back(best[1]);
            }
            QString each;
            const auto [resultRatio, pollRatio] = roundRatios(bestOne, bestFour, &each);
            if (resultRatio > 0) {
                std::printf("%s, best of any number of clients: 4 instances / 1 instance: "
                            "results %.2f, polls %.2f%s\n",
                    family, resultRatio, pollRatio, qPrintable(each));
            }
        }
    }

    // Growth: a fresh file, 3000 results of the size above.
    {
        const QString path = dir.filePath(QStringLiteral("growth.sqlite"));
        Deployment deployment(
            provider, {QStringLiteral("growth"), path, 1, false}, nextPort, dir.path());
        nextPort += 10;
        if (deployment.ok()) {
            drive(deployment.port(), 8, 0.2, true);
            const qint64 startBytes = fileBytes(path);
            Connection c(benchAddress(), deployment.port());
            const int count = 3000;
            for (int i = 0; i < count; ++i)
                c.exchange(resultRequest(probeCodes()[std::size_t(i) % probeCodes().size()]));
            const std::string sample = resultRequest(probeCodes().front());
            std::printf("SQLite file growth: %.0f bytes per result (document %zu bytes; file and "
                        "write-ahead log)\n",
                double(fileBytes(path) - startBytes) / count,
                sample.size() - sample.find("\r\n\r\n") - 4);
        }
    }

    slowHeaders(provider, nextPort + 1, QStringLiteral(":memory:"));
    nextPort += 10;
    hugeBody(provider, nextPort + 1, QStringLiteral(":memory:"));
    return 0;
}
