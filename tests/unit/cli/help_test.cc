/*
 * Checks the help text as a JSON line, a plain screen and a coloured screen, and the shell
 * completion scripts. The print functions are run under a capture of standard output and the
 * captured text is compared. The bash script is also put to work: it goes into a temporary file, a
 * child bash sources it, and the replies come back through a pipe. That test needs bash on the
 * PATH.
 */
#include "cli/help.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "unit/console/capture_stdout.h"

// POSIX leaves this declaration to the program. Child processes are given this environment
// unchanged.
extern char** environ;

namespace ferrylo::cli {
namespace {

using testing::ForcedColor;
using testing::ScopedEnv;
using testing::StdoutCapture;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final line feed ends the last line and does not start an empty one, so "a\nb\n" gives two
  // lines. Empty lines in between are kept, which the completion test relies on for empty replies.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

struct ProgramResult {
  // Stays -1 when the pipe or the start fails, and is also -1 for a program ended by a signal.
  int exit_code = -1;
  std::string out;
};

// Runs a program by its argument vector and collects its standard output.
ProgramResult run_program(const std::vector<std::string>& args) {
  int fds[2];
  // Both ends close on exec. The child keeps only the copy that dup2 makes on its standard output,
  // since a duplicate does not carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  std::vector<char*> argv;
  // The spawn call wants non-const pointers. They point into args, which outlives the call, and
  // the list must end with a null pointer.
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  // Searches the PATH for a name without a slash, and returns the error number instead of setting
  // errno.
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  // The parent's write end has to be closed by now, or the read below would never see the end of
  // the file. The output is read before the wait because a child that fills the pipe would block
  // and never exit.
  ProgramResult result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  // Nothing was started, so there is no child to wait for.
  if (rc != 0) return result;
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Keeps a script on disk for as long as the object lives. The name depends only on the process ID,
// so two objects at once in one process would share a file, and the first to go would delete it.
class TempScript {
 public:
  explicit TempScript(const std::string& text)
      : path_(std::filesystem::temp_directory_path() /
              ("ferrylo-completion-" + std::to_string(::getpid()) + ".sh")) {
    std::ofstream(path_) << text;
  }
  ~TempScript() { std::filesystem::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// Gives what print_completions writes, so that it can be compared with completion_script.
std::string completions_output(CompletionShell shell) {
  StdoutCapture capture;
  EXPECT_TRUE(print_completions(shell));
  return capture.finish();
}

TEST(HelpJson, KeysAndCommandLists) {
  StdoutCapture capture;
  ASSERT_TRUE(print_help(true));
  const std::string line = capture.finish();
  ASSERT_TRUE(line.ends_with("}\n"));
  // The first line feed is also the last character, so there is no other.
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_TRUE(
      line.starts_with("{\"commands\":{\"connect\":[\"pair [TOKEN]\",\"pair --reset\","
                       "\"pair --open\"],\"inspect\":[\"list\","));

  const util::JsonValue help = help_json();
  std::vector<std::string> keys;
  for (const auto& [key, value] : help.items()) keys.push_back(key);
  // The keys are expected in alphabetical order, not in the order of the help screen.
  EXPECT_EQ(keys, (std::vector<std::string>{"commands", "name", "notes", "ok", "tagline"}));
  EXPECT_EQ(help["ok"], true);
  EXPECT_EQ(help["name"], "ferrylo-cli");
  EXPECT_EQ(help["tagline"], "Advanced companion for fast device-to-device handoff");
  EXPECT_EQ(help["commands"]["inspect"].size(), 6u);
  EXPECT_EQ(help["commands"]["send"].size(), 3u);
  EXPECT_EQ(help["commands"]["setup"],
            util::JsonValue::array({"completions <powershell|bash|zsh>"}));
  ASSERT_EQ(help["notes"].size(), 5u);
  EXPECT_EQ(help["notes"][4], "use ferrylo-cli --json ... for compact scripting output");
}

TEST(HelpScreen, PlainWithoutAConsoleAndLaidOut) {
  // With NO_COLOR unset, the missing escapes can only be due to standard output not being a
  // console.
  ScopedEnv no_color("NO_COLOR", std::nullopt);
  StdoutCapture capture;
  ASSERT_TRUE(print_help(false));
  const std::string text = capture.finish();
  EXPECT_EQ(text.find('\x1b'), std::string::npos);

  const auto lines = lines_of(text);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], std::string(72, '='));
  EXPECT_EQ(lines[1], "Ferrylo CLI Advanced companion for fast device-to-device handoff.");
  auto has = [&](const std::string& wanted) {
    return std::find(lines.begin(), lines.end(), wanted) != lines.end();
  };
  // The heading takes 9 characters with its blanks, and 63 dashes fill it up to the 72 of the top
  // rule.
  EXPECT_TRUE(has(" Connect " + std::string(63, '-')));
  // Usages are padded to 44 columns and a space follows: "  ferrylo-cli pair" has 18 characters
  // and gets 26 blanks, "  ferrylo-cli --json ..." has 24 and gets 20.
  EXPECT_TRUE(has("  ferrylo-cli pair" + std::string(26, ' ') +
                  " Show your token, QR, and paired session status."));
  EXPECT_TRUE(has("  ferrylo-cli --json ..." + std::string(20, ' ') +
                  " Switch any result-shaped command into scriptable JSON."));
  // The long usage is not cut and pushes its description right.
  EXPECT_TRUE(
      has("  ferrylo-cli send-bundle [--title TITLE] [--source LABEL] [--url URL] "
          "[--transcript-file PATH] [--file PATH]... [--attachment PATH]... Package a "
          "transcript, referenced files, and docs into one conversation bundle item."));
  // Places and commands of this platform, not of Windows.
  EXPECT_TRUE(has(R"(  ferrylo-cli send "$HOME/Videos/clip.mp4")"));
  EXPECT_TRUE(has("  cat notes.txt | ferrylo-cli send-text"));
  EXPECT_TRUE(has(R"(  ferrylo-cli send-bundle --title "Dialoga session" --source Dialoga )"
                  R"(--transcript-file ./conversation.md --file src/components/Canvas.tsx )"
                  R"(--attachment ./summary.md)"));
  for (const char* shell : {"powershell", "bash", "zsh"}) {
    const std::string usage = std::string("  ferrylo-cli completions ") + shell;
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(usage);
    })) << shell;
  }
  EXPECT_EQ(lines.back(),
            "  [info] The CLI keeps its own local Ferrylo cache under $XDG_DATA_HOME/ferrylo/cli "
            "(else ~/.local/share/ferrylo/cli) and pairs into the same token when linked.");
  for (const char* windows : {"AppData", "C:\\", "Get-Content", "Double-click", ".\\"}) {
    EXPECT_EQ(text.find(windows), std::string::npos) << windows;
  }

