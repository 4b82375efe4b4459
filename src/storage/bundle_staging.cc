/*
 * Turns the paths a user typed into bundle records, then gives each record a copy of its bytes in
 * a staging workspace. resolve_bundle_source checks that a path can be read and derives the entry
 * path it will carry; stage_bundle_sources then imports the file, or writes inline content through
 * stage_inline_bundle_source. The records it returns point at the copies alone, so later steps no
 * longer depend on the user's files, but they are of use only while the workspace keeps those
 * copies.
 */
#include "storage/bundle_staging.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/fs.h"
#include "platform/os_error.h"
#include "util/base64.h"
#include "util/fd.h"
#include "util/file_name.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t MEBIBYTE = 1'048'576;
constexpr std::string_view INLINE_FALLBACK_NAME = "attachment.txt";

// A path's components as they identify a place: repeated and trailing separators and a "."
// that does not start the path carry no meaning, so "/w/./docs//a" lies below "/w".
std::vector<std::string> meaningful_components(const fs::path& path) {
  // Iterating "/w/./docs/" yields "/", "w", ".", "docs" and an empty element for the trailing
  // slash; "/", "w" and "docs" stay. The root is a part of its own, so an absolute path never
  // matches a relative one.
  std::vector<std::string> parts;
  for (const fs::path& element : path) {
    const std::string& text = element.native();
    if (text.empty()) continue;
    if (text == "." && !parts.empty()) continue;
    parts.push_back(text);
  }
  return parts;
}

// The part of `path` below `dir`, joined with '/'; none when `dir` is not a prefix of it by
// whole components.
std::optional<std::string> relative_below(const fs::path& dir, const fs::path& path) {
  const auto base = meaningful_components(dir);
  const auto full = meaningful_components(path);
  // The length test must come before std::equal, which reads as many parts of `full` as `base`
  // has. Comparing parts rather than text keeps "/work/a" from counting as below "/w".
  if (base.empty() || base.size() > full.size() ||
      !std::equal(base.begin(), base.end(), full.begin())) {
    return std::nullopt;
  }
  std::string rest;
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += full[i];
  }
  return rest;
}

// With the working directory "/w", "/w/docs/a.md" gives "docs/a.md", while "/tmp/a.md" lies
// outside and gives "tmp/a.md". A relative "./docs/a.md" does not match the absolute directory, so
// its own text is used and loses the "./".
std::string entry_path_for(const std::optional<fs::path>& working_dir, const std::string& typed) {
  const fs::path path(typed);
  std::optional<std::string> below;
  if (working_dir) below = relative_below(*working_dir, path);
  std::string text = util::utf8_lossy(below ? *below : typed);
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string_view rest = text;
  while (rest.starts_with("./")) rest.remove_prefix(2);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (!rest.empty()) return std::string(rest);
  const std::string file_name = path.filename().native();
  if (!file_name.empty() && util::is_valid_utf8(file_name)) return file_name;
  return "item";
}

// A display name is cleaned whole, while an entry path is first cut to its last piece, so
// "docs/img/a.png" asks for "a.png". A candidate that cleaning leaves empty does not end the
// search; the next one is tried.
std::string inline_file_name(const BundleSource& source) {
  if (source.name) {
    std::string cleaned = util::sanitize_file_name(*source.name);
    if (!cleaned.empty()) return cleaned;
  }
  if (source.entry_path) {
    std::string entry = *source.entry_path;
    std::replace(entry.begin(), entry.end(), '\\', '/');
    const size_t slash = entry.rfind('/');
    std::string cleaned = util::sanitize_file_name(slash == std::string::npos
                                                       ? std::string_view(entry)
                                                       : std::string_view(entry).substr(slash + 1));
    if (!cleaned.empty()) return cleaned;
  }
  return std::string(INLINE_FALLBACK_NAME);
}

}  // namespace

std::string bundle_source_label(const BundleSource& source) {
  if (source.name) return *source.name;
  if (source.entry_path) return *source.entry_path;
  if (source.path) return *source.path;
  return "bundle source";
}

