/*
 * Keeps test results on disk until the result service has taken or refused them, and sends the
 * waiting ones again in batches. m_entries mirrors the files, oldest first, and m_bytes is the sum
 * of their sizes. A new result is either kept while its owner uploads it, its name then standing
 * in m_firstAttempts, or stored for the outbox to send. One batch runs at a time, tracked in
 * m_inFlight: a batch without failures starts the next at once, while a failed one doubles the
 * delay of the retry timer.
 */
#include "resultoutbox.h"

#include "networktimeouts.h"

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

#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

namespace {

// "<milliseconds since the epoch>-<sequence>.<result type>.json": names sort by age.
const QRegularExpression FILE_NAME(QStringLiteral("^\\d{13}-\\d{6}\\.([a-z]+)\\.json$"));

} // namespace

// The timer has to exist before load(), which arms it when files from an earlier run are found.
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

// Sorts a finished reply into delivered, refused or worth another try. Without an HTTP answer, as
// after a timeout or a failed lookup, the status is 0 and the result is Retry; so is a 500 or a
// redirect that was not followed.
ResultOutbox::Verdict ResultOutbox::verdict(QNetworkReply *reply)
{
    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const int status = statusAttribute.isValid() ? statusAttribute.toInt() : 0;
    if (reply->error() == QNetworkReply::NoError && status >= 200 && status < 300)
        return Verdict::Sent;
    // Only an answer about the document itself drops it. A wrong address (404, 405), refused
    // credentials (401, 403) or a balancer's answer during a deploy say nothing about it: one
    // misconfiguration would otherwise empty every probe's backlog for good.
    if (status == 400 || status == 413 || status == 422)
        return Verdict::Refused;
    return Verdict::Retry;
}

// Rebuilds the list from the directory. First-attempt marks live only in memory, so a result whose
// upload was cut off by a crash comes back here as an ordinary waiting one.
void ResultOutbox::load()
{
    QDir directory(m_directory);
    // Sorting by name puts the oldest first, an order that write() relies on when it drops the
    // first entry.
    const QStringList names = directory.entryList(QDir::Files, QDir::Name);
    for (const QString &name : names) {
        const auto match = FILE_NAME.match(name);
        if (!match.hasMatch()) {
            // Left by an interrupted write (QSaveFile's temporary) or not ours: leave it alone.
            continue;
        }
        const qint64 size = QFileInfo(directory.filePath(name)).size();
        if (size <= 0) {
            // Written by an agent that did not check its writes, on a full disk: nothing to send.
            qWarning() << "Result outbox: dropping the empty file" << name;
            QFile::remove(directory.filePath(name));
            continue;
        }
        m_entries.append({name, match.captured(1), size});
        m_bytes += size;
        // Continues after the highest number found: in "1700000000000-000041.dns.json" the six
        // digits start at offset 14, so the next sequence is at least 42.
        m_sequence = qMax(m_sequence, name.mid(14, 6).toULongLong() + 1);
    }
    if (!m_entries.isEmpty()) {
        qInfo() << "Result outbox holds" << m_entries.size() << "results to send again";
        armRetry();
    }
}

// For a caller that uploads the document itself. The mark keeps sendPending() from sending it a
// second time in parallel, and firstAttemptFinished() must follow to clear it. An empty name means
// nothing was written and nothing is marked.
QString ResultOutbox::keep(const QString &type, const QByteArray &document)
{
    const QString name = write(type, document);
    if (!name.isEmpty())
        m_firstAttempts.insert(name);
    return name;
}

void ResultOutbox::firstAttemptFinished(
    const QString &name, Verdict verdict, const QString &type, const QByteArray &document)
{
    m_firstAttempts.remove(name);
    // Sent and Refused both end the document's life; only Retry leaves it waiting.
    if (verdict != Verdict::Retry) {
        if (!name.isEmpty())
            removeEntry(name);
        return;
    }
    // The write before the upload failed, so this is the last chance to keep the document; store()
    // counts it as lost if it fails again.
    if (name.isEmpty()) {
        store(type, document);
        return;
    }
    if (!holds(name)) {
        // Dropped while its upload ran, to make room: the warning then said so.
        return;
    }
    qInfo() << "Result outbox: kept" << type << "result to send again later," << m_entries.size()
            << "waiting";
    // With a batch in flight, its last reply decides when to send next, so no timer is started
    // here.
    if (m_inFlight.isEmpty())
        armRetry();
}

