#include "fleetvendors.h"

#include <QFile>
#include <QStringList>

#include <optional>

const QString VendorRegistry::UNKNOWN = QStringLiteral("unknown");
const QString VendorRegistry::DEFAULT_DIRECTORY = QStringLiteral("/usr/share/ieee-data");

namespace {

// The 48 bits of a MAC address written with colons, hyphens or dots between the digits;
// nullopt unless it has exactly twelve hex digits.
std::optional<quint64> macBits(const QString &mac)
{
    quint64 bits = 0;
    int digits = 0;
    for (const QChar c : mac) {
        const char16_t u = c.unicode();
        int value;
        if (u >= '0' && u <= '9')
            value = u - '0';
        else if (u >= 'a' && u <= 'f')
            value = u - 'a' + 10;
        else if (u >= 'A' && u <= 'F')
            value = u - 'A' + 10;
        else if (u == ':' || u == '-' || u == '.')
            continue;
        else
            return std::nullopt;
        if (++digits > 12)
            return std::nullopt;
        bits = bits << 4 | quint64(value);
    }
    if (digits != 12)
        return std::nullopt;
    return bits;
}

// The fields of one CSV line: commas separate, quotes hold commas and doubled quotes.
QStringList csvFields(const QString &line)
{
    QStringList fields;
    QString field;
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (quoted) {
            if (c == QLatin1Char('"') && i + 1 < line.size()
                && line.at(i + 1) == QLatin1Char('"')) {
                field += c;
                ++i;
            } else if (c == QLatin1Char('"')) {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
        } else if (c == QLatin1Char(',')) {
            fields.append(field);
            field.clear();
        } else {
            field += c;
        }
    }
    fields.append(field);
    return fields;
}

quint64 key(quint64 block, int digits)
{
    return block << 4 | quint64(digits);
}

// The block sizes of the registry, longest first: a 36-bit block lies inside a 24-bit one
// that the registry lists as the IEEE's own.
constexpr int BLOCK_DIGITS[] = {9, 7, 6};

} // namespace

int VendorRegistry::load(const QString &directory)
{
    int read = 0;
    for (const char *name : {"oui.csv", "mam.csv", "oui36.csv"}) {
        QFile file(directory + QLatin1Char('/') + QLatin1String(name));
        if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QStringList fields = csvFields(QString::fromUtf8(file.readLine()).trimmed());
            if (fields.size() < 3)
                continue;
            const QString digits = fields.at(1).trimmed().toUpper();
            const QString organization = fields.at(2).trimmed();
            if (organization.isEmpty()
                || (digits.size() != 6 && digits.size() != 7 && digits.size() != 9))
                continue;
            m_blocks.insert(key(digits.toULongLong(nullptr, 16), digits.size()), organization);
            ++read;
        }
    }
    return read;
}

bool VendorRegistry::isAssignedMac(const QString &mac)
{
    const std::optional<quint64> bits = macBits(mac);
    // The first octet's bit 1: locally administered; bit 0: a group address. All zeros is no
    // address at all.
    return bits && (*bits >> 40 & 0x03) == 0 && *bits != 0;
}

QString VendorRegistry::vendor(const QString &mac) const
{
    const std::optional<quint64> bits = macBits(mac);
    if (!bits || (*bits >> 40 & 0x03) != 0 || *bits == 0)
        return UNKNOWN;
    for (const int digits : BLOCK_DIGITS) {
        const auto found = m_blocks.constFind(key(*bits >> (4 * (12 - digits)), digits));
        if (found != m_blocks.constEnd())
            return *found;
    }
    return UNKNOWN;
}
