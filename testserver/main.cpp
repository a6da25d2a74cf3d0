/*
 * Turns the command line into a set of running services and then hands control to the Qt event
 * loop. The chosen services are all built first, then each one listens, then the optional metrics
 * server starts, and only after that are the bound endpoints and the closing ready line written to
 * stderr. A program that waits for the ready line can therefore connect at once. An option value
 * that fails its check here, or a listen that fails, ends the process through fail() with status
 * 1.
 */
#include "bandwidthservice.h"
#include "echoservice.h"
#include "metricsserver.h"
#include "natbindingservice.h"
#include "reversetracerouteservice.h"
#include "sipservice.h"
#include "stopsignals.h"
#include "udpstreamservice.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QSet>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

namespace {
// Serves as the default selection, the check for --only and the list in the help text. Each entry
// must equal the string that main() tests with wanted.contains(); a name without such a test would
// be accepted and start nothing.
const QStringList SERVICE_NAMES = {QStringLiteral("echo"), QStringLiteral("natbinding"),
    QStringLiteral("sip"), QStringLiteral("udpstream"), QStringLiteral("bandwidth"),
    QStringLiteral("reversetraceroute")};

// Read by handleMessage() for each debug message. It stays false until the options are parsed, so
// debug output from before that point is dropped even with --verbose.
bool g_verbose = false;

// Goes straight to stderr and not through Qt's logging, so startup and error lines do not depend
// on --verbose. The flush keeps a reader on a pipe from waiting for a line, should stderr be
// buffered.
void writeLine(const QString &text)
{
    std::fprintf(stderr, "pelm-testserver: %s\n", text.toLocal8Bit().constData());
    std::fflush(stderr);
}

// Holds back debug messages alone; information and warnings pass whatever --verbose says. Qt's
// category and source position are left out of the line.
void handleMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtDebugMsg && !g_verbose)
        return;
    writeLine(message);
}

// std::exit() does not unwind main(), so services that already listen are not destroyed here and
// the system closes their sockets. Because of noreturn, callers can use the checked value right
// after the call without an else branch.
[[noreturn]] void fail(const QString &text)
{
    writeLine(text);
    std::exit(1);
}

// Reads the option's value, or its default when the option is absent. Both bounds are inclusive:
// with a low of 1, the text "0" ends the program and "1" passes. Empty text, fractions and values
// too large for 64 bits leave ok false. Callers narrow the result to int, so an upper bound must
// fit in one.
qint64 number(const QCommandLineParser &parser, const QString &option, qint64 low, qint64 high)
{
    bool ok = false;
    const qint64 value = parser.value(option).toLongLong(&ok);
    if (!ok || value < low || value > high)
        fail(QStringLiteral("--%1 wants a whole number from %2 to %3, not \"%4\"")
                 .arg(option)
                 .arg(low)
                 .arg(high)
                 .arg(parser.value(option)));
    return value;
}

