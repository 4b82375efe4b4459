// Turning named paths and inline content into staged bundle sources.
#include "storage/bundle_staging.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "bundle_test_support.h"
#include "storage/bundle_reader.h"
#include "storage/bundle_writer.h"
#include "util/base64.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;

constexpr uint64_t MIB = 1'048'576;

// Runs the test from `dir`, and puts the old working directory back afterwards.
class ScopedCwd {
 public:
  // The old directory is read in the initialiser list, before the body changes it. The working
  // directory belongs to the whole process, so a test that left it changed would affect those that
  // run after it.
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // Also runs when a failed ASSERT returns early. As a local of the test body the guard ends
  // before the fixture's members, so the process has left the temporary folder before `tmp_` goes.
  ~ScopedCwd() { fs::current_path(old_); }
  // A copy would put the directory back a second time, at a moment nobody expects.
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path old_;
};

// Sets `text` even when it is empty, and an empty text still counts as content: it stages an empty
// file, whereas a source without text, bytes or path is an error.
BundleSource inline_text(std::optional<std::string> name, std::optional<std::string> entry_path,
                         std::string text) {
  BundleSource s;
  s.name = std::move(name);
  s.entry_path = std::move(entry_path);
  s.text = std::move(text);
  return s;
}

class BundleStagingTest : public ::testing::Test {
 protected:
  // Creating the workspace can fail, and ASSERT needs a function that returns void, so this
  // happens here and not in a constructor. The optional stays empty until then.
  void SetUp() override {
    auto ws = create_staging_workspace(tmp_.path() / "staging");
    ASSERT_TRUE(ws) << ws.error().text();
    workspace_.emplace(std::move(*ws));
  }
  const StagingWorkspace& ws() const { return *workspace_; }
  fs::path folder(const std::string& name) const { return ws().path() / name; }

  // A success becomes a text too, so an unexpected one shows as an ordinary mismatch and no absent
  // error is read.
  static std::string error_of(const Result<std::vector<BundleSource>>& r) {
    return r ? "(no error)" : r.error().text();
  }

  // Declared before the workspace and so destroyed after it: the workspace is released while the
  // folder around it still exists.
  TempDir tmp_;
  std::optional<StagingWorkspace> workspace_;
};

TEST_F(BundleStagingTest, EntryPathsAreTheSourcesBelowTheWorkingDirectory) {
  const fs::path work = tmp_.path() / "work";
  // On POSIX a backslash is an ordinary character, so the last name is one file directly in
  // `work`. It is found as typed, while its entry path gets a '/' in that place.
  for (const char* relative : {"notes/plan.md", "docs/a.txt", "a.txt", "docs\\guide.md"}) {
    tmp_.write(std::string("work/") + relative, "x");
  }
  tmp_.write("work-old/b.txt", "x");
  tmp_.write("other/c.txt", "x");
  const ScopedCwd cwd(work);
  struct Case {
    std::string typed;
    std::string entry_path;
  } cases[] = {
      {"./notes/plan.md", "notes/plan.md"},
      {"notes/plan.md", "notes/plan.md"},
      {"././a.txt", "a.txt"},
      {".//a.txt", "a.txt"},
      {"docs\\guide.md", "docs/guide.md"},
      {(work / "docs/a.txt").string(), "docs/a.txt"},
      {work.string() + "/./docs//a.txt", "docs/a.txt"},
      // Outside the working directory the whole path stays, less its leading '/'; the writer
      // cleans what is left.
      {"../other/c.txt", "../other/c.txt"},
      {(tmp_.path() / "other/c.txt").string(), (tmp_.path() / "other/c.txt").string().substr(1)},
      // A sibling whose name only begins like the working directory is not below it.
      {(tmp_.path() / "work-old/b.txt").string(),
       (tmp_.path() / "work-old/b.txt").string().substr(1)},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> paths{c.typed};
    auto resolved = resolve_bundle_source(paths);
    ASSERT_TRUE(resolved) << c.typed << ": " << resolved.error().text();
    ASSERT_EQ(resolved->size(), 1u);
    BundleSource expected;
    // The path stays exactly as typed and only the entry path is tidied. Comparing whole records
    // also shows that name, MIME type and content remain unset.
    expected.path = c.typed;
    expected.entry_path = c.entry_path;
    EXPECT_EQ((*resolved)[0], expected) << c.typed;
  }
}