Result<std::vector<BundleSource>> resolve_bundle_source(std::span<const std::string> paths) {
  // Without a known working directory the call still goes on: entry paths then come from the typed
  // text alone.
  std::optional<fs::path> working_dir;
  std::error_code ec;
  if (fs::path cwd = fs::current_path(ec); !ec) working_dir = std::move(cwd);

  std::vector<BundleSource> sources;
  sources.reserve(paths.size());
  for (const std::string& typed : paths) {
    struct stat st {};
    // A NUL would cut the path short and name another file.
    if (typed.find('\0') != std::string::npos || ::stat(typed.c_str(), &st) != 0) {
      // With a NUL in the text, stat was not called and errno holds some older value, so the NUL
      // has to be tested again here.
      if (errno == ENOENT || errno == ENOTDIR || typed.find('\0') != std::string::npos) {
        return util::fail_message(fmt::format("Bundle source '{}' does not exist.", typed));
      }
      // A folder on the way that cannot be searched, say: the system's reason tells the user.
      return util::fail_message(fmt::format("Unable to access bundle source '{}': {}", typed,
                                            StorageError::io_errno(errno).text()));
    }
    if (!S_ISREG(st.st_mode)) {
      return util::fail_message(fmt::format("Bundle source '{}' is not a file.", typed));
    }
    // Opened once here, so that a file this user cannot read fails before anything is asked
    // for or staged.
    if (util::UniqueFd fd(::open(typed.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)); !fd) {
      return util::fail_message(fmt::format("Unable to read bundle source '{}': {}", typed,
                                            platform::os_error_text(errno)));
    }
    BundleSource source;
    source.path = typed;
    source.entry_path = entry_path_for(working_dir, typed);
    sources.push_back(std::move(source));
  }
  return sources;
}

Result<std::vector<BundleSource>> stage_bundle_sources(const StagingWorkspace& workspace,
                                                       std::string_view subfolder,
                                                       std::span<const BundleSource> sources) {
  std::vector<BundleSource> staged;
  staged.reserve(sources.size());
  for (const BundleSource& source : sources) {
    fs::path copy;
    // Presence is not enough for a path: a blank one falls through to the inline fields.
    if (source.path && !util::is_blank(*source.path)) {
      TRY_ASSIGN(auto imported, import_into_sandbox(BUNDLE_SANDBOX_LIMIT, workspace,
                                                    fs::path(*source.path), subfolder, true));
      // A required import gives a copy or an error, never none.
      if (!imported) {
        return util::fail_message(fmt::format("Import source '{}' does not exist.", *source.path));
      }
      copy = std::move(*imported);
    } else if (source.text) {
      // Here presence alone counts, so an empty text stages an empty file and `bytes_b64` is not
      // looked at.
      TRY_ASSIGN(copy, stage_inline_bundle_source(BUNDLE_SANDBOX_LIMIT, workspace, subfolder,
                                                  source, *source.text));
    } else if (source.bytes_b64) {
      // Decoded before staging, so the limit counts the real bytes and not the longer Base64 text.
      auto bytes = util::base64_decode(*source.bytes_b64);
      if (!bytes) {
        return util::fail_message(fmt::format("Bundle source '{}' has invalid base64 bytes: {}",
                                              bundle_source_label(source), bytes.error().text()));
      }
      TRY_ASSIGN(copy, stage_inline_bundle_source(BUNDLE_SANDBOX_LIMIT, workspace, subfolder,
                                                  source, *bytes));
    } else {
      return util::fail_message(
          fmt::format("Bundle source '{}' is missing a file path or inline content.",
                      bundle_source_label(source)));
    }
    BundleSource record;
    // The staged copy's own bytes, so the writer opens exactly this file.
    record.path = copy.native();
    // The writer prefers this for the member name, so the name survives even when the copy had to
    // take another file name.
    record.entry_path = source.entry_path;
    record.name = source.name;
    record.mime_type = source.mime_type;
    staged.push_back(std::move(record));
  }
  return staged;
}

Result<fs::path> stage_inline_bundle_source(std::optional<uint64_t> limit_bytes,
                                            const StagingWorkspace& workspace,
                                            std::string_view subfolder, const BundleSource& source,
                                            std::string_view content) {
  // Tested before the folder is made, so refused content leaves nothing behind. Content of exactly
  // the limit passes: at 32 MiB, 33,554,432 bytes are staged and one more is refused. An absent
  // limit skips the test. The message rounds down to whole MiB.
  if (limit_bytes && content.size() > *limit_bytes) {
    return util::fail_message(
        fmt::format("Inline bundle source '{}' exceeds the {} MB sandbox limit.",
                    bundle_source_label(source), *limit_bytes / MEBIBYTE));
  }
  // `subfolder` must be relative: joining an absolute path would discard the workspace's own.
  const fs::path folder = workspace.path() / subfolder;
  if (auto made = platform::create_dir_all(folder); !made) return util::fail_errno(made.error());

  const auto write_failure = [&] {
    return util::fail_message(
        fmt::format("Unable to stage inline bundle source '{}' inside the Ferrylo import sandbox.",
                    bundle_source_label(source)));
  };
  // Created exclusively: whatever already stands under a name (a link included) is passed by,
  // never written through.
  auto created = create_unique_sandbox_file(folder, inline_file_name(source));
  if (!created) return write_failure();
  auto& [path, fd] = *created;
  // Closing counts as part of the write, since some file systems report a failed write only then.
  // On either failure the partial file is unlinked, so a path is handed back only for complete
  // content.
  if (!platform::write_all(fd.get(), content) || fd.close_checked() != 0) {
    fd.reset();
    ::unlink(path.c_str());
    return write_failure();
  }
  return std::move(path);
}

}  // namespace ferrylo::storage
