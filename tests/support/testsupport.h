#pragma once

#include <QAbstractSocket>
#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QPair>
#include <QString>

namespace TestSupport {

// Absolute path of a file under tests/data/.
QString dataPath(const QString &relativePath);
// Contents of a file under tests/data/; fails the calling test when it cannot be read.
QByteArray readData(const QString &relativePath);
// Absolute path of a program of this build (build/bin/NAME).
QString binPath(const QString &program);
// A random 127.a.b.c (a >= 1) whose given UDP/TCP ports were all free just now (null: none found).
QHostAddress freeLoopbackAddress(const QList<QPair<QAbstractSocket::SocketType, quint16>> &ports);

} // namespace TestSupport
