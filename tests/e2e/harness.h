#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

// Runs the built ferrylo-cli in a private HOME, the way a user would.
namespace ferrylo::e2e {

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;  // empty under a pseudo-terminal, where both streams are one
};

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  const std::filesystem::path& home() const { return home_; }
  // The primary data directory of this HOME.
  std::filesystem::path data_dir() const { return home_ / ".local/share/ferrylo/cli"; }

  // Sets (or with none removes) a variable for every later run.
  void set_env(const std::string& name, std::optional<std::string> value);
  // Runs the binary through these words (a program found on PATH and its arguments), as
  // `setpriv ...` would, in every later `run`, `start` and `spawn`.
  void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }
  // Bounds the memory of every later `run`, `start` and `spawn`, so that a command that holds
  // what it reads without limit fails within moments: by the sanitizer's own limit of resident
  // memory where one runs (its shadow memory rules out a limit of address space), else by one of
  // address space. A command over it fails with another status or error than its own.
  void limit_memory(uint64_t mib);

  // Runs with pipes for the three streams; standard input gets `input`, then end of input.
  RunResult run(const std::vector<std::string>& args, const std::string& input = "") const;
  // Runs with a pseudo-terminal as standard input, output and error, typing `input`.
  RunResult run_pty(const std::vector<std::string>& args, const std::string& input = "") const;

  // Starts a run whose standard output is a pipe, returns its pid; for signal tests.
  int spawn(const std::vector<std::string>& args, int& out_fd) const;
  // Starts the binary with the given standard streams (-1 for input: /dev/null), returns its pid.
  // SIGINT and SIGQUIT start at their defaults and no signal is blocked, whatever this process
  // inherited, as in a terminal's foreground job. `extra` adds variables to this run only.
  int start(const std::vector<std::string>& args, int in_fd, int out_fd, int err_fd,
            const std::map<std::string, std::string>& extra = {}) const;

 private:
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;
  std::filesystem::path home_;
  std::map<std::string, std::optional<std::string>> env_;
  std::vector<std::string> launcher_;
};

// Waits for a child started by `spawn`, reading what it writes; gives its result.
RunResult wait_child(int pid, int out_fd,
                     std::chrono::milliseconds limit = std::chrono::seconds(30));

// The entries of the sandbox's "staging" folder (none when it does not exist).
size_t staging_entries(const Sandbox& sb);

// A key/value row as the program prints it without colour: "label:" padded to 18, a space, value.
std::string field_row(const std::string& label, const std::string& value);

std::string read_file(const std::filesystem::path& path);
// The names in a folder, sorted; none when it cannot be read.
std::vector<std::string> names_in(const std::filesystem::path& dir);
void write_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace ferrylo::e2e
