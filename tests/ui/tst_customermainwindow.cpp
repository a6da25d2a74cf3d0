/*
 * Drives the customer's main window through its slots and actions and checks what its labels,
 * marks, menu entries and stored settings then hold. init() provides a new settings file in a
 * temporary directory, and makeWindow() builds a window on it with the clock held at ten o'clock,
 * so that wanted times can be written out as plain text. Widgets and actions are looked up by
 * object name, so a rename in the window shows up here at run time and not when building.
 * Functions ending in _data() supply the rows for the test of the same name. Where a modal notice
 * may open, a helper with a timer answers it from inside the notice's own event loop.
 */
#include "customermainwindow.h"
#include "prequallauncher.h"
#include "zentorebrandingdialog.h"

#include "httpfixture.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDesktopServices>
#include <QJsonObject>
#include <QLabel>
#include <QMenu>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <memory>

namespace {

const QString NULL_CODE = QStringLiteral("00000000-0000-0000-0000-000000000000");
// What the window's clock returns in these tests, in local time. Wanted times are this plus a
// duration: 600 seconds on is 10:10, 1200 seconds on is 10:20.
const QDateTime TEN_O_CLOCK(QDate(2030, 1, 2), QTime(10, 0));

// Takes the URLs that the window would hand to the desktop's browser.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    // Kept in order of arrival, so first() is the earliest page and size() tells how many launches
    // got as far as the browser.
    QList<QUrl> urls;

public slots:
    // Has to be a slot that takes one QUrl: QDesktopServices::setUrlHandler() is given the name
    // "open" and finds the method through the meta-object.
    void open(const QUrl &url) { urls.append(url); }
};

// Answers every rebranding notice that opens (it runs a nested event loop) and counts them.
class NoticeAnswerer
{
public:
    // A timer can do what the test itself cannot: while the notice is open the test's own call is
    // blocked, but the nested loop still delivers timeouts. Create this object before the step
    // that may open a notice, or that step waits for an answer that does not come.
    NoticeAnswerer()
    {
        m_timer.setObjectName(QStringLiteral("noticeAnswererTimer"));
        m_timer.setInterval(10);
        // The connection has no context object. The timer is a member and takes the connection
        // with it when destroyed, so the captured this stays valid for as long as the lambda can
        // run.
        QObject::connect(&m_timer, &QTimer::timeout, [this] {
            // With no modal widget, or one of another class, the cast gives null and the tick does
            // nothing, so other dialogs stay open.
            if (auto *dialog
                = qobject_cast<ZentoRebrandingDialog *>(QApplication::activeModalWidget())) {
                ++count;
                dialog->accept();
            }
        });
        m_timer.start();
    }
    // Notices answered since construction. Tests compare the exact number, so a notice that came
    // twice would show as 2 and fail.
    int count = 0;

private:
    QTimer m_timer;
};

// True when the label's picture equals the resource pixel for pixel; size and image format count
// too, so a scaled copy does not match. Two null images compare equal, hence the isNull() check:
// without it a label with no picture would pass for a mistyped resource path.
bool showsMark(const QLabel *label, const char *resource)
{
    // Compared as a pixmap holds them: premultiplied.
    const QImage shown = label->pixmap(Qt::ReturnByValue).toImage();
    const QImage mark = QPixmap(QString::fromLatin1(resource)).toImage();
    return !mark.isNull() && shown == mark;
}

} // namespace

// Qt Test runs private slots as tests, apart from special names such as init() and those ending in
// _data. makeWindow() and child() therefore stand in a plain private section, so that they are not
// taken for tests.
class TestCustomerMainWindow final : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void initialState();
    void systemCode();
    void killSwitch_data();
    void killSwitch();
    void apiStatus_data();
    void apiStatus();
    void latestStatusWins();
    void testFinished_data();
    void testFinished();
    void failureReasons_data();
    void failureReasons();
    void newScheduleResetsMarks();
    void periodicTestingDisabled();
    void networkInformation_data();
    void networkInformation();
    void closeAndMinimiseHide();
    void withoutTrayShownAndCloseQuits();
    void rebrandingNotice_data();
    void rebrandingNotice();
    void launchDisabledWhileLauncherRuns();

