// The storage side of `send`: sandbox copies become blobs and image or file items.
#include "storage/import.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "model/json_forms.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sync_log.h"
#include "store_fixture.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using model::ItemType;
using testing::read_text;
using testing::write_text;

// Opens a store in s_ and keeps the device id that its pairing gives, which imported items must
// carry. Sources are written under tmp_/src, and import() passes them through import_files.
class ImportTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
    device_id_ = load_or_create_pairing(*s_->db)->device_id;
    fs::create_directories(tmp_ / "src");
  }

  // The relative path may name subfolders, so a test can have two sources with the same file name.
  std::string file(const std::string& relative, const std::string& bytes) {
    const fs::path p = tmp_ / "src" / relative;
    fs::create_directories(p.parent_path());
    write_text(p, bytes);
    return p.string();
  }
  // A failed import fails the test but still returns an empty list, so callers check the size
  // before they index it.
  std::vector<ItemView> import(const std::vector<std::string>& paths,
                               std::optional<model::SourceKind> kind = std::nullopt) {
    auto imported = import_files(*s_, paths, kind);
    EXPECT_TRUE(imported) << imported.error().text();
    return imported ? imported->views : std::vector<ItemView>{};
  }
  size_t log_size() { return list_recent_sync_log(*s_->db, 1000)->size(); }

  std::shared_ptr<Storage> s_;
  std::string device_id_;
};

// The lookup takes the extension as it stands: "PNG" and "tar.gz" match no entry and get the
// general type, as does an empty one. Lowering the case is left to the import, which the test of
// item types below relies on.
TEST(MimeTypeForExtension, MatchesTheTableExactly) {
  struct Case {
    const char* extension;
    const char* mime;
  } cases[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"bmp", "image/bmp"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"mp4", "video/mp4"},
      {"mov", "video/quicktime"},
      {"m4v", "video/x-m4v"},
      {"avi", "video/x-msvideo"},
      {"mkv", "video/x-matroska"},
      {"webm", "video/webm"},
      {"txt", "text/plain"},
      {"md", "text/plain"},
      {"json", "text/plain"},
      {"rs", "text/plain"},
      {"ts", "text/plain"},
      {"tsx", "text/plain"},
      {"js", "text/plain"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"ferrylobundle", "application/vnd.ferrylo.conversation-bundle+zip"},
      {"PNG", "application/octet-stream"},
      {"html", "application/octet-stream"},
      {"jsx", "application/octet-stream"},
      {"tar.gz", "application/octet-stream"},
      {"", "application/octet-stream"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mime_type_for_extension(c.extension), c.mime) << c.extension;
}

