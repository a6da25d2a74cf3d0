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

// The strict reader behind pickPlainMembers(): it accepts only what Qt's parser is sure to read
// as it stands, and says no to everything else rather than deciding what is JSON.
class PlainScanner
{
public:
    explicit PlainScanner(std::string_view text)
        : m_at(text.data())
        , m_end(text.data() + text.size())
    { }

    bool object(std::initializer_list<std::string_view> names, std::string_view *values)
    {
        skipSpace();
        if (m_at >= m_end || *m_at != '{')
            return false;
        m_names = names;
        m_values = values;
        if (!value(0))
            return false;
        skipSpace();
        return m_at == m_end;
    }

private:
    static constexpr int DEPTH_MAX = 64;
    static constexpr std::ptrdiff_t NUMBER_MAX = 32;

    void skipSpace()
    {
        while (m_at < m_end && (*m_at == ' ' || *m_at == '\t' || *m_at == '\n' || *m_at == '\r'))
            ++m_at;
    }

    bool value(int depth)
    {
        if (m_at >= m_end)
            return false;
        switch (*m_at) {
        case '{':
            return depth < DEPTH_MAX && members(depth + 1);
        case '[':
            return depth < DEPTH_MAX && elements(depth + 1);
        case '"':
            return string(false);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        default:
            return number();
        }
    }

    bool literal(std::string_view word)
    {
        if (std::size_t(m_end - m_at) < word.size() || std::string_view(m_at, word.size()) != word)
            return false;
        m_at += word.size();
        return true;
    }

    bool digits(int *count)
    {
        const char *start = m_at;
        while (m_at < m_end && *m_at >= '0' && *m_at <= '9')
            ++m_at;
        *count = int(m_at - start);
        return *count > 0;
    }

    bool number()
    {
        const char *start = m_at;
        int count = 0;
        if (m_at < m_end && *m_at == '-')
            ++m_at;
        if (m_at < m_end && *m_at == '0')
            ++m_at;
        else if (!digits(&count))
            return false;
        if (m_at < m_end && *m_at == '.' && (++m_at, !digits(&count)))
            return false;
        if (m_at < m_end && (*m_at == 'e' || *m_at == 'E')) {
            ++m_at;
            if (m_at < m_end && (*m_at == '+' || *m_at == '-'))
                ++m_at;
            if (!digits(&count) || count > 2)
                return false;
        }
        return m_at - start <= NUMBER_MAX;
    }

    // The continuation bytes of a UTF-8 sequence whose lead byte is at m_at, within the given
    // range for the first of them (which rules out overlong forms, surrogates and points past
    // U+10FFFF) and 80..BF for the others.
    bool continuation(int count, unsigned char low, unsigned char high, unsigned *point)
    {
        if (m_end - m_at <= count)
            return false;
        for (int i = 1; i <= count; ++i) {
            const auto c = static_cast<unsigned char>(m_at[i]);
            if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xbf))
                return false;
            *point = (*point << 6) | (c & 0x3f);
        }
        m_at += count + 1;
        return true;
    }

    bool utf8()
    {
        const auto lead = static_cast<unsigned char>(*m_at);
        unsigned point = 0;
        bool ok = false;
        if (lead >= 0xc2 && lead <= 0xdf) {
            point = lead & 0x1f;
            ok = continuation(1, 0x80, 0xbf, &point);
        } else if (lead >= 0xe0 && lead <= 0xef) {
            point = lead & 0x0f;
            ok = continuation(2, lead == 0xe0 ? 0xa0 : 0x80, lead == 0xed ? 0x9f : 0xbf, &point);
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            point = lead & 0x07;
            ok = continuation(3, lead == 0xf0 ? 0x90 : 0x80, lead == 0xf4 ? 0x8f : 0xbf, &point);
        }
        // Noncharacters are left to the parser to judge.
        return ok && (point & 0xfffe) != 0xfffe && !(point >= 0xfdd0 && point <= 0xfdef);
    }

    bool string(bool key)
    {
        ++m_at;
        while (m_at < m_end) {
            const auto c = static_cast<unsigned char>(*m_at);
            if (c == '"') {
                ++m_at;
                return true;
            }
            if (c < 0x20)
                return false;
            if (c >= 0x80) {
                if (!utf8())
                    return false;
                continue;
            }
            if (c != '\\') {
                ++m_at;
                continue;
            }
            if (key || m_end - m_at < 2)
                return false;
            if (std::string_view("\"\\/bfnrt").find(m_at[1]) != std::string_view::npos) {
                m_at += 2;
                continue;
            }
            if (m_at[1] != 'u' || m_end - m_at < 6)
                return false;
            unsigned unit = 0;
            for (int i = 2; i < 6; ++i) {
                const char h = m_at[i];
                const int digit = h >= '0' && h <= '9' ? h - '0'
                    : h >= 'a' && h <= 'f'             ? h - 'a' + 10
                    : h >= 'A' && h <= 'F'             ? h - 'A' + 10
                                                       : -1;
                if (digit < 0)
                    return false;
                unit = unit * 16 + unsigned(digit);
            }
            if (unit >= 0xd800 && unit < 0xe000)
                return false;
            m_at += 6;
        }
        return false;
    }

    bool members(int depth)
    {
        ++m_at;
        skipSpace();
        const std::size_t first = m_keys.size();
        if (m_at < m_end && *m_at == '}') {
            ++m_at;
            return true;
        }
        while (true) {
            skipSpace();
            if (m_at >= m_end || *m_at != '"')
                return false;
            const char *keyStart = m_at + 1;
            if (!string(true))
                return false;
            const std::string_view key(keyStart, std::size_t(m_at - 1 - keyStart));
            m_keys.push_back(key);
            skipSpace();
            if (m_at >= m_end || *m_at != ':')
                return false;
            ++m_at;
            skipSpace();
            const char *valueStart = m_at;
            if (!value(depth))
                return false;
            if (depth == 1) {
                std::string_view *target = m_values;
                for (const std::string_view &name : m_names) {
                    if (name == key)
                        *target = std::string_view(valueStart, std::size_t(m_at - valueStart));
                    ++target;
                }
            }
            skipSpace();
            if (m_at < m_end && *m_at == ',') {
                ++m_at;
                continue;
            }
            if (m_at >= m_end || *m_at != '}')
                return false;
            ++m_at;
            break;
        }
        const auto begin = m_keys.begin() + std::ptrdiff_t(first);
        std::sort(begin, m_keys.end());
        const bool repeated = std::adjacent_find(begin, m_keys.end()) != m_keys.end();
        m_keys.erase(begin, m_keys.end());
        return !repeated;
    }

    bool elements(int depth)
    {
        ++m_at;
        skipSpace();
        if (m_at < m_end && *m_at == ']') {
            ++m_at;
            return true;
        }
        while (true) {
            skipSpace();
            if (!value(depth))
                return false;
            skipSpace();
            if (m_at < m_end && *m_at == ',') {
                ++m_at;
                continue;
            }
            if (m_at >= m_end || *m_at != ']')
                return false;
            ++m_at;
            return true;
        }
    }

    const char *m_at;
    const char *m_end;
    std::initializer_list<std::string_view> m_names;
    std::string_view *m_values = nullptr;
    std::vector<std::string_view> m_keys; // of the open objects, the innermost last
};

} // namespace

namespace JsonText {

bool pickPlainMembers(
    std::string_view text, std::initializer_list<std::string_view> names, std::string_view *values)
{
    for (std::size_t i = 0; i < names.size(); ++i)
        values[i] = std::string_view();
    PlainScanner scanner(text);
    return scanner.object(names, values);
}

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
