// lab-loadedlatency HOST IDLE_MS LOADED_MS: one latency-under-load run with phases shorter than
// the agent's, run by the lab test inside the lab's home namespace; prints the result document.
#include "loadedlatency.h"

#include <QCoreApplication>
#include <QJsonDocument>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    const QHostAddress host(arguments.value(1));
    LoadedLatency::Durations durations;
    bool idleOk = false;
    bool loadedOk = false;
    durations.idleMs = arguments.value(2).toInt(&idleOk);
    durations.uploadMs = durations.downloadMs = arguments.value(3).toInt(&loadedOk);
    if (arguments.size() != 4 || host.isNull() || !idleOk || !loadedOk) {
        std::fprintf(stderr, "usage: lab-loadedlatency HOST IDLE_MS LOADED_MS\n");
        return 2;
    }
    LoadedLatency test(QUuid::createUuid(), host, 1919, nullptr, durations);
    QObject::connect(&test, &LoadedLatency::testFinished, &application,
        [](const QUuid &, const QJsonObject &data, bool success) {
            std::fputs(QJsonDocument(data).toJson().constData(), stdout);
            QCoreApplication::exit(success ? 0 : 1);
        });
    test.run();
    return application.exec();
}