bool ResultOutbox::store(const QString &type, const QByteArray &document)
{
    if (write(type, document).isEmpty()) {
        reportLost(type);
        return false;
    }
    qInfo() << "Result outbox: kept" << type << "result to send again later," << m_entries.size()
            << "waiting";
    if (m_inFlight.isEmpty())
        armRetry();
    return true;
}

// The counter covers this process only. Pelm::handleTestFinished() reports its growth as
// results_lost.
void ResultOutbox::reportLost(const QString &type)
{
    ++m_lost;
    qWarning() << "Result outbox: the" << type << "result could be neither sent nor kept - result"
               << "lost;" << m_lost << "lost since start";
}

// Returns the new file's name, or an empty string when nothing was kept. The entry is added only
// after the file is complete, so m_entries and m_bytes never count a failed write.
QString ResultOutbox::write(const QString &type, const QByteArray &document)
{
    // The type becomes part of the file name. One that FILE_NAME does not match would be skipped
    // by load() after a restart and never sent.
    if (!QRegularExpression(QStringLiteral("^[a-z]+$")).match(type).hasMatch()) {
        qWarning() << "Result outbox: refusing a result of type" << type;
        return QString();
    }
    if (document.isEmpty()) {
        qWarning() << "Result outbox: refusing an empty" << type << "result";
        return QString();
    }
    while (!m_entries.isEmpty()
        && (m_entries.size() >= MAX_DOCUMENTS || m_bytes + document.size() > MAX_BYTES)) {
        // A copy, because removeEntry() takes the name by reference and deletes the element it
        // would point into.
        const Entry oldest = m_entries.first();
        qWarning() << "Result outbox full: dropping the oldest result" << oldest.fileName;
        removeEntry(oldest.fileName);
        ++m_lost;
    }
    if (!QDir().mkpath(m_directory)) {
        qWarning() << "Result outbox: cannot create" << m_directory;
        return QString();
    }
    // Both numbers have a fixed width, which makes name order equal age order. The modulo holds
    // the sequence to six digits: 1000003 is written as 000003, with the milliseconds in front
    // still ordering the files.
    const QString name = QStringLiteral("%1-%2.%3.json")
                             .arg(QDateTime::currentMSecsSinceEpoch(), 13, 10, QLatin1Char('0'))
                             .arg(m_sequence++ % 1000000, 6, 10, QLatin1Char('0'))
                             .arg(type);
    // The bytes must be on disk before the document counts as kept: QSaveFile::commit() alone
    // reports success when the final flush of its buffer fails (a full disk then leaves an empty
    // file), and it ignores the result of its sync.
    QSaveFile file(QDir(m_directory).filePath(name));
    bool written = file.open(QIODevice::WriteOnly) && file.write(document) == document.size()
        && file.flush();
#ifdef Q_OS_UNIX
    // Skipped if a step above failed, as there may be no open handle then. It must come before
    // commit(), which closes the file and renames it into place.
    written = written && ::fsync(file.handle()) == 0;
#endif
    if (!written) {
        // Read before cancelWriting(), so that the log shows the error of the write itself.
        const QString reason = file.errorString();
        file.cancelWriting();
        qWarning() << "Result outbox: cannot write" << file.fileName() << reason;
        return QString();
    }
    if (!file.commit() || QFileInfo(file.fileName()).size() != document.size()) {
        qWarning() << "Result outbox: cannot write" << file.fileName() << file.errorString();
        QFile::remove(file.fileName());
        return QString();
    }
    m_entries.append({name, type, document.size()});
    m_bytes += document.size();
    return name;
}

