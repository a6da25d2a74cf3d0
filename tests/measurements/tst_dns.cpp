/*
 * Exercises DNS lookups against three small UDP nameservers that run in the test's own thread.
 * They are bound once before the first test, and a resolver source handed to each lookup run names
 * the ones it may ask. Waiting on the finish signal spins the event loop, which is also what lets
 * the nameservers read and answer. Results are then read from the signal's arguments: test code,
 * JSON data and success flag. Because the nameservers are shared, their held queries and counters
 * are cleared after each test. Tests that need answers are skipped where port 53 cannot be bound.
 */
#include "dns.h"

#include "testsupport.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QMap>
#include <QNetworkDatagram>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>
#include <QtEndian>

#include <memory>

// The system resolver asks port 53 and nothing else, so each nameserver of this test is a
// loopback address of this run's own (null where port 53 is closed to this user).
static const QHostAddress DNS_ANSWERING
    = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, 53}});
// Has to differ from the other two: aLookup() tells results apart by address alone.
static const QHostAddress DNS_REFUSING
    = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, 53}});
static const QHostAddress DNS_SILENT
    = TestSupport::freeLoopbackAddress({{QAbstractSocket::UdpSocket, 53}});

// Written in lower case because questionName() lower-cases what it reads; a capital letter here
// would never match a query.
static const QString DNS_A_NAME = QStringLiteral("echo.probe.test");
static const QString DNS_SRV_NAME = QStringLiteral("_sip._udp.probe.test");
// No record matches this name, so even the answering nameserver replies with code 3, "no such
// name".
static const QString DNS_UNKNOWN_NAME = QStringLiteral("nothing.probe.test");

namespace {

// A nameserver for the names above: answers them, refuses everything, or keeps every query
// unanswered until release() (the resolver's thread waits for it meanwhile).
class Nameserver : public QObject
{
public:
    enum Mode { Answering, Refusing, Silent };

    // A null address short-circuits the bind, leaving isBound() false. Connecting after the bind
    // loses nothing, since readyRead is delivered by the event loop, which does not run in
    // between.
    Nameserver(const QHostAddress &address, Mode mode)
        : m_mode(mode)
    {
        m_bound = !address.isNull() && m_socket.bind(address, 53);
        connect(&m_socket, &QUdpSocket::readyRead, this, &Nameserver::handleQueries);
    }
    // Runs before the socket member is destroyed, so queries still held can be answered.
    ~Nameserver() override { release(); }

    bool isBound() const { return m_bound; }
    // Counts queries of all types for a lower-case name; a name that was never asked gives 0.
    int queries(const QString &name) const { return m_queries.value(name); }
    void resetCounts() { m_queries.clear(); }

    // Ends the waiting of every resolver thread that asked a silent nameserver.
    void release()
    {
        // "No such name": the resolver takes it as final, where a failure would make it ask
        // again.
        for (const QNetworkDatagram &query : qAsConst(m_pending))
            answer(query, 3, {});
        // Makes a repeated release() harmless: some tests call it themselves, and cleanup() and
        // the destructor call it again.
        m_pending.clear();
    }

private:
    // Reads until the socket is empty, because readyRead is not repeated for datagrams left
    // unread.
    void handleQueries()
    {
        while (m_socket.hasPendingDatagrams()) {
            const QNetworkDatagram query = m_socket.receiveDatagram();
            // A DNS header takes 12 bytes. The name is read from byte 12 on and answer() writes
            // header fields up to there, so anything shorter is dropped.
            if (query.data().size() < 12)
                continue;
            // Counted before the mode is looked at, so a test can see that a query arrived at a
            // silent nameserver.
            m_queries[questionName(query.data())] += 1;
            if (m_mode == Silent)
                m_pending.append(query);
            else if (m_mode == Refusing)
                answer(query, 5, {});
            else
                answerFromRecords(query);
        }
    }

