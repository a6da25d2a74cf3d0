/*
 * Takes Qt's messages through pelmMessageHandler, which drops debug messages unless verbose is set
 * and adds the source location when it is. In system-log mode the text goes to the functions of
 * log.h; otherwise it goes to standard error and then to the log file. The settings are plain
 * globals without a lock, set through the Logging functions. The file is opened and closed again
 * for each message, and rotated once it reaches the threshold.
 */
#include "logging.h"

#include "log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace {

bool s_verbose = false;
bool s_systemLogMode = false;
// Set by the first failed open and then kept, so the failure is printed once and later messages
// skip the file.
bool s_logFileFailed = false;
QString s_logFilePathOverride;

const char *levelPrefix(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return "Debug: ";
    case QtInfoMsg:
        return "Info: ";
    case QtWarningMsg:
        return "Warning: ";
    case QtCriticalMsg:
        return "Critical: ";
    case QtFatalMsg:
        return "Fatal: ";
    }
    // Reached only for a value outside the enumeration.
    return "";
}

// Moves pelm.log to pelm.log.1, replacing the previous backup. The next message then creates a new
// pelm.log. Failures go straight to stderr, since this runs inside the message handler.
void rotate(QFile &file)
{
    file.close();
    const QString logPath = QFileInfo(file).absoluteFilePath();
    const QString backupPath = QStringLiteral("%1.1").arg(logPath);
    // QFile::rename does not overwrite, so the old backup has to go first. If it can't be removed,
    // the log keeps its name and the next write tries again.
    if (QFile::exists(backupPath) && !QFile::remove(backupPath)) {
        fprintf(stderr, "Debug: Log rotation: Could not remove %s.",
            QFileInfo(backupPath).absoluteFilePath().toLocal8Bit().constData());
        return;
    }
    if (!QFile::rename(logPath, backupPath))
        fprintf(
            stderr, "Debug: Log rotation: Could not rename %s.", logPath.toLocal8Bit().constData());
}

void writeToLogFile(const QString &text)
{
    if (s_logFileFailed)
        return;
    QFile file(Logging::logFilePath());
    // The folder lives under the user's data location and may not exist on a first start.
    QDir().mkpath(QFileInfo(file).absolutePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text)) {
        s_logFileFailed = true;
        const QString failure = QStringLiteral("Failure opening the log file %1.\n\nMake sure the "
                                               "current user has write access.")
                                    .arg(QFileInfo(file).absoluteFilePath());
        puts(failure.toLatin1().constData());
        fflush(stdout);
        return;
    }
    const QString line
        = QStringLiteral("[%1] %2").arg(QDateTime::currentDateTime().toString(Qt::ISODate), text);
    file.write(line.toUtf8());
    file.flush();
    // Checked after the write, so the line that crosses the threshold stays in the file that
    // becomes the backup.
    if (file.size() >= Logging::ROTATION_THRESHOLD)
        rotate(file);
    file.close();
}

} // namespace

namespace Logging {

void setVerbose(bool verbose)
{
    s_verbose = verbose;
}

bool verbose()
{
    return s_verbose;
}

void setSystemLogMode(bool systemLogMode)
{
    s_systemLogMode = systemLogMode;
}

QString logFilePath()
{
    if (!s_logFilePathOverride.isEmpty())
        return s_logFilePathOverride;
    return QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation)
        + QStringLiteral("/pelm.log");
}

void setLogFilePathForTesting(const QString &path)
{
    s_logFilePathOverride = path;
    s_logFileFailed = false;
}

} // namespace Logging

void pelmMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    // Only debug messages are filtered; the other types pass whatever the setting.
    if (type == QtDebugMsg && !s_verbose)
        return;

    QString text = message;
    if (s_verbose) {
        // The context pointers can be null when a build leaves out message locations, hence the
        // empty strings in their place.
        text += QStringLiteral(" (%1:%2, %3)")
                    .arg(QString::fromUtf8(context.file ? context.file : ""),
                        QString::number(context.line),
                        QString::fromUtf8(context.function ? context.function : ""));
    }
    text += QLatin1Char('\n');

    if (s_systemLogMode) {
        const QByteArray latin1 = text.toLatin1();
        // Debug messages go out through log_info because log_debug discards everything after
        // log_init(0), which is how the daemon starts. No level prefix is added here, as the
        // priority carries the level.
        switch (type) {
        case QtDebugMsg:
        case QtInfoMsg:
            // The message is passed as an argument, not as the format, so a percent sign in it is
            // printed as it stands.
            log_info("%s", latin1.constData());
            break;
        case QtWarningMsg:
        case QtCriticalMsg:
            log_warn("%s", latin1.constData());
            break;
        case QtFatalMsg:
            // fatalx does not return, so nothing falls through.
            fatalx(latin1.constData());
        }
        return;
    }

    text.prepend(QLatin1String(levelPrefix(type)));
    fputs(text.toLocal8Bit().constData(), stderr);
    fflush(stderr);
    writeToLogFile(text);

    // Qt would abort the process if the handler returned from a fatal message. Leaving here gives
    // a plain failure status instead.
    if (type == QtFatalMsg) {
        fflush(nullptr);
        _exit(EXIT_FAILURE);
    }
}
