#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/harness.h"

// The built binary run in a sandbox as a user would run it in a terminal and then press Ctrl+C
// or kill it: its output goes to files, so it can write as much as it likes while nobody reads.
namespace ferrylo::e2e {

struct CommandResult {
  int status = -1;  // exit status, or 128 + signal
  int signal_sent = 0;
  bool hung = false;  // still running at the limit, then killed
  std::string out;
  std::string err;
};

// Runs `args` with standard input from /dev/null and the output in `logs`/`stem`.out and .err.
// When `signal` is not 0 it is sent `signal_after` after the start, if the command still runs
// then. A command still running `limit` after its start is killed.
CommandResult run_signalled(const Sandbox& sb, const std::vector<std::string>& args,
                            const std::filesystem::path& logs, const std::string& stem, int signal,
                            std::chrono::milliseconds signal_after, std::chrono::seconds limit);

}  // namespace ferrylo::e2e
