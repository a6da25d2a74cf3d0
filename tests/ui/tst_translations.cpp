/*
 * Checks the built translations by loading them and reading the texts that the window and the
 * dialog then show, and checks the .ts files by parsing them into maps. readTs() fills a
 * Catalogue, which one test compares with a fresh lupdate run and another walks entry by entry for
 * German. The tests that build a window first install a translator on the application and remove
 * it at the end, because an installed translator is shared by the whole process. Settings live in
 * a temporary folder, and the tests that compare times or take pictures fix the clock at 10:00.
 */
#include "customermainwindow.h"
#include "zentorebrandingdialog.h"

#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QFile>
#include <QLabel>
#include <QLayout>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTranslator>
#include <QUuid>
#include <QXmlStreamReader>

#include <memory>

namespace {

struct Message
{
    QString translation;
    // True only for an entry without a type attribute. An entry marked as unfinished stays false
    // even when it has a text.
    bool finished = false;
};
// context + '\n' + source text -> translation
using Catalogue = QMap<QString, Message>;

// Adds the entries of a .ts file to the catalogue in one forward pass. A context's name comes
// before its messages and a source before its translation, so the values read last belong to the
// translation at hand. Returns false when the file cannot be opened or the XML is broken; entries
// read before the error stay in the catalogue.
bool readTs(const QString &path, Catalogue *catalogue)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QXmlStreamReader xml(&file);
    QString context;
    QString source;
    while (!xml.atEnd()) {
        xml.readNext();
        if (!xml.isStartElement())
            continue;
        if (xml.name() == QLatin1String("name")) {
            context = xml.readElementText();
        } else if (xml.name() == QLatin1String("source")) {
            source = xml.readElementText();
        } else if (xml.name() == QLatin1String("translation")) {
            Message message;
            // The attributes have to be read first, because readElementText() moves the reader on
            // to the end of the element.
            message.finished = xml.attributes().value(QLatin1String("type")).isEmpty();
            // A child element inside the text, such as a plural form, raises an XML error here,
            // and the function then returns false.
            message.translation = xml.readElementText();
            // Entries with the same context and source share one key, and the later one replaces
            // the earlier.
            catalogue->insert(context + QLatin1Char('\n') + source, message);
        }
    }
    return !xml.hasError();
}

// The set of argument marks in a text, so that a translation may reorder or repeat them: "%2 of
// %1, %1" and "Error %1: %2" both give %1, %2. Only one digit is matched, so "%10" counts as "%1".
QStringList placeholders(const QString &text)
{
    QStringList found;
    QRegularExpressionMatchIterator it
        = QRegularExpression(QStringLiteral("%\\d")).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured();
    found.sort();
    found.removeDuplicates();
    return found;
}

// Points into the source tree, not the build, because the .ts files are the ones edited by hand
// and by lupdate.
QString tsPath(const QString &language)
{
    return QStringLiteral(PELM_SOURCE_DIR "/translations/pelm_%1.ts").arg(language);
}

} // namespace

// The translations as the program loads them (the .qm files of the build), and the .ts files
// against the texts of the sources.
class TestTranslations final : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot once for each row that the slot with the same name and the suffix _data
    // has added.
    void bothLanguagesLoad_data();
    void bothLanguagesLoad();
    void germanWindow();
    void germanController();
    void statusKeepsTheWidth();
    void filesCoverTheSources();
    void germanIsComplete();
    void screenshots();
};

void TestTranslations::bothLanguagesLoad_data()
{
    QTest::addColumn<QString>("language");
    QTest::newRow("en") << "en";
    QTest::newRow("de") << "de";
}

void TestTranslations::bothLanguagesLoad()
{
    QFETCH(QString, language);
    QTranslator translator;
    // The name as the entry point builds it: no suffix, the translator's own search rules.
    QVERIFY(translator.load(
        QStringLiteral(PELM_LANG_DIR "/pelm_") + language, QString(), QString(), QString()));
}