  // Sections in order, each with its rows.
  std::vector<std::string> sections;
  for (const auto& line : lines) {
    // A heading is a line of 72 characters that begins with a blank and ends with a dash; the top
    // rule begins with '=' and is left out. In " Connect ---" the second blank is at 8, so 7
    // characters from position 1 give the name.
    if (line.size() == 72 && line[0] == ' ' && line.back() == '-') {
      sections.push_back(line.substr(1, line.find(' ', 1) - 1));
    }
  }
  EXPECT_EQ(sections,
            (std::vector<std::string>{"Connect", "Send", "Inspect", "Setup", "Examples", "Notes"}));
}

TEST(HelpScreen, ColouredOnAConsole) {
  // Turns colour on although the output is captured and not a console.
  ForcedColor color;
  StdoutCapture capture;
  ASSERT_TRUE(print_help(false));
  const std::string text = capture.finish();
  // The 26 blanks come before the colour code, so the columns match those of the plain screen.
  EXPECT_NE(text.find("  ferrylo-cli list" + std::string(26, ' ') +
                      " \x1b[90mShow your local Ferrylo cache.\x1b[0m\n"),
            std::string::npos);
  EXPECT_NE(text.find("  \x1b[1;36m[info]\x1b[0m CLI v1 still uses"), std::string::npos);
}

