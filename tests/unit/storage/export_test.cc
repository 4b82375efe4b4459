// Reading a note, exporting an item to Downloads and opening it with the default application.
#include "storage/export.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <thread>

#include "storage/item_writes.h"
#include "storage/items.h"
#include "store_fixture.h"
#include "unit/platform/started_programs.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using model::ItemType;
using model::StoredItem;
using testing::read_text;
using testing::ScopedEnv;
using testing::write_text;

// Gives each test an open store in s_ and a home folder under tmp_ with an existing Downloads.
// Exports find their folder through env(), which reads vars_ and not the process environment, so a
// test changes the target by changing vars_ or the files it points to.
class ExportTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
    vars_["HOME"] = home().string();
    vars_["XDG_CONFIG_HOME"] = (tmp_ / "config").string();
    fs::create_directories(downloads());
  }

  fs::path home() const { return tmp_ / "home"; }
  fs::path downloads() const { return home() / "Downloads"; }
  // Looks the name up in vars_ at each call, so later changes to the map count. The lambda holds
  // this, so the result must not outlive the fixture. The second function gives nothing, which
  // leaves vars_ as the one source of a home folder.
  platform::FolderEnv env() const {
    return {[this](const char* name) -> std::optional<std::string> {
              auto it = vars_.find(name);
              if (it == vars_.end()) return std::nullopt;
              return it->second;
            },
            [] { return std::optional<std::string>(); }};
  }

  // A stored item whose content file holds `bytes` (none: no file written).
  std::string put_item(const std::string& id, ItemType type, std::optional<std::string> name,
                       const std::string& content_ref, std::optional<std::string> bytes,
                       std::optional<std::string> mime = std::nullopt) {
    if (bytes) {
      fs::create_directories((s_->root / content_ref).parent_path());
      write_text(s_->root / content_ref, *bytes);
    }
    StoredItem item;
    item.id = id;
    item.item_type = type;
    item.content_ref = content_ref;
    item.created_at = item.updated_at = {1'700'000'000, 0};
    item.device_id = "dev";
    item.name = std::move(name);
    item.mime_type = std::move(mime);
    // The row is written directly, without an import, so content_ref can be any path under the
    // root, even a folder.
    EXPECT_TRUE(upsert_item(*s_->db, item));
    return id;
  }
  // An export that fails also fails the test here, so an empty result without a failure means
  // export_item succeeded and had nothing to export.
  std::string exported(std::string_view id) {
    auto path = export_item(*s_, id, env());
    EXPECT_TRUE(path) << path.error().text();
    return path ? *path : "";
  }

  std::shared_ptr<Storage> s_;
  std::map<std::string, std::string> vars_;
};

// Text comes back byte for byte, CRLF and last newline included. An item of another type and an
// unknown id are both successes with no value; only a text item whose content cannot be read or
// decoded is an error.
TEST_F(ExportTest, ReadingTextGivesTheNoteOfTextItemsOnly) {
  auto note = save_text_note(*s_, "line one\r\nline two\n");
  ASSERT_TRUE(note);
  EXPECT_EQ(read_item_text(*s_, note->id).value(), "line one\r\nline two\n");
  put_item("img", ItemType::Image, "a.png", "blobs/a.png", "png bytes");
  EXPECT_EQ(read_item_text(*s_, "img").value(), std::nullopt);
  EXPECT_EQ(read_item_text(*s_, "no-such-id").value(), std::nullopt);

  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is a plain '(' and cannot continue it.
  put_item("bad", ItemType::Text, "x", "notes/bad.txt", "\xC3\x28");
  auto bad = read_item_text(*s_, "bad");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(),
            StorageError::io("failed to read the note " + (s_->root / "notes/bad.txt").string() +
                             ": stream did not contain valid UTF-8"));
  fs::remove(s_->root / note->content_ref);
  auto gone = read_item_text(*s_, note->id);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            StorageError::io("failed to read the note " + (s_->root / note->content_ref).string() +
                             ": No such file or directory"));
}

