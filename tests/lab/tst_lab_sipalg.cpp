// SIP ALG detection against the kernel's SIP helper on the router.
#include "labnetwork.h"

#include <QtTest>

class TestLabSipAlg final : public QObject
{
    Q_OBJECT

private slots:
    void detectsTheHelper_data();
    void detectsTheHelper();
};

void TestLabSipAlg::detectsTheHelper_data()
{
    QTest::addColumn<QString>("helper");
    QTest::addColumn<bool>("inviteAltered");
    QTest::addColumn<bool>("okAltered");
    // With the helper, the router writes its own address into Via, From, Contact and the SDP
    // of the INVITE, and on the way back puts home's address into the 200 OK's From and
    // Contact: both directions differ.
    QTest::newRow("helper on") << QStringLiteral("on") << true << true;
    QTest::newRow("helper off") << QStringLiteral("off") << false << false;
}

void TestLabSipAlg::detectsTheHelper()
{
    QFETCH(QString, helper);
    QFETCH(bool, inviteAltered);
    QFETCH(bool, okAltered);
    LabNetwork lab(QStringLiteral("sa"), 83);
    QVERIFY2(lab.up({QStringLiteral("--sip-alg"), helper}), lab.lastOutput().constData());
    const QJsonObject result = lab.probe(QStringLiteral("TST_SIPALG"), {lab.server()});
    QVERIFY(!result.isEmpty());
    qInfo("TRUTH sip alg: staged helper %s, agent invite_altered %s ok_altered %s",
        qPrintable(helper),
        result.value(QStringLiteral("invite_altered")).toBool() ? "true" : "false",
        result.value(QStringLiteral("ok_altered")).toBool() ? "true" : "false");
    // The run must have heard the server both ways, or "altered" would only mean "missing".
    const QString received = result.value(QStringLiteral("received_invite")).toString();
    QVERIFY2(received.startsWith(QStringLiteral("INVITE ")), qPrintable(received));
    QVERIFY(result.value(QStringLiteral("received_200OK"))
                .toString()
                .startsWith(QStringLiteral("SIP/2.0 200 OK")));
    QCOMPARE(result.value(QStringLiteral("invite_altered")).toBool(), inviteAltered);
    QCOMPARE(result.value(QStringLiteral("ok_altered")).toBool(), okAltered);
    // The rewrite is the router's: home's address left the INVITE, the router's came in.
    const QString homeVia = QStringLiteral("Via: SIP/2.0/UDP %1:").arg(lab.home());
    QVERIFY(result.value(QStringLiteral("original_invite")).toString().contains(homeVia));
    QCOMPARE(received.contains(homeVia), !inviteAltered);
    QCOMPARE(received.contains(QStringLiteral("Via: SIP/2.0/UDP %1:").arg(lab.routerOutside())),
        inviteAltered);
}

PELM_LAB_TEST_MAIN(TestLabSipAlg)
#include "tst_lab_sipalg.moc"
