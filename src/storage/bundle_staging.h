#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/bundle_source.h"
#include "storage/sandbox.h"
#include "util/error.h"

// The sources of a conversation bundle on their way into its archive: paths named by the user
// become records, and every record is copied (or written, for inline content) into a staging
// workspace, so the writer only ever reads staged copies.
namespace ferrylo::storage {

// How a source is named in messages: its name, else its entry path, else its path (presence
// alone decides), else "bundle source".
std::string bundle_source_label(const BundleSource& source);

// One record per path text, in order: `path` is the text as given (a filesystem path, bytes
// kept), `entry_path` the path below the working directory when it lies inside it, else the
// path itself, as UTF-8 with '/' separators and without leading "./" or '/' ("item" or the file
// name when nothing is left). The first path that cannot be found fails with "Bundle source '{}'
// does not exist.", one that is no regular file with "Bundle source '{}' is not a file.", one
// that cannot be opened for reading with "Unable to read bundle source '{}': " and the reason.
Result<std::vector<BundleSource>> resolve_bundle_source(std::span<const std::string> paths);

// Stages each source into `subfolder` of the workspace, in order, at most 32 MiB each: a
// non-blank `path` by import_into_sandbox (required), else `text`, else the decoded
// `bytes_b64` by stage_inline_bundle_source. Gives the staged records: `path` the copy,
// `entry_path`, `name` and `mime_type` kept, no inline content. The first failure ends it;
// what was staged stays for the workspace's release.
Result<std::vector<BundleSource>> stage_bundle_sources(const StagingWorkspace& workspace,
                                                       std::string_view subfolder,
                                                       std::span<const BundleSource> sources);

// Writes `content` as a new file in `subfolder` of the workspace, named after the source's
// `name`, else the last piece of its `entry_path`, else "attachment.txt" (cleaned, made unique,
// created exclusively), and gives its path.
Result<std::filesystem::path> stage_inline_bundle_source(std::optional<uint64_t> limit_bytes,
                                                         const StagingWorkspace& workspace,
                                                         std::string_view subfolder,
                                                         const BundleSource& source,
                                                         std::string_view content);

}  // namespace ferrylo::storage
