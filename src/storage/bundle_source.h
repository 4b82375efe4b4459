#pragma once

#include <optional>
#include <string>

namespace ferrylo::storage {

// One source of a conversation bundle. The command line fills `path` and `entry_path`; staging
// copies the file (or writes the inline content) into a workspace and hands the writer records
// whose `path` is the staged copy and whose inline fields are absent. Texts are UTF-8, paths
// converted lossily.
struct BundleSource {
  std::optional<std::string> path = std::nullopt;  // the file to read
  std::optional<std::string> entry_path =
      std::nullopt;  // its path inside its bundle folder, '/'-separated
  std::optional<std::string> name = std::nullopt;  // display name
  std::optional<std::string> mime_type = std::nullopt;
  std::optional<std::string> text = std::nullopt;  // inline content
  std::optional<std::string> bytes_b64 =
      std::nullopt;  // inline content, standard Base64 with padding

  bool operator==(const BundleSource&) const = default;
};

}  // namespace ferrylo::storage
