#pragma once

#include "reporttext.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <optional>

// Whether a line is ready for calls, from the latest result of each test of one probe: call
// quality per direction (E-model), NAT binding, SIP ALG, reachability and how many calls the
// line carries. A pure function of the documents; a test that has not reported, or whose run
// learnt nothing, gives a row that says so and never a guessed figure.
namespace Verdict {

enum class Level { Good, Warning, Bad, Unknown };

// The longest idle time the agent's NAT binding test tries; a result of this value only says
// the binding lasted at least that long.
constexpr int NAT_TEST_LONGEST_S = 32;

struct Codec
{
    const char *id; // as the "codec" query names it
    const char *name;
    double ie; // equipment impairment
    double bpl; // packet-loss robustness
    double lookAheadMs;
    double kbitPerSecond; // IP bit rate per direction, 20 ms frames, IPv4/UDP/RTP headers
};

const QVector<Codec> &codecs();
// The codec of that id; nullptr for an unknown one. An empty id is the default codec.
const Codec *codec(const QString &id);

struct Score
{
    double mouthToEarMs = 0; // Ta
    double jitterBufferMs = 0;
    double lossPercent = 0; // Ppl
    double delayImpairment = 0; // Id beyond the Id(0) the default base already holds
    double lossImpairment = 0; // Ie,eff
    double r = 0;
    double mos = 0;
};

// The E-model for one direction of a call, with G.107's delay terms at their default echo
// values.
Score score(double oneWayDelayMs, double jitterMs, double lossRatio, const Codec &codec);
double mosFromR(double r);
// The user-satisfaction category of G.109 for a rating: "best", "high", "medium", "low",
// "poor" or "not recommended".
QString category(double r);

// One direction's jitter of a UDP stream document. Newer probes write the RFC 3550 jitter of
// both directions (computed alike); an older document has only the spread of the arrival
// intervals downstream beside the server's RFC 3550 figure upstream, which must not be read as
// one statistic.
struct Jitter
{
    double ms;
    bool rfc3550;
};
// nullopt when the document has no jitter for that direction.
std::optional<Jitter> streamJitter(const QJsonObject &stream, bool downstream);
// A direction's score from a UDP stream document, the queue's rise added to its one-way delay;
// nullopt when that direction lacks a figure.
std::optional<Score> streamScore(
    const QJsonObject &stream, bool downstream, const Codec &codec, double addedDelayMs = 0);

struct Row
{
    QString key; // "call_down", "call_up", "loaded_latency", "nat_binding", "sip_alg", "tcp",
                 // "dns", "capacity"
    Level level = Level::Unknown;
    QString title;
    QString figure; // the deciding figure, short enough for the overall line
    QString detail;
    QString advice; // empty when there is nothing to do
    QJsonObject values; // the numbers behind the figure, for the admin API
};

// One result document with its result type name ("udpstream", "natbindingtimeout", …).
struct Document
{
    QString type;
    QJsonObject document;
};

struct Result
{
    Level level = Level::Unknown;
    QString overall; // "Ready for calls", "Calls may break up: …", "Not ready: …", …
    QString decidedBy; // key of the row that decides, empty when every row is good
    const Codec *codec = nullptr;
    QVector<Row> rows;
};

// latest: the newest result of each type.
Result evaluate(const QVector<Document> &latest, const Codec &codec, const ReportText &text);

QString levelName(Level level); // "good", "warning", "bad", "unknown"
QJsonObject toJson(const Result &result);

} // namespace Verdict
