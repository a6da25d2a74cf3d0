/*
 * Turns the latest stored test results into rows and one overall judgement. evaluate() looks up
 * each result document by type, hands it to a row function and then picks the row that decides the
 * overall level; toJson() writes the outcome as JSON. A row function ends early when the document
 * is absent or names a known failure, and it sets a level only where the document bears one out.
 * The call rows, and the load row where it can, go through score(), which turns delay, jitter and
 * loss into R and MOS. Nothing but constant tables and values is kept between calls.
 */
#include "verdict.h"

#include "catalogue.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <initializer_list>

namespace Verdict {

namespace {

// ITU-T G.107 (06/2015): the default base rating with every other term at its default and the
// advantage factor 0.
constexpr double R_BASE = 93.2;
// ITU-T G.107 (06/2015) §7.3, default values.
constexpr double G107_TELR = 65.0; // talker echo loudness rating, dB
constexpr double G107_WEPL = 110.0; // weighted echo path loss, dB
constexpr double G107_STMR = 15.0; // sidetone masking rating, dB
constexpr double G107_RLR = 2.0; // receive loudness rating, dB
constexpr double G107_SLR = 8.0; // send loudness rating, dB
constexpr double G107_NO = -61.18; // total noise power, dBm0p
// Counts twice in score(): as the shortest jitter buffer, and as the time the sender needs to fill
// a packet.
constexpr double PACKET_INTERVAL_MS = 20.0;
// A common planning choice: a jitter buffer of twice the jitter, at least one packet interval.
constexpr double JITTER_BUFFER_FACTOR = 2.0;
// G.109 categories: below "high" many users are dissatisfied, below "low" nearly all.
constexpr double R_GOOD = 80.0;
constexpr double R_ACCEPTABLE = 60.0;
// RFC 4787, REQ-5: a UDP mapping must not expire in less than 2 minutes.
constexpr int NAT_RFC4787_S = 120;
// RFC 5626 keep-alives go out at a random time between 80 and 100 % of the interval, so an
// interval of 80 % of the timeout keeps every one of them inside it.
constexpr double KEEPALIVE_SHARE = 0.8;
// Planning practice keeps voice under about a third of a line.
constexpr double VOICE_SHARE = 1.0 / 3.0;
// Bands of added latency under load, as public bufferbloat graders use them.
struct LoadBand
{
    // An exclusive upper limit: a rise of exactly 30 ms is graded B, not A.
    double belowMs;
    const char *grade;
};
// Must stay in ascending order, since loadGrade() takes the first band whose limit lies above the
// rise. The huge last limit makes F the catch-all.
const LoadBand LOAD_BANDS[]
    = {{5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"}, {1e300, "F"}};
// These two match the limits of bands B and C, so a row without a stream score is Good for the
// grades A+, A and B, Warning for C, and Bad for D and F. With a stream score the level comes from
// R instead and can differ from the grade.
constexpr double LOAD_GOOD_MS = 60.0;
constexpr double LOAD_ACCEPTABLE_MS = 200.0;

// Compared with the stored status before any translation. tcpRow() and dnsRow() take any other
// text, an empty one included, as a failure.
const QString SUCCESS = QStringLiteral("SUCCESS");

// The reason a run that reached nothing gives under "failure"; empty for a run that reached its
// server. The words are the measurements' own vocabulary.
QString failureOf(const QJsonObject &document)
{
    return document.value(QStringLiteral("failure")).toString();
}

// One entry of a row function's failure table: the word found in the document and the two English
// texts shown for it. The texts are also the keys for translation, so a changed wording here needs
// the same change in the German table, or the reader gets English.
struct FailureText
{
    const char *failure;
    const char *figure;
    const char *detail;
};

// The row's figure and detail for the failure of its result, when the table has words for it.
bool describeFailure(
    Row &row, const QString &failure, std::initializer_list<FailureText> texts, const ReportText &t)
{
    // The row is touched only on a match; on false the caller goes on with what else the document
    // holds. An empty failure matches no entry, as the tables hold only real words. The level is
    // not changed here, so a run that reached nothing does not count for or against the line.
    for (const FailureText &text : texts) {
        if (failure == QLatin1String(text.failure)) {
            row.figure = t(text.figure);
            row.detail = t(text.detail);
            row.values.insert(QStringLiteral("failure"), failure);
            return true;
        }
    }
    return false;
}

QJsonValue rounded(double value, int decimals)
{
    // Scales up, rounds half away from zero and scales back: 4.2849 with two decimals becomes
    // 428.49, then 428, then 4.28.
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::optional<double> numberOf(const QJsonObject &document, const char *key)
{
    // A missing key, a null, a string such as "12" and a non-finite number all give nullopt, so
    // callers can tell "not measured" from a measured 0.
    const QJsonValue value = document.value(QLatin1String(key));
    if (!value.isDouble() || !std::isfinite(value.toDouble()))
        return std::nullopt;
    return value.toDouble();
}

// The latest result of the test type of that code.
const Document *find(const QVector<Document> &latest, const char *code)
{
    // Takes the first document of the type, so if the vector held two of them, the order would
    // decide. The pointer returned leads into the vector and holds only while the vector is
    // unchanged.
    const QString type = Catalogue::resultType(QLatin1String(code));
    const auto found = std::find_if(latest.cbegin(), latest.cend(),
        [&type](const Document &result) { return result.type == type; });
    return found == latest.cend() ? nullptr : &*found;
}

Row started(const QString &key, const QString &title)
{
    // Fills in only the key and the title. The level keeps its default until a row function has
    // grounds for another one.
    Row row;
    row.key = key;
    row.title = title;
    return row;
}

Row missing(Row row, const QString &figure, const ReportText &t)
{
    // Works on its own copy of the row, which lets a caller finish in one statement. No level is
    // set: a test without a result is neither good nor bad.
    row.figure = figure;
    row.detail = t("No result of this test has reached the server yet.");
    return row;
}

QString categoryText(double r, const ReportText &t)
{
    // Goes from the fixed English name to a word in the reader's language, while addScoreValues()
    // stores the fixed name. What matches none of the five names is the lowest category.
    const QString name = category(r);
    if (name == QLatin1String("best"))
        return t("best");
    if (name == QLatin1String("high"))
        return t("high");
    if (name == QLatin1String("medium"))
        return t("medium");
    if (name == QLatin1String("low"))
        return t("low");
    if (name == QLatin1String("poor"))
        return t("poor");
    return t("not recommended");
}

Level levelOfR(double r)
{
    // A value on the limit belongs to the better side: R 80 is Good and 79.9 Warning, R 60 is
    // still Warning and 59.9 Bad.
    if (r >= R_GOOD)
        return Level::Good;
    return r >= R_ACCEPTABLE ? Level::Warning : Level::Bad;
}

void addScoreValues(QJsonObject &values, const Score &s)
{
    // Only the stored copies are rounded. Level and category use the exact R, so 79.96 is stored
    // as 80 and yet is "medium" and a Warning.
    values.insert(QStringLiteral("r"), rounded(s.r, 1));
    values.insert(QStringLiteral("mos"), rounded(s.mos, 2));
    values.insert(QStringLiteral("category"), category(s.r));
    values.insert(QStringLiteral("mouth_to_ear_ms"), rounded(s.mouthToEarMs, 1));
    values.insert(QStringLiteral("jitter_buffer_ms"), rounded(s.jitterBufferMs, 1));
    values.insert(QStringLiteral("loss_percent"), rounded(s.lossPercent, 2));
}

// Lets one function serve both directions. `down` picks the wording and the newer jitter keys; the
// other two fields name keys of the stream document, of which streamJitter() reads jitterKey only
// when the document has no RFC 3550 key.
struct Direction
{
    bool down;
    const char *jitterKey;
    const char *lossKey;
};

const Direction DOWN = {true, "downstream_jitter", "downstream_packet_loss_ratio"};
const Direction UP = {false, "upstream_jitter", "upstream_packet_loss_ratio"};

// The E-model inputs of one direction of the UDP stream; nullopt when that direction has none.
struct StreamDirection
{
    double oneWayMs;
    Jitter jitter;
    double lossRatio;
};

std::optional<StreamDirection> streamDirection(const QJsonObject &d, const Direction &direction)
{
    // All three figures are required. A direction in which nothing arrived has no jitter, and
    // filling the gap with 0 would give a dead direction a very good score.
    const auto rtt = numberOf(d, "rtt_avg");
    const auto jitter = streamJitter(d, direction.down);
    const auto loss = numberOf(d, direction.lossKey);
    if (!rtt || !jitter || !loss)
        return std::nullopt;
    // The stream measures one round trip for both directions; each way takes half of it.
    return StreamDirection {*rtt / 2.0, *jitter, std::clamp(*loss, 0.0, 1.0)};
}

// The jitter with the statistic it is, so that a reader of an older document does not take the
// two directions for one measure.
QString jitterText(const Jitter &jitter, double bufferMs, const ReportText &t)
{
    // The buffer shown is the one score() derived, not twice the jitter in every case: 5 ms of
    // jitter appears with a buffer of 20 ms.
    return (jitter.rfc3550 ? t("jitter %1 ms (RFC 3550, buffer %2 ms)")
                           : t("jitter %1 ms (spread of the arrival intervals, as older probes "
                               "measured downstream; buffer %2 ms)"))
        .arg(t.number(jitter.ms), t.number(bufferMs));
}

Row callRow(
    const Document *stream, const Direction &direction, const Codec &codec, const ReportText &t)
{
    // The exits before score() set no level. evaluate() looks for a call row that is still Unknown
    // and then refuses to call the line ready.
    Row row = direction.down ? started(QStringLiteral("call_down"), t("Call quality, downstream"))
                             : started(QStringLiteral("call_up"), t("Call quality, upstream"));
    if (!stream)
        return missing(row, t("no UDP stream result"), t);
    // Both call rows read the same document, so a failure listed here gives both the same text. A
    // word that is not in this table falls through to the figures, which may still hold one usable
    // direction.
    if (describeFailure(row, failureOf(stream->document),
            {{"no_answer", "the UDP stream server did not answer",
                 "The UDP stream test server did not answer on UDP 10011: a firewall or the "
                 "router may block the media packets."},
                {"refused", "the UDP stream server refused the stream",
                    "UDP 10011 is closed at the UDP stream test server: its service is not "
                    "running, or a firewall rejects the packets."},
                {"unreachable", "the UDP stream server could not be reached",
                    "No packet could be sent to the UDP stream test server: no route, or no "
                    "network."},
                {"server_busy", "the UDP stream server was busy",
                    "The UDP stream test server was at its limits and refused the stream; a "
                    "later run will measure."}},
            t))
        return row;
    const auto input = streamDirection(stream->document, direction);
    // Reached without a known failure, when the round trip, the jitter or the loss of this
    // direction is absent. The opposite direction can still have a score.
    if (!input) {
        row.figure = direction.down ? t("no stream packets came back downstream")
                                    : t("no stream packets arrived upstream");
        row.detail = t("The UDP stream measured no jitter in this direction, so it has no "
                       "score.");
        return row;
    }
    // The loss goes in as a ratio from 0 to 1 and comes back in the score as a percentage, which
    // the texts below use.
    const Score s = score(input->oneWayMs, input->jitter.ms, input->lossRatio, codec);
    row.level = levelOfR(s.r);
    row.figure = (direction.down ? t("MOS %1 downstream (R %2)") : t("MOS %1 upstream (R %2)"))
                     .arg(t.number(s.mos, 2), t.number(s.r, 1));
    row.detail = t("%1: one-way delay %2 ms, %3, loss %4 %; G.109 category %5.")
                     .arg(t(codec.name), t.number(input->oneWayMs),
                         jitterText(input->jitter, s.jitterBufferMs, t), t.number(s.lossPercent, 2),
                         categoryText(s.r, t));
    // The codec's own impairment is taken off before the comparison, since no change to the
    // network removes it. G.729A without loss has a lossImpairment of 11; 11 - 11 leaves 0, so the
    // advice is about delay. On a tie it is about loss.
    if (row.level != Level::Good) {
        // Whichever impairment weighs more is the one worth chasing.
        row.advice = s.lossImpairment - codec.ie >= s.delayImpairment
            ? t("Packet loss costs the most here: look at Wi-Fi, cabling and other traffic "
                "on the line.")
            : t("Delay costs the most here: look at the route to the servers and at "
                "queues filling up in the router.");
    }
    addScoreValues(row.values, s);
    row.values.insert(QStringLiteral("one_way_delay_ms"), rounded(input->oneWayMs, 1));
    row.values.insert(QStringLiteral("jitter_ms"), rounded(input->jitter.ms, 2));
    // The two statistics are not comparable, so whoever reads the stored values needs this word
    // next to jitter_ms.
    row.values.insert(QStringLiteral("jitter_statistic"),
        input->jitter.rfc3550 ? QStringLiteral("rfc3550")
                              : QStringLiteral("arrival_interval_stddev"));
    return row;
}

QString loadGrade(double increaseMs)
{
    // The comparison is strict: 4.9 gives A+, 5 gives A, 199 gives C and 200 gives D.
    for (const LoadBand &band : LOAD_BANDS) {
        if (increaseMs < band.belowMs)
            return QLatin1String(band.grade);
    }
    // Reached only by a rise that lies below no limit, 1e300 or more.
    return QStringLiteral("F");
}

// The latency-under-load test, when a probe has run it: the rise of the round trip while the
// line is saturated is what a call sharing the line with an upload or download suffers.
std::optional<Row> loadedLatencyRow(const QVector<Document> &latest, const Document *stream,
    const Codec &codec, const ReportText &t)
{
    // An absent result gives no row at all here, where the other tests get a "missing" row. A
    // probe that does not run this test therefore leaves no open question in the verdict.
    const Document *loaded = find(latest, Catalogue::TST_LOADEDLATENCY);
    if (!loaded)
        return std::nullopt;
    Row row = started(QStringLiteral("loaded_latency"), t("While the line is busy"));
    const auto up = numberOf(loaded->document, "upload_latency_increase");
    const auto down = numberOf(loaded->document, "download_latency_increase");
    // One figure is enough to go on. The other direction then reads "unknown" and counts as 0 in
    // `worst`.
    if (!up && !down) {
        // The general words come first; describeFailure() overwrites them when the document names
        // a reason it knows. Its return value is not needed, as the row is returned either way.
        row.figure = t("latency under load not measured");
        row.detail = t("The last run of the test learnt no latency under load.");
        describeFailure(row, failureOf(loaded->document),
            {{"server_busy", "latency under load not measured",
                 "The bandwidth test server was at its limits and took no load."},
                {"refused", "latency under load not measured",
                    "The bandwidth test server refused the connections that load the line."},
                {"no_answer", "latency under load not measured",
                    "The bandwidth test server did not answer the connections that load the "
                    "line."},
                {"unreachable", "latency under load not measured",
                    "The test server could not be reached at all."},
                {"partial", "latency under load not measured",
                    "The loads ran, but no probe came back from the echo service."}},
            t);
        return row;
    }
    const double worst = std::max(up.value_or(0.0), down.value_or(0.0));
    const QString upText = up ? t.number(*up, 0) + QStringLiteral(" ms") : t("unknown");
    const QString downText = down ? t.number(*down, 0) + QStringLiteral(" ms") : t("unknown");
    row.detail = t("Round trip rises by %1 during an upload and by %2 during a download "
                   "(grade %3).")
                     .arg(upText, downText, loadGrade(worst));
    // The grade rests on the larger rise alone, with no regard to the stream's own delay, jitter
    // or loss.
    row.values.insert(QStringLiteral("grade"), loadGrade(worst));
    if (up)
        row.values.insert(QStringLiteral("upload_latency_increase_ms"), rounded(*up, 1));
    if (down)
        row.values.insert(QStringLiteral("download_latency_increase_ms"), rounded(*down, 1));

    // With a stream score the rise becomes a score too: the call's packets wait in the same
    // queue, in the direction of the transfer that fills it.
    std::optional<Score> worstScore;
    bool worstIsUp = false;
    // Scores one direction with its rise and keeps the worse of the two. The rise is added whole,
    // not halved like the plain round trip, because it is taken to arise in one direction's queue:
    // a round trip of 40 ms and a rise of 150 ms make 20 + 150 = 170 ms one way.
    const auto consider = [&](const Direction &direction, const std::optional<double> &rise) {
        if (!stream || !rise)
            return;
        // A negative rise is counted as 0 in streamScore(), so a busy line cannot score better
        // than the idle one.
        const auto s = streamScore(stream->document, direction.down, codec, *rise);
        if (!s)
            return;
        row.values.insert(direction.down ? QStringLiteral("mos_down") : QStringLiteral("mos_up"),
            rounded(s->mos, 2));
        // R decides, not the rise: with more loss, the direction with the smaller rise can be the
        // worse one. The comparison is strict, so on a tie upstream stays, as it is tried first.
        if (!worstScore || s->r < worstScore->r) {
            worstScore = s;
            worstIsUp = !direction.down;
        }
    };
    consider(UP, up);
    consider(DOWN, down);
    if (worstScore) {
        // The MOS and the rise in the figure both belong to the direction chosen above, so the
        // rise shown need not be the larger one.
        row.level = levelOfR(worstScore->r);
        row.figure = (worstIsUp ? t("MOS %1 upstream while the line is busy (+%2 ms)")
                                : t("MOS %1 downstream while the line is busy (+%2 ms)"))
                         .arg(t.number(worstScore->mos, 2),
                             t.number(worstIsUp ? up.value_or(0) : down.value_or(0), 0));
    } else {
        // Neither direction could be scored, for want of a stream result or of its figures, so the
        // rise alone decides: 59 ms is Good, 60 ms Warning and 200 ms Bad.
        row.level = worst < LOAD_GOOD_MS
            ? Level::Good
            : (worst < LOAD_ACCEPTABLE_MS ? Level::Warning : Level::Bad);
        row.figure = t("round trip +%1 ms under load").arg(t.number(worst, 0));
    }
    if (row.level != Level::Good) {
        row.advice = t("Turn on smart queue management (SQM, fq_codel or cake) in the router, "
                       "or limit the other devices' traffic.");
    }
    return row;
}

Row natRow(const Document *result, const ReportText &t)
{
    Row row = started(QStringLiteral("nat_binding"), t("NAT binding"));
    if (!result)
        return missing(row, t("no NAT binding result"), t);
    // Has to come before the number is read: a run that failed for a known reason would otherwise
    // be reported as a socket error or as a plain lack of answers.
    if (describeFailure(row, failureOf(result->document),
            {{"no_answer", "NAT binding test got no answer",
                 "The NAT binding test server did not answer on UDP 9989: a firewall or the "
                 "router may block it."},
                {"refused", "NAT binding server refused the test",
                    "UDP 9989 is closed at the NAT binding test server: its service is not "
                    "running, or a firewall rejects the packets."},
                {"unreachable", "NAT binding server could not be reached",
                    "No packet could be sent to the NAT binding test server: no route, or no "
                    "network."},
                {"server_busy", "the NAT binding server was busy",
                    "The NAT binding test server was at its limits and refused the test; a "
                    "later run will measure."}},
            t))
        return row;
    const auto value = numberOf(result->document, "nat_binding_timeout");
    // The number has three readings: missing or negative means the run broke off, 0 means that no
    // request was answered, and above 0 it is the time in seconds. The first two set no level.
    if (!value || *value < 0) {
        row.figure = t("NAT binding test failed");
        row.detail = t("The test ended with a socket error.");
        return row;
    }
    if (*value == 0) {
        row.figure = t("NAT binding test got no answer");
        row.detail = t("Not even the first request was answered.");
        return row;
    }
    const int seconds = int(*value);
    // Rounded down to stay inside the share: 30 s gives 24 and 120 s gives 96. One second would
    // give floor(0.8) = 0, an interval no phone can use, so the result is held at 1 or more.
    const int keepAlive = std::max(1, int(std::floor(seconds * KEEPALIVE_SHARE)));
    row.values.insert(QStringLiteral("timeout_s"), seconds);
    row.values.insert(QStringLiteral("keepalive_s"), keepAlive);
    row.values.insert(QStringLiteral("required_s"), NAT_RFC4787_S);
    // This check has to stay ahead of the next one. The text there says that the 2 minutes were
    // not checked, which would be wrong for a binding that lasted 120 s.
    if (seconds >= NAT_RFC4787_S) {
        row.level = Level::Good;
        row.figure = t("NAT binding kept %1 s").arg(seconds);
        row.detail = t("At least the 2 minutes RFC 4787 asks for.");
        row.values.insert(QStringLiteral("meets_rfc4787"), true);
    } else if (seconds >= NAT_TEST_LONGEST_S) {
        // The binding outlasted the longest wait of the test, so nothing speaks against the
        // router. meets_rfc4787 is null here for "not known", next to true and false in the other
        // two branches.
        row.level = Level::Good;
        row.figure = t("NAT binding kept at least %1 s").arg(seconds);
        row.detail = t("The test waits at most %1 s, so the 2 minutes of RFC 4787 are not "
                       "checked; a keep-alive every %2 s or less keeps the mapping open.")
                         .arg(seconds)
                         .arg(keepAlive);
        row.values.insert(QStringLiteral("meets_rfc4787"), QJsonValue::Null);
    } else {
        // A Warning and not Bad, since a keep-alive can make up for it: a mapping lost after 30 s
        // needs one at least every 24 s.
        row.level = Level::Warning;
        row.figure = t("NAT binding lost after %1 s").arg(seconds);
        row.detail = t("RFC 4787 asks a router to keep a UDP mapping at least 2 minutes; this "
                       "one forgets it after %1 s.")
                         .arg(seconds);
        row.advice = t("The phone needs a keep-alive at least every %1 s (or a longer UDP "
                       "timeout in the router), or it stops receiving calls.")
                         .arg(keepAlive);
        row.values.insert(QStringLiteral("meets_rfc4787"), false);
    }
    return row;
}

// What one transport's run of the SIP ALG test found. The UDP run's keys have no prefix, the
// TCP run's begin with "tcp_"; a document of an older probe has no TCP run.
struct SipTransport
{
    QString name;
    // True for UDP in any case. For TCP it needs a trace in the document: a failure or one of the
    // two message keys.
    bool ran = false;
    bool checked = false; // both messages compared, or the one that came back
    QString failure;
    // Filled in the fixed order INVITE, 200 OK, so that sipAlgRow() can compare the lists of two
    // transports directly.
    QStringList altered;
};

SipTransport sipTransport(const QJsonObject &d, const QString &name, const QString &prefix)
{
    SipTransport transport;
    transport.name = name;
    // Builds the key for this transport: "invite_altered" for UDP, "tcp_invite_altered" for TCP.
    const auto key = [&prefix](const char *suffix) { return prefix + QLatin1String(suffix); };
    transport.failure = d.value(key("failure")).toString();
    // A message that never came back tells nothing about rewriting.
    const bool inviteSeen = !d.value(key("received_invite")).toString().isEmpty();
    const bool okSeen = !d.value(key("received_200OK")).toString().isEmpty();
    // Does not depend on `failure`: in a run that ended as "partial", the one message that did
    // come back can still show a rewrite.
    if (inviteSeen && d.value(key("invite_altered")).toBool())
        transport.altered.append(QStringLiteral("INVITE"));
    if (okSeen && d.value(key("ok_altered")).toBool())
        transport.altered.append(QStringLiteral("200 OK"));
    transport.ran = prefix.isEmpty() || !transport.failure.isEmpty()
        || d.contains(key("received_invite")) || d.contains(key("received_200OK"));
    // One returned message is enough, but any failure word rules the run out, so a run that broke
    // off cannot support a finding of "no SIP ALG".
    transport.checked = transport.failure.isEmpty() && (inviteSeen || okSeen);
    return transport;
}

// Why the TCP run checked nothing, as the end of a sentence.
QString sipTcpReason(const QString &failure, const ReportText &t)
{
    const std::pair<const char *, const char *> reasons[] = {
        {"no_answer", "the SIP test server did not answer over TCP"},
        {"refused", "the SIP test server refused the TCP connection"},
        {"unreachable", "the SIP test server could not be reached over TCP"},
        {"server_busy", "the SIP test server was busy"},
        {"partial", "the server's report of the INVITE did not come back over TCP"},
    };
    // The words are compared exactly, and the matching clause is translated on its own before
    // sipAlgRow() puts it after a colon.
    for (const auto &[word, reason] : reasons) {
        if (failure == QLatin1String(word))
            return t(reason);
    }
    // Covers an empty failure as well as a word the table does not hold.
    return t("neither the INVITE nor the 200 OK came back over TCP");
}

Row sipAlgRow(const Document *result, const ReportText &t)
{
    Row row = started(QStringLiteral("sip_alg"), t("SIP ALG"));
    if (!result)
        return missing(row, t("no SIP ALG result"), t);
    const QJsonObject &d = result->document;
    // The order of the decisions below is the rule of this row. A rewrite on either transport is
    // Bad; failing that, an unchecked UDP run leaves the level open even when TCP was fine; only a
    // UDP run that was checked and unchanged is Good.
    const SipTransport udp = sipTransport(d, QStringLiteral("UDP"), QString());
    const SipTransport tcp = sipTransport(d, QStringLiteral("TCP"), QStringLiteral("tcp_"));
    QStringList checked;
    // Keeps the finding and its reach apart: the stored list tells which transports `present`
    // speaks for, and it is empty when neither run was checked.
    for (const SipTransport *transport : {&udp, &tcp}) {
        if (transport->checked)
            checked.append(transport->name);
    }
    row.values.insert(QStringLiteral("transports"), QJsonArray::fromStringList(checked));
    if (!tcp.failure.isEmpty())
        row.values.insert(QStringLiteral("tcp_failure"), tcp.failure);

    // A rewrite seen on either transport is an ALG, whatever the other one found.
    if (!udp.altered.isEmpty() || !tcp.altered.isEmpty()) {
        QStringList parts;
        // Equal lists cannot be empty here, since at least one of them has an entry. Two lists
        // with INVITE give "INVITE on UDP and TCP"; different lists are named one by one, as in
        // "INVITE and 200 OK on UDP, INVITE on TCP".
        if (udp.altered == tcp.altered) {
            parts.append(t("%1 on %2")
                             .arg(udp.altered.join(t(" and ")),
                                 QStringLiteral("UDP") + t(" and ") + QStringLiteral("TCP")));
        } else {
            for (const SipTransport *transport : {&udp, &tcp}) {
                if (!transport->altered.isEmpty()) {
                    parts.append(
                        t("%1 on %2").arg(transport->altered.join(t(" and ")), transport->name));
                }
            }
        }
        row.level = Level::Bad;
        row.figure = t("SIP ALG rewrites %1").arg(parts.join(QStringLiteral(", ")));
        row.detail = t("The router rewrites SIP messages, which commonly breaks registration and "
                       "gives one-way audio.");
        row.advice = t("Turn off the SIP ALG in the router (often called SIP helper or SIP "
                       "passthrough).");
        row.values.insert(QStringLiteral("present"), true);
        // The two transports keep separate lists in the values, although the figure may merge
        // them. An empty list means no rewrite was seen there, which for a run that was not
        // checked proves nothing.
        row.values.insert(QStringLiteral("altered"), QJsonArray::fromStringList(udp.altered));
        row.values.insert(QStringLiteral("tcp_altered"), QJsonArray::fromStringList(tcp.altered));
        return row;
    }

    // No rewrite was seen, but UDP gives no clear result either. Every path in this block returns
    // without a level and without a `present` value.
    if (!udp.checked) {
        if (describeFailure(row, udp.failure,
                {{"no_answer", "the SIP test server did not answer",
                     "The SIP test server did not answer on UDP 5060: a firewall or the router "
                     "may block SIP (a router's SIP ALG can also swallow the INVITE)."},
                    {"refused", "the SIP test server refused SIP",
                        "UDP 5060 is closed at the SIP test server: its SIP service is not "
                        "running, or a firewall rejects SIP."},
                    {"unreachable", "the SIP test server could not be reached",
                        "No packet could be sent to the SIP test server: no route, or no "
                        "network."},
                    {"server_busy", "the SIP test server was busy",
                        "The SIP test server was at its limits and refused the INVITE; a later "
                        "run will measure."},
                    {"partial", "SIP ALG test incomplete",
                        "The server's report of the INVITE did not come back, so the INVITE "
                        "could not be compared."}},
                t)) {
            // "partial" tells of a report that got lost, not of a blocked port, so advice about
            // UDP 5060 would lead the reader astray.
            if (udp.failure != QLatin1String("partial")) {
                row.advice
                    = t("Check that the firewall and the router let SIP on UDP 5060 through.");
            }
        } else {
            // The run named no failure that the table knows.
            row.figure = t("SIP ALG test got no answer");
            row.detail = t("Neither the INVITE nor the 200 OK came back from the server.");
        }
        // A checked TCP run that gets this far is unchanged, because a rewrite has returned above.
        // It replaces the figure but only adds to the detail, so the reason why UDP failed stays
        // readable. This must follow the code that fills in the detail.
        if (tcp.checked) {
            row.figure = t("no SIP ALG on TCP; UDP not checked");
            row.detail += QLatin1Char(' ') + t("Over TCP, SIP messages pass the router unchanged.");
        }
        return row;
    }

    // UDP alone earns the Good level. What is known about TCP changes only the words from here on.
    row.level = Level::Good;
    row.values.insert(QStringLiteral("present"), false);
    row.values.insert(QStringLiteral("altered"), QJsonArray());
    if (tcp.checked) {
        row.figure = t("no SIP ALG on UDP and TCP");
        row.detail = t("SIP messages pass the router unchanged over UDP and TCP.");
    } else if (tcp.ran) {
        // The run over TCP found nothing, which is no finding of "no ALG" there.
        row.figure = t("no SIP ALG on UDP; TCP not checked");
        row.detail = t("SIP messages pass the router unchanged over UDP. SIP over TCP was not "
                       "checked: %1.")
                         .arg(sipTcpReason(tcp.failure, t));
    } else {
        // The document holds no trace of a TCP run, so there is no reason to give, unlike in the
        // branch before.
        row.figure = t("no SIP ALG on UDP");
        row.detail = t("SIP messages pass the router unchanged over UDP; this run did not check "
                       "SIP over TCP.");
    }
    return row;
}

Row tcpRow(const Document *result, const ReportText &t)
{
    Row row = started(QStringLiteral("tcp"), t("TCP reachability"));
    if (!result)
        return missing(row, t("no TCP connect result"), t);
    const QJsonObject &d = result->document;
    // A port that is missing or not a number reads as 0 and appears as 0 in the texts.
    const QString port = QString::number(d.value(QStringLiteral("port")).toInt());
    const QString destination = d.value(QStringLiteral("destination")).toString();
    const QString status = d.value(QStringLiteral("status")).toString();
    row.values.insert(QStringLiteral("status"), status);
    row.values.insert(QStringLiteral("port"), d.value(QStringLiteral("port")).toInt());
    // Only the exact word counts as reachable. An absent status is an empty string and so ends up
    // as Bad.
    if (status == SUCCESS) {
        row.level = Level::Good;
        row.figure = t("TCP port %1 reachable").arg(port);
        // Both values go into a single arg() call. With two chained calls, a "%2" inside the
        // destination would be taken for a placeholder.
        row.detail = t("%1 accepted a connection on TCP port %2.").arg(destination, port);
    } else {
        row.level = Level::Bad;
        row.figure = t("TCP port %1 not reachable").arg(port);
        const QString failure = failureOf(d);
        if (failure == QLatin1String("refused")) {
            row.detail = t("%1 refused the connection on TCP port %2: nothing listens there, or "
                           "a firewall rejects it.")
                             .arg(destination, port);
        } else if (failure == QLatin1String("no_answer")) {
            row.detail = t("%1 did not answer on TCP port %2: a firewall may drop the connection.")
                             .arg(destination, port);
        } else if (failure == QLatin1String("unreachable")) {
            row.detail = t("%1 could not be reached at all.").arg(destination);
        } else {
            // The fallback for a document with no failure word or with an unknown one: the stored
            // status is quoted in the reader's words, and an empty one becomes "no status".
            row.detail = t("The connection to %1 on TCP port %2 ended with %3.")
                             .arg(destination, port,
                                 status.isEmpty() ? t("no status") : t.quotedOutcome(status));
        }
        // Unlike describeFailure(), this stores words the branches above do not know as well.
        if (!failure.isEmpty())
            row.values.insert(QStringLiteral("failure"), failure);
        row.advice = t("Check that the firewall lets outgoing TCP to that port through.");
    }
    return row;
}

Row dnsRow(const Document *result, const ReportText &t)
{
    Row row = started(QStringLiteral("dns"), t("DNS"));
    if (!result)
        return missing(row, t("no DNS result"), t);
    const QJsonObject &d = result->document;
    // Describes one lookup by its record type and its two document keys, so that the loop below
    // treats A and SRV alike.
    struct Lookup
    {
        const char *kind;
        const char *nameKey;
        const char *statusKey;
    };
    // The order decides which failure the row reports: A comes before SRV.
    const Lookup lookups[] = {
        {"A", "a_lookup_name", "a_lookup_status"}, {"SRV", "srv_lookup_name", "srv_lookup_status"}};
    QStringList answered;
    for (const Lookup &lookup : lookups) {
        // A lookup without a status key was not part of the run and counts neither as a success
        // nor as a failure.
        if (!d.contains(QLatin1String(lookup.statusKey)))
            continue;
        const QString name = d.value(QLatin1String(lookup.nameKey)).toString();
        const QString status = d.value(QLatin1String(lookup.statusKey)).toString();
        row.values.insert(QLatin1String(lookup.statusKey), status);
        // The first failure writes the row and a later one leaves it alone, though its status
        // still goes into the values. If both A and SRV fail, the row speaks of A.
        if (status != SUCCESS && row.level != Level::Bad) {
            row.level = Level::Bad;
            row.figure = t("DNS lookup of %1 failed").arg(name);
            row.detail = t("The %1 lookup of %2 ended with %3.")
                             .arg(QLatin1String(lookup.kind), name, t.quotedOutcome(status));
            row.advice = t("Check the DNS servers the router hands out.");
        }
        // Collects failed lookups too, so an empty list means that the result held none. The text
        // that lists the names is used only when no lookup failed.
        answered.append(QStringLiteral("%1 %2").arg(QLatin1String(lookup.kind), name));
    }
    // Overrides what the loop wrote, since a failed lookup follows from having no nameserver at
    // all and the broader cause is the more useful one. It also applies when the document holds no
    // lookup.
    if (failureOf(d) == QLatin1String("no_answer")) {
        row.level = Level::Bad;
        row.figure = t("no nameserver answered");
        row.detail = t("None of the nameservers answered within the time limit.");
        row.advice = t("Check the DNS servers the router hands out.");
        row.values.insert(QStringLiteral("failure"), failureOf(d));
    } else if (answered.isEmpty()) {
        row.figure = t("DNS test learnt nothing");
        row.detail = t("The result holds no lookup.");
    } else if (row.level != Level::Bad) {
        row.level = Level::Good;
        row.figure = t("DNS answers");
        row.detail = t("Answered: %1.").arg(answered.join(QStringLiteral(", ")));
    }
    return row;
}

bool ceilingReached(const QJsonObject &bandwidth, const char *key)
{
    // A missing flag reads as false, so a document without it is treated as a plain measurement of
    // the line.
    return bandwidth.value(QLatin1String(key)).toBool();
}

// A phase's rate in words: what it measured, or, where it reached the test's own ceiling, that
// ceiling as the least the line carries.
QString rateText(const QJsonObject &bandwidth, double mbits, bool ceiling, const ReportText &t)
{
    if (!ceiling)
        return QStringLiteral("%1 Mbit/s").arg(t.number(mbits, 2));
    // A run that measured 9.87 with a nominal rate of 10 reads "at least 10 Mbit/s". If the
    // nominal rate is absent or not above 0, the measured rate stands in.
    const auto nominal = numberOf(bandwidth, "nominal_rate");
    return t("at least %1 Mbit/s: the test's ceiling")
        .arg(t.number(nominal && *nominal > 0 ? *nominal : mbits, 2));
}

Row capacityRow(const Document *result, const Codec &codec, const ReportText &t)
{
    Row row = started(QStringLiteral("capacity"), t("Calls the line carries"));
    if (!result)
        return missing(row, t("no bandwidth result"), t);
    // A run of some phases still measured those; the rows below say what it lacks.
    if (describeFailure(row, failureOf(result->document),
            {{"no_answer", "the bandwidth server did not answer",
                 "The bandwidth test server did not answer on TCP 5970: a firewall may drop "
                 "the connection."},
                {"refused", "the bandwidth server refused the connection",
                    "TCP 5970 is closed at the bandwidth test server: its service is not "
                    "running, or a firewall rejects the port."},
                {"unreachable", "the bandwidth server could not be reached",
                    "No connection could be made to the bandwidth test server: no route, or no "
                    "network."},
                {"server_busy", "the bandwidth server was busy",
                    "The bandwidth test server was at its limits and refused the test; a later "
                    "run will measure."}},
            t))
        return row;
    // Each phase is judged by the direction it loads: the upload phase by its upstream average,
    // the download phase by its downstream average.
    const auto up = numberOf(result->document, "up_upstream_bandwidth_avg");
    const auto down = numberOf(result->document, "down_downstream_bandwidth_avg");
    // A phase that moved no data did not connect: no line carries nothing at all.
    const bool upMeasured = up && *up > 0;
    const bool downMeasured = down && *down > 0;
    if (!upMeasured && !downMeasured) {
        row.figure = t("bandwidth test made no connection");
        row.detail = t("The last bandwidth run measured nothing in either direction.");
        return row;
    }
    // A call needs both directions, so one figure alone gives no number of calls and no level.
    if (!upMeasured || !downMeasured) {
        row.figure = upMeasured ? t("bandwidth downstream not measured")
                                : t("bandwidth upstream not measured");
        row.detail = failureOf(result->document) == QLatin1String("partial")
            ? t("The last bandwidth run ended before this phase ran.")
            : t("One phase of the last bandwidth run moved no data.");
        return row;
    }
    // The small epsilon keeps a line of exactly N calls' worth from rounding down to N - 1.
    const auto calls = [&codec](const std::optional<double> &mbits) {
        // With 10 Mbit/s and 80 kbit/s per call, a third of 10000 is 3333, and 3333 / 80 = 41.7
        // gives 41 calls. With 0.24 Mbit/s a third is 80 kbit/s, exactly one call, which is the
        // kind of case the epsilon is for.
        return int(
            std::floor(mbits.value_or(0.0) * 1000.0 * VOICE_SHARE / codec.kbitPerSecond + 1e-9));
    };
    const int callsUp = calls(up);
    const int callsDown = calls(down);
    row.values.insert(QStringLiteral("calls_up"), callsUp);
    row.values.insert(QStringLiteral("calls_down"), callsDown);
    row.values.insert(QStringLiteral("upstream_mbit_s"), rounded(up.value_or(0.0), 3));
    row.values.insert(QStringLiteral("downstream_mbit_s"), rounded(down.value_or(0.0), 3));
    row.values.insert(QStringLiteral("codec_kbit_s"), codec.kbitPerSecond);
    // Both directions carry voice at the same time, so the narrower one sets the number.
    const int fewest = std::min(callsUp, callsDown);
    row.values.insert(QStringLiteral("calls"), fewest);
    // A phase that reached the rate it asked for measured the test, not the line: its figure is
    // only a lower bound.
    const bool upCeiling = ceilingReached(result->document, "upload_ceiling_reached");
    const bool downCeiling = ceilingReached(result->document, "download_ceiling_reached");
    row.values.insert(QStringLiteral("upstream_ceiling_reached"), upCeiling);
    row.values.insert(QStringLiteral("downstream_ceiling_reached"), downCeiling);
    // Only the direction that sets the number matters. With 41 calls up at the ceiling and 20 down
    // below it, 20 is a real limit and not "at least 20". With equal numbers both must be at the
    // ceiling, because one measured direction is enough to fix the result.
    const bool atLeast = callsUp == callsDown ? upCeiling && downCeiling
                                              : (callsUp < callsDown ? upCeiling : downCeiling);
    row.values.insert(QStringLiteral("calls_at_least"), atLeast);
    // Both rates can be dereferenced here, since the checks above have returned for a missing one.
    row.detail = t("Upstream %1, downstream %2; %3 takes %4 kbit/s each way, and voice should "
                   "stay under a third of the line.")
                     .arg(rateText(result->document, *up, upCeiling, t),
                         rateText(result->document, *down, downCeiling, t), t(codec.name),
                         t.number(codec.kbitPerSecond, 0));
    // With 0.2 Mbit/s and 80 kbit/s per call, 66.7 / 80 = 0.83 rounds down to 0. A line can
    // therefore be Bad although a single call would still get through, because voice is granted
    // only a third of it.
    if (fewest == 0) {
        row.level = Level::Bad;
        // If neither direction has room for a call, upstream is the one named.
        row.figure = callsUp == 0 ? t("no call fits upstream") : t("no call fits downstream");
        row.advice = t("The line is too slow for calls with this codec: choose a codec with a "
                       "lower bit rate or a faster line.");
    } else {
        row.level = Level::Good;
        if (atLeast)
            row.figure = t("the line carries at least %1 calls at a time").arg(fewest);
        else if (fewest == 1)
            row.figure = t("the line carries 1 call at a time");
        else
            row.figure = t("the line carries %1 calls at a time").arg(fewest);
    }
    // A fixed English short form such as "41 up, 20 down" for whoever reads the values; the figure
    // above is the translated text.
    row.values.insert(
        QStringLiteral("summary"), QStringLiteral("%1 up, %2 down").arg(callsUp).arg(callsDown));
    return row;
}

// ITU-T G.107 (06/2015) §7.3: the talker echo impairment Idte for an echo path of T ms.
double talkerEchoImpairment(double t)
{
    // With the defaults this is -1.5 * (-61.18 - 2) = 94.77, whatever the delay.
    const double roe = -1.5 * (G107_NO - G107_RLR);
    // The longer the echo path, the lower the value and the more the echo disturbs. At 60 ms the
    // logarithm is that of 7 / 1.4 = 5, which takes off 27.96 and leaves 37.04. The sidetone term
    // is practically 0 with the default STMR.
    const double terv = G107_TELR - 40.0 * std::log10((1.0 + t / 10.0) / (1.0 + t / 150.0))
        + 6.0 * std::exp(-0.3 * G107_STMR * G107_STMR);
    // For 60 ms this gives 80 + 2.5 * 23.04 = 137.6.
    const double re = 80.0 + 2.5 * (terv - 14.0);
    // The root makes a smooth bend instead of a kink: the result stays small while `re` is well
    // above `roe` and grows steadily once it is below. At 60 ms it is about 1.22. The last factor
    // brings it to exactly 0 at no delay.
    return ((roe - re) / 2.0 + std::sqrt((roe - re) * (roe - re) / 4.0 + 100.0) - 1.0)
        * (1.0 - std::exp(-t));
}

// ITU-T G.107 (06/2015) §7.3: the listener echo impairment Idle for a round trip of Tr ms.
double listenerEchoImpairment(double tr)
{
    // Comes to 94.77 as well, here from the send loudness and the noise.
    const double ro = 15.0 - 1.5 * (G107_SLR + G107_NO);
    // The added 1 keeps the power finite at a round trip of 0, where `rle` is 1228.5. It falls as
    // the round trip grows, to about 370 at 120 ms.
    const double rle = 10.5 * (G107_WEPL + 7.0) * std::pow(tr + 1.0, -0.25);
    // About 0.15 at 0 ms and 0.61 at 120 ms. Since it is not 0 without any delay, score() has to
    // subtract the value at 0.
    return (ro - rle) / 2.0 + std::sqrt((ro - rle) * (ro - rle) / 4.0 + 169.0);
}

// ITU-T G.107 (06/2015) §7.3: the impairment Idd of a long absolute delay of Ta ms.
double absoluteDelayImpairment(double ta)
{
    // Below the limit the logarithm would be negative, and the even powers would turn that into an
    // impairment for short delays.
    if (ta <= 100.0)
        return 0.0;
    // Counts doublings beyond 100 ms: 200 ms gives 1 and an impairment of about 3, 400 ms gives 2
    // and about 24.
    const double x = std::log2(ta / 100.0);
    return 25.0
        * (std::pow(1.0 + std::pow(x, 6.0), 1.0 / 6.0)
            - 3.0 * std::pow(1.0 + std::pow(x / 3.0, 6.0), 1.0 / 6.0) + 2.0);
}

// Id with the echo paths of the defaults: the talker's echo comes back after one mouth-to-ear
// delay, the listener's after two.
double delayImpairmentAt(double ta)
{
    // Takes the mouth-to-ear delay, not the network's one-way delay. At 60 ms the sum is 1.22 +
    // 0.61 + 0 = 1.83.
    return talkerEchoImpairment(ta) + listenerEchoImpairment(2.0 * ta)
        + absoluteDelayImpairment(ta);
}

} // namespace

const QVector<Codec> &codecs()
{
    // ITU-T G.113 Appendix I; bit rates for 20 ms frames with 40 bytes of IPv4/UDP/RTP headers.
    static const QVector<Codec> table = {
        {"g711", "G.711 with packet-loss concealment", 0.0, 25.1, 0.0, 80.0},
        {"g711-noplc", "G.711 without concealment", 0.0, 4.3, 0.0, 80.0},
        {"g729a", "G.729A with VAD", 11.0, 19.0, 5.0, 24.0},
    };
    // The table is built once and handed out as const, so pointers to its entries, such as those
    // from codec(), stay good. The bit rates follow from the packet size: 160 bytes of G.711 plus
    // 40 make 200 bytes every 20 ms, or 80 kbit/s; 20 bytes of G.729 plus 40 make 24 kbit/s.
    return table;
}

const Codec *codec(const QString &id)
{
    // No id means the first entry, so the order of the table sets the default codec.
    if (id.isEmpty())
        return &codecs().first();
    for (const Codec &candidate : codecs()) {
        if (id.compare(QLatin1String(candidate.id), Qt::CaseInsensitive) == 0)
            return &candidate;
    }
    // An unknown id is not replaced by the default; the caller has to check for null before it
    // uses the result.
    return nullptr;
}

double mosFromR(double r)
{
    // ITU-T G.107 Annex B.
    if (r < 0)
        return 1.0;
    if (r > 100)
        return 4.5;
    // Meets the fixed values at both ends: R 0 gives 1.0 and R 100 gives 4.5. In between, R 80
    // gives 1 + 2.8 + 0.224 = 4.02 and R 60 gives 3.1.
    return 1.0 + 0.035 * r + r * (r - 60.0) * (100.0 - r) * 7e-6;
}

Score score(double oneWayDelayMs, double jitterMs, double lossRatio, const Codec &codec)
{
    // An example with the first codec, 20 ms one way, 5 ms of jitter and a loss ratio of 0.01: the
    // buffer is max(10, 20) = 20 ms, mouth to ear 20 + 20 + 20 + 0 = 60 ms, the delay impairment
    // 1.83 - 0.15 = 1.68 and the loss impairment 95 / 26.1 = 3.64. R is 93.2 - 1.68 - 3.64 = 87.9
    // and the MOS about 4.28.
    Score s;
    s.jitterBufferMs = std::max(JITTER_BUFFER_FACTOR * jitterMs, PACKET_INTERVAL_MS);
    s.mouthToEarMs = oneWayDelayMs + s.jitterBufferMs + PACKET_INTERVAL_MS + codec.lookAheadMs;
    // The default base rating already subtracts Id(0), the listener echo of no delay at all.
    static const double idAtZero = delayImpairmentAt(0.0);
    // Leaving out the subtraction would count that part twice and lower each R by about 0.15.
    s.delayImpairment = delayImpairmentAt(s.mouthToEarMs) - idAtZero;
    // ITU-T G.107 §7.4, random loss (BurstR = 1).
    s.lossPercent = std::clamp(lossRatio, 0.0, 1.0) * 100.0;
    // Starts at the codec's own impairment without loss and approaches 95 as loss grows. G.729A at
    // 1 % loss gives 11 + 84 / 20 = 15.2. The divisor cannot be 0, since each codec in the table
    // has a positive bpl.
    s.lossImpairment = codec.ie + (95.0 - codec.ie) * s.lossPercent / (s.lossPercent + codec.bpl);
    // Not limited to 0 to 100: heavy loss and long delay can push R below 0, which mosFromR()
    // handles and category() calls "not recommended".
    s.r = R_BASE - s.delayImpairment - s.lossImpairment;
    s.mos = mosFromR(s.r);
    return s;
}

std::optional<Jitter> streamJitter(const QJsonObject &stream, bool downstream)
{
    // A document with either new key is a newer probe's: a direction without its own RFC 3550
    // figure has no jitter then, rather than the other statistic.
    const bool rfc3550 = stream.contains(QLatin1String("downstream_jitter_rfc3550"))
        || stream.contains(QLatin1String("upstream_jitter_rfc3550"));
    // The document as a whole decides which family of keys is read, and the direction then picks
    // one of the two, so the two directions of one document come from the same generation of keys.
    const char *key = rfc3550
        ? (downstream ? "downstream_jitter_rfc3550" : "upstream_jitter_rfc3550")
        : (downstream ? DOWN.jitterKey : UP.jitterKey);
    const auto ms = numberOf(stream, key);
    if (!ms)
        return std::nullopt;
    // The older upstream figure is the server's RFC 3550 jitter already.
    return Jitter {*ms, rfc3550 || !downstream};
}

std::optional<Score> streamScore(
    const QJsonObject &stream, bool downstream, const Codec &codec, double addedDelayMs)
{
    // Gives no score when the direction lacks its round trip, jitter or loss, just as the call row
    // does, so the load row cannot show a MOS for a direction that has none when idle.
    const auto input = streamDirection(stream, downstream ? DOWN : UP);
    if (!input)
        return std::nullopt;
    return score(
        input->oneWayMs + std::max(0.0, addedDelayMs), input->jitter.ms, input->lossRatio, codec);
}

QString category(double r)
{
    // ITU-T G.109.
    if (r >= 90)
        return QStringLiteral("best");
    // The tests run from the top down, so each needs only its lower limit. The limits 80 and 60
    // are also those of levelOfR(): "best" and "high" are Good, "medium" and "low" are Warning,
    // the rest is Bad.
    if (r >= 80)
        return QStringLiteral("high");
    if (r >= 70)
        return QStringLiteral("medium");
    if (r >= 60)
        return QStringLiteral("low");
    if (r >= 50)
        return QStringLiteral("poor");
    return QStringLiteral("not recommended");
}

Result evaluate(const QVector<Document> &latest, const Codec &codec, const ReportText &t)
{
    Result result;
    // Keeps the address, not a copy, so the codec must outlive the result; toJson() still reads
    // it. An entry of codecs() fulfils this.
    result.codec = &codec;
    const Document *stream = find(latest, Catalogue::TST_UDPSTREAM);
    // The order of the rows is part of the verdict. Among rows of the same level the first one
    // decides the overall text, so the call rows come before the causes listed after them.
    result.rows.append(callRow(stream, DOWN, codec, t));
    result.rows.append(callRow(stream, UP, codec, t));
    if (auto loaded = loadedLatencyRow(latest, stream, codec, t))
        result.rows.append(*loaded);
    result.rows.append(natRow(find(latest, Catalogue::TST_NATBINDINGTIMEOUT), t));
    result.rows.append(sipAlgRow(find(latest, Catalogue::TST_SIPALG), t));
    result.rows.append(tcpRow(find(latest, Catalogue::TST_TCP), t));
    result.rows.append(dnsRow(find(latest, Catalogue::TST_DNS), t));
    result.rows.append(capacityRow(find(latest, Catalogue::TST_BANDWIDTH), codec, t));

    // Returns a pointer into result.rows. No row may be appended after this point, as that could
    // move the rows and leave the pointers dangling.
    const auto first = [&result](auto predicate) -> const Row * {
        const auto found = std::find_if(result.rows.cbegin(), result.rows.cend(), predicate);
        return found == result.rows.cend() ? nullptr : &*found;
    };
    const auto ofLevel
        = [](Level level) { return [level](const Row &row) { return row.level == level; }; };
    // Without a call score nothing can say the line is ready, whatever else looks good.
    const Row *bad = first(ofLevel(Level::Bad));
    // Picks out a call row without a score. Unknown rows of other tests do not stop the verdict;
    // they are only listed at the end of a good one.
    const Row *unscored = first([](const Row &row) {
        return (row.key == QLatin1String("call_down") || row.key == QLatin1String("call_up"))
            && row.level == Level::Unknown;
    });
    const Row *warning = first(ofLevel(Level::Warning));
    // Certain trouble comes first, then the lack of a call score, then a Warning. A line with a
    // failed TCP test and no stream result is therefore "Not ready", while one with a short NAT
    // binding and no stream result is "Cannot tell yet".
    if (bad) {
        result.level = Level::Bad;
        result.decidedBy = bad->key;
        result.overall = t("Not ready: %1").arg(bad->figure);
    } else if (unscored) {
        result.level = Level::Unknown;
        result.decidedBy = unscored->key;
        result.overall = t("Cannot tell yet: %1").arg(unscored->figure);
    } else if (warning) {
        result.level = Level::Warning;
        result.decidedBy = warning->key;
        result.overall = t("Calls may break up: %1").arg(warning->figure);
    } else {
        result.level = Level::Good;
        // decidedBy stays empty here, as no single row decides a good verdict; toJson() writes it
        // as null.
        result.overall = t("Ready for calls");
        // Names what the good verdict does not cover, for example "Ready for calls; still unknown:
        // DNS".
        QStringList unknown;
        for (const Row &row : result.rows) {
            if (row.level == Level::Unknown)
                unknown.append(row.title);
        }
        if (!unknown.isEmpty())
            result.overall += t("; still unknown: %1").arg(unknown.join(QStringLiteral(", ")));
    }
    return result;
}

QString levelName(Level level)
{
    // These words go into the JSON and are not translated. The switch has no default case, so a
    // compiler that checks enum switches can point out a Level added later.
    switch (level) {
    case Level::Good:
        return QStringLiteral("good");
    case Level::Warning:
        return QStringLiteral("warning");
    case Level::Bad:
        return QStringLiteral("bad");
    case Level::Unknown:
        break;
    }
    return QStringLiteral("unknown");
}

QJsonObject toJson(const Result &result)
{
    QJsonArray rows;
    for (const Row &row : result.rows) {
        QJsonObject item {{QStringLiteral("key"), row.key},
            {QStringLiteral("level"), levelName(row.level)}, {QStringLiteral("title"), row.title},
            {QStringLiteral("figure"), row.figure}, {QStringLiteral("detail"), row.detail}};
        // Advice and values are left out when empty, so a reader of the JSON must be ready for
        // either key to be absent. The other five keys are there for each row.
        if (!row.advice.isEmpty())
            item.insert(QStringLiteral("advice"), row.advice);
        if (!row.values.isEmpty())
            item.insert(QStringLiteral("values"), row.values);
        rows.append(item);
    }
    QJsonObject json {{QStringLiteral("level"), levelName(result.level)},
        {QStringLiteral("overall"), result.overall},
        {QStringLiteral("decidedBy"),
            result.decidedBy.isEmpty() ? QJsonValue(QJsonValue::Null) : result.decidedBy},
        {QStringLiteral("rows"), rows}};
    // The result holds only a pointer, which may be null in one that did not come from evaluate().
    // The name is written in English here, while the row texts carry its translation.
    if (result.codec) {
        json.insert(QStringLiteral("codec"),
            QJsonObject {{QStringLiteral("id"), QLatin1String(result.codec->id)},
                {QStringLiteral("name"), QLatin1String(result.codec->name)},
                {QStringLiteral("kbitPerSecond"), result.codec->kbitPerSecond}});
    }
    return json;
}

} // namespace Verdict