TEST_F(ImportTest, ANewFileBecomesAnItemWithItsBlobRowAndLogEntry) {
  const std::string bytes = "%PDF-1.7 quarterly figures";
  const std::string digest = util::sha256_hex(bytes);
  auto views = import({file("Report.PDF", bytes)});
  ASSERT_EQ(views.size(), 1u);
  const ItemView& v = views[0];

  // The pattern is that of a random UUID: a 4 opens the third group, and 8, 9, a or b opens the
  // fourth.
  EXPECT_TRUE(std::regex_match(v.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab]"
                                                "[0-9a-f]{3}-[0-9a-f]{12}")))
      << v.id;
  EXPECT_EQ(v.type, ItemType::File);
  // storage_path is relative to the store root, while content_ref in the view is the full path.
  // The blob is named by the SHA-256 of its bytes plus the source's extension.
  EXPECT_EQ(v.storage_path, "blobs/" + digest + ".PDF") << "the extension keeps its case";
  EXPECT_EQ(v.content_ref, (s_->root / "blobs" / (digest + ".PDF")).string());
  EXPECT_EQ(read_text(s_->blobs_dir / (digest + ".PDF")), bytes);
  EXPECT_EQ(mode_of(s_->blobs_dir / (digest + ".PDF")), 0644u);
  EXPECT_EQ(v.name, "Report.PDF");
  EXPECT_EQ(v.mime_type, "application/pdf");
  EXPECT_EQ(v.size_bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(v.sha256, digest);
  EXPECT_EQ(v.device_id, device_id_);
  EXPECT_EQ(v.created_at, v.updated_at);
  EXPECT_FALSE(v.text_preview);
  EXPECT_EQ(v.intent_state, model::IntentState::Captured);
  ASSERT_TRUE(v.source_context && v.trust_context && v.semantic_context);
  // import() passed no kind here, and FilePicker is what import_files puts in its place.
  EXPECT_EQ(v.source_context->source_kind, model::SourceKind::FilePicker);
  EXPECT_EQ(v.source_context->source_device_id, device_id_);
  EXPECT_EQ(v.source_context->captured_at, v.created_at);
  EXPECT_EQ(v.trust_context->provenance, model::TrustProvenance::Local);
  EXPECT_TRUE(v.trust_context->local_first);
  EXPECT_FALSE(v.suggested_actions.empty());

  auto log = list_recent_sync_log(*s_->db, 10);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().op, "upsert");
  EXPECT_EQ(log->front().item_id, v.id);
  // The log holds the whole item as JSON, and it must equal the row as stored, so both have to be
  // written from the same values.
  EXPECT_EQ(log->front().payload, model::item_to_json_value(*get_item(*s_->db, v.id).value()));
  EXPECT_TRUE(names_in(s_->staging_dir).empty()) << "the workspace is removed";

  auto dragged = import({file("other.txt", "dragged")}, model::SourceKind::DragDrop);
  ASSERT_EQ(dragged.size(), 1u);
  EXPECT_EQ(dragged[0].source_context->source_kind, model::SourceKind::DragDrop);
}

TEST_F(ImportTest, TypeAndMimeComeFromTheLowerCasedExtension) {
  struct Case {
    const char* name;
    ItemType type;
    const char* mime;
  } cases[] = {
      {"notes.TXT", ItemType::File, "text/plain"},
      {"main.rs", ItemType::File, "text/plain"},
      {"data.json", ItemType::File, "text/plain"},
      {"logo.svg", ItemType::Image, "image/svg+xml"},
      {"Photo.JPEG", ItemType::Image, "image/jpeg"},
      {"page.html", ItemType::File, "application/octet-stream"},
      {"clip.jsx", ItemType::File, "application/octet-stream"},
      {"README", ItemType::File, "application/octet-stream"},
      {".png", ItemType::File, "application/octet-stream"},
      {"chat.ferrylobundle", ItemType::File, "application/vnd.ferrylo.conversation-bundle+zip"},
  };
  // Each file gets content of its own, as two files with equal bytes and extension would share one
  // item. In ".png" the leading dot starts the name, so there is no extension and the item is a
  // plain file.
  for (const auto& c : cases) {
    auto views = import({file(c.name, std::string("content of ") + c.name)});
    ASSERT_EQ(views.size(), 1u) << c.name;
    EXPECT_EQ(views[0].type, c.type) << c.name;
    EXPECT_EQ(views[0].mime_type, c.mime) << c.name;
  }
  // An empty source is imported, with a size of 0, not skipped.
  const auto empty = import({file("empty.bin", "")});
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].size_bytes, 0);
  // A name that is not UTF-8 (Latin-1 here) keeps its readable part and its extension.
  const auto latin1 = import({file("r\xe9sum\xe9.PDF", "%PDF")});
  ASSERT_EQ(latin1.size(), 1u);
  // Each byte 0xE9 is invalid UTF-8 where it stands and becomes one U+FFFD.
  EXPECT_EQ(latin1[0].name, "r\uFFFDsum\uFFFD.PDF");
  EXPECT_EQ(latin1[0].mime_type, "application/pdf");
}

