// Preloaded into the binary by end-to-end tests, it makes flock behave as file systems that
// refuse it do: FERRYLO_FLOCK_FAILS=<suffix> fails every flock on a file whose path ends so, and
// FERRYLO_FLOCK_FAILS_UNDER=<folder> every flock on a file below that folder (ENOLCK, as without
// a lock manager); FERRYLO_FLOCK_NEEDS_WRITE=1 fails an exclusive flock on a descriptor not open
// for writing (EBADF, as Linux's NFS client does).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The path of the file open at `fd`, or an empty text.
size_t path_of(int fd, char (&path)[4096]) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  return n > 0 ? static_cast<size_t>(n) : 0;
}

bool path_ends_with(int fd, const char* suffix) {
  char path[4096];
  const size_t len = path_of(fd, path);
  const size_t want = std::strlen(suffix);
  return len > 0 && len >= want && std::memcmp(path + len - want, suffix, want) == 0;
}

bool path_is_below(int fd, const char* folder) {
  char path[4096];
  const size_t len = path_of(fd, path);
  const size_t want = std::strlen(folder);
  return len > want && std::memcmp(path, folder, want) == 0 && path[want] == '/';
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  const char* suffix = std::getenv("FERRYLO_FLOCK_FAILS");
  const char* folder = std::getenv("FERRYLO_FLOCK_FAILS_UNDER");
  if ((suffix && path_ends_with(fd, suffix)) || (folder && path_is_below(fd, folder))) {
    errno = ENOLCK;
    return -1;
  }
  if (std::getenv("FERRYLO_FLOCK_NEEDS_WRITE") && (operation & LOCK_EX) &&
      (::fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  using Flock = int (*)(int, int);
  static const auto real = reinterpret_cast<Flock>(::dlsym(RTLD_NEXT, "flock"));
  return real(fd, operation);
}
