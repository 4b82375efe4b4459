/*
 * Opens a conversation bundle and hands it over only once its archive and its manifest agree.
 * open_conversation_bundle goes from cheap checks to costly ones: file size and kind, the manifest
 * and its rules, the member count, the digest of each member, and last the local headers. The
 * order matters, since later steps build on earlier ones, such as distinct paths and sizes that
 * are not negative. Hashing and later reads of a member share one opening step, so the same limits
 * hold for both. The result keeps the archive open for those later reads.
 */
#include "storage/bundle_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <limits>
#include <set>

#include "platform/fs.h"
#include "storage/bundle_paths.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::storage {

namespace {

// Shared by check_manifest, which tests the size the manifest declares, and open_bundle_entry,
// which tests the size the archive gives, so both refusals read alike.
Status fail_entry_limit(std::string_view name) {
  return util::fail_message(
      fmt::format("Conversation bundle entry '{}' exceeds the {} MB per-file limit.", name,
                  whole_mib(BUNDLE_MAX_MEMBER_BYTES)));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The manifest's own tests, made before any other member is inflated.
Status check_manifest(const ConversationBundleManifestPayload& m) {
  if (util::is_blank(m.bundle_version)) {
    return util::fail_message("Conversation bundle manifest is missing bundle_version.");
  }
  if (util::is_blank(m.title)) {
    return util::fail_message("Conversation bundle manifest is missing a title.");
  }
  if (sanitize_bundle_path(m.transcript_path) != m.transcript_path ||
      m.transcript_path != BUNDLE_TRANSCRIPT_PATH) {
    return util::fail_message("Conversation bundle transcript_path is invalid.");
  }
  TRY_STATUS(
      verify_entry_hash(m.transcript_sha256, "Conversation bundle transcript hash is invalid."));
  // Tested before the loop, so an overlong list costs no work per entry; 128 entries pass, 129 do
  // not.
  if (m.entries.size() > BUNDLE_MAX_ENTRIES) {
    return util::fail_message(
        fmt::format("Conversation bundle exceeds the {} file entry limit.", BUNDLE_MAX_ENTRIES));
  }
  // Holds views into `m`, which outlives it. When the loop ends all paths are known to be
  // distinct, and the member count in open_conversation_bundle relies on that.
  std::set<std::string_view> seen{BUNDLE_MANIFEST_PATH, m.transcript_path};
  for (const auto& e : m.entries) {
    if (util::is_blank(e.name)) {
      return util::fail_message(
          fmt::format("Conversation bundle entry '{}' is missing a display name.", e.path));
    }
    // Must come before the cast below: -1 would turn into 18446744073709551615 and be reported as
    // too large instead of invalid.
    if (e.size_bytes < 0) {
      return util::fail_message(
          fmt::format("Conversation bundle entry '{}' has an invalid size.", e.path));
    }
    if (static_cast<uint64_t>(e.size_bytes) > BUNDLE_MAX_MEMBER_BYTES) {
      return fail_entry_limit(e.path);
    }
    TRY_STATUS(verify_entry_hash(
        e.sha256, fmt::format("Conversation bundle entry '{}' has an invalid hash.", e.path)));
    // The cleaning serves as a test, not as a repair: a path it would change is refused.
    // "files//a.txt" loses its empty piece, no longer equals itself and fails.
    if (sanitize_bundle_path(e.path) != e.path) {
      return util::fail_message(
          fmt::format("Conversation bundle entry path '{}' is invalid.", e.path));
    }
    // The slash belongs to the prefix, so "filesystem/a" does not pass for "files". A bare
    // "files/" has already failed the test above, so a name follows the folder.
    const std::string prefix = fmt::format("{}/", bundle_entry_role_folder(e.role));
    if (!e.path.starts_with(prefix)) {
      return util::fail_message(
          fmt::format("Conversation bundle entry '{}' is not inside '{}'.", e.path, prefix));
    }
    if (!seen.insert(e.path).second) {
      return util::fail_message(
          fmt::format("Conversation bundle contains duplicate entry path '{}'.", e.path));
    }
  }
  return {};
}

// Stops at the largest value instead of wrapping, so an overlong sum still compares as over a
// limit. The test subtracts because adding could itself overflow: with a at the maximum minus 1
// and b = 3, 3 > 1 gives the maximum, where the plain sum would wrap to 1.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// The digest does not depend on this value; only the memory in use and the number of updates do.
constexpr size_t HASH_PIECE_BYTES = 256 * 1024;

// `size` is what the archive gives for the member, already held against the member limit, and it
// feeds the running total.
struct EntryDigest {
  std::string sha256;
  uint64_t size = 0;
};

// The member `name`, open, and its size, with the rules every read of a member follows: it is
// there, within the member limit, and of the size its manifest gives.
Result<std::pair<ZipArchive::Member, uint64_t>> open_bundle_entry(
    ZipArchive& archive, std::string_view name, std::optional<uint64_t> expected_size) {
  const auto info = archive.find(name);
  auto member = info ? archive.open_member(*info) : std::nullopt;
  // A name that is not found and a member that will not open get the same message. Past this test
  // `info` is set too, since a member is opened only from it.
  if (!member) {
    return util::fail_message(fmt::format("Conversation bundle is missing '{}'", name));
  }
  if (info->size > BUNDLE_MAX_MEMBER_BYTES) {
    return std::unexpected(fail_entry_limit(name).error());
  }
  // The manifest gives no size for the transcript, so its caller passes none and only the member
  // limit applies.
  if (expected_size && *expected_size != info->size) {
    return util::fail_message(
        fmt::format("Conversation bundle entry '{}' size does not match its manifest.", name));
  }
  return std::pair{std::move(*member), info->size};
}

// A member's digest, read a piece at a time so that no member is held whole.
Result<EntryDigest> hash_bundle_entry(ZipArchive& archive, std::string_view name,
                                      std::optional<uint64_t> expected_size) {
  TRY_ASSIGN(auto opened, open_bundle_entry(archive, name, expected_size));
  util::Sha256 hash;
  TRY_STATUS(opened.first.read_pieces(name, HASH_PIECE_BYTES,
                                      [&](std::string_view piece) { hash.update(piece); }));
  // Reached only when every piece was read, so a failed read does not yield the digest of a part.
  return EntryDigest{hash.finish_hex(), opened.second};
}

}  // namespace

// Tests the form alone: 64 hexadecimal digits, four bits each, make the 256 bits of a SHA-256.
// Whether the digest fits the content is settled once the member has been hashed.
Status verify_entry_hash(std::string_view digest, std::string_view message) {
  if (digest.size() != 64) return util::fail_message(std::string(message));
  for (char c : digest) {
    if (!is_hex_digit(c)) return util::fail_message(std::string(message));
  }
  return {};
}

Result<std::string> read_bundle_entry(ZipArchive& archive, std::string_view name,
                                      std::optional<uint64_t> expected_size) {
  // The whole member ends up in memory, up to 32 MiB, and no digest is compared here; for an
  // archive from open_conversation_bundle that was done on opening.
  TRY_ASSIGN(auto opened, open_bundle_entry(archive, name, expected_size));
  return opened.first.read_all(name);
}

Result<OpenedConversationBundle> open_conversation_bundle(const std::filesystem::path& path) {
  const std::string shown = platform::path_display(path);
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return util::fail_message(fmt::format("Unable to stat conversation bundle at {}", shown));
  }
  const auto too_large = [] {
    return util::fail_message(fmt::format("Conversation bundle exceeds the {} MB sandbox limit.",
                                          whole_mib(BUNDLE_MAX_ARCHIVE_BYTES)));
  };
  // This first look goes by path and refuses an oversized file without opening it.
  if (static_cast<uint64_t>(st.st_size) > BUNDLE_MAX_ARCHIVE_BYTES) return too_large();
  // Only a regular file can be an archive; anything else could block or never end.
  util::UniqueFd fd(S_ISREG(st.st_mode) ? ::open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
  // fstat refills `st` from the open descriptor, so the size used from here on is that of the file
  // that will be read.
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return util::fail_message(fmt::format("Unable to open conversation bundle at {}", shown));
  }
  // The file opened may not be the one examined; the limit holds for what is read.
  if (static_cast<uint64_t>(st.st_size) > BUNDLE_MAX_ARCHIVE_BYTES) return too_large();

