#pragma once

#include <QHash>
#include <QString>

// The makers of network equipment by the first bits of a MAC address, from the IEEE registry
// files as Debian's ieee-data ships them: oui.csv (24-bit blocks), mam.csv (28-bit) and
// oui36.csv (36-bit). The longest block that matches names the maker.
class VendorRegistry
{
public:
    // What a MAC that names no maker groups under: missing, malformed, locally administered
    // (chosen by software, not by a maker) or in no block of the registry.
    static const QString UNKNOWN;
    // Where Debian's ieee-data puts the files.
    static const QString DEFAULT_DIRECTORY;

    // Reads the three files of directory; a file that is missing leaves its blocks out. The
    // number of blocks read, so 0 when none of them was there.
    int load(const QString &directory);
    int size() const { return m_blocks.size(); }

    // The maker of a MAC written with colons or hyphens ("3c:22:fb:01:02:03"), UNKNOWN when
    // none is known.
    QString vendor(const QString &mac) const;
    // Whether the text is a MAC that a maker assigned (48 bits, not locally administered, not
    // multicast).
    static bool isAssignedMac(const QString &mac);

private:
    // Key: the block's bits, shifted left by 4, with its number of hex digits below them, so
    // that blocks of different lengths share one table.
    QHash<quint64, QString> m_blocks;
};
