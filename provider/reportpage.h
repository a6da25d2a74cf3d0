#pragma once

#include "reporttext.h"
#include "providerstore.h"
#include "verdict.h"

#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVector>

#include <optional>

// The pre-qualification report: a self-contained HTML page (inline style, no outside resources)
// with the verdict on a probe's line, its latest result of every test type and the history of
// the runs the store keeps.
namespace ReportPage {

// How many runs of each type the history charts show at most.
constexpr int HISTORY_RUNS = 50;
// The result types whose runs the history charts show (Context::history).
QStringList historyTypes();

struct Figure
{
    enum class Tone { Neutral, Good, Warning, Bad };
    QString label;
    QString value;
    Tone tone = Tone::Neutral;
};

struct Context
{
    QString language; // "en" or "de"
    QString probe; // a valid system code
    QString reportId; // as the link named it; may be empty
    std::optional<PrequalReport> report; // the report of that id, when it belongs to the probe
    std::optional<ProbeRecord> probeRecord;
    QVector<StoredResult> latest;
    QMap<QString, QVector<StoredResult>> history; // per result type, oldest first
    const Verdict::Codec *codec = nullptr; // nullptr: the default codec
    QTimeZone timeZone = QTimeZone::utc(); // the operator's; every time on the page is in it
};

// The store's results as the verdict reads them.
QVector<Verdict::Document> verdictInput(const QVector<StoredResult> &results);

// The figures that sum up one result document of the given result type.
QVector<Figure> keyFigures(
    const QString &type, const QJsonObject &document, const ReportText &text = ReportText());

QString render(const Context &context);

// The probe opens the page with the system code and report id in the fragment, which browsers
// never send; this page moves them into the query so that the server can answer for them.
QString renderLauncher(const QString &language);

QString renderProblem(const QString &language, const QString &message);

} // namespace ReportPage
