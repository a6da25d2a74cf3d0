/*
 * Finds the haproxy program and writes a configuration for it that spreads HTTP requests in turn
 * over a list of local servers. The two functions share no state, and starting the process is left
 * to the caller.
 */
#include "haproxy.h"

#include <QFile>
#include <QStandardPaths>
#include <QStringList>

QString haproxyProgram()
{
    // haproxy lives in /usr/sbin on Debian, which a plain user's PATH may not name.
    QStringList paths = qEnvironmentVariable("PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    // Added at the end, so a haproxy found through PATH is preferred.
    paths << QStringLiteral("/usr/sbin") << QStringLiteral("/sbin");
    const QString found = QStandardPaths::findExecutable(QStringLiteral("haproxy"), paths);
    // If nothing is found, the bare name is returned, so the result is never empty and the failure
    // shows when the caller starts it.
    return found.isEmpty() ? QStringLiteral("haproxy") : found;
}

// Overwrites the file at path. The servers share the frontend's address and differ only in port.
bool writeHaproxyConfig(const QString &path, const QString &address, int port,
    const QVector<int> &serverPorts, int maxConnections)
{
    QStringList servers;
    // Ports 9001 and 9002 give the entries p0 and p1; the index keeps the names unique.
    for (int i = 0; i < serverPorts.size(); ++i)
        servers << QStringLiteral("    server p%1 %2:%3").arg(i).arg(address).arg(serverPorts[i]);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = QStringLiteral("global\n    maxconn %1\n    nbthread 4\n"
                                           "defaults\n    mode http\n    timeout connect 2s\n"
                                           "    timeout client 30s\n    timeout server 30s\n"
                                           "    option http-keep-alive\n    http-reuse always\n"
                                           "frontend api\n    bind %2:%3\n"
                                           "    default_backend providers\n"
                                           "backend providers\n    balance roundrobin\n%4\n")
                                .arg(maxConnections)
                                .arg(address)
                                .arg(port)
                                .arg(servers.join(QLatin1Char('\n')))
                                .toUtf8();
    // A short write or a failed flush returns false, so true means that the whole text has left
    // Qt's buffer.
    return file.write(text) == text.size() && file.flush();
}
