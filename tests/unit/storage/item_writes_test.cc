// Deleting items, saving text notes and storing inline relay items.
#include "storage/item_writes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "model/json_forms.h"
#include "storage/blobs.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/sync_log.h"
#include "store_fixture.h"
#include "util/base64.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using model::RelayItemPayload;
using testing::read_text;
using testing::write_text;
using Rows = std::vector<std::vector<std::string>>;

// Exercises the calls that change items as a whole: saving a local note, storing an item received
// from a relay and deleting one. Each change spans a row, a file under the root and a sync-log
// entry, so the tests look at all three after success and after failure. The fixture opens a store
// and reads the local device id, while two builders make valid relay payloads that a test then
// alters. Notes get a file each, whereas blobs are named by the digest of their bytes and may be
// shared between items.
class ItemWritesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
    // Local notes and deletions are logged under this id; relay items keep the id of the peer that
    // sent them.
    device_id_ = load_or_create_pairing(*s_->db)->device_id;
  }

  // The limit lies far above what a test here writes, so the result is the full number of entries.
  size_t log_size() { return list_recent_sync_log(*s_->db, 1000)->size(); }

  static RelayItemPayload relay_file(std::string id, const std::string& bytes) {
    RelayItemPayload p;
    p.id = std::move(id);
    p.type = model::ItemType::File;
    p.name = "photo.JPG";
    p.mime_type = "image/jpeg";
    // The size agrees with the bytes and sha256 stays unset, so the payload passes as built and a
    // test has to break it on purpose.
    p.size_bytes = static_cast<int64_t>(bytes.size());
    p.updated_at = {1'717'000'000, 123'000'000};
    p.device_id = "peer-device";
    p.bytes_b64 = util::base64_encode(bytes);
    return p;
  }

  static RelayItemPayload relay_text(std::string id, std::optional<std::string> text) {
    RelayItemPayload p;
    p.id = std::move(id);
    p.type = model::ItemType::Text;
    p.updated_at = {1'717'000'000, 0};
    p.device_id = "peer-device";
    // Absent text and empty text stay distinct here; the store turns absent text into an empty
    // note.
    p.text_content = std::move(text);
    return p;
  }

  std::shared_ptr<Storage> s_;
  std::string device_id_;
};

TEST_F(ItemWritesTest, ANoteIsStoredUnchangedWithAPreviewOf512Characters) {
  std::string text;
  for (int i = 0; i < 300; ++i) text += "\xC3\xA9z";  // 600 scalars, 900 bytes
  auto view = save_text_note(*s_, text);
  ASSERT_TRUE(view) << view.error().text();

  EXPECT_EQ(view->type, model::ItemType::Text);
  EXPECT_TRUE(view->content_ref.starts_with("notes/")) << view->content_ref;
  EXPECT_FALSE(view->storage_path);
  EXPECT_EQ(read_text(s_->root / view->content_ref), text);
  EXPECT_EQ(view->text_content, text);
  // The preview is cut by characters, not bytes: 512 characters are 256 pairs of a two-byte and a
  // one-byte character, and 256 * 3 = 768 bytes.
  EXPECT_EQ(view->text_preview, text.substr(0, 768)) << "512 scalar values";
  EXPECT_EQ(view->size_bytes, 900);
  EXPECT_EQ(view->name, "Pasted text");
  EXPECT_EQ(view->mime_type, "text/plain");
  EXPECT_EQ(view->device_id, device_id_);
  EXPECT_EQ(view->created_at, view->updated_at);
  EXPECT_FALSE(view->sha256);
  EXPECT_EQ(view->intent_state, model::IntentState::Captured);
  ASSERT_TRUE(view->source_context && view->trust_context && view->semantic_context);
  EXPECT_EQ(view->source_context->source_kind, model::SourceKind::Composer);
  EXPECT_EQ(view->trust_context->provenance, model::TrustProvenance::Local);
  // Only the owner may enter the directory that holds the notes.
  EXPECT_EQ(mode_of(s_->root / "notes"), 0700u);

  auto log = list_recent_sync_log(*s_->db, 24);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().op, "upsert");
  EXPECT_EQ(log->front().item_id, view->id);
  EXPECT_EQ(log->front().device_id, device_id_);
  // The log payload must equal the JSON of the row read back from the table, so both describe the
  // same item, down to the stored form of its times.
  EXPECT_EQ(log->front().payload, model::item_to_json_value(*get_item(*s_->db, view->id).value()));
}

