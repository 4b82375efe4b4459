#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/bundle_source.h"
#include "util/error.h"
#include "util/time.h"

namespace ferrylo::storage {

// What goes into one bundle besides its title and time, borrowed for the call. The sources are
// staged records: each `path` names a file in a staging workspace; inline content is never read
// here.
struct ConversationBundleContent {
  std::string_view transcript;
  std::span<const BundleSource> references;   // members under "files/"
  std::span<const BundleSource> attachments;  // members under "attachments/"
  std::optional<std::string> source_label;
  std::optional<std::string> source_url;
};

// Writes the archive at `archive_path` (created or truncated first): "conversation.md", the
// references, the attachments and "manifest.json", in that order. Enforces no size limit; a
// file already created stays in whatever state the writing reached when a step fails.
Status create_conversation_bundle(const std::filesystem::path& archive_path, std::string_view title,
                                  util::UtcTime created_at,
                                  const ConversationBundleContent& content);

// The sum of the staged files' sizes, saturating instead of wrapping.
Result<uint64_t> staged_sources_total_size(std::span<const BundleSource> sources);

}  // namespace ferrylo::storage
