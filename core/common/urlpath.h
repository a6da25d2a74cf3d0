#pragma once

#include <QString>

namespace UrlPath {

// Text from outside (a request id from the server, the system code from the settings) as one
// percent-encoded path segment, so that no '/', '?' or '#' in it can change the path. Empty
// text and the dot segments "." and ".." cannot be made safe (URL parsers turn an encoded dot
// back into a dot) and give a null string: the caller must not send the request.
QString segment(const QString &text);

} // namespace UrlPath
