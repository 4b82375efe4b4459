/*
 * Runs the command-line binary as a child process in a throwaway home directory and collects its
 * output and exit status. A Sandbox holds that directory plus the environment changes and launcher
 * prefix that later starts pick up, so both must be set before the command runs. run() and spawn()
 * go through start(); run() then feeds and drains the pipes with pump(), while spawn() hands its
 * pipe and pid to the caller, to be finished by wait_child(). run_pty() forks on its own under a
 * pseudo-terminal and does not use the launcher prefix.
 */
#include "e2e/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;

// The pointers borrow from `strings`, which must outlive the result and stay unchanged until the
// child has started. The closing null marks the end of the array for exec.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // Follows the shell's convention: a child killed by SIGKILL (9) yields 137.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// Pumps `input` into `in_fd` and collects `out_fd` and `err_fd` until both close.
// How long a run may go without output before its pipes are closed: a guard against a command
// that never ends, far above what any command takes on a loaded machine. A shorter one closed
// the pipes of a command that was merely slow, which then failed writing its result.
constexpr int SILENCE_LIMIT_MS = 10 * 60 * 1000;

// Takes ownership of the three descriptors and closes them on every path. Both outputs are polled
// together, so a child that fills one pipe while the other is quiet cannot stall.
void pump(int in_fd, const std::string& input, int out_fd, std::string& out, int err_fd,
          std::string& err) {
  size_t written = 0;
  // Closing at once gives the child end-of-file; left open, a command that reads its input to the
  // end would wait.
  if (in_fd >= 0 && input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  char buf[65536];
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    if (out_fd >= 0) fds[n++] = {out_fd, POLLIN, 0};
    if (err_fd >= 0) fds[n++] = {err_fd, POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    // Zero means the silence limit passed and a negative value an error; either way the closes
    // after the loop release what is still open.
    if (poll(fds, static_cast<nfds_t>(n), SILENCE_LIMIT_MS) <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in_fd) {
        const ssize_t w = write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // A failed write, such as EPIPE from a child that no longer reads, only ends the input;
        // its output is still collected.
        if (w < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      // A hang-up without POLLIN also comes here, so the end of the stream is seen as a read of 0.
      // The descriptor then becomes -1 and drops out of the next poll.
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out_fd ? out : err;
      if (r > 0) {
        sink.append(buf, static_cast<size_t>(r));
      } else {
        close(fds[i].fd);
        (fds[i].fd == out_fd ? out_fd : err_fd) = -1;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
}

}  // namespace

Sandbox::Sandbox() {
  std::random_device rd;
  home_ = fs::temp_directory_path() /
          ("ferrylo-e2e-" + std::to_string(rd()) + std::to_string(getpid()));
  fs::create_directories(home_);
  // canonical() needs an existing path, so it follows the creation. It removes symlinks from the
  // temporary path.
  home_ = fs::canonical(home_);
}

Sandbox::~Sandbox() {
  std::error_code ec;
  // Folders made read-only by a test must not survive it.
  for (auto it = fs::recursive_directory_iterator(home_, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Permissions are restored before the iterator steps into the folder. Symlinks are skipped
    // because the change would land on their target, perhaps outside the sandbox.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, ec);
  }
  fs::remove_all(home_, ec);
}

// An empty optional is kept as an entry: it makes environment() remove the variable, including a
// default or inherited one.
void Sandbox::set_env(const std::string& name, std::optional<std::string> value) {
  env_[name] = std::move(value);
}

// Sanitizers reserve huge address ranges, so an address-space limit would stop such builds from
// starting; they get a limit on resident memory instead.
void Sandbox::limit_memory(uint64_t mib) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#if defined(__SANITIZE_ADDRESS__)
  const char* options = "ASAN_OPTIONS";
#else
  const char* options = "TSAN_OPTIONS";
#endif
  const char* before = getenv(options);
  // An entry in env_ replaces the inherited value, so the runner's own options are carried over in
  // front.
  set_env(options, std::string(before ? before : "") + ":hard_rss_limit_mb=" + std::to_string(mib));
#else
  // prlimit counts bytes: 512 MiB becomes 536870912. The "--" ends its options, so the binary and
  // its arguments follow untouched.
  launcher_.insert(launcher_.begin(), {"prlimit", "--as=" + std::to_string(mib << 20), "--"});
#endif
}

// Later layers win: defaults and inherited values, then env_, then `extra`. With TZ removed
// through set_env(), a TZ in `extra` still reaches the child. Other variables of the runner are
// not passed on.
std::vector<std::string> Sandbox::environment(
    const std::map<std::string, std::string>& extra) const {
  // Built whole rather than assigned entry by entry: g++ 12 warns, wrongly, where an optimised
  // build inlines the assignment of a short literal to a string (GCC bug 105651).
  std::map<std::string, std::string> env{{"HOME", home_.string()},
                                         {"XDG_DATA_HOME", (home_ / ".local/share").string()},
                                         {"XDG_CONFIG_HOME", (home_ / ".config").string()},
                                         {"FERRYLO_NO_INTRO", "1"},
                                         {"TZ", "UTC"},
                                         {"LANG", "C.UTF-8"},
                                         {"NO_PROXY", "*"},
                                         {"no_proxy", "*"},
                                         {"TERM", "xterm"}};
  if (const char* path = getenv("PATH")) env.emplace("PATH", path);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = getenv(keep)) env.emplace(keep, v);
  }
  for (const auto& [name, value] : env_) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  for (const auto& [name, value] : extra) env[name] = value;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// The caller keeps its descriptors and must reap the returned pid. A negative `in_fd` gives the
// child /dev/null as input.
pid_t Sandbox::start(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
                     const std::map<std::string, std::string>& extra) const {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  // The copies made by dup2 lose close-on-exec, so the child keeps these while the O_CLOEXEC
  // originals vanish at exec.
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  posix_spawn_file_actions_addchdir_np(&actions, home_.c_str());
  std::vector<std::string> argv = launcher_;
  argv.push_back(FERRYLO_CLI_BINARY);
  argv.insert(argv.end(), args.begin(), args.end());
  auto envs = environment(extra);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(envs);
  // A test runner started in the background of a script, or under nohup, ignores SIGINT, and an
  // ignored signal stays ignored across exec: the command would never see its Ctrl+C.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  sigemptyset(&none);
  // Blocked signals are inherited across exec too, hence the empty mask. Both settings count only
  // because the flags below name them.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid;
  // posix_spawnp returns the error number itself. It also searches PATH, which a launcher given by
  // bare name needs.
  const int rc =
      posix_spawnp(&pid, argv.front().c_str(), &actions, &attr, c_argv.data(), c_env.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("spawn: ") + strerror(rc));
  return pid;
}

RunResult Sandbox::run(const std::vector<std::string>& args, const std::string& input) const {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC))
    throw std::runtime_error("pipe");
  const pid_t pid = start(args, in[0], out[1], err[1]);
  // The child's ends must be closed here before pump(): while this process holds a write end, the
  // outputs never reach end-of-file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult result;
  // Without this, writing to a child that has closed its input would kill the test runner. The
  // setting stays in force for the whole process.
  signal(SIGPIPE, SIG_IGN);
  pump(in[1], input, out[0], result.out, err[0], result.err);
  int raw = 0;
  // Waiting comes after draining, since a child blocked on a full pipe would never exit.
  waitpid(pid, &raw, 0);
  result.status = decode_status(raw);
  return result;
}

// The terminal carries both output streams, so everything lands in `out` and `err` stays empty.
// The end of `input` sends no end-of-file.
RunResult Sandbox::run_pty(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{FERRYLO_CLI_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  // Everything that allocates is prepared before the fork; in the child, another thread's lock on
  // the heap might never be released.
  auto envs = environment();
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(envs);
  int master = -1;
  winsize size{24, 100, 0, 0};
  const pid_t pid = forkpty(&master, nullptr, nullptr, &size);
  if (pid < 0) throw std::runtime_error("forkpty");
  if (pid == 0) {
    if (chdir(home_.c_str()) != 0) _exit(126);
    // As start() does: the terminal's signals reach the program whatever this process ignores.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGQUIT, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(FERRYLO_CLI_BINARY, c_argv.data(), c_env.data());
    _exit(127);
  }
  RunResult result;
  size_t written = 0;
  char buf[65536];
  // Type the input once the program has had a moment to show its prompt; the terminal keeps
  // what arrives early in its input queue anyway.
  for (;;) {
    // POLLOUT is asked for only while input remains; otherwise a writable terminal would wake poll
    // at once, over and over.
    pollfd fd{master, static_cast<short>(POLLIN | (written < input.size() ? POLLOUT : 0)), 0};
    if (poll(&fd, 1, SILENCE_LIMIT_MS) <= 0) break;
    if ((fd.revents & POLLOUT) && written < input.size()) {
      const ssize_t w = write(master, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
    }
    if (fd.revents & (POLLIN | POLLHUP | POLLERR)) {
      const ssize_t r = read(master, buf, sizeof buf);
      if (r <= 0) break;  // EIO once the child has closed its side
      result.out.append(buf, static_cast<size_t>(r));
    }
  }
  // Closing the master hangs up the terminal, which by default ends a child still running after
  // the time limit, before the wait below.
  close(master);
  int raw = 0;
  waitpid(pid, &raw, 0);
  result.status = decode_status(raw);
  return result;
}

// Both output streams share one pipe. The caller owns `out_fd` and the pid; wait_child() closes
// the one and reaps the other.
int Sandbox::spawn(const std::vector<std::string>& args, int& out_fd) const {
  int out[2];
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
  const pid_t pid = start(args, -1, out[1], out[1]);
  close(out[1]);
  out_fd = out[0];
  return pid;
}

RunResult wait_child(int pid, int out_fd, std::chrono::milliseconds limit) {
  RunResult result;
  std::string unused;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd fd{out_fd, POLLIN, 0};
    // Short waits let the loop recheck the deadline: with a silent child, a 250 ms limit ends
    // after about 300 ms.
    if (poll(&fd, 1, 100) > 0) {
      const ssize_t r = read(out_fd, buf, sizeof buf);
      if (r <= 0) break;
      result.out.append(buf, static_cast<size_t>(r));
    }
  }
  close(out_fd);
  int raw = 0;
  // Zero means the child has not exited yet. It is killed and reaped so that none is left behind,
  // normally giving status 137.
  if (waitpid(pid, &raw, WNOHANG) == 0) {
    kill(pid, SIGKILL);
    waitpid(pid, &raw, 0);
  }
  result.status = decode_status(raw);
  return result;
}

size_t staging_entries(const Sandbox& sb) {
  std::error_code ec;
  size_t n = 0;
  // A missing staging folder sets `ec` and counts as 0 entries.
  for (auto it = fs::directory_iterator(sb.data_dir() / "staging", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

std::string field_row(const std::string& label, const std::string& value) {
  std::string row = label + ":";
  // "Remote session:" has 15 characters and is padded to 18, so four spaces precede the value.
  // max() keeps longer labels from being cut.
  row.resize(std::max<size_t>(row.size(), 18), ' ');
  return row + " " + value + "\n";
}

// A file that cannot be opened reads as an empty string, with no error raised.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::directory_iterator(); ++it) {
    names.push_back(it->path().filename().string());
  }
  // Directory order is unspecified; sorting lets tests compare against a fixed list. A missing
  // folder gives an empty one.
  std::sort(names.begin(), names.end());
  return names;
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The temporary stream closes at the end of the statement, so a command started next sees all
  // the bytes. Existing content is replaced.
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace ferrylo::e2e
