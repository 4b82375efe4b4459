/*
 * Checks how the CLI configuration is loaded, rewritten and serialized, and how the relay's base
 * address is chosen. The fixture gives each test a fresh folder; a test puts a file in it, by hand
 * or through write_cli_config, and load_cli_config finds it from the folder alone. Failure texts
 * are largely compared in full, so a change of wording in the loader shows up here. The address
 * test needs no folder but changes a process-wide environment variable.
 */
#include "cli/config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <toml++/toml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "util/random.h"

namespace ferrylo::cli {
namespace {

namespace fs = std::filesystem;

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random name keeps test processes that run at the same time out of each other's folder.
    root_ = fs::temp_directory_path() / ("ferrylo-config-" + util::new_uuid_v4());
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  void write(std::string_view text) {
    // Opening truncates what an earlier case wrote, and the temporary stream closes at the end of
    // the statement, so the bytes are in the file before the loader runs.
    std::ofstream(root_ / CONFIG_FILE_NAME, std::ios::binary) << text;
  }
  fs::path root_;
};

TEST_F(ConfigFile, ReadsWhatTheFileHolds) {
  struct Case {
    std::optional<std::string> text;  // none: no file
    model::TransportMode mode;
    std::optional<std::string> url;
  } cases[] = {
      {std::nullopt, model::TransportMode::Auto, std::nullopt},
      {"transport_mode = \"p2p\"\n", model::TransportMode::P2p, std::nullopt},
      {"transport_mode = 'relay'\napi_base_url = \"http://x/\"\nextra = 1\n[table]\nk = 2\n",
       model::TransportMode::Relay, "http://x/"},
  };
  // Having no file is a success with the defaults, auto and no URL. In the last case the URL keeps
  // its trailing slash, and the unknown key and table are passed over.
  for (const auto& c : cases) {
    // Removing a file that is not there is no error, so the first pass works too. Without this a
    // case with no file could read the text of the one before.
    fs::remove(root_ / CONFIG_FILE_NAME);
    if (c.text) write(*c.text);
    auto config = load_cli_config(root_);
    // The streamed text is evaluated only when the assertion fails, so error() is not called on a
    // result that holds a value.
    ASSERT_TRUE(config) << c.text.value_or("<none>") << ": " << config.error().text();
    EXPECT_EQ(config->transport_mode, c.mode);
    EXPECT_EQ(config->api_base_url, c.url);
  }
}

// A file that is no valid configuration names itself and says what is wrong.
TEST_F(ConfigFile, ParseErrorsNameTheFileAndTheFault) {
  // The match is exact: "Auto" and " auto" are both refused, so neither letter case nor blanks are
  // forgiven.
  const std::string words = R"("auto", "p2p" or "relay")";
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {"api_base_url = \"http://x\"\n", "transport_mode is missing; set it to " + words},
      {"transport_mode = \"Auto\"\n", "transport_mode \"Auto\" is none of " + words},
      {"transport_mode = \" auto\"\n", "transport_mode \" auto\" is none of " + words},
      {"transport_mode = 3\n", "transport_mode must be the string " + words},
      {"transport_mode = \"auto\"\napi_base_url = 5\n", "api_base_url must be a string"},
  };
  for (const auto& c : cases) {
    write(c.text);
    auto config = load_cli_config(root_);
    ASSERT_FALSE(config) << c.text;
    EXPECT_EQ(config.error().text(), "failed to parse CLI config at " +
                                         (root_ / CONFIG_FILE_NAME).string() + ": " + c.fault);
  }
  // Bad TOML: the reader's own description and the line it stopped at.
  write("# settings\ntransport_mode = \n");
  auto broken = load_cli_config(root_);
  ASSERT_FALSE(broken);
  const std::string text = broken.error().text();
  const std::string prefix =
      "failed to parse CLI config at " + (root_ / CONFIG_FILE_NAME).string() + ": ";
  const std::string line = " (line 2)";
  ASSERT_TRUE(text.starts_with(prefix) && text.ends_with(line)) << text;
  // The description is the TOML library's own wording, so only its presence between prefix and
  // line number is checked.
  EXPECT_GT(text.size(), prefix.size() + line.size()) << "no description: " << text;
}

