#pragma once

#include <QString>

// The loopback address every server of a bench listens on and every client connects to, so that
// two people can run the benches on one machine at once (--address).
const char *benchAddress();
// False, and the address left as it was, for anything but an IPv4 address.
bool setBenchAddress(const QString &address);
