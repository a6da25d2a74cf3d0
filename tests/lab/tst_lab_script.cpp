// lab/lab itself: what it stages reads back from the kernel, and down leaves nothing behind,
// also after an up that failed half way.
#include "labnetwork.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QtTest>

namespace {

// Joins both streams, standard output first, so that a check or a failure message covers what a
// command printed on either of them.
QString text(const LabNetwork::Run &run)
{
    return QString::fromUtf8(run.out + run.err);
}

QStringList namespaces()
{
    QProcess process;
    process.start(QStringLiteral("ip"), {QStringLiteral("netns"), QStringLiteral("list")});
    // The output is complete only once the process has ended. If ip cannot be started, the list
    // comes back empty.
    process.waitForFinished(10000);
    QStringList names;
    // A line can carry an id after the name, as in "ls-home (id: 0)"; the part before the first
    // space is the name alone.
    for (const QString &line : QString::fromUtf8(process.readAllStandardOutput())
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        names << line.section(QLatin1Char(' '), 0, 0);
    return names;
}

// Everything of an instance that could outlive it, as "what: where" texts.
QStringList leftovers(const LabNetwork &lab, const QList<qint64> &pids)
{
    QStringList found;
    for (const QString &ns : namespaces()) {
        // The dash belongs to the prefix: without it an instance "la" would also claim the
        // namespaces of one called "lab".
        if (ns.startsWith(lab.name() + QLatin1Char('-')))
            found << QStringLiteral("namespace: ") + ns;
    }
    for (const QString &where :
        {QStringLiteral("home"), QStringLiteral("router"), QStringLiteral("server")}) {
        const QString etc = QStringLiteral("/etc/netns/") + lab.namespaceName(where);
        if (QFileInfo::exists(etc))
            found << QStringLiteral("file: ") + etc;
    }
    if (QFileInfo::exists(lab.stateDir()))
        found << QStringLiteral("folder: ") + lab.stateDir();
    // The caller has to collect the pids beforehand, since they come from a journal in the state
    // folder, which is gone after down(). With an empty list no process is looked at.
    for (qint64 pid : pids) {
        // A zombie has ended; only its parent (or an init that does not reap) keeps its entry.
        QFile status(QStringLiteral("/proc/%1/status").arg(pid));
        // A status file that cannot be opened means that the process is gone, which is the wanted
        // outcome.
        if (status.open(QIODevice::ReadOnly) && !status.readAll().contains("State:\tZ"))
            found << QStringLiteral("process: %1").arg(pid);
    }
    return found;
}

// Returns an empty list when there is no journal. A caller that wants to prove that the processes
// ended should first check that it got some pids, as stagesWhatItIsAskedAndTakesItBack() does.
QList<qint64> journalPids(const LabNetwork &lab)
{
    QList<qint64> pids;
    QFile journal(lab.stateDir() + QStringLiteral("/journal"));
    if (!journal.open(QIODevice::ReadOnly))
        return pids;
    for (const QByteArray &line : journal.readAll().split('\n')) {
        const QList<QByteArray> words = line.split(' ');
        // Takes lines of exactly three words, "pid", one more word and the number. Other entries
        // are skipped, as is the empty piece after the last newline.
        if (words.size() == 3 && words.at(0) == "pid")
            pids << words.at(2).toLongLong();
    }
    return pids;
}

} // namespace

// Each test brings up instances under names and numbers of its own, from "ls" with 71 to "lc" with
// 75, so one test's network cannot be taken for another's.
class TestLabScript final : public QObject
{
    Q_OBJECT

private slots:
    void stagesWhatItIsAskedAndTakesItBack();
    void failedUpTakesBackWhatItMade();
    void refusesBadOptions_data();
    void refusesBadOptions();
    void twoInstancesSideBySide();
};

void TestLabScript::stagesWhatItIsAskedAndTakesItBack()
{
    LabNetwork lab(QStringLiteral("ls"), 71);
    QVERIFY2(lab.up({QStringLiteral("--nat-timeout"), QStringLiteral("6"),
                 QStringLiteral("--max-bindings"), QStringLiteral("40"),
                 QStringLiteral("--loss-up"), QStringLiteral("12.5"), QStringLiteral("--rate-down"),
                 QStringLiteral("20"), QStringLiteral("--sip-alg"), QStringLiteral("on"),
                 QStringLiteral("--delay"), QStringLiteral("10+2")}),
        lab.lastOutput().constData());
    // Read while the instance is up, because down() removes the journal together with its folder.
    const QList<qint64> pids = journalPids(lab);
    // Without a lower limit an empty list would make the check for leftover processes at the end
    // pass without looking at anything.
    QVERIFY2(pids.size() >= 6, "the servers, the switches and the wirefilter are in the journal");

    const QString router = QStringLiteral("router");
    // The kernel has one timeout for UDP flows without an answer and one for flows seen in both
    // directions. The single --nat-timeout option must set both.
    for (const QString &key : {QStringLiteral("net.netfilter.nf_conntrack_udp_timeout"),
             QStringLiteral("net.netfilter.nf_conntrack_udp_timeout_stream")}) {
        const LabNetwork::Run sysctl
            = lab.exec(router, QStringLiteral("sysctl"), {QStringLiteral("-n"), key});
        QCOMPARE(sysctl.out.trimmed(), QByteArray("6"));
    }
    const QString rules = text(lab.exec(
        router, QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")}));
    QVERIFY2(rules.contains(QStringLiteral("ct count over 40")), qPrintable(rules));
    // A loss of 12.5 percent becomes 1250 out of 10000: numgen draws from 0 to 9999, and the draws
    // below 1250 are dropped. Traffic that enters at veth-rh comes from home, so this is the
    // upstream side.
    QVERIFY2(rules.contains(QStringLiteral("iifname \"veth-rh\" numgen random mod 10000 < 1250")),
        qPrintable(rules));
    QVERIFY2(!rules.contains(QStringLiteral("oifname \"veth-rh\" numgen")), "no loss downstream");
    QVERIFY2(rules.contains(QStringLiteral("ct helper set \"sip-5060\"")), qPrintable(rules));
    const QString qdiscs = text(
        lab.exec(router, QStringLiteral("tc"), {QStringLiteral("qdisc"), QStringLiteral("show")}));
    // Downstream traffic leaves the router towards home through veth-rh, so the limit sits there.
    // The \S+ stands for the handle, which the kernel picks. A dot does not match a line break, so
    // the rate must be on the same line as the device.
    QVERIFY2(qdiscs.contains(
                 QRegularExpression(QStringLiteral("tbf \\S+ dev veth-rh root .*rate 20Mbit"))),
        qPrintable(qdiscs));
    // Only --rate-down was given, so the link towards the server must have no limit.
    QVERIFY2(!qdiscs.contains(QRegularExpression(QStringLiteral("tbf \\S+ dev veth-rs"))),
        qPrintable(qdiscs));

    // The home namespace resolves through dnsmasq first; the silent nameserver comes second.
    const QString resolv = text(lab.exec(
        QStringLiteral("home"), QStringLiteral("cat"), {QStringLiteral("/etc/resolv.conf")}));
    QStringList nameservers;
    // With (?m) the anchors match at every line, so each nameserver line gives one match, in the
    // order of the file.
    auto lines = QRegularExpression(QStringLiteral("(?m)^nameserver (\\S+)$")).globalMatch(resolv);
    while (lines.hasNext())
        nameservers << lines.next().captured(1);
    QCOMPARE(nameservers, QStringList({lab.server(), lab.silentNameserver()}));

    // The servers answer on the real ports, across the NAT.
    const LabNetwork::Run ping = lab.exec(QStringLiteral("home"), QStringLiteral("ping"),
        {QStringLiteral("-c"), QStringLiteral("5"), QStringLiteral("-i"), QStringLiteral("0.2"),
            QStringLiteral("-W"), QStringLiteral("5"), lab.delayedServer()});
    // ping succeeds when at least one answer comes back, which leaves room for the staged loss: at
    // 12.5 percent, all five requests are lost about once in 32768 runs.
    QVERIFY2(ping.ok(), qPrintable(text(ping)));
    const QString status = text(lab.status());
    // The delay of "10+2" shows up in the status once for each direction, so the one option must
    // have reached both.
    for (const QString &server :
        {QStringLiteral("dnsmasq: running"), QStringLiteral("testserver: running"),
            QStringLiteral("provider: running"), QStringLiteral("Delay L->R 10+2U R->L 10+2U")})
        QVERIFY2(status.contains(server), qPrintable(status));
    const LabNetwork::Run health
        = lab.provider(QStringLiteral("GET"), QStringLiteral("/korvoview/v2/health"));
    QVERIFY2(health.out.contains("ok"), qPrintable(text(health)));

    // set changes what it is given and keeps the rest.
    QVERIFY2(lab.set({QStringLiteral("--loss-up"), QStringLiteral("0"), QStringLiteral("--sip-alg"),
                 QStringLiteral("off"), QStringLiteral("--delay"), QStringLiteral("25")}),
        lab.lastOutput().constData());
    const QString after = text(lab.exec(
        router, QStringLiteral("nft"), {QStringLiteral("list"), QStringLiteral("ruleset")}));
    // A loss of 0 must remove the rule altogether, not leave one behind that never matches.
    QVERIFY2(!after.contains(QStringLiteral("numgen")), qPrintable(after));
    QVERIFY2(!after.contains(QStringLiteral("sip-5060")), qPrintable(after));
    // Neither the binding limit nor the timeout was passed to set(), so both must still hold the
    // values given to up().
    QVERIFY2(after.contains(QStringLiteral("ct count over 40")), qPrintable(after));
    QCOMPARE(
        lab.exec(router, QStringLiteral("sysctl"),
               {QStringLiteral("-n"), QStringLiteral("net.netfilter.nf_conntrack_udp_timeout")})
            .out.trimmed(),
        QByteArray("6"));
    // A delay without "+JITTER" means a jitter of 0; the 2 from the earlier "10+2" must not live
    // on.
    QVERIFY(text(lab.status()).contains(QStringLiteral("Delay L->R 25+0U R->L 25+0U")));

    lab.down();
    QCOMPARE(leftovers(lab, pids), QStringList());
}

void TestLabScript::failedUpTakesBackWhatItMade()
{
    LabNetwork lab(QStringLiteral("lf"), 72);
    // The test server refuses an unknown option: up fails after the namespaces, the links,
    // the resolver file, the delay link, dnsmasq and the switches were made.
    QVERIFY(!lab.up({QStringLiteral("--delay"), QStringLiteral("5"),
        QStringLiteral("--testserver-arg"), QStringLiteral("--no-such-option")}));
    QVERIFY2(
        lab.lastOutput().contains("pelm-testserver did not start"), lab.lastOutput().constData());
    QVERIFY2(lab.lastOutput().contains("taking back what it made"), lab.lastOutput().constData());
    // The pids are not known here, because the failed up has removed its journal already. This
    // checks namespaces, resolver files and the state folder.
    QCOMPARE(leftovers(lab, {}), QStringList());
    // and nothing is left to stop the same name from coming up
    QVERIFY2(lab.up({QStringLiteral("--no-servers")}), lab.lastOutput().constData());
    // The second up succeeded, so there is a journal this time and the processes can be checked as
    // well.
    const QList<qint64> pids = journalPids(lab);
    lab.down();
    QCOMPARE(leftovers(lab, pids), QStringList());
}

void TestLabScript::refusesBadOptions_data()
{
    // One option with its bad value for each row. The complaint is a piece of the message, so the
    // rest of its wording can change without breaking the test.
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("complaint");
    QTest::newRow("loss above 100") << QStringList {QStringLiteral("--loss"), QStringLiteral("101")}
                                    << QStringLiteral("percentage");
    QTest::newRow("loss not a number") << QStringList {QStringLiteral("--loss-down"),
        QStringLiteral("ten")} << QStringLiteral("percentage");
    QTest::newRow("negative timeout") << QStringList {QStringLiteral("--nat-timeout"),
        QStringLiteral("-1")} << QStringLiteral("whole number");
    QTest::newRow("sip alg maybe") << QStringList {QStringLiteral("--sip-alg"),
        QStringLiteral("maybe")} << QStringLiteral("on or off");
    // The value is a plain number with an optional "+" and a second number, as in "25" or "10+2";
    // a unit is refused.
    QTest::newRow("delay with unit") << QStringList {QStringLiteral("--delay"),
        QStringLiteral("10ms")} << QStringLiteral("MS+JITTER");
    QTest::newRow("rate word") << QStringList {QStringLiteral("--rate"), QStringLiteral("fast")}
                               << QStringLiteral("megabits");
    QTest::newRow("net outside 10/8") << QStringList {QStringLiteral("--net"),
        QStringLiteral("192.168")} << QStringLiteral("10.N");
    // Jitter is part of the --delay value, so it has no option of its own.
    QTest::newRow("unknown option") << QStringList {QStringLiteral("--jitter"), QStringLiteral("5")}
                                    << QStringLiteral("unknown option");
}

void TestLabScript::refusesBadOptions()
{
    QFETCH(QStringList, options);
    QFETCH(QString, complaint);
    LabNetwork lab(QStringLiteral("lb"), 73);
    // --net is given by up() itself; a second one overrides it.
    QVERIFY(!lab.up(options));
    // A failed up alone is not enough: it could have failed for another reason, and the message
    // shows that this option was refused.
    QVERIFY2(QString::fromUtf8(lab.lastOutput()).contains(complaint), lab.lastOutput().constData());
    QCOMPARE(leftovers(lab, {}), QStringList());
}

void TestLabScript::twoInstancesSideBySide()
{
    LabNetwork first(QStringLiteral("la"), 74);
    LabNetwork second(QStringLiteral("lc"), 75);
    // Dropping everything on the first router alone makes the two instances easy to tell apart: if
    // they shared rules, the second one's ping would fail too.
    QVERIFY2(
        first.up({QStringLiteral("--no-servers"), QStringLiteral("--loss"), QStringLiteral("100")}),
        first.lastOutput().constData());
    QVERIFY2(second.up({QStringLiteral("--no-servers")}), second.lastOutput().constData());
    // One request and a wait of two seconds, so the pings that are meant to fail end soon.
    const QStringList once {
        QStringLiteral("-c"), QStringLiteral("1"), QStringLiteral("-W"), QStringLiteral("2")};
    // Each home reaches its own server only, and each router keeps its own options.
    QVERIFY(!first
                 .exec(QStringLiteral("home"), QStringLiteral("ping"),
                     once + QStringList {first.server()})
                 .ok());
    QVERIFY(second
                .exec(QStringLiteral("home"), QStringLiteral("ping"),
                    once + QStringList {second.server()})
                .ok());
    QVERIFY(!second
                 .exec(QStringLiteral("home"), QStringLiteral("ping"),
                     once + QStringList {first.server()})
                 .ok());
    // With the loss taken away the same ping must work, which shows that the loss was what stopped
    // it before and not a broken network.
    QVERIFY(first.set({QStringLiteral("--loss"), QStringLiteral("0")}));
    QVERIFY(first
                .exec(QStringLiteral("home"), QStringLiteral("ping"),
                    once + QStringList {first.server()})
                .ok());

    const QList<qint64> pids = journalPids(first);
    first.down();
    QCOMPARE(leftovers(first, pids), QStringList());
    // Taking down the first instance must leave the second one's links and addresses working.
    QVERIFY(second
                .exec(QStringLiteral("home"), QStringLiteral("ping"),
                    once + QStringList {second.server()})
                .ok());
}

PELM_LAB_TEST_MAIN(TestLabScript)
#include "tst_lab_script.moc"