// A sign that the network works, though not necessarily the result service. At the shortest delay
// it sends at once; after a longer one it only brings the next try forward.
void ResultOutbox::exchangeSucceeded()
{
    if (m_retryMs == FIRST_RETRY_MS) {
        if (m_inFlight.isEmpty())
            sendPending();
        return;
    }
    // The provider answers again: the backoff starts over rather than staying at its longest,
    // though not at once, so that a result service that still refuses is not asked every poll.
    m_retryMs = FIRST_RETRY_MS;
    if (m_retryTimer->isActive() && m_retryTimer->remainingTime() > FIRST_RETRY_MS) {
        // armRetry() does nothing while the timer runs, so it has to be stopped for the shorter
        // delay to apply.
        m_retryTimer->stop();
        armRetry();
    }
}

// Stronger evidence than exchangeSucceeded(): a result has just been accepted, so the backlog goes
// out without waiting.
void ResultOutbox::resultServiceReachable()
{
    m_retryMs = FIRST_RETRY_MS;
    if (m_inFlight.isEmpty())
        sendPending();
}

// Replies already in flight still finish and are handled, but no new batch starts. On resuming,
// the current delay runs first.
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

// Sends up to BATCH_SIZE of the oldest results, leaving out those whose first upload is still
// running.
void ResultOutbox::sendPending()
{
    if (m_paused || m_entries.isEmpty() || !m_inFlight.isEmpty())
        return;
    m_retryTimer->stop();
    m_batchFailed = false;
    QList<Entry> batch;
    for (const Entry &entry : qAsConst(m_entries)) {
        if (batch.size() == BATCH_SIZE)
            break;
        if (!m_firstAttempts.contains(entry.fileName))
            batch.append(entry);
    }
    // Runs over the copied batch because removeEntry() changes m_entries inside the loop.
    for (const Entry &entry : qAsConst(batch)) {
        QFile file(QDir(m_directory).filePath(entry.fileName));
        const QByteArray document = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        if (document.isEmpty() || file.error() != QFileDevice::NoError) {
            qWarning() << "Result outbox: cannot read" << file.fileName() << file.errorString()
                       << "- dropped";
            removeEntry(entry.fileName);
            continue;
        }
        QNetworkRequest request(m_urlForType(entry.type));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        NetworkTimeouts::apply(request, NetworkTimeouts::Kind::Result);
        QNetworkReply *reply = m_manager->post(request, document);
        NetworkTimeouts::watch(reply, NetworkTimeouts::Kind::Result);
        m_inFlight.insert(entry.fileName);
        connect(reply, &QNetworkReply::finished, this,
            [this, reply, entry] { handleReplyFinished(reply, entry); });
    }
    // With no file readable no reply will come to carry on, so the next batch is tried here. Each
    // unreadable file was removed, which ends the recursion. If only first attempts remain, the
    // sizes are equal and it stops.
    if (m_inFlight.isEmpty() && m_entries.size() > m_firstAttempts.size())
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
    // The batch is judged once, on its last reply. With one sent, one refused and one to retry,
    // two entries are gone and the third waits for the longer delay.
    if (!m_inFlight.isEmpty())
        return;
    if (m_batchFailed) {
        // Starting from FIRST_RETRY_MS, three failed batches in a row give eight times that delay,
        // unless LAST_RETRY_MS is reached sooner.
        m_retryMs = qMin(m_retryMs * 2, LAST_RETRY_MS);
        qInfo() << "Result outbox: sending again failed;" << m_entries.size()
                << "results wait, next try in" << m_retryMs / 1000 << "s";
        armRetry();
    } else {
        m_retryMs = FIRST_RETRY_MS;
        sendPending();
    }
}

bool ResultOutbox::holds(const QString &fileName) const
{
    return std::any_of(m_entries.cbegin(), m_entries.cend(),
        [&fileName](const Entry &entry) { return entry.fileName == fileName; });
}

// Tolerates a name that is no longer listed, as when an entry was dropped for room while its
// upload ran: m_bytes then stays unchanged.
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
