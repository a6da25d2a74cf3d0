#include "pelm.h"

#include "commandrequest.h"
#include "httpfixture.h"

#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <chrono>
#include <thread>

// Acknowledgements against an API that takes them and answers only when the test lets it: the
// agent keeps a few on the wire, a bounded number waiting, and leaves the rest to come round
// again with a later poll.
class TestAcknowledgementLimits final : public QObject
{
    Q_OBJECT

private slots:
    void boundedInFlightAndWaiting();
};

void TestAcknowledgementLimits::boundedInFlightAndWaiting()
{
    std::atomic<bool> answer {false};
    std::atomic<int> received {0};
    TestSupport::HttpFixture api;
    api.setHandler([&answer, &received](const TestSupport::HttpFixture::Request &request) {
        if (request.method == "PUT") {
            ++received;
            while (!answer)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return TestSupport::HttpFixture::Response();
    });
    QVERIFY(api.start());
    qputenv("KORVOVIEW_API_URL", api.url(QStringLiteral("/api/")).toUtf8());

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    settings.setValue(
        QStringLiteral("system_test_code"), QUuid::createUuid().toString(QUuid::WithoutBraces));
    Pelm pelm(&settings, nullptr);
    QVERIFY(pelm.initForSingleTest());

    constexpr int SENT = Pelm::MAX_ACKNOWLEDGEMENTS_IN_FLIGHT + Pelm::MAX_WAITING_ACKNOWLEDGEMENTS;
    constexpr int REQUESTS = SENT + 20;
    for (int i = 0; i < REQUESTS; ++i) {
        if (i >= SENT) {
            QTest::ignoreMessage(QtWarningMsg,
                qPrintable(QStringLiteral("Too many acknowledgements waiting: not acknowledging "
                                          "r%1 %2")
                               .arg(i)
                               .arg(CommandRequest::EXEC_ACKNOWLEDGED)));
        }
        QVERIFY(QMetaObject::invokeMethod(&pelm, "acknowledgeCommand",
            Q_ARG(QString, QStringLiteral("r%1").arg(i)),
            Q_ARG(QString, CommandRequest::EXEC_ACKNOWLEDGED)));
    }
    QTRY_COMPARE(received.load(), Pelm::MAX_ACKNOWLEDGEMENTS_IN_FLIGHT);
    QVERIFY(!QTest::qWaitFor(
        [&received] { return received > Pelm::MAX_ACKNOWLEDGEMENTS_IN_FLIGHT; }, 300));

    answer = true;
    QTRY_COMPARE_WITH_TIMEOUT(received.load(), SENT, 20000);
    QVERIFY(!QTest::qWaitFor([&received] { return received > SENT; }, 300));
    QStringList ids;
    for (const auto &request : api.requests()) {
        const QList<QByteArray> segments = request.path.split('/');
        const int at = segments.indexOf("requests");
        if (at >= 0 && at + 1 < segments.size())
            ids << QString::fromUtf8(segments.at(at + 1));
    }
    QCOMPARE(ids.size(), SENT);
    // The first ones on the wire, then the waiting ones in their order; the last 20 left out.
    QVERIFY2(!ids.contains(QStringLiteral("r%1").arg(SENT)), qPrintable(ids.join(' ')));
    QVERIFY(ids.contains(QStringLiteral("r%1").arg(SENT - 1)));
}

QTEST_GUILESS_MAIN(TestAcknowledgementLimits)
#include "tst_acknowledgementlimits.moc"