    // Walks the length-prefixed labels that follow the header until the zero byte. For
    // "echo.probe.test" the offset goes 12, 17, 23, 28; the zero byte is at 28, so end becomes 33,
    // just past the question.
    static QString questionName(const QByteArray &message, int *end = nullptr)
    {
        QStringList labels;
        int offset = 12;
        while (offset < message.size() && message.at(offset) != 0) {
            // Read as unsigned, since a plain char may be signed and a large length byte would
            // then move the offset backwards.
            const int length = quint8(message.at(offset));
            labels.append(QString::fromLatin1(message.mid(offset + 1, length)).toLower());
            offset += 1 + length;
        }
        if (end)
            *end = offset + 1 + 4; // the root label, then type and class
        return labels.join(QLatin1Char('.'));
    }

    // The reverse of questionName(): "sip.probe.test" becomes 3 "sip" 5 "probe" 4 "test" 0, 16
    // bytes in all. The length has to fit one byte.
    static QByteArray encodedName(const QString &name)
    {
        QByteArray encoded;
        for (const QString &label : name.split(QLatin1Char('.'))) {
            encoded.append(char(label.size()));
            encoded.append(label.toLatin1());
        }
        // The empty root label ends the name; without it a reader would run on into whatever
        // follows.
        encoded.append('\0');
        return encoded;
    }

    // Picks records by type and name together. A known name asked for another type therefore finds
    // none and gets code 3, just like an unknown name.
    void answerFromRecords(const QNetworkDatagram &query)
    {
        int end = 0;
        const QString name = questionName(query.data(), &end);
        // Type and class are the last four bytes of the question: with end at 33, the type is read
        // from bytes 29 and 30.
        const quint16 type = qFromBigEndian<quint16>(query.data().constData() + end - 4);
        QList<QByteArray> records;
        if (type == 1 && name == DNS_A_NAME) {
            // Two addresses in one reply let the test check that all records are reported, and in
            // which order.
            for (const char *address : {"10.1.2.3", "10.1.2.4"}) {
                QByteArray data(4, '\0');
                // toIPv4Address() gives a number in host order, while the record needs network
                // order: the bytes 10, 1, 2, 3.
                qToBigEndian(QHostAddress(QLatin1String(address)).toIPv4Address(), data.data());
                records.append(record(1, data));
            }
        } else if (type == 33 && name == DNS_SRV_NAME) {
            // SRV data is three 16-bit numbers followed by the target name. All three differ, so
            // mixing them up would show in the reported text.
            QByteArray data(6, '\0');
            qToBigEndian<quint16>(10, data.data()); // priority
            qToBigEndian<quint16>(20, data.data() + 2); // weight
            qToBigEndian<quint16>(5060, data.data() + 4);
            records.append(record(33, data + encodedName(QStringLiteral("sip.probe.test"))));
        }
        // Code 0 means success and is sent only with at least one record.
        answer(query, records.isEmpty() ? 3 : 0, records);
    }

    // Builds the fixed 12-byte head of a resource record and appends the data: name 2 bytes, type
    // 2, class 2, lifetime 4, data length 2.
    static QByteArray record(quint16 type, const QByteArray &data)
    {
        QByteArray encoded(12, '\0');
        // The two top bits mark a compression pointer and the rest is the offset 12, right after
        // the header. This holds because answer() keeps the question in its original place.
        qToBigEndian<quint16>(0xc00c, encoded.data()); // the question's name
        qToBigEndian<quint16>(type, encoded.data() + 2);
        // Class 1 is Internet. The lifetime of 60 seconds after it takes four bytes, which is why
        // the data length is written at offset 10.
        qToBigEndian<quint16>(1, encoded.data() + 4);
        qToBigEndian<quint32>(60, encoded.data() + 6);
        qToBigEndian<quint16>(quint16(data.size()), encoded.data() + 10);
        return encoded + data;
    }

