// The output of the route and neighbour commands (ip route / ip neigh, route / arp), read as the
// network-information test reads it: as ASCII up to the first NUL, matched with the table's
// patterns, the gateway made an address and the MAC normalised.
#include "commandtables.h"
#include "netutils.h"

#include <QHostAddress>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const NetInfoCommandTable tables[]
        = {NetInfoCommandTable::forLinux(), NetInfoCommandTable::forMacOS()};
    QByteArray input(reinterpret_cast<const char *>(data), int(size));
    const int nul = input.indexOf('\0');
    if (nul >= 0)
        input.truncate(nul);
    const QString output = QString::fromLatin1(input);
    for (const NetInfoCommandTable &table : tables) {
        const QRegularExpressionMatch gateway = table.gatewayPattern.match(output);
        if (gateway.hasMatch() && !gateway.captured(1).isEmpty()) {
            QHostAddress(gateway.captured(1)).toString();
            table.buildMacArguments(gateway.captured(1));
        }
        const QRegularExpressionMatch mac = table.macPattern.match(output);
        if (mac.hasMatch())
            NetUtils::normalizeMacAddress(mac.captured(1));
    }
    return 0;
}