private:
    std::unique_ptr<CustomerMainWindow> makeWindow(
        const QString &language = QStringLiteral("en"), bool tray = true);
    // T has to fit the object's class: labels are the default, while actions and the tab widget
    // name theirs. The object must exist under that name, because callers use the returned pointer
    // directly and findChild() gives null when nothing matches.
    template<typename T = QLabel>
    static T *child(const CustomerMainWindow &window, const char *name)
    {
        return window.findChild<T *>(QString::fromLatin1(name));
    }

    // Declared before m_settings because members are destroyed in reverse order: the settings are
    // written out and closed before their directory is removed.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<QSettings> m_settings;
};

// Called before each test function and, for tests with data, before each row. A stored
// announcement or system code from one case is therefore not seen by the next, and the explicit
// path keeps the user's own settings out of the tests.
void TestCustomerMainWindow::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_settings = std::make_unique<QSettings>(
        m_dir->filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
}

std::unique_ptr<CustomerMainWindow> TestCustomerMainWindow::makeWindow(
    const QString &language, bool tray)
{
    // The window works on m_settings through a raw pointer, so it has to be gone before init()
    // replaces that object. Tests ensure this by holding the window in a local variable.
    auto window = std::make_unique<CustomerMainWindow>(m_settings.get(), language, nullptr, tray);
    // Has to come before a slot is called, since the slots work out their times from this clock.
    // With the real time the fixed texts in the tests could not match.
    window->setClock([] { return TEN_O_CLOCK; });
    return window;
}

// Checks the window as constructed, before a slot has been called. Later tests build on this
// state: marks begin as failed, and the copy and launch entries stay disabled until a system code
// arrives.
void TestCustomerMainWindow::initialState()
{
    auto window = makeWindow();
    QCOMPARE(window->windowTitle(), QStringLiteral("Zento Network Test"));
    QCOMPARE(window->size(), QSize(295, 420));
    // With a tray the window waits hidden until asked for; withoutTrayShownAndCloseQuits() covers
    // the opposite case.
    QVERIFY(!window->isVisible());
    QVERIFY(!(window->windowFlags() & Qt::WindowMaximizeButtonHint));

    QCOMPARE(child(*window, "lblLastPeriodicTime")->text(), QStringLiteral("Unknown"));
    QCOMPARE(child(*window, "lblNextPeriodicTime")->text(), QStringLiteral("Unknown"));
    QCOMPARE(child(*window, "lblServerStatus")->text(), QStringLiteral("Testing..."));
    QCOMPARE(child(*window, "lblVersion")->text(), QStringLiteral("2.7.3"));
    QCOMPARE(child(*window, "lblSystemCode")->text(), QStringLiteral("Unknown"));
    QCOMPARE(child(*window, "lblSystemCodeBio")->text(), QStringLiteral("Unknown"));
    QCOMPARE(child(*window, "lblLocalIP")->text(), QStringLiteral("Unknown"));
    // The label's name is passed as the failure message, because the source line alone would not
    // tell which of the three labels was wrong.
    for (const char *mark : {"lblDNSStatus", "lblPingStatus", "lblServerStatusIndicator"})
        QVERIFY2(showsMark(child(*window, mark), ":/failed_icon.png"), mark);

    auto *tabs = child<QTabWidget>(*window, "tabWidget");
    QCOMPARE(tabs->count(), 3);
    QCOMPARE(tabs->tabText(0), QStringLiteral("Test"));
    QCOMPARE(tabs->tabText(1), QStringLiteral("System"));
    QCOMPARE(tabs->tabText(2), QStringLiteral("Network"));

    QVERIFY(!child<QAction>(*window, "actionCopySystemCode")->isEnabled());
    QVERIFY(!child<QAction>(*window, "actionLaunchPrequal")->isEnabled());
    QVERIFY(child<QAction>(*window, "actionShow")->isEnabled());

    // Searched by type without a name, so the icon has to be a child object of the window to be
    // found.
    auto *tray = window->findChild<QSystemTrayIcon *>();
    QVERIFY(tray);
    // The menu is flattened into a list, with "-" for a separator, so that one comparison covers
    // the texts, their order and the grouping. The ampersands mark keyboard mnemonics and are part
    // of the text.
    QStringList menu;
    for (const QAction *action : tray->contextMenu()->actions())
        menu << (action->isSeparator() ? QStringLiteral("-") : action->text());
    QCOMPARE(menu,
        QStringList({QStringLiteral("&Show Zento Network Test"),
            QStringLiteral("&Copy System Code to Clipboard"), QStringLiteral("-"),
            QStringLiteral("&Launch pre-qualification test"), QStringLiteral("-"),
            QStringLiteral("&Quit Zento Network Test")}));
}

