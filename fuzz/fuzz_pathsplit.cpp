// A request target as the provider's router splits and decodes it.
#include "pathrouter.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QStringList segments;
    PathRouter::splitTarget(std::string(reinterpret_cast<const char *>(data), size), &segments);
    return 0;
}
