// Staging workspaces and copying outside files into them.
#include "storage/sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "store_fixture.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// Exercises staging workspaces and the copying of outside files into them on a real temporary
// tree. The fixture makes a staging folder and an outside folder; a test writes sources into the
// second, opens a workspace in the first, imports, and compares names, bytes, modes, digests or
// exact error texts. An import ends in one of three ways: an error, success without a path (an
// optional source that is missing) or success with the staged path. Hence the tests check both
// `staged` and `*staged` before they read `**staged`. A workspace owns its directory, so it has to
// stay in scope while its files are looked at.
constexpr uint64_t MIB = 1'048'576;

class SandboxTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    fs::create_directories(staging());
    fs::create_directories(outside());
  }
  fs::path staging() const { return tmp_ / "staging"; }
  // Only a path: the set-up above does not create this folder.
  fs::path blobs() const { return tmp_ / "blobs"; }
  fs::path outside() const { return tmp_ / "outside"; }

  // Missing parents are made too, so "one/report.pdf" and "two/report.pdf" give two sources that
  // share a file name.
  fs::path source(const std::string& relative, const std::string& bytes = "bytes") {
    const fs::path p = outside() / relative;
    fs::create_directories(p.parent_path());
    write_text(p, bytes);
    return p;
  }
  // Resizes an empty file instead of writing bytes, so that a source of over 128 MiB costs little
  // time and, where the file system supports holes, little disk. The stream creates the file first
  // because resize_file needs one that exists.
  static fs::path sparse(const fs::path& p, uint64_t size) {
    std::ofstream(p).close();
    fs::resize_file(p, size);
    return p;
  }
  StagingWorkspace workspace() {
    auto ws = create_staging_workspace(staging());
    // EXPECT, since gtest's ASSERT macros return without a value and so cannot stand in a function
    // that returns one.
    EXPECT_TRUE(ws) << ws.error().text();
    return std::move(*ws);
  }
  // For failure messages: it can be evaluated on a success too, so "(no error)" there means that
  // the import succeeded but gave no path.
  static std::string error_of(const Result<std::optional<fs::path>>& r) {
    return r ? "(no error)" : r.error().text();
  }
};

