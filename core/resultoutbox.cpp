#include "resultoutbox.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTimer>

namespace {

// "<milliseconds since the epoch>-<sequence>.<result type>.json": names sort by age.
const QRegularExpression FILE_NAME(QStringLiteral("^\\d{13}-\\d{6}\\.([a-z]+)\\.json$"));

} // namespace

ResultOutbox::ResultOutbox(const QString &directory, QNetworkAccessManager *manager,
    UrlForType urlForType, QObject *parent)
    : QObject(parent)
    , m_directory(directory)
    , m_manager(manager)
    , m_urlForType(std::move(urlForType))
    , m_retryTimer(new QTimer(this))
{
    m_retryTimer->setObjectName(QStringLiteral("outboxRetryTimer"));
    m_retryTimer->setSingleShot(true);
    connect(m_retryTimer, &QTimer::timeout, this, &ResultOutbox::sendPending);
    load();
}

ResultOutbox::Verdict ResultOutbox::verdict(QNetworkReply *reply)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
        return Verdict::Sent;
    if (status >= 400 && status < 500 && status != 408 && status != 429)
        return Verdict::Refused;
    return Verdict::Retry;
}

void ResultOutbox::load()
{
    QDir directory(m_directory);
    const QStringList names = directory.entryList(QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const auto match = FILE_NAME.match(name);
        if (!match.hasMatch()) {
            // Left by an interrupted write (QSaveFile's temporary) or not ours: leave it alone.
            continue;
        }
        const qint64 size = QFileInfo(directory.filePath(name)).size();
        m_entries.append({name, match.captured(1), size});
        m_bytes += size;
        m_sequence = qMax(m_sequence, name.mid(14, 6).toULongLong() + 1);
    }
    if (!m_entries.isEmpty()) {
        qInfo() << "Result outbox holds" << m_entries.size() << "results to send again";
        armRetry();
    }
}

void ResultOutbox::store(const QString &type, const QByteArray &document)
{
    if (!QRegularExpression(QStringLiteral("^[a-z]+$")).match(type).hasMatch()) {
        qWarning() << "Result outbox: refusing a result of type" << type;
        return;
    }
    while (!m_entries.isEmpty()
        && (m_entries.size() >= MAX_DOCUMENTS || m_bytes + document.size() > MAX_BYTES)) {
        const Entry oldest = m_entries.first();
        qWarning() << "Result outbox full: dropping the oldest result" << oldest.fileName;
        removeEntry(oldest.fileName);
    }
    if (!QDir().mkpath(m_directory)) {
        qWarning() << "Result outbox: cannot create" << m_directory << "- result lost";
        return;
    }
    const QString name = QStringLiteral("%1-%2.%3.json")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 13, 10, QLatin1Char('0'))
                             .arg(m_sequence++ % 1000000, 6, 10, QLatin1Char('0'))
                             .arg(type);
    QSaveFile file(QDir(m_directory).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(document) != document.size()
        || !file.commit()) {
        qWarning() << "Result outbox: cannot write" << file.fileName() << file.errorString()
                   << "- result lost";
        return;
    }
    m_entries.append({name, type, document.size()});
    m_bytes += document.size();
    qInfo() << "Result outbox: kept" << type << "result to send again later," << m_entries.size()
            << "waiting";
    if (m_inFlight.isEmpty())
        armRetry();
}

void ResultOutbox::exchangeSucceeded()
{
    if (m_retryMs == FIRST_RETRY_MS && m_inFlight.isEmpty())
        sendPending();
}

void ResultOutbox::resultServiceReachable()
{
    m_retryMs = FIRST_RETRY_MS;
    if (m_inFlight.isEmpty())
        sendPending();
}

void ResultOutbox::setPaused(bool paused)
{
    m_paused = paused;
    if (paused)
        m_retryTimer->stop();
    else if (!m_entries.isEmpty() && m_inFlight.isEmpty())
        armRetry();
}

void ResultOutbox::armRetry()
{
    if (!m_paused && !m_entries.isEmpty() && !m_retryTimer->isActive())
        m_retryTimer->start(m_retryMs);
}

void ResultOutbox::sendPending()
{
    if (m_paused || m_entries.isEmpty() || !m_inFlight.isEmpty())
        return;
    m_retryTimer->stop();
    m_batchFailed = false;
    const QList<Entry> batch = m_entries.mid(0, BATCH_SIZE);
    for (const Entry &entry : batch) {
        QFile file(QDir(m_directory).filePath(entry.fileName));
        if (!file.open(QIODevice::ReadOnly)) {
            qWarning() << "Result outbox: cannot read" << file.fileName() << "- dropped";
            removeEntry(entry.fileName);
            continue;
        }
        QNetworkRequest request(m_urlForType(entry.type));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply = m_manager->post(request, file.readAll());
        m_inFlight.insert(entry.fileName);
        connect(reply, &QNetworkReply::finished, this,
            [this, reply, entry] { handleReplyFinished(reply, entry); });
    }
    if (m_inFlight.isEmpty() && !m_entries.isEmpty())
        sendPending();
}

void ResultOutbox::handleReplyFinished(QNetworkReply *reply, const Entry &entry)
{
    reply->deleteLater();
    m_inFlight.remove(entry.fileName);
    switch (verdict(reply)) {
    case Verdict::Sent:
        qInfo() << "Result outbox: sent" << entry.type << "result" << entry.fileName;
        removeEntry(entry.fileName);
        break;
    case Verdict::Refused:
        qWarning() << "Result outbox: the result service refused" << entry.fileName << "with HTTP"
                   << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt()
                   << "- dropped";
        removeEntry(entry.fileName);
        break;
    case Verdict::Retry:
        m_batchFailed = true;
        break;
    }
    if (!m_inFlight.isEmpty())
        return;
    if (m_batchFailed) {
        m_retryMs = qMin(m_retryMs * 2, LAST_RETRY_MS);
        qInfo() << "Result outbox: sending again failed;" << m_entries.size()
                << "results wait, next try in" << m_retryMs / 1000 << "s";
        armRetry();
    } else {
        m_retryMs = FIRST_RETRY_MS;
        sendPending();
    }
}

void ResultOutbox::removeEntry(const QString &fileName)
{
    for (int i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).fileName == fileName) {
            m_bytes -= m_entries.at(i).size;
            m_entries.removeAt(i);
            break;
        }
    }
    QFile::remove(QDir(m_directory).filePath(fileName));
}
