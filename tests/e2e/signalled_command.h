#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "e2e/harness.h"

// The built binary run in a sandbox as a user would run it in a terminal and then press Ctrl+C
// or kill it: its output goes to files, so it can write as much as it likes while nobody reads.
namespace ferrylo::e2e {

// Where a signal is aimed. `reached` is asked over and over while the command runs, with the
// command's pid; once it holds, the signal is sent and `release` lets the command go on from
// wherever it was held. A command that ends first gets no signal; `release` is called either way.
struct PhaseAim {
  std::string phase;
  std::function<bool(int pid)> reached;
  std::function<void()> release;
  // When not zero, the command must end this soon after its signal while still held (a lock
  // another process keeps, say); only then is it released.
  std::chrono::milliseconds keep_held{0};
  // Where no signal is sent: once reached, the command stays held until this holds (a stall,
  // as on a slow link), and is then released to go on.
  std::function<bool()> hold_until;
};

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  int signal_sent = 0;
  std::string phase_hit;       // the aim's phase when the signal was sent there
  bool hung = false;           // still running at the limit, then killed
  bool outlived_hold = false;  // still running `keep_held` after its signal
  std::string out;
  std::string err;
};

// Runs `args` with standard input from /dev/null, SIGINT and SIGQUIT at their defaults, the
// output in `logs`/`stem`.out and .err, and `env` added to the sandbox's variables. When
// `signal` is not 0 it is sent as `aim` says; when it is 0, `aim` may stall the command. A command still running `limit` after its start is
// killed.
CommandResult run_signalled(const Sandbox& sb, const std::vector<std::string>& args,
                            const std::filesystem::path& logs, const std::string& stem, int signal,
                            const PhaseAim* aim, std::chrono::seconds limit,
                            const std::map<std::string, std::string>& env = {});

}  // namespace ferrylo::e2e