// A name that still has something left after the forbidden characters are replaced and the outer
// dots and spaces removed is used; otherwise the type chooses the fallback, and for a file the
// bundle MIME type chooses first.
TEST(ExportFileName, IsTheCleanedNameElseAFallbackByKind) {
  struct Case {
    std::optional<std::string> name;
    ItemType type;
    std::optional<std::string> mime;
    const char* file_name;
  } cases[] = {
      {"report?.pdf", ItemType::File, std::nullopt, "report_.pdf"},
      {"a:b", ItemType::File, std::nullopt, "a_b"},
      {"...", ItemType::Text, std::nullopt, "ferrylo-note.txt"},
      {std::nullopt, ItemType::Text, std::nullopt, "ferrylo-note.txt"},
      {" . ", ItemType::Image, std::nullopt, "ferrylo-image"},
      {std::nullopt, ItemType::File, std::nullopt, "ferrylo-file"},
      {"chat.ferrylobundle", ItemType::File, std::nullopt, "chat.ferrylobundle"},
      {std::nullopt, ItemType::File, "application/vnd.ferrylo.conversation-bundle+zip",
       "conversation-bundle.ferrylobundle"},
      {"..", ItemType::File, "application/vnd.ferrylo.conversation-bundle+zip",
       "conversation-bundle.ferrylobundle"},
      {"../../.ssh/authorized_keys", ItemType::File, std::nullopt, "_.._.ssh_authorized_keys"},
      {std::string("evil\0name.txt", 13), ItemType::File, std::nullopt, "evil_name.txt"},
      {"CON", ItemType::File, std::nullopt, "CON"},
  };
  // In "../../.ssh/authorized_keys" each slash becomes an underscore and the two leading dots go,
  // which gives "_.._.ssh_authorized_keys", a single file name. The NUL case needs its length of
  // 13, as a plain literal would end after "evil".
  for (const auto& c : cases) {
    StoredItem item;
    item.item_type = c.type;
    item.name = c.name;
    item.mime_type = c.mime;
    EXPECT_EQ(export_file_name(item), c.file_name) << c.name.value_or("(none)");
  }
}

TEST_F(ExportTest, RepeatedExportsTakeTheNextFreeName) {
  // The plain name is free once; after that a number goes in before the extension, starting at 2.
  put_item("note", ItemType::Text, std::nullopt, "notes/n.txt", "exported text");
  const std::string expected[] = {"ferrylo-note.txt", "ferrylo-note (2).txt",
                                  "ferrylo-note (3).txt"};
  for (const auto& name : expected) {
    EXPECT_EQ(exported("note"), (downloads() / name).string());
    EXPECT_EQ(read_text(downloads() / name), "exported text");
  }

  // Without an extension the number goes last, and the file that was there keeps its content.
  write_text(downloads() / "README", "someone else's");
  put_item("readme", ItemType::File, "README", "blobs/readme", "ours");
  EXPECT_EQ(exported("readme"), (downloads() / "README (2)").string());
  EXPECT_EQ(read_text(downloads() / "README"), "someone else's");
  EXPECT_EQ(read_text(downloads() / "README (2)"), "ours");

  write_text(downloads() / "ferrylo-image", "");
  put_item("img", ItemType::Image, std::nullopt, "blobs/img", "png");
  EXPECT_EQ(exported("img"), (downloads() / "ferrylo-image (2)").string());
}

TEST_F(ExportTest, ANameLongerThanTheFolderAllowsIsShortenedKeepingNumberAndExtension) {
  // 100 three-byte characters: 300 bytes of stem, past the usual 255-byte limit.
  std::string stem;
  for (int i = 0; i < 100; ++i) stem += "\xE2\x82\xAC";
  put_item("long", ItemType::File, stem + ".pdf", "blobs/long", "pdf bytes");
  const std::string first = fs::path(exported("long")).filename().string();
  // 255 bytes less 4 for ".pdf" leaves 251, which holds 83 whole characters of three bytes; the
  // two bytes left over stay unused so that no character is split.
  EXPECT_EQ(first, stem.substr(0, 3 * 83) + ".pdf");  // 249 + 4 bytes
  EXPECT_EQ(read_text(downloads() / first), "pdf bytes");
  // " (2)" takes 4 more bytes: 247 are left, which hold 82 characters, and the name comes to 254
  // bytes.
  const std::string second = fs::path(exported("long")).filename().string();
  EXPECT_EQ(second, stem.substr(0, 3 * 82) + " (2).pdf");
  // An extension as long as a name is cut with the rest.
  put_item("ext", ItemType::File, "a." + std::string(300, 'x'), "blobs/ext", "x");
  EXPECT_EQ(fs::path(exported("ext")).filename().string(), "a." + std::string(253, 'x'));
}

TEST_F(ExportTest, ALinkStandingAtTheNameIsNeverWrittenThrough) {
  const fs::path victim = tmp_ / "victim.txt";
  write_text(victim, "untouched");
  // One link leads to a real file and the other to nothing. Both names count as taken: a write
  // through the first would change the victim, and a write through the second would create
  // nowhere.png.
  fs::create_symlink(victim, downloads() / "photo.png");
  fs::create_symlink(tmp_ / "nowhere.png", downloads() / "photo (2).png");
  put_item("p", ItemType::Image, "photo.png", "blobs/p.png", "image bytes");
  EXPECT_EQ(exported("p"), (downloads() / "photo (3).png").string());
  EXPECT_EQ(read_text(victim), "untouched");
  EXPECT_FALSE(fs::exists(tmp_ / "nowhere.png"));
  EXPECT_EQ(read_text(downloads() / "photo (3).png"), "image bytes");
}

TEST_F(ExportTest, TheConfiguredDownloadsFolderIsCreatedWhenMissing) {
  fs::create_directories(tmp_ / "config");
  // $HOME is filled in from vars_, so the target is Inbox/Files under home(). Neither folder
  // exists yet, and the Downloads folder made in SetUp is passed over.
  write_text(tmp_ / "config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Inbox/Files\"\n");
  put_item("f", ItemType::File, "data.csv", "blobs/f.csv", "a,b\n");
  EXPECT_EQ(exported("f"), (home() / "Inbox" / "Files" / "data.csv").string());
  EXPECT_EQ(read_text(home() / "Inbox" / "Files" / "data.csv"), "a,b\n");
}

