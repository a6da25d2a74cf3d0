/*
 * Builds a line chart or a bar chart as one SVG string, appended piece by piece. Both drawing
 * functions scan the values for the highest, settle the top of the value axis, and then append the
 * title, the grid, the legend and the data. SVG paints in document order, so what is appended
 * later lies on top. Coordinates are viewBox units with y growing downwards, and they derive from
 * the shared margin constants, which is how the helpers and both functions agree on where the plot
 * lies. No state outlives a call.
 */
#include "historychart.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>
#include <limits>

namespace HistoryChart {

namespace {

constexpr double WIDTH = 600;
// Room for the letters of a narrow screen too, which reportpage.css makes larger.
constexpr double HEIGHT = 220;
// The margins leave a plot of 516 by 134 units, from y 50 at the top of the axis to y 184 at its
// zero line. The left one holds the value labels, the top one the legend, the bottom one the dates
// or bar labels.
constexpr double LEFT = 70;
constexpr double RIGHT = 14;
constexpr double TOP = 50;
constexpr double BOTTOM = 36;
constexpr double LEGEND_BASELINE = 26;
constexpr int GRID_LINES = 4;

struct Style
{
    const char *colour;
    const char *dash; // empty: solid
    const char *marker; // "circle" or "square"
};

// The position is the series' index, both in the legend and on the plot. The table's length is
// repeated as a plain 3 in legend() and lines(), so a further style needs those changed too.
const Style STYLES[] = {
    {"#13324f", "", "circle"},
    {"#b3261e", "6 4", "square"},
    {"#17753a", "2 3", "circle"},
};

// Fixed notation with one decimal: QString::number ignores the locale, so a coordinate gets a
// point, never a comma or an exponent.
QString num(double value)
{
    return QString::number(value, 'f', 1);
}

// 1, 2, 4 or 8 times a power of ten, at least the value: with four grid lines every label is a
// number people read at a glance.
double niceCeiling(double value)
{
    // Also keeps the axis from having a height of 0, by which the callers divide.
    if (value <= 0)
        return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 4.0, 8.0, 10.0}) {
        if (step * magnitude >= value)
            return step * magnitude;
    }
    return 10 * magnitude;
}

// Below the plot: room for labels wrapped onto more lines.
QString open(const QString &title, double extraHeight = 0)
{
    // The arg() call with several strings replaces all places in one pass, so a "%1" inside a
    // title is not taken for a place of its own. The extra height enlarges the viewBox downwards
    // only; the plot stays where it is.
    return QStringLiteral("<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" "
                          "viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">"
                          "<title>%3</title>")
        .arg(num(WIDTH), num(HEIGHT + extraHeight), title.toHtmlEscaped());
}

QString text(double x, double y, const QString &content, const char *anchor = "start",
    const char *extra = "")
{
    // Content is escaped, but extra goes into the tag as it stands: it must be complete attributes
    // with a leading space, and not text from outside.
    return QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\"%4>%5</text>")
        .arg(num(x), num(y), QLatin1String(anchor), QLatin1String(extra), content.toHtmlEscaped());
}

// Horizontal grid with labels from 0 to top.
QString grid(double top, const ReportText &t, int steps = GRID_LINES)
{
    QString svg;
    const double plotHeight = HEIGHT - TOP - BOTTOM;
    for (int i = 0; i <= steps; ++i) {
        const double value = top * i / steps;
        const double y = HEIGHT - BOTTOM - plotHeight * i / steps;
        svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" class=\"grid\"/>")
                   .arg(num(LEFT), num(y), num(WIDTH - RIGHT));
        svg += text(LEFT - 6, y + 5, t.number(value, value < 10 ? 2 : 0), "end");
    }
    return svg;
}

// Letters of the larger size reportpage.css gives a narrow screen are about this wide.
constexpr double LETTER_WIDTH = 15;

// The unit, then the series' names.
QString legend(const QString &unit, const QStringList &names)
{
    QString svg = text(4, LEGEND_BASELINE, unit);
    // Starts at the plot's left edge unless the unit reaches further: "ms" ends at 34 and leaves
    // the start at 70, while five letters push it to 91.
    double x = std::max(LEFT, 4 + unit.size() * LETTER_WIDTH + 12);
    for (int i = 0; i < names.size(); ++i) {
        const Style &style = STYLES[i % 3];
        svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"%4\" "
                              "stroke-width=\"2.5\" stroke-dasharray=\"%5\"/>")
                   .arg(num(x), num(LEGEND_BASELINE - 6), num(x + 24), QLatin1String(style.colour),
                       QLatin1String(style.dash));
        svg += text(x + 30, LEGEND_BASELINE, names.at(i));
        // The 48 units are the 24 of the line sample, 6 up to the name and 18 of gap after it. A
        // three-letter name starting at 70 puts the next entry at 163.
        x += 48 + names.at(i).size() * LETTER_WIDTH;
    }
    return svg;
}

