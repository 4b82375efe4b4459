// The completion scripts in the real shells, loaded the ways their users load them: what each
// offers at every place of a command line.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "util/compiler_warnings.h"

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
  Words offered;
};

const Row ROWS[] = {
    {"ferrylo-cli ", COMMANDS},
    {"ferrylo-cli tr", {"transport"}},
    {"ferrylo-cli pair", {"pair"}},
    {"ferrylo-cli pair ", {"--reset", "--open"}},
    {"ferrylo-cli pair --r", {"--reset"}},
    {"ferrylo-cli status ", {"--watch"}},
    {"ferrylo-cli send ", FILES},
    {"ferrylo-cli send notes.md n", {"notes.md"}},
    {"ferrylo-cli send-bundle ", BUNDLE_FLAGS},
    {"ferrylo-cli send-bundle --title ", BUNDLE_FLAGS},
    {"ferrylo-cli send-bundle --t", {"--title", "--transcript-file"}},
    {"ferrylo-cli send-bundle --transcript-file ", FILES},
    {"ferrylo-cli send-bundle --file ", FILES},
    {"ferrylo-cli send-bundle --title T --attachment s", {"shots"}},
    {"ferrylo-cli transport ", {"--mode"}},
    {"ferrylo-cli transport --mode ", {"auto", "p2p", "relay"}},
    {"ferrylo-cli transport --mode r", {"relay"}},
    {"ferrylo-cli completions ", {"powershell", "bash", "zsh"}},
    {"ferrylo-cli list ", COMMANDS},
    // "--json" may stand anywhere and counts as no word.
    {"ferrylo-cli --json ", COMMANDS},
    {"ferrylo-cli --json st", {"status"}},
    {"ferrylo-cli --json pair --json ", {"--reset", "--open"}},
    {"ferrylo-cli --json transport --mode ", {"auto", "p2p", "relay"}},
    {"ferrylo-cli --json send n", {"notes.md"}},
};

std::vector<std::string> split_words(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    if (c == ' ') {
      words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  words.push_back(word);  // the word under the cursor, empty after a space
  return words;
}

// The lines that hold something.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
  }
  return lines;
}

Words words_of(const std::string& text) {
  Words words;
  std::istringstream in(text);
  for (std::string w; in >> w;) words.insert(w.ends_with('/') ? w.substr(0, w.size() - 1) : w);
  return words;
}

class ShellCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = sb_.home() / "work";
    fs::create_directories(work_ / "shots");
    write_file(work_ / "notes.md", "notes");
  }
  Sandbox sb_;
  fs::path work_;
};

// bash through COMP_WORDS, COMP_CWORD and the script's function, as readline calls it.
TEST_F(ShellCompletion, Bash) {
  for (const char* load :
       {"source <(\"$BIN\" completions bash)", "eval \"$(\"$BIN\" completions bash)\""}) {
    std::string driver = std::string("cd ") + shell_quoted(work_.string()) + " || exit 9\n" + load +
                         "\n"
                         "ask() { COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _ferrylo_cli; "
                         "printf '%s\\n' \"${COMPREPLY[@]}\" ---; }\n";
    for (const Row& row : ROWS) {
      driver += "ask";
      FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
      for (const auto& word : split_words(row.line)) driver += " " + shell_quoted(word);
      FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
      driver += "\n";
    }
    driver += "complete -p ferrylo-cli\n";
    const ProgramOutput run = run_program(
        {"env", std::string("BIN=") + FERRYLO_CLI_BINARY, "bash", "--norc", "-c", driver});
    ASSERT_EQ(run.status, 0) << load << "\n" << run.out;
    std::vector<Words> offered(1);
    for (const auto& line : lines_of(run.out)) {
      if (line == "---") {
        offered.emplace_back();
      } else {
        offered.back().insert(line);
      }
    }
    ASSERT_EQ(offered.size(), std::size(ROWS) + 1) << run.out;
    for (size_t i = 0; i < std::size(ROWS); ++i) {
      EXPECT_EQ(offered[i], ROWS[i].offered) << load << ": " << ROWS[i].line;
    }
    EXPECT_EQ(*offered.back().begin(), "complete -F _ferrylo_cli ferrylo-cli");
  }
}

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '/')) text.pop_back();
  return text;
}

// zsh in a terminal, with compinit: Tab where one word fits, which inserts it; else Ctrl+D, which
// lists the choices.
TEST_F(ShellCompletion, Zsh) {
  if (run_program({"zsh", "-c", "true"}).status != 0) GTEST_SKIP() << "zsh is not installed";
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  const std::string binary = shell_quoted(FERRYLO_CLI_BINARY);
  struct Load {
    const char* name;
    std::string zshrc;
  } loads[] = {
      {"from fpath", "fpath=(" + shell_quoted((sb_.home() / "zfunc").string()) +
                         " $fpath)\nautoload -Uz compinit\ncompinit -u -D\n"},
      {"sourced",
       "autoload -Uz compinit\ncompinit -u -D\nsource <(" + binary + " completions zsh)\n"},
  };
  write_file(sb_.home() / "zfunc" / "_ferrylo-cli", sb_.run({"completions", "zsh"}).out);
  for (const Load& load : loads) {
    write_file(sb_.home() / "zdot" / ".zshrc", load.zshrc + "PS1='%% '\n");
    TmuxPane pane(
        sb_, "http://127.0.0.1:9", 160, 40,
        "cd work && ZDOTDIR=" + shell_quoted((sb_.home() / "zdot").string()) + " exec zsh -i");
    ASSERT_TRUE(pane.started());
    // The prompt "% ", its space trimmed by tmux.
    pane.wait_for([](const std::string& screen) {
      return lines_of(screen) == std::vector<std::string>{"%"};
    });
    for (const Row& row : ROWS) {
      const bool one = row.offered.size() == 1;
      const std::string typed = std::string("% ") + row.line;
      const std::string inserted =
          one ? typed.substr(0, typed.rfind(' ') + 1) + *row.offered.begin() : "";
      pane.type(std::string(row.line) + (one ? "\t" : "\x04"));
      std::string last;
      const std::string shown = pane.wait_for(
          [&](const std::string& screen) {
            const auto lines = lines_of(screen);
            const bool settled = screen == last;
            last = screen;
            if (one) return !lines.empty() && trimmed(lines[0]) == inserted;
            return settled && lines.size() > 1;
          },
          std::chrono::seconds(5));
      // Ctrl+U and Ctrl+L: an empty line on a clear screen for the next row.
      pane.type("\x15\x0c");
      const auto lines = lines_of(shown);
      ASSERT_FALSE(lines.empty());
      if (one) {
        EXPECT_EQ(trimmed(lines[0]), inserted) << load.name << ": " << row.line << "\n" << shown;
        continue;
      }
      EXPECT_EQ(lines[0], trimmed(typed)) << load.name << ": nothing inserted";
      Words offered;
      for (size_t i = 1; i < lines.size(); ++i) {
        // "pair -- Show pairing status and QR": the words come before their description.
        const std::string& line = lines[i];
        const Words words = words_of(line.substr(0, line.find(" -- ")));
        offered.insert(words.begin(), words.end());
      }
      EXPECT_EQ(offered, row.offered) << load.name << ": " << row.line << "\n" << shown;
    }
  }
}

}  // namespace
}  // namespace ferrylo::e2e