// Drives the window through its handlers and compares the labels with the German texts. The window
// is never shown; its labels are read directly.
void TestTranslations::germanWindow()
{
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(PELM_LANG_DIR "/pelm_de")));
    // Must come before the window is built, so that texts fetched during construction are already
    // German.
    QCoreApplication::installTranslator(&translator);

    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    {
        // The inner block destroys the window before the translator is removed and before the
        // settings it points to go away.
        CustomerMainWindow window(&settings, QStringLiteral("de"), nullptr, true);
        // With the clock at 10:00, a retry interval of 600 seconds has to appear below as 10:10.
        window.setClock([] { return QDateTime(QDate(2030, 1, 2), QTime(10, 0)); });
        auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        QCOMPARE(tabs->tabText(2), QStringLiteral("Netzwerk"));
        // Looks the label up and reads its text on each call, so a check after a handler call sees
        // the new text.
        auto label = [&window](const char *name) {
            return window.findChild<QLabel *>(QString::fromLatin1(name))->text();
        };
        QCOMPARE(label("lblTopTitle"), QStringLiteral("Netzwerktest"));
        QCOMPARE(label("lblLastPeriodicTime"), QStringLiteral("Unbekannt"));
        QCOMPARE(label("lblServerStatus"), QStringLiteral("Wird getestet …"));
        QCOMPARE(label("lblGatewayMACTitle"), QStringLiteral("Gateway-MAC-Adresse"));

        window.handleKillswitchStatusChanged(3200, 600);
        QCOMPARE(label("lblServerStatus"),
            QStringLiteral("Von Ihrem Anbieter pausiert, nächste Prüfung um 10:10"));
        QCOMPARE(label("lblTestsReason"), QStringLiteral("Keine Tests während der Pause."));
        // A provider that cannot be reached gets a second line with the code, which the pause text
        // above does not have.
        window.handleKillswitchStatusChanged(2099, 600);
        QCOMPARE(label("lblServerStatus"),
            QStringLiteral(
                "Anbieter nicht erreichbar, nächster Versuch um 10:10\nFehlercode 2099"));
        window.handleKillswitchStatusChanged(3500, 600);
        QVERIFY(label("lblServerStatus").startsWith(QStringLiteral("Der Server des Anbieters")));
        // The word "error" stands for a value that could not be read. Here it is given for the
        // hardware address and the gateway, so the reason label has to carry two lines, one for
        // each.
        window.handleNetworkInformationChanged(QStringLiteral("192.0.2.5"), QStringLiteral("error"),
            QStringLiteral("error"), QString());
        QCOMPARE(label("lblLocalIP"), QStringLiteral("192.0.2.5"));
        QCOMPARE(label("lblLocalMAC"), QStringLiteral("Unbekannt"));
        QCOMPARE(label("lblGatewayIP"), QStringLiteral("Unbekannt"));
        QCOMPARE(label("lblGatewayMAC"), QStringLiteral("Unbekannt"));
        QCOMPARE(label("lblNetworkReason"),
            QStringLiteral("Die Hardware-Adresse dieses Computers konnte nicht gelesen werden.\n"
                           "Kein Gateway gefunden: Dieser Computer hat keine Standardroute."));
        // The failure key in the document selects the reason text, here "no_answer" for the dns
        // test.
        window.handleResultDocumentReady(
            QUuid(), QStringLiteral("dns"), {{QStringLiteral("failure"), "no_answer"}}, true);
        QCOMPARE(label("lblTestsReason"),
            QStringLiteral("DNS fehlgeschlagen: keine Antwort vom Server"));
        window.handlePeriodicTestingEnabled(false);
        QCOMPARE(label("lblNextPeriodicTime"), QStringLiteral("Deaktiviert"));

        // text() includes the ampersand that marks the shortcut letter, so these checks cover its
        // place in the German words too.
        QCOMPARE(window.findChild<QAction *>(QStringLiteral("actionShow"))->text(),
            QStringLiteral("Zento Network Test &anzeigen"));
        QCOMPARE(window.findChild<QAction *>(QStringLiteral("actionQuit"))->text(),
            QStringLiteral("Zento Network Test &beenden"));
    }
    {
        // Built while the German translator is still installed. The button then reads "OK", where
        // the untranslated dialog has "Okay".
        ZentoRebrandingDialog dialog(nullptr);
        QCOMPARE(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok)->text(),
            QStringLiteral("OK"));
        const QString text = dialog.findChild<QLabel *>(QStringLiteral("labelText"))->text();
        QVERIFY(text.contains(QStringLiteral("diesem Blogbeitrag")));
        QVERIFY(text.contains(
            QStringLiteral("https://www.zento.example/blog/korvo-view-is-now-zento")));
    }
    QCoreApplication::removeTranslator(&translator);
}

