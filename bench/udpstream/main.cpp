// Runs the UDP stream test with its production stream (1000 packets per channel, 20 ms apart)
// against pelm-testserver on loopback and prints how far each of the agent's packets left from
// its due time, stream start + 20 ms x sequence, and the agent's CPU time over the run.

#include "udpstream.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QJsonDocument>
#include <QProcess>
#include <QTextStream>
#include <QTimer>
#include <QVector>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

struct Departure
{
    int sequence;
    qint64 sinceStartNs;
};

double cpuSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Nearest-rank percentile of sorted values.
double percentile(const QVector<double> &sorted, double fraction)
{
    if (sorted.isEmpty())
        return 0;
    const int rank = qBound(0, int(std::ceil(fraction * sorted.size())) - 1, sorted.size() - 1);
    return sorted.at(rank);
}

struct Summary
{
    double median = 0;
    double p99 = 0;
    double max = 0;
    double min = 0;
};

Summary summarise(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    Summary summary;
    if (values.isEmpty())
        return summary;
    summary.median = percentile(values, 0.5);
    summary.p99 = percentile(values, 0.99);
    summary.max = values.last();
    summary.min = values.first();
    return summary;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Pacing and CPU cost of the UDP stream test"));
    parser.addHelpOption();
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address for the server."), QStringLiteral("ADDR"),
        QStringLiteral("127.0.0.86"));
    const QCommandLineOption channelsOption(QStringLiteral("channels"),
        QStringLiteral("Channels of the run (1 to 25)."), QStringLiteral("N"),
        QStringLiteral("25"));
    const QCommandLineOption serverOption(QStringLiteral("server"),
        QStringLiteral("The pelm-testserver program to start."), QStringLiteral("PATH"),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pelm-testserver")));
    const QCommandLineOption runningOption(
        QStringLiteral("no-spawn"), QStringLiteral("Use a server already listening."));
    const QCommandLineOption dumpOption(QStringLiteral("dump"),
        QStringLiteral("Write every departure (channel, sequence, error in ms) to FILE."),
        QStringLiteral("FILE"));
    parser.addOptions({addressOption, channelsOption, serverOption, runningOption, dumpOption});
    parser.process(app);

    QTextStream out(stdout);
    const QHostAddress address(parser.value(addressOption));
    const int channels = parser.value(channelsOption).toInt();

    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray serverOutput;

    UdpStream test(QUuid::createUuid(), address, 1, channels);
    QHash<const UdpStreamInfo *, QVector<Departure>> departures;
    QObject::connect(&test, &UdpStream::streamPacketSent,
        [&departures](const UdpStreamInfo *channel, int sequence, qint64 ns) {
            departures[channel].append({sequence, ns});
        });

    QElapsedTimer wall;
    double cpuAtStart = 0;
    QJsonObject result;
    QObject::connect(&test, &UdpStream::testFinished, [&](QUuid, uint16_t, QJsonObject data, bool) {
        result = data;
        app.quit();
    });
    const auto startTest = [&]() {
        cpuAtStart = cpuSeconds();
        wall.start();
        if (!test.run()) {
            out << "the test refused " << channels << " channels\n";
            app.exit(1);
        }
    };

    if (parser.isSet(runningOption)) {
        QTimer::singleShot(0, startTest);
    } else {
        QObject::connect(&server, &QProcess::readyRead, [&]() {
            const bool wasReady = serverOutput.contains("pelm-testserver: ready");
            serverOutput += server.readAll();
            if (!wasReady && serverOutput.contains("pelm-testserver: ready"))
                startTest();
        });
        QObject::connect(&server, &QProcess::errorOccurred, [&](QProcess::ProcessError) {
            out << "cannot start " << parser.value(serverOption) << ": " << server.errorString()
                << "\n";
            app.exit(1);
        });
        server.start(parser.value(serverOption),
            {QStringLiteral("--listen"), address.toString(), QStringLiteral("--only"),
                QStringLiteral("udpstream")});
    }

    const int exitCode = app.exec();
    const double cpu = cpuSeconds() - cpuAtStart;
    const double wallSeconds = double(wall.nsecsElapsed()) / 1e9;
    if (server.state() != QProcess::NotRunning) {
        server.disconnect();
        server.terminate();
        server.waitForFinished(3000);
    }
    if (exitCode != 0 || !wall.isValid())
        return exitCode == 0 ? 1 : exitCode;

    constexpr double interval = UdpStreamInfo::UDPSTREAM_PACKET_INTERVAL_MS;
    out << QStringLiteral("UDP stream, %1 channels, %2 packets per channel, 20 ms apart\n")
               .arg(channels)
               .arg(UdpStreamInfo::UDPSTREAM_PACKET_COUNT);
    out << "departure error in ms against stream start + 20 ms x sequence "
           "(and against the channel's first packet + 20 ms x sequence)\n";
    out << QStringLiteral("%1 %2 %3 %4 %5 | %6 %7\n")
               .arg(QStringLiteral("channel"), -8)
               .arg(QStringLiteral("packets"), 8)
               .arg(QStringLiteral("median"), 8)
               .arg(QStringLiteral("p99"), 8)
               .arg(QStringLiteral("max"), 8)
               .arg(QStringLiteral("p99"), 8)
               .arg(QStringLiteral("max"), 8);

    QFile dump(parser.value(dumpOption));
    QTextStream dumpStream(&dump);
    if (parser.isSet(dumpOption) && !dump.open(QIODevice::WriteOnly | QIODevice::Truncate))
        out << "cannot write " << dump.fileName() << "\n";
    QVector<double> allErrors;
    QVector<double> allRelative;
    int index = 0;
    // Channels in the order their first packet left.
    QList<const UdpStreamInfo *> order = departures.keys();
    std::sort(order.begin(), order.end(), [&departures](auto a, auto b) {
        return departures[a].constFirst().sinceStartNs < departures[b].constFirst().sinceStartNs
            || (departures[a].constFirst().sinceStartNs == departures[b].constFirst().sinceStartNs
                && a < b);
    });
    for (const UdpStreamInfo *channel : qAsConst(order)) {
        const QVector<Departure> &sent = departures[channel];
        QVector<double> errors;
        QVector<double> relative;
        const double first = double(sent.constFirst().sinceStartNs) / 1e6;
        for (const Departure &departure : sent) {
            const double at = double(departure.sinceStartNs) / 1e6;
            errors.append(at - interval * departure.sequence);
            if (dump.isOpen())
                dumpStream << index + 1 << ' ' << departure.sequence << ' ' << errors.last()
                           << '\n';
            relative.append(at - first - interval * departure.sequence);
        }
        allErrors += errors;
        allRelative += relative;
        const Summary absolute = summarise(errors);
        const Summary fromFirst = summarise(relative);
        out << QStringLiteral("%1 %2 %3 %4 %5 | %6 %7\n")
                   .arg(++index, -8)
                   .arg(sent.size(), 8)
                   .arg(absolute.median, 8, 'f', 3)
                   .arg(absolute.p99, 8, 'f', 3)
                   .arg(absolute.max, 8, 'f', 3)
                   .arg(fromFirst.p99, 8, 'f', 3)
                   .arg(fromFirst.max, 8, 'f', 3);
    }
    const Summary all = summarise(allErrors);
    const Summary allFromFirst = summarise(allRelative);
    out << QStringLiteral("%1 %2 %3 %4 %5 | %6 %7\n")
               .arg(QStringLiteral("all"), -8)
               .arg(allErrors.size(), 8)
               .arg(all.median, 8, 'f', 3)
               .arg(all.p99, 8, 'f', 3)
               .arg(all.max, 8, 'f', 3)
               .arg(allFromFirst.p99, 8, 'f', 3)
               .arg(allFromFirst.max, 8, 'f', 3);
    out << QStringLiteral("smallest error %1 ms (negative: a packet left before it was due)\n")
               .arg(all.min, 0, 'f', 3);
    out << QStringLiteral("agent CPU %1 s over %2 s wall: %3 % of one core\n")
               .arg(cpu, 0, 'f', 3)
               .arg(wallSeconds, 0, 'f', 3)
               .arg(100.0 * cpu / wallSeconds, 0, 'f', 1);
    out << "targets: p99 within 1 ms, CPU under 20 % of one core\n";
    out << "result: " << QJsonDocument(result).toJson(QJsonDocument::Compact) << "\n";
    return 0;
}
