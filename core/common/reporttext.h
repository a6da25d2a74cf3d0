#pragma once

#include <QString>

// The report page's and the verdict's words in the reader's language. Texts are written in
// English in the code; German comes from the table in reporttext.cpp, and a text without an entry
// there stays English.
class ReportText
{
public:
    explicit ReportText(const QString &language = QStringLiteral("en"));

    // "de" or "en".
    QString language() const { return m_language; }
    bool isGerman() const { return m_language == QLatin1String("de"); }
    QString operator()(const char *english) const;
    QString operator()(const QString &english) const;

    // A number with at most `decimals` decimals, no trailing zeros, and the language's
    // decimal mark.
    QString number(double value, int decimals = 1) const;

    // A status word of a result document ("SUCCESS", "FAILED", a resolver's error text, the
    // network information's "error") in the reader's words; a value it does not know stays as
    // it is. The stored document keeps its value.
    QString outcome(const QString &status) const;
    // The same, quoted, for a sentence that names the status.
    QString quotedOutcome(const QString &status) const;

    // The language of the page: the "locale" query wins, then the browser's Accept-Language,
    // then the language segment of the path; English when none of them names German.
    static QString choose(
        const QString &locale, const QString &acceptLanguage, const QString &pathLanguage);

private:
    QString m_language;
};