// Only a regular file is read, and only a small one: a FIFO would hang every command and a link
// to /dev/zero would fill the memory.
TEST_F(ConfigFile, ReadErrorsNameTheFile) {
  const fs::path file = root_ / CONFIG_FILE_NAME;
  const fs::path real = root_ / "real.toml";
  std::ofstream(real) << "transport_mode = \"relay\"\n";
  // The text over the cap is 24 + 1 + 65,536 + 1 = 65,562 bytes, 26 more than 64 KiB. It is
  // otherwise a valid configuration, so only its size can refuse it.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* error;  // none: reads as the relay mode
  } cases[] = {
      {"not UTF-8", [&] { write("transport_mode = \"auto\"\napi_base_url = \"\xFF\"\n"); },
       "stream did not contain valid UTF-8"},
      {"a directory", [&] { fs::create_directory(file); }, "not a regular file"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "not a regular file"},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }, "not a regular file"},
      {"over the cap",
       [&] { write("transport_mode = \"auto\"\n#" + std::string(64 * 1024, 'x') + "\n"); },
       "larger than 64 KiB"},
      {"a link to a regular file", [&] { fs::create_symlink(real, file); }, nullptr},
  };
  for (const auto& c : cases) {
    // The path must be free for the next case: mkfifo fails on an existing name, and write would
    // follow a link. For a link only the link itself goes, so real.toml survives.
    fs::remove_all(file);
    // A failed ASSERT inside make leaves only the lambda, not the test.
    c.make();
    auto config = load_cli_config(root_);
    if (c.error == nullptr) {
      ASSERT_TRUE(config) << c.name << ": " << config.error().text();
      // Relay proves that the link was followed to real.toml, as a missing file would give auto.
      EXPECT_EQ(config->transport_mode, model::TransportMode::Relay);
      continue;
    }
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().kind(), StorageError::Kind::Io) << c.name;
    EXPECT_EQ(config.error().text(),
              "failed to read CLI config at " + file.string() + ": " + c.error)
        << c.name;
  }
}

TEST_F(ConfigFile, RewriteKeepsTheKeyOrderAndReadsBack) {
  // The quote, backslash, control character and DEL cannot stand bare in a TOML basic string, so
  // the writer has to escape them.
  const CliConfig with_url{model::TransportMode::P2p, "https://relay.example/a \"b\"\\\x01\x7f"};
  ASSERT_TRUE(write_cli_config(root_, with_url));
  std::ifstream in(root_ / CONFIG_FILE_NAME);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_EQ(first, "transport_mode = \"p2p\"");
  EXPECT_TRUE(second.starts_with("api_base_url = ")) << second;
  // An independent parse shows that the escapes are real TOML, not just something the loader can
  // undo.
  auto table = toml::parse_file((root_ / CONFIG_FILE_NAME).string());
  EXPECT_EQ(table["api_base_url"].value<std::string>(), with_url.api_base_url);
  EXPECT_EQ(*load_cli_config(root_), with_url);

  // Writing without a URL must also drop the api_base_url line of the earlier file.
  ASSERT_TRUE(write_cli_config(root_, CliConfig{model::TransportMode::Relay, std::nullopt}));
  EXPECT_EQ(serialize_cli_config(CliConfig{model::TransportMode::Relay, std::nullopt}),
            "transport_mode = \"relay\"\n");
  EXPECT_EQ(*load_cli_config(root_), (CliConfig{model::TransportMode::Relay, std::nullopt}));
  // Nothing but the file is left in the folder: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_), fs::directory_iterator()), 1);
}

TEST(ApiBase, EnvironmentThenFileThenBuiltIn) {
  const CliConfig with_url{model::TransportMode::Auto, "http://configured"};
  const CliConfig none{};
  // The shell that runs the tests may have the variable set, which would win over the configured
  // URL.
  unsetenv("FERRYLO_API_BASE_URL");
  EXPECT_EQ(*resolve_api_base(with_url), "http://configured");
  EXPECT_TRUE(resolve_api_base(none)->ends_with(".invalid/api"));
  setenv("FERRYLO_API_BASE_URL", "", 1);
  EXPECT_EQ(*resolve_api_base(with_url), "http://configured") << "empty is unset";
  setenv("FERRYLO_API_BASE_URL", "http://env/", 1);
  EXPECT_EQ(*resolve_api_base(with_url), "http://env/");
  setenv("FERRYLO_API_BASE_URL", "http://\xFF", 1);
  // A value that is not UTF-8 is an error; it does not fall back to the configured URL as an empty
  // one does.
  const auto not_utf8 = resolve_api_base(with_url);
  ASSERT_FALSE(not_utf8);
  EXPECT_TRUE(not_utf8.error().text().starts_with("FERRYLO_API_BASE_URL is not valid UTF-8"));
  unsetenv("FERRYLO_API_BASE_URL");
}

}  // namespace
}  // namespace ferrylo::cli