// One call has to fill both forms of the code and unlock the two entries that initialState() finds
// disabled.
void TestCustomerMainWindow::systemCode()
{
    auto window = makeWindow();
    window->populateSystemCode(NULL_CODE);
    QCOMPARE(child(*window, "lblSystemCode")->text(), NULL_CODE);
    QCOMPARE(child(*window, "lblSystemCodeBio")->text(),
        QStringLiteral("aardvark adroitness aardvark adroitness"));
    QVERIFY(child<QAction>(*window, "actionCopySystemCode")->isEnabled());
    QVERIFY(child<QAction>(*window, "actionLaunchPrequal")->isEnabled());

    // Emptied first, so that text already on the clipboard cannot satisfy the comparison below.
    QGuiApplication::clipboard()->clear();
    child<QAction>(*window, "actionCopySystemCode")->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), NULL_CODE);
}

// The duration is counted from the fixed ten o'clock, so 600 is shown as 10:10 and 60 as 10:01.
// Error rows carry the code on a second line of the status; the paused rows leave it out.
void TestCustomerMainWindow::killSwitch_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("duration");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("state");
    // The mark wanted on the DNS and ping rows after the call.
    QTest::addColumn<QString>("resultMark");
    QTest::addColumn<QString>("reason");

    // A pause is the provider's choice, not a fault: its own mark and colour, no error code.
    QTest::newRow("paused, en") << "en" << 3200 << 600
                                << "Paused by your provider, next check at 10:10 AM"
                                << "paused"
                                << ":/paused_icon.png"
                                << "No tests while paused.";
    // The language changes the format of the time, here without AM, while the words stay English.
    QTest::newRow("paused, de locale")
        << "de" << 3200 << 600 << "Paused by your provider, next check at 10:10"
        << "paused"
        << ":/paused_icon.png"
        << "No tests while paused.";
    // 14 hours and 5 minutes after ten o'clock is five past midnight on the next day. It is shown
    // as 12:05 AM, without a date.
    QTest::newRow("refused, past midnight")
        << "en" << 2001 << 14 * 3600 + 5 * 60
        << "Cannot reach the provider, next try at 12:05 AM\nError Code 2001"
        << "error"
        << ":/failed_icon.png"
        << "Waiting for the results of the tests.";
    QTest::newRow("TLS") << "en" << 1000 << 60
                         << "Cannot reach the provider, next try at 10:01 AM\nError Code 1000"
                         << "error"
                         << ":/failed_icon.png"
                         << "Waiting for the results of the tests.";
    // Same duration as the row before, but another wording: this code is put down to the server's
    // answer and not to the connection.
    QTest::newRow("server error")
        << "en" << 3503 << 60
        << "The provider's server is not answering as expected, next try at 10:01 AM\nError "
           "Code 3503"
        << "error"
        << ":/failed_icon.png"
        << "Waiting for the results of the tests.";
    // Code 0 means the switch is off. The two finished tests keep their complete marks, so there
    // is no reason left to show.
    QTest::newRow("inactive") << "en" << 0 << 0 << "Connected and ready"
                              << "ok"
                              << ":/complete_icon.png"
                              << "";
}

