#pragma once

class QNetworkReply;
class QNetworkRequest;

// How long each kind of exchange with the provider may take, in one place. Two limits apply to
// every request: the transfer timeout ends one that makes no progress for that long (a host that
// accepts the connection and never answers), the deadline ends one that takes longer than that in
// all (a peer that trickles its body to stay under the transfer timeout). Both are shorter than
// the interval at which the same kind of request comes again, so a stuck one never overlaps the
// next, and none holds one of Qt's six connections per host for long.
namespace NetworkTimeouts {

enum class Kind {
    Poll,
    Acknowledgement,
    Health,
    Result,
    Mapping,
    Destinations,
    KillSwitch,
    Prequalification,
};

struct Limits
{
    int transferMs;
    int deadlineMs;
};

Limits limits(Kind kind);

// Tests that must wait a limit out shorten every limit by this factor (1 in production).
void setScale(double factor);

// Sets the transfer timeout on a request before it is sent.
void apply(QNetworkRequest &request, Kind kind);
// Arms the deadline on the reply: when it passes, the reply is aborted and so finishes with
// QNetworkReply::OperationCanceledError through its usual handlers.
void watch(QNetworkReply *reply, Kind kind);

} // namespace NetworkTimeouts
