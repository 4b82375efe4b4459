// Preloaded into the binary by end-to-end tests, it makes flushes fail as a failing disk would:
// FERRYLO_FSYNC_FAILS=<text> fails every fsync and fdatasync of a file whose path holds that
// text (EIO).
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool fails(int fd) {
  const char* text = std::getenv("FERRYLO_FSYNC_FAILS");
  if (!text) return false;
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  return std::strstr(path, text) != nullptr;
}

template <class Real>
Real real_of(const char* name) {
  return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" int fsync(int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  static const auto real = real_of<int (*)(int)>("fsync");
  return real(fd);
}

extern "C" int fdatasync(int fd) {
  if (fails(fd)) {
    errno = EIO;
    return -1;
  }
  static const auto real = real_of<int (*)(int)>("fdatasync");
  return real(fd);
}
