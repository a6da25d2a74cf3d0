// pelm-probe: runs one test through the agent's own queue and launchers and prints its result
// document on standard output. Nothing is sent anywhere, and the agent's settings are left alone.
// Exit status: 0 the test ran and reached its server, 1 it ran and reached nothing (its document
// then gives the reason under "failure") or failed, 2 it was refused before it started, 130
// interrupted (143 terminated).
#include "probesummary.h"

#include "appidentity.h"
#include "bandwidth.h"
#include "catalogue.h"
#include "pelm.h"
#include "reporttext.h"
#include "testbase.h"
#include "udpstream.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSettings>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

// main returns these statuses, or the handlers pass them to QCoreApplication::exit(), which makes
// exec() return them.
constexpr int EXIT_REACHED = 0;
constexpr int EXIT_REACHED_NOTHING = 1;
constexpr int EXIT_REFUSED = 2;
// 128 + the signal: 130 for Ctrl-C, 143 for SIGTERM.
constexpr int EXIT_SIGNALLED = 128;
// How long a killed test may take to wind down before the program leaves anyway.
constexpr int KILL_GRACE_MS = 3000;
// Older debug lines are dropped first, so a refusal shows at most this many lines.
constexpr int RECENT_LINES = 6;

bool s_verbose = false;
// Set once a warning or worse has been printed. A start that fails afterwards does not repeat the
// debug lines, since a reason is already on the screen.
bool s_warned = false;
// The agent's latest debug lines, kept while they are not shown: when a request does not start,
// they hold the reason.
QStringList s_recent;
// The signal handler writes to [1] and the notifier in main reads from [0]. Both stay -1 until
// pipe2() succeeds, and the handler is installed only after that, so it never writes to -1.
int s_signalPipe[2] = {-1, -1};

// The agent's account of each run ("TST_TCP started (run …)", "TST_TCP ended: …") is for the
// operator's journal; here the person watching sees the run itself, and reads it with --verbose.
bool isRunLogLine(const QString &message)
{
    // Static, so the expression is built once and not for each message. The anchor keeps other
    // lines that merely mention a test type in the output.
    static const QRegularExpression line(QStringLiteral("^TST_[A-Z]+ (started \\(run |ended: )"));
    return line.match(message).hasMatch();
}

// Qt passes its own and the agent's messages here. Without --verbose, run log lines are dropped
// and debug lines are kept in s_recent; everything else goes to standard error, so standard output
// stays free for the result document.
void probeMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (type == QtInfoMsg && !s_verbose && isRunLogLine(message))
        return;
    if (type == QtDebugMsg && !s_verbose) {
        // simplified() folds line breaks and runs of blanks into single blanks, so each entry
        // prints as one line.
        s_recent.append(message.simplified());
        while (s_recent.size() > RECENT_LINES)
            s_recent.removeFirst();
        return;
    }
    if (type != QtDebugMsg && type != QtInfoMsg)
        s_warned = true;
    // Indexed by QtMsgType, whose values are debug 0, warning 1, critical 2, fatal 3 and info 4.
    // That is why "info" stands last; sorting this list by severity would mislabel the messages.
    static const char *const prefixes[] = {"debug", "warning", "critical", "fatal", "info"};
    fprintf(stderr, "pelm-probe: %s: %s\n", prefixes[type], message.toLocal8Bit().constData());
    if (type == QtFatalMsg)
        abort();
}

struct TypeUsage
{
    const char *code;
    const char *arguments;
};

// Both the help text and the usage hint for a bad port come from this table. The port check uses
// the entry it finds without testing for the end, so each type for which takesPort() is true must
// have a row here.
const TypeUsage USAGES[] = {
    {Catalogue::TST_TRACEROUTE, "HOST"},
    {Catalogue::TST_NETINFO, "(no arguments)"},
    {Catalogue::TST_ICMPPING, "HOST"},
    {Catalogue::TST_UDPPING, "HOST [PORT]   (echo port, 5061 by default)"},
    {Catalogue::TST_DNS,
        "[--param name=NAME --param request_type=A|SRV]   (both defaults "
        "without parameters)"},
    {Catalogue::TST_NATBINDINGTIMEOUT, "HOST"},
    {Catalogue::TST_NATBINDINSTRESS, "HOST"},
    {Catalogue::TST_SIPALG, "HOST"},
    {Catalogue::TST_UDPSTREAM, "HOST CHANNELS [--interval S]"},
    {Catalogue::TST_BANDWIDTH,
        "HOST [--param nominal_rate=MBIT] [--direction up|down|both] [--seconds N] "
        "[--interval S]   (MBIT: the rate asked for, up to 1000, 100 by default)"},
    {Catalogue::TST_REVERSETRACEROUTE, "HOST"},
    {Catalogue::TST_TCP, "HOST PORT"},
    {Catalogue::TST_LOADEDLATENCY,
        "HOST   (about 30 s: idle, then the line saturated up and down)"},
};

