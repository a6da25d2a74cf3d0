// A poll reply from the control channel: a JSON object whose "items" are command requests,
// each read as the poll reads it, element by element; and the input as one request object on
// its own. Where the whole text reads as JSON, the elements read one by one must be the same.
#include "commandrequest.h"
#include "jsontext.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstddef>
#include <cstdlib>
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
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // As the poll reads a reply.
    JsonText::Elements elements;
    const bool read = JsonText::parseElements(input, QStringLiteral("items"), &elements, nullptr);
    if (read) {
        for (const QJsonDocument &element : qAsConst(elements.elements))
            readRequest(element.object(), now);
    }
    const QJsonDocument document = JsonText::parse(input);
    if (!document.isObject())
        return 0;
    readRequest(document.object(), now);
    const QJsonValue items = document.object().value(QStringLiteral("items"));
    if (!read)
        abort();
    if (items.isArray()) {
        const QJsonArray array = items.toArray();
        if (array.size() != elements.elements.size())
            abort();
        for (int i = 0; i < array.size(); ++i) {
            const bool object = array.at(i).isObject() || array.at(i).isArray();
            if (object
                && QJsonValue(array.at(i))
                    != (elements.elements.at(i).isArray()
                            ? QJsonValue(elements.elements.at(i).array())
                            : QJsonValue(elements.elements.at(i).object())))
                abort();
            // Escapes aside: the two readers decode odd ones (lone surrogates) differently.
            if (!input.contains('\\') && array.at(i).isObject()
                && array.at(i).toObject().value(QStringLiteral("id")).isString()
                && array.at(i).toObject().value(QStringLiteral("id")).toString()
                    != elements.ids.at(i))
                abort();
        }
    }
    return 0;
}
