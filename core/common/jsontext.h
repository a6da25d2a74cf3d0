#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QList>
#include <QString>
#include <QStringList>

#include <initializer_list>
#include <string_view>

// JSON text from outside (the provider's replies to the agent, the bodies posted to the
// provider), read so that a text cannot grow the reader's memory.
namespace JsonText {

// Whether an object of the text (at any depth) names a key twice, however the key is spelt.
// Qt's parser keeps one of the values and leaks the others when they are objects or arrays, so
// a peer repeating a key could grow the reader's memory with every message. Exact for valid
// JSON; past the first fault of invalid text it reads on loosely, where the parser refuses the
// text anyway.
bool repeatsKey(const QByteArray &text);

// The text as a document; a null one, with the reason in *error when given, for text that is
// not JSON or that names a key twice in one object.
QJsonDocument parse(const QByteArray &text, QString *error = nullptr);

// Some top-level members of a JSON object, picked out of its text in one pass without building
// the document: for each of the names, the member's value as it stands in the text (a string
// with its quotes), or an empty view when the object has no such member. Only for plain text,
// which Qt's parser is sure to accept as it stands: one object in JSON's strict grammar, at most
// 64 levels deep, with valid UTF-8 and no control characters, noncharacters or escaped
// surrogates in its strings, no escape in a key and no key twice in one object, numbers of at
// most 32 characters with an exponent of at most two digits. False for any other text, which
// the caller reads with parse() instead (and that refuses what is not JSON).
bool pickPlainMembers(
    std::string_view text, std::initializer_list<std::string_view> names, std::string_view *values);

// A reply of the shape {"KEY": [element, …], …} read element by element, so that one element
// that names a key twice spoils only itself: `elements` holds each element read on its own (a
// null document for a spoiled one), `ids` the text of each element's own "id" (empty when it
// has none or names it twice). No array under the key reads as no elements. False, with the
// reason in *error, when the text around the array is not JSON or names a key twice itself;
// then nothing of it is to be read.
struct Elements
{
    QList<QJsonDocument> elements;
    QStringList ids;
};
bool parseElements(const QByteArray &text, const QString &key, Elements *out, QString *error);

} // namespace JsonText
