#pragma once

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QSettings;

// Opens the provider's pre-qualification report for this installation: asks the API to create
// the report, then opens its page in the desktop's web browser. One launcher per launch; every
// launch ends with one finished(), preceded by one error() when it failed.
//
// It has an access manager of its own, so that a login request from the API never gets the
// controller's credentials.
class PrequalLauncher : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(PrequalLauncher)

public:
    static constexpr char DEFAULT_API_URL[] = "https://api.zento.example";
    static constexpr char DEFAULT_WEB_URL[] = "https://www.zento.example";

    PrequalLauncher(QSettings *settings, const QString &language, QObject *parent);

    void launch();
    QString getSystemTestCode() const;
    void handleError(const QString &message);

    // "KORVOVIEW_PREQUAL_API_URL" and "KORVOVIEW_WEB_URL" if set, else the provider's hosts.
    static QString apiBaseUrl();
    static QString webBaseUrl();

signals:
    void error();
    void finished();

public slots:
    void handlePostReportReply();

private:
    QString m_language;
    QSettings *m_settings;
    QNetworkAccessManager *m_network;
};
