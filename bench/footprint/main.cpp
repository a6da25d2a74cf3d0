// The agent's daemon at rest: starts `pelm -d` with a home of its own and every service of the
// provider pointed at a closed port on loopback, beside iperf3's and irtt's idle servers started in
// the same run, lets them settle, then prints each one's resident and proportional memory and how
// often it wakes up, with the agent's figures as ratios to the peers'.
//
//   pelm-bench-footprint [--pelm PATH] [--address ADDR] [--settle S] [--window S] [--runs N]

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// One reading of one program in one run. Memory is in units of 1024 kB. medianOf folds the
// readings of all runs into another Sample.
struct Sample
{
    double rssMb = 0;
    double pssMb = 0;
    double pssAnonMb = 0;
    double wakeupsPerSecond = 0;
    int threads = 0;
};

// The kB value of a "Name:   N kB" line of a /proc file.
double kilobytes(const QByteArray &text, const QByteArray &name)
{
    // The newline in front ties the name to the start of a line, so "Pss" does not match inside
    // "SwapPss:", and the colon keeps it from matching "Pss_Anon:".
    const int at = text.indexOf("\n" + name + ":");
    // A field the kernel does not report reads as 0, just like a real zero.
    if (at < 0)
        return 0;
    // The 2 skips the newline and the colon. From "\nRss:   5120 kB" the rest begins "5120 kB",
    // and the part before the space gives 5120.
    const QByteArray rest = text.mid(at + name.size() + 2).trimmed();
    return rest.left(rest.indexOf(' ')).toDouble();
}

// Puts a newline before the text so that kilobytes() finds the first line of a file like any
// other. A file that cannot be opened gives an empty array, in which every field reads as 0.
QByteArray readProc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? "\n" + file.readAll() : QByteArray();
}

// How often the process was put on a CPU, summed over its threads: the third field of each
// thread's schedstat (its count of runs), which for an idle process is its wake-ups. Kernels
// without schedstat give the context switches of the threads' status instead.
struct Wakeups
{
    quint64 count = 0;
    int threads = 0;
};

// The counts run from each thread's start, so a single call says little: main takes the difference
// of two. fromSchedstat is written for each thread and so tells the source used for the last one;
// it keeps its value when the process has no task directory.
Wakeups wakeups(qint64 pid, bool *fromSchedstat)
{
    Wakeups total;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    const QStringList entries = tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &task : entries) {
        ++total.threads;
        QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
        if (schedstat.open(QIODevice::ReadOnly)) {
            // simplified() drops the trailing newline that would otherwise stick to the last
            // field: "81234 512 97\n" splits into three fields, and 97 is added.
            const QList<QByteArray> fields = schedstat.readAll().simplified().split(' ');
            if (fields.size() >= 3) {
                total.count += fields.at(2).toULongLong();
                *fromSchedstat = true;
                // Without this the thread would be counted a second time from its status.
                continue;
            }
        }
        const QByteArray status = readProc(tasks.filePath(task + QStringLiteral("/status")));
        total.count += quint64(kilobytes(status, "voluntary_ctxt_switches"))
            + quint64(kilobytes(status, "nonvoluntary_ctxt_switches"));
        *fromSchedstat = false;
    }
    return total;
}

// A measured program and what is kept of it between runs: process is replaced in each run it
// starts in, samples gains at most one entry a run, and a failure, once set, keeps it from being
// started again. main fills the members by position, so their order has to match its braces.
struct Program
{
    QString name;
    QString program;
    QStringList arguments;
    std::unique_ptr<QProcess> process;
    std::vector<Sample> samples;
    // The count at the start of the measuring window, not at the start of the process.
    quint64 wakeupsAtStart = 0;
    bool fromSchedstat = true;
    QString failure;
};

// Replaces the QProcess of the run before, which stop() has been called on by then. On failure the
// error text stays in program.failure, which makes main skip the program in later runs.
bool start(Program &program, const QProcessEnvironment &environment)
{
    program.process = std::make_unique<QProcess>();
    program.process->setProcessEnvironment(environment);
    // main sleeps without an event loop, so nobody would read a pipe; a program that prints a lot
    // would block once it was full.
    program.process->setStandardOutputFile(QProcess::nullDevice());
    program.process->setStandardErrorFile(QProcess::nullDevice());
    program.process->start(program.program, program.arguments);
    if (!program.process->waitForStarted(5000)) {
        program.failure = program.process->errorString();
        return false;
    }
    return true;
}

// Both have to hold: a process that QProcess regards as running, and the smaps_rollup entry that
// main reads the memory from. On a kernel without that file no program counts as alive.
bool alive(const Program &program)
{
    return program.process && program.process->state() == QProcess::Running
        && QFile::exists(QStringLiteral("/proc/%1/smaps_rollup").arg(program.process->processId()));
}

