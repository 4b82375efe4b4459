#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// A data folder's items and sync log as they lie on disk, read with SQLite read-only, apart
// from the program: what a check compares with the files beside them.
namespace ferrylo::e2e {

struct StoreRow {
  std::string id;
  std::string type;
  std::string content_ref;
  std::string updated_at;
  std::string name;
  std::string sha256;
  std::optional<int64_t> size_bytes;
  std::string text_preview;
};

struct StoreLogEntry {
  std::string item_id;
  std::string op;
  std::string updated_at;
  std::string payload;
};

struct StoreSnapshot {
  std::vector<StoreRow> rows;      // by id
  std::vector<StoreLogEntry> log;  // in the order written
  std::string error;               // what could not be read, if anything
};

StoreSnapshot read_store(const std::filesystem::path& db_path);

}  // namespace ferrylo::e2e
