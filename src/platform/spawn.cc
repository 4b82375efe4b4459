#include "platform/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/signals.h"

extern char** environ;

namespace ferrylo::platform {
namespace {

class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttr {
 public:
  SpawnAttr() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttr() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Standard input first, so a given descriptor numbered 1 or 2 is taken before those are
// replaced; the rest are closed last, once standard input has been taken from one of them.
int set_up_streams(FileActions& actions, const SpawnOptions& options) {
  int rc = options.stdin_fd
               ? ::posix_spawn_file_actions_adddup2(actions.get(), *options.stdin_fd, 0)
               : ::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc != 0) return rc;
  for (const int fd : {1, 2}) {
    rc = ::posix_spawn_file_actions_addopen(actions.get(), fd, "/dev/null", O_WRONLY, 0);
    if (rc != 0) return rc;
  }
  // Nothing else goes with the child: a descriptor that some library opened without
  // close-on-exec (libcurl's sockets, the live relay connection among them) stays here.
  return ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
}

// Ignored signals survive exec; the CLI ignores SIGPIPE, which a child must not inherit.
int set_up_signals(SpawnAttr& attr, bool own_process_group) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  int rc = ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(attr.get(), &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  if (rc == 0) rc = ::posix_spawnattr_setflags(attr.get(), flags);
  return rc;
}

void reap_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Children handed to the reaper when no thread could be had; reaped at the next detach.
std::mutex g_unreaped_mutex;
std::vector<pid_t> g_unreaped;

void reap_finished_leftovers() {
  const std::lock_guard lock(g_unreaped_mutex);
  std::erase_if(g_unreaped, [](pid_t pid) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno != EINTR);
  });
}

ExitStatus exit_status_of(int status) {
  ExitStatus out;
  if (WIFEXITED(status)) out.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) out.signal = WTERMSIG(status);
  return out;
}

}  // namespace

ChildProcess::~ChildProcess() {
  if (pid_ > 0) (void)wait();
}

ChildProcess::ChildProcess(ChildProcess&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    if (pid_ > 0) (void)wait();
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

void ChildProcess::detach() {
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  reap_finished_leftovers();
  // One small thread per child, blocked in waitpid until the child ends: the caller goes on at
  // once and no zombie is left, whenever the child ends.
  try {
    start_thread([pid] { reap_blocking(pid); }).detach();
  } catch (const std::system_error&) {
    const std::lock_guard lock(g_unreaped_mutex);
    g_unreaped.push_back(pid);
  }
}

OsResult<ExitStatus> ChildProcess::wait() {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid_, &status, 0);
    if (r == pid_) break;
    if (r < 0 && errno == EINTR) continue;
    const int err = r < 0 ? errno : ECHILD;
    pid_ = -1;
    return std::unexpected(err);
  }
  pid_ = -1;
  return exit_status_of(status);
}

OsResult<std::optional<ExitStatus>> ChildProcess::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::unexpected(ECHILD);
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return exit_status_of(status);
    }
    if (r < 0 && errno != EINTR) {
      const int err = errno;
      pid_ = -1;
      return std::unexpected(err);
    }
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return std::nullopt;
    // Short naps: the programs waited for this way end within milliseconds as a rule.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5)));
  }
}

void ChildProcess::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  detach();
}

OsResult<ChildProcess> start_program(const std::vector<std::string>& argv,
                                     const SpawnOptions& options) {
  if (argv.empty() || argv.front().empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) {
    // An argument holding NUL would reach the child cut short.
    if (a.find('\0') != std::string::npos) return std::unexpected(EINVAL);
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);

  FileActions actions;
  SpawnAttr attr;
  if (!actions.ok() || !attr.ok()) return std::unexpected(ENOMEM);
  if (const int rc = set_up_streams(actions, options); rc != 0) return std::unexpected(rc);
  if (const int rc = set_up_signals(attr, options.own_process_group); rc != 0) {
    return std::unexpected(rc);
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], actions.get(), attr.get(), args.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return ChildProcess(pid);
}

OsResult<pid_t> start_detached(const std::vector<std::string>& argv) {
  SpawnOptions options;
  options.own_process_group = true;
  auto child = start_program(argv, options);
  if (!child) return std::unexpected(child.error());
  const pid_t pid = child->pid();
  child->detach();
  return pid;
}

StorageError start_failure(const std::vector<std::string>& argv, int err) {
  const std::string name = argv.empty() ? std::string("a program") : argv.front();
  return StorageError::io("could not start " + name + ": " + StorageError::io_errno(err).text());
}

OsResult<ExitStatus> run_program(const std::vector<std::string>& argv,
                                 const SpawnOptions& options) {
  auto child = start_program(argv, options);
  if (!child) return std::unexpected(child.error());
  return child->wait();
}

}  // namespace ferrylo::platform