TEST(Completions, ScriptsAreTrimmedAndEndWithOneLineFeed) {
  struct Case {
    CompletionShell shell;
    const char* first;
    const char* last;
    size_t lines;
  } cases[] = {
      {CompletionShell::PowerShell,
       "Register-ArgumentCompleter -Native -CommandName ferrylo-cli -ScriptBlock {", "}", 48},
      {CompletionShell::Bash, "_ferrylo_cli() {", "complete -F _ferrylo_cli ferrylo-cli", 69},
      {CompletionShell::Zsh, "#compdef ferrylo-cli", "fi", 79},
  };
  // The line counts include blank lines and must be changed along with the scripts. The last two
  // checks on the ending together allow exactly one line feed.
  for (const auto& c : cases) {
    const std::string text = completions_output(c.shell);
    EXPECT_EQ(text, completion_script(c.shell));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), c.lines) << c.first;
    EXPECT_EQ(lines.front(), c.first);
    EXPECT_EQ(lines.back(), c.last);
    EXPECT_TRUE(text.ends_with(std::string(c.last) + "\n"));
    EXPECT_FALSE(text.ends_with("\n\n"));
    // The scripts step over "--json" but never offer it (the shell tests check what they offer).
    EXPECT_EQ(text.find("pwsh"), std::string::npos);
  }
}

TEST(Completions, BashScriptParsesAndCompletes) {
  // The object must live until both bash runs are over, as its destructor removes the file.
  const TempScript script(completion_script(CompletionShell::Bash));
  // With -n bash only parses the script and runs nothing.
  EXPECT_EQ(run_program({"bash", "-n", script.path()}).exit_code, 0);

  // ask does what bash does at a Tab press: it fills COMP_WORDS, puts COMP_CWORD on the last word,
  // calls the function and prints the replies on one line. For the three words of ask ferrylo-cli
  // transport "" the index is 2. The closing complete -p fails, and with it the run, if the script
  // did not register its function.
  const char* driver = R"(
source "$1"
ask() { COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _ferrylo_cli; echo "${COMPREPLY[*]}"; }
ask ferrylo-cli ""
ask ferrylo-cli tr
ask ferrylo-cli transport ""
ask ferrylo-cli transport --mode ""
ask ferrylo-cli transport --mode r
ask ferrylo-cli pair --r
ask ferrylo-cli send-bundle --t
ask ferrylo-cli status ""
ask ferrylo-cli completions ""
ask ferrylo-cli list ""
ask ferrylo-cli status --watch ""
ask ferrylo-cli send-bundle --title ""
complete -p ferrylo-cli
)";
  // After the -c text the first argument becomes $0, so the script's path arrives as $1.
  const ProgramResult run = run_program({"bash", "-c", driver, "bash", script.path()});
  ASSERT_EQ(run.exit_code, 0) << run.out;
  const std::string all =
      "pair send send-text send-bundle list pull tui status transport "
      "completions help";
  // One line for each ask, in order, then the registration. The three empty strings are list,
  // which offers nothing, and the free values after --watch and --title.
  EXPECT_EQ(lines_of(run.out), (std::vector<std::string>{
                                   all, "transport", "--mode", "auto p2p relay", "relay", "--reset",
                                   "--title --transcript-file", "--watch", "powershell bash zsh",
                                   "", "", "", "complete -F _ferrylo_cli ferrylo-cli"}));
}

}  // namespace
}  // namespace ferrylo::cli
