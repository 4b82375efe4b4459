// The completion scripts in the real shells, typed at in a terminal: installed as `cmake --install`
// puts them and loaded from there the way each shell finds them, and loaded from the program's
// own output; what each offers at every place of a command line, and file names that come whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;

using Words = std::set<std::string>;

const Words COMMANDS{"pair", "send",   "send-text", "send-bundle", "list", "pull",
                     "tui",  "status", "transport", "completions", "help"};
const Words BUNDLE_FLAGS{"--title",           "--source", "--url",
                         "--transcript-file", "--file",   "--attachment"};
// The folder the shells complete in holds a file and a folder.
const Words FILES{"notes.md", "shots"};

struct Row {
  const char* line;  // as typed, the cursor at its end
  Words offered;     // empty: nothing, where a value or free text goes
};

const Row ROWS[] = {
    {"ferrylo-cli ", COMMANDS},
    {"ferrylo-cli tr", {"transport"}},
    {"ferrylo-cli pair", {"pair"}},
    {"ferrylo-cli pair ", {"--reset", "--open"}},
    {"ferrylo-cli pair --r", {"--reset"}},
    {"ferrylo-cli pair --reset ", {"--open"}},
    {"ferrylo-cli pair TOKEN ", {"--reset", "--open"}},
    {"ferrylo-cli status ", {"--watch"}},
    {"ferrylo-cli status --watch ", {}},
    {"ferrylo-cli send ", FILES},
    {"ferrylo-cli send notes.md n", {"notes.md"}},
    {"ferrylo-cli send-text ", {}},
    {"ferrylo-cli send-text a note ", {}},
    {"ferrylo-cli send-bundle ", BUNDLE_FLAGS},
    {"ferrylo-cli send-bundle --title ", {}},
    {"ferrylo-cli send-bundle --source ", {}},
    {"ferrylo-cli send-bundle --title T --url ", {}},
    {"ferrylo-cli send-bundle --title T ",
     {"--source", "--url", "--transcript-file", "--file", "--attachment"}},
    {"ferrylo-cli send-bundle --t", {"--title", "--transcript-file"}},
    {"ferrylo-cli send-bundle --transcript-file ", FILES},
    {"ferrylo-cli send-bundle --file ", FILES},
    {"ferrylo-cli send-bundle --file notes.md --f", {"--file"}},
    {"ferrylo-cli send-bundle --title T --attachment s", {"shots"}},
    {"ferrylo-cli transport ", {"--mode"}},
    {"ferrylo-cli transport --mode ", {"auto", "p2p", "relay"}},
    {"ferrylo-cli transport --mode r", {"relay"}},
    {"ferrylo-cli transport --mode relay ", {}},
    {"ferrylo-cli completions ", {"powershell", "bash", "zsh"}},
    {"ferrylo-cli completions zsh ", {}},
    {"ferrylo-cli list ", {}},
    {"ferrylo-cli nonsense ", {}},
    // "--json" may stand anywhere and counts as no word.
    {"ferrylo-cli --json ", COMMANDS},
    {"ferrylo-cli --json st", {"status"}},
    {"ferrylo-cli --json pair --json ", {"--reset", "--open"}},
    {"ferrylo-cli --json transport --mode ", {"auto", "p2p", "relay"}},
    {"ferrylo-cli --json send n", {"notes.md"}},
};

// The lines that hold something, without the spaces tmux keeps at their ends.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

Words words_of(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.insert(w.ends_with('/') ? w.substr(0, w.size() - 1) : w);
  return words;
}

