#pragma once

#include "reporttext.h"

#include <QString>
#include <QStringList>
#include <QTimeZone>
#include <QVector>

#include <optional>

// Small charts as inline SVG, drawn by the server so the report page needs no script and prints
// as it shows: lines tell their series apart by dash pattern as well as by colour.
namespace HistoryChart {

struct Point
{
    qint64 timeMs;
    double value;
};

struct Series
{
    QString name;
    QVector<Point> points; // oldest first
};

// A fixed value axis, for a measure with a scale of its own (MOS: 0 to 5 in five steps).
struct Scale
{
    double top;
    int steps;
};

// From this run on the runs measured against another destination: the lines break there and a
// mark names the new one.
struct Change
{
    qint64 timeMs;
    QString label;
};

// Values over time on one axis from 0; at most three series, dates in the given zone. Without a
// scale the axis fits the values.
QString lines(const QString &title, const QString &unit, const QVector<Series> &series,
    const ReportText &text, const QTimeZone &zone, const QVector<Change> &changes = {},
    std::optional<Scale> scale = std::nullopt);

// One bar per label (e.g. the hops of a trace); a missing value is drawn as an empty slot.
QString bars(const QString &title, const QString &unit, const QStringList &labels,
    const QVector<std::optional<double>> &values, const ReportText &text);

} // namespace HistoryChart