// Asks with SIGTERM first and kills after 5 s. The waiting matters: the next run starts the same
// servers on the same address, and the home directory is removed right after.
void stop(Program &program)
{
    if (!program.process || program.process->state() == QProcess::NotRunning)
        return;
    program.process->terminate();
    if (!program.process->waitForFinished(5000)) {
        program.process->kill();
        program.process->waitForFinished(2000);
    }
}

// Takes a copy because it sorts. An even count gives the mean of the two middle values: 4, 1, 3, 2
// sorts to 1, 2, 3, 4 and yields 2.5.
double median(std::vector<double> values)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const size_t middle = values.size() / 2;
    return values.size() % 2 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each figure gets a median of its own, so the result may mix values of different runs.
Sample medianOf(const std::vector<Sample> &samples)
{
    const auto column = [&samples](double Sample::*field) {
        std::vector<double> values;
        for (const Sample &sample : samples)
            values.push_back(sample.*field);
        return median(values);
    };
    Sample result;
    result.rssMb = column(&Sample::rssMb);
    result.pssMb = column(&Sample::pssMb);
    result.pssAnonMb = column(&Sample::pssAnonMb);
    result.wakeupsPerSecond = column(&Sample::wakeupsPerSecond);
    // An int cannot go through column's pointer to a double member; the last run's count stands
    // for all.
    result.threads = samples.empty() ? 0 : samples.back().threads;
    return result;
}

