#pragma once

#include <QString>
#include <QtGlobal>

// The process-wide message handler. Daemon mode sends every message to the system log; the
// interactive mode writes to standard error and to a log file with one rotated backup.
namespace Logging {

inline constexpr qint64 ROTATION_THRESHOLD = 26214400; // 25 MiB

// Read once at start-up from the setting "verbose": debug messages are written, and every
// message carries " (file:line, function)".
void setVerbose(bool verbose);
bool verbose();
// Daemon mode only, before the handler is installed.
void setSystemLogMode(bool systemLogMode);

// The interactive log file: AppLocalDataLocation/pelm.log, its folder made on first use.
QString logFilePath();
// Tests point the handler at a file of their own and clear the failure flag with it.
void setLogFilePathForTesting(const QString &path);

} // namespace Logging

void pelmMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);
