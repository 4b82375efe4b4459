/*
 * Turns SQLite's C calls into results that carry a StorageError. SQL text enters through
 * prepare_next, which execute_batch calls in a loop and Statement::prepare calls once. A prepared
 * statement is bound, then stepped, and its columns are read while a row is ready. The typed
 * readers at the end check a column's storage class before converting it, so a mismatch becomes an
 * error instead of a silent SQLite conversion.
 */
#include "storage/sqlite.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace ferrylo::storage::sql {

// Call it straight after the failing call, as a later call on the connection can replace the
// message. A null handle gets the out-of-memory text.
StorageError db_error(sqlite3* db) {
  return StorageError::db(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(SQLITE_NOMEM));
}

Result<std::optional<Statement>> Statement::prepare_next(sqlite3* db, std::string_view& sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  Statement stmt(db, raw);
  if (rc != SQLITE_OK) return std::unexpected(db_error(db));
  // `tail` points into the caller's buffer, so the difference is the length consumed: "BEGIN;
  // COMMIT" loses 6 bytes and leaves " COMMIT".
  sql.remove_prefix(tail != nullptr ? static_cast<size_t>(tail - sql.data()) : sql.size());
  if (raw == nullptr) return std::optional<Statement>();
  return std::optional<Statement>(std::move(stmt));
}

// `sql` is a local view here, so text after the first statement is dropped without being run.
Result<Statement> Statement::prepare(sqlite3* db, std::string_view sql) {
  TRY_ASSIGN(auto stmt, prepare_next(db, sql));
  if (!stmt) return std::unexpected(StorageError::db("empty SQL statement"));
  return std::move(*stmt);
}

// Keeps the first failure only, and takes its text now because later binds can overwrite the
// connection's error.
void Statement::check_bind(int rc) {
  if (rc != SQLITE_OK && !bind_error_) bind_error_ = db_error(db_);
}

void Statement::bind_text(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go before the statement
  // is stepped.
  check_bind(sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                 SQLITE_UTF8));
}

void Statement::bind_optional_text(int index, const std::optional<std::string>& text) {
  if (text) {
    bind_text(index, *text);
  } else {
    bind_null(index);
  }
}

void Statement::bind_int64(int index, int64_t value) {
  check_bind(sqlite3_bind_int64(stmt_.get(), index, value));
}

void Statement::bind_optional_int64(int index, const std::optional<int64_t>& value) {
  if (value) {
    bind_int64(index, *value);
  } else {
    bind_null(index);
  }
}

void Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(stmt_.get(), index));
}

Result<bool> Statement::step() {
  // The bind error is never cleared, so a statement with a failed bind never reaches sqlite3_step.
  if (bind_error_) return std::unexpected(*bind_error_);
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(db_error(db_));
}

Status Statement::run() {
  for (;;) {
    TRY_ASSIGN(const bool row, step());
    if (!row) return {};
  }
}

std::string_view Statement::column_text(int index) const {
  // The text is fetched before its size, because the fetch may convert the value and change its
  // length. NULL gives an empty view, just as empty text does.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_.get(), index));
  if (text == nullptr) return {};
  return {text, static_cast<size_t>(sqlite3_column_bytes(stmt_.get(), index))};
}

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_.get(), index);
  return name != nullptr ? name : "";
}

Status execute_batch(sqlite3* db, std::string_view sql) {
  while (!sql.empty()) {
    // Each statement is prepared only after the one before it has run, so an index can name a
    // table created earlier in the batch.
    TRY_ASSIGN(auto stmt, Statement::prepare_next(db, sql));
    if (!stmt) break;
    TRY_STATUS(stmt->run());
  }
  return {};
}

Result<Transaction> Transaction::begin(sqlite3* db) {
  TRY_STATUS(execute_batch(db, "BEGIN IMMEDIATE"));
  return Transaction(db);
}

Transaction::~Transaction() {
  // A statement that failed may have ended the transaction itself; the rollback then fails,
  // which changes nothing.
  if (db_ != nullptr) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

Status Transaction::commit() {
  auto done = execute_batch(db_, "COMMIT");
  // Cleared only on success: after a failed COMMIT the destructor still rolls back.
  if (done) db_ = nullptr;
  return done;
}

std::string_view storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

StorageError invalid_column_type(const Statement& stmt, int index) {
  return StorageError::db(fmt::format("Invalid column type {} at index: {}, name: {}",
                                      storage_class_name(stmt.column_type(index)), index,
                                      stmt.column_name(index)));
}

StorageError conversion_error(int index, std::string_view cause) {
  return StorageError::db(
      fmt::format("Conversion error from type Text at index: {}, {}", index, cause));
}

Result<std::string> required_text(const Statement& stmt, int index) {
  // Tested before column_text, since SQLite leaves the type undefined after a conversion. An
  // integer 5 is refused, not read as "5".
  if (stmt.column_type(index) != SQLITE_TEXT)
    return std::unexpected(invalid_column_type(stmt, index));
  const std::string_view text = stmt.column_text(index);
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(conversion_error(index, "invalid UTF-8 text"));
  }
  return std::string(text);
}

Result<std::optional<std::string>> optional_text(const Statement& stmt, int index) {
  if (stmt.column_type(index) == SQLITE_NULL) return std::optional<std::string>();
  TRY_ASSIGN(auto text, required_text(stmt, index));
  return std::optional<std::string>(std::move(text));
}

// A Real such as 2.0 is an error, not truncated.
Result<std::optional<int64_t>> optional_int64(const Statement& stmt, int index) {
  switch (stmt.column_type(index)) {
    case SQLITE_NULL:
      return std::optional<int64_t>();
    case SQLITE_INTEGER:
      return std::optional<int64_t>(stmt.column_int64(index));
    default:
      return std::unexpected(invalid_column_type(stmt, index));
  }
}

// NULL fails in required_text as an invalid column type; text that doesn't parse gives a
// conversion error with the parser's cause.
Result<util::UtcTime> datetime_column(const Statement& stmt, int index) {
  TRY_ASSIGN(const auto text, required_text(stmt, index));
  auto parsed = util::parse_rfc3339(text);
  if (!parsed) return std::unexpected(conversion_error(index, parsed.error().text()));
  return *parsed;
}

}  // namespace ferrylo::storage::sql
