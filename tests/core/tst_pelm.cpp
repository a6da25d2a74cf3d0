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
        QVERIFY(pelm.findChildren<QTimer *>().isEmpty());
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
    }
}

void TestPelm::statusReport()
{
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.init());
    const char *lines[] = {"***********************", "Status Report", "Waiting Tests: 0",
                           "Running Tests: 0", "Running Tests Cost: 0"};
    for (const char *line : lines)
        QTest::ignoreMessage(QtDebugMsg, line);
    pelm.statusReport();
}

QTEST_GUILESS_MAIN(TestPelm)
#include "tst_pelm.moc"
