// Starting programs by argument vector: exact arguments, quiet streams, signals, reaping.
#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

// A folder put first on PATH for stub programs, and the file they report into.
class SpawnTest : public ::testing::Test {
 protected:
  // mkdtemp writes the final name over the X characters in place, so it needs a writable string,
  // and dir_ is taken from that string only afterwards.
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ferrylo-spawn-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    if (const char* path = ::getenv("PATH")) old_path_ = path;
    ::setenv("PATH", (dir_.string() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    ::setenv("STUB_OUT", report().c_str(), 1);
  }
  void TearDown() override {
    if (old_path_) ::setenv("PATH", old_path_->c_str(), 1);
    ::unsetenv("STUB_OUT");
    fs::remove_all(dir_);
  }

  // Writes an executable shell script that PATH finds under `name`. The temporary stream closes at
  // the end of its statement, before anyone can start the script; Linux refuses to execute a file
  // still open for writing.
  void stub(const std::string& name, const std::string& body) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  fs::path report() const { return dir_ / "report"; }
  // Gives the whole report, or an empty string when no stub has written one.
  std::string reported() const {
    std::ifstream in(report());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  fs::path dir_;
  std::optional<std::string> old_path_;
};

TEST_F(SpawnTest, ArgumentsArriveExactlyAsGivenWithoutAShell) {
  // Each argument is printed in brackets on its own line, so an empty argument shows as [] and a
  // split or joined one could not pass unnoticed. The exit code 7 must come back through the
  // status.
  stub("ferrylo-stub", "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$STUB_OUT\"\nexit 7");
  const std::vector<std::string> argv = {
      "ferrylo-stub", "/tmp/My Files/report (2).pdf", "$HOME", "a;rm -rf x", "", "-n", "'\"`*"};
  auto status = run_program(argv);
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(*status, (ExitStatus{7, 0}));
  EXPECT_FALSE(status->success());
  EXPECT_EQ(reported(),
            "[/tmp/My Files/report (2).pdf]\n[$HOME]\n[a;rm -rf x]\n[]\n[-n]\n['\"`*]\n");
}

TEST_F(SpawnTest, TheChildGetsNullStreamsDefaultSigpipeAndNoBlockedSignals) {
  // $$ stays the script shell's own id inside a command substitution, so the links read are the
  // shell's streams, not those of readlink, whose output is a pipe.
  stub("ferrylo-stub",
       "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2)\n"
       "printf '%s\\n%s\\n%s\\n' \"$i\" \"$o\" \"$e\" > \"$STUB_OUT\"\n"
       // Read by the shell itself: a forked reader can catch the shell while it blocks every
       // signal around a fork.
       "while IFS= read -r l; do case $l in SigIgn:*|SigBlk:*) printf '%s\\n' \"$l\";; esac;"
       " done < /proc/$$/status >> \"$STUB_OUT\"\necho noise; echo noise >&2");
  struct sigaction ignore {
  }, old_pipe{};
  // An ignored signal stays ignored across exec and a blocked one stays blocked, so the test sets
  // up both here and expects the child to have neither.
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_pipe), 0);
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);

  auto status = run_program({"ferrylo-stub"});

  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ASSERT_TRUE(status && status->success());
  std::istringstream lines(reported());
  std::string line;
  for (int fd = 0; fd < 3; ++fd) {
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_EQ(line, "/dev/null") << "fd " << fd;
  }
  while (std::getline(lines, line)) {
    // Signal n is bit n-1 of these hexadecimal masks: SIGPIPE is 13 on Linux, so its bit is
    // 0x1000. Other signals may be ignored for reasons outside the test, so only that bit is
    // checked in SigIgn, while SigBlk must be zero altogether.
    const unsigned long mask = std::stoul(line.substr(line.find(':') + 1), nullptr, 16);
    if (line.starts_with("SigIgn")) {
      EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0u) << line;
    } else {
      EXPECT_EQ(mask, 0u) << line;
    }
  }
}

