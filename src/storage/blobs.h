#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"
#include "util/sha256.h"

// The content-addressed blob store: one flat folder of files named by the SHA-256 of their bytes.
namespace ferrylo::storage {

struct StoredBlob {
  std::string sha256;          // lower-case hexadecimal digest of the whole file
  std::filesystem::path path;  // "blobs/<name>", relative to the store root
  uint64_t size = 0;           // bytes hashed
  // The call moved the file into "blobs": it was not there before, so no row refers to it yet,
  // and a row that then cannot be written takes it away again.
  bool placed = false;

  bool operator==(const StoredBlob&) const = default;
};

// Whether the file handed to the blob store was flushed by its caller already. The flush is
// the long part of placing a blob, so callers do it before they take the store's lock; one that
// did not (a copy it meant to drop, whose blob went meanwhile) gets it done here.
enum class Flushed { No, Yes };

// Hashes a staged file and moves it into `blobs_dir` as "<digest>.<extension>" (the bare digest
// without an extension), or leaves it where it is when that blob is already there: the caller
// removes it with its staging folder, outside the lock. The extension is the hint when it is
// not empty, else the source's own. Failures are I/O errors; the source then stays where it
// was. A caller that wrote the staged file itself and hashed it as it did passes that digest as
// `written`, and the file is not read again.
Result<StoredBlob> store_blob(const std::filesystem::path& blobs_dir,
                              const std::filesystem::path& source,
                              const std::optional<std::string>& extension_hint,
                              std::optional<util::FileDigest> written = std::nullopt,
                              Flushed flushed = Flushed::No);

// The second half of store_blob, for a caller that hashed the bytes while writing the staged
// file: moves it into `blobs_dir` under the name made from `digest` and `extension` (an
// extension holding a separator or control character counts as none), on disk before it is
// renamed, or leaves it when that blob is already there.
Result<StoredBlob> place_blob(const std::filesystem::path& blobs_dir,
                              const std::filesystem::path& source, util::FileDigest digest,
                              const std::optional<std::string>& extension,
                              Flushed flushed = Flushed::No);

// The content_ref that store_blob (without an extension hint) gives `staged`, whose bytes have
// `digest`, known before the blob is placed.
std::string staged_content_ref(const std::filesystem::path& staged, std::string_view digest);

// The content_ref that place_blob gives bytes of `digest` with `extension`, known before the blob
// is placed.
std::string placed_content_ref(std::string_view digest,
                               const std::optional<std::string>& extension);

// Whether the blob that store_blob would make of `staged` (without an extension hint), whose
// bytes have `digest`, is stored already. A copy whose blob is stored is dropped, so it needs
// no flush. A failure to tell counts as not stored.
bool blob_stored(const std::filesystem::path& blobs_dir, const std::filesystem::path& staged,
                 std::string_view digest);

// The item's content_ref for a stored blob: "blobs/<name>".
std::string blob_content_ref(const StoredBlob& blob);

// "<digest>.<extension>", or the digest alone when the extension is absent or empty.
std::string blob_file_name(std::string_view digest, const std::optional<std::string>& extension);

// The text after the last '.' of a file name, where a leading dot does not start one; none when
// there is no such text.
std::optional<std::string> file_name_extension(std::string_view file_name);

// The extension of an item name that came from a peer, used only when it is 1 to 16 ASCII
// letters, digits, '_', '+' or '-', so a peer's name never puts a separator, NUL or control
// character into a file name. Both '/' and '\' end a folder level of the name.
std::optional<std::string> peer_name_extension(std::string_view name);

}  // namespace ferrylo::storage
