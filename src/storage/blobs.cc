/*
 * Turns a finished staged file into a blob named by its SHA-256 digest plus an optional extension,
 * and works out that name and its content_ref ahead of the move. store_blob picks the extension
 * and, unless it is given a digest, hashes the file; place_blob then looks up the target and
 * renames the file into the folder when the name is free. The early references go through the same
 * name builders as the move, so both give the same text. The extension is part of the name, so
 * equal bytes under two extensions make two blobs.
 */
#include "storage/blobs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;

// Counted in bytes without the dot: 16 pass, and with 17 the name counts as having no extension.
constexpr size_t MAX_PEER_EXTENSION = 16;

// An extension never names another folder or hides a control character in a file name.
bool usable_in_file_name(std::string_view extension) {
  for (const char c : extension) {
    // Where char is signed, a UTF-8 byte of 0x80 or above would be negative and fail the test for
    // control characters below 0x20.
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

// A hint that is not empty wins outright. An unusable one gives no extension and does not fall
// back to the source: hint "a/b" for "x.pdf" yields none.
std::optional<std::string> chosen_extension(const fs::path& source,
                                            const std::optional<std::string>& hint) {
  std::optional<std::string> ext;
  if (hint && !hint->empty()) {
    ext = hint;
  } else if (const std::string name = source.filename().native(); util::is_valid_utf8(name)) {
    ext = file_name_extension(name);
  }
  if (ext && !usable_in_file_name(*ext)) return std::nullopt;
  return ext;
}

}  // namespace

std::optional<std::string> file_name_extension(std::string_view file_name) {
  const size_t dot = file_name.rfind('.');
  // "archive.tar.gz" gives "gz"; ".profile" (dot at 0) and "notes." (nothing after the dot) give
  // none.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) {
    return std::nullopt;
  }
  if (file_name == "..") return std::nullopt;
  return std::string(file_name.substr(dot + 1));
}

std::optional<std::string> peer_name_extension(std::string_view name) {
  // Cutting the folders off first keeps a dot in one of them from starting an extension:
  // "v1.2/readme" gives none, not "2/readme".
  const size_t sep = name.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? name : name.substr(sep + 1);
  auto ext = file_name_extension(last);
  if (!ext || ext->size() > MAX_PEER_EXTENSION) return std::nullopt;
  // An allow list, narrower than usable_in_file_name: one space or non-ASCII byte refuses the
  // whole extension instead of being dropped from it.
  for (const char c : *ext) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '+' || c == '-';
    if (!ok) return std::nullopt;
  }
  return ext;
}

std::string blob_file_name(std::string_view digest, const std::optional<std::string>& extension) {
  std::string name(digest);
  if (extension && !extension->empty()) {
    name += '.';
    name += *extension;
  }
  return name;
}

std::string blob_content_ref(const StoredBlob& blob) {
  std::string ref = util::utf8_lossy(blob.path.generic_string());
  for (char& c : ref) {
    if (c == '\\') c = '/';
  }
  return ref;
}

namespace {

// The name store_blob gives `staged`, without an extension hint, for bytes of `digest`.
std::string staged_blob_name(const fs::path& staged, std::string_view digest) {
  return blob_file_name(digest, chosen_extension(staged, std::nullopt));
}

}  // namespace

bool blob_stored(const fs::path& blobs_dir, const fs::path& staged, std::string_view digest) {
  struct stat st {};
  // The answer holds only for the moment of the call; place_blob looks the name up again before it
  // moves anything.
  return ::stat((blobs_dir / staged_blob_name(staged, digest)).c_str(), &st) == 0;
}

std::string staged_content_ref(const fs::path& staged, std::string_view digest) {
  // blob_content_ref reads only the path, so the size can stay 0. The path has the same form as
  // the one place_blob returns.
  return blob_content_ref({.sha256 = std::string(digest),
                           .path = fs::path("blobs") / staged_blob_name(staged, digest),
                           .size = 0});
}

namespace {

// chosen_extension has filtered its results already; the test here covers callers that hand
// place_blob an extension of their own.
std::string placed_blob_name(std::string_view digest, const std::optional<std::string>& extension) {
  const bool usable = extension && usable_in_file_name(*extension);
  return blob_file_name(digest, usable ? extension : std::nullopt);
}

}  // namespace

std::string placed_content_ref(std::string_view digest,
                               const std::optional<std::string>& extension) {
  return blob_content_ref({.sha256 = std::string(digest),
                           .path = fs::path("blobs") / placed_blob_name(digest, extension),
                           .size = 0});
}

Result<StoredBlob> store_blob(const fs::path& blobs_dir, const fs::path& source,
                              const std::optional<std::string>& extension_hint,
                              std::optional<util::FileDigest> written, Flushed flushed) {
  const auto extension = chosen_extension(source, extension_hint);
  // The given digest is not compared with the file, so it must belong to the bytes `source` holds
  // now; a stale one would file them under the wrong name.
  if (written) return place_blob(blobs_dir, source, std::move(*written), extension, flushed);
  // Streams the file in fixed-size reads, so any size takes constant memory.
  TRY_ASSIGN(auto digest, util::sha256_file(source));
  return place_blob(blobs_dir, source, std::move(digest), extension, flushed);
}

Result<StoredBlob> place_blob(const fs::path& blobs_dir, const fs::path& source,
                              util::FileDigest digest, const std::optional<std::string>& extension,
                              Flushed flushed) {
  const std::string name = placed_blob_name(digest.sha256, extension);
  const fs::path target = blobs_dir / name;
  struct stat st {};
  bool exists = true;
  if (::stat(target.c_str(), &st) != 0) {
    // Only ENOENT means that the name is free. After another error, such as EACCES, going on could
    // rename over a blob that is there.
    if (errno != ENOENT) return util::fail(platform::path_error("look up the blob", target, errno));
    exists = false;
  }

  // An existing blob is trusted; the staged copy is redundant, and its removal (long for a large
  // file) is left to its owner, outside the lock.
  const bool placed = !exists && source.lexically_normal() != target.lexically_normal();
  if (placed) {
    // On disk before its name says it is whole, so a crash cannot leave a short blob that every
    // later store would trust.
    if (flushed == Flushed::No) {
      if (auto synced = platform::sync_file(source); !synced) {
        return util::fail(platform::path_error("flush the blob", target, synced.error()));
      }
    }
    // Both paths must be on one file system, else rename fails with EXDEV. It replaces an existing
    // target silently, so nobody else may place this name between the lookup and here.
    if (::rename(source.c_str(), target.c_str()) != 0) {
      return util::fail(platform::path_error("store the blob", target, errno));
    }
    // The name is on disk before a row names it.
    if (auto synced = platform::sync_directory(blobs_dir); !synced) {
      ::unlink(target.c_str());
      return util::fail(platform::path_error("flush the blobs folder", blobs_dir, synced.error()));
    }
  }
  // The digest can be moved out because `name` holds its own copy. The path is relative to the
  // store root, unlike `target`.
  return StoredBlob{std::move(digest.sha256), fs::path("blobs") / name, digest.size, placed};
}

}  // namespace ferrylo::storage
