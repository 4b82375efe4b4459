#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"
#include "storage/sqlite.h"
#include "util/error.h"

namespace ferrylo::storage {

// Creates the tables and indexes that are missing, then adds the columns that an older database
// lacks. The caller holds the connection.
Status migrate_schema(Connection::Guard& db);

// Whether the one-time sweep of an older version's temporary files in "notes" and "blobs" has
// run on this store; recorded only once it has, so a first open that is killed before it runs
// the sweep again.
Result<bool> leftovers_swept(Connection::Guard& db);
Status record_leftovers_swept(Connection::Guard& db);

// Adds `column` with `definition` to `table` (one of the store's own) unless a column of
// exactly that name exists.
Status ensure_column(Connection::Guard& db, std::string_view table, std::string_view column,
                     std::string_view definition);
// ensure_column for `items`.
Status ensure_item_column(Connection::Guard& db, std::string_view column,
                          std::string_view definition);

// The names (column 1) of the rows of a "PRAGMA table_info" statement.
Result<std::vector<std::string>> read_column_names(sql::Statement& table_info);

}  // namespace ferrylo::storage
