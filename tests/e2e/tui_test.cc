// The dashboard through the real binary, in a tmux pane: what the user sees.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"

extern char** environ;

namespace ferrylo::e2e {
namespace {

using namespace std::chrono_literals;

struct Output {
  int status = -1;
  std::string out;
};

// Runs a program found on PATH with `args`, collecting its standard output unless `quiet` (a
// tmux client that starts the server hands it its descriptors, which would hold the pipe open).
Output run_program(const std::vector<std::string>& args, bool quiet = false) {
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  }
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  Output result;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(pipe_fds[0], buf, sizeof buf)) > 0) result.out.append(buf, n);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  close(pipe_fds[0]);
  return result;
}

bool tmux_available() {
  return run_program({"tmux", "-V"}).status == 0;
}

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// One tmux server of its own (a private socket) whose single pane runs a shell command in the
// sandbox's environment.
class TmuxPane {
 public:
  TmuxPane(const Sandbox& sandbox, const std::string& relay_url, uint16_t width, uint16_t height,
           const std::string& script)
      : socket_((sandbox.home() / "tmux.sock").string()) {
    const auto home = sandbox.home();
    std::string env = "env -i";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"PATH", getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin"},
             {"HOME", home.string()},
             {"XDG_DATA_HOME", (home / ".local/share").string()},
             {"XDG_CONFIG_HOME", (home / ".config").string()},
             {"FERRYLO_NO_INTRO", "1"},
             {"FERRYLO_API_BASE_URL", relay_url},
             {"TZ", "UTC"},
             {"LANG", "C.UTF-8"},
             {"NO_PROXY", "*"},
             {"TERM", "tmux-256color"},
             {"ASAN_OPTIONS", getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : ""},
         }) {
      env += " " + quoted(name + "=" + value);
    }
    const std::string command =
        "cd " + quoted(home.string()) + " && " + env + " sh -c " + quoted(script + "; sleep 600");
    started_ = tmux({"new-session", "-d", "-x", std::to_string(width), "-y", std::to_string(height),
                     command},
                    true)
                   .status == 0;
  }
  ~TmuxPane() { tmux({"kill-server"}); }

  bool started() const { return started_; }

  void keys(const std::string& key) {
    tmux({"send-keys", key});
    // Keys sent together could arrive as one escape sequence (Esc then q reads as Alt+q).
    std::this_thread::sleep_for(150ms);
  }
  void resize(uint16_t width, uint16_t height) {
    tmux({"resize-window", "-x", std::to_string(width), "-y", std::to_string(height)});
  }
  std::string screen() { return tmux({"capture-pane", "-p"}).out; }

  // Waits for the screen to satisfy `ready`; the last screen either way.
  std::string wait_for(const std::function<bool(const std::string&)>& ready,
                       std::chrono::milliseconds limit = 15s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string shown = screen();
    while (!ready(shown) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(50ms);
      shown = screen();
    }
    return shown;
  }
  std::string wait_for_text(const std::string& text) {
    return wait_for([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  Output tmux(std::vector<std::string> args, bool quiet = false) {
    args.insert(args.begin(), {"tmux", "-S", socket_});
    return run_program(args, quiet);
  }
  std::string socket_;
  bool started_ = false;
};

bool has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

class TuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
  }
  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(TuiTest, DashboardSwitchesPagesAndQuitGivesTheShellItsScreenBack) {
  ASSERT_EQ(sb_.run({"send-text", "first note from the shell"}).status, 0);
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                "echo shell-before; stty -g > stty.before; " FERRYLO_CLI_BINARY
                " tui; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());

  std::string shown = pane.wait_for_text("Live session refreshed.");
  ASSERT_TRUE(has(shown, "\u256d Ferrylo TUI \u2500")) << shown;
  EXPECT_TRUE(has(shown, "1 local  |  0 remote  |  0 linked  |  menu focus")) << shown;
  EXPECT_TRUE(has(shown, "\u256d Local cache \u2500"));
  EXPECT_TRUE(has(shown, "UPSERT Pasted text")) << shown;
  EXPECT_FALSE(has(shown, "shell-before")) << "the dashboard draws on the alternate screen";

  pane.keys("Right");
  shown = pane.wait_for_text("\u256d Stream \u2500");
  EXPECT_TRUE(has(shown, ">> Pasted text")) << shown;
  EXPECT_TRUE(has(shown, "first note from the shell")) << shown;

  pane.keys("Left");
  pane.keys("Left");
  shown = pane.wait_for_text("\u256d Keymap and notes \u2500");
  EXPECT_TRUE(has(shown, "Left / Right switch pages when menu focus is active")) << shown;

  pane.keys("q");
  shown = pane.wait_for_text("tui-exit=");
  EXPECT_TRUE(has(shown, "shell-before")) << shown;
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  EXPECT_FALSE(has(shown, "Ferrylo TUI")) << shown;
  pane.wait_for(
      [&](const std::string&) { return std::filesystem::exists(sb_.home() / "stty.after"); });
  EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"))
      << "terminal modes restored exactly";
}

TEST_F(TuiTest, CtrlCQuitsWithTheComposerOpen) {
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                "stty -g > stty.before; " FERRYLO_CLI_BINARY
                " tui; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("n");
  std::string shown = pane.wait_for_text("\u256d Compose text note \u2500");
  ASSERT_TRUE(has(shown, "0 chars  |  1 lines")) << shown;
  pane.keys("h");
  pane.keys("i");
  pane.wait_for_text("2 chars  |  1 lines");
  pane.keys("C-c");
  shown = pane.wait_for_text("tui-exit=");
  EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
  pane.wait_for(
      [&](const std::string&) { return std::filesystem::exists(sb_.home() / "stty.after"); });
  EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"));
  // Nothing was sent: the draft went with the composer.
  const RunResult listed = sb_.run({"list", "--json"});
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out.find("\"hi\""), std::string::npos) << listed.out;
}

