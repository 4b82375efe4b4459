#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/time.h"

// The conversation bundle archive: its fixed member names, its limits and its manifest.
namespace ferrylo::storage {

inline constexpr std::string_view BUNDLE_TRANSCRIPT_PATH = "conversation.md";
inline constexpr std::string_view BUNDLE_MANIFEST_PATH = "manifest.json";
inline constexpr std::string_view BUNDLE_VERSION = "1";

// What the reader accepts; the sending side keeps within the same numbers.
inline constexpr uint64_t BUNDLE_MAX_ARCHIVE_BYTES = 128ull * 1024 * 1024;
inline constexpr uint64_t BUNDLE_MAX_MANIFEST_BYTES = 1024 * 1024;
inline constexpr uint64_t BUNDLE_MAX_MEMBER_BYTES = 32ull * 1024 * 1024;
inline constexpr uint64_t BUNDLE_MAX_TOTAL_BYTES = 128ull * 1024 * 1024;
inline constexpr size_t BUNDLE_MAX_ENTRIES = 128;

// Limits appear in messages as whole mebibytes.
constexpr uint64_t whole_mib(uint64_t bytes) {
  return bytes / (1024 * 1024);
}

enum class BundleEntryRole { Reference, Attachment };

// "reference" / "attachment"
std::string_view bundle_entry_role_name(BundleEntryRole role);
// The folder of the role's members, "files" or "attachments".
std::string_view bundle_entry_role_folder(BundleEntryRole role);

struct ConversationBundleEntryPayload {
  std::string path;  // the member name: "files/..." or "attachments/..."
  BundleEntryRole role = BundleEntryRole::Reference;
  std::string name;
  std::optional<std::string> mime_type;
  int64_t size_bytes = 0;
  std::string sha256;

  bool operator==(const ConversationBundleEntryPayload&) const = default;
};

struct ConversationBundleManifestPayload {
  std::string bundle_version;
  std::string title;
  std::optional<std::string> source_label;
  std::optional<std::string> source_url;
  util::UtcTime created_at;
  std::string transcript_path;
  std::string transcript_sha256;
  std::vector<ConversationBundleEntryPayload> entries;

  bool operator==(const ConversationBundleManifestPayload&) const = default;
};

// The text of "manifest.json": indented by two spaces, keys in declaration order, no final line
// break. Fails with StorageError::Json when a text is not valid UTF-8.
Result<std::string> write_bundle_manifest(const ConversationBundleManifestPayload& manifest);

// Reads the manifest strictly: exact keys, unknown keys skipped, a repeated key fails, sizes are
// 64-bit integers, `role` one of the two names, objects at both levels. Only white space may
// surround the object. Errors are StorageError::Json with the reader's text.
Result<ConversationBundleManifestPayload> parse_bundle_manifest(std::string_view text);

}  // namespace ferrylo::storage
