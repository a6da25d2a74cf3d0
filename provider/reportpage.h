#pragma once

#include "providerstore.h"

#include <QJsonObject>
#include <QString>
#include <QVector>

#include <optional>

// The pre-qualification report: a self-contained HTML page (inline style, no outside resources)
// with a probe's latest result of every test type.
namespace ReportPage {

struct Figure
{
    enum class Tone { Neutral, Good, Warning, Bad };
    QString label;
    QString value;
    Tone tone = Tone::Neutral;
};

struct Context
{
    QString language;
    QString probe; // a valid system code
    QString reportId; // as the link named it; may be empty
    std::optional<PrequalReport> report; // the report of that id, when it belongs to the probe
    std::optional<ProbeRecord> probeRecord;
    QVector<StoredResult> latest;
};

// The figures that sum up one result document of the given result type.
QVector<Figure> keyFigures(const QString &type, const QJsonObject &document);

QString render(const Context &context);

// The probe opens the page with the system code and report id in the fragment, which browsers
// never send; this page moves them into the query so that the server can answer for them.
QString renderLauncher(const QString &language);

QString renderProblem(const QString &language, const QString &message);

} // namespace ReportPage