TEST_F(TuiTest, AFailingActionEndsTheDashboardWithItsErrorAndTheTerminalRestored) {
  // A browser that cannot be started: `o` in menu focus fails.
  TmuxPane pane(sb_, relay_.base_url(), 100, 30,
                "stty -g > stty.before; BROWSER=/nonexistent/browser " FERRYLO_CLI_BINARY
                " tui; echo \"tui-exit=$?\"; stty -g > stty.after");
  ASSERT_TRUE(pane.started());
  pane.wait_for_text("Live session refreshed.");
  pane.keys("o");
  const std::string shown = pane.wait_for_text("tui-exit=");
  EXPECT_TRUE(has(shown, "Ferrylo CLI error: failed to open the browser pair page")) << shown;
  EXPECT_TRUE(has(shown, "tui-exit=1")) << shown;
  EXPECT_FALSE(has(shown, "Controls")) << shown;
  pane.wait_for(
      [&](const std::string&) { return std::filesystem::exists(sb_.home() / "stty.after"); });
  EXPECT_EQ(read_file(sb_.home() / "stty.after"), read_file(sb_.home() / "stty.before"));
}

TEST_F(TuiTest, TooSmallTerminalShowsOnlyItsPanelUntilResized) {
  TmuxPane pane(sb_, relay_.base_url(), 71, 30, FERRYLO_CLI_BINARY " tui");
  ASSERT_TRUE(pane.started());
  std::string shown = pane.wait_for_text("Terminal too small");
  EXPECT_TRUE(has(shown, "Resize the terminal to at least 72x24.")) << shown;
  EXPECT_FALSE(has(shown, "Controls")) << shown;

  pane.resize(100, 30);
  shown = pane.wait_for_text("\u256d Controls \u2500");
  EXPECT_FALSE(has(shown, "Terminal too small")) << shown;
  EXPECT_TRUE(has(shown, "0 local")) << shown;
}

TEST(Tui, JsonModeIsRefusedAndLeavesTheConsoleAlone) {
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", "http://127.0.0.1:9");
  const RunResult result = sb.run({"tui", "--json"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, "Ferrylo CLI error: tui is only available in pretty mode\n");
}

}  // namespace
}  // namespace ferrylo::e2e
