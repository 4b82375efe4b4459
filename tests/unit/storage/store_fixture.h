/*
 * Gives store tests a private home folder and small helpers for files, modes and raw SQL. SetUp
 * makes a fresh temporary folder and points HOME and the XDG variables into it, so open() must run
 * after it. A test may open several handles on that one store and look beneath them with query()
 * and exec(). TearDown puts the environment back and then removes the folder.
 */
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "storage/sqlite.h"
#include "storage/storage.h"

namespace ferrylo::storage::testing {

namespace fs = std::filesystem;

inline constexpr const char* PROFILE = "ferrylo\\cli";

inline void write_text(const fs::path& p, const std::string& text) {
  // The unnamed stream closes at the end of this statement, so the bytes are handed to the file
  // before the function returns.
  std::ofstream(p, std::ios::binary) << text;
}

// A failed read records a test failure and returns "", so the caller carries on.
inline std::string read_text(const fs::path& p) {
  auto text = platform::read_file(p);
  EXPECT_TRUE(text) << p;
  return text ? *text : "";
}

// Sets an environment variable for the life of the value, then puts back what was there.
class ScopedEnv {
 public:
  // Only the pointer to the name is kept, so the name must outlive this object; an empty value
  // unsets the variable.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    // Copied into a string because setenv below may invalidate what getenv returned.
    if (const char* old = ::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A temporary HOME with its own XDG folders; the store opens under `data_dir()/ferrylo/cli`.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ferrylo-store-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, hence the mutable string; tmp_ must be
    // set before data_dir() is used.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmp_ = templ;
    env_.emplace_back(std::make_unique<ScopedEnv>("HOME", (tmp_ / "home").string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", data_dir().string()));
    env_.emplace_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", (tmp_ / "config").string()));
  }

  void TearDown() override {
    env_.clear();
    platform::remove_tree(tmp_);
  }

  fs::path data_dir() const { return tmp_ / "data"; }
  fs::path root() const { return data_dir() / "ferrylo" / "cli"; }

  // Returns null after recording a failure, so callers check the pointer before using it.
  std::shared_ptr<Storage> open() {
    auto opened = open_storage(PROFILE);
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
    return opened ? *opened : nullptr;
  }

  // Runs one statement on the store's connection; gives the rows' columns as text ("NULL" for
  // NULL).
  static std::vector<std::vector<std::string>> query(Storage& s, const std::string& sql) {
    auto guard = s.db->lock();
    auto stmt = sql::Statement::prepare(guard.get(), sql);
    EXPECT_TRUE(stmt) << sql << ": " << (stmt ? "" : stmt.error().text());
    std::vector<std::vector<std::string>> rows;
    if (!stmt) return rows;
    const int columns = stmt->column_count();
    for (;;) {
      auto row = stmt->step();
      EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().text());
      // An error and the end of the rows both stop here; only the error has recorded a failure.
      if (!row || !*row) break;
      std::vector<std::string> values;
      for (int i = 0; i < columns; ++i) {
        values.push_back(stmt->column_type(i) == SQLITE_NULL ? "NULL"
                                                             : std::string(stmt->column_text(i)));
      }
      rows.push_back(std::move(values));
    }
    return rows;
  }

  // A failed ASSERT leaves this helper only; the calling test goes on.
  static void exec(Storage& s, const std::string& sql) {
    auto guard = s.db->lock();
    auto ran = sql::execute_batch(guard.get(), sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().text();
  }

  static mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    // Drops the file type and keeps the permission and special bits: 0100600 becomes 0600. lstat
    // reports on a link itself, not its target.
    return st.st_mode & 07777;
  }

  // The names of the files directly inside a folder, sorted.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty list instead of throwing.
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path tmp_;

 private:
  // Held by pointer because ScopedEnv can be neither copied nor moved when the vector grows.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace ferrylo::storage::testing
