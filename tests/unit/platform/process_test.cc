#include "platform/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

extern char** environ;

namespace ferrylo::platform {
namespace {

TEST(ExplorerName, WholeNameIgnoringAsciiCase) {
  struct Case {
    const char* name;
    bool matches;
  } cases[] = {
      {"explorer.exe", true},
      {"EXPLORER.EXE", true},
      {"Explorer.Exe", true},
      {"explorer", false},
      {"explorer.exe.old", false},
      {"myexplorer.exe", false},
      {"", false},
      {"explorer.exe ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_explorer_name(c.name), c.matches) << c.name;
}

// Renames the calling thread (the process's main thread in these tests) for one scope.
class ScopedThreadName {
 public:
  explicit ScopedThreadName(const char* name) {
    ::prctl(PR_GET_NAME, saved_);
    ::prctl(PR_SET_NAME, name);
  }
  ~ScopedThreadName() { ::prctl(PR_SET_NAME, saved_); }

 private:
  char saved_[17] = {};
};

TEST(ProcessName, ReadsTheNameOfAGivenProcess) {
  {
    ScopedThreadName name("ferrylo-probe");
    EXPECT_EQ(process_name(::getpid()), "ferrylo-probe");
  }
  {
    // A cut name that the executable's name does not continue stays as the kernel kept it.
    ScopedThreadName name("a-name-longer-than-fifteen");
    EXPECT_EQ(process_name(::getpid()), "a-name-longer-t");
  }
  EXPECT_EQ(process_name(0), std::nullopt);
  EXPECT_EQ(process_name(-1), std::nullopt);
}

TEST(ProcessName, ATruncatedNameIsCompletedFromTheExecutable) {
  // A program whose file name is longer than the kernel keeps in "comm".
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ferrylo-process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto program = dir / "sleeper-with-a-long-name";
  std::filesystem::copy_file("/bin/sleep", program,
                             std::filesystem::copy_options::overwrite_existing);
  const std::string path = program.string();
  char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("30"), nullptr};
  pid_t child = 0;
  ASSERT_EQ(::posix_spawn(&child, path.c_str(), nullptr, nullptr, argv, environ), 0);

  // Until the child has executed the program its name is still ours.
  std::optional<std::string> name;
  for (int i = 0; i < 200; ++i) {
    name = process_name(child);
    if (name == "sleeper-with-a-long-name") break;
    ::usleep(10'000);
  }
  EXPECT_EQ(name, "sleeper-with-a-long-name");

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(process_name(child), std::nullopt) << "a process that has gone has no name";
  std::filesystem::remove_all(dir);
}

// Runs `parent_is_explorer` in a child of this process while this process carries `name`.
bool child_sees_explorer_parent(const char* name) {
  ScopedThreadName renamed(name);
  const pid_t child = ::fork();
  if (child == 0) ::_exit(parent_is_explorer() ? 0 : 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(ParentIsExplorer, MatchesOnlyAParentNamedExplorer) {
  EXPECT_TRUE(child_sees_explorer_parent("EXPLORER.EXE"));
  EXPECT_TRUE(child_sees_explorer_parent("explorer.exe"));
  EXPECT_FALSE(child_sees_explorer_parent("explorer.exe.o"));
  EXPECT_FALSE(child_sees_explorer_parent("bash"));
  EXPECT_FALSE(parent_is_explorer());
}

}  // namespace
}  // namespace ferrylo::platform
