/*
 * Copies two tables of a store into one snapshot through a single connection. A shared helper runs
 * each query and passes its rows to a callback that appends them. A failed open returns at once,
 * but a failed items query still lets the log query run, so check error before relying on rows or
 * log.
 */
#include "e2e/store_snapshot.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <functional>
#include <memory>

namespace ferrylo::e2e {
namespace {

// SQL NULL and empty text both come back as "". The copy matters because SQLite's pointer dies
// with the next step.
std::string column_text(sqlite3_stmt* stmt, int i) {
  const auto* text = sqlite3_column_text(stmt, i);
  return text ? reinterpret_cast<const char*>(text) : "";
}

}  // namespace

StoreSnapshot read_store(const std::filesystem::path& db_path) {
  StoreSnapshot store;
  sqlite3* opened = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &opened, SQLITE_OPEN_READONLY, nullptr);
  // Owned before rc is checked, since a failed open can still leave a handle that holds the
  // message and needs closing.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(opened, sqlite3_close);
  if (rc != SQLITE_OK) {
    store.error = fmt::format("cannot open {}: {}", db_path.string(), sqlite3_errmsg(db.get()));
    return store;
  }
  // Two readers opening a WAL store at once can find one of them recovering it; without a wait
  // the other reads nothing at all, which a check would take for an empty store.
  sqlite3_busy_timeout(db.get(), 5000);
  const auto query = [&](const char* sql, const std::function<void(sqlite3_stmt*)>& row) {
    sqlite3_stmt* prepared = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql, -1, &prepared, nullptr) != SQLITE_OK) {
      store.error = fmt::format("{}: {}", sql, sqlite3_errmsg(db.get()));
      return;
    }
    const std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(prepared,
                                                                          sqlite3_finalize);
    int step = SQLITE_ROW;
    while ((step = sqlite3_step(stmt.get())) == SQLITE_ROW) row(stmt.get());
    // Rows already passed on stay in the snapshot when a later step fails.
    if (step != SQLITE_DONE) store.error = fmt::format("{}: {}", sql, sqlite3_errmsg(db.get()));
  };
  query(
      "SELECT id, type, content_ref, updated_at, name, sha256, size_bytes, text_preview "
      "FROM items ORDER BY id",
      [&](sqlite3_stmt* s) {
        StoreRow r{column_text(s, 0), column_text(s, 1), column_text(s, 2), column_text(s, 3),
                   column_text(s, 4), column_text(s, 5), std::nullopt,      column_text(s, 7)};
        // Column 6 read as an integer would turn NULL into 0, the size of an empty file.
        if (sqlite3_column_type(s, 6) != SQLITE_NULL) r.size_bytes = sqlite3_column_int64(s, 6);
        store.rows.push_back(std::move(r));
      });
  query("SELECT item_id, op, updated_at, payload FROM sync_log ORDER BY rowid",
        [&](sqlite3_stmt* s) {
          store.log.push_back(
              {column_text(s, 0), column_text(s, 1), column_text(s, 2), column_text(s, 3)});
        });
  return store;
}

}  // namespace ferrylo::e2e
