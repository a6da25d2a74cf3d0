#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMainWindow>
#include <QString>
#include <QSystemTrayIcon>

#include <functional>
#include <memory>

class QAction;
class QCloseEvent;
class QEvent;
class QLocale;
class QSettings;
class QUuid;

namespace Ui {
class CustomerMainWindow;
}

// The customer's window and tray icon. It shows what the controller signals (the entry point
// connects the two) and never calls into the controller itself. It starts hidden behind the
// tray icon; closing or minimising it hides it again, and only the tray menu's Quit ends the
// program. Where the desktop has no system tray, the window is shown at start instead, and its
// close button quits.
class CustomerMainWindow : public QMainWindow
{
    Q_OBJECT
    Q_DISABLE_COPY(CustomerMainWindow)

public:
    using Clock = std::function<QDateTime()>;

    CustomerMainWindow(QSettings *settings, const QString &language, QWidget *parent,
        bool systemTrayAvailable = QSystemTrayIcon::isSystemTrayAvailable());
    ~CustomerMainWindow() override;

    void populateGUI();
    void activate();
    void deactivate();
    void setWaitingForResultsIcons();
    void checkZentoRebrandingAnnouncement();

    // The local time that the kill-switch and schedule lines are computed from; tests fix it.
    void setClock(Clock clock);

public slots:
    void populateSystemCode(const QString &systemCode);
    void handleClientAPIStatusChanged(bool bUp, const QString &errorString);
    void handlePeriodicTestingEnabled(bool bEnabled);
    void handleNextPeriodicTestingScheduled(const QDateTime &next);
    void handleNetworkInformationChanged(const QString &localIP, const QString &localMAC,
        const QString &gatewayIP, const QString &gatewayMAC);
    void handleTestFinished(const QString &testType);
    // Every finished run with its document (the controller's resultDocumentReady): a run that
    // reached nothing says why under "failure", and the Test tab tells it in a line.
    void handleResultDocumentReady(
        const QUuid &testCode, const QString &type, const QJsonObject &document, bool success);
    void handleKillswitchStatusChanged(int sourceErrorCode = 0, int hibernationDuration = 0);
    void toggleShow();
    void copySystemCodeToClipboard();
    void handleTrayClicked(QSystemTrayIcon::ActivationReason r);
    void handlePrequalLaunchRequest();

protected:
    void changeEvent(QEvent *e) override;
    void closeEvent(QCloseEvent *e) override;

private:
    // What the Test tab knows of one kind of result since the last schedule.
    struct ResultRow
    {
        bool succeeded = false;
        QString failure;
    };
    // Before the first answer the mark is the failed one, but the words are not an error's.
    enum class ServerState { Testing, Ok, Paused, Error };

    void setLaunchAllowed(bool allowed);
    void setServerStatus(ServerState state, const QString &text);
    ResultRow *rowOf(const QString &resultType);
    void markSucceeded(ResultRow &row);
    void updateTestsReason();
    QString failureInWords(const QString &failure) const;

    std::unique_ptr<Ui::CustomerMainWindow> m_ui;
    QSettings *m_settings;
    QString m_applicationName;
    bool m_systemTrayAvailable;
    QSystemTrayIcon *m_trayIcon = nullptr;
    QAction *m_showAction = nullptr;
    QAction *m_copySystemCodeAction = nullptr;
    QAction *m_launchPrequalAction = nullptr;
    std::unique_ptr<QLocale> m_locale;
    Clock m_clock;
    // What the latest status signal allows, and whether a launcher is still running.
    bool m_launchAllowed = false;
    bool m_launchInProgress = false;
    ResultRow m_dns;
    ResultRow m_ping;
    bool m_paused = false;
};
