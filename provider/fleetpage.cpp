/*
 * Turns one fleet report into a single HTML string, built strictly from top to bottom: navigation
 * links, verdict counts with two charts, the keep-alive headline, two tables of groups, then lists
 * of probes. Nothing is kept between calls; render makes one Text from the context's language and
 * hands it to the helpers that need wording or number formats. The links carry the state of the
 * view in their query, so grouping, window, group and language have to be passed on from page to
 * page. Plain text must be escaped exactly once on its way into the page: chip escapes its label
 * and value itself, while cell escapes only its label and takes its content as finished markup.
 */
#include "fleetpage.h"

#include "historychart.h"
#include "reporttext.h"

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QStringList>
#include <QUrl>

#include <cmath>

namespace FleetPage {

namespace {

struct Entry
{
    // The lookup key. It has to match the literal passed to Text::operator() character for
    // character, or the German page shows the English wording at that place.
    const char *english;
    // UTF-8 text with the same %1, %2 markers as the English one. Arguments are filled in by
    // marker number, so a translation may reorder them but not drop or renumber them.
    const char *german;
};

// Wording that is changed at a call in render or a helper must be changed here too; nothing
// reports a key that no longer matches. A percent sign followed by a space, as in "95 % of", is
// not a marker for QString::arg and stays in the text.
const Entry GERMAN[] = {
    {"Fleet", "Flotte"},
    {"%1 probes in contact since %2, grouped by %3",
        "%1 Sonden in Kontakt seit %2, gruppiert nach %3"},
    {"gateway vendor", "Router-Hersteller"},
    {"network", "Netz"},
    {"client version", "Client-Version"},
    {"Group by", "Gruppieren nach"},
    {"Window", "Zeitraum"},
    {"Probes by verdict state", "Sonden nach Bewertung"},
    {"Ready", "Bereit"},
    {"May break up", "Kann abreißen"},
    {"Not ready", "Nicht bereit"},
    {"Cannot tell", "Unklar"},
    {"Silent", "Stumm"},
    {"probes", "Sonden"},
    {"Keep-alive for the SIP platform", "Keep-alive für die SIP-Plattform"},
    {"A keep-alive every %1 s keeps 95 % of the lines bound, every %2 s keeps 99 %.",
        "Ein Keep-alive alle %1 s hält 95 % der Anschlüsse offen, alle %2 s 99 %."},
    {"The test waits at most 32 s, so a longer interval may do as well.",
        "Der Test wartet höchstens 32 s; ein längeres Intervall kann ebenso genügen."},
    {"No NAT binding results in this window.", "Keine NAT-Binding-Ergebnisse in diesem Zeitraum."},
    {"NAT binding timeouts", "NAT-Binding-Zeiten"},
    {"lines", "Anschlüsse"},
    {"Groups", "Gruppen"},
    {"Group", "Gruppe"},
    {"State", "Bewertung"},
    {"Keep-alive 95 % / 99 %", "Keep-alive 95 % / 99 %"},
    {"SIP ALG (UDP)", "SIP-ALG (UDP)"},
    {"SIP ALG (TCP)", "SIP-ALG (TCP)"},
    {"Results lost / refused", "Ergebnisse verloren / abgewiesen"},
    {"%1 % of %2", "%1 % von %2"},
    {"not measured", "nicht gemessen"},
    {"Call quality per group (p10 / p50 / p90)", "Gesprächsqualität je Gruppe (p10 / p50 / p90)"},
    {"MOS downstream", "MOS Empfang"},
    {"MOS upstream", "MOS Senden"},
    {"Loss %", "Verlust %"},
    {"Jitter ms", "Jitter ms"},
    {"Latency under load +ms", "Latenz unter Last +ms"},
    {"Silent probes", "Stumme Sonden"},
    {"No contact for 15 minutes, the longest silent first.",
        "Seit 15 Minuten kein Kontakt, die am längsten stummen zuerst."},
    {"No probe is silent.", "Keine Sonde ist stumm."},
    {"Probe", "Sonde"},
    {"Last contact", "Letzter Kontakt"},
    {"Address", "Adresse"},
    {"%1 more", "%1 weitere"},
    {"Probes in %1", "Sonden in %1"},
    {"all groups", "alle Gruppen"},
    {"No probe has been in contact in this window.",
        "In diesem Zeitraum hatte keine Sonde Kontakt."},
    {"The vendor registry (Debian package ieee-data) could not be read: every gateway counts as "
     "unknown.",
        "Das Herstellerverzeichnis (Debian-Paket ieee-data) ist nicht lesbar: jeder Router zählt "
        "als unbekannt."},
    {"unknown", "unbekannt"},
    {"Times in UTC. Served by pelm-provider.", "Zeiten in UTC. Ausgeliefert von pelm-provider."},
    {"English", "English"},
    {"Deutsch", "Deutsch"},
    {"never", "nie"},
};

class Text
{
public:
    // Only the exact code "de" selects German; any other value gives English.
    explicit Text(const QString &language)
        : m_german(language == QLatin1String("de"))
        , m_report(language)
    {
        // The key is read as Latin-1 here but as UTF-8 in operator(). The two agree only for
        // ASCII, so the English texts must stay ASCII; the German ones are free of this limit.
        for (const Entry &entry : GERMAN)
            m_table.insert(QLatin1String(entry.english), QString::fromUtf8(entry.german));
    }
    // Returns plain text, not markup: callers pass it through esc(), or to a helper that does,
    // after filling in its markers.
    QString operator()(const char *english) const
    {
        const QString text = QString::fromUtf8(english);
        // A German text that is not in the table falls back to the English one instead of coming
        // out empty.
        return m_german ? m_table.value(text, text) : text;
    }
    // Goes through the ReportText made for the same language, so that figures in the tables are
    // formatted by the same object that is handed to the charts.
    QString number(double value, int decimals = 1) const
    {
        return m_report.number(value, decimals);
    }
    const ReportText &report() const { return m_report; }
    bool german() const { return m_german; }

private:
    bool m_german;
    ReportText m_report;
    QHash<QString, QString> m_table;
};

// Replaces <, >, & and the double quote, but not the single quote. Attribute values built from
// escaped text therefore have to stand in double quotes, as they do throughout this page.
QString esc(const QString &text)
{
    return text.toHtmlEscaped();
}

QString css()
{
    // The report page's style, and what the fleet's tables add to it.
    QFile file(QStringLiteral(":/provider/reportpage.css"));
    // The ":/" path names a Qt resource built into the program, so the style does not depend on an
    // installed file.
    file.open(QIODevice::ReadOnly);
    // The .m rules belong to cell(): each cell carries its column's label, which is hidden on wide
    // screens and shown at 640 px or less.
    return QString::fromUtf8(file.readAll())
        + QStringLiteral("nav { margin: 10px 0 0; font-size: 13px; color: #b8c8da; }\n"
                         "nav a { color: #fff; margin-right: 10px; }\n"
                         "nav a.on { font-weight: 700; text-decoration: none; }\n"
                         "td.num { font-variant-numeric: tabular-nums; white-space: nowrap; }\n"
                         "td.group { font-weight: 600; min-width: 9em; max-width: 18em; "
                         "overflow-wrap: anywhere; }\n"
                         "td .fig { white-space: nowrap; overflow-wrap: normal; }\n"
                         ".m { display: none; }\n"
                         ".wide { overflow-x: auto; }\n"
                         ".headline { font-size: 17px; font-weight: 600; margin: 0 0 6px; }\n"
                         "@media (max-width: 640px) { .m { display: inline; color: var(--muted);"
                         " font-size: 12px; margin-right: 6px; } td.num { white-space: normal; }"
                         " td.group { max-width: none; } }\n");
}

// Whatever is not one of the three known levels, including "unknown" and an empty string, reads as
// "Cannot tell".
QString levelText(const QString &level, const Text &t)
{
    if (level == QLatin1String("good"))
        return t("Ready");
    if (level == QLatin1String("warning"))
        return t("May break up");
    if (level == QLatin1String("bad"))
        return t("Not ready");
    return t("Cannot tell");
}

// The class is not always the level's own name: "warning" becomes "warn". Other levels give an
// empty string, which leaves the element with its base class and no tone.
QString levelClass(const QString &level)
{
    if (level == QLatin1String("good"))
        return QStringLiteral("good");
    if (level == QLatin1String("warning"))
        return QStringLiteral("warn");
    if (level == QLatin1String("bad"))
        return QStringLiteral("bad");
    return QString();
}

// Translates for display only. Links must keep the raw name, because "unknown" is what the query
// carries in both languages.
QString groupName(const QString &name, const Text &t)
{
    return name == QLatin1String("unknown") ? t("unknown") : name;
}

// A negative time stands for no contact at all. The rest is formatted in UTC, which the page's
// footer promises.
QString time(qint64 ms, const Text &t)
{
    if (ms < 0)
        return t("never");
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

// A link to this view with some of its query changed.
QString link(const Fleet::Report &report, const Context &c, const QString &by, const QString &since,
    const QString &group, const QString &language)
{
    const auto item = [](const char *key, const QString &value) {
        return QLatin1String(key) + QLatin1Char('=')
            + QString::fromLatin1(QUrl::toPercentEncoding(value));
    };
    // A null argument means "keep the current value" for the grouping and the window, and likewise
    // for the language below.
    QStringList items {item("by", by.isNull() ? Fleet::groupingName(report.by) : by),
        item("since", since.isNull() ? c.since : since)};
    // The group works differently: an empty one is left out of the link, which clears the
    // selection. A caller that wants to keep the selected group has to pass report.selected.
    if (!group.isEmpty())
        items << item("group", group);
    items << item("locale", language.isNull() ? c.language : language);
    // The result holds bare & signs and needs esc() before it goes into an href. It can also hold
    // sequences such as %2F, whose "%2" looks like a marker, so it must be inserted by a single
    // arg() call with all strings at once; a chained arg() would replace part of the address.
    return QStringLiteral("fleet?") + items.join(QLatin1Char('&'));
}

// The language fills both places marked %1, the path and the locale parameter. Unlike link(), this
// path starts at the server's root.
QString reportLink(const QString &code, const Context &c)
{
    return QStringLiteral("/%1/network-test/prequal-tool/network-results/?locale=%1&code=%2")
        .arg(c.language, code);
}

// Label and value are plain text and are escaped here; passing them already escaped would show the
// entities. The tone goes into the class attribute as it is.
QString chip(const QString &label, const QString &value, const QString &tone = QString())
{
    return QStringLiteral("<p class=\"fig %1\"><span>%2</span>%3</p>")
        .arg(tone, esc(label), esc(value));
}

// The measured count comes first, the present count second. With 40 measured and 10 present the
// text is "25 % of 40".
QString share(int measured, int present, const Text &t)
{
    // Keeps the division below from running with zero, and keeps "nobody was tested" apart from "0
    // %".
    if (measured == 0)
        return t("not measured");
    return t("%1 % of %2").arg(t.number(100.0 * present / measured, 0)).arg(measured);
}

// Percentiles with a count above zero must have all three values set, since they are read without
// a further check.
QString triple(const Fleet::Percentiles &p, const Text &t, int decimals)
{
    if (p.count == 0)
        return QStringLiteral("–");
    return QStringLiteral("%1 / %2 / %3")
        .arg(t.number(*p.p10, decimals), t.number(*p.p50, decimals), t.number(*p.p90, decimals));
}

// Only the 95 % value is tested, so the 99 % value must be set whenever that one is. The headline
// in render relies on the same pairing.
QString keepAlive(const Fleet::Group &g)
{
    if (!g.keepAlive95)
        return QStringLiteral("–");
    return QStringLiteral("%1 s / %2 s").arg(*g.keepAlive95).arg(*g.keepAlive99);
}

// The content goes in unescaped because it may hold links and spans; callers escape the plain text
// within it. All strings are filled in by one arg() call, so a percent sign in the content is not
// taken for a marker.
QString cell(const QString &mobileLabel, const QString &content, const QString &cls = QString())
{
    return QStringLiteral("<td%1><span class=\"m\">%2</span>%3</td>")
        .arg(cls.isEmpty() ? QString() : QStringLiteral(" class=\"%1\"").arg(cls), esc(mobileLabel),
            content);
}

// Bars of the timeouts in bands of five seconds; the test's longest is a band of its own.
QString natChart(const Fleet::Group &all, const Text &t)
{
    QStringList labels;
    QVector<std::optional<double>> values;
    // If the longest timeout is 32 s, the bands are 0–4, 5–9 and so on up to 25–29, then 30–31.
    for (int low = 0; low < Fleet::NAT_LONGEST_S; low += 5) {
        // Cuts the last band short just below the longest timeout, so that those results are
        // counted only in the separate bar further down.
        const int high = std::min(low + 4, Fleet::NAT_LONGEST_S - 1);
        int count = 0;
        // The map's keys are timeouts in seconds and its values the number of lines that had them,
        // so the values are summed, not the entries.
        for (auto it = all.natTimeouts.cbegin(); it != all.natTimeouts.cend(); ++it) {
            if (it.key() >= low && it.key() <= high)
                count += it.value();
        }
        labels << QStringLiteral("%1–%2").arg(low).arg(high);
        values << double(count);
    }
    // Keys above the longest timeout are counted here as well, so they do not drop out of the
    // chart.
    int longest = 0;
    for (auto it = all.natTimeouts.cbegin(); it != all.natTimeouts.cend(); ++it) {
        if (it.key() >= Fleet::NAT_LONGEST_S)
            longest += it.value();
    }
    // Labels and values are matched by position; whatever adds a bar has to append to both.
    labels << QStringLiteral("≥%1").arg(Fleet::NAT_LONGEST_S);
    values << double(longest);
    return HistoryChart::bars(t("NAT binding timeouts"), t("lines"), labels, values, t.report());
}

// A table of the first limit probes; total counts all of them, listed or not.
QString probeRows(
    const QVector<Fleet::Probe> &probes, int total, int limit, const Context &c, const Text &t)
{
    QString html = QStringLiteral("<table><thead><tr><th>%1</th><th>%2</th><th>%3</th><th>%4</th>"
                                  "</tr></thead><tbody>")
                       .arg(t("Probe"), t("Last contact"), t("State"), t("Address"));
    // Stops at the end of the list or at the limit, whichever comes first; the list may be shorter
    // than total.
    for (int i = 0; i < probes.size() && i < limit; ++i) {
        const Fleet::Probe &p = probes.at(i);
        html += QStringLiteral("<tr>")
            + cell(t("Probe"),
                QStringLiteral("<a class=\"code\" href=\"%1\">%2</a>")
                    .arg(esc(reportLink(p.code, c)), esc(p.code)))
            + cell(t("Last contact"), esc(time(p.lastContactMs, t)), QStringLiteral("num"))
            + cell(t("State"),
                QStringLiteral("<span class=\"fig %1\">%2</span>")
                    .arg(levelClass(p.figures.level), esc(levelText(p.figures.level, t))))
            + cell(t("Address"), esc(p.remoteAddress), QStringLiteral("num"))
            + QStringLiteral("</tr>");
    }
    html += QStringLiteral("</tbody></table>");
    // The remainder is taken from total, not from the list's size: with 130 probes in total and a
    // limit of 100 the line says "30 more", even if the caller's list holds only the first 100.
    if (total > limit)
        html += QStringLiteral("<p class=\"pending\">%1</p>")
                    .arg(esc(t("%1 more").arg(total - limit)));
    return html;
}

} // namespace

// The language from the context is put into the markup and the report links as it stands, so it
// has to be one of the two codes named in Context.
QString render(const Fleet::Report &report, const Context &c)
{
    const Text t(c.language);
    const Fleet::Group &all = report.all;
    const QString grouping = report.by == Fleet::Grouping::Vendor
        ? t("gateway vendor")
        : (report.by == Fleet::Grouping::Network ? t("network") : t("client version"));
    // One arg() call fills in all three strings in a single pass, so percent signs in the style
    // sheet are left alone.
    QString html
        = QStringLiteral("<!DOCTYPE html><html lang=\"%1\"><head><meta charset=\"utf-8\">"
                         "<meta name=\"viewport\" content=\"width=device-width, "
                         "initial-scale=1\"><title>%2</title><style>%3</style></head><body>")
              .arg(c.language, esc(t("Fleet") + QStringLiteral(" – pelm-provider")), css());
    // The count fills %1 first; the call with two strings then takes the lowest markers left, %2
    // and %3.
    html += QStringLiteral("<header><div class=\"wrap\"><h1>%1</h1><p>%2</p><nav>")
                .arg(esc(t("Fleet")),
                    esc(t("%1 probes in contact since %2, grouped by %3")
                            .arg(all.probes)
                            .arg(time(report.sinceMs, t), grouping)));
    html += esc(t("Group by")) + QStringLiteral(": ");
    // The name is the value used in the query and compared with Fleet::groupingName; the label is
    // a key for the translation table.
    const struct
    {
        const char *name;
        const char *label;
    } groupings[]
        = {{"vendor", "gateway vendor"}, {"network", "network"}, {"version", "client version"}};
    for (const auto &g : groupings) {
        const bool on = Fleet::groupingName(report.by) == QLatin1String(g.name);
        // The selected group is left out here on purpose of the link: a group's name belongs to
        // one grouping and would not carry over to another, such as a vendor's name to networks.
        html
            += QStringLiteral("<a%1 href=\"%2\">%3</a>")
                   .arg(on ? QStringLiteral(" class=\"on\"") : QString(),
                       esc(link(report, c, QLatin1String(g.name), QString(), QString(), QString())),
                       esc(t(g.label)));
    }
    html += esc(t("Window")) + QStringLiteral(": ");
    // Compared with the window as the query gave it, so a different spelling or length highlights
    // none of the three. The selected group is kept when the window changes.
    for (const char *window : {"1d", "7d", "30d"}) {
        html += QStringLiteral("<a%1 href=\"%2\">%3</a>")
                    .arg(c.since == QLatin1String(window) ? QStringLiteral(" class=\"on\"")
                                                          : QString(),
                        esc(link(report, c, QString(), QLatin1String(window), report.selected,
                            QString())),
                        QLatin1String(window));
    }
    // Offers the other language for the same view, with grouping, window and selected group
    // unchanged.
    html += QStringLiteral("<a href=\"%1\">%2</a>")
                .arg(esc(link(report, c, QString(), QString(), report.selected,
                         t.german() ? QStringLiteral("en") : QStringLiteral("de"))),
                    t.german() ? t("English") : t("Deutsch"));
    html += QStringLiteral("</nav></div></header><main><div class=\"wrap\">");
    // The registry matters only for grouping by vendor, so the other two views do not show this
    // note.
    if (!c.vendorsKnown && report.by == Fleet::Grouping::Vendor) {
        html += QStringLiteral("<p class=\"note problem\">%1</p>")
                    .arg(esc(t("The vendor registry (Debian package ieee-data) could not be read: "
                               "every gateway counts as unknown.")));
    }
    // Rendering goes on after this note; the sections below have to cope with zero counts and
    // empty lists.
    if (all.probes == 0) {
        html += QStringLiteral("<p class=\"note\">%1</p>")
                    .arg(esc(t("No probe has been in contact in this window.")));
    }

    // The states.
    html += QStringLiteral("<h2>%1</h2><div class=\"summary\">")
                .arg(esc(t("Probes by verdict state")));
    QStringList labels;
    QVector<std::optional<double>> counts;
    // This order sets both the chips and the bars. A level that no probe has still gets its chip
    // and its bar, with 0, so the positions stay the same from one report to the next.
    for (const char *level : {"good", "warning", "bad", "unknown"}) {
        const int n = all.levels.value(QLatin1String(level));
        html += chip(levelText(QLatin1String(level), t), QString::number(n),
            levelClass(QLatin1String(level)));
        labels << levelText(QLatin1String(level), t);
        counts << double(n);
    }
    // Toned as a warning only when at least one probe is silent.
    html += chip(
        t("Silent"), QString::number(all.silent), all.silent ? QStringLiteral("warn") : QString());
    labels << t("Silent");
    counts << double(all.silent);
    html += QStringLiteral("</div><div class=\"charts\"><figure>%1</figure>")
                .arg(HistoryChart::bars(
                    t("Probes by verdict state"), t("probes"), labels, counts, t.report()));
    html += QStringLiteral("<figure>%1</figure></div>").arg(natChart(all, t));

    // The headline for the SIP platform.
    html += QStringLiteral("<h2>%1</h2><div class=\"note\">")
                .arg(esc(t("Keep-alive for the SIP platform")));
    if (all.keepAlive95) {
        html += QStringLiteral("<p class=\"headline\">%1</p>")
                    .arg(esc(t("A keep-alive every %1 s keeps 95 % of the lines bound, every %2 s "
                               "keeps 99 %.")
                                 .arg(*all.keepAlive95)
                                 .arg(*all.keepAlive99)));
        // The result is only a lower bound when the test's own waiting time was the limit, so the
        // reader is told that the true interval may be longer.
        if (all.keepAliveLowerBound) {
            html += QStringLiteral("<p class=\"pending\">%1</p>")
                        .arg(esc(t("The test waits at most 32 s, so a longer interval may do as "
                                   "well.")));
        }
    } else {
        html += esc(t("No NAT binding results in this window."));
    }
    html += QStringLiteral("</div>");

    // The groups.
    html += QStringLiteral("<h2>%1 · %2</h2><div class=\"wide\"><table><thead><tr><th>%3</th>"
                           "<th>%4</th><th>%5</th><th>%6</th><th>%7</th><th>%8</th><th>%9</th>"
                           "</tr></thead><tbody>")
                .arg(esc(t("Groups")), esc(grouping), esc(t("Group")), esc(t("probes")),
                    esc(t("State")), esc(t("Keep-alive 95 % / 99 %")), esc(t("SIP ALG (UDP)")),
                    esc(t("SIP ALG (TCP)")), esc(t("Results lost / refused")));
    for (const Fleet::Group &g : report.groups) {
        QString states;
        // Same order as the chips above, but levels with no probes are skipped to keep the row
        // short.
        for (const char *level : {"good", "warning", "bad", "unknown"}) {
            const int n = g.levels.value(QLatin1String(level));
            if (n > 0) {
                states += QStringLiteral("<span class=\"fig %1\">%2 %3</span>")
                              .arg(levelClass(QLatin1String(level)))
                              .arg(n)
                              .arg(esc(levelText(QLatin1String(level), t)));
            }
        }
        if (g.silent > 0)
            states += QStringLiteral("<span class=\"fig warn\">%1 %2</span>")
                          .arg(g.silent)
                          .arg(esc(t("Silent")));
        // One probe with an ALG is enough to mark the group as bad. The tone is used only if
        // something was measured; otherwise the cell says "not measured" without colour, so an
        // untested group does not look good.
        const QString algTone
            = g.algUdpPresent > 0 ? QStringLiteral("bad") : QStringLiteral("good");
        // The link takes the raw group name and the visible text the translated one.
        html += QStringLiteral("<tr>")
            + cell(t("Group"),
                QStringLiteral("<a href=\"%1\">%2</a>")
                    .arg(esc(link(report, c, QString(), QString(), g.name, QString())),
                        esc(groupName(g.name, t))),
                QStringLiteral("group"))
            + cell(t("probes"), QString::number(g.probes), QStringLiteral("num"))
            + cell(t("State"), states)
            + cell(t("Keep-alive 95 % / 99 %"), esc(keepAlive(g)), QStringLiteral("num"))
            + cell(t("SIP ALG (UDP)"),
                g.algUdpMeasured
                    ? QStringLiteral("<span class=\"fig %1\">%2</span>")
                          .arg(algTone, esc(share(g.algUdpMeasured, g.algUdpPresent, t)))
                    : esc(t("not measured")))
            + cell(t("SIP ALG (TCP)"), esc(share(g.algTcpMeasured, g.algTcpPresent, t)))
            + cell(t("Results lost / refused"),
                QStringLiteral("%1 / %2").arg(g.lost).arg(g.refused), QStringLiteral("num"))
            + QStringLiteral("</tr>");
    }
    html += QStringLiteral("</tbody></table></div>");

    html += QStringLiteral("<h2>%1</h2><div class=\"wide\"><table><thead><tr><th>%2</th><th>%3</th>"
                           "<th>%4</th><th>%5</th><th>%6</th><th>%7</th></tr></thead><tbody>")
                .arg(esc(t("Call quality per group (p10 / p50 / p90)")), esc(t("Group")),
                    esc(t("MOS downstream")), esc(t("MOS upstream")), esc(t("Loss %")),
                    esc(t("Jitter ms")), esc(t("Latency under load +ms")));
    // Repeats the groups in the same order as the table above. A figure without samples shows a
    // dash, and the last argument of triple sets the decimals for each column.
    for (const Fleet::Group &g : report.groups) {
        html += QStringLiteral("<tr>")
            + cell(t("Group"), esc(groupName(g.name, t)), QStringLiteral("group"))
            + cell(t("MOS downstream"), esc(triple(g.mosDown, t, 2)), QStringLiteral("num"))
            + cell(t("MOS upstream"), esc(triple(g.mosUp, t, 2)), QStringLiteral("num"))
            + cell(t("Loss %"), esc(triple(g.loss, t, 2)), QStringLiteral("num"))
            + cell(t("Jitter ms"), esc(triple(g.jitter, t, 1)), QStringLiteral("num"))
            + cell(t("Latency under load +ms"), esc(triple(g.loadIncrease, t, 0)),
                QStringLiteral("num"))
            + QStringLiteral("</tr>");
    }
    html += QStringLiteral("</tbody></table></div>");

    // A null name means that no group is selected. The test is for null, not for empty, so an
    // empty name that is not null still gets its section.
    if (!report.selected.isNull()) {
        // The link back passes no group, which clears the selection but keeps grouping, window and
        // language.
        html += QStringLiteral("<h2>%1 · <a href=\"%2\">%3</a></h2>")
                    .arg(esc(t("Probes in %1").arg(groupName(report.selected, t))),
                        esc(link(report, c, QString(), QString(), QString(), QString())),
                        esc(t("all groups")));
        // The list is itself the total here, so 620 probes give 500 rows and "120 more".
        html += probeRows(report.selectedProbes, report.selectedProbes.size(), 500, c, t);
    }

    html += QStringLiteral("<h2>%1</h2><p class=\"pending\">%2</p>")
                .arg(esc(t("Silent probes")),
                    esc(t("No contact for 15 minutes, the longest silent first.")));
    // The rows come from the report's list, but the total comes from the fleet-wide count, so the
    // closing line can also count silent probes that the list does not hold.
    if (report.silent.isEmpty())
        html += QStringLiteral("<p class=\"note\">%1</p>").arg(esc(t("No probe is silent.")));
    else
        html += probeRows(report.silent, all.silent, 100, c, t);
    html += QStringLiteral("<footer>%1</footer></div></main></body></html>")
                .arg(esc(t("Times in UTC. Served by pelm-provider.")));
    return html;
}

} // namespace FleetPage