  auto zip = ZipArchive::open_for_reading(std::move(fd), static_cast<uint64_t>(st.st_size));
  if (!zip) return util::fail_message("Unable to read conversation bundle archive");
  ZipArchive archive = std::move(*zip);

  const auto manifest_info = archive.find(BUNDLE_MANIFEST_PATH);
  auto manifest_member = manifest_info ? archive.open_member(*manifest_info) : std::nullopt;
  if (!manifest_member) return util::fail_message("Conversation bundle is missing manifest.json");
  // Far tighter than the 32 MiB for other members, because this one is held whole and then parsed.
  // The test comes before the read, so the limit also bounds the memory.
  if (manifest_info->size > BUNDLE_MAX_MANIFEST_BYTES) {
    return util::fail_message("Conversation bundle manifest is too large to inspect safely.");
  }
  TRY_ASSIGN(std::string manifest_text, manifest_member->read_all(BUNDLE_MANIFEST_PATH));
  // The text has been copied out, so the member is let go before the archive opens others and is
  // moved to the caller.
  manifest_member.reset();
  if (!util::is_valid_utf8(manifest_text)) {
    return util::fail(StorageError::io("stream did not contain valid UTF-8"));
  }
  auto parsed = parse_bundle_manifest(manifest_text);
  if (!parsed) return util::fail_message("Conversation bundle manifest could not be parsed");
  ConversationBundleManifestPayload manifest = std::move(*parsed);