    // Turns the query itself into the reply, so the ID that the resolver matches on and the
    // question come back unchanged.
    void answer(const QNetworkDatagram &query, int rcode, const QList<QByteArray> &records)
    {
        int end = 0;
        questionName(query.data(), &end);
        // Cuts off whatever the query carries behind its question, such as an additional record,
        // so that the answer records follow the question directly.
        QByteArray reply = query.data().left(end);
        // Sets the response, authoritative and recursion-available bits, copies the query's
        // recursion-desired bit and puts the code into the low four bits. A query with flags
        // 0x0100 answered with code 3 gives 0x8583.
        const quint16 flags = 0x8000 | 0x0400 | 0x0080
            | (qFromBigEndian<quint16>(reply.constData() + 2) & 0x0100) | quint16(rcode);
        qToBigEndian<quint16>(flags, reply.data() + 2);
        qToBigEndian<quint16>(1, reply.data() + 4);
        qToBigEndian<quint16>(quint16(records.size()), reply.data() + 6);
        // The authority and additional counts are zeroed because those sections were cut off; a
        // count left over from the query would announce records that are not there.
        qToBigEndian<quint16>(0, reply.data() + 8);
        qToBigEndian<quint16>(0, reply.data() + 10);
        for (const QByteArray &encoded : records)
            reply.append(encoded);
        // Sent as a plain datagram: a reply made from the query would name its own source
        // address, and the loopback may report a query's destination otherwise than bound.
        m_socket.writeDatagram(reply, query.senderAddress(), quint16(query.senderPort()));
    }

    Mode m_mode;
    // Replies leave through this bound socket too, so they come from the address and port the
    // resolver asked.
    QUdpSocket m_socket;
    bool m_bound = false;
    // Keyed by lower-case name and filled in every mode until resetCounts().
    QMap<QString, int> m_queries;
    // Filled only in Silent mode; each entry keeps the sender's address and port that the late
    // answer needs.
    QList<QNetworkDatagram> m_pending;
};

// Wraps a fixed configuration in a callable. The arguments are captured by value, so it stays
// usable after this function has returned. Without a second argument the SRV lookup goes to the
// answering nameserver.
DNS::ResolverSource nameservers(
    const QList<QHostAddress> &addresses, const QHostAddress &srvNameserver = DNS_ANSWERING)
{
    return [addresses, srvNameserver] {
        DNSResolverConfiguration configuration;
        configuration.initialised = true;
        configuration.nameservers = addresses;
        configuration.srvNameserver = srvNameserver;
        return configuration;
    };
}

// Gives the first entry for this nameserver, or an empty object when there is none. The status
// then reads as an empty string, which equals no expected status and is no lookup error.
QJsonObject aLookup(const QJsonObject &data, const QHostAddress &nameserver)
{
    for (const QJsonValue &lookup : data.value("a_lookups").toArray()) {
        if (lookup.toObject().value("nameserver").toString() == nameserver.toString())
            return lookup.toObject();
    }
    return QJsonObject();
}

// Keeps the report's order and any repeats, so a nameserver listed twice would be noticed.
QStringList lookupNameservers(const QJsonObject &data)
{
    QStringList addresses;
    for (const QJsonValue &lookup : data.value("a_lookups").toArray())
        addresses.append(lookup.toObject().value("nameserver").toString());
    return addresses;
}

// Accepts any wording apart from the two fixed outcomes, so tests do not depend on the error's
// exact text. A missing status does not count as an error.
bool isLookupError(const QString &status)
{
    return !status.isEmpty() && status != "SUCCESS" && status != "TIMEOUT";
}

} // namespace

class TestDNS final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void parametersFromRequest_data();
    void parametersFromRequest();
    void asksEachNameserverOnce();
    void statusesOfFailingNameservers();
    void unansweredLookupsEndAtTheLimit();
    void noNameserverAnswers();
    void runThatCannotStartStillEnds_data();
    void runThatCannotStartStillEnds();
    void killReportsOnce();
    void readsTheSystemResolverConfiguration();

private:
    std::unique_ptr<Nameserver> m_answering;
    std::unique_ptr<Nameserver> m_refusing;
    std::unique_ptr<Nameserver> m_silent;
    // True only when all three are bound; a test that needs nameservers checks it first.
    bool m_nameserversBound = false;
};

