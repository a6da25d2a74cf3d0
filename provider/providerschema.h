#pragma once

#include <QString>

class SqlConnection;

// The store's tables on SQLite and on PostgreSQL, one script per schema version for each, and
// the upgrade that brings a database to this program's version.
namespace ProviderSchema {

// The schema version this program creates and reads.
int version();

// Brings the tables up to version() in one transaction; instances starting at once on one
// PostgreSQL take turns on an advisory lock. Refuses a database of a newer version.
bool migrate(SqlConnection &db, QString *error);

} // namespace ProviderSchema