TEST_F(ItemWritesTest, NoteSizesCountUtf8BytesAndShortTextsAreTheirOwnPreview) {
  const std::string text = " ab\xC3\xA9\xC3\xA9\xC3\xA9 \n  ";  // 10 characters, 3 of two bytes
  auto view = save_text_note(*s_, text);
  ASSERT_TRUE(view);
  // Seven one-byte characters and three of two bytes give 7 + 6 = 13; a count of characters would
  // give 10.
  EXPECT_EQ(view->size_bytes, 13);
  EXPECT_EQ(view->text_preview, text) << "nothing trimmed";
  // Saving equal text again makes a second note with its own id and file, unlike relay blobs,
  // which are shared by content.
  auto second = save_text_note(*s_, text);
  ASSERT_TRUE(second);
  EXPECT_NE(second->content_ref, view->content_ref);
  EXPECT_NE(second->id, view->id);

  auto bad = save_text_note(*s_, "\xFF");
  ASSERT_FALSE(bad);
  // The rejected text leaves no file behind, so only the two good notes are there.
  EXPECT_EQ(names_in(s_->root / "notes").size(), 2u);
}

TEST_F(ItemWritesTest, AnIdAnotherPullStoredMeanwhileIsKeptAndNothingOfTheSecondStays) {
  // Two pulls that both found the id unknown: the second leaves the first's row and files alone.
  RelayItemPayload note = relay_text("n1", "first");
  auto first_note = store_relay_item(*s_, note);
  ASSERT_TRUE(first_note) << first_note.error().text();
  note.text_content = "second";
  // Storing a known id counts as success and returns the item already there, so the caller sees
  // "first" and not the text it sent.
  auto second_note = store_relay_item(*s_, note);
  ASSERT_TRUE(second_note) << second_note.error().text();
  EXPECT_EQ(second_note->content_ref, first_note->content_ref);
  EXPECT_EQ(names_in(s_->root / "notes").size(), 1u);
  EXPECT_EQ(read_text(s_->root / first_note->content_ref), "first");

  auto first_file = store_relay_item(*s_, relay_file("f1", "first bytes"));
  ASSERT_TRUE(first_file) << first_file.error().text();
  auto second_file = store_relay_item(*s_, relay_file("f1", "other bytes"));
  ASSERT_TRUE(second_file) << second_file.error().text();
  EXPECT_EQ(second_file->storage_path, first_file->storage_path);
  // The second payload has other bytes and so another digest name; a single blob means that
  // nothing of it remained.
  EXPECT_EQ(names_in(s_->blobs_dir).size(), 1u);
  EXPECT_EQ(names_in(s_->staging_dir), std::vector<std::string>{});
  // One entry for the note and one for the file; the two repeated calls log nothing.
  EXPECT_EQ(log_size(), 2u);
}

TEST_F(ItemWritesTest, DeletingAnUnknownIdChangesNothing) {
  auto note = save_text_note(*s_, "keep");
  ASSERT_TRUE(note);
  // An unknown id is reported as success, and no deletion is logged: the one entry counted below
  // belongs to the saved note.
  ASSERT_TRUE(delete_item(*s_, "no-such-id"));
  EXPECT_EQ(log_size(), 1u);
  EXPECT_TRUE(fs::exists(s_->root / note->content_ref));
}

TEST_F(ItemWritesTest, ASharedBlobGoesWithTheLastItemThatRefersToIt) {
  // Equal bytes with an equal extension give the same blob name, so both rows refer to one file.
  auto a = store_relay_item(*s_, relay_file("a", "shared bytes"));
  auto b = store_relay_item(*s_, relay_file("b", "shared bytes"));
  ASSERT_TRUE(a && b) << (a ? b.error().text() : a.error().text());
  ASSERT_EQ(a->storage_path, b->storage_path);
  const fs::path blob = s_->root / *a->storage_path;

  ASSERT_TRUE(delete_item(*s_, "a"));
  // Item "b" still refers to the blob, so removing it with "a" would leave "b" without content.
  EXPECT_TRUE(fs::exists(blob));
  EXPECT_EQ(item_exists(*s_->db, "a"), false);
  ASSERT_TRUE(delete_item(*s_, "b"));
  EXPECT_FALSE(fs::exists(blob));

  auto deletes = list_delete_log(*s_->db);
  ASSERT_EQ(deletes->size(), 2u);
  // The list starts with the latest deletion, so the first one made stands at the back.
  EXPECT_EQ(deletes->back().item_id, "a");
  // The entry names the device that deletes, not "peer-device", from which the item came.
  EXPECT_EQ(deletes->back().device_id, device_id_);
  EXPECT_EQ(query(*s_, "SELECT payload FROM sync_log WHERE op = 'delete' AND item_id = 'a'"),
            (Rows{{R"({"device_id":")" + device_id_ + R"(","item_id":"a"})"}}));
}

