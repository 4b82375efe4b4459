/*
 * Writes rows to the `sync_log` table and reads them back, either as whole entries or as a paged
 * stream of deletions. The whole-entry reads share one column list and one loop, which turns each
 * row into an entry through `map_sync_log_row`. Functions given a `Connection` lock it until their
 * statement has finished, while the append given a `Guard` runs under its caller's lock.
 * Newest-first order comes from comparing `updated_at` as text.
 */
#include "storage/sync_log.h"

#include <fmt/format.h>

#include "util/json_reader.h"
#include "util/random.h"

namespace ferrylo::storage {
namespace {

// The order here fixes the indexes `map_sync_log_row` reads, 0 for `id` to 5 for `payload`; change
// both together. It is a macro so that the literals after it join on, hence the trailing space.
#define SYNC_LOG_COLUMNS "SELECT id, device_id, item_id, op, updated_at, payload FROM sync_log "

// Steps `stmt` to its end, so the caller must still hold the connection's guard. One row that
// fails to map fails the whole list.
Result<std::vector<SyncLogEntry>> collect(sql::Statement& stmt) {
  std::vector<SyncLogEntry> entries;
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return entries;
    TRY_ASSIGN(auto entry, map_sync_log_row(stmt));
    entries.push_back(std::move(entry));
  }
}

}  // namespace

Status append_sync_log(Connection& log_db, std::string_view op, std::string_view item_id,
                       const util::JsonValue& payload) {
  auto guard = log_db.lock();
  return append_sync_log(guard, op, item_id, payload);
}

Status append_sync_log(Connection::Guard& guard, std::string_view op, std::string_view item_id,
                       const util::JsonValue& payload, std::optional<util::UtcTime> at) {
  const util::UtcTime now = at.value_or(util::utc_now());
  std::string device_id = "unknown";
  if (payload.is_object()) {
    const auto member = payload.find("device_id");
    if (member != payload.end() && member->is_string()) device_id = member->get<std::string>();
  }
  const std::string payload_text = util::dump_compact(payload);

  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(
                 guard.get(),
                 "INSERT INTO sync_log (id, device_id, item_id, op, updated_at, payload) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  stmt.bind_text(1, util::new_uuid_v4());
  stmt.bind_text(2, device_id);
  stmt.bind_text(3, item_id);
  stmt.bind_text(4, op);
  // The queries sort and compare this column as text, so another format here would break their
  // order and the cursor's page boundary.
  stmt.bind_text(5, util::format_rfc3339_offset(now));
  stmt.bind_text(6, payload_text);
  return stmt.run();
}

Result<std::optional<util::UtcTime>> latest_deletion(Connection& db, std::string_view item_id) {
  auto guard = db.lock();
  // Every stored time stamp has one form, in which text order is time order.
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(),
                                                "SELECT updated_at FROM sync_log WHERE op = "
                                                "'delete' AND item_id = ?1 ORDER BY updated_at "
                                                "DESC LIMIT 1"));
  stmt.bind_text(1, item_id);
  TRY_ASSIGN(const bool row, stmt.step());
  // Having no deletion is a success with an empty value, distinct from a failed query.
  if (!row) return std::optional<util::UtcTime>();
  TRY_ASSIGN(const util::UtcTime at, sql::datetime_column(stmt, 0));
  return std::optional<util::UtcTime>(at);
}

// Entries with equal time stamps come in no fixed order. SQLite takes a negative `limit` as no
// limit at all.
Result<std::vector<SyncLogEntry>> list_recent_sync_log(Connection& db, int64_t limit) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(
                            guard.get(), SYNC_LOG_COLUMNS "ORDER BY updated_at DESC LIMIT ?1"));
  stmt.bind_int64(1, limit);
  return collect(stmt);
}

Result<std::vector<SyncLogEntry>> list_delete_log(Connection& db) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), SYNC_LOG_COLUMNS
                                                "WHERE op = 'delete' ORDER BY updated_at DESC"));
  return collect(stmt);
}

Status DeleteTombstoneCursor::read_page() {
  page_.clear();
  at_ = 0;
  auto guard = db_.lock();
  // Ordered as the partial index stores its entries (time stamp descending, then row id), so a
  // page is read straight off the index: neither the other entries nor a sort are touched.
  constexpr std::string_view COLUMNS =
      "SELECT rowid, item_id, device_id, updated_at FROM sync_log WHERE op = 'delete' ";
  constexpr std::string_view ORDER = "ORDER BY updated_at DESC, rowid ASC LIMIT ?1";
  // Resumes just past the last row read. After ("T2", 7), row 8 at T2 and any row at an earlier T1
  // pass, while row 7 at T2 and anything newer do not.
  const std::string sql =
      after_ ? fmt::format("{}AND updated_at <= ?2 AND NOT (updated_at = ?2 AND rowid <= ?3) {}",
                           COLUMNS, ORDER)
             : fmt::format("{}{}", COLUMNS, ORDER);
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), sql));
  stmt.bind_int64(1, PAGE_ROWS);
  // Parameters 2 and 3 exist only in the statement that resumes after a row.
  if (after_) {
    stmt.bind_text(2, after_->first);
    stmt.bind_int64(3, after_->second);
  }
  int64_t rows = 0;
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) break;
    ++rows;
    DeleteTombstone t;
    TRY_ASSIGN(t.item_id, sql::required_text(stmt, 1));
    TRY_ASSIGN(t.device_id, sql::required_text(stmt, 2));
    // The boundary keeps the stamp's stored text, since the next page compares it with the column
    // for equality.
    TRY_ASSIGN(std::string stamp, sql::required_text(stmt, 3));
    TRY_ASSIGN(t.updated_at, sql::datetime_column(stmt, 3));
    after_ = std::pair(std::move(stamp), stmt.column_int64(0));
    page_.push_back(std::move(t));
  }
  // A full page may be the last: with 512 deletions the third read finds no rows and sets `done_`.
  if (rows < PAGE_ROWS) done_ = true;
  return {};
}

Result<std::optional<DeleteTombstone>> DeleteTombstoneCursor::next() {
  if (at_ == page_.size()) {
    if (done_) return std::nullopt;
    TRY_STATUS(read_page());
    // Reached when the log holds no deletions or the page before was both full and last.
    if (page_.empty()) return std::nullopt;
  }
  return std::move(page_[at_++]);
}

// `row` must stand on a row. Payload text that does not parse as JSON fails the mapping with a
// conversion error for column 5.
Result<SyncLogEntry> map_sync_log_row(const sql::Statement& row) {
  SyncLogEntry entry;
  TRY_ASSIGN(const auto payload_text, sql::required_text(row, 5));
  auto payload = util::json::parse_generic(payload_text);
  if (!payload) return std::unexpected(sql::conversion_error(5, payload.error().text()));
  entry.payload = std::move(*payload);
  TRY_ASSIGN(entry.id, sql::required_text(row, 0));
  TRY_ASSIGN(entry.device_id, sql::required_text(row, 1));
  TRY_ASSIGN(entry.item_id, sql::required_text(row, 2));
  TRY_ASSIGN(entry.op, sql::required_text(row, 3));
  TRY_ASSIGN(entry.updated_at, sql::datetime_column(row, 4));
  return entry;
}

}  // namespace ferrylo::storage
