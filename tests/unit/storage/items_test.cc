// The items table: upsert rule, queries, row mapping and its failures.
#include "storage/items.h"

#include <gtest/gtest.h>

#include <regex>

#include "model/capture.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using model::StoredItem;
using Rows = std::vector<std::vector<std::string>>;

// Tests the functions over the items table: writing a row, reading it back, listing, looking up by
// content and counting. The sample builder gives a complete file item whose id and update time
// vary, since those two decide which row is replaced and how rows are ordered. Some tests go
// around the functions with raw SQL to plant column values and see which are tolerated and which
// fail the read. The last test needs no store and checks the form of generated content references.
StoredItem sample_item(std::string id, int64_t updated_second) {
  StoredItem item;
  item.id = std::move(id);
  item.item_type = model::ItemType::File;
  item.content_ref = "blobs/ab12.pdf";
  item.created_at = {1'700'000'000, 0};
  item.updated_at = {updated_second, 0};
  item.device_id = "dev-a";
  item.name = "report.pdf";
  item.mime_type = "application/pdf";
  item.size_bytes = 1234;
  item.sha256 = "ab12";
  return item;
}

class ItemsTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
  }
  Connection& db() { return *s_->db; }

  std::shared_ptr<Storage> s_;
};

TEST_F(ItemsTest, UpsertRoundTripsEveryField) {
  StoredItem item = sample_item("i-1", 1'700'000'100);
  // The value is a whole number of microseconds, which fits the six fraction digits of the stored
  // text and so comes back equal.
  item.updated_at.nanos = 123'456'000;
  item.text_preview = "preview \xE2\x9C\x93";
  item.intent_state = model::IntentState::Pending;
  model::CaptureContext capture;
  capture.source_app = "Browser";
  capture.source_url = "https://example.test/a";
  capture.provenance = model::TrustProvenance::PairedDevice;
  capture.source_kind = model::SourceKind::Relay;
  // Merging fills the three contexts and the suggested actions. The assertions after it make sure
  // that the round trip compares real content and not empty fields.
  model::merge_capture_context(item, capture);
  ASSERT_TRUE(item.source_context && item.semantic_context && item.trust_context);
  ASSERT_FALSE(item.suggested_actions.empty());

  ASSERT_TRUE(upsert_item(db(), item));
  auto back = get_item(db(), "i-1");
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, item);
  EXPECT_EQ(query(*s_, "SELECT type, updated_at, intent_state FROM items"),
            (Rows{{"file", "2023-11-14T22:15:00.123456+00:00", "pending"}}));
  // An id that is not there is a success holding no item, distinct from a database error.
  EXPECT_EQ(*get_item(db(), "missing"), std::nullopt);
}

