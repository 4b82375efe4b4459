// Preloaded into the binary by the convergence test, it tells where a run has got to and can
// hold it there, so that a signal lands in a named phase and not wherever a timer happens to be.
// FERRYLO_PHASE_DIR=<folder> gets an empty file named for each phase the run reaches, once:
//   copy       a file created in a staging workspace (a send's copy, a bundle's archive)
//   hash       a file of a staging workspace opened to be read, once the run has made one
//              there (the digest's read-back)
//   lock-wait  the wait for the store's lock, which another process holds: the sleep on the
//              interrupt pipe after a try that found it taken, or the third such try
//   row-write  a sync-log entry about to be written: the item's row is written, in the same
//              transaction, just before it
//   place      a file moved into "blobs" or "notes"
// With FERRYLO_PHASE_HOLD=<phase> the run waits in that call, the first time it comes, until
// the file "release" appears in the folder (two minutes at most), then goes on with it.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The marker's own calls go straight to the kernel, past this shim and any other.
bool exists(const char* path) {
  return ::syscall(SYS_faccessat, AT_FDCWD, path, F_OK, 0) == 0;
}

void pause_a_moment() {
  const timespec ms{0, 1000 * 1000};
  ::syscall(SYS_nanosleep, &ms, nullptr);
}

void reached(const char* phase) {
  const char* dir = std::getenv("FERRYLO_PHASE_DIR");
  if (!dir) return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/%s", dir, phase);
  const int saved = errno;
  const long fd =
      ::syscall(SYS_openat, AT_FDCWD, path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    errno = saved;
    return;  // reached before: only the first time counts
  }
  ::syscall(SYS_close, fd);
  const char* hold = std::getenv("FERRYLO_PHASE_HOLD");
  if (hold && std::strcmp(hold, phase) == 0) {
    std::snprintf(path, sizeof path, "%s/release", dir);
    for (int waited = 0; waited < 120 * 1000 && !exists(path); ++waited) pause_a_moment();
  }
  errno = saved;
}

bool g_lock_found_taken = false;

bool is_pipe(int fd) {
  const int saved = errno;
  struct stat st {};
  const bool pipe = ::syscall(SYS_fstat, fd, &st) == 0 && S_ISFIFO(st.st_mode);
  errno = saved;
  return pipe;
}

bool in_workspace(const char* path) {
  return path && std::strstr(path, "/staging/job-") && !std::strstr(path, ".lock");
}

// A file, and only after a copy of its own: a start's tidying reads what runs before it left
// there.
bool g_copied = false;

void on_open(const char* path, int flags) {
  if (!in_workspace(path)) return;
  if (flags & O_CREAT) {
    g_copied = true;
    reached("copy");
  } else if (g_copied && (flags & O_ACCMODE) == O_RDONLY && !(flags & O_DIRECTORY)) {
    reached("hash");
  }
}

bool is_store_lock(int fd) {
  char link[64];
  char path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n <= 0) return false;
  path[n] = '\0';
  const char* name = "/ferrylo.lock";
  return static_cast<size_t>(n) >= std::strlen(name) &&
         std::strcmp(path + n - static_cast<ssize_t>(std::strlen(name)), name) == 0;
}

template <class Real>
Real real_of(const char* name) {
  return reinterpret_cast<Real>(::dlsym(RTLD_NEXT, name));
}

mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, mode_t) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  on_open(path, flags);
  static const auto real = real_of<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  on_open(path, flags);
  static const auto real = real_of<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  on_open(path, flags);
  static const auto real = real_of<int (*)(int, const char*, int, ...)>("openat");
  return real(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_of(flags, args);
  va_end(args);
  on_open(path, flags);
  static const auto real = real_of<int (*)(int, const char*, int, ...)>("openat64");
  return real(dir, path, flags, mode);
}

int flock(int fd, int operation) {
  static const auto real = real_of<int (*)(int, int)>("flock");
  const int r = real(fd, operation);
  if (r != 0 && errno == EWOULDBLOCK && (operation & LOCK_EX) && is_store_lock(fd)) {
    // A try that finds it taken may be one that does not wait (the tidying at start does), and
    // the wait's own first comes before it is ready for Ctrl+C: the wait is the sleep on the
    // interrupt pipe that follows, or else the third try.
    g_lock_found_taken = true;
    static int taken_tries = 0;
    if (++taken_tries >= 3) reached("lock-wait");
    errno = EWOULDBLOCK;
  } else if (r == 0 && (operation & LOCK_EX) && is_store_lock(fd)) {
    g_lock_found_taken = false;
  }
  return r;
}

// The library declares the array as one poll only writes, which is what it does; this reads
// what the caller put there.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
int poll(pollfd* fds, nfds_t n, int timeout) {
  if (g_lock_found_taken && n == 1 && fds != nullptr && timeout > 0 && is_pipe(fds->fd)) {
    g_lock_found_taken = false;
    reached("lock-wait");
  }
  static const auto real = real_of<int (*)(pollfd*, nfds_t, int)>("poll");
  return real(fds, n, timeout);
}
#pragma GCC diagnostic pop

int rename(const char* from, const char* to) {
  if (to && (std::strstr(to, "/blobs/") || std::strstr(to, "/notes/"))) reached("place");
  static const auto real = real_of<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

// SQLite's own types are opaque here: only the text of the statement is read.
static bool begins_write(const char* sql) {
  static constexpr char LOG_ENTRY[] = "INSERT INTO sync_log";
  return sql && std::strncmp(sql, LOG_ENTRY, sizeof LOG_ENTRY - 1) == 0;
}

int sqlite3_prepare_v2(void* db, const char* sql, int bytes, void** stmt, const char** tail) {
  if (begins_write(sql)) reached("row-write");
  static const auto real =
      real_of<int (*)(void*, const char*, int, void**, const char**)>("sqlite3_prepare_v2");
  return real(db, sql, bytes, stmt, tail);
}

int sqlite3_prepare_v3(void* db, const char* sql, int bytes, unsigned flags, void** stmt,
                       const char** tail) {
  if (begins_write(sql)) reached("row-write");
  static const auto real =
      real_of<int (*)(void*, const char*, int, unsigned, void**, const char**)>(
          "sqlite3_prepare_v3");
  return real(db, sql, bytes, flags, stmt, tail);
}

int sqlite3_exec(void* db, const char* sql, int (*callback)(void*, int, char**, char**), void* arg,
                 char** error) {
  if (begins_write(sql)) reached("row-write");
  static const auto real =
      real_of<int (*)(void*, const char*, int (*)(void*, int, char**, char**), void*, char**)>(
          "sqlite3_exec");
  return real(db, sql, callback, arg, error);
}

}  // extern "C"
