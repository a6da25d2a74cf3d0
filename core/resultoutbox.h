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

// Result documents on their way to the result service, one file each in a folder. A document is
// written here before its first upload and removed when the service took it (or refused it for
// good), so neither a crash nor a hang can lose it; one whose first upload failed is sent again
// later: first at the next successful exchange with the provider, then with a backoff from one
// minute doubling to one hour, a few at a time, oldest first, byte for byte as first attempted.
// A document counts as kept only once its bytes are on disk. The folder is bounded; when it is
// full the oldest document goes.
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

    // Writes a document before its first upload, which the caller then makes; the outbox does
    // not send it meanwhile. Returns the name it is kept under, or an empty string when it could
    // not be written.
    QString keep(const QString &type, const QByteArray &document);
    // The end of a first upload started after keep(): a sent or refused document goes, one that
    // is to be sent again stays (and is written now if keep() could not), else it is lost.
    void firstAttemptFinished(
        const QString &name, Verdict verdict, const QString &type, const QByteArray &document);
    // Keeps a document whose first upload failed.
    bool store(const QString &type, const QByteArray &document);
    // Any exchange with the provider succeeded: unless a backoff is running, send now; a
    // running backoff starts over at its first step.
    void exchangeSucceeded();
    // The result service itself took a document: whatever the backoff, send now.
    void resultServiceReachable();
    // While paused (hibernating) nothing is sent.
    void setPaused(bool paused);

    int count() const { return m_entries.size(); }
    qint64 bytes() const { return m_bytes; }
    // Results that could be neither sent nor kept, or that a full outbox dropped, since start.
    int lost() const { return m_lost; }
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
    QString write(const QString &type, const QByteArray &document);
    void removeEntry(const QString &fileName);
    bool holds(const QString &fileName) const;
    void reportLost(const QString &type);
    void handleReplyFinished(QNetworkReply *reply, const Entry &entry);
    void armRetry();

    QString m_directory;
    QNetworkAccessManager *m_manager;
    UrlForType m_urlForType;
    QList<Entry> m_entries;
    QSet<QString> m_inFlight;
    QSet<QString> m_firstAttempts;
    int m_lost = 0;
    qint64 m_bytes = 0;
    quint64 m_sequence = 0;
    int m_retryMs = FIRST_RETRY_MS;
    bool m_batchFailed = false;
    bool m_paused = false;
    QTimer *m_retryTimer;
};
