#pragma once

#include <QByteArray>
#include <QString>
#include <QUuid>

// The short forms of the installation's system code that a customer can read out on the
// telephone: a 32-bit hash shown as "XXXX-XXXX" and the same four bytes as PGP words.
namespace SystemCode {

// qHash of the UUID with seed 0 (Qt 5's value: the provider's records depend on it).
quint32 hash(const QUuid &systemCode);
// Eight upper-case hexadecimal digits, zero-padded, a hyphen after the fourth.
QString hashText(quint32 hash);
// The four bytes of the hash, most significant first, in the order of the hash text.
QByteArray hashBytes(quint32 hash);
// The four hash bytes as PGP words.
QString passphrase(quint32 hash);

} // namespace SystemCode
