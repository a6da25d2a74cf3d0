#pragma once

#include <QString>

#include <functional>

// Moves a store to PostgreSQL: every table of the source (a SQLite file or a postgresql:// URI)
// into an empty PostgreSQL database, both brought to this program's schema version first. The
// target is written in one transaction, so a copy that fails leaves it empty; the source is
// read from one snapshot, so a provider still writing to it yields a consistent (if not the
// newest) copy. Row ids are kept, and the target's id sequences continue after them.
namespace StoreCopy {

// Called once per table copied, with its row count.
using Progress = std::function<void(const QString &table, qint64 rows)>;

bool copy(const QString &source, const QString &target, const Progress &progress, QString *error);

} // namespace StoreCopy
