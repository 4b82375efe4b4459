// The LocalAppData and RoamingAppData folders in their XDG form.
#include "platform/folders.h"

#include <gtest/gtest.h>

#include <map>

namespace ferrylo::platform {
namespace {

namespace fs = std::filesystem;

// Stands in for the environment and the password database. The functions that folders() returns
// capture this, so the FakeEnv must outlive the FolderEnv made from it.
struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::optional<std::string> passwd;

  FolderEnv folders() const {
    return {[this](const char* name) -> std::optional<std::string> {
              auto it = vars.find(name);
              if (it == vars.end()) return std::nullopt;
              return it->second;
            },
            [this] { return passwd; }};
  }
};

// The two folders are resolved independently: an absolute XDG value first, then an absolute HOME,
// then the password database's home. With only XDG_CONFIG_HOME set, roaming is /x/config while
// local has no answer, as no home is known to build it from.
TEST(Folders, FollowTheXdgRulesWithTheirFallbacks) {
  struct Case {
    const char* what;
    FakeEnv env;
    std::optional<fs::path> local;
    std::optional<fs::path> roaming;
  } cases[] = {
      {"both XDG folders set",
       {{{"XDG_DATA_HOME", "/x/data"}, {"XDG_CONFIG_HOME", "/x/config"}, {"HOME", "/h"}}, "/pw"},
       "/x/data",
       "/x/config"},
      {"HOME only", {{{"HOME", "/h"}}, "/pw"}, "/h/.local/share", "/h/.config"},
      {"relative and empty XDG values are ignored",
       {{{"XDG_DATA_HOME", "rel/data"}, {"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, std::nullopt},
       "/h/.local/share",
       "/h/.config"},
      {"no HOME: the password database", {{}, "/pw"}, "/pw/.local/share", "/pw/.config"},
      {"relative HOME: the password database",
       {{{"HOME", "home"}}, "/pw"},
       "/pw/.local/share",
       "/pw/.config"},
      {"only a config folder",
       {{{"XDG_CONFIG_HOME", "/x/config"}}, std::nullopt},
       std::nullopt,
       "/x/config"},
      {"nothing at all", {{}, std::nullopt}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    const FolderEnv env = c.env.folders();
    EXPECT_EQ(local_app_data_dir(env), c.local) << c.what;
    EXPECT_EQ(roaming_app_data_dir(env), c.roaming) << c.what;
  }
}

// No FolderEnv is passed, so the answer depends on the machine running the test. Only its presence
// and its being absolute can be expected.
TEST(Folders, TheSystemLookupFindsAHome) {
  EXPECT_TRUE(home_dir().has_value());
  EXPECT_TRUE(home_dir()->is_absolute());
}

}  // namespace
}  // namespace ferrylo::platform
