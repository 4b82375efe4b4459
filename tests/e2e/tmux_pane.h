#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "e2e/harness.h"

// Terminal tests through tmux: the program runs in a real pane, keys and pastes arrive as a
// terminal sends them, and the screen is read as the user sees it.
namespace ferrylo::e2e {

struct ProgramOutput {
  int status = -1;
  std::string out;
};

// Runs a program found on PATH with `args`, collecting its standard output unless `quiet` (a
// tmux client that starts the server hands it its descriptors, which would hold the pipe open).
ProgramOutput run_program(const std::vector<std::string>& args, bool quiet = false);

bool tmux_available();

// A file of `sb`'s HOME at `path` that the program cannot read: mode 000 and, when the tests run
// as root, the binary run (through `sb`'s launcher) without the capabilities that let root read
// it anyway. Gives its name; none when that cannot be arranged.
std::optional<std::string> make_unreadable(Sandbox& sb, const std::filesystem::path& path);

// `text` as one word for sh, in single quotes.
std::string shell_quoted(const std::string& text);

inline bool has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

// One tmux server of its own (a private socket) whose single pane runs a shell command in the
// sandbox's environment, from its home folder.
class TmuxPane {
 public:
  // `extra` adds variables to the pane's environment, or replaces those it sets.
  TmuxPane(const Sandbox& sandbox, const std::string& relay_url, uint16_t width, uint16_t height,
           const std::string& script,
           const std::vector<std::pair<std::string, std::string>>& extra = {});
  ~TmuxPane();
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }

  // Keys by tmux's names ("Enter", "C-c", or plain text), then a pause.
  void keys(const std::string& key);
  // `text` typed as it stands, no key names.
  void type(const std::string& text);
  // `text` pasted as a terminal pastes: line feeds sent as carriage returns, and between the
  // bracketed-paste marks when `bracketed` and the program asked for them.
  void paste(const std::string& text, bool bracketed = true);
  // A bracketed paste of `text` as a slow link delivers it: the start mark, then `piece` bytes
  // at a time with `gap` after each, then the end mark (line feeds sent as carriage returns).
  void paste_in_pieces(const std::string& text, size_t piece, std::chrono::milliseconds gap);
  // The bytes as they stand, escape bytes included, to the program in the pane: a paste's marks
  // and pieces sent apart, as a link that stalls delivers them.
  void send_bytes(const std::string& bytes);
  void resize(uint16_t width, uint16_t height);
  std::string screen();

  // Waits for the screen to satisfy `ready`; the last screen either way.
  std::string wait_for(const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds limit = std::chrono::seconds(15));
  std::string wait_for_text(const std::string& text);

 private:
  ProgramOutput tmux(std::vector<std::string> args, bool quiet = false);
  std::string socket_;
  std::string buffer_file_;
  bool started_ = false;
};

}  // namespace ferrylo::e2e
