#include "storage/schema.h"

#include <fmt/format.h>

#include <algorithm>

namespace ferrylo::storage {
namespace {

// Run on every open, so an index added later reaches older databases too: storing new content
// looks its reference up, and without an index that costs a scan of every row; a push reads the
// newest deletions, which without the partial index means walking every entry the log ever got.
constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS items (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  content_ref TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  device_id TEXT NOT NULL,
  name TEXT,
  mime_type TEXT,
  size_bytes INTEGER,
  sha256 TEXT,
  text_preview TEXT,
  source_context_json TEXT,
  semantic_context_json TEXT,
  suggested_actions_json TEXT,
  intent_state TEXT NOT NULL DEFAULT 'captured',
  trust_context_json TEXT
);
CREATE INDEX IF NOT EXISTS idx_items_updated_at ON items(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_items_sha256 ON items(sha256);
CREATE INDEX IF NOT EXISTS idx_items_content_ref ON items(content_ref);
CREATE TABLE IF NOT EXISTS sync_log (
  id TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  item_id TEXT NOT NULL,
  op TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_sync_log_updated_at ON sync_log(updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_sync_log_deletes ON sync_log(updated_at DESC) WHERE op = 'delete';
CREATE INDEX IF NOT EXISTS idx_sync_log_deleted_items ON sync_log(item_id, updated_at) WHERE op = 'delete';
CREATE TABLE IF NOT EXISTS pairing (
  device_id TEXT PRIMARY KEY,
  pairing_token TEXT NOT NULL,
  display_name TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS relay_blobs (
  session TEXT NOT NULL,
  item_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  verified_at TEXT,
  PRIMARY KEY (item_id, session)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS relay_uploads_begun (
  session TEXT NOT NULL,
  item_id TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  PRIMARY KEY (item_id, session)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS device_clock (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  high_water TEXT,
  relay_offset_ms INTEGER NOT NULL DEFAULT 0,
  own_local TEXT
);
)sql";

// The user version from which the one-time look for an older version's temporary files beside
// the notes and blobs has been made.
constexpr int64_t LEFTOVERS_SWEPT_VERSION = 1;

struct ColumnMigration {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Columns that came after a table's first ones, in the order they were added. A relay blob
// recorded before its verification time was kept has none, and is asked about again.
constexpr ColumnMigration COLUMN_MIGRATIONS[] = {
    {"items", "source_context_json", "TEXT"},
    {"items", "semantic_context_json", "TEXT"},
    {"items", "suggested_actions_json", "TEXT"},
    {"items", "intent_state", "TEXT NOT NULL DEFAULT 'captured'"},
    {"items", "trust_context_json", "TEXT"},
    {"relay_blobs", "verified_at", "TEXT"},
    {"device_clock", "own_local", "TEXT"},
};

}  // namespace

Status migrate_schema(Connection::Guard& db) {
  TRY_STATUS(sql::execute_batch(db.get(), SCHEMA));
  for (const auto& m : COLUMN_MIGRATIONS) {
    TRY_STATUS(ensure_column(db, m.table, m.column, m.definition));
  }
  // After the columns it names: a push asks for the blobs confirmed longest ago.
  return sql::execute_batch(db.get(),
                            "CREATE INDEX IF NOT EXISTS idx_relay_blobs_confirmed ON "
                            "relay_blobs(session, verified_at)");
}

Result<bool> leftovers_swept(Connection::Guard& db) {
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(db.get(), "PRAGMA user_version"));
  TRY_ASSIGN(const bool row, stmt.step());
  return row && stmt.column_int64(0) >= LEFTOVERS_SWEPT_VERSION;
}

Status record_leftovers_swept(Connection::Guard& db) {
  return sql::execute_batch(db.get(),
                            fmt::format("PRAGMA user_version = {}", LEFTOVERS_SWEPT_VERSION));
}

Status ensure_column(Connection::Guard& db, std::string_view table, std::string_view column,
                     std::string_view definition) {
  TRY_ASSIGN(auto table_info,
             sql::Statement::prepare(db.get(), fmt::format("PRAGMA table_info({})", table)));
  TRY_ASSIGN(const auto names, read_column_names(table_info));
  if (std::find(names.begin(), names.end(), column) != names.end()) return {};
  TRY_ASSIGN(auto alter,
             sql::Statement::prepare(db.get(), fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table,
                                                           column, definition)));
  return alter.run();
}

Status ensure_item_column(Connection::Guard& db, std::string_view column,
                          std::string_view definition) {
  return ensure_column(db, "items", column, definition);
}

Result<std::vector<std::string>> read_column_names(sql::Statement& table_info) {
  std::vector<std::string> names;
  for (;;) {
    TRY_ASSIGN(const bool row, table_info.step());
    if (!row) return names;
    TRY_ASSIGN(auto name, sql::required_text(table_info, 1));
    names.push_back(std::move(name));
  }
}

}  // namespace ferrylo::storage
