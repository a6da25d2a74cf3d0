#pragma once

#include <QByteArray>
#include <QString>

namespace TestSupport {

// Absolute path of a file under tests/data/.
QString dataPath(const QString &relativePath);
// Contents of a file under tests/data/; fails the calling test when it cannot be read.
QByteArray readData(const QString &relativePath);
// Absolute path of a program of this build (build/bin/NAME).
QString binPath(const QString &program);

} // namespace TestSupport