TEST_F(ImportTest, TheSameContentOfThisDeviceReusesItsItem) {
  auto first = import({file("a/photo.png", "same bytes")});
  ASSERT_EQ(first.size(), 1u);
  // Moves the row off Captured, the state a new item starts in, so the checks below can tell a
  // reused row from one made again.
  exec(*s_, "UPDATE items SET intent_state = 'pending'");
  auto again = import({file("b/renamed.png", "same bytes"), file("c/renamed.png", "same bytes")});
  ASSERT_EQ(again.size(), 2u) << "one view per path, even for one item";
  for (const auto& v : again) {
    EXPECT_EQ(v.id, first[0].id);
    EXPECT_EQ(v.created_at, first[0].created_at);
    EXPECT_EQ(v.intent_state, model::IntentState::Pending);
    EXPECT_EQ(v.source_context, first[0].source_context);
    EXPECT_GE(v.updated_at, first[0].updated_at);
  }
  // The row takes the latest staged name; two sources of one name are staged apart.
  EXPECT_EQ(again[0].name, "renamed.png");
  EXPECT_EQ(again[1].name, "renamed-2.png");
  EXPECT_EQ(get_item(*s_->db, first[0].id).value()->name, "renamed-2.png");
  EXPECT_EQ(list_items(*s_->db)->size(), 1u);
  // One entry for the first import and one for each of the two paths that reused the item; the
  // UPDATE above logs nothing.
  EXPECT_EQ(log_size(), 3u);

  // Extensions that differ in case name different blobs, so different items.
  auto upper = import({file("d/photo.PNG", "same bytes")});
  ASSERT_EQ(upper.size(), 1u);
  EXPECT_NE(upper[0].id, first[0].id);
  EXPECT_EQ(upper[0].mime_type, first[0].mime_type);
}

TEST_F(ImportTest, AnotherDevicesRowWithTheSameContentIsNotReused) {
  auto mine = import({file("a.bin", "pulled bytes")});
  ASSERT_EQ(mine.size(), 1u);
  // Makes the only row look like one pulled from a peer. The next import of the same bytes must
  // add a row for this device, and the two rows then name one blob file.
  exec(*s_, "UPDATE items SET device_id = 'peer', id = 'peer-item'");
  auto views = import({file("b.bin", "pulled bytes")});
  ASSERT_EQ(views.size(), 1u);
  EXPECT_NE(views[0].id, "peer-item");
  EXPECT_EQ(views[0].storage_path, mine[0].storage_path);
  EXPECT_EQ(list_items(*s_->db)->size(), 2u);
}

// A source the sandbox refuses is skipped and recorded, as typed, with the reason; the others
// are still imported. A copy that fails on the way in is an error.
TEST_F(ImportTest, SourcesThatCannotBeReadAreSkippedWithTheirReasons) {
  const std::string gone = (tmp_ / "src" / "gone.txt").string();
  const std::string folder = (tmp_ / "src" / "folder").string();
  fs::create_directories(folder);
  auto sent = import_files(*s_, {gone, file("first.txt", "1"), folder, file("third.txt", "3")});
  ASSERT_TRUE(sent) << sent.error().text();
  ASSERT_EQ(sent->views.size(), 2u);
  EXPECT_EQ(sent->views[0].name, "first.txt");
  EXPECT_EQ(sent->views[1].name, "third.txt");
  // The refused sources are listed in the order given, while views closes up around them: its
  // index 1 is the fourth path. Position in views therefore does not tell which path a view came
  // from.
  EXPECT_EQ(sent->skipped, (std::vector<SkippedSource>{{gone, "No such file or directory"},
                                                       {folder, "Is a directory"}}));
  EXPECT_EQ(list_items(*s_->db)->size(), 2u);
  EXPECT_TRUE(names_in(s_->staging_dir).empty());

  // A path given twice is recorded twice, and a call in which nothing could be read still
  // succeeds.
  auto none = import_files(*s_, {gone, gone});
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->views.empty());
  EXPECT_EQ(none->skipped.size(), 2u);

  auto both = import_files(*s_, {file("x.txt", "same"), file("y/x.txt", "same")});
  ASSERT_TRUE(both) << both.error().text();
  ASSERT_EQ(both->views.size(), 2u);
  EXPECT_EQ(both->views[0].id, both->views[1].id);
}

