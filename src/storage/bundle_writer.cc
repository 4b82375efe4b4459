#include "storage/bundle_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <vector>

#include "platform/fs.h"
#include "storage/bundle_manifest.h"
#include "storage/bundle_paths.h"
#include "storage/bundle_zip.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::storage {

namespace {

namespace fs = std::filesystem;

// The final component of a staged path, when it is valid UTF-8.
std::optional<std::string> utf8_file_name(const std::string& path) {
  std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

std::string entry_name_for(const BundleSource& source, const std::string& staged_path) {
  if (source.entry_path && !util::is_blank(*source.entry_path)) {
    return sanitize_bundle_path(util::trim_unicode_whitespace(*source.entry_path));
  }
  if (auto file = utf8_file_name(staged_path)) {
    // Cleaned the way every piece of a member name is, so the reader accepts it.
    std::string cleaned = clean_bundle_path_piece(*file);
    if (!cleaned.empty()) return cleaned;
  }
  return "item";
}

// The whole content of a staged file, with the writer's texts for each failing step.
Result<std::string> read_staged_file(const std::string& path, uint64_t expected_size) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return util::fail_message(fmt::format("Unable to open {}", path));
  std::string bytes;
  // The size may be stale or wild; it is a hint, bounded by what a member may hold.
  bytes.reserve(std::min(expected_size, BUNDLE_MAX_MEMBER_BYTES));
  char buf[64 * 1024];
  while (true) {
    const ssize_t r = ::read(fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      return util::fail_message(
          fmt::format("Unable to read '{}' while creating the conversation bundle.", path));
    }
    if (r == 0) break;
    bytes.append(buf, static_cast<size_t>(r));
  }
  return bytes;
}

Result<std::vector<ConversationBundleEntryPayload>> add_bundle_sources(
    ZipArchive& zip, std::set<std::string>& used_names, std::string_view folder,
    BundleEntryRole role, std::span<const BundleSource> sources) {
  std::vector<ConversationBundleEntryPayload> entries;
  entries.reserve(sources.size());
  for (const BundleSource& source : sources) {
    if (!source.path) {
      return util::fail_message("Conversation bundle source is missing a staged file path.");
    }
    const std::string& path = *source.path;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
      return util::fail_message(fmt::format("Bundle source '{}' does not exist.", path));
    }
    if (!S_ISREG(st.st_mode)) {
      return util::fail_message(fmt::format("Bundle source '{}' is not a file.", path));
    }
    const std::string member = unique_bundle_member_name(
        fmt::format("{}/{}", folder, entry_name_for(source, path)), used_names);
    const std::optional<std::string> file_name = utf8_file_name(path);
    std::optional<std::string> mime = source.mime_type;
    if (!mime) mime = bundle_mime_type_for_file_name(fs::path(path).filename().string());

    if (::stat(path.c_str(), &st) != 0) {
      return util::fail_message(fmt::format("Unable to read metadata for {}", path));
    }
    const auto size_bytes = static_cast<int64_t>(st.st_size);
    std::string name = source.name ? *source.name : file_name ? *file_name : "attachment";

    TRY_ASSIGN(std::string bytes, read_staged_file(path, static_cast<uint64_t>(size_bytes)));
    std::string digest = util::sha256_hex(bytes);
    if (!zip.add_member(member, std::move(bytes))) {
      return util::fail_message(fmt::format("Unable to write '{}' into bundle archive.", path));
    }
    entries.push_back(
        {member, role, std::move(name), std::move(mime), size_bytes, std::move(digest)});
  }
  return entries;
}

}  // namespace

Status create_conversation_bundle(const fs::path& archive_path, std::string_view title,
                                  util::UtcTime created_at,
                                  const ConversationBundleContent& content) {
  // Opened here, not by libzip, so that a bad target fails first and the file is never
  // replaced behind the caller's back.
  util::UniqueFd fd(::open(archive_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC,
                           platform::PRIVATE_FILE_MODE));
  if (!fd) {
    return util::fail_message(
        fmt::format("Unable to create bundle archive at {}", platform::path_display(archive_path)));
  }
  TRY_ASSIGN(ZipArchive zip, ZipArchive::create(std::move(fd)));
  std::set<std::string> used_names;

  if (auto added =
          zip.add_member(std::string(BUNDLE_TRANSCRIPT_PATH), std::string(content.transcript));
      !added) {
    return util::fail(StorageError::io(added.error().text()));
  }
  TRY_ASSIGN(auto references, add_bundle_sources(zip, used_names, "files",
                                                 BundleEntryRole::Reference, content.references));
  TRY_ASSIGN(auto attachments,
             add_bundle_sources(zip, used_names, "attachments", BundleEntryRole::Attachment,
                                content.attachments));

  ConversationBundleManifestPayload manifest{
      .bundle_version = std::string(BUNDLE_VERSION),
      .title = std::string(title),
      .source_label = content.source_label,
      .source_url = content.source_url,
      .created_at = created_at,
      .transcript_path = std::string(BUNDLE_TRANSCRIPT_PATH),
      .transcript_sha256 = util::sha256_hex(content.transcript),
      .entries = std::move(references),
  };
  for (auto& e : attachments) manifest.entries.push_back(std::move(e));
  TRY_ASSIGN(std::string manifest_text, write_bundle_manifest(manifest));
  if (auto added = zip.add_member(std::string(BUNDLE_MANIFEST_PATH), std::move(manifest_text));
      !added) {
    return util::fail(StorageError::io(added.error().text()));
  }
  return zip.finish();
}

Result<uint64_t> staged_sources_total_size(std::span<const BundleSource> sources) {
  uint64_t total = 0;
  for (const BundleSource& source : sources) {
    if (!source.path) {
      return util::fail_message("Sandbox staged source is missing a filesystem path.");
    }
    struct stat st;
    if (::stat(source.path->c_str(), &st) != 0) {
      return util::fail_message(fmt::format("Unable to read metadata for {}", *source.path));
    }
    const auto size = static_cast<uint64_t>(st.st_size);
    total = size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + size;
  }
  return total;
}

}  // namespace ferrylo::storage
