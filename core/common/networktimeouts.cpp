/*
 * Looks up a pair of time limits by request kind, scales them by one process-wide factor and hands
 * them to Qt: apply() before a request is sent, watch() once its reply exists.
 */
#include "networktimeouts.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

namespace NetworkTimeouts {

namespace {

double scale = 1.0;

Limits productionLimits(Kind kind)
{
    switch (kind) {
    case Kind::Poll: // every 30 s
    case Kind::KillSwitch: // every 60 s
    case Kind::Acknowledgement:
    case Kind::Health:
        return {15 * 1000, 25 * 1000};
    case Kind::Result: // documents of a few kB to a few hundred kB
        return {30 * 1000, 120 * 1000};
    case Kind::Mapping:
    case Kind::Destinations:
    case Kind::Prequalification: // the customer waits for the browser to open
        return {30 * 1000, 60 * 1000};
    }
    return {30 * 1000, 60 * 1000};
}

} // namespace

Limits limits(Kind kind)
{
    const Limits limits = productionLimits(kind);
    // At least 1 ms is left after scaling, since Qt takes a transfer timeout of 0 as no timeout.
    return {qMax(1, int(limits.transferMs * scale)), qMax(1, int(limits.deadlineMs * scale))};
}

void setScale(double factor)
{
    scale = factor;
}

void apply(QNetworkRequest &request, Kind kind)
{
    request.setTransferTimeout(limits(kind).transferMs);
}

void watch(QNetworkReply *reply, Kind kind)
{
    if (reply->isFinished())
        return;
    // The reply owns the timer, so deleting the reply also ends its deadline.
    auto *deadline = new QTimer(reply);
    deadline->setObjectName(QStringLiteral("replyDeadline"));
    deadline->setSingleShot(true);
    QObject::connect(deadline, &QTimer::timeout, reply, [reply] {
        if (reply->isRunning())
            reply->abort();
    });
    deadline->start(limits(kind).deadlineMs);
}

} // namespace NetworkTimeouts
