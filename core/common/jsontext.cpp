#include "jsontext.h"

#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

char escaped(char c)
{
    switch (c) {
    case 'b':
        return '\b';
    case 'f':
        return '\f';
    case 'n':
        return '\n';
    case 'r':
        return '\r';
    case 't':
        return '\t';
    default:
        return c; // the parser takes an escaped character it does not know as itself
    }
}

// The four hex digits at text[at], or -1.
int hexUnit(const QByteArray &text, int at)
{
    if (text.size() - at < 4)
        return -1;
    int unit = 0;
    for (int i = at; i < at + 4; ++i) {
        const char c = text.at(i);
        const int digit = c >= '0' && c <= '9' ? c - '0'
            : c >= 'a' && c <= 'f'             ? c - 'a' + 10
            : c >= 'A' && c <= 'F'             ? c - 'A' + 10
                                               : -1;
        if (digit < 0)
            return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

// A lone surrogate as its three bytes, so that it stays itself and equals no other character.
void appendUtf8(std::string *out, unsigned point)
{
    if (point < 0x80) {
        *out += char(point);
    } else if (point < 0x800) {
        *out += char(0xc0 | (point >> 6));
        *out += char(0x80 | (point & 0x3f));
    } else if (point < 0x10000) {
        *out += char(0xe0 | (point >> 12));
        *out += char(0x80 | ((point >> 6) & 0x3f));
        *out += char(0x80 | (point & 0x3f));
    } else {
        *out += char(0xf0 | (point >> 18));
        *out += char(0x80 | ((point >> 12) & 0x3f));
        *out += char(0x80 | ((point >> 6) & 0x3f));
        *out += char(0x80 | (point & 0x3f));
    }
}

// The string whose opening quote is at text[*at], as UTF-8 (the parser refuses any other raw
// bytes), leaving *at after its closing quote. Without escapes it is a span of the text; with
// them it is decoded into a string of *decoded. Only the end is looked for unless wanted.
std::string_view readString(
    const QByteArray &text, int *at, bool wanted, std::deque<std::string> *decoded)
{
    const int start = ++*at;
    std::string *out = nullptr;
    while (*at < text.size() && text.at(*at) != '"') {
        if (text.at(*at) != '\\' || *at + 1 >= text.size()) {
            if (out)
                *out += text.at(*at);
            ++*at;
            continue;
        }
        if (!wanted) {
            *at += 2;
            continue;
        }
        if (!out)
            out = &decoded->emplace_back(text.constData() + start, std::size_t(*at - start));
        const int unit = text.at(*at + 1) == 'u' ? hexUnit(text, *at + 2) : -1;
        if (unit < 0) {
            *out += escaped(text.at(*at + 1));
            *at += 2;
            continue;
        }
        *at += 6;
        const bool high = unit >= 0xd800 && unit < 0xdc00;
        const int low = high && text.mid(*at, 2) == "\\u" ? hexUnit(text, *at + 2) : -1;
        if (low >= 0xdc00 && low < 0xe000) {
            appendUtf8(out, 0x10000 + ((unsigned(unit) - 0xd800) << 10) + (unsigned(low) - 0xdc00));
            *at += 6;
        } else {
            appendUtf8(out, unsigned(unit));
        }
    }
    const int end = std::min(*at, int(text.size()));
    ++*at;
    if (out)
        return *out;
    return std::string_view(text.constData() + start, std::size_t(end - start));
}

// Deeper than Qt's parser goes (it stops at 1024 levels).
constexpr std::size_t NESTING_MAX = 2048;

int skipSpace(const QByteArray &text, int at)
{
    while (at < text.size()
        && (text.at(at) == ' ' || text.at(at) == '\t' || text.at(at) == '\n'
            || text.at(at) == '\r'))
        ++at;
    return at;
}

// The end (one past) of the value that starts at text[at]: a string, or anything up to the
// comma or bracket that closes it at its own depth. -1 when the text ends first.
int valueEnd(const QByteArray &text, int at)
{
    int depth = 0;
    std::deque<std::string> unused;
    while (at < text.size()) {
        const char c = text.at(at);
        if (c == '"') {
            readString(text, &at, false, &unused);
            if (depth == 0)
                return at;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if (c == '}' || c == ']') {
            if (depth == 0)
                return at;
            if (--depth == 0)
                return at + 1;
        } else if (c == ',' && depth == 0) {
            return at;
        }
        ++at;
    }
    return depth == 0 ? at : -1;
}

// Calls visit(name, valueStart, valueEnd) for each member of the object the text begins with,
// in order, until visit returns false or the members end (also where the text stops being an
// object: the parser refuses such text anyway).
template<typename Visit>
void forEachMember(const QByteArray &text, Visit visit)
{
    std::deque<std::string> decoded;
    int at = skipSpace(text, 0);
    if (at >= text.size() || text.at(at) != '{')
        return;
    ++at;
    while (true) {
        at = skipSpace(text, at);
        if (at >= text.size() || text.at(at) != '"')
            return;
        const std::string_view name = readString(text, &at, true, &decoded);
        at = skipSpace(text, at);
        if (at >= text.size() || text.at(at) != ':')
            return;
        at = skipSpace(text, at + 1);
        if (at >= text.size())
            return;
        const int end = valueEnd(text, at);
        if (end < 0 || !visit(QString::fromUtf8(name.data(), int(name.size())), at, end))
            return;
        at = skipSpace(text, end);
        if (at >= text.size() || text.at(at) != ',')
            return;
        ++at;
    }
}

// The string value of a key of the object in the text, at the object's own level; empty when
// the key is absent, named twice or not a string.
QString ownString(const QByteArray &text, const QString &key)
{
    std::deque<std::string> decoded;
    QString found;
    int seen = 0;
    forEachMember(text, [&](const QString &name, int start, int) {
        if (name != key)
            return true;
        ++seen;
        if (text.at(start) == '"') {
            const std::string_view value = readString(text, &start, true, &decoded);
            found = QString::fromUtf8(value.data(), int(value.size()));
        }
        return true;
    });
    return seen == 1 ? found : QString();
}

} // namespace

namespace JsonText {

bool repeatsKey(const QByteArray &text)
{
    struct Level
    {
        bool object = false;
        bool keyNext = false;
        std::size_t firstKey = 0;
    };
    std::vector<Level> levels;
    std::vector<std::string_view> keys; // of the open objects, the innermost last
    std::deque<std::string> decoded;
    int at = 0;
    while (at < text.size()) {
        const char c = text.at(at);
        if (c == '"') {
            const bool key = !levels.empty() && levels.back().keyNext;
            const std::string_view value = readString(text, &at, key, &decoded);
            if (key) {
                keys.push_back(value);
                levels.back().keyNext = false;
            }
            continue;
        }
        ++at;
        if (c == '{' || c == '[') {
            // The parser refuses deeper text, and the objects around the point already count.
            if (levels.size() >= NESTING_MAX)
                return false;
            levels.push_back({c == '{', c == '{', keys.size()});
        } else if (c == ',' && !levels.empty()) {
            levels.back().keyNext = levels.back().object;
        } else if ((c == '}' || c == ']') && !levels.empty()) {
            const auto first = keys.begin() + std::ptrdiff_t(levels.back().firstKey);
            std::sort(first, keys.end());
            if (std::adjacent_find(first, keys.end()) != keys.end())
                return true;
            keys.erase(first, keys.end());
            levels.pop_back();
        }
    }
    return false;
}

bool parseElements(const QByteArray &text, const QString &key, Elements *out, QString *error)
{
    out->elements.clear();
    out->ids.clear();
    // Where the array under the key sits in the top-level object.
    int arrayStart = -1;
    int arrayEnd = -1;
    forEachMember(text, [&](const QString &name, int start, int end) {
        if (name != key || text.at(start) != '[')
            return true;
        arrayStart = start;
        arrayEnd = end;
        return false;
    });
    // No array under the key: as the text reads, with no elements.
    if (arrayStart < 0)
        return !parse(text, error).isNull();
    // The text around the array, with the array emptied, must be JSON of its own.
    const QByteArray around = text.left(arrayStart + 1) + text.mid(arrayEnd - 1);
    if (parse(around, error).isNull())
        return false;
    int at = skipSpace(text, arrayStart + 1);
    while (at < arrayEnd - 1) {
        const int end = valueEnd(text, at);
        if (end < 0 || end > arrayEnd - 1)
            break;
        const QByteArray element = text.mid(at, end - at);
        out->elements.append(parse(element));
        out->ids.append(ownString(element, QStringLiteral("id")));
        at = skipSpace(text, end);
        if (at >= arrayEnd - 1 || text.at(at) != ',')
            break;
        at = skipSpace(text, at + 1);
    }
    return true;
}

QJsonDocument parse(const QByteArray &text, QString *error)
{
    if (repeatsKey(text)) {
        if (error)
            *error = QStringLiteral("an object names a key twice");
        return QJsonDocument();
    }
    QJsonParseError parseError;
    QJsonDocument document = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        if (error)
            *error = parseError.errorString();
        return QJsonDocument();
    }
    return document;
}

} // namespace JsonText