// Starts from a window that has its code and both results, so that an engaged switch has something
// to take away: two complete marks and an enabled launch entry.
void TestCustomerMainWindow::killSwitch()
{
    QFETCH(QString, language);
    QFETCH(int, code);
    QFETCH(int, duration);
    QFETCH(QString, status);
    QFETCH(QString, state);
    QFETCH(QString, resultMark);
    QFETCH(QString, reason);

    auto window = makeWindow(language);
    // Without a code the launch entry is disabled from the start, and the test could not tell
    // whether the switch or the missing code had locked it.
    window->populateSystemCode(NULL_CODE);
    window->handleTestFinished(QStringLiteral("dns"));
    window->handleTestFinished(QStringLiteral("udpping"));

    window->handleKillswitchStatusChanged(code, duration);
    auto *label = child(*window, "lblServerStatus");
    QCOMPARE(label->text(), status);
    // The state is a property of the label, one of the words paused, error or ok in these rows, so
    // it can be checked apart from the wording shown to the user.
    QCOMPARE(label->property("state").toString(), state);
    const bool inactive = code == 0;
    QCOMPARE(child<QAction>(*window, "actionLaunchPrequal")->isEnabled(), inactive);
    // In the error state the server indicator must be the failed mark. When paused or ready it
    // shares the mark of the result rows.
    const QString indicator = state == QLatin1String("error") ? ":/failed_icon.png" : resultMark;
    QVERIFY(showsMark(child(*window, "lblServerStatusIndicator"), qPrintable(indicator)));
    // An engaged switch means no results for a while: the marks wait again.
    QVERIFY(showsMark(child(*window, "lblDNSStatus"), qPrintable(resultMark)));
    QVERIFY(showsMark(child(*window, "lblPingStatus"), qPrintable(resultMark)));
    QCOMPARE(child(*window, "lblTestsReason")->text(), reason);

    // Released: the pause's words go with it.
    window->handleKillswitchStatusChanged(0, 0);
    QCOMPARE(label->property("state").toString(), QStringLiteral("ok"));
    // An engaged switch has dropped both results, so after the release the rows wait for new ones.
    // In the inactive row nothing was dropped, and the reason stays empty.
    QCOMPARE(child(*window, "lblTestsReason")->text(),
        inactive ? QString() : QStringLiteral("Waiting for the results of the tests."));
}

// When the API is down, the error text is appended unchanged: "Error 4000" becomes "Disconnected.
// Error 4000". The row that is up passes no error.
void TestCustomerMainWindow::apiStatus_data()
{
    QTest::addColumn<bool>("up");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("mark");

    QTest::newRow("up") << true << QString() << "Connected and ready"
                        << ":/complete_icon.png";
    QTest::newRow("down") << false << "Error 6503: Service Unavailable"
                          << "Disconnected. Error 6503: Service Unavailable"
                          << ":/failed_icon.png";
    QTest::newRow("down, TLS") << false << "Error 4000"
                               << "Disconnected. Error 4000"
                               << ":/failed_icon.png";
}

void TestCustomerMainWindow::apiStatus()
{
    QFETCH(bool, up);
    QFETCH(QString, error);
    QFETCH(QString, status);
    QFETCH(QString, mark);

    // No test finishes in this window, so the DNS mark checked at the end is still the one from
    // construction, even in the row where the server indicator turns complete.
    auto window = makeWindow();
    window->populateSystemCode(NULL_CODE);
    window->handleClientAPIStatusChanged(up, error);
    QCOMPARE(child(*window, "lblServerStatus")->text(), status);
    QVERIFY(showsMark(child(*window, "lblServerStatusIndicator"), mark.toLatin1().constData()));
    QCOMPARE(child<QAction>(*window, "actionLaunchPrequal")->isEnabled(), up);
    // The API status leaves the result marks alone.
    QVERIFY(showsMark(child(*window, "lblDNSStatus"), ":/failed_icon.png"));
}

// The kill switch and the API status write to the same label and the same menu entry, and neither
// outranks the other. The calls alternate so that each source once undoes a lock set by the other:
// API up after an engaged switch, then a released switch after API down.
void TestCustomerMainWindow::latestStatusWins()
{
    auto window = makeWindow();
    auto *launch = child<QAction>(*window, "actionLaunchPrequal");
    window->populateSystemCode(NULL_CODE);
    window->handleKillswitchStatusChanged(3404, 60);
    QVERIFY(!launch->isEnabled());
    window->handleClientAPIStatusChanged(true, QString());
    QCOMPARE(child(*window, "lblServerStatus")->text(), QStringLiteral("Connected and ready"));
    QVERIFY(launch->isEnabled());
    window->handleClientAPIStatusChanged(false, QStringLiteral("Error 6000: refused"));
    QVERIFY(!launch->isEnabled());
    window->handleKillswitchStatusChanged(0, 0);
    QCOMPARE(child(*window, "lblServerStatus")->text(), QStringLiteral("Connected and ready"));
    QVERIFY(launch->isEnabled());
}

// The words dns and udpping have to match exactly. The last three rows would catch a looser match,
// such as one that ignores case or accepts a type that merely contains "ping".
void TestCustomerMainWindow::testFinished_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<bool>("dnsComplete");
    QTest::addColumn<bool>("pingComplete");

    QTest::newRow("dns") << "dns" << true << false;
    QTest::newRow("udpping") << "udpping" << false << true;
    QTest::newRow("icmpping is not the ping mark") << "icmpping" << false << false;
    QTest::newRow("case counts") << "DNS" << false << false;
    QTest::newRow("test type code") << "TST_UDPPING" << false << false;
}