// A line of the larger letters below another.
constexpr double LINE_HEIGHT = 26;
// A bar's label gets at most this share of its slot, so that neighbours keep a gap.
constexpr double LABEL_SHARE = 0.92;
// Letters are made no smaller than this share of the chart's to fit a slot.
constexpr double SMALLEST_LETTERS = 0.5;

// A bar's label as it fits its slot: broken into lines at spaces, and its letters made smaller
// where a word is still wider than the slot.
struct BarLabel
{
    QStringList lines;
    double scale = 1;
};

// Wraps first, at the full letter size, and only then looks for lines that are still too wide;
// these can only be single words. The smallest scale found holds for the whole label, so its lines
// keep one size. An empty label gives no lines.
BarLabel fitted(const QString &label, double width)
{
    BarLabel fit;
    const auto widthOf = [](const QString &line) { return line.size() * LETTER_WIDTH; };
    for (const QString &word : label.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!fit.lines.isEmpty() && widthOf(fit.lines.last() + QLatin1Char(' ') + word) <= width)
            fit.lines.last() += QLatin1Char(' ') + word;
        else
            fit.lines.append(word);
    }
    for (const QString &line : fit.lines) {
        // With eight bars a label has 516 / 8 * 0.92 = 59.3 units. A word of four letters takes 60
        // and is scaled to 0.99; one of ten takes 150, would need 0.40 and stops at 0.5, so it may
        // still run past its slot.
        if (widthOf(line) > width)
            fit.scale = std::min(fit.scale, std::max(SMALLEST_LETTERS, width / widthOf(line)));
    }
    return fit;
}

// Both shapes are centred on the point and 9 units across, hence the half side taken off the
// square's corner.
QString marker(const Style &style, double x, double y)
{
    if (QLatin1String(style.marker) == QLatin1String("square")) {
        return QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"9\" height=\"9\" fill=\"%3\"/>")
            .arg(num(x - 4.5), num(y - 4.5), QLatin1String(style.colour));
    }
    return QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"4.5\" fill=\"%3\"/>")
        .arg(num(x), num(y), QLatin1String(style.colour));
}

QString dateText(qint64 ms, const QTimeZone &zone)
{
    return QDateTime::fromMSecsSinceEpoch(ms, zone).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

QString lines(const QString &title, const QString &unit, const QVector<Series> &series,
    const ReportText &t, const QTimeZone &zone, const QVector<Change> &changes,
    std::optional<Scale> scale)
{
    // Start values the wrong way round: they stay so when no series has a point, which the test
    // for an empty chart below relies on.
    qint64 first = std::numeric_limits<qint64>::max();
    qint64 last = std::numeric_limits<qint64>::min();
    double highest = 0;
    QStringList names;
    QVector<qint64> times;
    for (const Series &s : series) {
        names.append(s.name);
        for (const Point &p : s.points) {
            first = std::min(first, p.timeMs);
            last = std::max(last, p.timeMs);
            highest = std::max(highest, p.value);
            times.append(p.timeMs);
        }
    }
    QString svg = open(title);
    if (first > last) {
        svg += text(WIDTH / 2, HEIGHT / 2, t("no run measured this"), "middle");
        return svg + QStringLiteral("</svg>");
    }
    // The highest value starts from 0, so niceCeiling gives a positive top even if all values are
    // 0 or negative. A given scale is used as it is and must have a top above 0.
    const double top = scale ? scale->top : niceCeiling(highest);
    const double plotWidth = WIDTH - LEFT - RIGHT;
    const double plotHeight = HEIGHT - TOP - BOTTOM;
    const int drawn = std::min(int(series.size()), 3);
    const auto xOf = [&](qint64 ms, int seriesIndex) {
        // A single run sits in the middle rather than on the axis, each series' marker beside
        // the others' so that equal values do not hide one another.
        if (last == first)
            return LEFT + plotWidth / 2 + 14.0 * (seriesIndex - (drawn - 1) / 2.0);
        return LEFT + plotWidth * double(ms - first) / double(last - first);
    };
    // Negative values are drawn on the zero line rather than below the plot.
    const auto yOf
        = [&](double value) { return HEIGHT - BOTTOM - plotHeight * std::max(0.0, value) / top; };
    svg += grid(top, t, scale ? scale->steps : GRID_LINES);
    svg += legend(unit, names);
    std::sort(times.begin(), times.end());
    for (const Change &change : changes) {
        // The first run at or after the change; the one before it is strictly earlier. So when
        // both exist, first and last differ and xOf ignores the series index passed below. A
        // change with no run before it, or none from it on, separates nothing and gets no mark.
        const auto at = std::lower_bound(times.cbegin(), times.cend(), change.timeMs);
        if (at == times.cbegin() || at == times.cend())
            continue;
        // Between the last run against the old destination and the first against the new one.
        const double x = (xOf(*(at - 1), 0) + xOf(*at, 0)) / 2;
        const QString words = t("destination changed to %1").arg(change.label);
        svg += QStringLiteral("<g class=\"change\"><title>%1</title><line x1=\"%2\" y1=\"%3\" "
                              "x2=\"%2\" y2=\"%4\" stroke=\"#5e6b7b\" stroke-width=\"1.5\" "
                              "stroke-dasharray=\"3 3\"/>")
                   .arg(words.toHtmlEscaped(), num(x), num(TOP), num(HEIGHT - BOTTOM));
        // In the right half the label runs leftwards from its mark, so that it stays inside the
        // chart.
        const bool right = x > WIDTH / 2;
        svg += text(right ? x - 4 : x + 4, TOP + 14, QStringLiteral("→ ") + change.label,
                   right ? "end" : "start", " class=\"changed\"")
            + QStringLiteral("</g>");
    }
    const auto breaksBetween = [&changes](qint64 before, qint64 after) {
        // The same boundary as lower_bound above: a run at the very time of the change belongs to
        // the new destination. With runs at 10, 20 and 30 and a change at 20, the line breaks
        // between 10 and 20.
        return std::any_of(changes.cbegin(), changes.cend(),
            [&](const Change &change) { return before < change.timeMs && change.timeMs <= after; });
    };
    for (int i = 0; i < drawn; ++i) {
        const Style &style = STYLES[i];
        QVector<QStringList> segments(1);
        QString markers;
        const QVector<Point> &points = series.at(i).points;
        for (int n = 0; n < points.size(); ++n) {
            const Point &p = points.at(n);
            if (n > 0 && breaksBetween(points.at(n - 1).timeMs, p.timeMs))
                segments.append(QStringList());
            segments.last().append(num(xOf(p.timeMs, i)) + QLatin1Char(',') + num(yOf(p.value)));
            markers += marker(style, xOf(p.timeMs, i), yOf(p.value));
        }
        for (const QStringList &coordinates : segments) {
            // A lone point makes no line; its marker alone shows it.
            if (coordinates.size() < 2)
                continue;
            svg += QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"2\" "
                                  "stroke-dasharray=\"%2\" points=\"%3\"/>")
                       .arg(QLatin1String(style.colour), QLatin1String(style.dash),
                           coordinates.join(QLatin1Char(' ')));
        }
        // Added after the series' lines so that the markers cover them.
        svg += markers;
    }
    svg += text(LEFT, HEIGHT - 6, dateText(first, zone));
    if (last != first)
        svg += text(WIDTH - RIGHT, HEIGHT - 6, dateText(last, zone), "end");
    return svg + QStringLiteral("</svg>");
}

