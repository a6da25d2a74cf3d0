#include "pelm.h"

#include "appidentity.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

class TestPelm final : public QObject
{
    Q_OBJECT

private slots:
    void initCreatesSystemCodeOnce();
    void statusReport();
};

void TestPelm::initCreatesSystemCodeOnce()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    QString firstCode;
    for (int start = 0; start < 2; ++start) {
        Pelm pelm(&settings, nullptr);
        // Constructed: nothing runs yet.
        for (const QTimer *timer : pelm.findChildren<QTimer *>())
            QVERIFY2(!timer->isActive(), qPrintable(timer->objectName()));
        QSignalSpy announced(&pelm, &Pelm::systemCodeChanged);
        QVERIFY(pelm.init());

        const QString stored = settings.value(QStringLiteral("system_test_code")).toString();
        QCOMPARE(stored.size(), 36);
        QVERIFY(!QUuid(stored).isNull());
        QCOMPARE(announced.count(), 1);
        QCOMPARE(announced.first().first().toString(), stored);
        if (start == 0)
            firstCode = stored;
        else
            QCOMPARE(stored, firstCode);

        auto *timer = pelm.findChild<QTimer *>(QStringLiteral("statusReportTimer"));
        QVERIFY(timer);
        QVERIFY(timer->isActive());
        QVERIFY(!timer->isSingleShot());
        QCOMPARE(timer->interval(), 600000);

        // The control channel's interval is set, but it polls only once the agent is awake.
        auto *controlChannel = pelm.findChild<QTimer *>(QStringLiteral("controlChannelTimer"));
        QVERIFY(controlChannel);
        QCOMPARE(controlChannel->interval(), 30000);
        QVERIFY(!controlChannel->isActive());
    }
}

void TestPelm::statusReport()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.init());
    const char *lines[] = {"***********************", "Status Report", "Scheduled Tests: 0",
        "Waiting Tests: 0", "Running Tests: 0", "Running Tests Cost: 0", "Pending Traceroutes: 0",
        "Pending NetInfo: 0", "Pending ICMP Ping: 0", "Pending UDP Ping: 0", "Pending DNS: 0",
        "Pending NAT Binding Timeout: 0", "Pending NAT Binding Stress: 0", "Pending SIP ALG: 0",
        "Pending UDP Stream: 0", "Pending Bandwidth: 0", "Pending Reverse Traceroutes: 0",
        "Pending TCP: 0"};
    for (const char *line : lines)
        QTest::ignoreMessage(QtDebugMsg, line);
    pelm.statusReport();
}

QTEST_GUILESS_MAIN(TestPelm)
#include "tst_pelm.moc"