void TestCustomerMainWindow::testFinished()
{
    QFETCH(QString, type);
    QFETCH(bool, dnsComplete);
    QFETCH(bool, pingComplete);

    auto window = makeWindow();
    window->handleTestFinished(type);
    // The result is compared with the row's flag instead of simply being required, so the same two
    // lines also prove that the other mark did not move.
    QCOMPARE(showsMark(child(*window, "lblDNSStatus"), ":/complete_icon.png"), dnsComplete);
    QCOMPARE(showsMark(child(*window, "lblPingStatus"), ":/complete_icon.png"), pingComplete);
}

// The rows replay results in the order given and state the marks and the reason wanted after the
// last one.
void TestCustomerMainWindow::failureReasons_data()
{
    // Each event: result type, "=" and the document's "failure" word (none: it got through),
    // or "!" for a killed run.
    QTest::addColumn<QStringList>("events");
    QTest::addColumn<bool>("dnsComplete");
    QTest::addColumn<bool>("pingComplete");
    QTest::addColumn<QString>("reason");

    QTest::newRow("nothing yet") << QStringList() << false << false
                                 << "Waiting for the results of the tests.";
    QTest::newRow("DNS silent") << QStringList({"dns=no_answer"}) << false << false
                                << "DNS failed: no answer from the server";
    // Ping reports first here, yet the DNS line is wanted on top: the lines have a fixed order
    // that does not depend on arrival.
    QTest::newRow("both fail, each in a line")
        << QStringList({"udpping=refused", "dns=unreachable"}) << false << false
        << "DNS failed: the server cannot be reached\nPing failed: the server refused it";
    // A partly measured ping counts as a failure, so its mark stays failed and the reason says
    // why.
    QTest::newRow("busy and partial")
        << QStringList({"dns=server_busy", "udpping=partial"}) << false << false
        << "DNS failed: the server is busy\nPing failed: only partly measured";
    QTest::newRow("a word not known here is shown as it is")
        << QStringList({"udpping=overheated"}) << false << false << "Ping failed: overheated";
    // The success removes ping's own failure text. DNS has not reported at all, so the waiting
    // text returns instead of an empty reason.
    QTest::newRow("a later success clears the failure")
        << QStringList({"udpping=no_answer", "udpping="}) << false << true
        << "Waiting for the results of the tests.";
    // Once DNS has got through, a later failure neither takes back its mark nor adds a line. With
    // ping through as well, the reason is empty.
    QTest::newRow("a later failure keeps the success")
        << QStringList({"dns=", "dns=no_answer", "udpping="}) << true << true << "";
    QTest::newRow("a killed run says nothing")
        << QStringList({"dns!"}) << false << false << "Waiting for the results of the tests.";
    // Results of types without a row of their own change neither the marks nor the reason, even
    // when they carry a failure word.
    QTest::newRow("other types are not the rows")
        << QStringList({"icmpping=no_answer", "tcp=refused"}) << false << false
        << "Waiting for the results of the tests.";
}

void TestCustomerMainWindow::failureReasons()
{
    QFETCH(QStringList, events);
    QFETCH(bool, dnsComplete);
    QFETCH(bool, pingComplete);
    QFETCH(QString, reason);

    auto window = makeWindow();
    // Takes an event apart. "udpping=refused" gives the type udpping and the failure refused;
    // "udpping=" gives an empty failure and so a success; "dns!" gives the type dns and a killed
    // run.
    for (const QString &event : qAsConst(events)) {
        const bool killed = event.endsWith(QLatin1Char('!'));
        const QString type = event.section(QRegularExpression(QStringLiteral("[=!]")), 0, 0);
        QJsonObject document;
        const QString failure = event.section(QLatin1Char('='), 1);
        // A success is a document without the "failure" key, so an empty word is left out and not
        // stored as an empty string.
        if (!failure.isEmpty())
            document.insert(QStringLiteral("failure"), failure);
        if (killed)
            document = QJsonObject();
        // A new id for each event makes two results of the same type arrive as separate runs. The
        // last argument is false for a killed run.
        window->handleResultDocumentReady(QUuid::createUuid(), type, document, !killed);
    }
    QCOMPARE(showsMark(child(*window, "lblDNSStatus"), ":/complete_icon.png"), dnsComplete);
    QCOMPARE(showsMark(child(*window, "lblPingStatus"), ":/complete_icon.png"), pingComplete);
    QCOMPARE(child(*window, "lblTestsReason")->text(), reason);

    // A new schedule starts the rows afresh.
    window->handleNextPeriodicTestingScheduled(TEN_O_CLOCK.addSecs(1200));
    // This holds for the row with both marks complete too: its empty reason has to turn back into
    // the waiting text.
    QCOMPARE(child(*window, "lblTestsReason")->text(),
        QStringLiteral("Waiting for the results of the tests."));
}

