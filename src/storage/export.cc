#include "storage/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "model/capture.h"
#include "platform/downloads.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/spawn.h"
#include "storage/file_copy.h"
#include "storage/items.h"
#include "util/fd.h"
#include "util/file_name.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view OPENER = "xdg-open";
constexpr std::string_view FALLBACK_STEM = "ferrylo-download";
// The Downloads folder is the user's own, not a part of the store: ordinary modes (umask
// applied), not the store's private ones.
constexpr mode_t EXPORT_DIR_MODE = 0755;
constexpr mode_t EXPORT_FILE_MODE = 0644;

// Longest file name when the folder does not tell.
constexpr size_t DEFAULT_NAME_MAX = 255;

size_t name_limit(const fs::path& dir) {
  const long limit = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<size_t>(limit) : DEFAULT_NAME_MAX;
}

// The n-th name of the sequence: the name itself, then "{stem} ({n}).{extension}" (split where
// a file name's extension starts; a leading dot does not start one). A name longer than the
// folder allows loses the end of its stem, keeping the number and the extension.
std::string export_candidate(std::string_view name, uint64_t n, size_t limit) {
  if (n == 1 && name.size() <= limit) return std::string(name);
  std::string_view stem = name;
  std::string_view extension;
  if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot + 1);
  }
  const std::string number = n == 1 ? std::string() : fmt::format(" ({})", n);
  std::string tail = extension.empty() ? number : fmt::format("{}.{}", number, extension);
  // An extension that leaves no room for a stem is cut as a part of it.
  if (tail.size() + FALLBACK_STEM.size() > limit) {
    stem = name;
    tail = number;
  }
  std::string out(util::cut_at_char_boundary(stem, limit > tail.size() ? limit - tail.size() : 0));
  if (out.empty()) out = FALLBACK_STEM;
  return out + tail;
}

// The first name of the sequence that can be created as a new file; an entry already there,
// whatever it is, moves on to the next.
Result<std::pair<fs::path, util::UniqueFd>> create_export_target(const fs::path& dir,
                                                                 std::string_view name) {
  const size_t limit = name_limit(dir);
  for (uint64_t n = 1;; ++n) {
    fs::path target = dir / export_candidate(name, n, limit);
    util::UniqueFd fd(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                             EXPORT_FILE_MODE));
    if (fd) return std::pair{std::move(target), std::move(fd)};
    if (errno != EEXIST) return util::fail(platform::path_error("create", target, errno));
  }
}

}  // namespace

Result<std::optional<std::string>> read_item_text(const Storage& storage, std::string_view id) {
  TRY_ASSIGN(const auto item, get_item(*storage.db, id));
  if (!item || item->item_type != model::ItemType::Text) return std::nullopt;
  TRY_ASSIGN(const fs::path file, resolve_content_path(storage, item->content_ref));
  auto text = platform::read_file(file);
  if (!text) return util::fail(platform::path_error("read the note", file, text.error()));
  if (!util::is_valid_utf8(*text)) {
    return util::fail(StorageError::io(
        fmt::format("failed to read the note {}: stream did not contain valid UTF-8",
                    platform::path_display(file))));
  }
  return std::move(*text);
}

std::string export_file_name(const model::StoredItem& item) {
  if (item.name) {
    std::string cleaned = util::sanitize_file_name(*item.name);
    if (!cleaned.empty()) return cleaned;
  }
  if (model::is_conversation_bundle_file(item)) {
    return fmt::format("conversation-bundle.{}", model::BUNDLE_EXTENSION);
  }
  switch (item.item_type) {
    case model::ItemType::Text:
      return "ferrylo-note.txt";
    case model::ItemType::Image:
      return "ferrylo-image";
    case model::ItemType::File:
      break;
  }
  return "ferrylo-file";
}

Result<std::string> export_item(const Storage& storage, std::string_view id,
                                const platform::FolderEnv& env) {
  TRY_ASSIGN(const auto item, get_item(*storage.db, id));
  if (!item) return std::string();
  const auto dir = platform::downloads_dir(env);
  if (!dir) return util::fail_message("Unable to resolve Downloads directory");
  TRY_ASSIGN(const fs::path source_path, resolve_content_path(storage, item->content_ref));

  // The content is opened first, so a missing one leaves nothing behind in Downloads.
  util::UniqueFd source(::open(source_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source) return util::fail(platform::path_error("read", source_path, errno));
  if (auto made = platform::create_dir_all(*dir, EXPORT_DIR_MODE); !made) {
    return util::fail(platform::path_error("create the folder", *dir, made.error()));
  }
  TRY_ASSIGN(auto created, create_export_target(*dir, export_file_name(*item)));
  auto& [target, out] = created;

  const auto discard = [&](int err) {
    out.reset();
    ::unlink(target.c_str());
    return util::fail(platform::path_error(
        fmt::format("copy {} to", platform::path_display(source_path)), target, err));
  };
  if (auto copied = copy_file_contents(source.get(), out.get()); !copied) {
    return discard(copied.error());
  }
  if (out.close_checked() != 0) return discard(errno);
  return platform::path_display(target);
}

Status open_item(const Storage& storage, std::string_view id) {
  TRY_ASSIGN(const auto item, get_item(*storage.db, id));
  if (!item) return {};
  TRY_ASSIGN(fs::path file, resolve_content_path(storage, item->content_ref));
  std::error_code ec;
  if (fs::path absolute = fs::absolute(file, ec); !ec) file = std::move(absolute);

  // The opener may take its time or end badly (no desktop over SSH): neither is waited for.
  const std::vector<std::string> argv{std::string(OPENER), file.native()};
  auto started = platform::start_detached(argv);
  if (!started) return util::fail(platform::start_failure(argv, started.error()));
  return {};
}

}  // namespace ferrylo::storage