// Asks the translator directly by context and source text, without installing it or creating a
// controller. A missing entry gives an empty string and fails the comparison. The marks %1 and %2
// stay in the result because nothing has filled them in.
void TestTranslations::germanController()
{
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(PELM_LANG_DIR "/pelm_de")));
    QCOMPARE(translator.translate("Pelm", "Error %1: %2"), QStringLiteral("Fehler %1: %2"));
    QCOMPARE(translator.translate("Pelm", "Done"), QStringLiteral("Fertig"));
    QCOMPARE(translator.translate("Catalogue", "Bandwidth"), QStringLiteral("Bandbreite"));
}

// The German retry texts wrap inside the fixed-size window instead of widening it.
void TestTranslations::statusKeepsTheWidth()
{
    QTranslator translator;
    QVERIFY(translator.load(QStringLiteral(PELM_LANG_DIR "/pelm_de")));
    QCoreApplication::installTranslator(&translator);
    QTemporaryDir dir;
    QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
    settings.setValue(QStringLiteral("is_zento_rebranding_announced"), QStringLiteral("true"));
    CustomerMainWindow window(&settings, QStringLiteral("de"), nullptr, true);
    window.findChild<QTabWidget *>(QStringLiteral("tabWidget"))->setCurrentIndex(0);
    window.show();
    // As drawn: grabbing lays the window out, as showing it on a screen does.
    const auto width = [&window] {
        // Lets layout requests that the new text has posted run before the picture is taken;
        // otherwise the old width could be measured.
        QCoreApplication::processEvents();
        return window.grab().width();
    };
    window.handleKillswitchStatusChanged(3200, 600);
    // The width with the pause text is the reference, and each of the codes below has to give the
    // same one.
    const int paused = width();
    for (const int code : {2099, 3503, 1000}) {
        window.handleKillswitchStatusChanged(code, 600);
        QCOMPARE(width(), paused);
    }
    QCoreApplication::removeTranslator(&translator);
}

// Every translatable text of the window, the dialog and the controller is in both files: a new
// text in the sources fails here until update_translations has run and German has been added.
void TestTranslations::filesCoverTheSources()
{
    QTemporaryDir dir;
    const QString fresh = dir.filePath(QStringLiteral("fresh.ts"));
    QProcess lupdate;
    // The folder arguments below are relative, so lupdate has to run in the source root.
    lupdate.setWorkingDirectory(QStringLiteral(PELM_SOURCE_DIR));
    // The output file does not exist yet, so it holds just what the sources contain now, without
    // entries left over from earlier runs.
    lupdate.start(QStringLiteral(PELM_LUPDATE),
        {QStringLiteral("-locations"), QStringLiteral("none"), QStringLiteral("-extensions"),
            QStringLiteral("cpp,h,ui"), QStringLiteral("ui"), QStringLiteral("core"),
            QStringLiteral("server"), QStringLiteral("app"), QStringLiteral("-ts"), fresh});
    // Also false when lupdate could not be started, so a missing tool fails here and not at the
    // comparison.
    QVERIFY(lupdate.waitForFinished(60000));
    QCOMPARE(lupdate.exitCode(), 0);

    Catalogue sources;
    QVERIFY(readTs(fresh, &sources));
    // One known text from each of three contexts, written as context, line break, source. They
    // show that the run really reached the controller, the catalogue and the window.
    QVERIFY(sources.contains(QStringLiteral("Pelm\nError %1: %2")));
    QVERIFY(sources.contains(QStringLiteral("Catalogue\nTraceroute")));
    QVERIFY(sources.contains(QStringLiteral("CustomerMainWindow\nTests Run")));
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("de")}) {
        Catalogue file;
        QVERIFY(readTs(tsPath(language), &file));
        // QMap returns its keys sorted, so the order of entries in the files does not matter. The
        // comparison works both ways: a text missing from a file fails, and so does one that the
        // sources no longer have.
        QCOMPARE(file.keys(), sources.keys());
    }
}

