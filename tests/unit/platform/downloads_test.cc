// The Downloads folder: the XDG user directory, else ~/Downloads, else the home directory.
#include "platform/downloads.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The parser gets the text and the home as arguments, so these paths need not exist. A value
// counts when it is quoted and is either absolute or $HOME, alone or followed by a slash. A line
// that fits neither form is skipped and does not clear an earlier one: /first, /second, bad gives
// /second.
TEST(UserDownloadDir, ReadsTheTwoFormsOfTheXdgFormat) {
  const fs::path home = "/home/ann";
  struct Case {
    const char* what;
    // Holds its own length so that the NUL case arrives whole. That case needs the s suffix, since
    // a plain literal would end at /srv.
    std::string text;
    std::optional<fs::path> dir;
  } cases[] = {
      {"home-relative", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n", "/home/ann/Downloads"},
      {"absolute", "XDG_DOWNLOAD_DIR=\"/srv/drop\"", "/srv/drop"},
      {"the home itself", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "/home/ann"},
      {"the home with a slash", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "/home/ann"},
      {"blanks around the sign", "  XDG_DOWNLOAD_DIR =\t\"$HOME/Dl\"\n", "/home/ann/Dl"},
      {"escapes undone", "XDG_DOWNLOAD_DIR=\"$HOME/My \\\"Files\\\" \\$x\"\n",
       "/home/ann/My \"Files\" $x"},
      {"among other folders and comments",
       "# written by xdg-user-dirs-update\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
       "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\r\nXDG_MUSIC_DIR=\"$HOME/Music\"\n",
       "/home/ann/Téléchargements"},
      {"the last valid line counts",
       "XDG_DOWNLOAD_DIR=\"/first\"\nXDG_DOWNLOAD_DIR=\"/second\"\nXDG_DOWNLOAD_DIR=\"bad\"\n",
       "/second"},
      {"a relative path is not a form", "XDG_DOWNLOAD_DIR=\"Downloads\"\n", std::nullopt},
      {"another variable is not $HOME", "XDG_DOWNLOAD_DIR=\"$HOMEDIR/x\"\n", std::nullopt},
      {"unquoted", "XDG_DOWNLOAD_DIR=$HOME/Downloads\n", std::nullopt},
      {"no closing quote", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\n", std::nullopt},
      {"commented out", "# XDG_DOWNLOAD_DIR=\"/srv/drop\"\n", std::nullopt},
      {"a longer key", "XDG_DOWNLOAD_DIRS=\"/srv/drop\"\n", std::nullopt},
      {"NUL inside", "XDG_DOWNLOAD_DIR=\"/srv\0x\"\n"s, std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_user_download_dir(c.text, home), c.dir) << c.what;

  EXPECT_EQ(parse_user_download_dir("XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", std::nullopt),
            std::nullopt)
      << "a home-relative folder needs a home";
  EXPECT_EQ(parse_user_download_dir("XDG_DOWNLOAD_DIR=\"/abs\"", std::nullopt), "/abs");
}

// Gives each test a fresh folder with an empty home in it, and a map in place of the process
// environment.
class DownloadsDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "ferrylo-downloads-XXXXXX").string();
    // mkdtemp fills in the X's in place, so the buffer must be writable and holds the real path
    // only after the call.
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    tmp_ = templ;
    fs::create_directories(home());
    vars_["HOME"] = home().string();
  }
  void TearDown() override { fs::remove_all(tmp_); }

  fs::path home() const { return tmp_ / "home"; }

  // The first function captures this and reads vars_ at each call, so it must not outlive the
  // fixture, and a change to vars_ shows in later lookups. The second never offers a home, which
  // leaves HOME as the only source of one.
  FolderEnv env() const {
    return {[this](const char* name) -> std::optional<std::string> {
              auto it = vars_.find(name);
              if (it == vars_.end()) return std::nullopt;
              return it->second;
            },
            [] { return std::optional<std::string>(); }};
  }

  void write_user_dirs(const fs::path& config, const std::string& text) {
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << text;
  }

  fs::path tmp_;
  std::map<std::string, std::string> vars_;
};

TEST_F(DownloadsDirTest, WithoutUserDirsTheDownloadsFolderElseTheHome) {
  EXPECT_EQ(downloads_dir(env()), home()) << "no Downloads folder";
  // The name exists but is not a directory, so the answer must still be the home.
  std::ofstream(home() / "Downloads") << "a file, not a folder";
  EXPECT_EQ(downloads_dir(env()), home());
  fs::remove(home() / "Downloads");
  fs::create_directory(home() / "Downloads");
  EXPECT_EQ(downloads_dir(env()), home() / "Downloads");
  vars_.erase("HOME");
  EXPECT_EQ(downloads_dir(env()), std::nullopt);
}

TEST_F(DownloadsDirTest, TheConfiguredFolderIsTakenEvenBeforeItExists) {
  fs::create_directory(home() / "Downloads");
  write_user_dirs(home() / ".config", "XDG_DOWNLOAD_DIR=\"$HOME/Incoming\"\n");
  // Incoming was never created while Downloads exists, yet the configured folder wins.
  EXPECT_EQ(downloads_dir(env()), home() / "Incoming");

  // XDG_CONFIG_HOME moves the file; one without the key falls back.
  vars_["XDG_CONFIG_HOME"] = (tmp_ / "xdg").string();
  // There is no xdg folder yet, so no file is found there. The one under .config still names
  // Incoming, and this answer shows that it is no longer consulted.
  EXPECT_EQ(downloads_dir(env()), home() / "Downloads");
  write_user_dirs(tmp_ / "xdg", "XDG_DOWNLOAD_DIR=\"/abs/drop\"\n");
  EXPECT_EQ(downloads_dir(env()), "/abs/drop");
}

TEST_F(DownloadsDirTest, AFifoInPlaceOfTheFileIsNotWaitedFor) {
  fs::create_directories(home() / ".config");
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // plain open would hang the test.
  ASSERT_EQ(::mkfifo((home() / ".config" / "user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(downloads_dir(env()), home());
}

}  // namespace
}  // namespace ferrylo::platform
