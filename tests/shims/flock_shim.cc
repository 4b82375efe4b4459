// Preloaded into the binary by end-to-end tests, it makes flock behave as file systems that
// refuse it do: FERRYLO_FLOCK_FAILS=<suffix> fails every flock on a file whose path ends so
// (ENOLCK, as without a lock manager); FERRYLO_FLOCK_NEEDS_WRITE=1 fails an exclusive flock on a
// descriptor not open for writing (EBADF, as Linux's NFS client does).
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool path_ends_with(int fd, const char* suffix) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  const size_t len = static_cast<size_t>(n);
  const size_t want = std::strlen(suffix);
  return len >= want && std::memcmp(path + len - want, suffix, want) == 0;
}

}  // namespace

extern "C" int flock(int fd, int operation) {
  if (const char* suffix = std::getenv("FERRYLO_FLOCK_FAILS");
      suffix && path_ends_with(fd, suffix)) {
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
