#pragma once

#include "commandrequest.h"
#include "portpool.h"
#include "runningtests.h"
#include "testdestination.h"

#include <QDateTime>
#include <QHostInfo>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QSet>
#include <QSettings>
#include <QSharedPointer>
#include <QSslError>
#include <QUrl>
#include <QUuid>
#include <QVector>

#include <memory>

class QAuthenticator;
class QNetworkAccessManager;
class QTimer;
class ResultOutbox;
class ScheduledTest;

namespace ICMPPing {
class IService;
}
namespace Traceroute {
class IService;
}

// The controller: one per process. It owns every long-lived piece of the agent's state (port
// pools, test services, HTTP access, the queue and the running tests, the timers) and turns
// requests into running tests and posted results. Its implementation is split by concern into
// pelm_*.cpp files in core/ and server/.
class Pelm : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(Pelm)

public:
    static constexpr int STATUS_REPORT_INTERVAL_MS = 600000;
    static constexpr int COST_BUDGET = 6;
    static constexpr int PREEMPTION_PRIORITY = 4;
    static constexpr int MAX_SCHEDULED_COMMANDS = 10;
    static constexpr int CONTROL_CHANNEL_INTERVAL_S = 30;
    static constexpr int PERIODIC_TESTING_INTERVAL_S = 1200;
    static constexpr int KILL_SWITCH_INTERVAL_MS = 60000;
    // Uploads are summed up in the log once per window after the first of them.
    static constexpr int UPLOAD_LOG_WINDOW_MS = 60000;
    // Bounds against a provider that sends too much: requests looked at per poll reply,
    // acknowledgements on the wire and waiting to go, requests waiting in the queue (with those
    // whose host lookup runs), and the request ids remembered as answered with an error.
    static constexpr int MAX_POLL_ITEMS = 50;
    static constexpr int MAX_ACKNOWLEDGEMENTS_IN_FLIGHT = 4;
    static constexpr int MAX_WAITING_ACKNOWLEDGEMENTS = 256;
    static constexpr int MAX_QUEUE_LENGTH = 100;
    static constexpr int MAX_REFUSED_IDS = 4096;
    // A poll reply past this size is cut off unread; the ids of requests that ran are kept
    // (until their end date) up to this many, so that a request the provider lists again while
    // its acknowledgement fails is answered again rather than run again.
    static constexpr qint64 MAX_POLL_REPLY_BYTES = 1024 * 1024;
    static constexpr int MAX_RAN_IDS = 4096;

    Pelm(QSettings *settings, QObject *parent);
    ~Pelm() override;

    bool init();
    // What pelm-probe runs instead of init(): pools, access manager and services, no timers, no
    // kill switch, no control channel, and results are handed out through resultDocumentReady
    // instead of being posted.
    bool initForSingleTest();
    void statusReport();

    QUuid enqueueTestRequest(CommandRequest &request);
    QUuid enqueueTestRequest(const QString &request, const QString &arguments,
        const QString &testNote, const QJsonObject &parameters, int priority);
    bool executeTestRequest(const CommandRequest &request);
    void acknowledgeTestRequest(CommandRequest &request, bool success) const;
    int runningTestsCost();
    int runningTestsCostWithPriority(int priority);
    void killRunningTest(const QUuid &testCode);
    void killRunningTests();

    void bonifyTestDestination(QJsonObject &data);
    QString getResultIngesterBaseUrl() const;

    bool isTestTypeEnqueued(const QString &type, const QString &args) const;

    void hibernate();
    void wakeFromHibernation();
    bool killswitchActive() const;

    QVector<TestDestination> getTestDestinations() const { return m_testDestinations; }
    void setTestDestinations(const QVector<TestDestination> &destinations);
    void resetTestDestinationsUpdateTimer();
    bool parseTestDestinationsFromNetworkReply(
        QNetworkReply &reply, QVector<TestDestination> &out) const;
    QString getKorvoViewApiBaseUrl() const;

    QString getSyscodeHashmapBaseUrl() const;

    bool periodicTestingEnabled() const;

    // Read-only views for the status window, pelm-probe and tests.
    const QList<CommandRequest> &queuedTests() const { return m_queue; }
    const QMap<QUuid, CommandRequest> &runningTests() const { return m_runningTests; }
    const QMap<QString, QSharedPointer<ScheduledTest>> &scheduledCommands() const
    {
        return m_scheduledCommands;
    }
    ResultOutbox *resultOutbox() const { return m_resultOutbox; }
    // The running test objects kind by kind, with their identifiers.
    const RunningTests &heldTests() const { return m_tests; }

