// Writers of one store in several processes: none holds up another for longer than its own row
// and blob writes, and the dashboard waits for the write lock as it waits for the relay.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"

extern char** environ;

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string dashboard_script() {
  return FERRYLO_CLI_BINARY " tui; echo \"tui-exit=$?\"";
}

// A program other than ours, started with an argument vector; stopped and reaped by the owner.
class Program {
 public:
  explicit Program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Program() { stop(); }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  bool started() const { return pid_ > 0; }
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds limit = 15s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The process waits between two tries of the write lock: blocked in poll on one descriptor, the
// pipe that Ctrl+C wakes (a relay request waits on its connection too).
bool waits_for_the_write_lock(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
  long number = -1;
  std::string fds, count;
  if (!(in >> number >> fds >> count)) return false;
  constexpr long POLL = 7, PPOLL = 271;  // x86-64
  return (number == POLL || number == PPOLL) && count == "0x1";
}

class StoreWriters : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    // The store and its lock file exist before any test touches them.
    ASSERT_EQ(sb_.run({"list"}).status, 0);
  }
  fs::path lock_file() const { return sb_.data_dir() / "ferrylo.lock"; }
  nlohmann::json listed() {
    const RunResult run = sb_.run({"list", "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }
  size_t stored_items() { return listed()["items"].size(); }
  // The staged copy of `name` in a workspace, and its size; none before the copy began.
  std::optional<uintmax_t> staged_size(const std::string& name) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb_.data_dir() / "staging", ec)) {
      const fs::path copy = e.path() / "imports" / name;
      const auto size = fs::file_size(copy, ec);
      if (!ec) return size;
    }
    return std::nullopt;
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(StoreWriters, ANoteFromTheCommandLineAndTheDashboardWhileASendIsStoppedMidCopy) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  constexpr uintmax_t BIG = uintmax_t{128} << 20;
  write_file(sb_.home() / "big.bin", "");
  fs::resize_file(sb_.home() / "big.bin", BIG);
  int send_out = -1;
  const int sender = sb_.spawn({"send", "big.bin"}, send_out);
  ASSERT_GT(sender, 0);
  // Stopped once its copy is under way, as a slow disk or a suspended terminal would stop it.
  ASSERT_TRUE(eventually([&] { return staged_size("big.bin").value_or(0) > 0; }));
  kill(sender, SIGSTOP);
  const auto copied = staged_size("big.bin");
  ASSERT_TRUE(copied);
  ASSERT_LT(*copied, BIG) << "stopped in the middle of the copy";

  int text_out = -1;
  const int texter = sb_.spawn({"send-text", "written while the copy waits"}, text_out);
  const RunResult texted = wait_child(texter, text_out, 30s);
  EXPECT_EQ(texted.status, 0) << texted.out << texted.err;

  {
    TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script());
    ASSERT_TRUE(pane.started());
    pane.wait_for_text("Live session refreshed.");
    pane.keys("n");
    pane.wait_for_text("0 chars  |  1 lines");
    pane.type("from the dashboard");
    pane.keys("C-s");
    const std::string shown = pane.wait_for_text("Saved note locally: 18 chars, 1 line(s).");
    EXPECT_TRUE(has(shown, "Saved note locally")) << shown;
    pane.keys("q");
    EXPECT_TRUE(has(pane.wait_for_text("tui-exit="), "tui-exit=0"));
  }
  EXPECT_EQ(stored_items(), 2u) << "both notes are stored while the send is still stopped";

  kill(sender, SIGCONT);
  const RunResult sent = wait_child(sender, send_out, 120s);
  EXPECT_EQ(sent.status, 0) << sent.out << sent.err;
  EXPECT_EQ(stored_items(), 3u);
}

