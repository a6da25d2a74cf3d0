#include "testsupport.h"

#include <QDir>
#include <QFile>
#include <QTest>

namespace TestSupport {

QString dataPath(const QString &relativePath)
{
    return QDir(QStringLiteral(PELM_TEST_DATA_DIR)).filePath(relativePath);
}

QByteArray readData(const QString &relativePath)
{
    QFile file(dataPath(relativePath));
    if (!file.open(QIODevice::ReadOnly)) {
        qWarning("cannot read test data %s", qPrintable(file.fileName()));
        return QByteArray();
    }
    return file.readAll();
}

QString binPath(const QString &program)
{
    return QDir(QStringLiteral(PELM_BIN_DIR)).filePath(program);
}

} // namespace TestSupport
