#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "storage/connection.h"
#include "storage/sqlite.h"
#include "util/error.h"
#include "util/json_writer.h"
#include "util/time.h"

// The append-only log of item changes; its "delete" entries become the push's tombstones.
namespace ferrylo::storage {

inline constexpr std::string_view SYNC_OP_UPSERT = "upsert";
inline constexpr std::string_view SYNC_OP_DELETE = "delete";

struct SyncLogEntry {
  std::string id;
  std::string device_id;
  std::string item_id;
  std::string op;  // "upsert" or "delete"
  util::UtcTime updated_at;
  util::JsonValue payload;

  bool operator==(const SyncLogEntry&) const = default;
};

// Appends one entry stamped now. Its device id is the payload's "device_id" member when that is
// a string, else "unknown".
Status append_sync_log(Connection& log_db, std::string_view op, std::string_view item_id,
                       const util::JsonValue& payload);

// The newest `limit` entries, newest first.
Result<std::vector<SyncLogEntry>> list_recent_sync_log(Connection& db, int64_t limit);

// Every "delete" entry, newest first.
Result<std::vector<SyncLogEntry>> list_delete_log(Connection& db);

// What a push's tombstone carries of one "delete" entry.
struct DeleteTombstone {
  std::string item_id;
  std::string device_id;
  util::UtcTime updated_at;

  bool operator==(const DeleteTombstone&) const = default;
};

// Every "delete" entry as a tombstone, newest first. Reads only those three columns: the log
// grows for ever, and a push must not parse every payload it ever logged.
Result<std::vector<DeleteTombstone>> list_delete_tombstones(Connection& db);

// A row of the six sync-log columns in table order.
Result<SyncLogEntry> map_sync_log_row(const sql::Statement& row);

}  // namespace ferrylo::storage