  TRY_STATUS(check_manifest(manifest));
  // The entries plus the manifest and the transcript: 3 entries make 5 members. The names are
  // distinct and each must be found, so an equal count leaves no room for a member the manifest
  // does not list.
  const uint64_t expected_members = manifest.entries.size() + 2;
  if (archive.member_count() != expected_members) {
    return util::fail_message(
        fmt::format("Conversation bundle manifest expects {} archive entries, but found {}.",
                    expected_members, archive.member_count()));
  }

  TRY_ASSIGN(const EntryDigest transcript,
             hash_bundle_entry(archive, manifest.transcript_path, std::nullopt));
  if (transcript.sha256 != manifest.transcript_sha256) {
    return util::fail_message("Conversation bundle transcript failed sandbox hash verification.");
  }
  // The manifest counts towards the total as well. These two reach 33 MiB at most, below the limit
  // of 128 MiB, so the first test can wait for the loop.
  uint64_t total = saturating_add(transcript.size, manifest_info->size);

  for (const auto& e : manifest.entries) {
    TRY_ASSIGN(const EntryDigest digest,
               hash_bundle_entry(archive, e.path, static_cast<uint64_t>(e.size_bytes)));
    total = saturating_add(total, digest.size);
    // Tested after each entry, so hashing stops at the first one that goes over. Exactly 128 MiB
    // passes; four entries of 32 MiB do not, since the manifest comes on top.
    if (total > BUNDLE_MAX_TOTAL_BYTES) {
      return util::fail_message(
          fmt::format("Conversation bundle exceeds the {} MB total size limit.",
                      whole_mib(BUNDLE_MAX_TOTAL_BYTES)));
    }
    if (digest.sha256 != e.sha256) {
      return util::fail_message(
          fmt::format("Conversation bundle entry '{}' failed sandbox hash verification.", e.path));
    }
  }
  // Last, so that each refusal above keeps its own text.
  if (!archive.check_local_headers()) {
    return util::fail_message("Conversation bundle local headers do not match its directory.");
  }
  return OpenedConversationBundle{std::move(archive), std::move(manifest)};
}

Status verify_conversation_bundle(const std::filesystem::path& path) {
  // Runs the full opening for its checks alone; the archive and manifest are dropped on return,
  // and the first refusal is passed on unchanged.
  TRY_ASSIGN(OpenedConversationBundle opened, open_conversation_bundle(path));
  (void)opened;
  return {};
}

}  // namespace ferrylo::storage
