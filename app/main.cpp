#include "log.h"
#include "logging.h"
#include "tray.h"

#include "appidentity.h"
#include "pelm.h"
#include "stopsignals.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QNetworkReply>
#include <QSettings>
#include <QTranslator>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

QString getLanguage(const QSettings *settings)
{
    const QString language
        = settings->value(QStringLiteral("language"), QStringLiteral("en")).toString();
    qDebug() << "Selected language:" << language;
    return language;
}

QString translationFileName(const QString &language)
{
#ifdef Q_OS_MACOS
    return QStringLiteral("%1/lang/pelm_%2").arg(QCoreApplication::applicationDirPath(), language);
#else
    // The build tree mirrors the install tree, so this holds in both.
    return QStringLiteral("%1/../share/pelm/lang/pelm_%2")
        .arg(QCoreApplication::applicationDirPath(), language);
#endif
}

// lib/pelm/ beside bin/, in the build tree as in the install tree. Found from the executable's own
// path, since no application object exists yet to ask.
QString trayModulePath()
{
    const QFileInfo executable(QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath());
    return executable.dir().filePath(QStringLiteral("../lib/pelm/pelm-tray.so"));
}

// SIGTERM (the service manager, the session's end) and SIGINT end the loop with status 0. Running
// tests are killed, so no ping or traceroute outlives the agent; result uploads still under way
// are cut short, which files their documents in the outbox to be sent at the next start. Nothing
// new is sent on the way down.
void stopOnSignals(StopSignals &stopSignals, Pelm &pelm)
{
    QObject::connect(&stopSignals, &StopSignals::stopRequested, &pelm, [&pelm](int signalNumber) {
        qInfo() << "Stopping on signal" << signalNumber;
        pelm.killRunningTests();
        const QString ingester = pelm.getResultIngesterBaseUrl();
        const auto replies = pelm.findChildren<QNetworkReply *>();
        for (QNetworkReply *reply : replies) {
            if (reply->isRunning() && reply->operation() == QNetworkAccessManager::PostOperation
                && reply->url().toString().startsWith(ingester))
                reply->abort();
        }
        QCoreApplication::quit();
    });
}

int runDaemon(int argc, char *argv[])
{
    Logging::setSystemLogMode(true);
    log_init(0);
    QCoreApplication application(argc, argv);
    // The daemon uses no Qt plugin. Without a search path the first QNetworkAccessManager loads
    // none of the network-bearer plugins (nor the D-Bus connections and the thread two of them
    // bring, for an online state that nothing here reads); with no bearer, Qt takes the network
    // as reachable and sends every request.
    QCoreApplication::setLibraryPaths({});
    qInstallMessageHandler(pelmMessageHandler);
    qInfo() << AppIdentity::PRODUCT_NAME << "v." << AppIdentity::VERSION
            << "initializing as a daemon.";

    auto *settings = new QSettings(&application);
    Logging::setVerbose(settings->value(QStringLiteral("verbose"), false).toBool());

    Pelm pelm(settings, nullptr);
    StopSignals stopSignals;
    stopOnSignals(stopSignals, pelm);
    if (!pelm.init())
        qFatal("Error initializing.");
    return application.exec();
}

int runInteractive(int argc, char *argv[])
{
    log_init(1);
    QLibrary module(trayModulePath());
    const auto createTray
        = reinterpret_cast<TrayCreateFunction>(module.resolve(TRAY_CREATE_SYMBOL));
    if (!createTray) {
        qCritical() << "Failed to load the tray module:" << module.errorString();
        return EXIT_FAILURE;
    }
    // The widget application; the module stays loaded to the end of the process.
    const std::unique_ptr<Tray> tray(createTray(argc, argv));
    auto *settings = new QSettings(QCoreApplication::instance());
    Logging::setVerbose(settings->value(QStringLiteral("verbose"), false).toBool());
    qInstallMessageHandler(pelmMessageHandler);
    qDebug() << AppIdentity::PRODUCT_NAME << "v." << AppIdentity::VERSION
             << "initializing as an interactive application.";

    const QString language = getLanguage(settings);
    const QString fileName = translationFileName(language);
    QTranslator translator;
    if (translator.load(fileName, QString(), QString(), QString()))
        QCoreApplication::installTranslator(&translator);
    else
        qWarning() << "Failed to load translation file:" << fileName;

    Pelm pelm(settings, nullptr);
    StopSignals stopSignals;
    stopOnSignals(stopSignals, pelm);
    const std::unique_ptr<TrayWindow> window = tray->createWindow(settings, language);
    // Connected before init(), so the window receives what init() announces.
    QObject::connect(
        &pelm, &Pelm::systemCodeChanged, window.get(), &TrayWindow::populateSystemCode);
    QObject::connect(&pelm, &Pelm::clientAPIStatusChanged, window.get(),
        &TrayWindow::handleClientAPIStatusChanged);
    QObject::connect(&pelm, &Pelm::periodicTestingEnabledChanged, window.get(),
        &TrayWindow::handlePeriodicTestingEnabled);
    QObject::connect(&pelm, &Pelm::periodicTestingScheduled, window.get(),
        &TrayWindow::handleNextPeriodicTestingScheduled);
    QObject::connect(&pelm, &Pelm::networkInformationChanged, window.get(),
        &TrayWindow::handleNetworkInformationChanged);
    QObject::connect(&pelm, &Pelm::testFinished, window.get(), &TrayWindow::handleTestFinished);
    QObject::connect(
        &pelm, &Pelm::resultDocumentReady, window.get(), &TrayWindow::handleResultDocumentReady);
    QObject::connect(&pelm, &Pelm::killswitchStatusChanged, window.get(),
        &TrayWindow::handleKillswitchStatusChanged);
    if (!pelm.init())
        qFatal("Error initializing.");
    // Leaving this scope destroys the window, the controller, the translator, the texts, then
    // the application object (and with it the settings store), in that order.
    return QCoreApplication::exec();
}

} // namespace

int main(int argc, char *argv[])
{
    AppIdentity::apply();
#ifdef Q_OS_MACOS
    __progname = get_progname(argv[0]);
#else
    program_invocation_short_name = get_progname(argv[0]);
#endif

    if (argc == 2) {
        if (std::strcmp(argv[1], "-d") == 0)
            return runDaemon(argc, argv);
        return 0;
    }
    return runInteractive(argc, argv);
}
