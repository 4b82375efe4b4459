#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"
#include "util/time.h"

// Owners of SQLite's connection and statement handles, and the column readers every row mapper
// shares.
namespace ferrylo::storage::sql {

// One open connection, closed when the owner goes.
class Database {
 public:
  Database() = default;
  explicit Database(sqlite3* db) : db_(db) {}

  sqlite3* get() const { return db_.get(); }
  explicit operator bool() const { return db_ != nullptr; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  std::unique_ptr<sqlite3, Closer> db_;
};

// The connection's latest error as a Db error (SQLite's own text).
StorageError db_error(sqlite3* db);

// One prepared statement, finalized when the owner goes. Bind failures are kept and reported by
// the next step, so that a statement's binds read as one block.
class Statement {
 public:
  static Result<Statement> prepare(sqlite3* db, std::string_view sql);
  // Prepares the first statement of `sql` and removes it from the front; none when only white
  // space or comments are left.
  static Result<std::optional<Statement>> prepare_next(sqlite3* db, std::string_view& sql);

  void bind_text(int index, std::string_view text);
  void bind_optional_text(int index, const std::optional<std::string>& text);
  void bind_int64(int index, int64_t value);
  void bind_optional_int64(int index, const std::optional<int64_t>& value);
  void bind_null(int index);

  // Advances to the next row: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring any rows.
  Status run();

  int column_count() const { return sqlite3_column_count(stmt_.get()); }
  int column_type(int index) const { return sqlite3_column_type(stmt_.get(), index); }
  // The column's bytes; valid until the next step.
  std::string_view column_text(int index) const;
  int64_t column_int64(int index) const { return sqlite3_column_int64(stmt_.get(), index); }
  std::string_view column_name(int index) const;

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
  };
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  void check_bind(int rc);

  sqlite3* db_ = nullptr;
  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  std::optional<StorageError> bind_error_;
};

// Runs every statement of a batch in order; the first failure stops the rest.
Status execute_batch(sqlite3* db, std::string_view sql);

// A write transaction of one connection, begun IMMEDIATE so that it never has to give up half
// way for another writer; rolled back when it goes without a commit. Its statements run under
// the same connection guard as the transaction itself.
class Transaction {
 public:
  static Result<Transaction> begin(sqlite3* db);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// "Integer", "Real", "Text", "Blob" or "Null".
std::string_view storage_class_name(int type);
// A column whose storage class the reader cannot take:
// "Invalid column type Integer at index: 6, name: name".
StorageError invalid_column_type(const Statement& stmt, int index);
// A column whose text the reader cannot convert: "Conversion error from type Text at index: 3, "
// followed by the cause.
StorageError conversion_error(int index, std::string_view cause);

// Text columns must hold valid UTF-8.
Result<std::string> required_text(const Statement& stmt, int index);
Result<std::optional<std::string>> optional_text(const Statement& stmt, int index);
Result<std::optional<int64_t>> optional_int64(const Statement& stmt, int index);
// A required date-time column in RFC 3339 text.
Result<util::UtcTime> datetime_column(const Statement& stmt, int index);

}  // namespace ferrylo::storage::sql