// Below 1 the agent takes less than the peer: 9 against 12 prints 0.75x. A peer at 0, for lack of
// samples or of wake-ups, prints "-" instead of dividing by zero.
QString ratio(double pelm, double peer)
{
    return peer > 0 ? QString::number(pelm / peer, 'f', 2) + QLatin1Char('x') : QStringLiteral("-");
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Memory and wake-ups of the idle daemon beside iperf3's and irtt's servers and the bare "
        "Qt libraries' floor"));
    parser.addHelpOption();
    const QCommandLineOption pelmOption(QStringLiteral("pelm"),
        QStringLiteral("The pelm program to start with -d."), QStringLiteral("PATH"),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pelm")));
    const QCommandLineOption addressOption(QStringLiteral("address"),
        QStringLiteral("Loopback address for the peers and the provider's closed port."),
        QStringLiteral("ADDR"), QStringLiteral("127.0.0.93"));
    const QCommandLineOption settleOption(QStringLiteral("settle"),
        QStringLiteral("Seconds from the start until idle (default 20)."), QStringLiteral("S"),
        QStringLiteral("20"));
    const QCommandLineOption windowOption(QStringLiteral("window"),
        QStringLiteral("Seconds over which wake-ups are counted (default 30)."),
        QStringLiteral("S"), QStringLiteral("30"));
    const QCommandLineOption runsOption(QStringLiteral("runs"),
        QStringLiteral(
            "Runs, each starting every program afresh; medians are printed (default 3)."),
        QStringLiteral("N"), QStringLiteral("3"));
    parser.addOptions({pelmOption, addressOption, settleOption, windowOption, runsOption});
    parser.process(app);

    const QString address = parser.value(addressOption);
    // toInt() gives 0 for text that is no number, so such input, 0 and negative values all become
    // 1. That keeps the division by windowSeconds valid and makes at least one run.
    const int settleSeconds = qMax(1, parser.value(settleOption).toInt());
    const int windowSeconds = qMax(1, parser.value(windowOption).toInt());
    const int runs = qMax(1, parser.value(runsOption).toInt());

    std::vector<Program> programs;
    // The agent has to stay first: the ratios, the note on the source of the wake-ups and the exit
    // status all take index 0 as the agent.
    programs.push_back({QStringLiteral("pelm -d"), parser.value(pelmOption), {QStringLiteral("-d")},
        {}, {}, 0, true, {}});
    programs.push_back({QStringLiteral("Qt floor"),
        QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("pelm-bench-qtfloor")),
        {}, {}, {}, 0, true, {}});
    // The two peers are given by bare name and so looked up in PATH, unlike the floor program,
    // which is expected beside this one.
    programs.push_back({QStringLiteral("iperf3 -s"), QStringLiteral("iperf3"),
        {QStringLiteral("-s"), QStringLiteral("-B"), address}, {}, {}, 0, true, {}});
    programs.push_back({QStringLiteral("irtt server"), QStringLiteral("irtt"),
        {QStringLiteral("server"), QStringLiteral("-b"), address}, {}, {}, 0, true, {}});

    std::printf("idle after %d s, wake-ups over the next %d s, %d run(s), medians; "
                "peers on %s, the provider's services at http://%s:9/ (closed)\n",
        settleSeconds, windowSeconds, runs, qPrintable(address), qPrintable(address));
    for (int run = 0; run < runs; ++run) {
        // Removed at the end of the loop's body, after stop() has been called on the programs that
        // use it.
        QTemporaryDir home;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // The XDG paths are set as well as HOME because values inherited from the caller's
        // environment would take precedence over it.
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(
            QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral(".config")));
        environment.insert(
            QStringLiteral("XDG_DATA_HOME"), home.filePath(QStringLiteral(".local/share")));
        environment.insert(
            QStringLiteral("XDG_CACHE_HOME"), home.filePath(QStringLiteral(".cache")));
        const QString closed = QStringLiteral("http://%1:9/").arg(address);
        for (const char *name :
            {"KORVOVIEW_API_URL", "KORVOVIEW_RESULT_INGESTER_URL", "KORVOVIEW_SYSCODE_HASHMAP_URL",
                "KORVOVIEW_KILLSWITCH_URL", "KORVOVIEW_PREQUAL_API_URL", "KORVOVIEW_WEB_URL"})
            environment.insert(QLatin1String(name), closed);

        // A program that cannot start is reported once and left out; the others are still
        // measured.
        for (Program &program : programs) {
            if (program.failure.isEmpty() && !start(program, environment))
                std::printf("cannot start %s: %s\n", qPrintable(program.program),
                    qPrintable(program.failure));
        }
        // One wait for all, counted from the last start, so the programs idle side by side under
        // the same load of the machine.
        QThread::sleep(ulong(settleSeconds));
        for (Program &program : programs) {
            if (alive(program))
                program.wakeupsAtStart
                    = wakeups(program.process->processId(), &program.fromSchedstat).count;
        }
        QThread::sleep(ulong(windowSeconds));
        for (Program &program : programs) {
            if (!alive(program)) {
                // Keeps an earlier cause, such as the error from start(). Setting it also rules
                // the program out of later runs, though samples already taken still count.
                if (program.failure.isEmpty())
                    program.failure = QStringLiteral("ended before it was measured");
                continue;
            }
            const qint64 pid = program.process->processId();
            const Wakeups now = wakeups(pid, &program.fromSchedstat);
            const QByteArray rollup = readProc(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
            Sample sample;
            sample.rssMb = kilobytes(rollup, "Rss") / 1024;
            sample.pssMb = kilobytes(rollup, "Pss") / 1024;
            sample.pssAnonMb = kilobytes(rollup, "Pss_Anon") / 1024;
            // A count of 1200 at the start and 1230 after a window of 30 s gives 1.00 per second.
            sample.wakeupsPerSecond = double(now.count - program.wakeupsAtStart) / windowSeconds;
            sample.threads = now.threads;
            program.samples.push_back(sample);
        }
        for (Program &program : programs)
            stop(program);
    }

    std::printf("%-12s %8s %8s %9s %10s %8s\n", "program", "RSS MB", "PSS MB", "anon MB",
        "wakeups/s", "threads");
    std::vector<Sample> medians;
    for (const Program &program : programs) {
        // Pushed for a program without samples too, so that the indexes of medians and programs
        // stay the same for the ratios below.
        medians.push_back(medianOf(program.samples));
        if (program.samples.empty()) {
            std::printf("%-12s %s\n", qPrintable(program.name), qPrintable(program.failure));
            continue;
        }
        const Sample &m = medians.back();
        std::printf("%-12s %8.1f %8.1f %9.1f %10.2f %8d\n", qPrintable(program.name), m.rssMb,
            m.pssMb, m.pssAnonMb, m.wakeupsPerSecond, m.threads);
    }
    for (size_t peer = 1; peer < programs.size(); ++peer) {
        std::printf("pelm -d / %-11s RSS %s, PSS %s, wake-ups %s\n",
            qPrintable(programs[peer].name),
            qPrintable(ratio(medians[0].rssMb, medians[peer].rssMb)),
            qPrintable(ratio(medians[0].pssMb, medians[peer].pssMb)),
            qPrintable(ratio(medians[0].wakeupsPerSecond, medians[peer].wakeupsPerSecond)));
    }
    // Names the source used for the agent only; the peers keep flags of their own.
    std::printf("wake-ups: %s; PSS shares each library among the processes that map it, so it "
                "depends on what else runs\n",
        programs[0].fromSchedstat ? "runs of the threads on a CPU (schedstat)"
                                  : "context switches of the threads (status)");
    std::printf("targets: pelm -d RSS <= 12 MB, PSS <= 4 MB, wake-ups <= 0.5/s\n");
    // Only an agent without a single sample fails the bench; a missing peer or a missed target
    // does not.
    return programs[0].samples.empty() ? 1 : 0;
}
