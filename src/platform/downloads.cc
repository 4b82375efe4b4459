/*
 * Finds the folder for exports by trying one source after another. downloads_dir reads a bounded
 * part of user-dirs.dirs and hands the text to parse_user_download_dir, which runs parse_line on
 * each line and keeps the last usable result. A file that is missing, unreadable or without a
 * usable line is no error: the search goes on to the folder under the home directory.
 */
#include "platform/downloads.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/fd.h"

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view DOWNLOAD_KEY = "XDG_DOWNLOAD_DIR";
constexpr std::string_view HOME_VAR = "$HOME";
// A real user-dirs.dirs is well under a kilobyte; the rest of a larger file is not read.
constexpr size_t MAX_USER_DIRS_BYTES = 64 * 1024;

void skip_blanks(std::string_view& s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
}

// Takes the prefix off the front of the view, or leaves the view untouched when it does not match,
// so that a caller can then try another form.
bool consume(std::string_view& s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  s.remove_prefix(prefix.size());
  return true;
}

// The text up to the closing quote with backslash escapes undone; none without a closing quote.
std::optional<std::string> quoted_rest(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') return out;
    // An escaped quote is stored as a plain character here and so does not end the value.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    // A path ends at its first NUL in system calls, so a value holding one would name another
    // folder.
    if (c == '\0') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

std::optional<fs::path> parse_line(std::string_view line, const std::optional<fs::path>& home) {
  skip_blanks(line);
  if (!consume(line, DOWNLOAD_KEY)) return std::nullopt;
  skip_blanks(line);
  if (!consume(line, "=")) return std::nullopt;
  skip_blanks(line);
  if (!consume(line, "\"")) return std::nullopt;
  bool under_home = false;
  // The slash after the variable is taken off because joining a path that starts with one would
  // replace home instead of extending it.
  if (consume(line, HOME_VAR)) {
    // "$HOMEDIR/x" is not the home variable.
    if (!consume(line, "/") && !line.starts_with('"')) return std::nullopt;
    under_home = true;
  } else if (!line.starts_with('/')) {
    return std::nullopt;
  }
  auto rest = quoted_rest(line);
  if (!rest) return std::nullopt;
  if (!under_home) return fs::path(*rest);
  if (!home) return std::nullopt;
  return rest->empty() ? *home : *home / *rest;
}

std::optional<std::string> read_small_config(const fs::path& path) {
  // Non-blocking, so a FIFO standing there cannot hang the export.
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out(MAX_USER_DIRS_BYTES, '\0');
  size_t filled = 0;
  while (filled < out.size()) {
    const ssize_t n = ::read(fd.get(), out.data() + filled, out.size() - filled);
    // A signal may interrupt the read before any byte arrives; nothing is lost, so it is tried
    // again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

bool is_dir_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::optional<fs::path> parse_user_download_dir(std::string_view text,
                                                const std::optional<fs::path>& home) {
  std::optional<fs::path> found;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A later line that does not parse leaves the earlier result standing.
    if (auto dir = parse_line(line, home)) found = std::move(dir);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return found;
}

std::optional<fs::path> downloads_dir(const FolderEnv& env) {
  const auto home = home_dir(env);
  if (const auto config = roaming_app_data_dir(env)) {
    if (const auto text = read_small_config(*config / "user-dirs.dirs")) {
      if (auto dir = parse_user_download_dir(*text, home)) return dir;
    }
  }
  if (!home) return std::nullopt;
  if (fs::path downloads = *home / "Downloads"; is_dir_following_links(downloads)) return downloads;
  return home;
}

}  // namespace ferrylo::platform