QString typesHelp()
{
    QString text = QStringLiteral("Test types and their arguments:\n");
    // The negative field width pads the code on the right to 22 columns, so the arguments line up.
    for (const TypeUsage &usage : USAGES)
        text += QStringLiteral("  %1 %2\n")
                    .arg(QLatin1String(usage.code), -22)
                    .arg(QLatin1String(usage.arguments));
    return text;
}

// "key=value": the value as JSON when it parses as a JSON value, else as text.
bool parseAssignment(const QString &assignment, QString *key, QJsonValue *value)
{
    const int equals = assignment.indexOf(QLatin1Char('='));
    // Turns away both a missing '=' (-1) and an empty key (0). The split is at the first '=', so a
    // value may itself contain further ones.
    if (equals <= 0)
        return false;
    *key = assignment.left(equals);
    const QString text = assignment.mid(equals + 1);
    // QJsonDocument takes only an array or an object at the top level, hence the brackets. "100"
    // becomes [100] and yields a number, while "ping.example.net" does not parse and stays text.
    // "1,2" gives two elements and an empty value gives none, so these stay text as well.
    const QJsonDocument document
        = QJsonDocument::fromJson(QStringLiteral("[%1]").arg(text).toUtf8());
    *value = document.isArray() && document.array().size() == 1 ? document.array().first()
                                                                : QJsonValue(text);
    return true;
}