signals:
    void systemCodeChanged(QString systemCode);
    void testFinished(QString testType);
    void sequenceStatusChanged(
        QUuid testCode, QString identifier, QString status, QString testNote);
    void clientAPIStatusChanged(bool bUp, QString errorString = QString());
    void testDestinationsUpdated();
    void periodicTestingEnabledChanged(bool bEnabled);
    void periodicTestingScheduled(QDateTime next);
    void killswitchStatusChanged(int sourceErrorCode = 0, int hibernationDuration = 0);
    void hibernationStatusChanged(bool hibernating);
    void networkInformationChanged(
        QString localIP, QString localMAC, QString gatewayIP, QString gatewayMAC);
    void hostLookupFinished(QString destinationString, QHostInfo hostInfo, CommandRequest request);
    // Every finished run, with its result document as it would be posted (success = false for a
    // killed run, whose document is empty). Emitted in both modes; pelm-probe prints it.
    void resultDocumentReady(QUuid testCode, QString type, QJsonObject document, bool success);

public slots:
    void suspend();
    void resume();

protected slots:
    void requestTestDestinationsUpdate();
    void handleTestDestinationsReply();

    bool dequeueNextTestRequest();
    // Starts the head of the queue for as long as it fits into the budget.
    void dispatchQueue();

    bool handleTraceroute(const QUuid &testCode, QHostInfo destination);
    bool handleICMPPing(const QUuid &testCode, QHostInfo destination);
    bool handleNatBindingTimeout(const QUuid &testCode, QHostInfo destination);
    bool handleNatBindingStress(const QUuid &testCode, QHostInfo destination);
    bool handleSipAlg(const QUuid &testCode, QHostInfo destination);
    bool handleBandwidth(
        const QUuid &testCode, QHostInfo destination, const QJsonObject &parameters);
    bool handleReverseTraceroute(const QUuid &testCode, QHostInfo destination);
    bool handleUDPPing(const QUuid &testCode, QHostInfo destination, QString arg);
    bool handleUDPStream(const QUuid &testCode, QHostInfo destination, QString arg);
    bool handleTCP(const QUuid &testCode, QHostInfo destination, QString arg);
    bool handleDNS(const QUuid &testCode, const QJsonObject &testParameters);
    bool handleNetworkInformation(const QUuid &testCode);
    bool handleLoadedLatency(const QUuid &testCode, QHostInfo destination);

    void handleTracerouteFinished(QUuid testCode, QJsonObject logData, bool success);
    void handleBandwidthFinished(QUuid testCode, QJsonObject logData, bool success);
    void handleReverseTracerouteFinished(QUuid testCode, QJsonObject logData, bool success);
    void handleTCPFinished(QUuid testCode, QJsonObject logData, bool success);
    void handleNetworkInformationFinished(QUuid testCode, QJsonObject logData, bool success);
    void handleDNSFinished(QUuid testCode, QJsonObject testData, bool success);
    void handleICMPPingFinished(
        QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    void handleUDPPingFinished(
        QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    void handleNatBindingTimeoutFinished(
        QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    void handleNatBindingStressFinished(
        QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    void handleUDPStreamFinished(
        QUuid testCode, uint16_t identifier, QJsonObject logData, bool success);
    void handleSipAlgFinished(QUuid testCode, QUuid branchID, QJsonObject logData, bool success);
    void handleTestFinished(QUuid testCode, QString type, QJsonObject logData, bool success);

    void provideAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void clientAPINetworkError(QNetworkReply::NetworkError e);
    void clientAPISslErrors(QList<QSslError> err);
    void clientAPINetRequestFinished();
    void clientAPIGetRequestsFinished();
    void clientAPIHealthCheck();

    void publishSystemTestCodeMapping();
    void systemTestCodeMappingPublished();

    void enableUpdateChecking(bool enable);
    void startSoftwareUpdateTimer();
    void checkForSofwareUpdate();

    void startPeriodicTesting();
    void runPeriodicTests();
    void enablePeriodicTesting(bool enable);
    void setPeriodicTestingInterval(int seconds);
    int periodicTestingInterval() const;
    QDateTime nextPeriodicTestingDateTime() const;

    void enableControlChannel(bool enable);
    void setControlChannelCheckInterval(int seconds);
    void checkControlChannelForNewRequests();
    void acknowledgeCommand(QString requestId, QString ackState) const;

    QSet<QUrl> getKillSwitchUrls() const;
    void checkKillSwitch();
    void killSwitchSslErrors(QList<QSslError> err);
    void killSwitchNetRequestError(QNetworkReply::NetworkError code);
    void killSwitchNetRequestFinished();
    void handleActiveKillswitch(QUrl url, int sourceErrorCode);
    void handleInactiveKillswitch(QUrl url);

    bool scheduleCommandWithPeriod(CommandRequest &r);
    void runScheduledTest();

    void tryInDepthTests();
    void tryInDepthTest(QString type, QString args, QString testNote);
    void startInDepthCheckTimer();

    void onHostLookupFinished(
        QString destinationString, QHostInfo hostInfo, CommandRequest request);

private:
    // What a launcher gets of the request it starts.
    struct Launch
    {
        QUuid testCode;
        QHostInfo destination;
        // The second word of the arguments (a port, a channel count), empty when there is none.
        QString argument;
        QJsonObject parameters;
    };
    // One row per test type, in the order kills walk the kinds: its code, the status report's
    // line, the pool its identifiers come from, the launcher, and for a kind that a service runs
    // how the service kills and counts its runs.
    struct Launcher
    {
        const char *code;
        const char *pendingLabel;
        std::unique_ptr<PortPool> Pelm::*pool;
        bool (*start)(Pelm &pelm, const Launch &launch);
        RunningTests::Service (*service)(Pelm &pelm);
    };
    static const QVector<Launcher> &launchers();
    static const Launcher *launcher(const QString &code);

    // The common start of every result handler: true when the run was held (it is then taken
    // out, its identifier back in its pool, and its result handled); false for a late or
    // repeated finish, which changes nothing.
    bool handleRunFinished(const char *code, const QUuid &testCode, const RunKey &key,
        const QJsonObject &data, bool success);

    bool createServices();
    void postResult(const QString &type, const QByteArray &document);
    void handleResultPostFinished(QNetworkReply *reply, const QString &type,
        const QByteArray &document, const QString &keptAs);
    void sendAcknowledgement(const QString &requestId, const QString &ackState) const;
    // A request the provider was told about that ends without a result: it hears "ERROR",
    // after the wake when the agent hibernates.
    void endWithoutResult(const CommandRequest &request);
    void rememberRun(const CommandRequest &request, const QString &state) const;

    QSettings *m_settings;
    std::unique_ptr<PortPool> m_icmpIdentifierPool;
    std::unique_ptr<PortPool> m_udpIdentifierPool;
    std::unique_ptr<PortPool> m_natIdentifierPool;
    Traceroute::IService *m_tracerouteService = nullptr;
    ICMPPing::IService *m_icmpPingService = nullptr;
    QNetworkAccessManager *m_networkAccessManager = nullptr;
    // The poll and the kill switch have an access manager, and so connections, of their own:
    // however many uploads and acknowledgements hang at the provider's host, they still go.
    QNetworkAccessManager *m_controlAccessManager = nullptr;
    // After the pools it takes identifiers from and gives them back to: destroyed before them.
    RunningTests m_tests;
    QMap<QString, QSharedPointer<ScheduledTest>> m_scheduledCommands;
    QList<CommandRequest> m_queue;
    // The series codes of accepted requests whose host lookup runs.
    QSet<QUuid> m_seriesInLookup;
    // Acknowledgements are sent from const members (the queue's and the channel's interfaces).
    mutable int m_acknowledgementsInFlight = 0;
    mutable QList<QPair<QString, QString>> m_waitingAcknowledgements;
    // Ids answered "ERROR": neither run nor answered again when a poll brings them once more.
    mutable QSet<QString> m_refusedIds;
    // Ids of immediate requests that ran: their end date and the state they were answered with.
    mutable QHash<QString, QPair<QDateTime, QString>> m_ranIds;
    // Ids to be answered "ERROR" at the wake: requests that ended without a result while the
    // agent hibernated.
    QStringList m_errorsAfterWake;
    // Lost results the provider has been told of, in the envelope of a later result.
    int m_lostReported = 0;
    QMap<QUuid, CommandRequest> m_runningTests;
    QTimer *m_softwareUpdateTimer;
    bool m_updateCheckingEnabled = false;
    QTimer *m_periodicTestingTimer;
    QTimer *m_controlChannelTimer;
    QTimer *m_killSwitchTimer;
    QTimer *m_inDepthTimer;
    QTimer *m_testDestinationsTimer;
    // Uploads since the last "uploaded" line: one line per window, not one per result.
    int m_uploadsUnlogged = 0;
    QTimer *m_uploadLogTimer;
    QSet<QUrl> m_killSwitchUrls;
    QVector<TestDestination> m_testDestinations;
    bool m_serviceFlag = false;
    bool m_publishMappingAtWake = false;
    bool m_suspended = false;
    bool m_hibernating = false;
    // Results whose upload failed, kept on disk and sent again later.
    ResultOutbox *m_resultOutbox = nullptr;
    bool m_uploadResults = true;
};
