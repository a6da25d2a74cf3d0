#include "benchaddress.h"

#include <arpa/inet.h>

#include <string>

namespace {

// Set once at start, before any thread reads it.
std::string g_address;

} // namespace

const char *benchAddress()
{
    return g_address.c_str();
}

bool setBenchAddress(const QString &address)
{
    const std::string text = address.toStdString();
    in_addr parsed {};
    if (inet_pton(AF_INET, text.c_str(), &parsed) != 1)
        return false;
    g_address = text;
    return true;
}
