// The clipboard through the session's clipboard programs, stubbed on a PATH of their own.
#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ferrylo-clip-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    save("PATH");
    save("WAYLAND_DISPLAY");
    // Only the stubs: a real clipboard program on the machine is never reached.
    ::setenv("PATH", dir_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    fs::remove_all(dir_);
  }

  // A clipboard program that keeps its input in `{name}.in` and its arguments in
  // `{name}.args`, then exits with `code`.
  void stub(const std::string& name, int code = 0, bool reads = true) {
    const fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / name).string()
                     << ".args'\n"
                     << (reads ? "/bin/cat > '" + (dir_ / name).string() + ".in'\n" : "") << "exit "
                     << code << "\n";
    fs::permissions(p, fs::perms::owner_all);
  }
  std::optional<std::string> read(const std::string& file) {
    std::ifstream in(dir_ / file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  void save(const std::string& name) {
    const char* value = ::getenv(name.c_str());
    saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
  }

 protected:
  fs::path dir_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(ClipboardTest, ProgramsDependOnTheSession) {
  using Programs = std::vector<std::vector<std::string>>;
  EXPECT_EQ(clipboard_programs(),
            (Programs{{"xclip", "-selection", "clipboard"}, {"xsel", "--clipboard", "--input"}}));
  ::setenv("WAYLAND_DISPLAY", "", 1);
  EXPECT_EQ(clipboard_programs().size(), 2u);
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  EXPECT_EQ(clipboard_programs().front(), std::vector<std::string>{"wl-copy"});
}

TEST_F(ClipboardTest, TheFirstProgramThatSucceedsGetsTheWholeText) {
  stub("xclip");
  stub("xsel");
  // More than a pipe holds at once, so the writing and the reading must interleave.
  const std::string text = std::string(1 << 20, 'x') + "\n✓ end";
  ASSERT_TRUE(set_clipboard_text(text));
  EXPECT_EQ(read("xclip.in"), text);
  EXPECT_EQ(read("xclip.args"), "-selection\nclipboard\n");
  EXPECT_EQ(read("xsel.in"), std::nullopt);
}

TEST_F(ClipboardTest, FailingOrMissingProgramsFallThrough) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);  // no wl-copy on the PATH
  stub("xclip", 1);
  stub("xsel");
  ASSERT_TRUE(set_clipboard_text("note"));
  EXPECT_EQ(read("xclip.in"), "note");
  EXPECT_EQ(read("xsel.in"), "note");
  EXPECT_EQ(read("xsel.args"), "--clipboard\n--input\n");
}

TEST_F(ClipboardTest, WaylandComesFirst) {
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  stub("wl-copy");
  stub("xclip");
  ASSERT_TRUE(set_clipboard_text("note"));
  EXPECT_EQ(read("wl-copy.in"), "note");
  EXPECT_EQ(read("xclip.in"), std::nullopt);
}

TEST_F(ClipboardTest, AProgramThatStopsReadingIsAFailureNotASignal) {
  stub("xclip", 0, false);  // exits at once, before the text has been taken
  const Status set = set_clipboard_text(std::string(1 << 20, 'x'));
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), std::string(CLIPBOARD_FAILURE) + ": xclip failed");
}

TEST_F(ClipboardTest, AProgramThatHangsIsStoppedAndNamed) {
  using namespace std::chrono_literals;
  // One that takes the text and never exits, and one that never reads what it is given.
  const struct Case {
    const char* body;
    size_t size;
  } cases[] = {{"/bin/cat > /dev/null; exec /bin/sleep 30", 10}, {"exec /bin/sleep 30", 1 << 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const fs::path p = dir_ / "xclip";
    std::ofstream(p) << "#!/bin/sh\n" << c.body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    const auto start = std::chrono::steady_clock::now();
    const Status set = set_clipboard_text(std::string(c.size, 'x'), 300ms);
    // Stopped at its limit, long before it would end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().text(), std::string(CLIPBOARD_FAILURE) +
                                      ": xclip did not finish within 300 ms and was stopped");
  }
  stub("xsel", 1);
  const Status both = set_clipboard_text("note", 300ms);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(),
            std::string(CLIPBOARD_FAILURE) +
                ": xclip did not finish within 300 ms and was stopped; xsel failed");
}

TEST_F(ClipboardTest, TheFailureNamesWhatWasMissingOrWhatFailed) {
  Status set = set_clipboard_text("note");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), util::StorageError::Kind::Message);
  EXPECT_EQ(set.error().text(), std::string(CLIPBOARD_FAILURE) +
                                    ": no clipboard program found (xclip or xsel is needed)");
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  stub("xsel", 1);
  set = set_clipboard_text("note");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().text(), std::string(CLIPBOARD_FAILURE) + ": xsel failed");
}

}  // namespace
}  // namespace ferrylo::platform
