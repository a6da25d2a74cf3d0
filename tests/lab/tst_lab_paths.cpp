// What the agent reports about the lab's paths and names: traceroute, reverse traceroute, DNS
// per nameserver and the network identity, each against what the kernel and dnsmasq hold.
#include "labnetwork.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

namespace {

// Keeps the order of the "nodes" array, so index 0 is the hop nearest home. A result without the
// array gives an empty list, and a node without an address adds an empty string, so the length
// still equals the count of nodes.
QStringList nodeAddresses(const QJsonObject &result)
{
    QStringList addresses;
    for (const QJsonValue &node : result.value(QStringLiteral("nodes")).toArray())
        addresses << node.toObject().value(QStringLiteral("node_address")).toString();
    return addresses;
}

// Lets cat read sysfs inside the given namespace, where the interface lives. The file ends with a
// newline, which has to go before the text can equal the agent's value. When cat fails its output
// is empty, so callers must check for an empty string.
QString macOf(const LabNetwork &lab, const QString &where, const QString &interface)
{
    return QString::fromUtf8(lab.exec(where, QStringLiteral("cat"),
                                    {QStringLiteral("/sys/class/net/%1/address").arg(interface)})
                                 .out)
        .trimmed();
}

} // namespace

// QtTest runs init() and cleanup() around each test function and around each data row. Every row
// therefore starts on a network of its own, and tests may add rules or rewrite the resolver file
// without undoing it.
class TestLabPaths final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void tracerouteListsTheRouter_data();
    void tracerouteListsTheRouter();
    void tracerouteThroughSilence_data();
    void tracerouteThroughSilence();
    void reverseTracerouteEndsAtTheRouter();
    void dnsAsksEveryNameserver();
    void networkInformationIsHomeAndItsRouter();

private:
    // Made anew by init() and destroyed by cleanup(); the test functions use it without a null
    // check.
    QScopedPointer<LabNetwork> m_lab;
};

void TestLabPaths::init()
{
    m_lab.reset(new LabNetwork(QStringLiteral("pa"), 87));
    // The --delay option stages the second way to the server, which the "delay link" row needs.
    // When this check fails QtTest does not run the test function, so the tests can take the
    // network as up.
    QVERIFY2(m_lab->up({QStringLiteral("--delay"), QStringLiteral("5")}),
        m_lab->lastOutput().constData());
}

void TestLabPaths::cleanup()
{
    m_lab.reset();
}

void TestLabPaths::tracerouteListsTheRouter_data()
{
    QTest::addColumn<int>("subnet");
    QTest::addColumn<QString>("serverName");
    QTest::newRow("direct link") << 2 << QStringLiteral("server.lab.test");
    QTest::newRow("delay link") << 3 << QStringLiteral("server-delay.lab.test");
}

void TestLabPaths::tracerouteListsTheRouter()
{
    QFETCH(int, subnet);
    QFETCH(QString, serverName);
    // Both rows trace to host 2 and differ only in its subnet. Home reaches either one through the
    // router, so the first hop is routerInside() in both.
    const QString target = m_lab->address(subnet, 2);
    const QJsonObject result = m_lab->probe(QStringLiteral("TST_TRACEROUTE"), {target});
    QVERIFY(!result.isEmpty());
    const QStringList path = nodeAddresses(result);
    // Logged ahead of the comparisons, because a failing QCOMPARE returns from the function at
    // once and the staged and reported values would be missing from the log.
    qInfo("TRUTH traceroute %s: staged %s, %s; agent %s", qPrintable(QTest::currentDataTag()),
        qPrintable(m_lab->routerInside()), qPrintable(target),
        qPrintable(path.join(QStringLiteral(", "))));
    // Compares the whole list, so an extra hop, a missing one or a "*" in place of an address
    // fails, as does the right pair in the wrong order.
    QCOMPARE(path, QStringList({m_lab->routerInside(), target}));
    QCOMPARE(result.value(QStringLiteral("nodes_count")).toInt(), 2);
    const QJsonArray nodes = result.value(QStringLiteral("nodes")).toArray();
    // traceroute names the hops through the lab's resolver
    QCOMPARE(nodes.at(0).toObject().value(QStringLiteral("node_hostname")).toString(),
        QStringLiteral("gw.lab.test"));
    QCOMPARE(nodes.at(1).toObject().value(QStringLiteral("node_hostname")).toString(), serverName);
    for (const QJsonValue &node : nodes)
        QVERIFY(node.toObject().value(QStringLiteral("attained")).toBool());
}