TEST_F(BundleStagingTest, ResolvingStopsAtTheFirstBadPathShownAsTyped) {
  tmp_.write("work/ok.txt", "x");
  fs::create_directories(tmp_.path() / "work/folder");
  const ScopedCwd cwd(tmp_.path() / "work");
  struct Case {
    std::vector<std::string> paths;
    std::string error;
  } cases[] = {
      {{"ok.txt", "missing.txt", "folder"}, "Bundle source 'missing.txt' does not exist."},
      {{"ok.txt", "./folder", "missing.txt"}, "Bundle source './folder' is not a file."},
      {{"ok.txt/inner"}, "Bundle source 'ok.txt/inner' does not exist."},
      {{""}, "Bundle source '' does not exist."},
      // Any other reason is the system's own.
      {{std::string(300, 'n')},
       "Unable to access bundle source '" + std::string(300, 'n') + "': File name too long"},
  };
  // A path that leads through a file, such as ok.txt/inner, counts as missing and not as a
  // separate error. The name of 300 bytes is over the 255 that common file systems allow, so the
  // call fails for a reason of its own and the system's wording is passed on.
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(resolve_bundle_source(c.paths)), c.error) << c.paths.back();
  }
  EXPECT_FALSE(fs::exists(ws().path() / "files")) << "resolving stages nothing";
  const std::vector<std::string> none;
  EXPECT_EQ(resolve_bundle_source(none)->size(), 0u);
}

TEST_F(BundleStagingTest, FilesAreCopiedUnderUniqueNamesAndTheRecordsKeepTheirNaming) {
  const fs::path a = tmp_.write("src/one/notes.txt", "first");
  const fs::path b = tmp_.write("src/two/notes.txt", "second");
  // Has both a file and inline text, to show which one is used. The text must also be gone from
  // the staged record, or a later step would find two contents in it.
  BundleSource with_text;
  with_text.path = b.string();
  with_text.text = "ignored: the file wins";
  with_text.name = "Second notes";
  with_text.mime_type = "text/x-custom";
  BundleSource plain;
  plain.path = a.string();
  plain.entry_path = "one/notes.txt";
  const std::vector<BundleSource> sources{plain, with_text};

  auto staged = stage_bundle_sources(ws(), "files", sources);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), 2u);
  BundleSource first;
  first.path = (folder("files") / "notes.txt").string();
  first.entry_path = "one/notes.txt";
  // The copy is named after the source file, notes.txt, which the first source already took, so it
  // becomes notes-2.txt. The display name "Second notes" is carried along but does not affect the
  // file's name.
  BundleSource second;
  second.path = (folder("files") / "notes-2.txt").string();
  second.name = "Second notes";
  second.mime_type = "text/x-custom";
  EXPECT_EQ((*staged)[0], first);
  EXPECT_EQ((*staged)[1], second);
  EXPECT_EQ(read_bytes(*(*staged)[0].path), "first");
  EXPECT_EQ(read_bytes(*(*staged)[1].path), "second");

  const std::vector<BundleSource> none;
  EXPECT_EQ(stage_bundle_sources(ws(), "attachments", none)->size(), 0u);
  EXPECT_FALSE(fs::exists(folder("attachments"))) << "an empty list creates nothing";
}

