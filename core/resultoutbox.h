#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

// Result documents whose upload failed, one file each in a folder, sent again later: first at
// the next successful exchange with the provider, then with a backoff from one minute doubling
// to one hour, a few at a time, oldest first. A document is sent again byte for byte as it was
// first attempted. The folder is bounded; when it is full the oldest document goes.
class ResultOutbox : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(ResultOutbox)

public:
    static constexpr int MAX_DOCUMENTS = 1000;
    static constexpr qint64 MAX_BYTES = 50 * 1024 * 1024;
    static constexpr int FIRST_RETRY_MS = 60 * 1000;
    static constexpr int LAST_RETRY_MS = 60 * 60 * 1000;
    static constexpr int BATCH_SIZE = 4;

    enum class Verdict { Sent, Retry, Refused };

    using UrlForType = std::function<QUrl(const QString &type)>;

    ResultOutbox(const QString &directory, QNetworkAccessManager *manager, UrlForType urlForType,
        QObject *parent = nullptr);

    // What a finished upload means for its document.
    static Verdict verdict(QNetworkReply *reply);

    // Keeps a document whose first upload failed.
    void store(const QString &type, const QByteArray &document);
    // Any exchange with the provider succeeded: unless a backoff is running, send now.
    void exchangeSucceeded();
    // The result service itself took a document: whatever the backoff, send now.
    void resultServiceReachable();
    // While paused (hibernating) nothing is sent.
    void setPaused(bool paused);

    int count() const { return m_entries.size(); }
    qint64 bytes() const { return m_bytes; }
public slots:
    void sendPending();

private:
    struct Entry
    {
        QString fileName;
        QString type;
        qint64 size;
    };

    void load();
    void removeEntry(const QString &fileName);
    void handleReplyFinished(QNetworkReply *reply, const Entry &entry);
    void armRetry();

    QString m_directory;
    QNetworkAccessManager *m_manager;
    UrlForType m_urlForType;
    QList<Entry> m_entries;
    QSet<QString> m_inFlight;
    qint64 m_bytes = 0;
    quint64 m_sequence = 0;
    int m_retryMs = FIRST_RETRY_MS;
    bool m_batchFailed = false;
    bool m_paused = false;
    QTimer *m_retryTimer;
};