void TestLabPaths::tracerouteThroughSilence_data()
{
    // Where the silence is staged, the nftables rule there, and what the trace must show.
    QTest::addColumn<QString>("where");
    // Words of one nftables rule, separated by single spaces; an empty string stages no rule, and
    // "where" is then not used.
    QTest::addColumn<QString>("rule");
    QTest::addColumn<bool>("silentResolver");
    QTest::addColumn<QStringList>("path");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("summary");

    // %R the router, %S the server.
    QTest::newRow("silent hop") << "router"
                                << "icmp type time-exceeded drop" << false
                                << QStringList {"*", "%S"} << 0 << "2 hops, 1 answered";
    // The router still reports itself, so the first hop is %R. The message by which the server
    // tells a trace that it has arrived is dropped on its way out, so the agent must exit with 1
    // although its probes got there.
    QTest::newRow("silent destination")
        << "server"
        << "icmp type destination-unreachable drop" << false << QStringList {"%R", "*"} << 1
        << "not reached: %S did not answer";
    // Nothing on the path is silenced here. Only name lookups fail, so both hops must still show
    // and the exit code stays 0.
    QTest::newRow("silent resolver")
        << QString() << QString() << true << QStringList {"%R", "%S"} << 0 << "2 hops, 2 answered";
}

void TestLabPaths::tracerouteThroughSilence()
{
    QFETCH(QString, where);
    QFETCH(QString, rule);
    QFETCH(bool, silentResolver);
    QFETCH(QStringList, path);
    QFETCH(int, exitCode);
    QFETCH(QString, summary);
    const QString target = m_lab->server();
    // The data function runs before the addresses are filled in, hence the placeholders. The loop
    // takes references and replace() works in place, so {"*", "%S"} turns into "*" and the
    // server's address within path itself.
    for (QString &hop : path)
        hop.replace(QLatin1String("%R"), m_lab->routerInside())
            .replace(QLatin1String("%S"), target);
    summary.replace(QLatin1String("%S"), target);

    if (!rule.isEmpty()) {
        // A table of its own leaves the lab's rules untouched. The three nft calls must keep their
        // order: the chain needs the table, and the rule needs the chain.
        const QStringList table {QStringLiteral("ip"), QStringLiteral("silence")};
        QVERIFY(
            m_lab->exec(where, QStringLiteral("nft"), QStringList {"add", "table"} + table).ok());
        // The output hook sees what the namespace sends itself, not what it forwards. On the
        // router this silences its own ICMP reports while the probes and the server's answers
        // still pass. No policy is given, so whatever the rule does not match is accepted.
        QVERIFY(m_lab
                    ->exec(where, QStringLiteral("nft"),
                        QStringList {"add", "chain"} + table
                            + QStringList {"out", "{ type filter hook output priority 0 ; }"})
                    .ok());
        // Each word becomes an argument of its own: "icmp type time-exceeded drop" is passed as
        // four.
        QVERIFY(m_lab
                    ->exec(where, QStringLiteral("nft"),
                        QStringList {"add", "rule"} + table + QStringList {"out"}
                            + rule.split(QLatin1Char(' ')))
                    .ok());
    }
    if (silentResolver) {
        // This is the file that ip netns puts in place of /etc/resolv.conf for programs started in
        // the home namespace. The QFile ends with this block, which flushes the line to disk
        // before traceroute and the agent start.
        QFile resolvConf(QStringLiteral("/etc/netns/%1/resolv.conf")
                             .arg(m_lab->namespaceName(QStringLiteral("home"))));
        // Truncating drops the nameserver lines already there. If dnsmasq stayed listed, names
        // would still resolve through it and the row would stage nothing.
        QVERIFY(resolvConf.open(QIODevice::WriteOnly | QIODevice::Truncate));
        resolvConf.write(QStringLiteral("nameserver %1\n").arg(m_lab->silentNameserver()).toUtf8());
    }

    // The real traceroute in the same staging, one probe per hop and no names as the agent's.
    const LabNetwork::Run real = m_lab->exec(QStringLiteral("home"), QStringLiteral("traceroute"),
        {QStringLiteral("-n"), QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-m"),
            QString::number(path.size()), target});
    // The -m above stops traceroute after as many hops as the row expects. A silent destination
    // thus gives one "*" here, not one for every hop up to traceroute's own limit.
    QStringList realPath;
    for (const QString &line : QString::fromUtf8(real.out).split(QLatin1Char('\n'))) {
        const QStringList words = line.simplified().split(QLatin1Char(' '));
        if (words.size() >= 2 && words.first().toInt() > 0)
            realPath << words.at(1);
    }

    // The time is only logged; no check depends on it.
    QElapsedTimer clock;
    clock.start();
    // Goes through exec() because this test also needs the exit code and the summary on the error
    // stream. Standard output must hold the JSON document alone, or parsing it fails.
    const LabNetwork::Run run
        = m_lab->exec(QStringLiteral("home"), QStringLiteral(PELM_BIN_DIR "/pelm-probe"),
            {QStringLiteral("TST_TRACEROUTE"), target, QStringLiteral("--summary")});
    const QJsonObject result = QJsonDocument::fromJson(run.out).object();
    QStringList agentPath = nodeAddresses(result);
    qInfo("TRUTH traceroute %s: staged %s; traceroute -n %s; agent %s (exit %d, %lld ms)",
        qPrintable(QTest::currentDataTag()), qPrintable(path.join(QStringLiteral(", "))),
        qPrintable(realPath.join(QStringLiteral(", "))),
        qPrintable(agentPath.join(QStringLiteral(", "))), run.exitCode, clock.elapsed());
    // Output that does not parse as a JSON object ends up as an empty object here, and the agent's
    // error text then tells why.
    QVERIFY2(!result.isEmpty(), run.err.constData());
    // Checks the staging before the agent. If the system's own traceroute does not see the
    // expected path, the rule or the resolver file had no effect, and the agent's path would prove
    // nothing.
    QCOMPARE(realPath, path);
    // A silent destination leaves the rest of the hops silent up to the limit.
    QCOMPARE(agentPath.mid(0, path.size()), path);
    // When the agent lists no more hops than expected, mid() gives an empty list and the loop does
    // nothing.
    for (const QString &hop : agentPath.mid(path.size()))
        QCOMPARE(hop, QStringLiteral("*"));
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(summary.toUtf8()), run.err.constData());
    if (silentResolver) {
        // Names are lost, hops are not: each answered hop goes by its address.
        for (const QJsonValue &node : result.value(QStringLiteral("nodes")).toArray()) {
            QCOMPARE(node.toObject().value(QStringLiteral("node_hostname")).toString(),
                node.toObject().value(QStringLiteral("node_address")).toString());
        }
    }
}

