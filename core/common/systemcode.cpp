/*
 * Derives each form from one 32-bit hash, in the same byte order.
 */
#include "systemcode.h"

#include "pgpwords.h"

#include <QHash>

namespace SystemCode {

quint32 hash(const QUuid &systemCode)
{
    return qHash(systemCode, 0);
}

QString hashText(quint32 hash)
{
    // 0xA1B2C3 is padded to "00A1B2C3" and becomes "00A1-B2C3".
    QString text = QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0')).toUpper();
    return text.insert(4, QLatin1Char('-'));
}

QByteArray hashBytes(quint32 hash)
{
    // Shifts of 24, 16, 8 and 0 bits give 00, A1, B2, C3.
    QByteArray bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[i] = char((hash >> (8 * (3 - i))) & 0xff);
    return bytes;
}

QString passphrase(quint32 hash)
{
    const QByteArray bytes = hashBytes(hash);
    return pgpWords(reinterpret_cast<const unsigned char *>(bytes.constData()), bytes.size());
}

} // namespace SystemCode