// A send plans its rows without the lock, then writes them one at a time: what another process
// changed in between is found again, and the row is made as the import would make it then.
TEST_F(ImportTest, APlanIsWrittenAsPlannedOnlyWhereNoOtherWriterChangedItsRows) {
  // A fixed time marks the plan: a committed row with this updated_at was written as planned, one
  // with another time was made again.
  const util::UtcTime at = util::parse_rfc3339("2031-05-06T07:08:09Z").value();
  struct Case {
    const char* name;
    bool stored_before;  // the content has a row before the plan
    std::function<std::string(const std::string&)> meanwhile;  // gives the id to expect
  } cases[] = {
      {"nothing changed", true, [](const std::string& planned) { return planned; }},
      {"the reused row was deleted", true,
       [&](const std::string& planned) {
         // The row is deleted after the plan chose to reuse it, so the commit must not bring its
         // id back.
         EXPECT_TRUE(delete_item(*s_, planned));
         return std::string();  // a new id
       }},
      {"a row with the same content appeared", false,
       [&](const std::string&) { return import({file("other/x.bin", "x bytes")}).at(0).id; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins with no rows and no blobs, since what an earlier one left would count as
    // content already stored.
    exec(*s_, "DELETE FROM items");
    platform::remove_tree(s_->blobs_dir);
    fs::create_directories(s_->blobs_dir);
    const std::string source = file("x.bin", "x bytes");
    if (c.stored_before) import({source});
    // Staging, planning and committing are called one by one here so that a change can be slipped
    // in between plan and commit.
    auto staged = stage_import_sources(s_->staging_dir, s_->blobs_dir, {source});
    ASSERT_TRUE(staged) << staged.error().text();
    auto plans = plan_staged_import(*s_, *staged, device_id_, model::SourceKind::FilePicker, at);
    ASSERT_TRUE(plans && plans->size() == 1u);
    const PlannedItem& plan = plans->front();
    EXPECT_EQ(plan.reuses.has_value(), c.stored_before);
    // The change by another writer happens here, after the plan is made and before it is
    // committed. The id it returns is the one the commit has to end with: the planned id, the id
    // of the row that appeared, or empty for one not known beforehand.
    const std::string expected = c.meanwhile(plan.item.id);

    auto committed = commit_planned_item(*s_, *staged, 0, plan);
    ASSERT_TRUE(committed) << committed.error().text();
    // True only in the first case: the deleted row gives an empty id, and the row that appeared
    // has an id the plan could not know.
    const bool unchanged = expected == plan.item.id;
    EXPECT_EQ(committed->updated_at == at, unchanged);
    if (expected.empty()) {
      EXPECT_NE(committed->id, plan.item.id);
    } else {
      EXPECT_EQ(committed->id, expected);
    }
    EXPECT_EQ(read_text(committed->content_ref), "x bytes") << "the row names a whole blob";
    EXPECT_EQ(list_items(*s_->db)->size(), 1u);
  }
}

TEST_F(ImportTest, AStagedFileThatCannotBeStoredFailsNamingTheSourceAndTheBlob) {
  // With a plain file where the folder should be, looking up any path under it fails with ENOTDIR,
  // so the import breaks after staging and before a row is written.
  platform::remove_tree(s_->blobs_dir);
  write_text(s_->blobs_dir, "a file where the blobs folder should be");
  const std::string source = file("a.txt", "A");
  auto views = import_files(*s_, {source});
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error().kind(), StorageError::Kind::Message);
  EXPECT_TRUE(std::regex_match(
      views.error().text(),
      std::regex("Failed to import " + source +
                 ": Unable to persist it in the blob store: failed to look up the blob " +
                 s_->blobs_dir.string() + "/[0-9a-f]{64}\\.txt: Not a directory")))
      << views.error().text();
  EXPECT_TRUE(names_in(s_->staging_dir).empty());
  EXPECT_TRUE(list_items(*s_->db)->empty());
  EXPECT_EQ(log_size(), 0u);
}

}  // namespace
}  // namespace ferrylo::storage