// A new schedule begins a new round, so results from the round before must no longer show as
// complete.
void TestCustomerMainWindow::newScheduleResetsMarks()
{
    auto window = makeWindow();
    window->handleTestFinished(QStringLiteral("dns"));
    window->handleTestFinished(QStringLiteral("udpping"));

    const QDateTime next = TEN_O_CLOCK.addSecs(1200);
    window->handleNextPeriodicTestingScheduled(next);
    // The slot is given the next time alone. The last time is read from the window's clock at the
    // moment of the call, hence ten o'clock. The English short format puts the month first: 1/2/30
    // is 2 January.
    QCOMPARE(child(*window, "lblLastPeriodicTime")->text(), QStringLiteral("1/2/30 10:00 AM"));
    QCOMPARE(child(*window, "lblNextPeriodicTime")->text(), QStringLiteral("1/2/30 10:20 AM"));
    QVERIFY(showsMark(child(*window, "lblDNSStatus"), ":/failed_icon.png"));
    QVERIFY(showsMark(child(*window, "lblPingStatus"), ":/failed_icon.png"));

    // The reset must not be final: a result after the new schedule completes its own mark again,
    // while the DNS row goes on waiting.
    window->handleTestFinished(QStringLiteral("udpping"));
    QVERIFY(showsMark(child(*window, "lblPingStatus"), ":/complete_icon.png"));
    QVERIFY(showsMark(child(*window, "lblDNSStatus"), ":/failed_icon.png"));
}

// Enabling has to keep the time already shown, and disabling replaces it with a word. In German
// the day comes first, so 2 January reads 02.01.30, whereas "Disabled" stays English.
void TestCustomerMainWindow::periodicTestingDisabled()
{
    auto window = makeWindow(QStringLiteral("de"));
    window->handleNextPeriodicTestingScheduled(TEN_O_CLOCK.addSecs(1200));
    window->handlePeriodicTestingEnabled(true);
    QCOMPARE(child(*window, "lblNextPeriodicTime")->text(), QStringLiteral("02.01.30 10:20"));
    window->handlePeriodicTestingEnabled(false);
    QCOMPARE(child(*window, "lblNextPeriodicTime")->text(), QStringLiteral("Disabled"));
}

// Both lists hold local IP, local MAC, gateway IP and gateway MAC, in the order of the slot's
// arguments. The value "error" is wanted as "Unknown", and so is an empty value that stands beside
// filled ones.
void TestCustomerMainWindow::networkInformation_data()
{
    QTest::addColumn<QStringList>("values");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QString>("reason");

    QTest::newRow("all learnt")
        << QStringList({"192.0.2.10", "02:00:00:00:00:01", "192.0.2.1", "02:00:00:00:00:fe"})
        << QStringList({"192.0.2.10", "02:00:00:00:00:01", "192.0.2.1", "02:00:00:00:00:fe"}) << "";
    QTest::newRow("no connection") << QStringList({"error", "error", "error", "error"})
                                   << QStringList({"Unknown", "Unknown", "Unknown", "Unknown"})
                                   << "No network connection: this computer has no local address.";
    // Two values are missing but one reason is wanted: without a gateway there is no hardware
    // address to ask it for.
    QTest::newRow("no default route")
        << QStringList({"192.0.2.10", "02:00:00:00:00:01", "error", "error"})
        << QStringList({"192.0.2.10", "02:00:00:00:00:01", "Unknown", "Unknown"})
        << "No gateway found: this computer has no default route.";
    // Two gaps that do not depend on each other give a line each, this computer's first.
    QTest::newRow("gateway silent, own MAC unread")
        << QStringList({"192.0.2.10", "", "192.0.2.1", "error"})
        << QStringList({"192.0.2.10", "Unknown", "192.0.2.1", "Unknown"})
        << "The hardware address of this computer could not be read.\nThe gateway did not tell "
           "its hardware address.";
}