// Walks the German entries and names the failing one by its key. Each needs a finished, non-empty
// text that agrees with its source in argument marks, ampersands and line breaks.
void TestTranslations::germanIsComplete()
{
    Catalogue german;
    QVERIFY(readTs(tsPath(QStringLiteral("de")), &german));
    QVERIFY(!german.isEmpty());
    for (auto it = german.cbegin(); it != german.cend(); ++it) {
        // Takes everything after the first line break, which ends the context. The key
        // "Window\nA\nB" gives the source "A\nB", so line breaks within the source survive.
        const QString source = it.key().section(QLatin1Char('\n'), 1);
        // Kept in a variable because the checks below use a pointer into its bytes.
        const QByteArray where = it.key().toUtf8();
        QVERIFY2(it->finished && !it->translation.isEmpty(), where.constData());
        QVERIFY2(placeholders(it->translation) == placeholders(source), where.constData());
        // A lost or doubled ampersand would change the shortcut letter of an action or button.
        QVERIFY2(it->translation.count(QLatin1Char('&')) == source.count(QLatin1Char('&')),
            where.constData());
        QVERIFY2(it->translation.count(QLatin1Char('\n')) == source.count(QLatin1Char('\n')),
            where.constData());
    }
}

// Pictures of the window's states in both languages for the documentation, written only when
// PELM_SCREENSHOT_DIR names a folder. Run on a real display (xcb under Xvfb) and with
// QT_SCALE_FACTOR=2 as well, to see the window as drawn.
void TestTranslations::screenshots()
{
    const QString folder = qEnvironmentVariable("PELM_SCREENSHOT_DIR");
    if (folder.isEmpty())
        QSKIP("PELM_SCREENSHOT_DIR is not set");
    // Each language gets its own translator, settings and window, so no state carries over from
    // one set of pictures to the next.
    for (const QString &language : {QStringLiteral("en"), QStringLiteral("de")}) {
        QTranslator translator;
        QVERIFY(translator.load(QStringLiteral(PELM_LANG_DIR "/pelm_") + language));
        QCoreApplication::installTranslator(&translator);
        QTemporaryDir dir;
        QSettings settings(dir.filePath(QStringLiteral("pelm.conf")), QSettings::IniFormat);
        settings.setValue(QStringLiteral("is_zento_rebranding_announced"), QStringLiteral("true"));
        CustomerMainWindow window(&settings, language, nullptr, true);
        window.setClock([] { return QDateTime(QDate(2030, 1, 2), QTime(10, 0)); });
        window.populateSystemCode(QStringLiteral("5b6f0a8e-3c1d-4a5e-9f2b-7c8d9e0f1a2b"));
        auto *tabs = window.findChild<QTabWidget *>(QStringLiteral("tabWidget"));
        window.show();
        // Writes names such as window-paused-de.png. A failing QVERIFY leaves only this lambda:
        // the failure is recorded, and the remaining pictures are still attempted.
        const auto save = [&](const QString &name) {
            QCoreApplication::processEvents();
            QVERIFY(window.grab().save(QStringLiteral("%1/%2-%3.png").arg(folder, name, language)));
        };
        tabs->setCurrentIndex(0);
        window.handleKillswitchStatusChanged(0, 0);
        window.handleClientAPIStatusChanged(true, QString());
        window.handleNextPeriodicTestingScheduled(QDateTime(QDate(2030, 1, 2), QTime(10, 20)));
        // The empty document has no failure key, while the udpping one below has, so the picture
        // shows both kinds of result.
        window.handleResultDocumentReady(QUuid(), QStringLiteral("dns"), {}, true);
        window.handleResultDocumentReady(
            QUuid(), QStringLiteral("udpping"), {{QStringLiteral("failure"), "no_answer"}}, true);
        save(QStringLiteral("window-connected"));
        tabs->setCurrentIndex(1);
        save(QStringLiteral("window-system"));
        tabs->setCurrentIndex(2);
        // The computer's own addresses are given and both gateway values are errors, so the
        // picture shows the tab with a partial failure.
        window.handleNetworkInformationChanged(QStringLiteral("192.168.1.23"),
            QStringLiteral("3c:22:fb:01:02:03"), QStringLiteral("error"), QStringLiteral("error"));
        save(QStringLiteral("window-network"));
        tabs->setCurrentIndex(0);
        window.handleKillswitchStatusChanged(3200, 600);
        save(QStringLiteral("window-paused"));
        window.handleKillswitchStatusChanged(2001, 600);
        save(QStringLiteral("window-unreachable"));
        window.handleKillswitchStatusChanged(3503, 600);
        save(QStringLiteral("window-server-error"));
        QCoreApplication::removeTranslator(&translator);
    }
}

// The tests build widgets, so the main function has to create a full application object. The moc
// file is included below because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(TestTranslations)
#include "tst_translations.moc"
