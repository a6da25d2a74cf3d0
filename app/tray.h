#pragma once

#include <QObject>

#include <memory>

class QDateTime;
class QJsonObject;
class QSettings;
class QString;
class QUuid;

// The seam between pelm and its tray module, lib/pelm/pelm-tray.so beside bin/. All that the
// interactive mode needs of Qt Gui and Widgets lives in the module, which pelm loads only when it
// starts without -d: the daemon maps no GUI library. The two sides share this header and Qt Core
// alone; neither calls the other's symbols but through these virtual functions.

// The customer window as the controller's signals reach it: the window's slots, by the same names.
// No Q_OBJECT: the entry point connects to these members by pointer, which needs no meta-object.
class TrayWindow : public QObject
{
public:
    virtual void populateSystemCode(const QString &systemCode) = 0;
    virtual void handleClientAPIStatusChanged(bool bUp, const QString &errorString) = 0;
    virtual void handlePeriodicTestingEnabled(bool bEnabled) = 0;
    virtual void handleNextPeriodicTestingScheduled(const QDateTime &next) = 0;
    virtual void handleNetworkInformationChanged(const QString &localIP, const QString &localMAC,
        const QString &gatewayIP, const QString &gatewayMAC)
        = 0;
    virtual void handleTestFinished(const QString &testType) = 0;
    virtual void handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration) = 0;
    virtual void handleResultDocumentReady(
        const QUuid &testCode, const QString &type, const QJsonObject &document, bool success)
        = 0;
};

// The widget application: made first and destroyed last, as the application object must be.
class Tray
{
public:
    virtual ~Tray() = default;
    virtual std::unique_ptr<TrayWindow> createWindow(QSettings *settings, const QString &language)
        = 0;
};

// The module's one exported function: the widget application made from argc and argv (which must
// outlive it, as QApplication's must).
using TrayCreateFunction = Tray *(*)(int &argc, char **argv);
inline constexpr char TRAY_CREATE_SYMBOL[] = "pelmTrayCreate";