void TestCustomerMainWindow::networkInformation()
{
    QFETCH(QStringList, values);
    QFETCH(QStringList, shown);
    QFETCH(QString, reason);

    auto window = makeWindow();
    // The order has to match the lists in the rows, because label i is compared with value i. The
    // loops below count to 4, so a row with fewer values would fail in at().
    const char *labels[] = {"lblLocalIP", "lblLocalMAC", "lblGatewayIP", "lblGatewayMAC"};
    QCOMPARE(child(*window, "lblNetworkReason")->text(),
        QStringLiteral("Not read yet: the network is read with the next tests."));
    window->handleNetworkInformationChanged(values.at(0), values.at(1), values.at(2), values.at(3));
    for (int i = 0; i < 4; ++i)
        QCOMPARE(child(*window, labels[i])->text(), shown.at(i));
    QCOMPARE(child(*window, "lblNetworkReason")->text(), reason);
    // Tested as a single bit, so further interaction flags may be set on the label as well.
    QVERIFY(child(*window, "lblGatewayMAC")->textInteractionFlags() & Qt::TextSelectableByMouse);

    // A killed run reports nothing at all, which must not blank what was read.
    window->handleNetworkInformationChanged(QString(), QString(), QString(), QString());
    for (int i = 0; i < 4; ++i)
        QCOMPARE(child(*window, labels[i])->text(), shown.at(i));
    QCOMPARE(child(*window, "lblNetworkReason")->text(), reason);
}

void TestCustomerMainWindow::closeAndMinimiseHide()
{
    // Stored as announced, so that showing the window opens no notice. This test has no
    // NoticeAnswerer, and a modal notice would block it.
    m_settings->setValue(QStringLiteral("is_zento_rebranding_announced"), QStringLiteral("true"));
    auto window = makeWindow();
    auto *show = child<QAction>(*window, "actionShow");

    show->trigger();
    QVERIFY(window->isVisible());
    // With a tray, closing just hides the window. close() returns false because the close event
    // was not accepted, and the program keeps running.
    QVERIFY(!window->close());
    QVERIFY(!window->isVisible());

    show->trigger();
    QVERIFY(window->isVisible());
    window->setWindowState(Qt::WindowMinimized);
    QVERIFY(!window->isVisible());

    // Showing the window again has to clear the minimised state too, or it would count as visible
    // and still be minimised.
    window->toggleShow();
    QVERIFY(window->isVisible());
    QVERIFY(!window->isMinimized());
    // A single click on the tray icon changes nothing; a double click hides the visible window.
    window->handleTrayClicked(QSystemTrayIcon::Trigger);
    QVERIFY(window->isVisible());
    window->handleTrayClicked(QSystemTrayIcon::DoubleClick);
    QVERIFY(!window->isVisible());
}

void TestCustomerMainWindow::withoutTrayShownAndCloseQuits()
{
    // Has to exist before the window: without a tray the window shows itself, and the notice opens
    // with it although the test does not ask for either.
    NoticeAnswerer notices;
    auto window = makeWindow(QStringLiteral("en"), false);
    auto *quit = child<QAction>(*window, "actionQuit");
    // The test's own event loop must keep running: count the quit instead of quitting.
    QObject::disconnect(quit, nullptr, qApp, nullptr);
    // The disconnect above names qApp as the receiver, so other receivers of this action, such as
    // the spy, still get the signal.
    QSignalSpy quits(quit, &QAction::triggered);

    // QTRY_VERIFY runs the event loop while it waits, which gives both the window's own showing
    // and the timer that answers the notice their turn.
    QTRY_VERIFY(window->isVisible());
    QCOMPARE(notices.count, 1);

    // Minimised, not hidden: a hidden window could not come back without a tray.
    window->setWindowState(Qt::WindowMinimized);
    QVERIFY(window->isVisible());
    window->showNormal();

    // Here close() is accepted, unlike with a tray, and it has to trigger the quit action exactly
    // once.
    QVERIFY(window->close());
    QCOMPARE(quits.count(), 1);
}

