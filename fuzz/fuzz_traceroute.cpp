// The output of the system's traceroute command, one hop line after another.
#include "commandtables.h"
#include "traceroute.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUuid>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Read once: building it reads the whole environment.
    static const Traceroute::CommandTable table = Traceroute::CommandTable::forThisPlatform();
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    Traceroute::CommandTest test(QHostAddress::LocalHost, 30, 33434,
        Traceroute::TRACE_TIME_LIMIT_MS, Traceroute::TRACE_PAUSE_MS, QUuid(), table);
    for (const QByteArray &line : input.split('\n'))
        test.parseLine(line + '\n');
    QJsonObject json;
    test.writeJson(json);
    QJsonDocument(json).toJson();
    test.currentPathToString();
    return 0;
}