QString bars(const QString &title, const QString &unit, const QStringList &labels,
    const QVector<std::optional<double>> &values, const ReportText &t)
{
    if (labels.isEmpty()) {
        return open(title) + text(WIDTH / 2, HEIGHT / 2, t("no hops"), "middle")
            + QStringLiteral("</svg>");
    }
    double highest = 0;
    for (const auto &value : values)
        highest = std::max(highest, value.value_or(0.0));
    const double top = niceCeiling(highest);
    const double plotWidth = WIDTH - LEFT - RIGHT;
    const double plotHeight = HEIGHT - TOP - BOTTOM;
    const double slot = plotWidth / labels.size();
    QVector<BarLabel> fits;
    int lineCount = 1;
    for (const QString &label : labels) {
        fits.append(fitted(label, slot * LABEL_SHARE));
        lineCount = std::max(lineCount, int(fits.last().lines.size()));
    }
    QString svg = open(title, (lineCount - 1) * LINE_HEIGHT);
    svg += grid(top, t);
    svg += legend(unit, {});
    for (int i = 0; i < labels.size(); ++i) {
        const double x = LEFT + slot * i;
        // The values may be fewer than the labels; the rest count as missing.
        const auto value = i < values.size() ? values.at(i) : std::nullopt;
        if (value) {
            const double height = plotHeight * std::max(0.0, *value) / top;
            // The bar takes the middle 70 percent of its slot. A value of 0 still gets a height of
            // 1, which tells it from a missing one.
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                                  "fill=\"#13324f\"/>")
                       .arg(num(x + slot * 0.15), num(HEIGHT - BOTTOM - height), num(slot * 0.7),
                           num(std::max(height, 1.0)));
        } else {
            svg += text(x + slot / 2, HEIGHT - BOTTOM - 4, QStringLiteral("*"), "middle");
        }
        const BarLabel &fit = fits.at(i);
        // Kept in a variable because text() receives a bare pointer into it. The leading space
        // separates the attribute from the one before.
        const QByteArray size = fit.scale < 1
            ? QStringLiteral(" font-size=\"%1em\"").arg(fit.scale, 0, 'f', 2).toLatin1()
            : QByteArray();
        for (int n = 0; n < fit.lines.size(); ++n) {
            svg += text(x + slot / 2, HEIGHT - 8 + n * LINE_HEIGHT, fit.lines.at(n), "middle",
                size.constData());
        }
    }
    return svg + QStringLiteral("</svg>");
}

} // namespace HistoryChart
