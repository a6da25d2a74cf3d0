/*
 * Implements the module side of the interface in tray.h with Qt Widgets. pelmTrayCreate makes a
 * WidgetTray, which holds the QApplication, and its createWindow then makes the window object that
 * passes the controller's calls on to a CustomerMainWindow. The order matters: the application
 * must exist before a window is made and must outlive it.
 */
#include "tray.h"

#include "customermainwindow.h"

#include <QApplication>

namespace {

class CustomerTrayWindow final : public TrayWindow
{
public:
    // The window has no Qt parent, since it is a member and is destroyed with this object.
    CustomerTrayWindow(QSettings *settings, const QString &language)
        : m_window(settings, language, nullptr)
    { }

    void populateSystemCode(const QString &systemCode) override
    {
        m_window.populateSystemCode(systemCode);
    }
    void handleClientAPIStatusChanged(bool bUp, const QString &errorString) override
    {
        m_window.handleClientAPIStatusChanged(bUp, errorString);
    }
    void handlePeriodicTestingEnabled(bool bEnabled) override
    {
        m_window.handlePeriodicTestingEnabled(bEnabled);
    }
    void handleNextPeriodicTestingScheduled(const QDateTime &next) override
    {
        m_window.handleNextPeriodicTestingScheduled(next);
    }
    void handleNetworkInformationChanged(const QString &localIP, const QString &localMAC,
        const QString &gatewayIP, const QString &gatewayMAC) override
    {
        m_window.handleNetworkInformationChanged(localIP, localMAC, gatewayIP, gatewayMAC);
    }
    void handleTestFinished(const QString &testType) override
    {
        m_window.handleTestFinished(testType);
    }
    void handleKillswitchStatusChanged(int sourceErrorCode, int hibernationDuration) override
    {
        m_window.handleKillswitchStatusChanged(sourceErrorCode, hibernationDuration);
    }
    void handleResultDocumentReady(const QUuid &testCode, const QString &type,
        const QJsonObject &document, bool success) override
    {
        m_window.handleResultDocumentReady(testCode, type, document, success);
    }

private:
    CustomerMainWindow m_window;
};

class WidgetTray final : public Tray
{
public:
    // QApplication keeps the reference to argc, so it is passed on as a reference and never copied
    // into a local.
    WidgetTray(int &argc, char **argv)
        : m_application(argc, argv)
    { }

    std::unique_ptr<TrayWindow> createWindow(QSettings *settings, const QString &language) override
    {
        return std::make_unique<CustomerTrayWindow>(settings, language);
    }

private:
    QApplication m_application;
};

} // namespace

// C linkage keeps the symbol name unmangled, so that QLibrary can find it by TRAY_CREATE_SYMBOL.
// The caller owns the returned object.
extern "C" Q_DECL_EXPORT Tray *pelmTrayCreate(int &argc, char **argv)
{
    // The loader casts an untyped address to TrayCreateFunction, so a changed signature would go
    // unnoticed there. This check turns it into a build error.
    static_assert(std::is_same_v<decltype(&pelmTrayCreate), TrayCreateFunction>);
    return new WidgetTray(argc, argv);
}