// A shell as a user has it: its prompt, the key that lists the choices without inserting any, and
// how its start-up file loads the completion.
struct Shell {
  const char* name;
  std::string prompt;
  std::string list_key;  // the bytes it sends
  std::string start;     // the command the pane runs, from the sandbox's home
};

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = sb_.home() / "work";
    fs::create_directories(work_ / "shots");
    write_file(work_ / "notes.md", "notes");
    // Its one file has a line feed in its name.
    write_file(work_ / "shots" / "two\nlines.png", "png");
    prefix_ = sb_.home() / "prefix";
    const ProgramOutput installed = run_program(
        {FERRYLO_CMAKE_COMMAND, "--install", FERRYLO_BUILD_DIR, "--prefix", prefix_.string()});
    ASSERT_EQ(installed.status, 0) << installed.out;
  }

  // Types each row, then Tab where one word fits (which inserts it) or the list key, then a mark
  // that shows once the shell has done both; compares what it offered.
  void check_rows(const Shell& shell, const std::string& load) {
    TmuxPane pane(sb_, "http://127.0.0.1:9", 160, 40, shell.start);
    ASSERT_TRUE(pane.started()) << load;
    const auto only_the_prompt = [&] {
      pane.wait_for([&](const std::string& screen) {
        return lines_of(screen) == std::vector<std::string>{trimmed(shell.prompt)};
      });
    };
    only_the_prompt();
    constexpr char MARK = '#';
    for (const Row& row : ROWS) {
      const bool one = row.offered.size() == 1;
      const std::string typed = shell.prompt + row.line;
      std::string expected_line = typed;
      if (one) expected_line = typed.substr(0, typed.rfind(' ') + 1) + *row.offered.begin() + " ";
      // A folder is inserted with its slash and no space.
      if (one && row.offered == Words{"shots"})
        expected_line.replace(expected_line.size() - 1, 1, "/");
      // At once, as a fast typist would: the shell reads them in their order.
      pane.send_bytes(row.line + (one ? "\t" : shell.list_key) + MARK);
      const std::string shown = pane.wait_for(
          [&](const std::string& screen) { return screen.find(MARK) != std::string::npos; });
      // Ctrl+U and Ctrl+L: an empty line on a clear screen for the next row.
      pane.send_bytes("\x15\x0c");
      only_the_prompt();
      const std::string where = load + ": " + row.line + "\n" + shown;
      Words offered;
      std::string line;
      for (const std::string& l : lines_of(shown)) {
        if (l.starts_with(trimmed(shell.prompt))) {
          line = l;
        } else {
          // zsh: "pair -- Show pairing status and QR": the words come before their description.
          const Words words = words_of(l.substr(0, l.find(" -- ")));
          offered.insert(words.begin(), words.end());
        }
      }
      EXPECT_EQ(line, trimmed(expected_line + MARK)) << where;
      EXPECT_EQ(offered, one ? Words{} : row.offered) << where;
    }

    // A file name comes whole, however it is spelt: typed to a stand-in that shows its
    // arguments, one between angle brackets each.
    pane.type("ferrylo-cli() { printf '<%s>\\n' \"$@\"; }");
    pane.keys("Enter");
    pane.type("ferrylo-cli send shots/");
    pane.keys("Tab");
    pane.keys("Enter");
    const std::string ran = pane.wait_for_text("<shots/");
    EXPECT_NE(ran.find("<send>\n<shots/two\nlines.png>\n"), std::string::npos) << load << "\n"
                                                                               << ran;
  }

  static std::string trimmed(std::string text) {
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
  }

  Sandbox sb_;
  fs::path work_;
  fs::path prefix_;
};

TEST_F(ShellCompletion, Bash) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  const fs::path loader = "/usr/share/bash-completion/bash_completion";
  if (!fs::exists(loader)) GTEST_SKIP() << "bash-completion is not installed";
  struct Load {
    const char* name;
    std::string bashrc;
  } loads[] = {
      // bash-completion finds the installed file in a share folder of XDG_DATA_DIRS, at the
      // first completion of the command.
      {"installed", "source " + shell_quoted(loader.string()) + "\nXDG_DATA_DIRS=" +
                        shell_quoted((prefix_ / "share").string()) + ":/usr/share\n"},
      {"sourced", "source <(ferrylo-cli completions bash)\n"},
  };
  for (const Load& load : loads) {
    write_file(sb_.home() / "bashrc", "PATH=" + shell_quoted((prefix_ / "bin").string()) +
                                          ":$PATH\nPS1='$ '\n" + load.bashrc);
    check_rows({"bash", "$ ", "\x1b?",
                "cd work && exec bash --noprofile --rcfile " +
                    shell_quoted((sb_.home() / "bashrc").string()) + " -i"},
               load.name);
  }
}

// zsh with compinit, where Ctrl+D lists the choices.
TEST_F(ShellCompletion, Zsh) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  if (run_program({"zsh", "-c", "true"}).status != 0) GTEST_SKIP() << "zsh is not installed";
  struct Load {
    const char* name;
    std::string zshrc;
  } loads[] = {
      {"installed", "fpath=(" + shell_quoted((prefix_ / "share/zsh/site-functions").string()) +
                        " $fpath)\nautoload -Uz compinit\ncompinit -u -D\n"},
      {"sourced", "autoload -Uz compinit\ncompinit -u -D\nsource <(ferrylo-cli completions zsh)\n"},
  };
  for (const Load& load : loads) {
    write_file(sb_.home() / "zdot" / ".zshrc", "PATH=" + shell_quoted((prefix_ / "bin").string()) +
                                                   ":$PATH\n" + load.zshrc + "PS1='%% '\n");
    check_rows(
        {"zsh", "% ", "\x04",
         "cd work && ZDOTDIR=" + shell_quoted((sb_.home() / "zdot").string()) + " exec zsh -i"},
        load.name);
  }
}

}  // namespace
}  // namespace ferrylo::e2e