// Takes the text and not just the option, because one echo-port value can hold several ports.
// Trimming lets "5061, 69" through after the split. The unsigned parse refuses "-1", and the range
// check must come before the cast, which would turn 65536 into 0.
quint16 port(const QString &text, const QString &option)
{
    bool ok = false;
    const uint value = text.trimmed().toUInt(&ok);
    if (!ok || value > 65535)
        fail(QStringLiteral("--%1 wants a port from 0 to 65535, not \"%2\"").arg(option, text));
    return quint16(value);
}
} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelm-testserver"));
    QCoreApplication::setApplicationVersion(QStringLiteral(PELM_VERSION));
    // Installed before the options are parsed and the services are built, so that messages from
    // both already take the common line format.
    qInstallMessageHandler(handleMessage);
    // A client that vanishes must cost a failed write, not the process.
    std::signal(SIGPIPE, SIG_IGN);

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "The provider's test servers in one program: UDP echo, NAT binding, SIP, UDP stream,\n"
        "bandwidth and reverse traceroute. Port 0 binds any free port; the lines written\n"
        "before \"pelm-testserver: ready\" tell where each service listens."));
    parser.addHelpOption();
    parser.addVersionOption();
    // A default is given as text and passes through the same checks as typed input. The options
    // only, echo-port and metrics have none, and main() handles their absence itself;
    // bandwidth-reject and verbose have no value name, which makes them plain switches.
    const QList<QCommandLineOption> options = {
        {QStringLiteral("listen"), QStringLiteral("Address to listen on (default 0.0.0.0)."),
            QStringLiteral("ADDR"), QStringLiteral("0.0.0.0")},
        {QStringLiteral("only"),
            QStringLiteral("Run only these services, comma-separated: %1.")
                .arg(SERVICE_NAMES.join(QLatin1Char(','))),
            QStringLiteral("LIST")},
        {QStringLiteral("echo-port"),
            QStringLiteral("UDP echo port; repeat the option or give a comma-separated list for "
                           "several (default 5061,69)."),
            QStringLiteral("PORT")},
        {QStringLiteral("echo-delay"),
            QStringLiteral("Echo each datagram after MS milliseconds (default 0)."),
            QStringLiteral("MS"), QStringLiteral("0")},
        {QStringLiteral("echo-loss"),
            QStringLiteral("Drop P percent of the datagrams, evenly spread: every (100/P)th "
                           "(default 0)."),
            QStringLiteral("P"), QStringLiteral("0")},
        {QStringLiteral("natbinding-port"), QStringLiteral("NAT binding UDP port (default 9989)."),
            QStringLiteral("PORT"), QStringLiteral("9989")},
        {QStringLiteral("natbinding-max-pending"),
            QStringLiteral("Refuse requests while N delayed answers wait (default 100000)."),
            QStringLiteral("N"),
            QString::number(NatBindingService::NATBINDING_DEFAULT_MAX_PENDING)},
        {QStringLiteral("natbinding-max-delay"),
            QStringLiteral("Refuse requests for an answer later than N seconds (default %1, the "
                           "longest the agent asks for).")
                .arg(NatBindingService::NATBINDING_DEFAULT_MAX_DELAY),
            QStringLiteral("N"), QString::number(NatBindingService::NATBINDING_DEFAULT_MAX_DELAY)},
        {QStringLiteral("sip-port"), QStringLiteral("SIP port, UDP and TCP (default 5060)."),
            QStringLiteral("PORT"), QStringLiteral("5060")},
        {QStringLiteral("udpstream-port"), QStringLiteral("UDP stream port (default 10011)."),
            QStringLiteral("PORT"), QStringLiteral("10011")},
        {QStringLiteral("udpstream-interval"),
            QStringLiteral("Milliseconds between the server's stream packets (default 20)."),
            QStringLiteral("MS"), QStringLiteral("20")},
        {QStringLiteral("udpstream-report-wait"),
            QStringLiteral("Report this long after the client's last stream packet when not "
                           "all 1000 arrived (default 2000)."),
            QStringLiteral("MS"), QStringLiteral("2000")},
        {QStringLiteral("udpstream-idle-seconds"),
            QStringLiteral("Forget a session after N seconds of silence (default 60)."),
            QStringLiteral("N"), QStringLiteral("60")},
        {QStringLiteral("udpstream-max-sessions"),
            QStringLiteral("Refuse new stream sessions while N are open (default 5000)."),
            QStringLiteral("N"), QStringLiteral("5000")},
        {QStringLiteral("udpstream-max-per-address"),
            QStringLiteral("Refuse new stream sessions from an address that streams N (default "
                           "250)."),
            QStringLiteral("N"), QStringLiteral("250")},
        {QStringLiteral("udpstream-max-per-prefix"),
            QStringLiteral("Refuse new stream sessions from a /24 or /64 that streams N (default "
                           "500)."),
            QStringLiteral("N"), QStringLiteral("500")},
        {QStringLiteral("bandwidth-port"), QStringLiteral("Bandwidth TCP port (default 5970)."),
            QStringLiteral("PORT"), QStringLiteral("5970")},
        {QStringLiteral("bandwidth-seconds"),
            QStringLiteral("Phase duration in seconds that the bandwidth service offers "
                           "(default 30)."),
            QStringLiteral("N"), QString::number(BandwidthService::BANDWIDTH_DEFAULT_SECONDS)},
        {QStringLiteral("bandwidth-reject"),
            QStringLiteral("Refuse every bandwidth request (answer \"NOPE\").")},
        {QStringLiteral("reversetraceroute-port"),
            QStringLiteral("Reverse traceroute TCP port (default 10012)."), QStringLiteral("PORT"),
            QStringLiteral("10012")},
        {QStringLiteral("traceroute"),
            QStringLiteral("Traceroute program (default /usr/bin/traceroute); it is run as PATH "
                           "%1 ADDRESS.")
                .arg(ReverseTracerouteService::tracerouteArguments().join(QLatin1Char(' '))),
            QStringLiteral("PATH"), QStringLiteral("/usr/bin/traceroute")},
        {QStringLiteral("traceroute-cache-seconds"),
            QStringLiteral("Keep a traced path for N seconds (default 30)."), QStringLiteral("N"),
            QString::number(ReverseTracerouteService::REVERSE_DEFAULT_CACHE_SECONDS)},
        {QStringLiteral("metrics"),
            QStringLiteral("Serve the services' counters as Prometheus text on ADDR:PORT "
                           "(off by default)."),
            QStringLiteral("ADDR:PORT")},
        {QStringLiteral("verbose"), QStringLiteral("Log every request.")},
    };
    parser.addOptions(options);
    // Ends the program by itself for --help, --version and unknown options, so the code below sees
    // only a command line that could be parsed.
    parser.process(app);
    g_verbose = parser.isSet(QStringLiteral("verbose"));
    if (!parser.positionalArguments().isEmpty())
        fail(QStringLiteral("unexpected argument \"%1\"; see --help")
                 .arg(parser.positionalArguments().first()));

    // QHostAddress parses numeric text and looks up no names, so a host name gives a null address
    // and is refused. The one address applies to all chosen services.
    const QHostAddress address(parser.value(QStringLiteral("listen")));
    if (address.isNull())
        fail(QStringLiteral("--listen wants a numeric IPv4 or IPv6 address, not \"%1\"")
                 .arg(parser.value(QStringLiteral("listen"))));

    // Starts with all services, and --only replaces the selection instead of adding to it. As a
    // set it ignores repeats: "echo,echo" builds one echo service.
    QSet<QString> wanted(SERVICE_NAMES.begin(), SERVICE_NAMES.end());
    if (parser.isSet(QStringLiteral("only"))) {
        wanted.clear();
        const QStringList names
            = parser.value(QStringLiteral("only")).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString &name : names) {
            if (!SERVICE_NAMES.contains(name.trimmed()))
                fail(QStringLiteral("--only: unknown service \"%1\"; the services are %2")
                         .arg(name.trimmed(), SERVICE_NAMES.join(QLatin1Char(','))));
            wanted.insert(name.trimmed());
        }
        // Reached by a value such as ",", whose empty parts are skipped; without this check the
        // program would report ready with nothing running.
        if (wanted.isEmpty())
            fail(QStringLiteral("--only names no service"));
    }

    QList<quint16> echoPorts;
    // Repeated options and lists add up in the order given: "--echo-port 5061,69 --echo-port 7000"
    // yields three ports, and the echo service opens one socket for each.
    for (const QString &value : parser.values(QStringLiteral("echo-port"))) {
        for (const QString &part : value.split(QLatin1Char(','), Qt::SkipEmptyParts))
            echoPorts.append(port(part, QStringLiteral("echo-port")));
    }
    // Applies when the option is absent and also when its values hold nothing but commas.
    if (echoPorts.isEmpty())
        echoPorts = {5061, 69};

    bool lossOk = false;
    const double echoLoss = parser.value(QStringLiteral("echo-loss")).toDouble(&lossOk);
    // NaN compares false with both bounds and would slip through the range check alone, hence
    // isfinite(). With 25, the echo service's accumulator reaches 100 on every fourth datagram and
    // drops it; 100 drops them all.
    if (!lossOk || !std::isfinite(echoLoss) || echoLoss < 0.0 || echoLoss > 100.0)
        fail(QStringLiteral("--echo-loss wants a percentage from 0 to 100, not \"%1\"")
                 .arg(parser.value(QStringLiteral("echo-loss"))));

    // These values are checked whether or not udpstream is wanted, while numbers read inside the
    // blocks below are checked only when their service is built.
    UdpStreamSettings stream;
    stream.intervalMs = int(number(parser, QStringLiteral("udpstream-interval"), 1, 1000));
    stream.reportWaitMs = int(number(parser, QStringLiteral("udpstream-report-wait"), 0, 60000));
    stream.idleSeconds = int(number(parser, QStringLiteral("udpstream-idle-seconds"), 1, 86400));
    stream.maxSessions = int(number(parser, QStringLiteral("udpstream-max-sessions"), 1, 100000));
    stream.maxSessionsPerAddress
        = int(number(parser, QStringLiteral("udpstream-max-per-address"), 1, 100000));
    stream.maxSessionsPerPrefix
        = int(number(parser, QStringLiteral("udpstream-max-per-prefix"), 1, 100000));

    // The services get no QObject parent; this vector is their sole owner. It is declared after
    // app, so they are destroyed while the application object still exists.
    std::vector<std::unique_ptr<TestService>> services;
    if (wanted.contains(QStringLiteral("echo")))
        services.emplace_back(new EchoService(
            echoPorts, int(number(parser, QStringLiteral("echo-delay"), 0, 3600000)), echoLoss));
    if (wanted.contains(QStringLiteral("natbinding")))
        services.emplace_back(
            new NatBindingService(port(parser.value(QStringLiteral("natbinding-port")),
                                      QStringLiteral("natbinding-port")),
                int(number(parser, QStringLiteral("natbinding-max-pending"), 0, 1000000)),
                int(number(parser, QStringLiteral("natbinding-max-delay"), 0, 65535))));
    if (wanted.contains(QStringLiteral("sip")))
        services.emplace_back(new SipService(
            port(parser.value(QStringLiteral("sip-port")), QStringLiteral("sip-port"))));
    if (wanted.contains(QStringLiteral("udpstream")))
        services.emplace_back(new UdpStreamService(
            port(parser.value(QStringLiteral("udpstream-port")), QStringLiteral("udpstream-port")),
            stream));
    if (wanted.contains(QStringLiteral("bandwidth")))
        services.emplace_back(new BandwidthService(
            port(parser.value(QStringLiteral("bandwidth-port")), QStringLiteral("bandwidth-port")),
            int(number(parser, QStringLiteral("bandwidth-seconds"), 1, 3600)),
            parser.isSet(QStringLiteral("bandwidth-reject"))));
    if (wanted.contains(QStringLiteral("reversetraceroute")))
        services.emplace_back(new ReverseTracerouteService(
            port(parser.value(QStringLiteral("reversetraceroute-port")),
                QStringLiteral("reversetraceroute-port")),
            parser.value(QStringLiteral("traceroute")),
            int(number(parser, QStringLiteral("traceroute-cache-seconds"), 0, 86400))));

    // The first failure ends the program before any endpoint has been written, so a partial start
    // never shows listening lines.
    for (const auto &service : services) {
        QString error;
        if (!service->listen(address, &error))
            fail(error);
    }
    // Declared after services so that it is destroyed before the objects it watches.
    std::unique_ptr<MetricsServer> metrics;
    if (parser.isSet(QStringLiteral("metrics"))) {
        const QString text = parser.value(QStringLiteral("metrics"));
        // The last colon separates the port, since an IPv6 address has colons of its own:
        // "[::1]:9100" splits at index 5 into "[::1]" and "9100", and the brackets are then
        // removed. Without a colon the index is -1, for which left() would return the whole text;
        // qMax() makes the host empty instead.
        const int colon = text.lastIndexOf(QLatin1Char(':'));
        QString host = text.left(qMax(0, colon));
        if (host.startsWith(QLatin1Char('[')) && host.endsWith(QLatin1Char(']')))
            host = host.mid(1, host.size() - 2);
        const QHostAddress metricsAddress(host);
        if (colon < 0 || metricsAddress.isNull())
            fail(QStringLiteral("--metrics wants a numeric ADDR:PORT such as 127.0.0.1:9100, "
                                "not \"%1\"")
                     .arg(text));
        std::vector<const TestService *> watched;
        for (const auto &service : services)
            watched.push_back(service.get());
        metrics.reset(new MetricsServer(watched));
        QString error;
        if (!metrics->listen(
                metricsAddress, port(text.mid(colon + 1), QStringLiteral("metrics")), &error))
            fail(error);
    }
    // Asked only after listen(), when port 0 has been replaced by the port the system chose. A
    // service may give several lines; echo gives one per socket.
    for (const auto &service : services) {
        for (const ServiceEndpoint &endpoint : service->endpoints()) {
            writeLine(QStringLiteral("%1 listening on %2/%3")
                          .arg(service->name(),
                              TestService::endpointText(endpoint.address, endpoint.port),
                              endpoint.transport));
        }
    }
    if (metrics)
        writeLine(QStringLiteral("metrics listening on %1/tcp")
                      .arg(TestService::endpointText(metrics->address(), metrics->port())));
    // SIGTERM and SIGINT end the loop; the services close their sockets and end their traceroutes
    // as they are destroyed.
    StopSignals stopSignals;
    // quit() makes exec() return 0, so a stop by signal ends with status 0 and main() returns
    // normally, which runs the destructors.
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &app, [](int signalNumber) {
        writeLine(QStringLiteral("stopping on signal %1").arg(signalNumber));
        QCoreApplication::quit();
    });
    // Must stay the last startup line. The loop is not running yet, but the sockets are bound, so
    // the kernel holds what arrives until exec() starts to handle it.
    writeLine(QStringLiteral("ready"));
    return app.exec();
}