TEST_F(SandboxTest, AWorkspaceIsAFreshJobFolderRemovedWithAllItHoldsOnRelease) {
  auto ws = workspace();
  EXPECT_EQ(ws.staging_root(), staging());
  EXPECT_EQ(ws.path().parent_path(), staging());
  // "job-" and a random UUID of version 4: the third group starts with 4, the fourth with 8, 9, a
  // or b.
  EXPECT_TRUE(std::regex_match(
      ws.path().filename().string(),
      std::regex("job-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << ws.path();
  // The second workspace is a temporary, gone with its directory at the end of this statement, so
  // it does not disturb the check for an empty staging folder below.
  EXPECT_NE(workspace().path(), ws.path());

  auto staged = import_into_sandbox(std::nullopt, ws, source("a.txt"), IMPORTS_FOLDER, true);
  ASSERT_TRUE(staged && *staged) << error_of(staged);
  fs::create_directories(ws.path() / "preview" / "deep");
  // A file still open elsewhere does not hold the release up.
  std::ifstream held(**staged);
  // Copied now, because `ws` is moved from in the next block and the path is needed after the
  // release.
  const fs::path path = ws.path();
  {
    StagingWorkspace moved = std::move(ws);
    EXPECT_TRUE(fs::exists(path)) << "moving does not release";
  }
  EXPECT_FALSE(fs::exists(path));
  // Stronger than the check on the path: whatever lay beside the job folder for this workspace is
  // gone as well.
  EXPECT_TRUE(names_in(staging()).empty());
}

TEST_F(SandboxTest, AWorkspaceThatCannotBeCreatedNamesItsPath) {
  // The staging path itself is taken by a regular file. The reason "File exists" comes from there,
  // while the message names the job folder that was wanted inside it.
  write_text(tmp_ / "blocked", "a file where staging should be");
  auto ws = create_staging_workspace(tmp_ / "blocked");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().kind(), StorageError::Kind::Message);
  EXPECT_TRUE(
      std::regex_match(ws.error().text(),
                       std::regex("Unable to create staging workspace at " +
                                  (tmp_ / "blocked").string() + "/job-[0-9a-f-]{36}: File exists")))
      << ws.error().text();
}

TEST_F(SandboxTest, RefusalsCarryTheirMessages) {
  auto ws = workspace();
  // A regular file, used below as if it were a directory: looking up "file.txt/below" fails with
  // "Not a directory", which is not the same as a missing source.
  const fs::path file = source("file.txt");
  fs::create_directories(outside() / "folder");
  fs::create_directory_symlink(outside() / "folder", outside() / "folder-link");
  // Nobody opens the other end, so an import that opened the FIFO for a blocking read would hang
  // here instead of refusing.
  ASSERT_EQ(::mkfifo((outside() / "fifo").c_str(), 0600), 0);
  // Has to live until the loop is over: its staged file is the source of one case and the target
  // of the link in another.
  auto other = workspace();
  write_text(other.path() / "staged.bin", "already staged");
  write_text(staging() / "loose.bin", "in staging itself");
  fs::create_symlink(other.path() / "staged.bin", outside() / "into-staging");

  // Apart from the missing file, the cases pass `required` as false: being optional excuses a
  // source that is absent, not one that is unreadable, of the wrong type or already staged.
  struct Case {
    const char* what;
    fs::path source;
    bool required;
    std::string error;
  } cases[] = {
      {"missing and required, shown as passed", outside() / "." / "missing.txt", true,
       "Import source '" + outside().string() + "/./missing.txt' does not exist."},
      {"through a file", file / "below", false,
       "Unable to access import source '" + (file / "below").string() + "': Not a directory"},
      {"a directory, shown resolved", outside() / "folder-link", false,
       "Import source '" + (outside() / "folder").string() + "' is not a file."},
      {"a FIFO", outside() / "fifo", false,
       "Import source '" + (outside() / "fifo").string() + "' is not a file."},
      {"a copy in another workspace", other.path() / "staged.bin", false,
       "Refusing to import staged source '" + (other.path() / "staged.bin").string() +
           "' back into Ferrylo."},
      {"a file in the staging folder itself", staging() / "loose.bin", false,
       "Refusing to import staged source '" + (staging() / "loose.bin").string() +
           "' back into Ferrylo."},
      {"a link from outside into staging", outside() / "into-staging", false,
       "Refusing to import staged source '" + (other.path() / "staged.bin").string() +
           "' back into Ferrylo."},
  };
  for (const auto& c : cases) {
    auto r = import_into_sandbox(std::nullopt, ws, c.source, IMPORTS_FOLDER, c.required);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Message) << c.what;
    EXPECT_EQ(r.error().text(), c.error) << c.what;
  }
  // The cases share one workspace, so this one look covers them together.
  EXPECT_FALSE(fs::exists(ws.path() / IMPORTS_FOLDER)) << "no refusal creates the folder";

  // The missing file of the first case again, now optional: a success that holds no path.
  auto skipped = import_into_sandbox(std::nullopt, ws, outside() / "missing.txt", "imports", false);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(*skipped, std::nullopt);
  EXPECT_FALSE(fs::exists(ws.path() / IMPORTS_FOLDER));
}

// Comparing plain text would go wrong both ways: "staging-old/report.pdf" begins with "staging"
// yet lies outside, and a root spelled "staging-link" is no prefix of "staging/job-…" though both
// lead to the same folder.
TEST_F(SandboxTest, TheStagingFolderIsComparedByWholeComponentsAfterResolving) {
  // A sibling whose name only begins like the staging folder is outside it.
  const fs::path sibling = tmp_ / "staging-old" / "report.pdf";
  fs::create_directories(sibling.parent_path());
  write_text(sibling, "not staged");
  auto ws = workspace();
  auto staged = import_into_sandbox(std::nullopt, ws, sibling, IMPORTS_FOLDER, true);
  ASSERT_TRUE(staged && *staged) << error_of(staged);

  // A workspace created through a link to the staging folder still knows what lies inside it.
  fs::create_directory_symlink(staging(), tmp_ / "staging-link");
  auto ws_by_link = create_staging_workspace(tmp_ / "staging-link");
  ASSERT_TRUE(ws_by_link);
  // The source is the copy just staged in `ws`, under the real folder's path, while this workspace
  // knows its root by the link.
  auto refused = import_into_sandbox(std::nullopt, *ws_by_link, **staged, IMPORTS_FOLDER, true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("Refusing to import staged source"))
      << refused.error().text();
}

// Sizes around the copy's 256 KiB buffer and the in-kernel copy, and a limit above the size.
TEST_F(SandboxTest, AHashedImportGivesTheDigestOfExactlyTheStagedBytes) {
  struct Case {
    const char* name;
    size_t size;
    std::optional<uint64_t> limit;
  };
  // (256u << 10) + 1 is 262,145 bytes, so the last byte needs a second round of the buffer; (5u <<
  // 20) + 7 is 5,242,887, which ends in a partial round after many full ones.
  const Case cases[] = {
      {"empty", 0, std::nullopt},
      {"one byte", 1, std::nullopt},
      {"one past the buffer", (256u << 10) + 1, std::nullopt},
      {"several MiB", (5u << 20) + 7, std::nullopt},
      {"limit above the size", 1000, 5000},
  };
  auto ws = workspace();
  for (const Case& c : cases) {
    std::string bytes(c.size, '\0');
    // i * 131 alone repeats after 256 bytes; adding i / 977 shifts the pattern as it goes, so a
    // block that is repeated or misplaced shows. At i = 977 the sum is 127,988, which gives the
    // byte 244.
    for (size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
    util::FileDigest digest;
    auto staged = import_into_sandbox(c.limit, ws, source(std::string(c.name) + ".bin", bytes),
                                      IMPORTS_FOLDER, true, &digest);
    ASSERT_TRUE(staged && *staged) << c.name << ": " << error_of(staged);
    // The expected values come from the bytes in memory, not from reading either file back.
    EXPECT_EQ(digest.size, bytes.size()) << c.name;
    EXPECT_EQ(digest.sha256, util::sha256_hex(bytes)) << c.name;
    EXPECT_EQ(read_text(**staged), bytes) << c.name;
  }
}

TEST_F(SandboxTest, LimitsAcceptTheirSizeAndRefuseOneByteMore) {
  auto ws = workspace();
  // 33,554,432 bytes, equal to the limit: the comparison has to refuse only what is greater.
  const fs::path exact = sparse(outside() / "exact.bin", 32 * MIB);
  auto staged = import_into_sandbox(BUNDLE_SANDBOX_LIMIT, ws, exact, "files", true);
  ASSERT_TRUE(staged && *staged) << error_of(staged);
  EXPECT_EQ(fs::file_size(**staged), 32 * MIB);

  // The figure in the message is the limit in whole MiB, rounded down: 1.5 MiB is 1,572,864 bytes,
  // and divided by 1,048,576 that shows as "1".
  struct Case {
    uint64_t limit;
    uint64_t size;
    const char* figure;
  } cases[] = {{BUNDLE_SANDBOX_LIMIT, 32 * MIB + 1, "32"},
               {PREVIEW_SANDBOX_LIMIT, 128 * MIB + 1, "128"},
               {MIB + MIB / 2, MIB + MIB / 2 + 1, "1"}};
  for (const auto& c : cases) {
    const fs::path p = sparse(outside() / ("over-" + std::to_string(c.size)), c.size);
    auto r = import_into_sandbox(c.limit, ws, p, "preview", true);
    ASSERT_FALSE(r) << c.size;
    EXPECT_EQ(r.error().text(),
              "Import source '" + p.string() + "' exceeds the " + c.figure + " MB sandbox limit.");
  }
  // The oversized sources were turned away by their reported size, before the "preview" folder was
  // made for them.
  EXPECT_EQ(names_in(ws.path() / "files"), std::vector<std::string>{"exact.bin"});
  EXPECT_FALSE(fs::exists(ws.path() / "preview"));
}

TEST_F(SandboxTest, AFileLongerThanItsReportedSizeStillMeetsTheLimit) {
  // The kernel reports size 0 for this file, as for one that grew after its size was checked;
  // the copy itself stops one byte past the limit.
  auto ws = workspace();
  // A limit of 16 bytes rounds down to "0 MB". Only the end of the message is compared, as
  // "/proc/self" is a link whose target depends on the process.
  auto r = import_into_sandbox(16, ws, "/proc/self/status", "preview", true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().ends_with("' exceeds the 0 MB sandbox limit.")) << r.error().text();
  EXPECT_TRUE(names_in(ws.path() / "preview").empty()) << "the partial copy is removed";

  // Without a limit the whole content is taken.
  auto whole = import_into_sandbox(std::nullopt, ws, "/proc/self/status", "preview", true);
  ASSERT_TRUE(whole && *whole) << error_of(whole);
  // This line stands well inside the file, so finding it shows that the copy read on to the end
  // and did not trust the reported size of 0.
  EXPECT_NE(read_text(**whole).find("SigIgn:"), std::string::npos);
}

TEST_F(SandboxTest, CopiesAreExactWithAFixedModeWhateverTheSourceAndUmask) {
  std::string bytes;
  // 300,000 bytes is more than one 262,144-byte buffer.
  for (int i = 0; i < 300'000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  const fs::path tool = source("tool.sh", bytes);
  // Set-user-ID and execute bits on one source, owner-only access on the other: neither may carry
  // over to the copy.
  ASSERT_EQ(::chmod(tool.c_str(), 04755), 0);
  const fs::path secret = source("secret.txt", "private");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // A umask of 077 strips the group and other bits from a mode given only at creation. It belongs
  // to the whole process, so it is restored before the first ASSERT below, which could otherwise
  // return early and leave it set for later tests.
  const mode_t old_umask = ::umask(077);
  auto ws = workspace();
  auto a = import_into_sandbox(std::nullopt, ws, tool, IMPORTS_FOLDER, false);
  auto b = import_into_sandbox(std::nullopt, ws, secret, IMPORTS_FOLDER, false);
  ::umask(old_umask);
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(read_text(**a), bytes);
  EXPECT_EQ(mode_of(**a), STAGED_FILE_MODE);
  EXPECT_EQ(mode_of(**b), STAGED_FILE_MODE);
}

TEST_F(SandboxTest, StagedNamesAreCleanedAndMadeUnique) {
  auto ws = workspace();
  // The order matters, as the imports share one folder. Names are cleaned before they are made
  // unique: "notes." becomes "notes", so the later "notes" finds its name taken and becomes
  // "notes-2".
  const std::vector<std::pair<std::string, std::string>> imports = {
      {"one/report.pdf", "report.pdf"},
      {"two/report.pdf", "report-2.pdf"},
      {"three/report.pdf", "report-3.pdf"},
      {"one/README", "README"},
      {"two/README", "README-2"},
      {"one/notes.", "notes"},
      {"two/notes", "notes-2"},
      {"one/.bashrc", "bashrc"},
      {"one/a:b?.txt", "a_b_.txt"},
      // Bytes that are not UTF-8 become U+FFFD; the extension stays.
      {"one/\xff\xfe.bin", "\uFFFD\uFFFD.bin"},
      {"two/\xff\xfe.bin", "\uFFFD\uFFFD-2.bin"},
      {"one/...", "item"},
  };
  for (const auto& [relative, expected] : imports) {
    // The source's content is its own relative path, so reading the copy back tells which of
    // several files with one name landed there.
    auto staged =
        import_into_sandbox(std::nullopt, ws, source(relative, relative), IMPORTS_FOLDER, true);
    ASSERT_TRUE(staged && *staged) << relative << ": " << error_of(staged);
    EXPECT_EQ(**staged, ws.path() / IMPORTS_FOLDER / expected) << relative;
    EXPECT_EQ(read_text(**staged), relative);
  }
  // As many files as imports: no copy replaced an earlier one.
  EXPECT_EQ(names_in(ws.path() / IMPORTS_FOLDER).size(), imports.size());
}

// The number goes before the last extension: "archive.tar.gz" gives "archive.tar-2.gz". A leading
// dot starts no extension, hence ".bashrc-2", and the empty extension of "notes." is dropped when
// a number is added. Unlike an import, this call takes the name uncleaned, so a free ".bashrc" or
// "notes." would be kept.
TEST_F(SandboxTest, TheFreeNameRuleCountsFromTwo) {
  const fs::path dir = tmp_ / "names";
  fs::create_directories(dir);
  struct Case {
    std::set<std::string> taken;
    const char* name;
    const char* free;
  } cases[] = {
      {{}, "report.pdf", "report.pdf"},
      {{"report.pdf"}, "report.pdf", "report-2.pdf"},
      {{"report.pdf", "report-2.pdf"}, "report.pdf", "report-3.pdf"},
      {{"README"}, "README", "README-2"},
      {{"notes."}, "notes.", "notes-2"},
      {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar-2.gz"},
      {{".bashrc"}, ".bashrc", ".bashrc-2"},
      {{"README-2"}, "README", "README"},
  };
  for (const auto& c : cases) {
    // Emptied for each case, since files left by the one before would count as taken.
    platform::remove_tree(dir);
    fs::create_directories(dir);
    for (const auto& t : c.taken) write_text(dir / t, "");
    auto created = create_unique_sandbox_file(dir, c.name);
    ASSERT_TRUE(created) << c.name;
    EXPECT_EQ(created->first, dir / c.free) << c.name;
  }
}

TEST_F(SandboxTest, ExclusiveCreationNeverWritesThroughALink) {
  const fs::path dir = tmp_ / "names";
  fs::create_directories(dir);
  // fs::exists follows links and reports false for this one, so a check by it would take "x.txt"
  // for free, and a plain create would then make the file at the link's target.
  fs::create_symlink(outside() / "target-that-does-not-exist", dir / "x.txt");
  // A dangling link takes its name: a staged file is never created through it.
  auto created = create_unique_sandbox_file(dir, "x.txt");
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_EQ(created->first, dir / "x-2.txt");
  EXPECT_FALSE(fs::exists(outside() / "target-that-does-not-exist"));
  EXPECT_EQ(mode_of(created->first), STAGED_FILE_MODE);
}

TEST_F(SandboxTest, StagingSourcesRecordsWhatItSkipsWithTheReason) {
  const std::string a = source("a.txt", "A").string();
  const std::string b = source("b.txt", "B").string();
  const std::string gone = (outside() / "gone").string();
  // Two sources that cannot be staged stand between two that can: a skip does not end the run, and
  // both lists keep the order given.
  auto staged = stage_import_sources(staging(), blobs(), {a, gone, outside().string(), b});
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->staged.size(), 2u);
  EXPECT_EQ(staged->staged[0], staged->workspace.path() / "imports" / "a.txt");
  EXPECT_EQ(staged->staged[1], staged->workspace.path() / "imports" / "b.txt");
  // The reasons are the bare system texts, without the sentence that import_into_sandbox puts
  // around them.
  EXPECT_EQ(staged->skipped, (std::vector<SkippedSource>{{gone, "No such file or directory"},
                                                         {outside().string(), "Is a directory"}}));
  // Copied before the assignment below replaces the result and with it the workspace that owns
  // this folder.
  const fs::path job = staged->workspace.path();
  staged = stage_import_sources(staging(), blobs(), {a});
  EXPECT_FALSE(fs::exists(job)) << "the first result's workspace went with it";
}

}  // namespace
}  // namespace ferrylo::storage