TEST_F(ExportTest, NothingIsWrittenForAnUnknownIdOrAFailedCopy) {
  EXPECT_EQ(exported("no-such-id"), "");

  put_item("gone", ItemType::File, "gone.bin", "blobs/gone.bin", std::nullopt);
  auto missing = export_item(*s_, "gone", env());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            StorageError::io("failed to read " + (s_->root / "blobs/gone.bin").string() +
                             ": No such file or directory"));

  // A content that opens but cannot be read fails part-way: the target goes again.
  put_item("dir", ItemType::File, "folder.bin", "blobs", std::nullopt);
  auto unreadable = export_item(*s_, "dir", env());
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().text().starts_with(
      "failed to copy " + (s_->root / "blobs").string() + " to " + downloads().string()))
      << unreadable.error().text();
  EXPECT_TRUE(unreadable.error().text().ends_with(": Is a directory")) << unreadable.error().text();
  // Covers both failures above, the file that could not be opened and the one that could not be
  // read.
  EXPECT_TRUE(names_in(downloads()).empty());

  // With neither HOME nor XDG_CONFIG_HOME there is no folder to work out, and the export fails
  // even though the item and its content exist.
  vars_.clear();
  put_item("f", ItemType::File, "f.txt", "blobs/f.txt", "x");
  auto nowhere = export_item(*s_, "f", env());
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), StorageError::message("Unable to resolve Downloads directory"));
}

// Puts bin_ first on PATH so that a stub xdg-open there is found before an installed one; the
// system folders stay for the mv and sleep the stub runs.
class OpenItemTest : public ExportTest {
 protected:
  void SetUp() override {
    ExportTest::SetUp();
    bin_ = tmp_ / "bin";
    fs::create_directories(bin_);
    path_.emplace("PATH", bin_.string() + ":/usr/bin:/bin");
  }
  // An xdg-open that records its arguments, one per line, then sleeps and exits with `code`.
  void stub_opener(int code, int sleep_s = 0) {
    const std::string out = (tmp_ / "opened").string();
    // The record is written under another name and moved into place, so opened() cannot see half
    // of it. The quoted "$@" keeps an argument with spaces on one line.
    std::ofstream(bin_ / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; "
                                     << "done > '" << out << ".tmp'\nmv '" << out << ".tmp' '"
                                     << out << "'\nsleep " << sleep_s << "\nexit " << code << "\n";
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
  }
  // What the opener recorded, once it has: it runs on its own.
  std::string opened() {
    // Waits up to 250 times 20 ms, 5 seconds in all.
    for (int i = 0; i < 250 && !fs::exists(tmp_ / "opened"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return read_text(tmp_ / "opened");
  }

  fs::path bin_;
  std::optional<ScopedEnv> path_;
};

TEST_F(OpenItemTest, TheOpenerGetsTheAbsolutePathAsItsOneArgument) {
  stub_opener(0);
  auto note = save_text_note(*s_, "open me");
  ASSERT_TRUE(note);
  ASSERT_TRUE(open_item(*s_, note->id));
  EXPECT_EQ(opened(), (s_->root / note->content_ref).string() + "\n");

  fs::remove(tmp_ / "opened");
  // A shell would split this name at the spaces and run its $(...); one unchanged line shows that
  // none handled it.
  put_item("spaced", ItemType::File, "x", "blobs/my file; $(rm -rf ~).pdf", "pdf");
  ASSERT_TRUE(open_item(*s_, "spaced"));
  EXPECT_EQ(opened(), (s_->root / "blobs" / "my file; $(rm -rf ~).pdf").string() + "\n");

  fs::remove(tmp_ / "opened");
  ASSERT_TRUE(open_item(*s_, "no-such-id"));
  // The absence of a record means something only once started programs have ended, since one could
  // write it late.
  ASSERT_TRUE(platform::testing::started_programs_ended());
  EXPECT_FALSE(fs::exists(tmp_ / "opened")) << "nothing is started for an unknown id";
}

TEST_F(OpenItemTest, OnlyAnOpenerThatCannotStartIsAnError) {
  put_item("f", ItemType::File, "f.pdf", "blobs/f.pdf", "pdf");
  auto missing = open_item(*s_, "f");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            StorageError::io("could not start xdg-open: No such file or directory"));

  // As over SSH: the opener takes its time, then finds no way to open the file.
  stub_opener(3, 60);
  // The stub sleeps 60 seconds and exits with 3. Returning within 20 shows that open_item does not
  // wait for it, so the exit code cannot be reported; the record is written before the sleep.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(open_item(*s_, "f"));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  EXPECT_EQ(opened(), (s_->root / "blobs" / "f.pdf").string() + "\n");
}

}  // namespace
}  // namespace ferrylo::storage
