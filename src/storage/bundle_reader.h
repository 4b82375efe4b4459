#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/bundle_manifest.h"
#include "storage/bundle_zip.h"
#include "util/error.h"

namespace ferrylo::storage {

// A bundle archive that passed every test of the reader. `archive` keeps the file open while
// the value lives; `manifest` is a plain value that may be kept after the archive goes.
struct OpenedConversationBundle {
  ZipArchive archive;
  ConversationBundleManifestPayload manifest;
};

// Opens the archive at `path` and proves it is exactly what its manifest says: limits, a
// parsable manifest, clean and unique member paths in their folders, no unlisted member, and
// sizes and SHA-256 digests that match. The first failing test ends the call with its message.
Result<OpenedConversationBundle> open_conversation_bundle(const std::filesystem::path& path);

// open_conversation_bundle, keeping only the verdict.
Status verify_conversation_bundle(const std::filesystem::path& path);

// One member read whole: at most 32 MiB, and exactly `expected_size` bytes when that is given.
Result<std::string> read_bundle_entry(ZipArchive& archive, std::string_view name,
                                      std::optional<uint64_t> expected_size);

// The form of a digest only: 64 ASCII hexadecimal digits, either letter case; else `message`.
Status verify_entry_hash(std::string_view digest, std::string_view message);

}  // namespace ferrylo::storage
