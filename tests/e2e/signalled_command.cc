/*
 * Runs one command in a sandbox with its output going to two files, signals or stalls it at a
 * chosen phase, and returns its decoded status with both outputs. A Child takes over the pid as
 * soon as the process is started, and every wait goes through its wait_until, which also reaps the
 * process and records its status. The aim is handled first, then what is left of the time limit,
 * and the files are read back last.
 */
#include "e2e/signalled_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <thread>

#include "util/fd.h"

namespace ferrylo::e2e {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Folds a wait status into one number: exit code 3 gives 3, death by SIGINT (2) gives 130. Child
// also keeps -1 for a process not yet reaped.
int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

// A started process, waited for through its pidfd; killed and reaped if it is let go running.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Child() {
    if (status_ < 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // True once the process has ended (its status is then known); false when `until` came first.
  bool wait_until(Clock::time_point until) {
    while (status_ < 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (fd_) {
        // A pidfd turns readable when its process ends, so poll wakes at once. The time left is
        // clamped at 0 because a negative timeout would make poll wait without end.
        pollfd p{fd_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
        if (r > 0) reap();
        // Only EINTR goes round again, with the time left worked out afresh.
        if (r == 0 || (r < 0 && errno != EINTR)) return status_ >= 0;
      } else {
        // No pidfd on this kernel: look again every few milliseconds.
        int raw = 0;
        if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
          status_ = decode_status(raw);
        } else if (left.count() <= 0) {
          return false;
        } else {
          std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, 5ms));
        }
      }
    }
    return true;
  }
  void signal(int sig) const {
    // After reaping, the kernel may give the pid to another process, so nothing is sent once the
    // status is known.
    if (status_ < 0) ::kill(pid_, sig);
  }
  int status() const { return status_; }

 private:
  void reap() {
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
    status_ = decode_status(raw);
  }
  pid_t pid_;
  util::UniqueFd fd_;
  int status_ = -1;
};

}  // namespace

CommandResult run_signalled(const Sandbox& sb, const std::vector<std::string>& args,
                            const std::filesystem::path& logs, const std::string& stem, int signal,
                            const PhaseAim* aim, std::chrono::seconds limit,
                            const std::map<std::string, std::string>& env) {
  const std::filesystem::path out_path = logs / (stem + ".out");
  const std::filesystem::path err_path = logs / (stem + ".err");
  CommandResult result;
  std::optional<Child> child;
  int pid = -1;
  {
    util::UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    util::UniqueFd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!out || !err) {
      result.err = "cannot create the log files in " + logs.string();
      // Nothing was started, but whatever the aim holds must still be let go.
      if (aim && aim->release) aim->release();
      return result;
    }
    pid = sb.start(args, -1, out.get(), err.get(), env);
    child.emplace(pid);
  }
  const auto started = Clock::now();
  const auto running = [&] {
    // The 1ms wait in here paces both loops below, which would otherwise spin.
    return !child->wait_until(Clock::now() + 1ms) && Clock::now() < started + limit;
  };
  if (aim && (signal != 0 || aim->hold_until)) {
    // The phase is looked for every millisecond or so: most of them hold the command there
    // until released, the others last far longer than that.
    while (running()) {
      if (!aim->reached(pid)) continue;
      result.phase_hit = aim->phase;
      if (signal == 0) {
        while (!aim->hold_until() && running()) {
        }
        break;
      }
      result.signal_sent = signal;
      child->signal(signal);
      if (aim->keep_held.count() > 0) {
        // Measured before the release below, so the command has to end while it is still held.
        result.outlived_hold = !child->wait_until(Clock::now() + aim->keep_held);
      }
      break;
    }
    if (aim->release) aim->release();
  }
  // The limit counts from the start, so time spent on the aim is already used up.
  if (!child->wait_until(started + limit)) {
    result.hung = true;
    child->signal(SIGKILL);
    child->wait_until(Clock::now() + limit);
  }
  result.status = child->status();
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace ferrylo::e2e