TEST_F(BundleStagingTest, InlineContentIsWrittenUnderItsCleanedName) {
  // A dangling link already standing under a name is passed by, never written through.
  fs::create_directories(folder("attachments"));
  // The link's target does not exist, so a check that follows links would call the name free, and
  // writing to it would create the file outside the workspace.
  fs::create_symlink(tmp_.path() / "outside-target", folder("attachments") / "taken.md");

  BundleSource blank_path = inline_text(std::nullopt, std::nullopt, "from text");
  // A path of blanks counts as no path, so the text is used.
  blank_path.path = "  ";
  BundleSource encoded;
  encoded.entry_path = "img/pixel.png";
  // The length is given because the fifth of the six bytes is a NUL, at which a plain string
  // literal would end.
  encoded.bytes_b64 = util::base64_encode(std::string("\x89PNG\0\x01", 6));
  const std::vector<BundleSource> sources{
      inline_text(std::nullopt, std::nullopt, "one"),
      inline_text(std::nullopt, std::nullopt, ""),
      inline_text(std::nullopt, "docs\\guide.md", "guide"),
      inline_text(std::nullopt, "docs/", "folder-like"),
      inline_text("a/b:c?.txt", "ignored.md", "cleaned"),
      inline_text("...", "fallback.md", "dots only"),
      inline_text("../../escape", std::nullopt, "stays inside"),
      inline_text("taken.md", std::nullopt, "not through the link"),
      blank_path,
      encoded,
  };
  // The cleaned name comes first, then the last segment of the entry path, then attachment.txt. In
  // a name a '/' turns into '_' and leading dots fall away, so "../../escape" becomes
  // ".._.._escape" and then "_.._escape". "..." leaves nothing and falls back to fallback.md, and
  // "docs/" has no last segment. Each further attachment.txt takes the next number.
  const char* expected_names[] = {
      "attachment.txt", "attachment-2.txt", "guide.md",   "attachment-3.txt", "a_b_c_.txt",
      "fallback.md",    "_.._escape",       "taken-2.md", "attachment-4.txt", "pixel.png",
  };
  const char* expected_bytes[] = {
      "one",       "",          "guide",        "folder-like",
      "cleaned",   "dots only", "stays inside", "not through the link",
      "from text",
  };

  auto staged = stage_bundle_sources(ws(), "attachments", sources);
  ASSERT_TRUE(staged) << staged.error().text();
  ASSERT_EQ(staged->size(), sources.size());
  for (size_t i = 0; i < sources.size(); ++i) {
    const BundleSource& s = (*staged)[i];
    ASSERT_TRUE(s.path) << i;
    EXPECT_EQ(fs::path(*s.path), folder("attachments") / expected_names[i]) << i;
    EXPECT_FALSE(s.text || s.bytes_b64) << i;
    EXPECT_EQ(s.entry_path, sources[i].entry_path) << i;
    EXPECT_EQ(s.name, sources[i].name) << i;
    // The list of bytes is one shorter than the list of names: the PNG holds a NUL and is compared
    // separately after the loop.
    if (i < std::size(expected_bytes)) {
      EXPECT_EQ(read_bytes(*s.path), expected_bytes[i]) << i;
    }
  }
  EXPECT_EQ(read_bytes(*staged->back().path), std::string("\x89PNG\0\x01", 6));
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside-target"));
  // Two steps up from the attachments folder is the workspace's parent, where "../../escape" would
  // have landed if it had been used as a path.
  EXPECT_FALSE(fs::exists(ws().path().parent_path() / "escape"));
}

TEST_F(BundleStagingTest, FailuresNameTheSourceByItsLabel) {
  BundleSource only_entry;
  only_entry.entry_path = "notes/x.md";
  BundleSource bad_b64;
  // An empty path is passed over, so the base64 content is tried and its decoder's error is
  // reported. The empty name is still used as the label and does not give way to another field.
  bad_b64.name = "";
  bad_b64.path = "";
  bad_b64.bytes_b64 = "not base64!";
  BundleSource missing_file;
  missing_file.path = (tmp_.path() / "gone.txt").string();
  missing_file.name = "Gone";
  struct Case {
    BundleSource source;
    std::string error;
  } cases[] = {
      {BundleSource{}, "Bundle source 'bundle source' is missing a file path or inline content."},
      {only_entry, "Bundle source 'notes/x.md' is missing a file path or inline content."},
      // A blank name is still the label.
      {bad_b64, "Bundle source '' has invalid base64 bytes: " +
                    util::base64_decode("not base64!").error().text()},
      {missing_file, "Import source '" + *missing_file.path + "' does not exist."},
  };
  for (const auto& c : cases) {
    const std::vector<BundleSource> sources{c.source};
    EXPECT_EQ(error_of(stage_bundle_sources(ws(), "files", sources)), c.error) << c.error;
  }
  // The name goes before the path here. A failed copy, by contrast, is reported with the file's
  // path, as the last case of the table shows.
  EXPECT_EQ(bundle_source_label(missing_file), "Gone");
  BundleSource path_only;
  path_only.path = "p";
  EXPECT_EQ(bundle_source_label(path_only), "p");

  // The first failure ends the staging; what came before it stays for the workspace's release.
  const std::vector<BundleSource> sources{inline_text("kept.txt", std::nullopt, "k"),
                                          BundleSource{},
                                          inline_text("never.txt", std::nullopt, "n")};
  // Sources are staged one by one in order: the first is on disk when the second fails, and the
  // third is never reached.
  EXPECT_FALSE(stage_bundle_sources(ws(), "later", sources));
  EXPECT_TRUE(fs::exists(folder("later") / "kept.txt"));
  EXPECT_FALSE(fs::exists(folder("later") / "never.txt"));
}

