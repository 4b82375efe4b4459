#include "platform/process.h"

#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/fd.h"
#include "util/utf8.h"

namespace ferrylo::platform {
namespace {

// The kernel keeps at most this many bytes of a name in "comm".
constexpr size_t COMM_MAX = 15;

std::optional<std::string> read_small_file(const std::string& path) {
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string out;
  char buf[256];
  while (out.size() < 4096) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::string> exe_base_name(const std::string& proc_dir) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink((proc_dir + "/exe").c_str(), buf, sizeof buf);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof buf) return std::nullopt;
  std::string_view path(buf, static_cast<size_t>(n));
  constexpr std::string_view DELETED = " (deleted)";
  if (path.ends_with(DELETED)) path.remove_suffix(DELETED.size());
  const size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

}  // namespace

void tune_allocator() {
#ifdef __GLIBC__
  // Blocks smaller than 1 MiB (a 512 KiB receive buffer among them) come from the heap, and the
  // heap gives memory back only past 8 MiB free at its top. A block of 1 MiB or more (with the
  // allocator's header, a buffer of exactly 1 MiB is one) is mapped apart, faulted in page by
  // page and returned as it is freed, every time: answers of megabytes are, and no buffer made
  // for each of many items may be. Either setting also ends the allocator's own tuning of these
  // limits as the program runs.
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
}

std::optional<std::string> process_name(int pid) {
  if (pid <= 0) return std::nullopt;
  const std::string dir = "/proc/" + std::to_string(pid);
  auto comm = read_small_file(dir + "/comm");
  if (!comm) return std::nullopt;
  if (!comm->empty() && comm->back() == '\n') comm->pop_back();
  // A name of the full comm length may have been cut; the executable's file name, when it
  // can be read and agrees with what comm kept, is the whole name.
  if (comm->size() == COMM_MAX) {
    if (auto exe = exe_base_name(dir); exe && exe->starts_with(*comm)) comm = std::move(exe);
  }
  return util::utf8_lossy(*comm);
}

std::optional<std::string> parent_process_name() {
  // 0 means the parent lies in another PID namespace.
  return process_name(static_cast<int>(::getppid()));
}

bool is_explorer_name(std::string_view name) {
  return util::ascii_iequals(name, "explorer.exe");
}

bool parent_is_explorer() {
  const auto name = parent_process_name();
  return name && is_explorer_name(*name);
}

}  // namespace ferrylo::platform