void TestCustomerMainWindow::rebrandingNotice_data()
{
    // An invalid QVariant stands for a key that is missing from the settings file.
    QTest::addColumn<QVariant>("stored");
    QTest::addColumn<int>("shown");

    QTest::newRow("first show") << QVariant() << 1;
    QTest::newRow("announced before") << QVariant(QStringLiteral("true")) << 0;
    // The stored word is compared by case. "True" counts as not yet announced, so the notice opens
    // and the key is rewritten as "true".
    QTest::newRow("other spelling") << QVariant(QStringLiteral("True")) << 1;
}

void TestCustomerMainWindow::rebrandingNotice()
{
    QFETCH(QVariant, stored);
    QFETCH(int, shown);
    if (stored.isValid())
        m_settings->setValue(QStringLiteral("is_zento_rebranding_announced"), stored);

    NoticeAnswerer notices;
    auto window = makeWindow();
    // Building the window must not open the notice; it is tied to the first time the window is
    // shown.
    QCOMPARE(notices.count, 0);

    // activate() returns after the notice has been answered, so the count can be read at once
    // without waiting.
    window->activate();
    QCOMPARE(notices.count, shown);
    QVERIFY(window->isVisible());
    QCOMPARE(m_settings->value(QStringLiteral("is_zento_rebranding_announced")).toString(),
        shown ? QStringLiteral("true") : stored.toString());

    // Neither hiding and showing again nor minimising and restoring may bring the notice back, so
    // the count has to stay as it was.
    window->deactivate();
    window->activate();
    window->setWindowState(Qt::WindowMinimized);
    window->setWindowState(Qt::WindowNoState);
    QCOMPARE(notices.count, shown);
}

// Follows two launches to their end: one with the API up, and one where it goes down while the
// launcher runs.
void TestCustomerMainWindow::launchDisabledWhileLauncherRuns()
{
    TestSupport::HttpFixture api;
    QVERIFY(api.start());
    api.setResponse("/", {200, R"({"id": "abc"})", "application/json", {}});
    qputenv("KORVOVIEW_PREQUAL_API_URL", api.url().toUtf8());
    UrlCatcher browser;
    // The handler catches the https page before it reaches a real browser. It holds for the whole
    // process and points to a local object, so it has to be removed before the test ends; the
    // environment variable is removed with it.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &browser, "open");
    // Two places need the code: the launcher takes it from this key, while populateSystemCode()
    // below enables the menu entry.
    m_settings->setValue(QStringLiteral("system_test_code"), NULL_CODE);

    auto window = makeWindow(QStringLiteral("de"));
    window->populateSystemCode(NULL_CODE);
    auto *launch = child<QAction>(*window, "actionLaunchPrequal");

    launch->trigger();
    // Checked before the event loop runs again, so triggering the action has to lock the entry
    // itself, without waiting for a reply.
    QVERIFY(!launch->isEnabled());
    // A status that would enable it must not let a second launch start meanwhile.
    window->handleClientAPIStatusChanged(true, QString());
    QVERIFY(!launch->isEnabled());

    // The entry comes back when the launcher has finished, because the latest status, received
    // meanwhile, was up.
    QTRY_VERIFY(launch->isEnabled());
    QCOMPARE(browser.urls.size(), 1);
    QVERIFY(browser.urls.first().path().startsWith(QStringLiteral("/de/")));
    QCOMPARE(browser.urls.first().query(), QStringLiteral("locale=de"));
    // The launcher may be deleted later than the entry is enabled. It has to be gone before the
    // second launch, whose end is recognised by finding no launcher.
    QTRY_VERIFY(window->findChildren<PrequalLauncher *>().isEmpty());

    // Down while the launcher ran: finished leaves the entry as the latest status says.
    launch->trigger();
    window->handleClientAPIStatusChanged(false, QStringLiteral("Error 6000: refused"));
    // The entry cannot signal the end this time, as it is meant to stay disabled, so the test
    // waits for the launcher to disappear.
    QTRY_VERIFY(window->findChildren<PrequalLauncher *>().isEmpty());
    QVERIFY(!launch->isEnabled());
    // A status of down locks the entry but does not stop a launch already under way: the second
    // page still opens.
    QCOMPARE(browser.urls.size(), 2);

    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    qunsetenv("KORVOVIEW_PREQUAL_API_URL");
}

// Supplies main() with a QApplication, which widgets need. The .moc include has to follow because
// the classes with Q_OBJECT are declared in this source file.
QTEST_MAIN(TestCustomerMainWindow)
#include "tst_customermainwindow.moc"
