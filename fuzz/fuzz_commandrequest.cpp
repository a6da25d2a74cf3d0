// A poll reply from the control channel: a JSON object whose "items" are command requests,
// each read as the poll reads it; and the input as one request object on its own.
#include "commandrequest.h"
#include "jsontext.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdint>

namespace {

void readRequest(const QJsonObject &element, const QDateTime &now)
{
    CommandRequest request = CommandRequest::fromJson(element);
    if (!request.valid())
        return;
    request.readyToRun(now);
    request.readyToSchedule(now);
    request.readyToStop(now);
    (void)request.arguments().split(QLatin1Char(' '));
    request.fullCommand();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), int(size));
    // As the poll reads a reply.
    const QJsonDocument document = JsonText::parse(input);
    if (!document.isObject())
        return 0;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QJsonObject object = document.object();
    readRequest(object, now);
    const QJsonArray items = object.value(QStringLiteral("items")).toArray();
    for (const QJsonValue &item : items)
        readRequest(item.toObject(), now);
    return 0;
}