void TestLabPaths::reverseTracerouteEndsAtTheRouter()
{
    const QJsonObject result
        = m_lab->probe(QStringLiteral("TST_REVERSETRACEROUTE"), {m_lab->server()});
    QVERIFY(!result.isEmpty());
    const QStringList path = nodeAddresses(result);
    qInfo("TRUTH reverse traceroute: staged %s (the NAT's outside address), agent %s target %s",
        qPrintable(m_lab->routerOutside()), qPrintable(path.join(QStringLiteral(", "))),
        qPrintable(result.value(QStringLiteral("target")).toString()));
    // The server sees only the router: its path back to the agent is the router, one hop.
    QCOMPARE(result.value(QStringLiteral("target")).toString(), m_lab->routerOutside());
    QCOMPARE(path, QStringList {m_lab->routerOutside()});
    QCOMPARE(result.value(QStringLiteral("nodes_count")).toInt(), 1);
    // Reading past the end of a QJsonArray gives an undefined value, which ends as false here, so
    // a missing node fails the check and does not crash the test.
    QVERIFY(result.value(QStringLiteral("nodes"))
                .toArray()
                .at(0)
                .toObject()
                .value(QStringLiteral("attained"))
                .toBool());
}

void TestLabPaths::dnsAsksEveryNameserver()
{
    // The names to look up are passed as "key=value" settings; the list of arguments stays empty
    // because no target is given.
    const QJsonObject result = m_lab->probe(QStringLiteral("TST_DNS"), {},
        {QStringLiteral("dns/a_name=echo.probe.test"),
            QStringLiteral("dns/srv_name=_sip._udp.probe.test")});
    QVERIFY(!result.isEmpty());
    QCOMPARE(result.value(QStringLiteral("a_lookup_name")).toString(),
        QStringLiteral("echo.probe.test"));
    // Keyed by address, so the order in which the agent lists its lookups does not matter. QMap
    // returns its keys sorted as text, so the comparison below also relies on server() sorting
    // before silentNameserver().
    QMap<QString, QJsonObject> byNameserver;
    for (const QJsonValue &lookup : result.value(QStringLiteral("a_lookups")).toArray())
        byNameserver.insert(
            lookup.toObject().value(QStringLiteral("nameserver")).toString(), lookup.toObject());
    QCOMPARE(byNameserver.keys(), QStringList({m_lab->server(), m_lab->silentNameserver()}));

    const QJsonObject dnsmasq = byNameserver.value(m_lab->server());
    const QJsonObject silent = byNameserver.value(m_lab->silentNameserver());
    qInfo("TRUTH dns: staged dnsmasq %s answering echo.probe.test=%s and a silent %s; agent %s: %s "
          "%s, "
          "%s: %s, overall %s, srv %s %s",
        qPrintable(m_lab->server()), qPrintable(m_lab->server()),
        qPrintable(m_lab->silentNameserver()), qPrintable(m_lab->server()),
        qPrintable(dnsmasq.value(QStringLiteral("a_lookup_status")).toString()),
        qPrintable(dnsmasq.value(QStringLiteral("records"))
                       .toArray()
                       .at(0)
                       .toObject()
                       .value(QStringLiteral("ip"))
                       .toString()),
        qPrintable(m_lab->silentNameserver()),
        qPrintable(silent.value(QStringLiteral("a_lookup_status")).toString()),
        qPrintable(result.value(QStringLiteral("a_lookup_status")).toString()),
        qPrintable(result.value(QStringLiteral("srv_lookup_status")).toString()),
        qPrintable(result.value(QStringLiteral("srv_records"))
                       .toArray()
                       .at(0)
                       .toObject()
                       .value(QStringLiteral("srv"))
                       .toString()));
    QCOMPARE(
        dnsmasq.value(QStringLiteral("a_lookup_status")).toString(), QStringLiteral("SUCCESS"));
    // The whole array is compared: exactly one record, with "ip" as its only key.
    QCOMPARE(dnsmasq.value(QStringLiteral("records")).toArray(),
        QJsonArray({QJsonObject {{QStringLiteral("ip"), m_lab->server()}}}));
    // The silent one never answers: either the resolver gives up or the test's limit ends it.
    QVERIFY(
        silent.value(QStringLiteral("a_lookup_status")).toString() != QStringLiteral("SUCCESS"));
    QVERIFY(silent.value(QStringLiteral("records")).toArray().isEmpty());
    // It was asked, and dropped the questions.
    const QByteArray dropped
        = m_lab
              ->exec(QStringLiteral("server"), QStringLiteral("nft"),
                  {QStringLiteral("list"), QStringLiteral("counter"), QStringLiteral("ip"),
                      QStringLiteral("lab"), QStringLiteral("silent_dns")})
              .out;
    // nft prints the counter as "packets N bytes M". A first digit from 1 to 9 means that N is not
    // zero, so "packets 0" does not match and "packets 12" does.
    QVERIFY2(QRegularExpression(QStringLiteral("packets [1-9]"))
                 .match(QString::fromUtf8(dropped))
                 .hasMatch(),
        dropped.constData());
    // The overall status is SUCCESS although one of the two nameservers failed: a single answer is
    // enough here.
    QCOMPARE(result.value(QStringLiteral("a_lookup_status")).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(
        result.value(QStringLiteral("srv_lookup_status")).toString(), QStringLiteral("SUCCESS"));
    QCOMPARE(result.value(QStringLiteral("srv_records")).toArray(),
        QJsonArray(
            {QJsonObject {{QStringLiteral("srv"), QStringLiteral("sip.probe.test 20 10")}}}));
}

void TestLabPaths::networkInformationIsHomeAndItsRouter()
{
    const QJsonObject result = m_lab->probe(QStringLiteral("TST_NETINFO"), {});
    QVERIFY(!result.isEmpty());
    const QString homeMac = macOf(*m_lab, QStringLiteral("home"), QStringLiteral("veth-h"));
    // This is the router's end of the link to home, so its hardware address is the one home must
    // see for its gateway.
    const QString routerMac = macOf(*m_lab, QStringLiteral("router"), QStringLiteral("veth-rh"));
    // Needed before the comparisons: if cat failed and the agent reported nothing, two empty
    // strings would compare equal and the test would pass.
    QVERIFY(!homeMac.isEmpty() && !routerMac.isEmpty());
    qInfo("TRUTH netinfo: staged %s %s via %s %s; agent %s %s via %s %s", qPrintable(m_lab->home()),
        qPrintable(homeMac), qPrintable(m_lab->routerInside()), qPrintable(routerMac),
        qPrintable(result.value(QStringLiteral("local_ip")).toString()),
        qPrintable(result.value(QStringLiteral("local_mac")).toString()),
        qPrintable(result.value(QStringLiteral("gateway_ip")).toString()),
        qPrintable(result.value(QStringLiteral("gateway_mac")).toString()));
    QCOMPARE(result.value(QStringLiteral("local_ip")).toString(), m_lab->home());
    // A plain text comparison, so the agent must write the address as sysfs does, in lower case
    // with colons.
    QCOMPARE(result.value(QStringLiteral("local_mac")).toString(), homeMac);
    QCOMPARE(result.value(QStringLiteral("gateway_ip")).toString(), m_lab->routerInside());
    QCOMPARE(result.value(QStringLiteral("gateway_mac")).toString(), routerMac);
}

PELM_LAB_TEST_MAIN(TestLabPaths, QStringLiteral("traceroute"), QStringLiteral("vde_switch"),
    QStringLiteral("wirefilter"), QStringLiteral("unixterm"))
#include "tst_lab_paths.moc"
