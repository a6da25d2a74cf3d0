#pragma once

#include <QString>
#include <QVector>

// The haproxy program: found on PATH or in the system folders a plain user's PATH may lack.
QString haproxyProgram();

// A configuration that balances HTTP keep-alive connections on address:port round robin over the
// instances on address:serverPorts, at most maxConnections at once. False when it cannot be
// written.
bool writeHaproxyConfig(const QString &path, const QString &address, int port,
    const QVector<int> &serverPorts, int maxConnections);
