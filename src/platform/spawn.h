#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "util/error.h"

// Starting other programs: always an argument vector looked up on PATH, never a shell.
namespace ferrylo::platform {

// How a child ended.
struct ExitStatus {
  std::optional<int> code;  // the exit code when it exited
  int signal = 0;           // the signal that ended it, else 0

  bool success() const { return code == 0; }
  bool operator==(const ExitStatus&) const = default;
};

struct SpawnOptions {
  // A descriptor to become the child's standard input; /dev/null when none.
  std::optional<int> stdin_fd;
  // The child leads a process group of its own, so Ctrl+C and a hang-up of this terminal, which
  // reach its foreground group, do not reach the child.
  bool own_process_group = false;
};

// One started child process, reaped exactly once: by wait(), in the background after detach(),
// else by the destructor (which then blocks until the child ends, so no zombie is ever left).
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  ~ChildProcess();
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the child to end; the errno of waitpid on failure.
  OsResult<ExitStatus> wait();
  // The same for at most `limit`: none when the child still runs then, and is still owned.
  OsResult<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds limit);
  // Ends the child with SIGKILL and reaps it in the background as detach() does, without
  // waiting here. Leaves this value empty.
  void kill();
  // Reaps the child in the background once it ends, without waiting here; how it ended is not
  // kept. Leaves this value empty.
  void detach();

 private:
  pid_t pid_ = -1;
};

// Starts `argv[0]` (searched on PATH) with `argv` as its arguments and the current environment.
// Standard output and error go to /dev/null, standard input too unless given, and the child
// holds no other descriptor of this process; it starts with SIGPIPE at its default (this
// process ignores it) and no signal blocked. The failure is
// the errno of the start (ENOENT for a program that is not found); EINVAL for an empty `argv`.
OsResult<ChildProcess> start_program(const std::vector<std::string>& argv,
                                     const SpawnOptions& options = {});

// Starts a program that lives on by itself (an opener, a browser) and does not wait for it:
// start_program in a process group of its own, then detach. Only a failed start is an error;
// how the program ends later is not reported. Gives the child's pid.
OsResult<pid_t> start_detached(const std::vector<std::string>& argv);

// The error of a program that could not be started, naming it: "could not start xdg-open: No
// such file or directory".
StorageError start_failure(const std::vector<std::string>& argv, int err);

// start_program, then waits for the child to end.
OsResult<ExitStatus> run_program(const std::vector<std::string>& argv,
                                 const SpawnOptions& options = {});

}  // namespace ferrylo::platform