TEST_F(BundleStagingTest, EachSourceMayHoldExactlyThirtyTwoMebibytes) {
  const std::string exact(32 * MIB, 'a');
  // Called directly, with the limit and the bytes as arguments of their own. The source only
  // supplies the name: its text is empty, yet the file gets all 32 MiB.
  auto at_limit = stage_inline_bundle_source(BUNDLE_SANDBOX_LIMIT, ws(), "attachments",
                                             inline_text("big", std::nullopt, ""), exact);
  ASSERT_TRUE(at_limit) << at_limit.error().text();
  EXPECT_EQ(fs::file_size(*at_limit), 32 * MIB);

  const std::vector<BundleSource> over{inline_text("big", std::nullopt, exact + "a")};
  EXPECT_EQ(error_of(stage_bundle_sources(ws(), "attachments", over)),
            "Inline bundle source 'big' exceeds the 32 MB sandbox limit.");

  const fs::path file = tmp_.path() / "large.bin";
  // Creates an empty file and then sets its length, so no content has to be written. The size
  // alone must lead to the refusal.
  std::ofstream(file).close();
  fs::resize_file(file, 32 * MIB + 1);
  BundleSource large;
  large.path = file.string();
  const std::vector<BundleSource> files{large};
  EXPECT_EQ(error_of(stage_bundle_sources(ws(), "files", files)),
            "Import source '" + file.string() + "' exceeds the 32 MB sandbox limit.");
}

TEST_F(BundleStagingTest, StagedSourcesMakeAnArchiveTheReaderAccepts) {
  tmp_.write("work/. a", "dot space");
  tmp_.write("work/report (1).pdf", "%PDF-1.7");
  const ScopedCwd cwd(tmp_.path() / "work");
  const std::vector<std::string> paths{". a", "./report (1).pdf"};
  auto resolved = resolve_bundle_source(paths);
  ASSERT_TRUE(resolved) << resolved.error().text();
  // Staging has to keep the entry paths, because the writer names the members after them and not
  // after the staged files. The inline plan is staged as plan.txt but archived as
  // attachments/notes/plan.txt, and ". a" is cleaned to files/a.
  auto references = stage_bundle_sources(ws(), "files", *resolved);
  ASSERT_TRUE(references) << references.error().text();
  const std::vector<BundleSource> inline_sources{
      inline_text(std::nullopt, "..\\..\\notes\\plan.txt", "plan"),
      inline_text("ünïcødé name.md", std::nullopt, "# hi"),
  };
  auto attachments = stage_bundle_sources(ws(), "attachments", inline_sources);
  ASSERT_TRUE(attachments) << attachments.error().text();

  const fs::path archive = ws().path() / "out.ferrylobundle";
  ASSERT_TRUE(create_conversation_bundle(archive, "Round trip", util::UtcTime{1'700'000'000, 0},
                                         {.transcript = "hello\n",
                                          .references = *references,
                                          .attachments = *attachments,
                                          .source_label = std::nullopt,
                                          .source_url = std::nullopt}));
  auto opened = open_conversation_bundle(archive);
  ASSERT_TRUE(opened) << opened.error().text();
  std::vector<std::string> members;
  for (const auto& e : opened->manifest.entries) members.push_back(e.path);
  // References come before attachments, each in the order given and below the folder of its role.
  // A source without an entry path is archived under its name.
  EXPECT_EQ(members, (std::vector<std::string>{"files/a", "files/report (1).pdf",
                                               "attachments/notes/plan.txt",
                                               "attachments/ünïcødé name.md"}));
  // A failed read becomes an empty string here and so shows up as a mismatch.
  EXPECT_EQ(read_bundle_entry(opened->archive, "attachments/notes/plan.txt", 4).value_or(""),
            "plan");
}

}  // namespace
}  // namespace ferrylo::storage