TEST_F(SpawnTest, AGivenDescriptorBecomesStandardInput) {
  stub("ferrylo-stub", "cat > \"$STUB_OUT\"");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Ten bytes fit in the pipe's buffer, so this write does not block though no reader has started.
  // Closing the write end afterwards is what lets cat reach the end of its input.
  ASSERT_EQ(::write(fds[1], "piped text", 10), 10);
  ::close(fds[1]);
  auto status = run_program({"ferrylo-stub"}, {.stdin_fd = fds[0]});
  ::close(fds[0]);
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(reported(), "piped text");
}

TEST_F(SpawnTest, TheChildHoldsOnlyItsStandardStreams) {
  // ls lists its own listing of the folder as 3; nothing else may be there.
  stub("ferrylo-stub", "ls /proc/self/fd > \"$STUB_OUT\"");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);  // without close-on-exec, as a library might open them
  // dup never carries close-on-exec over, so this second write end is open and inheritable while
  // the child starts, and would show up in its listing if it were passed on.
  const int copy = ::dup(fds[1]);
  ::close(fds[1]);
  auto status = run_program({"ferrylo-stub"}, {.stdin_fd = fds[0]});
  ::close(fds[0]);
  ::close(copy);
  ASSERT_TRUE(status && status->success());
  EXPECT_EQ(reported(), "0\n1\n2\n3\n");
}

TEST_F(SpawnTest, StartFailuresAndSignalEndsAreReported) {
  EXPECT_EQ(run_program({"ferrylo-no-such-program"}), std::unexpected(ENOENT));
  EXPECT_EQ(run_program({}), std::unexpected(EINVAL));
  // The string really holds three bytes; as a C string it would be cut to "a". The stub does not
  // exist yet at this point, so EINVAL rather than ENOENT shows that the argument is judged before
  // a missing program is reported.
  EXPECT_EQ(run_program({"ferrylo-stub", std::string("a\0b", 3)}), std::unexpected(EINVAL));
  stub("ferrylo-stub", "kill -TERM $$");
  EXPECT_EQ(run_program({"ferrylo-stub"}), (ExitStatus{std::nullopt, SIGTERM}));
}

TEST_F(SpawnTest, ALetGoChildIsReapedNotLeftAZombie) {
  pid_t pid = -1;
  {
    auto child = start_program({"true"});
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    // The move hands over the duty to reap: the source reports -1, and `moved` is the one that
    // still holds the process when the block ends.
    ChildProcess moved = std::move(*child);
    EXPECT_EQ(child->pid(), -1);
  }
  // An unreaped zombie would make this return its pid, and a child still running would give 0.
  // Only a child already reaped gives -1 with ECHILD.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(SpawnTest, ADetachedProgramIsNotWaitedForYetReapedWhenItEnds) {
  EXPECT_EQ(start_detached({"ferrylo-no-such-program"}), std::unexpected(ENOENT));

  // It ends only once told to, so a start that waited for it would never return.
  const fs::path go = dir_ / "go";
  stub("ferrylo-stub", "while [ ! -e '" + go.string() + "' ]; do sleep 0.02; done; exit 3");
  auto pid = start_detached({"ferrylo-stub"});
  ASSERT_TRUE(pid) << pid.error();
  EXPECT_EQ(::getpgid(*pid), *pid) << "a group of its own, out of reach of this terminal's Ctrl+C";
  std::ofstream(go) << "";
  // A zombie keeps its /proc entry until reaped.
  const fs::path entry = "/proc/" + std::to_string(*pid);
  // Polls for at most 1500 times 20 ms, about 30 seconds, and stops as soon as the entry is gone.
  for (int i = 0; i < 1500 && fs::exists(entry); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(fs::exists(entry)) << "the ended child was reaped";
}

}  // namespace
}  // namespace ferrylo::platform
