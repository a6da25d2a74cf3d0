#pragma once

#include <QByteArray>
#include <QtGlobal>

// One hop of a traced path, as the traceroute command printed it. An unanswered hop has no
// address and no host name, and a round trip of 0; an answered hop has no host name until the
// lookup of its address found one.
struct TracerouteNode
{
    QByteArray address;
    QByteArray hostName;
    // Milliseconds, rounded to the nearest whole one.
    qint64 roundTrip = 0;
    int depth = 0;
};