TEST_F(ItemsTest, AnItemWithoutContextsWritesNullsAndAnEmptyActionList) {
  ASSERT_TRUE(upsert_item(db(), sample_item("i-1", 1'700'000'000)));
  // Absent contexts are SQL NULL, while an empty action list is written as "[]", so a reader finds
  // a JSON array in that column in both cases.
  EXPECT_EQ(query(*s_,
                  "SELECT source_context_json, semantic_context_json, suggested_actions_json, "
                  "trust_context_json, text_preview FROM items"),
            (Rows{{"NULL", "NULL", "[]", "NULL", "NULL"}}));
}

TEST_F(ItemsTest, UpsertReplacesEverythingButANewerStoredUpdatedAt) {
  StoredItem stored = sample_item("i-1", 1'700'000'500);
  ASSERT_TRUE(upsert_item(db(), stored));

  StoredItem older = sample_item("i-1", 1'700'000'400);
  older.created_at = {1'600'000'000, 0};
  older.name = "renamed.pdf";
  // An absent value also replaces a stored one: the size of 1234 is gone after this write.
  older.size_bytes.reset();
  ASSERT_TRUE(upsert_item(db(), older));
  StoredItem expected = older;
  // The later of the two update times wins, here second 500 over 400, while the other fields come
  // from the latest write. The time of an item thus does not run backwards when an old copy
  // arrives.
  expected.updated_at = stored.updated_at;
  EXPECT_EQ(*get_item(db(), "i-1"), expected) << "created_at is not preserved either";

  // With equal times the incoming item replaces the stored one, name included.
  StoredItem equal = sample_item("i-1", 1'700'000'500);
  equal.name = "equal.pdf";
  ASSERT_TRUE(upsert_item(db(), equal));
  EXPECT_EQ(*get_item(db(), "i-1"), equal);

  StoredItem newer = sample_item("i-1", 1'700'000'600);
  ASSERT_TRUE(upsert_item(db(), newer));
  EXPECT_EQ(*get_item(db(), "i-1"), newer);
  EXPECT_EQ(query(*s_, "SELECT count(*) FROM items"), (Rows{{"1"}}));
}

TEST_F(ItemsTest, TheLocalListIsTheNewest500AndExistenceSeesTheWholeTable) {
  // The loop makes 501 rows, each a second newer than the one before, so the limit of 500 drops
  // exactly "i-0".
  for (int i = 0; i <= 500; ++i) {
    ASSERT_TRUE(upsert_item(db(), sample_item("i-" + std::to_string(i), 1'700'000'000 + i)));
  }
  auto items = list_items(db());
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->size(), 500u);
  EXPECT_EQ(items->front().id, "i-500");
  EXPECT_EQ(items->back().id, "i-1");
  EXPECT_EQ(item_exists(db(), "i-0"), true) << "the oldest row is outside the list but stored";
  EXPECT_EQ(item_exists(db(), "i-501"), false);
}

TEST_F(ItemsTest, ContentLookupsTakeTheNewestRowOfTheDevice) {
  // Both "a" and "b" match content and device, and "b" is newer. The still newer "c" and "d" each
  // differ in one of the two, so picking either would show that a condition was ignored.
  StoredItem a = sample_item("a", 1'700'000'001);
  StoredItem b = sample_item("b", 1'700'000'003);
  StoredItem other_device = sample_item("c", 1'700'000'009);
  other_device.device_id = "dev-b";
  StoredItem other_content = sample_item("d", 1'700'000'010);
  other_content.content_ref = "blobs/ff.pdf";
  for (const auto& item : {a, b, other_device, other_content}) ASSERT_TRUE(upsert_item(db(), item));

  auto found = find_item_by_content_ref(db(), "blobs/ab12.pdf", "dev-a");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->id, "b");
  EXPECT_EQ(*find_item_by_content_ref(db(), "blobs/ab12.pdf", "dev-z"), std::nullopt);
  // The count spans devices and so includes "c"; the lookup above it is bound to one device.
  EXPECT_EQ(count_items_with_content_ref(db(), "blobs/ab12.pdf"), 3);
  EXPECT_EQ(count_items_with_content_ref(db(), "blobs/none"), 0);

  ASSERT_TRUE(delete_item_row(db(), "b"));
  EXPECT_EQ(item_exists(db(), "b"), false);
  EXPECT_EQ(count_items_with_content_ref(db(), "blobs/ab12.pdf"), 2);
}

TEST_F(ItemsTest, TypeAndIntentColumnsAreReadLeniently) {
  struct Case {
    // Only the exact lower-case words are recognised. Another letter case, an unknown word or an
    // empty string reads as Text or Captured, so one odd value does not make the row unreadable.
    const char* type;
    const char* intent;
    model::ItemType item_type;
    model::IntentState intent_state;
  } cases[] = {
      {"image", "revoked", model::ItemType::Image, model::IntentState::Revoked},
      {"file", "completed", model::ItemType::File, model::IntentState::Completed},
      {"IMAGE", "Revoked", model::ItemType::Text, model::IntentState::Captured},
      {"video", "archived", model::ItemType::Text, model::IntentState::Captured},
      {"", "", model::ItemType::Text, model::IntentState::Captured},
  };
  for (const auto& c : cases) {
    exec(*s_, "DELETE FROM items");
    exec(*s_, std::string("INSERT INTO items (id, type, content_ref, created_at, updated_at, "
                          "device_id, intent_state) VALUES ('x', '") +
                  c.type +
                  "', 'notes/x.txt', '2024-01-01T00:00:00Z', "
                  "'2024-01-01 00:00:00.5+02:00', 'dev', '" +
                  c.intent + "')");
    auto items = list_items(db());
    ASSERT_TRUE(items) << c.type << ": " << items.error().text();
    ASSERT_EQ(items->size(), 1u);
    EXPECT_EQ(items->front().item_type, c.item_type) << c.type;
    EXPECT_EQ(items->front().intent_state, c.intent_state) << c.intent;
    // Midnight and half a second at +02:00 is 22:00:00.5 UTC on the day before: 1704067200 - 7200
    // = 1704060000, with the half second in the nanoseconds.
    EXPECT_EQ(items->front().updated_at, (util::UtcTime{1704060000, 500'000'000}))
        << "other offsets and separators read, converted to UTC";
  }
}

TEST_F(ItemsTest, OneUnreadableRowFailsTheWholeList) {
  // The index in a message is the column's position in the query, counted from zero. SQLite keeps
  // a value that does not convert to the declared type as it is, so 'many' stays text and 1.5
  // stays real in the size column and the reader has to reject them.
  struct Case {
    const char* column;
    const char* value;
    const char* error;
  } cases[] = {
      {"id", "NULL", "Invalid column type Null at index: 0, name: id"},
      {"created_at", "'yesterday'",
       "Conversion error from type Text at index: 3, input contains invalid characters"},
      {"updated_at", "'2024-01-01T00:00:00'",
       "Conversion error from type Text at index: 4, premature end of input"},
      {"name", "X'00'", "Invalid column type Blob at index: 6, name: name"},
      {"mime_type", "CAST('\xFF' AS TEXT)",
       "Conversion error from type Text at index: 7, invalid UTF-8 text"},
      {"size_bytes", "'many'", "Invalid column type Text at index: 8, name: size_bytes"},
      {"size_bytes", "1.5", "Invalid column type Real at index: 8, name: size_bytes"},
      {"source_context_json", "'null'", "Conversion error from type Text at index: 11, "},
      {"semantic_context_json", "'{'", "Conversion error from type Text at index: 12, "},
      {"suggested_actions_json", "'{}'", "Conversion error from type Text at index: 13, "},
      {"trust_context_json", "'[true, \"nobody\"]'",
       "Conversion error from type Text at index: 15, "},
  };
  for (const auto& c : cases) {
    exec(*s_, "DELETE FROM items");
    // The good row is newer and so sorts before the bad one. The call still returns an error and
    // not the rows read up to that point.
    ASSERT_TRUE(upsert_item(db(), sample_item("good-newer", 1'800'000'000)));
    ASSERT_TRUE(upsert_item(db(), sample_item("bad", 1'700'000'000)));
    exec(*s_, std::string("UPDATE items SET ") + c.column + " = " + c.value + " WHERE id = 'bad'");
    auto items = list_items(db());
    ASSERT_FALSE(items) << c.column << " = " << c.value;
    EXPECT_EQ(items.error().kind(), StorageError::Kind::Db) << c.column;
    // Only the start is compared, because the JSON cases end in details that the table leaves
    // open.
    EXPECT_TRUE(items.error().text().starts_with(c.error))
        << c.column << " = " << c.value << ": " << items.error().text();
  }
}

TEST(NewContentRef, IsUniqueWithinOneMillisecond) {
  const std::string a = new_content_ref("notes", "txt");
  const std::string b = new_content_ref("notes", "txt");
  // Thirteen digits hold a time in milliseconds, followed by a random UUID of version 4. Two calls
  // in a row may share the digits, so the UUID has to keep them apart.
  const std::regex form(
      "notes/[0-9]{13}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}\\.txt");
  EXPECT_TRUE(std::regex_match(a, form)) << a;
  EXPECT_TRUE(std::regex_match(b, form)) << b;
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace ferrylo::storage
