#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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
// The same on a connection the caller has locked, as one step of its transaction, stamped `at`
// when given.
Status append_sync_log(Connection::Guard& log_db, std::string_view op, std::string_view item_id,
                       const util::JsonValue& payload, std::optional<util::UtcTime> at = {});

// The time of the newest "delete" entry of `item_id`; none when it was never deleted here. One
// probe of the deletions' index by item, however long the log.
Result<std::optional<util::UtcTime>> latest_deletion(Connection& db, std::string_view item_id);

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

// Every "delete" entry as a tombstone, newest first, read a page at a time as they are asked
// for, through the partial index of the deletions. Only the three columns a tombstone needs are
// read (the log grows for ever, and a push must not parse every payload it ever logged): a reader
// that stops early costs what it read, not what the log holds, and memory stays one page whatever
// the log's length. Entries with one time stamp come in the order they were logged. Each page is
// one statement, run to its end under the connection's mutex.
class DeleteTombstoneCursor {
 public:
  explicit DeleteTombstoneCursor(Connection& db) : db_(db) {}

  // The next tombstone; none after the last.
  Result<std::optional<DeleteTombstone>> next();

  static constexpr int64_t PAGE_ROWS = 256;

 private:
  Status read_page();

  Connection& db_;
  std::vector<DeleteTombstone> page_;
  size_t at_ = 0;
  // Where the last page ended: its time stamp as stored and its row id.
  std::optional<std::pair<std::string, int64_t>> after_;
  bool done_ = false;
};

// A row of the six sync-log columns in table order.
Result<SyncLogEntry> map_sync_log_row(const sql::Statement& row);

}  // namespace ferrylo::storage
