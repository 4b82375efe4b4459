// A primary store that cannot be used: every command says so, and why, before it works on the
// fallback profile.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "e2e/harness.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The primary database is 4096 bytes of 'x', which can be opened as a file but has no SQLite
// header, so SQLite itself rejects it. The warning has to carry that error along with both
// folders.
TEST(StorageFallback, EveryCommandWarnsWithThePrimaryFolderAndItsError) {
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", "http://127.0.0.1:9");
  // Colour codes would break the plain text comparisons below.
  sb.set_env("NO_COLOR", "1");
  fs::create_directories(sb.data_dir());
  write_file(sb.data_dir() / "ferrylo.sqlite3", std::string(4096, 'x'));
  const std::string warning = "[warn] The primary Ferrylo data folder " + sb.data_dir().string() +
                              " cannot be used: failed to open Ferrylo database at " +
                              (sb.data_dir() / "ferrylo.sqlite3").string();

  // Both output modes are covered, and commands that read as well as one that sends. Exit statuses
  // are not compared, as no relay is started here.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--json", "list"}, {"list"}, {"--json", "status"}, {"send-text", "note"}}) {
    const RunResult r = sb.run(args);
    const std::string name = args.back();
    // Equal first and last positions mean the tag appears at most once. They are also equal when
    // it is missing, which the next check rules out.
    EXPECT_EQ(r.err.find("[warn]"), r.err.rfind("[warn]")) << name << ": one line\n" << r.err;
    EXPECT_TRUE(r.err.starts_with(warning)) << name << "\n" << r.err;
    EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(" Using the fallback profile at " +
                         (sb.home() / ".local/share/ferrylo-cli").string()),
              std::string::npos)
        << name << "\n"
        << r.err;
    // The warning belongs on standard error only, so that JSON on standard output still parses.
    EXPECT_EQ(r.out.find("[warn] The primary"), std::string::npos) << name;
  }
  const RunResult json_status = sb.run({"--json", "status"});
  EXPECT_EQ(json::parse(json_status.out)["storage_fallback"], true);

  const RunResult status = sb.run({"status"});
  EXPECT_NE(status.out.find("fell back to a clean standalone CLI data directory because the "
                            "primary CLI data directory could not be used: failed to open "
                            "Ferrylo database at"),
            std::string::npos)
      << status.out;
  // The reason given must be the real open error, not a guess about permissions.
  EXPECT_EQ(status.out.find("not writable"), std::string::npos);

  // The primary store is left as it was.
  EXPECT_EQ(read_file(sb.data_dir() / "ferrylo.sqlite3"), std::string(4096, 'x'));
}

}  // namespace
}  // namespace ferrylo::e2e
