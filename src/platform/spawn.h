#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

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
};

// One started child process, reaped exactly once: by wait(), else by the destructor (which
// then blocks until the child ends, so no zombie is ever left behind).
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

 private:
  pid_t pid_ = -1;
};

// Starts `argv[0]` (searched on PATH) with `argv` as its arguments and the current environment.
// Standard output and error go to /dev/null, standard input too unless given; the child starts
// with SIGPIPE at its default (this process ignores it) and no signal blocked. The failure is
// the errno of the start (ENOENT for a program that is not found); EINVAL for an empty `argv`.
OsResult<ChildProcess> start_program(const std::vector<std::string>& argv,
                                     const SpawnOptions& options = {});

// start_program, then waits for the child to end.
OsResult<ExitStatus> run_program(const std::vector<std::string>& argv,
                                 const SpawnOptions& options = {});

}  // namespace ferrylo::platform