// Letters to insert, delete or change to turn one text into the other.
int editDistance(const QString &a, const QString &b)
{
    // One row of the Levenshtein table is enough: after round i, row[j] is the distance from the
    // first i letters of a to the first j letters of b. Before the first round a contributes
    // nothing, so row[j] is j insertions.
    QVector<int> row(b.size() + 1);
    for (int j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (int i = 1; i <= a.size(); ++i) {
        // Holds the previous round's row[j - 1], which the inner loop has overwritten by the time
        // it is needed. For "AB" to "B" the row goes from 0 1 to 1 1, then to 2 1: the last step
        // takes the diagonal 1 at no cost as the Bs match, so the distance is 1.
        int diagonal = row[0];
        row[0] = i;
        for (int j = 1; j <= b.size(); ++j) {
            const int above = row[j];
            // The three candidates are deleting a letter of a, inserting a letter of b, and
            // keeping or changing the letter, which costs 0 or 1.
            row[j]
                = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The catalogue's code nearest to a mistyped one ("icmpping", "TST_NATBINDINGSTRESS"), or
// nothing when none is near.
QString nearestTestType(const QString &typed)
{
    constexpr int MAXIMUM_DISTANCE = 3;
    const QString upper = typed.toUpper();
    QString nearest;
    // One above the limit, so the strict comparison below still accepts a distance of exactly 3.
    // Among equally near codes the first in the catalogue wins.
    int best = MAXIMUM_DISTANCE + 1;
    for (const Catalogue::TestType &testType : Catalogue::testTypes()) {
        const QString code = QLatin1String(testType.code);
        // Measured with and without the "TST_" prefix. A bare "icmpping" is 4 insertions away from
        // the full code, which is over the limit, but 0 away from the code without its prefix.
        const int distance = std::min(
            editDistance(upper, code), editDistance(upper, code.mid(int(qstrlen("TST_")))));
        if (distance < best) {
            best = distance;
            nearest = code;
        }
    }
    return nearest;
}

// The types whose argument after the host is a port.
bool takesPort(const QString &type)
{
    return type == QLatin1String(Catalogue::TST_UDPPING)
        || type == QLatin1String(Catalogue::TST_TCP);
}

// --direction: the bandwidth test's phases that run.
const struct
{
    const char *name;
    // A mask with one bit per phase. "both" sets only the bit of the simultaneous phase; it is not
    // the sum of "up" and "down".
    unsigned phases;
} DIRECTIONS[] = {
    {"up", 1u << Bandwidth::Upstream},
    {"down", 1u << Bandwidth::Downstream},
    {"both", 1u << Bandwidth::Simultaneous},
};
// The help text, the check and its refusal all use these bounds, so they cannot drift apart.
constexpr double MIN_INTERVAL_SECONDS = 0.1;
constexpr double MAX_INTERVAL_SECONDS = 60;
// The Bandwidth limits are divided by a million because nominal_rate is given in Mbit/s.
constexpr double MAX_NOMINAL_RATE_MBIT = Bandwidth::BANDWIDTH_MAX_RATE / 1e6;
constexpr double MIN_NOMINAL_RATE_MBIT = Bandwidth::BANDWIDTH_MIN_RATE / 1e6;

// The types whose own traffic --bind can send from a chosen address.
bool takesSourceAddress(const QString &type)
{
    return type == QLatin1String(Catalogue::TST_ICMPPING)
        || type == QLatin1String(Catalogue::TST_TRACEROUTE)
        || type == QLatin1String(Catalogue::TST_UDPPING);
}

void say(const QString &text)
{
    fprintf(stderr, "pelm-probe: %s\n", text.toLocal8Bit().constData());
}

// Returns the status along with printing the reason, so a caller can refuse and leave in one
// statement. Before the event loop runs main returns it; the lookup handler passes it to exit().
int refuse(const QString &reason)
{
    say(reason);
    return EXIT_REFUSED;
}

void handleInterrupt(int signal)
{
    // The signal number itself travels through the pipe, so that the reader can tell Ctrl-C from
    // SIGTERM and form the exit status.
    const char byte = char(signal);
    // Nothing else is safe in a signal handler; the event loop reads the byte.
    [[maybe_unused]] const ssize_t written = ::write(s_signalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char *argv[])
{
    AppIdentity::apply();
    QCoreApplication application(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("pelm-probe"));
    QCoreApplication::setApplicationVersion(QLatin1String(AppIdentity::VERSION));
    qInstallMessageHandler(probeMessageHandler);

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Runs one network test as the agent would and prints its result "
                       "document as JSON on standard output; progress and notes go to standard "
                       "error.\n\nExit status: 0 the test ran and reached its server, 1 it ran "
                       "and reached nothing or failed, 2 it was refused before it started, 130 "
                       "interrupted.\n\n")
        + typesHelp());
    parser.addHelpOption();
    parser.addVersionOption();
    parser.addPositionalArgument(
        QStringLiteral("TYPE"), QStringLiteral("the test type, e.g. TST_ICMPPING"));
    parser.addPositionalArgument(QStringLiteral("ARGUMENTS"),
        QStringLiteral("the test's arguments (joined by blanks)"),
        QStringLiteral("[ARGUMENTS...]"));
    const QCommandLineOption paramOption(QStringLiteral("param"),
        QStringLiteral("a test parameter (DNS: name, request_type; bandwidth: nominal_rate)"),
        QStringLiteral("key=value"));
    const QCommandLineOption settingOption(QStringLiteral("setting"),
        QStringLiteral("an agent setting for this run, e.g. net/ping_host=ping.example.net"),
        QStringLiteral("key=value"));
    const QCommandLineOption verboseOption(
        QStringLiteral("verbose"), QStringLiteral("also print the agent's debug log"));
    const QCommandLineOption summaryOption(QStringLiteral("summary"),
        QStringLiteral("after the JSON, a few lines for people on standard error: the key "
                       "figures and the verdict lines that apply to this test"));
    const QCommandLineOption quietOption(
        QStringLiteral("quiet"), QStringLiteral("no progress lines on standard error"));
    const QCommandLineOption bindOption(QStringLiteral("bind"),
        QStringLiteral("send the test's traffic from this local address (ICMP ping, traceroute, "
                       "UDP ping)"),
        QStringLiteral("address"));
    const QCommandLineOption directionOption(QStringLiteral("direction"),
        QStringLiteral("bandwidth: only the upload phase (up), the download phase (down) or the "
                       "phase of both at once (both); all three without it"),
        QStringLiteral("up|down|both"));
    const QCommandLineOption secondsOption(QStringLiteral("seconds"),
        QStringLiteral("bandwidth: the seconds each phase asks for, 1 to %1 (%2 by default); the "
                       "server may grant fewer")
            .arg(Bandwidth::BANDWIDTH_MAX_PHASE_SECONDS)
            .arg(Bandwidth::BANDWIDTH_PHASE_SECONDS),
        QStringLiteral("N"));
    const QCommandLineOption intervalOption(QStringLiteral("interval"),
        QStringLiteral("bandwidth: a line of the rates every S seconds while a phase runs; UDP "
                       "stream: a line of the packets, the loss and the jitter every S seconds "
                       "while it runs, and one of the whole stream; %1 to %2")
            .arg(MIN_INTERVAL_SECONDS)
            .arg(MAX_INTERVAL_SECONDS),
        QStringLiteral("S"));
    parser.addOption(paramOption);
    parser.addOption(settingOption);
    parser.addOption(verboseOption);
    parser.addOption(summaryOption);
    parser.addOption(quietOption);
    parser.addOption(bindOption);
    parser.addOption(directionOption);
    parser.addOption(secondsOption);
    parser.addOption(intervalOption);
    // process() ends the program by itself for --help, --version and options it does not know, so
    // the code below sees only a command line that parsed.
    parser.process(application);
    s_verbose = parser.isSet(verboseOption);
    const bool summary = parser.isSet(summaryOption);
    const bool quiet = parser.isSet(quietOption);

    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty())
        return refuse(QStringLiteral("no test type given; try --help"));
    const QString type = positional.first();
    if (!Catalogue::isKnownTestType(type)) {
        const QString nearest = nearestTestType(type);
        return refuse(nearest.isEmpty()
                ? QStringLiteral("unknown test type '%1'; try --help").arg(type)
                : QStringLiteral("unknown test type '%1'; did you mean %2?").arg(type, nearest));
    }
    // Everything after the type becomes one string, for example "HOST 5061". The checks below
    // still look at the separate words.
    const QString arguments = positional.mid(1).join(QLatin1Char(' '));
    // The words are type, host and port, so a third one is the port. A missing port is not refused
    // here, since the UDP ping has a default.
    if (takesPort(type) && positional.size() > 2) {
        bool parsed = false;
        // toUInt() fails on text and on negative numbers, while 0 and values such as 70000 parse
        // and need the range check.
        const uint port = positional.at(2).toUInt(&parsed);
        if (!parsed || port == 0 || port > 0xffff) {
            return refuse(
                QStringLiteral("the port must be a number from 1 to 65535, not '%1'; usage: %2 %3")
                    .arg(positional.at(2), type,
                        QLatin1String(std::find_if(
                            std::begin(USAGES), std::end(USAGES), [&type](const TypeUsage &usage) {
                                return type == QLatin1String(usage.code);
                            })->arguments)));
        }
    }
    if (parser.isSet(bindOption)) {
        // QHostAddress reads only numeric addresses and looks nothing up, so a host name gives a
        // null address and is refused.
        const QHostAddress source(parser.value(bindOption));
        if (source.isNull())
            return refuse(QStringLiteral("--bind wants an IP address, not '%1'")
                              .arg(parser.value(bindOption)));
        if (!takesSourceAddress(type))
            return refuse(QStringLiteral("--bind does not apply to %1").arg(type));
        // Refused here rather than by the test: an address of no local interface.
        QUdpSocket probe;
        // No port is given, so the system picks a free one. The socket closes at the end of this
        // block and serves only to find out whether the address can be used.
        if (!probe.bind(source))
            return refuse(QStringLiteral("cannot send from %1: %2")
                              .arg(source.toString(), probe.errorString()));
        SourceAddress::set(source);
    }

    const bool bandwidth = type == QLatin1String(Catalogue::TST_BANDWIDTH);
    const bool stream = type == QLatin1String(Catalogue::TST_UDPSTREAM);
    for (const QCommandLineOption &option : {directionOption, secondsOption, intervalOption}) {
        // The bandwidth test takes all three options, the UDP stream only --interval, and other
        // types none. Options are told apart by their names: --seconds with a stream is refused
        // rather than silently ignored.
        const bool applies = bandwidth || (stream && option.names() == intervalOption.names());
        if (parser.isSet(option) && !applies)
            return refuse(
                QStringLiteral("--%1 does not apply to %2").arg(option.names().first(), type));
    }
    // Stays 0 when --interval is not given, and that 0 is handed on to the stream or the bandwidth
    // plan.
    int intervalMs = 0;
    if (parser.isSet(intervalOption)) {
        bool parsed = false;
        const double seconds = parser.value(intervalOption).toDouble(&parsed);
        if (!parsed || !(seconds >= MIN_INTERVAL_SECONDS && seconds <= MAX_INTERVAL_SECONDS))
            return refuse(QStringLiteral("--interval wants seconds from %1 to %2, not '%3'")
                              .arg(MIN_INTERVAL_SECONDS)
                              .arg(MAX_INTERVAL_SECONDS)
                              .arg(parser.value(intervalOption)));
        // Rounded, because the product may fall just below a whole number and a plain cast would
        // then lose a millisecond. 0.25 gives 250.
        intervalMs = int(std::lround(seconds * 1000));
    }
    if (stream)
        UdpStream::setReportIntervalMs(intervalMs);
    if (bandwidth) {
        // Fields whose option is absent keep the defaults of Plan; only the interval is always
        // written.
        Bandwidth::Plan plan;
        if (parser.isSet(directionOption)) {
            const QString direction = parser.value(directionOption);
            const auto found = std::find_if(std::begin(DIRECTIONS), std::end(DIRECTIONS),
                [&direction](const auto &each) { return direction == QLatin1String(each.name); });
            if (found == std::end(DIRECTIONS))
                return refuse(
                    QStringLiteral("--direction wants up, down or both, not '%1'").arg(direction));
            plan.phases = found->phases;
        }
        if (parser.isSet(secondsOption)) {
            bool parsed = false;
            const int seconds = parser.value(secondsOption).toInt(&parsed);
            if (!parsed || seconds < 1 || seconds > Bandwidth::BANDWIDTH_MAX_PHASE_SECONDS)
                return refuse(QStringLiteral("--seconds wants whole seconds from 1 to %1, not '%2'")
                                  .arg(Bandwidth::BANDWIDTH_MAX_PHASE_SECONDS)
                                  .arg(parser.value(secondsOption)));
            plan.phaseSeconds = seconds;
        }
        plan.intervalMs = intervalMs;
        Bandwidth::setPlan(plan);
    }

    QJsonObject parameters;
    for (const QString &assignment : parser.values(paramOption)) {
        QString key;
        QJsonValue value;
        if (!parseAssignment(assignment, &key, &value))
            return refuse(QStringLiteral("--param wants key=value, not '%1'").arg(assignment));
        // Refused here rather than replaced by the test: a rate the run would not ask for.
        if (bandwidth && key == QLatin1String("nominal_rate")
            && !(value.isDouble() && value.toDouble() >= MIN_NOMINAL_RATE_MBIT
                && value.toDouble() <= MAX_NOMINAL_RATE_MBIT)) {
            // Only a JSON number within the limits passes. nominal_rate=50 is accepted, while
            // "fast" or a 50 within quotes arrives as text and ends here.
            return refuse(QStringLiteral("nominal_rate wants Mbit/s from %1 to %2, not '%3'")
                              .arg(MIN_NOMINAL_RATE_MBIT)
                              .arg(MAX_NOMINAL_RATE_MBIT)
                              .arg(assignment.mid(assignment.indexOf(QLatin1Char('=')) + 1)));
        }
        // When a key is given twice, the later value replaces the earlier one.
        parameters.insert(key, value);
    }

    // A store of its own: a probe run never reads or changes the agent's settings.
    QTemporaryDir settingsDir;
    if (!settingsDir.isValid())
        return refuse(QStringLiteral("cannot create a temporary settings folder"));
    auto *settings = new QSettings(settingsDir.filePath(QStringLiteral("pelm-probe.conf")),
        QSettings::IniFormat, &application);
    // A fresh random code for each run. It is written before the --setting values, so one given
    // for the same key wins.
    settings->setValue(QStringLiteral("system_test_code"), QUuid().toString(QUuid::WithoutBraces));
    for (const QString &assignment : parser.values(settingOption)) {
        QString key;
        QJsonValue value;
        if (!parseAssignment(assignment, &key, &value))
            return refuse(QStringLiteral("--setting wants key=value, not '%1'").arg(assignment));
        settings->setValue(key, value.toVariant());
    }

    // Created only once the store holds all the --setting values, so that whatever it reads while
    // starting up already sees them.
    Pelm pelm(settings, nullptr);
    if (!pelm.initForSingleTest())
        return refuse(QStringLiteral("cannot create the test services"));

    int status = EXIT_REACHED_NOTHING;
    // Null until enqueueTestRequest() returns. The handlers below compare codes against it and so
    // ignore news of any other test. They capture these locals by reference, which holds because
    // exec() runs inside main.
    QUuid testCode;
    bool started = false;
    bool interrupted = false;
    // Ctrl-C is assumed until the pipe delivers the actual signal number.
    int signalled = EXIT_SIGNALLED + SIGINT;
    QObject::connect(&pelm, &Pelm::sequenceStatusChanged, &application,
        [&](const QUuid &code, const QString &identifier, const QString &text) {
            // Only the first status change of our test counts as its start. The lookup handler
            // relies on this flag to tell a running test from one that could not be launched.
            if (code == testCode && !started) {
                started = true;
                if (!quiet)
                    say(QStringLiteral("%1: %2").arg(identifier, text));
            }
        });
    // What an interrupted run shows: its latest figures, else its latest progress line.
    QJsonObject partial;
    QString lastProgress;
    QElapsedTimer clock;
    clock.start();
    QObject::connect(&TestProgress::instance(), &TestProgress::progress, &application,
        [&](const QUuid &code, const QString &text) {
            if (code != testCode)
                return;
            // Kept even with --quiet, since an interruption may need it as the last thing known
            // about the run.
            lastProgress = text;
            if (!quiet)
                say(text);
        });
    QObject::connect(&TestProgress::instance(), &TestProgress::partialResult, &application,
        [&](const QUuid &code, const QJsonObject &document) {
            // Each partial document replaces the one before, so an interruption shows only the
            // latest figures.
            if (code == testCode)
                partial = document;
        });
    // Connected after the controller's own handler, so this runs once the start was attempted.
    QObject::connect(&pelm, &Pelm::hostLookupFinished, &application,
        [&](const QString &destination, const QHostInfo &hostInfo, const CommandRequest &) {
            if (started)
                return;
            // Only a named host can have failed to resolve. With an empty destination the lookup's
            // error is passed over and the reason is taken from the debug lines.
            if (!destination.isEmpty() && hostInfo.error() != QHostInfo::NoError) {
                status = refuse(QStringLiteral("cannot resolve host '%1': %2")
                                    .arg(destination, hostInfo.errorString()));
            } else {
                // The launcher said why in its debug log, which is not shown without --verbose.
                say(QStringLiteral("the test did not start with the arguments '%1'")
                        .arg(arguments));
                // With --verbose the lines are already on the screen, and after a warning the
                // reason most likely is too, so the kept ones are shown only when neither applies.
                if (!s_verbose && !s_warned) {
                    for (const QString &line : qAsConst(s_recent))
                        say(QStringLiteral("  %1").arg(line));
                }
                status = EXIT_REFUSED;
            }
            QCoreApplication::exit(status);
        });
    const QString resultType = Catalogue::resultType(type);
    QObject::connect(&pelm, &Pelm::resultDocumentReady, &application,
        [&](const QUuid &code, const QString &, const QJsonObject &document, bool success) {
            if (code != testCode)
                return;
            // Tested before anything is printed, so an interrupted run leaves standard output
            // empty even if a document still arrives, and exits with the signal's status.
            if (interrupted) {
                say(QStringLiteral("interrupted; the test was stopped"));
                QCoreApplication::exit(signalled);
                return;
            }
            // A run that reached nothing ends with a document that says why, and prints it.
            if (success || document.contains(QLatin1String("failure"))) {
                fputs(QJsonDocument(document).toJson().constData(), stdout);
                // Flushed before the summary goes to the unbuffered standard error, so that on a
                // shared terminal the document comes first.
                fflush(stdout);
                // The document decides the exit status, not the success flag: a run may end with
                // success and still have reached no server, which gives 1.
                const bool reached = ProbeSummary::reachedServer(resultType, document);
                status = reached ? EXIT_REACHED : EXIT_REACHED_NOTHING;
                if (summary) {
                    for (const QString &line : ProbeSummary::lines(resultType, document))
                        fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
                }
                if (!reached) {
                    const QString failure = document.value(QLatin1String("failure")).toString();
                    if (failure == QLatin1String("server_busy"))
                        say(QStringLiteral("the test server was busy: nothing was measured; try "
                                           "again later"));
                    else
                        say(failure.isEmpty()
                                ? QStringLiteral("the test ran but reached nothing")
                                : QStringLiteral("the test ran but reached nothing: %1")
                                      .arg(failure));
                }
            } else {
                say(QStringLiteral("the test ended without a result (it failed or was stopped)"));
                status = EXIT_REACHED_NOTHING;
            }
            QCoreApplication::exit(status);
        });

    // Ctrl-C: kill the test as the agent would, then leave; a second Ctrl-C leaves at once.
    if (::pipe2(s_signalPipe, O_CLOEXEC | O_NONBLOCK) == 0) {
        // Moves the signal from the handler into the event loop, where it is allowed to print,
        // kill the test and start a timer.
        auto *notifier = new QSocketNotifier(s_signalPipe[0], QSocketNotifier::Read, &application);
        QObject::connect(notifier, &QSocketNotifier::activated, &application, [&]() {
            char byte = 0;
            // Empties the pipe, so the notifier does not fire again for old bytes. The read end is
            // non-blocking, or the read after the last byte would hang the event loop. The last
            // signal wins: a 15 for SIGTERM makes 143.
            while (::read(s_signalPipe[0], &byte, 1) > 0)
                signalled = EXIT_SIGNALLED + byte;
            // Covers the second signal, and a first one when there is no test to stop.
            if (interrupted || testCode.isNull()) {
                QCoreApplication::exit(signalled);
                return;
            }
            // Set before the kill, because the test's result may come back from within that call
            // and must already be treated as that of an interrupted run.
            interrupted = true;
            // As iperf3 does: what was measured until the interruption, then the kill.
            say(QStringLiteral("interrupted after %1 s; measured so far:")
                    .arg(ReportText().number(clock.elapsed() / 1000.0, 1)));
            // The figures come first, then the last progress line, then "nothing yet", so there is
            // always something after the colon.
            QStringList lines
                = partial.isEmpty() ? QStringList() : ProbeSummary::figures(resultType, partial);
            if (lines.isEmpty() && !lastProgress.isEmpty())
                lines.append(lastProgress);
            if (lines.isEmpty())
                lines.append(QStringLiteral("nothing yet"));
            for (const QString &line : qAsConst(lines))
                fprintf(stderr, "%s\n", line.toLocal8Bit().constData());
            pelm.killRunningTest(testCode);
            // A killed test normally leaves through the result handler. This timer ends the
            // program with the same status if no result comes in time.
            QTimer::singleShot(
                KILL_GRACE_MS, &application, [&] { QCoreApplication::exit(signalled); });
        });
        // The handlers go in only after the pipe and its notifier exist. If pipe2() failed, both
        // signals keep their default action and simply end the program.
        struct sigaction action = {};
        action.sa_handler = handleInterrupt;
        sigemptyset(&action.sa_mask);
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
    }

    // Forgets what was logged while the services were set up, so that a refusal shows only the
    // lines of this request.
    s_recent.clear();
    s_warned = false;
    testCode = pelm.enqueueTestRequest(type, arguments, QString(), parameters, 2);
    // The event loop has not started, so the reason is printed here from the kept lines and main
    // returns directly.
    if (testCode.isNull()) {
        say(QStringLiteral("the request was refused"));
        for (const QString &line : qAsConst(s_recent))
            say(QStringLiteral("  %1").arg(line));
        return EXIT_REFUSED;
    }
    // Runs until a handler calls exit(), whose argument becomes the program's exit status.
    return application.exec();
}
