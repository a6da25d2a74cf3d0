#pragma once

#include <QString>

// Real requests, each on a new connection, while 40 others send a header line a second.
void slowHeaders(const QString &provider, int port, const QString &database);
// A 10 MB result body: refused at its headers, or only once read.
void hugeBody(const QString &provider, int port, const QString &database);
