/*
 * Writes a bundle archive from a transcript and staged files. create_conversation_bundle opens the
 * target, queues the transcript, then has add_bundle_sources name, hash and queue each reference
 * and attachment; the entries that returns go into the manifest, which is queued last. Member data
 * is read and compressed only in the closing finish(), so the transcript and the staged files must
 * stay unchanged until then: the manifest already holds their digests.
 */
#include "storage/bundle_writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // A trailing '/' makes the file name empty. Callers answer none with a fixed word: "item" for
  // the member, "attachment" for the display name.
  std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == ".." || !util::is_valid_utf8(name)) {
    return std::nullopt;
  }
  return name;
}

// An entry path may bring folders with it; the staged file name gives a single piece. A blank
// entry path counts as absent.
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

constexpr size_t HASH_PIECE_BYTES = 256 * 1024;

// The digest of an open staged file, read in pieces from its start; the archive reads the file
// again as it writes the member, so no member is ever held in memory.
Result<std::string> hash_staged_file(int fd, const std::string& path) {
  util::Sha256 hash;
  std::string buffer(HASH_PIECE_BYTES, '\0');
  // pread works from `offset` and leaves the descriptor's own position alone. Reads may fall
  // short, so only a read of 0 bytes marks the end: with full pieces, 600,000 bytes arrive as
  // 262,144, 262,144 and 75,712, then 0. An interrupted read is repeated at the same offset.
  for (off_t offset = 0;;) {
    const ssize_t r = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      return util::fail_message(
          fmt::format("Unable to read '{}' while creating the conversation bundle.", path));
    }
    if (r == 0) return hash.finish_hex();
    hash.update(buffer.data(), static_cast<size_t>(r));
    offset += r;
  }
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
    // The folder is joined on before uniqueness is settled, so equal entry paths under "files/"
    // and "attachments/" do not collide.
    const std::string member = unique_bundle_member_name(
        fmt::format("{}/{}", folder, entry_name_for(source, path)), used_names);
    const std::optional<std::string> file_name = utf8_file_name(path);
    std::optional<std::string> mime = source.mime_type;
    if (!mime) mime = bundle_mime_type_for_file_name(fs::path(path).filename().string());

    if (::stat(path.c_str(), &st) != 0) {
      return util::fail_message(fmt::format("Unable to read metadata for {}", path));
    }
    // One stat supplies both the manifest's size and the length the archive reads, so the two
    // agree.
    const auto size_bytes = static_cast<int64_t>(st.st_size);
    // A given name is kept even when empty; "attachment" stands in for references too.
    std::string name = source.name ? *source.name : file_name ? *file_name : "attachment";

    // The same descriptor is hashed and then handed to the archive, so both passes read one file
    // even if the path is renamed in between. It stays open until finish(), one for each source.
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return util::fail_message(fmt::format("Unable to open {}", path));
    TRY_ASSIGN(std::string digest, hash_staged_file(fd.get(), path));
    if (!zip.add_member_file(member, std::move(fd), static_cast<uint64_t>(size_bytes))) {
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
  // Shared by the calls for both folders. The transcript and the manifest need no place in it, as
  // the other members lie under "files/" or "attachments/".
  std::set<std::string> used_names;

  // The transcript stays the caller's until the archive is finished: it is not copied.
  if (auto added = zip.add_member_view(std::string(BUNDLE_TRANSCRIPT_PATH), content.transcript);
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
  // Possible only now that the sizes and digests are known. Unlike the transcript, this local text
  // is moved into the archive, which keeps it alive until finish().
  TRY_ASSIGN(std::string manifest_text, write_bundle_manifest(manifest));
  if (auto added = zip.add_member(std::string(BUNDLE_MANIFEST_PATH), std::move(manifest_text));
      !added) {
    return util::fail(StorageError::io(added.error().text()));
  }
  // libzip does the real work here, so a staged file that cannot be read again, or a full disk,
  // shows up as this call's error.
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
    // Compares against the room left, as the sum itself could wrap: with 5 left, a size of 10
    // gives the maximum, while a size of 5 still fits exactly.
    total = size > std::numeric_limits<uint64_t>::max() - total
                ? std::numeric_limits<uint64_t>::max()
                : total + size;
  }
  return total;
}

}  // namespace ferrylo::storage