TEST_F(ItemWritesTest, DeletingATextItemRemovesItsNoteEvenWhenAlreadyGone) {
  auto first = save_text_note(*s_, "one");
  auto second = save_text_note(*s_, "two");
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(delete_item(*s_, first->id));
  EXPECT_FALSE(fs::exists(s_->root / first->content_ref));
  // The file is taken away beforehand; its absence must not stop the row from going or the
  // deletion from being logged.
  fs::remove(s_->root / second->content_ref);
  ASSERT_TRUE(delete_item(*s_, second->id));
  EXPECT_EQ(list_items(*s_->db)->size(), 0u);
  EXPECT_EQ(list_delete_log(*s_->db)->size(), 2u);
}

TEST_F(ItemWritesTest, AStoredRowThatLeavesTheRootIsDeletedWithoutTouchingTheFile) {
  const fs::path outside = tmp_ / "outside.txt";
  write_text(outside, "not ours");
  // The row is written with plain SQL so that its reference climbs out of the root, whatever the
  // store's own writers would accept.
  exec(*s_,
       "INSERT INTO items (id, type, content_ref, created_at, updated_at, device_id) VALUES "
       "('evil', 'file', '../../../outside.txt', '2024-01-01T00:00:00+00:00', "
       "'2024-01-01T00:00:00+00:00', 'dev')");
  // Deletion still succeeds, because a refusal would keep such a row in the table for good; only
  // the file step is skipped.
  ASSERT_TRUE(delete_item(*s_, "evil"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(item_exists(*s_->db, "evil"), false);
}

TEST_F(ItemWritesTest, ARelayFileKeepsTheRelayIdentityAndIsNamedByItsOwnDigest) {
  const std::string bytes = "\x89PNG relay bytes";
  RelayItemPayload p = relay_file("relay-1", bytes);
  p.sha256 = util::sha256_hex(bytes);
  // An upper-case digest must match the computed lower-case one. The cast to unsigned char is
  // needed because toupper is undefined for negative values other than EOF.
  for (char& c : *p.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto view = store_relay_item(*s_, p);
  ASSERT_TRUE(view) << view.error().text();

  const std::string digest = util::sha256_hex(bytes);
  // The name uses the digest computed from the bytes, in lower case, while the extension keeps the
  // letter case of the sent name.
  EXPECT_EQ(view->storage_path, "blobs/" + digest + ".JPG");
  EXPECT_EQ(view->content_ref, (s_->root / "blobs" / (digest + ".JPG")).string());
  EXPECT_EQ(read_text(s_->blobs_dir / (digest + ".JPG")), bytes);
  EXPECT_EQ(names_in(s_->blobs_dir), std::vector<std::string>{digest + ".JPG"})
      << "no temporary left";
  EXPECT_EQ(view->id, "relay-1");
  EXPECT_EQ(view->device_id, "peer-device");
  EXPECT_EQ(view->updated_at, p.updated_at);
  // The payload sets a single time, which serves for both columns with its fraction of a second
  // intact.
  EXPECT_EQ(view->created_at, p.updated_at);
  EXPECT_EQ(view->sha256, p.sha256) << "the row keeps the relay's text, letter case and all";
  EXPECT_FALSE(view->text_preview);
  ASSERT_TRUE(view->source_context && view->trust_context);
  EXPECT_EQ(view->source_context->source_kind, model::SourceKind::Relay);
  EXPECT_EQ(view->trust_context->provenance, model::TrustProvenance::PairedDevice);
  EXPECT_EQ(log_size(), 1u);
}

TEST_F(ItemWritesTest, RelayFileNamesAndSizesFollowTheirRules) {
  // The suffix is the extension of the last path component only: "x.tar.gz" gives ".gz" and
  // "dir/inner.txt" gives ".txt", but a name ending in ".." gives none, and neither does an
  // extension with a control character. A size of -1 or no size at all turns off the size check,
  // as the bytes sent are five long.
  struct Case {
    std::optional<std::string> name;
    std::optional<int64_t> size_bytes;
    std::string suffix;
  } cases[] = {
      {"photo", 5, ""},
      {std::nullopt, 5, ""},
      {"shot.png", -1, ".png"},
      {"x.tar.gz", std::nullopt, ".gz"},
      {"../../etc/evil.sh/..", 5, ""},
      {"dir/inner.txt", 5, ".txt"},
      {"x.p\x1bg", 5, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // "byte0" to "byte6" are five bytes each, which fits the stated sizes, and they differ so that
    // each case gets a blob of its own.
    const std::string bytes = "byte" + std::to_string(n);
    RelayItemPayload p = relay_file("r-" + std::to_string(n++), bytes);
    p.name = c.name;
    p.size_bytes = c.size_bytes;
    auto view = store_relay_item(*s_, p);
    ASSERT_TRUE(view) << c.name.value_or("(none)") << ": " << view.error().text();
    EXPECT_EQ(view->storage_path, "blobs/" + util::sha256_hex(bytes) + c.suffix)
        << c.name.value_or("(none)");
  }
  EXPECT_EQ(names_in(s_->blobs_dir).size(), std::size(cases));
}

TEST_F(ItemWritesTest, AnExistingBlobIsReusedWithoutWriting) {
  const std::string bytes = "already here";
  // The file is put by hand under the very name the store will derive from the bytes and the
  // extension.
  const fs::path blob = s_->blobs_dir / (util::sha256_hex(bytes) + ".JPG");
  write_text(blob, bytes);
  struct stat before {};
  ASSERT_EQ(::stat(blob.c_str(), &before), 0);
  auto view = store_relay_item(*s_, relay_file("r", bytes));
  ASSERT_TRUE(view);
  struct stat after {};
  ASSERT_EQ(::stat(blob.c_str(), &after), 0);
  // The same inode rules out a new file renamed over the old one; the unchanged time speaks
  // against a rewrite in place.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(s_->root / *view->storage_path, blob);
}

TEST_F(ItemWritesTest, BadRelayBytesFailBeforeAnythingIsWritten) {
  const std::string bytes = "twelve bytes";
  struct Case {
    const char* what;
    // Each change starts from a valid payload and spoils one thing, so the error has one cause.
    // For example, the bytes are twelve long and a stated size of 13 is refused.
    std::function<void(RelayItemPayload&)> change;
    std::string error;
  } cases[] = {
      {"no bytes", [](RelayItemPayload& p) { p.bytes_b64.reset(); },
       "Relay item r is missing file bytes"},
      {"white space in Base64", [](RelayItemPayload& p) { p.bytes_b64 = "dHdl bHZlIGJ5dGVz"; },
       "Invalid relay payload encoding for item r"},
      {"missing padding", [](RelayItemPayload& p) { p.bytes_b64 = "dHdlbHZlIGJ5dGVzIQ"; },
       "Invalid relay payload encoding for item r"},
      {"URL-safe alphabet", [](RelayItemPayload& p) { p.bytes_b64 = "-_-_"; },
       "Invalid relay payload encoding for item r"},
      {"size off by one", [](RelayItemPayload& p) { p.size_bytes = 13; },
       "Relay payload size mismatch for item r"},
      {"digest of other bytes", [](RelayItemPayload& p) { p.sha256 = util::sha256_hex("other"); },
       "Relay payload digest mismatch for item r"},
  };
  for (const auto& c : cases) {
    RelayItemPayload p = relay_file("r", bytes);
    // Images go through the same checks as files.
    p.type = model::ItemType::Image;
    c.change(p);
    auto view = store_relay_item(*s_, p);
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error().kind(), StorageError::Kind::Message) << c.what;
    EXPECT_EQ(view.error().text(), c.error) << c.what;
  }
  // One look after the loop covers all cases, since they share the id and the store: a blob, row
  // or log entry left by one of them would show here.
  EXPECT_TRUE(names_in(s_->blobs_dir).empty());
  EXPECT_EQ(item_exists(*s_->db, "r"), false);
  EXPECT_EQ(log_size(), 0u);
}

TEST_F(ItemWritesTest, ARelayTextBecomesANoteAndIgnoresBytes) {
  RelayItemPayload p = relay_text("t-1", std::nullopt);
  // For a text item the bytes are not decoded, so this value, which is not valid Base64, causes no
  // error.
  p.bytes_b64 = "not base64 at all";
  p.intent_state = model::IntentState::Resumed;
  auto empty = store_relay_item(*s_, p);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(empty->text_content, "");
  // An empty note has text but no preview, so a reader must not take a missing preview for missing
  // text.
  EXPECT_FALSE(empty->text_preview);
  EXPECT_EQ(empty->intent_state, model::IntentState::Resumed) << "the relay's intent is kept";
  EXPECT_TRUE(names_in(s_->blobs_dir).empty());

  p.id = "t-2";
  p.text_content = std::string(520, 'x');
  auto full = store_relay_item(*s_, p);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->text_content, p.text_content);
  // Of 520 characters the preview keeps the first 512, while the file and the view keep them all.
  EXPECT_EQ(full->text_preview, std::string(512, 'x'));
  EXPECT_EQ(read_text(s_->root / full->content_ref), *p.text_content);
  EXPECT_EQ(log_size(), 2u);
}

// A sync-log entry that cannot be written (a full disk, stood in for by a trigger that refuses
// it) takes its row with it, and the file placed for the row goes too; a file that was there
// before stays, and so does the row of a deletion whose entry failed.
TEST_F(ItemWritesTest, ARowWhoseLogEntryFailsIsNotKeptNorTheFilePlacedForIt) {
  // Stored before the trigger exists, so this item has its row, its blob and the one log entry
  // counted at the end.
  ASSERT_TRUE(store_relay_item(*s_, relay_file("peer-1", "shared bytes")));
  const fs::path shared_blob = s_->blobs_dir / (util::sha256_hex("shared bytes") + ".JPG");
  ASSERT_TRUE(fs::exists(shared_blob));
  exec(*s_,
       "CREATE TRIGGER full BEFORE INSERT ON sync_log BEGIN "
       "SELECT RAISE(ABORT, 'database or disk is full'); END");
  // The calls return different result types; this drops the value and keeps the error so that one
  // table can hold them all.
  const auto status_of = [](auto result) -> Status {
    if (!result) return std::unexpected(std::move(result).error());
    return {};
  };
  struct Case {
    const char* name;
    std::function<Status()> write;
  } cases[] = {
      {"a note", [&] { return status_of(save_text_note(*s_, "never kept")); }},
      {"a relay note", [&] { return status_of(store_relay_item(*s_, relay_text("peer-2", "x"))); }},
      {"a relay file with new bytes",
       [&] { return status_of(store_relay_item(*s_, relay_file("peer-3", "new bytes"))); }},
      {"a relay file with bytes another item holds",
       [&] { return status_of(store_relay_item(*s_, relay_file("peer-4", "shared bytes"))); }},
      {"a deletion", [&] { return status_of(delete_item(*s_, "peer-1")); }},
  };
  for (const auto& c : cases) {
    const Status written = c.write();
    ASSERT_FALSE(written) << c.name;
    // The trigger's text arrives unchanged, which shows that the log entry failed and not an
    // earlier step.
    EXPECT_EQ(written.error().text(), "database or disk is full") << c.name;
  }
  EXPECT_EQ(query(*s_, "SELECT id FROM items"), (Rows{{"peer-1"}}));
  EXPECT_EQ(log_size(), 1u);
  // "peer-4" carries the bytes of "peer-1". Undoing it must not remove the shared blob, whereas
  // the blob of "peer-3" was placed for the failed row and has to go.
  EXPECT_EQ(names_in(s_->blobs_dir), std::vector<std::string>{shared_blob.filename().string()});
  // No note was kept in this store, so the directory may be absent or empty, depending on whether
  // an attempt got as far as making it.
  EXPECT_TRUE(!fs::exists(s_->root / "notes") || fs::is_empty(s_->root / "notes"));
  EXPECT_TRUE(names_in(s_->staging_dir).empty());
}

}  // namespace
}  // namespace ferrylo::storage