TEST_F(StoreWriters, TheDashboardWaitsForAHeldWriteLockWithItsKeysStillRead) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  ASSERT_EQ(sb_.run({"send-text", "to be marked"}).status, 0);
  struct Case {
    const char* name;
    bool note;        // a note from the composer, else marking the selected item done
    const char* key;  // none: the holder lets go instead
  } cases[] = {{"Ctrl+C while saving a note", true, "C-c"},
               {"released while saving a note", true, nullptr},
               {"q while marking done", false, "q"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const nlohmann::json before = listed();
    // Another process holds the store's write lock, as a writer stopped in its row writes would.
    Program holder({"flock", "--no-fork", lock_file().string(), "sleep", "60"});
    ASSERT_TRUE(holder.started());
    ASSERT_TRUE(eventually([&] {
      return run_program({"flock", "-n", lock_file().string(), "true"}, true).status != 0;
    }));

    TmuxPane pane(sb_, relay_.base_url(), 100, 30, dashboard_script());
    ASSERT_TRUE(pane.started());
    pane.wait_for_text("Live session refreshed.");
    if (c.note) {
      pane.keys("n");
      pane.wait_for_text("0 chars  |  1 lines");
      pane.type("held back");
      pane.keys("C-s");
    } else {
      pane.keys("2");
      pane.keys("Tab");
      pane.keys("x");
    }
    std::string shown =
        pane.wait_for_text("Waiting for another Ferrylo process to finish writing the store...");
    ASSERT_TRUE(has(shown, "Waiting for another Ferrylo process")) << shown;

    if (c.key && std::string_view(c.key) == "q") {
      // Typed after the mark, q waits for it, and says so; Ctrl+C would not.
      pane.keys(c.key);
      shown = pane.wait_for_text("Quitting once this change is written");
      ASSERT_TRUE(has(shown, "Ctrl+C quits now.")) << shown;
      EXPECT_FALSE(has(shown, "tui-exit=")) << shown;
      holder.stop();
      EXPECT_TRUE(has(pane.wait_for_text("tui-exit="), "tui-exit=0"));
      EXPECT_EQ(listed()["items"][0]["intent_state"], "completed") << "marked before it ended";
    } else if (c.key) {
      const auto pressed = std::chrono::steady_clock::now();
      pane.keys(c.key);
      shown = pane.wait_for_text("tui-exit=");
      EXPECT_LT(std::chrono::steady_clock::now() - pressed, 10s) << "not held up by the lock";
      EXPECT_TRUE(has(shown, "tui-exit=0")) << shown;
      holder.stop();
      EXPECT_EQ(listed(), before) << "the write waited and was never made";
    } else {
      holder.stop();
      shown = pane.wait_for_text("Saved note locally: 9 chars, 1 line(s).");
      EXPECT_TRUE(has(shown, "Saved note locally")) << shown;
      pane.keys("q");
      EXPECT_TRUE(has(pane.wait_for_text("tui-exit="), "tui-exit=0"));
      EXPECT_EQ(listed()["items"].size(), before["items"].size() + 1);
    }
  }
}

// Another process holds the store's write lock: Ctrl+C during the wait for it ends the command at
// once (the wait is not held back until the lock is free), stores nothing and says so; a writer
// killed there leaves no note behind that the next start keeps.
TEST_F(StoreWriters, CtrlCOrAKillDuringTheWaitForTheWriteLockStoresNothing) {
  const std::string pair_token =
      nlohmann::json::parse(sb_.run({"status", "--json"}).out)["pair_token"];
  relay_.put_item(pair_token, test_relay::Json{{"id", "from-phone"},
                                               {"type", "text"},
                                               {"device_id", "phone-1"},
                                               {"updated_at", "2025-01-02T03:04:05Z"},
                                               {"text_content", "from the phone"}});
  write_file(sb_.home() / "a.txt", "a");
  write_file(sb_.home() / "chat.md", "a chat");
  Program holder({"flock", "--no-fork", lock_file().string(), "sleep", "60"});
  ASSERT_TRUE(holder.started());
  ASSERT_TRUE(eventually([&] {
    return run_program({"flock", "-n", lock_file().string(), "true"}, true).status != 0;
  }));
  struct Case {
    std::vector<std::string> args;
    int signal;
  } cases[] = {
      {{"send", "a.txt"}, SIGINT},
      {{"send-text", "a note"}, SIGINT},
      {{"send-bundle", "--transcript-file", "chat.md"}, SIGINT},
      {{"pull"}, SIGINT},
      {{"send-text", "killed"}, SIGKILL},
  };
  for (const auto& c : cases) {
    const std::string name = c.args[0] + (c.signal == SIGKILL ? " killed" : "");
    int out = -1;
    const int pid = sb_.spawn(c.args, out);
    ASSERT_TRUE(eventually([&] { return waits_for_the_write_lock(pid); })) << name;
    kill(pid, c.signal);
    const RunResult ended = wait_child(pid, out, 30s);
    EXPECT_EQ(ended.status, 128 + c.signal) << name;
    if (c.signal == SIGINT) {
      EXPECT_EQ(ended.out, "Interrupted. Nothing was stored.\n") << name;
    }
  }
  holder.stop();
  EXPECT_EQ(stored_items(), 0u) << "nothing was written, the lock once free";
  const fs::path notes = sb_.data_dir() / "notes";
  EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes));
  // What the killed run staged goes with the next start.
  EXPECT_EQ(sb_.run({"list"}).status, 0);
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "staging"));
}

