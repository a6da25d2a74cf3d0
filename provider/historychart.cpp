#include "historychart.h"

#include <QDateTime>

#include <algorithm>
#include <cmath>

namespace HistoryChart {

namespace {

constexpr double WIDTH = 600;
constexpr double HEIGHT = 200;
constexpr double LEFT = 60;
constexpr double RIGHT = 14;
constexpr double TOP = 34;
constexpr double BOTTOM = 28;
constexpr int GRID_LINES = 4;

struct Style
{
    const char *colour;
    const char *dash; // empty: solid
    const char *marker; // "circle" or "square"
};

const Style STYLES[] = {
    {"#13324f", "", "circle"},
    {"#b3261e", "6 4", "square"},
    {"#17753a", "2 3", "circle"},
};

QString num(double value)
{
    return QString::number(value, 'f', 1);
}

// 1, 2, 4 or 8 times a power of ten, at least the value: with four grid lines every label is a
// number people read at a glance.
double niceCeiling(double value)
{
    if (value <= 0)
        return 1;
    const double magnitude = std::pow(10.0, std::floor(std::log10(value)));
    for (const double step : {1.0, 2.0, 4.0, 8.0, 10.0}) {
        if (step * magnitude >= value)
            return step * magnitude;
    }
    return 10 * magnitude;
}

QString open(const QString &title)
{
    return QStringLiteral("<svg class=\"chart\" xmlns=\"http://www.w3.org/2000/svg\" "
                          "viewBox=\"0 0 %1 %2\" role=\"img\" aria-label=\"%3\">"
                          "<title>%3</title>")
        .arg(num(WIDTH), num(HEIGHT), title.toHtmlEscaped());
}

QString text(double x, double y, const QString &content, const char *anchor = "start",
    const char *extra = "")
{
    return QStringLiteral("<text x=\"%1\" y=\"%2\" text-anchor=\"%3\"%4>%5</text>")
        .arg(num(x), num(y), QLatin1String(anchor), QLatin1String(extra), content.toHtmlEscaped());
}

// Horizontal grid with labels from 0 to top.
QString grid(double top, const QString &unit, const ReportText &t, int steps = GRID_LINES)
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
    svg += text(LEFT - 6, TOP - 14, unit, "end");
    return svg;
}

QString legend(const QStringList &names)
{
    QString svg;
    double x = LEFT;
    for (int i = 0; i < names.size(); ++i) {
        const Style &style = STYLES[i % 3];
        svg += QStringLiteral("<line x1=\"%1\" y1=\"%2\" x2=\"%3\" y2=\"%2\" stroke=\"%4\" "
                              "stroke-width=\"2.5\" stroke-dasharray=\"%5\"/>")
                   .arg(num(x), num(TOP - 19), num(x + 24), QLatin1String(style.colour),
                       QLatin1String(style.dash));
        svg += text(x + 30, TOP - 14, names.at(i));
        x += 44 + names.at(i).size() * 8.5;
    }
    return svg;
}

QString marker(const Style &style, double x, double y)
{
    if (QLatin1String(style.marker) == QLatin1String("square")) {
        return QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"6\" height=\"6\" fill=\"%3\"/>")
            .arg(num(x - 3), num(y - 3), QLatin1String(style.colour));
    }
    return QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"%3\"/>")
        .arg(num(x), num(y), QLatin1String(style.colour));
}

QString dateText(qint64 ms)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

} // namespace

QString lines(const QString &title, const QString &unit, const QVector<Series> &series,
    const ReportText &t, std::optional<Scale> scale)
{
    qint64 first = std::numeric_limits<qint64>::max();
    qint64 last = std::numeric_limits<qint64>::min();
    double highest = 0;
    QStringList names;
    for (const Series &s : series) {
        names.append(s.name);
        for (const Point &p : s.points) {
            first = std::min(first, p.timeMs);
            last = std::max(last, p.timeMs);
            highest = std::max(highest, p.value);
        }
    }
    QString svg = open(title);
    if (first > last) {
        svg += text(WIDTH / 2, HEIGHT / 2, t("no runs"), "middle");
        return svg + QStringLiteral("</svg>");
    }
    const double top = scale ? scale->top : niceCeiling(highest);
    const double plotWidth = WIDTH - LEFT - RIGHT;
    const double plotHeight = HEIGHT - TOP - BOTTOM;
    const auto xOf = [&](qint64 ms) {
        // A single run sits in the middle rather than on the axis.
        return last == first ? LEFT + plotWidth / 2
                             : LEFT + plotWidth * double(ms - first) / double(last - first);
    };
    const auto yOf
        = [&](double value) { return HEIGHT - BOTTOM - plotHeight * std::max(0.0, value) / top; };
    svg += grid(top, unit, t, scale ? scale->steps : GRID_LINES);
    svg += legend(names);
    for (int i = 0; i < series.size() && i < 3; ++i) {
        const Style &style = STYLES[i];
        QStringList coordinates;
        QString markers;
        for (const Point &p : series.at(i).points) {
            coordinates.append(num(xOf(p.timeMs)) + QLatin1Char(',') + num(yOf(p.value)));
            markers += marker(style, xOf(p.timeMs), yOf(p.value));
        }
        if (coordinates.size() > 1) {
            svg += QStringLiteral("<polyline fill=\"none\" stroke=\"%1\" stroke-width=\"2\" "
                                  "stroke-dasharray=\"%2\" points=\"%3\"/>")
                       .arg(QLatin1String(style.colour), QLatin1String(style.dash),
                           coordinates.join(QLatin1Char(' ')));
        }
        svg += markers;
    }
    svg += text(LEFT, HEIGHT - 6, dateText(first));
    if (last != first)
        svg += text(WIDTH - RIGHT, HEIGHT - 6, dateText(last), "end");
    return svg + QStringLiteral("</svg>");
}

QString bars(const QString &title, const QString &unit, const QStringList &labels,
    const QVector<std::optional<double>> &values, const ReportText &t)
{
    QString svg = open(title);
    if (labels.isEmpty()) {
        svg += text(WIDTH / 2, HEIGHT / 2, t("no hops"), "middle");
        return svg + QStringLiteral("</svg>");
    }
    double highest = 0;
    for (const auto &value : values)
        highest = std::max(highest, value.value_or(0.0));
    const double top = niceCeiling(highest);
    const double plotWidth = WIDTH - LEFT - RIGHT;
    const double plotHeight = HEIGHT - TOP - BOTTOM;
    const double slot = plotWidth / labels.size();
    svg += grid(top, unit, t);
    for (int i = 0; i < labels.size(); ++i) {
        const double x = LEFT + slot * i;
        const auto value = i < values.size() ? values.at(i) : std::nullopt;
        if (value) {
            const double height = plotHeight * std::max(0.0, *value) / top;
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" "
                                  "fill=\"#13324f\"/>")
                       .arg(num(x + slot * 0.15), num(HEIGHT - BOTTOM - height), num(slot * 0.7),
                           num(std::max(height, 1.0)));
        } else {
            svg += text(x + slot / 2, HEIGHT - BOTTOM - 4, QStringLiteral("*"), "middle");
        }
        svg += text(x + slot / 2, HEIGHT - 8, labels.at(i), "middle");
    }
    return svg + QStringLiteral("</svg>");
}

} // namespace HistoryChart
