// The output of the system's ping command, line by line as the test reads it, in both forms.
#include "commandtables.h"
#include "icmpping.h"

#include <QJsonDocument>
#include <QUuid>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // One test per form for all inputs: a line only ever overwrites the figures it carries.
    static ICMPPing::CommandTest linux(QUuid(), QHostAddress::LocalHost, 10, 100, 1, 5000, 64,
        nullptr, ICMPPing::CommandTable::forLinux());
    static ICMPPing::CommandTest macos(QUuid(), QHostAddress::LocalHost, 10, 100, 1, 5000, 64,
        nullptr, ICMPPing::CommandTable::forMacOS());
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    for (ICMPPing::CommandTest *test : {&linux, &macos}) {
        // The test reads lines of at most 1023 bytes.
        for (const QByteArray &line : input.split('\n'))
            test->parseLine(QString::fromLatin1(line.left(1023) + '\n'));
        QJsonDocument(test->writeJson()).toJson();
    }
    return 0;
}