// File systems whose locks refuse, stood in for by a preloaded flock of their kind.
class RefusedLocks : public StoreWriters {
 protected:
  void preload(const std::string& variable, const std::string& value) {
    sb_.set_env("LD_PRELOAD", FERRYLO_FLOCK_SHIM);
    // The stand-in comes before the sanitizers' runtime in the list of libraries, which is fine.
    const char* asan = getenv("ASAN_OPTIONS");
    sb_.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    sb_.set_env(variable, value);
  }
  void unload() {
    sb_.set_env("LD_PRELOAD", std::nullopt);
    sb_.set_env("FERRYLO_FLOCK_FAILS", std::nullopt);
    sb_.set_env("FERRYLO_FLOCK_FAILS_UNDER", std::nullopt);
    sb_.set_env("FERRYLO_FLOCK_NEEDS_WRITE", std::nullopt);
  }
  std::vector<std::string> staging_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(sb_.data_dir() / "staging")) {
      names.push_back(e.path().filename().string());
    }
    return names;
  }
};

TEST_F(RefusedLocks, WhereAnExclusiveLockNeedsWriteAccessSendAndTheSweepStillWork) {
  // What a killed run left: a workspace whose lock file nobody holds.
  fs::create_directories(sb_.data_dir() / "staging" / "job-dead" / "imports");
  write_file(sb_.data_dir() / "staging" / "job-dead.lock", "");
  write_file(sb_.home() / "a.txt", "bytes");
  preload("FERRYLO_FLOCK_NEEDS_WRITE", "1");
  const RunResult sent = sb_.run({"send", "a.txt"});
  EXPECT_EQ(sent.status, 0) << sent.err;
  EXPECT_EQ(staging_names(), std::vector<std::string>{});
  unload();
  EXPECT_EQ(stored_items(), 1u);
}

// Whichever lock fails first, the store's or that of a file written into it, the write ends
// naming the data folder and leaves no file behind.
TEST_F(RefusedLocks, ALockThatFailsEndsTheWriteNamingTheDataFolder) {
  const RunResult status = sb_.run({"status", "--json"});
  ASSERT_EQ(status.status, 0) << status.err;
  relay_.put_item(nlohmann::json::parse(status.out)["pair_token"],
                  test_relay::Json{{"id", "n1"},
                                   {"type", "text"},
                                   {"device_id", "phone-1"},
                                   {"updated_at", "2025-01-02T03:04:05Z"},
                                   {"text_content", "from the phone"}});
  struct Case {
    const char* name;
    const char* variable;
    std::string value;
  } cases[] = {
      {"the store's lock", "FERRYLO_FLOCK_FAILS", "/ferrylo.lock"},
      {"every lock in the data folder", "FERRYLO_FLOCK_FAILS_UNDER", sb_.data_dir().string()},
  };
  write_file(sb_.home() / "a.txt", "bytes");
  const std::string refused = "Ferrylo CLI error: Unable to lock the Ferrylo data folder at " +
                              sb_.data_dir().string() + " for writing: No locks available";
  for (const Case& c : cases) {
    preload(c.variable, c.value);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"send-text", "never stored"}, {"pull"}, {"send", "a.txt"}}) {
      const RunResult ran = sb_.run(args);
      EXPECT_EQ(ran.status, 1) << c.name << ": " << args[0];
      // send may add what it stored, which is nothing.
      const std::string tail = ran.err.substr(std::min(ran.err.size(), refused.size()));
      EXPECT_EQ(ran.err.substr(0, refused.size()), refused) << c.name << ": " << args[0];
      EXPECT_TRUE(tail == "\n" || tail == ". Nothing was stored.\n")
          << c.name << ": " << args[0] << ": " << tail;
    }
    unload();
    EXPECT_EQ(stored_items(), 0u) << c.name;
    const fs::path notes = sb_.data_dir() / "notes";
    EXPECT_TRUE(!fs::exists(notes) || fs::is_empty(notes)) << c.name << ": no note was left";
    EXPECT_EQ(staging_names(), std::vector<std::string>{}) << c.name;
  }
}

}  // namespace
}  // namespace ferrylo::e2e
