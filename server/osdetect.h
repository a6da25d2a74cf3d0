#pragma once

#include <QString>

// The operating system as the provider's records name it.
class OsDetect
{
public:
    OsDetect() = default;

    // On Linux the PRETTY_NAME of /etc/os-release, e.g. "Debian GNU/Linux 12 (bookworm)".
    static QString getOsPrettyProductName();
};
