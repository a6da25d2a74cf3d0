#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QString>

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

} // namespace JsonText