// Runs once before the tests. The objects are created even when binding fails, because cleanup()
// and runThatCannotStartStillEnds() use them without checking.
void TestDNS::initTestCase()
{
    m_answering = std::make_unique<Nameserver>(DNS_ANSWERING, Nameserver::Answering);
    m_refusing = std::make_unique<Nameserver>(DNS_REFUSING, Nameserver::Refusing);
    m_silent = std::make_unique<Nameserver>(DNS_SILENT, Nameserver::Silent);
    m_nameserversBound = m_answering->isBound() && m_refusing->isBound() && m_silent->isBound();
    if (!m_nameserversBound)
        qWarning("cannot bind port 53 on loopback (needs root or CAP_NET_BIND_SERVICE, and no "
                 "other listener there): the lookups against test nameservers are skipped");
}

// Runs after each test, also a failed or skipped one. It frees resolver threads that a test left
// waiting and resets the counters, which tests compare with exact numbers. The refusing
// nameserver's counter is read by no test.
void TestDNS::cleanup()
{
    m_silent->release();
    m_answering->resetCounts();
    m_silent->resetCounts();
}

// An empty request takes both defaults. Once a request holds anything, only the lookup it names is
// set and no default fills the gap.
void TestDNS::parametersFromRequest_data()
{
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<QString>("aName");
    QTest::addColumn<QString>("srvName");

    QTest::newRow("empty: both defaults") << QJsonObject() << "a.default"
                                          << "_sip._udp.default";
    QTest::newRow("A") << QJsonObject {{"name", "x.test"}, {"request_type", "A"}} << "x.test"
                       << "";
    QTest::newRow("SRV") << QJsonObject {{"name", "_s._udp.test"}, {"request_type", "SRV"}} << ""
                         << "_s._udp.test";
    QTest::newRow("other type") << QJsonObject {{"name", "x.test"}, {"request_type", "MX"}} << ""
                                << "";
    QTest::newRow("no type") << QJsonObject {{"name", "x.test"}} << ""
                             << "";
    QTest::newRow("empty name") << QJsonObject {{"name", ""}, {"request_type", "A"}} << ""
                                << "";
    // A number is not turned into text; it is expected to act like an empty name.
    QTest::newRow("name not text") << QJsonObject {{"name", 7}, {"request_type", "A"}} << ""
                                   << "";
}

void TestDNS::parametersFromRequest()
{
    QFETCH(QJsonObject, parameters);
    QFETCH(QString, aName);
    QFETCH(QString, srvName);

    const DNSTestParameters built(parameters, "a.default", "_sip._udp.default");
    QCOMPARE(built.aName(), aName);
    QCOMPARE(built.srvName(), srvName);
    // One name is enough for a valid request; only the rows that leave both empty are invalid.
    QCOMPARE(built.isValid(), !aName.isEmpty() || !srvName.isEmpty());

    // Without defaults passed in, the built-in names apply.
    const DNSTestParameters defaults {QJsonObject()};
    QCOMPARE(defaults.aName(), QString("provisioning.zento.example"));
    QCOMPARE(defaults.srvName(), QString("_sip._udp.sip.zento.example"));
}

