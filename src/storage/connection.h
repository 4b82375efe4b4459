#pragma once

#include <mutex>

#include "storage/sqlite.h"

namespace ferrylo::storage {

// The store's one SQLite connection behind its mutex. The connection is opened in SQLite's
// no-mutex mode, so every statement runs while holding a Guard, from prepare to the last row.
class Connection {
 public:
  explicit Connection(sql::Database db) : db_(std::move(db)) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Guard {
   public:
    sqlite3* get() const { return db_; }

   private:
    friend class Connection;
    Guard(std::mutex& mutex, sqlite3* db) : lock_(mutex), db_(db) {}
    std::unique_lock<std::mutex> lock_;
    sqlite3* db_;
  };

  Guard lock() { return Guard(mutex_, db_.get()); }

 private:
  std::mutex mutex_;
  sql::Database db_;
};

}  // namespace ferrylo::storage