void TestDNS::asksEachNameserverOnce()
{
    if (!m_nameserversBound)
        QSKIP("no test nameservers on port 53");
    // Never started: it is built only to check the default limit and timer, which the runs below
    // replace with shorter limits.
    const DNS production {QUuid(), DNSTestParameters()};
    QCOMPARE(production.findChild<QTimer *>("dnsTimeLimit")->interval(), 15000);
    QCOMPARE(production.findChild<QTimer *>("dnsTimeLimit")->timerType(), Qt::PreciseTimer);

    // The answering nameserver is listed twice on purpose, to show that the repeat is dropped.
    DNS test(QUuid::createUuid(), DNSTestParameters(QJsonObject(), DNS_A_NAME, DNS_SRV_NAME),
        nullptr, 5000, nameservers({DNS_ANSWERING, DNS_REFUSING, DNS_ANSWERING}));
    QSignalSpy finished(&test, &DNS::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    QVERIFY(test.testDNS());
    QVERIFY(finished.wait(5000));
    QVERIFY2(elapsed.elapsed() < 3000, "the run ends with its last answer, not at the limit");
    QCOMPARE(finished.first().at(2).toBool(), true);
    const QJsonObject data = finished.first().at(1).toJsonObject();

    QCOMPARE(data.value("a_lookup_name").toString(), DNS_A_NAME);
    QCOMPARE(data.value("a_lookup_status").toString(), "SUCCESS");
    // Two entries for three configured addresses, in the order of first mention.
    QCOMPARE(
        lookupNameservers(data), QStringList({DNS_ANSWERING.toString(), DNS_REFUSING.toString()}));
    // The report alone could hide a second query, so the nameserver's own count is checked as
    // well.
    QCOMPARE(m_answering->queries(DNS_A_NAME), 1);
    const QJsonObject answered = aLookup(data, DNS_ANSWERING);
    QCOMPARE(answered.value("a_lookup_status").toString(), "SUCCESS");
    QCOMPARE(answered.value("records").toArray(),
        QJsonArray({QJsonObject {{"ip", "10.1.2.3"}}, QJsonObject {{"ip", "10.1.2.4"}}}));
    const QJsonObject refused = aLookup(data, DNS_REFUSING);
    QVERIFY2(isLookupError(refused.value("a_lookup_status").toString()),
        qPrintable(refused.value("a_lookup_status").toString()));
    QCOMPARE(refused.value("records").toArray(), QJsonArray());

    QCOMPARE(data.value("srv_lookup_name").toString(), DNS_SRV_NAME);
    QCOMPARE(data.value("srv_lookup_status").toString(), "SUCCESS");
    // The text is target, weight, priority: weight 20 comes before priority 10, and the port 5060
    // is not part of it.
    QCOMPARE(data.value("srv_records").toArray(),
        QJsonArray({QJsonObject {{"srv", "sip.probe.test 20 10"}}}));
    // Name, status and results for both lookups make six keys, so an extra one such as "failure"
    // would fail here.
    QCOMPARE(data.keys().size(), 6);
}

void TestDNS::statusesOfFailingNameservers()
{
    if (!m_nameserversBound)
        QSKIP("no test nameservers on port 53");
    // A name that does not exist, and a nameserver that refuses: both are lookup errors, and
    // with no nameserver answering the global status is "FAILED".
    DNS test(QUuid::createUuid(),
        DNSTestParameters(QJsonObject {{"name", DNS_UNKNOWN_NAME}, {"request_type", "A"}}), nullptr,
        5000, nameservers({DNS_REFUSING, DNS_ANSWERING}));
    QSignalSpy finished(&test, &DNS::testFinished);
    test.testDNS();
    QVERIFY(finished.wait(5000));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(data.value("a_lookup_status").toString(), "FAILED");
    const QString refused = aLookup(data, DNS_REFUSING).value("a_lookup_status").toString();
    const QString unknown = aLookup(data, DNS_ANSWERING).value("a_lookup_status").toString();
    QVERIFY2(isLookupError(refused), qPrintable(refused));
    QVERIFY2(isLookupError(unknown), qPrintable(unknown));
    // Code 5 from one and code 3 from the other must stay distinguishable in the report.
    QVERIFY(refused != unknown);
    QVERIFY(!data.contains("srv_lookup_status"));
    // Failed lookups are still a completed run, so the success flag stays true.
    QCOMPARE(finished.first().at(2).toBool(), true);
}

// Mixes an answering and a silent nameserver under a limit of 800 ms: answers already received are
// kept, and what is still open becomes "TIMEOUT".
void TestDNS::unansweredLookupsEndAtTheLimit()
{
    if (!m_nameserversBound)
        QSKIP("no test nameservers on port 53");
    DNS test(QUuid::createUuid(), DNSTestParameters(QJsonObject(), DNS_A_NAME, DNS_SRV_NAME),
        nullptr, 800, nameservers({DNS_ANSWERING, DNS_SILENT}, DNS_SILENT));
    QSignalSpy finished(&test, &DNS::testFinished);
    QElapsedTimer elapsed;
    elapsed.start();
    test.testDNS();
    QVERIFY(finished.wait(5000));
    // Slightly below the 800 ms limit, to leave room for timer inaccuracy.
    QVERIFY(elapsed.elapsed() >= 750);
    // One A and one SRV query: the silent nameserver is not asked again within the limit.
    QCOMPARE(m_silent->queries(DNS_A_NAME) + m_silent->queries(DNS_SRV_NAME), 2);
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(finished.first().at(2).toBool(), true);
    QCOMPARE(data.value("a_lookup_status").toString(), "SUCCESS");
    QCOMPARE(aLookup(data, DNS_ANSWERING).value("a_lookup_status").toString(), "SUCCESS");
    QCOMPARE(aLookup(data, DNS_SILENT).value("a_lookup_status").toString(), "TIMEOUT");
    QCOMPARE(aLookup(data, DNS_SILENT).value("records").toArray(), QJsonArray());
    QCOMPARE(data.value("srv_lookup_status").toString(), "TIMEOUT");
    QCOMPARE(data.value("srv_records").toArray(), QJsonArray());
    // One nameserver answered: the run reached one.
    QVERIFY(!data.contains("failure"));

    // Late answers change nothing once the run has reported.
    m_silent->release();
    // wait() succeeds only on a new emission, so a second report within 300 ms would fail the
    // test.
    QVERIFY(!finished.wait(300));
}

void TestDNS::noNameserverAnswers()
{
    if (!m_nameserversBound)
        QSKIP("no test nameservers on port 53");
    DNS test(QUuid::createUuid(), DNSTestParameters(QJsonObject(), DNS_A_NAME, DNS_SRV_NAME),
        nullptr, 500, nameservers({DNS_SILENT}, DNS_SILENT));
    QSignalSpy finished(&test, &DNS::testFinished);
    test.testDNS();
    QVERIFY(finished.wait(5000));
    const QJsonObject data = finished.first().at(1).toJsonObject();
    QCOMPARE(finished.first().at(2).toBool(), true);
    QCOMPARE(aLookup(data, DNS_SILENT).value("a_lookup_status").toString(), "TIMEOUT");
    QCOMPARE(data.value("srv_lookup_status").toString(), "TIMEOUT");
    // Set when no nameserver answered at all, unlike the previous test, where one answer was
    // enough to leave it out.
    QCOMPARE(data.value("failure").toString(), "no_answer");
    // Answers the held queries while the run object still exists; cleanup() would get to it only
    // after its destruction.
    m_silent->release();
}

// Two reasons not to start: a request that names no usable lookup ends with empty data and no
// success, while an uninitialised resolver reports each requested lookup as "FAILED" and counts as
// success.
void TestDNS::runThatCannotStartStillEnds_data()
{
    QTest::addColumn<QJsonObject>("parameters");
    QTest::addColumn<bool>("initialised");
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<bool>("success");

    QTest::newRow("nothing requested")
        << QJsonObject {{"name", DNS_A_NAME}, {"request_type", "TXT"}} << true << QJsonObject()
        << false;
    QTest::newRow("resolver not initialised")
        << QJsonObject() << false
        << QJsonObject {{"a_lookup_name", DNS_A_NAME}, {"a_lookup_status", "FAILED"},
               {"a_lookups", QJsonArray()}, {"srv_lookup_name", DNS_SRV_NAME},
               {"srv_lookup_status", "FAILED"}, {"srv_records", QJsonArray()}}
        << true;
    QTest::newRow("resolver not initialised, A only")
        << QJsonObject {{"name", DNS_A_NAME}, {"request_type", "A"}} << false
        << QJsonObject {{"a_lookup_name", DNS_A_NAME}, {"a_lookup_status", "FAILED"},
               {"a_lookups", QJsonArray()}}
        << true;
}

void TestDNS::runThatCannotStartStillEnds()
{
    QFETCH(QJsonObject, parameters);
    QFETCH(bool, initialised);
    QFETCH(QJsonObject, data);
    QFETCH(bool, success);

    // The limit of 60 s is far beyond the waits below, so a run that ended only through its limit
    // would fail here. A nameserver is configured nevertheless, which gives the zero query count
    // its meaning.
    DNS test(QUuid::createUuid(), DNSTestParameters(parameters, DNS_A_NAME, DNS_SRV_NAME), nullptr,
        60000, [initialised] {
            DNSResolverConfiguration configuration;
            configuration.initialised = initialised;
            configuration.error = 5;
            configuration.nameservers = {DNS_ANSWERING};
            return configuration;
        });
    QSignalSpy finished(&test, &DNS::testFinished);
    QVERIFY(!test.testDNS());
    // The report must not arrive inside the call: the caller sees the false return first and gets
    // the signal from the event loop.
    QCOMPARE(finished.count(), 0);
    QVERIFY(finished.wait(1000));
    QCOMPARE(finished.first().at(0).toUuid(), test.testCode());
    QCOMPARE(finished.first().at(1).toJsonObject(), data);
    QCOMPARE(finished.first().at(2).toBool(), success);
    QCOMPARE(m_answering->queries(DNS_A_NAME), 0);
    QVERIFY(!finished.wait(200));
}

void TestDNS::killReportsOnce()
{
    if (!m_nameserversBound)
        QSKIP("no test nameservers on port 53");
    DNS test(QUuid::createUuid(), DNSTestParameters(QJsonObject(), DNS_A_NAME, DNS_SRV_NAME),
        nullptr, 5000, nameservers({DNS_SILENT}, DNS_SILENT));
    QSignalSpy finished(&test, &DNS::testFinished);
    test.testDNS();
    // Both queries are out (and so released after the test) before the kill.
    QTRY_COMPARE_WITH_TIMEOUT(
        m_silent->queries(DNS_A_NAME) + m_silent->queries(DNS_SRV_NAME), 2, 3000);
    test.kill();
    // Checked without running the event loop, so kill() has to report before it returns.
    QCOMPARE(finished.count(), 1);
    QCOMPARE(finished.first().at(1).toJsonObject(), QJsonObject());
    QCOMPARE(finished.first().at(2).toBool(), false);
    // A timer left running could report a second time at the limit.
    QVERIFY(!test.findChild<QTimer *>("dnsTimeLimit")->isActive());
    QVERIFY(!finished.wait(300));
}

// Parses the resolver file independently and expects the same nameservers in the same order.
void TestDNS::readsTheSystemResolverConfiguration()
{
    QFile resolvConf(QStringLiteral("/etc/resolv.conf"));
    if (!resolvConf.open(QIODevice::ReadOnly))
        QSKIP("no /etc/resolv.conf on this machine");
    QList<QHostAddress> configured;
    for (const QByteArray &line : resolvConf.readAll().split('\n')) {
        const QList<QByteArray> words = line.simplified().split(' ');
        // The C library's resolver uses at most three nameservers, so further lines are ignored
        // here too. Comment lines fail the test on the first word.
        if (words.size() >= 2 && words.at(0) == "nameserver" && configured.size() < 3)
            configured.append(QHostAddress(QString::fromLatin1(words.at(1))));
    }
    if (configured.isEmpty())
        QSKIP("/etc/resolv.conf names no nameserver");

    const DNSResolverConfiguration system = DNS::systemResolverConfiguration();
    QVERIFY(system.initialised);
    QCOMPARE(system.nameservers, configured);
    QVERIFY(system.srvNameserver.isNull());
}

// A core application gives the event loop without needing a display. The include below supplies
// the meta-object code of a class declared in a source file.
QTEST_GUILESS_MAIN(TestDNS)
#include "tst_dns.moc"
