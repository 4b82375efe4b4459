// The sync log: appending, its device id rule, the two list queries and the item JSON payload.
#include "storage/sync_log.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "model/json_forms.h"
#include "storage/items.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using util::JsonValue;
using Rows = std::vector<std::vector<std::string>>;

class SyncLogTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    // Must come first: open() finds its folder through the environment that the base SetUp sets.
    StoreTest::SetUp();
    s_ = open();
    ASSERT_TRUE(s_);
  }
  // Drains a fresh cursor. An error records a failure and returns what was read so far, so a
  // comparison with the expected list fails as well.
  std::vector<DeleteTombstone> read_tombstones() {
    std::vector<DeleteTombstone> read;
    DeleteTombstoneCursor cursor(*s_->db);
    for (;;) {
      auto next = cursor.next();
      EXPECT_TRUE(next) << next.error().text();
      // The outer value says whether the read worked, the inner one whether a tombstone was left;
      // an empty inner value is the normal end.
      if (!next || !*next) return read;
      read.push_back(std::move(**next));
    }
  }
  std::shared_ptr<Storage> s_;
};

// Only an object whose "device_id" is a string names the device. A number, a null, a missing
// member, an array or a bare value is still logged, under "unknown", with its payload unchanged.
TEST_F(SyncLogTest, TheDeviceIdComesFromAStringPayloadMemberOnly) {
  struct Case {
    const char* payload;
    const char* device_id;
  } cases[] = {
      {R"({"device_id":"dev-a","item_id":"x"})", "dev-a"},
      {R"({"device_id":42})", "unknown"},
      {R"({"device_id":null})", "unknown"},
      {R"({"item_id":"x"})", "unknown"},
      {R"(["device_id","dev-a"])", "unknown"},
      {R"("dev-a")", "unknown"},
      {"null", "unknown"},
  };
  for (const auto& c : cases) {
    // Emptying the log first makes the single entry found below the one this case appended.
    exec(*s_, "DELETE FROM sync_log");
    // Appends go through log_db and lists read through db, so the row must be visible across the
    // two.
    ASSERT_TRUE(append_sync_log(*s_->log_db, "upsert", "x", JsonValue::parse(c.payload)))
        << c.payload;
    auto entries = list_recent_sync_log(*s_->db, 24);
    ASSERT_TRUE(entries && entries->size() == 1) << c.payload;
    EXPECT_EQ(entries->front().device_id, c.device_id) << c.payload;
    EXPECT_EQ(entries->front().payload, JsonValue::parse(c.payload)) << c.payload;
  }
}

TEST_F(SyncLogTest, ListsComeNewestFirstAndTheDeleteLogHasNoLimit) {
  for (int i = 0; i < 10; ++i) {
    // Items 0, 3, 6 and 9 become deletions and the other six upserts.
    const bool del = i % 3 == 0;
    ASSERT_TRUE(append_sync_log(*s_->log_db, del ? SYNC_OP_DELETE : SYNC_OP_UPSERT,
                                "item-" + std::to_string(i), JsonValue::object()));
  }
  // Stamps a strictly increasing time so the order does not hang on the clock's resolution.
  exec(*s_,
       "UPDATE sync_log SET updated_at = '2024-01-01T00:00:0' || substr(item_id, 6) || '+00:00'");

  auto recent = list_recent_sync_log(*s_->db, 24);
  ASSERT_TRUE(recent) << recent.error().text();
  // The limit of 24 is above the ten rows, so nothing is cut off; the limit of 3 further down
  // shows the cut.
  ASSERT_EQ(recent->size(), 10u);
  EXPECT_EQ(recent->front().item_id, "item-9");
  EXPECT_EQ(recent->back().item_id, "item-0");
  // The statement above uses the digit after "item-" as the seconds, so item-9 gets 00:00:09,
  // which is 1704067200 + 9. One digit is all that fits there, so the loop cannot go past ten
  // items without changing the stamp.
  EXPECT_EQ(recent->front().updated_at, (util::UtcTime{1704067209, 0}));
  EXPECT_EQ(list_recent_sync_log(*s_->db, 3)->size(), 3u);

  auto deletes = list_delete_log(*s_->db);
  ASSERT_TRUE(deletes);
  std::vector<std::string> ids;
  for (const auto& e : *deletes) {
    EXPECT_EQ(e.op, "delete");
    ids.push_back(e.item_id);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"item-9", "item-6", "item-3", "item-0"}));

  // Tombstones carry the same entries without their payloads, which are never parsed.
  std::vector<DeleteTombstone> expected;
  // Built before the payload is spoiled, because list_delete_log fails as a whole once one row
  // does not parse.
  for (const auto& e : *deletes) expected.push_back({e.item_id, e.device_id, e.updated_at});
  exec(*s_, "UPDATE sync_log SET payload = 'not json' WHERE item_id = 'item-3'");
  EXPECT_FALSE(list_delete_log(*s_->db));
  EXPECT_EQ(read_tombstones(), expected);
}

TEST_F(SyncLogTest, TombstonesComePageByPageOffTheIndexOfDeletions) {
  // Three pages and a bit, with runs of one time stamp across the page ends, among upserts.
  const int64_t deletes = 3 * DeleteTombstoneCursor::PAGE_ROWS + 5;
  // Numbers twice as many rows as deletions wanted: odd ones are deletions, even ones upserts.
  // Integer division by 7 gives neighbouring rows one stamp, for example rows 7 to 13 all get
  // second 1, of which 7, 9, 11 and 13 are deletions.
  exec(*s_,
       fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                   "INSERT INTO sync_log (id, device_id, item_id, op, updated_at, payload) "
                   "SELECT 'log-' || i, 'dev', 'item-' || i, CASE WHEN i % 2 THEN 'delete' ELSE "
                   "'upsert' END, strftime('%Y-%m-%dT%H:%M:%S+00:00', '2024-01-01', "
                   "printf('+%d seconds', i / 7)), '{{}}' FROM n",
                   2 * deletes));
  // Equal time stamps keep the order they were logged in.
  std::vector<std::string> expected;
  for (const auto& row : query(*s_,
                               "SELECT item_id FROM sync_log WHERE op = 'delete' "
                               "ORDER BY updated_at DESC, rowid ASC")) {
    expected.push_back(row[0]);
  }
  ASSERT_EQ(expected.size(), static_cast<size_t>(deletes));
  std::vector<std::string> read;
  for (const auto& t : read_tombstones()) read.push_back(t.item_id);
  // Comparing the whole sequence catches a row skipped or repeated where one page ends inside a
  // run of equal stamps.
  EXPECT_EQ(read, expected);

  // Read straight off the partial index, so neither the upserts nor a sort cost anything.
  const auto plan = query(*s_,
                          "EXPLAIN QUERY PLAN SELECT rowid, item_id, device_id, updated_at FROM "
                          "sync_log WHERE op = 'delete' AND updated_at <= 'x' AND NOT (updated_at "
                          "= 'x' AND rowid <= 5) ORDER BY updated_at DESC, rowid ASC LIMIT 256");
  std::string details;
  // The last column of EXPLAIN QUERY PLAN holds the readable step. The plan is of the SQL spelled
  // out above, whose NOT term resumes inside a run: after stamp 'x' and rowid 5, rowid 6 with
  // stamp 'x' still qualifies.
  for (const auto& row : plan) details += row.back() + "\n";
  EXPECT_NE(details.find("idx_sync_log_deletes"), std::string::npos) << details;
  // SQLite reports a separate sort as a temporary B-tree, so its absence means the index already
  // supplies the order.
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

// What a pull asks of each new record: when this device last deleted its id, found by one probe
// of the index of deleted items, however long the log.
TEST_F(SyncLogTest, TheLatestDeletionOfAnIdIsOneProbeOfItsIndex) {
  // The answer for x is row 2. Row 1 is an older deletion, row 3 is later but an upsert, and row 4
  // is later still but belongs to y.
  exec(*s_,
       "INSERT INTO sync_log (id, device_id, item_id, op, updated_at, payload) VALUES "
       "('1', 'dev', 'x', 'delete', '2024-01-01T00:00:00+00:00', '{}'), "
       "('2', 'dev', 'x', 'delete', '2024-03-01T00:00:00.5+00:00', '{}'), "
       "('3', 'dev', 'x', 'upsert', '2024-05-01T00:00:00+00:00', '{}'), "
       "('4', 'dev', 'y', 'delete', '2024-06-01T00:00:00+00:00', '{}')");
  auto x = latest_deletion(*s_->db, "x");
  ASSERT_TRUE(x) << x.error().text();
  EXPECT_EQ(*x, util::parse_rfc3339("2024-03-01T00:00:00.5Z").value());
  auto never = latest_deletion(*s_->db, "z");
  // An id that was never deleted is a success holding no time, not an error.
  ASSERT_TRUE(never);
  EXPECT_FALSE(*never);

  const auto plan = query(*s_,
                          "EXPLAIN QUERY PLAN SELECT updated_at FROM sync_log WHERE op = 'delete' "
                          "AND item_id = 'x' ORDER BY updated_at DESC LIMIT 1");
  std::string details;
  for (const auto& row : plan) details += row.back() + "\n";
  // The "(item_id=?)" part shows a seek to one id; a scan of the same index would not print it.
  EXPECT_NE(details.find("idx_sync_log_deleted_items (item_id=?)"), std::string::npos) << details;
  EXPECT_EQ(details.find("TEMP B-TREE"), std::string::npos) << details;
}

TEST_F(SyncLogTest, AnUpsertPayloadIsTheItemJsonValueWithSortedKeys) {
  model::StoredItem item;
  item.id = "i-1";
  item.item_type = model::ItemType::Image;
  item.content_ref = "blobs/ab.png";
  item.created_at = {1704067200, 0};
  // Five million nanoseconds, which the payload below prints as ".005Z"; created_at has no
  // fraction and prints none.
  item.updated_at = {1704067200, 5'000'000};
  item.device_id = "dev-a";
  ASSERT_TRUE(
      append_sync_log(*s_->log_db, SYNC_OP_UPSERT, item.id, model::item_to_json_value(item)));

  const auto rows = query(*s_, "SELECT device_id, item_id, op, payload, updated_at FROM sync_log");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "dev-a");
  EXPECT_EQ(rows[0][1], "i-1");
  EXPECT_EQ(rows[0][2], "upsert");
  // Unset fields are written as null and the empty action list as [], so every key is present
  // whatever the item holds. A new field in the item's JSON has to be added here in its
  // alphabetical place.
  EXPECT_EQ(
      rows[0][3],
      R"({"content_ref":"blobs/ab.png","created_at":"2024-01-01T00:00:00Z","device_id":"dev-a",)"
      R"("id":"i-1","intent_state":"captured","item_type":"image","mime_type":null,"name":null,)"
      R"("semantic_context":null,"sha256":null,"size_bytes":null,"source_context":null,)"
      R"("suggested_actions":[],"text_preview":null,"trust_context":null,)"
      R"("updated_at":"2024-01-01T00:00:00.005Z"})");
  // The log's own stamp ends in "+00:00", unlike the "Z" of the times inside the payload.
  EXPECT_TRUE(rows[0][4].ends_with("+00:00")) << rows[0][4];
}

TEST_F(SyncLogTest, AnUnreadableRowFailsTheList) {
  ASSERT_TRUE(append_sync_log(*s_->log_db, SYNC_OP_UPSERT, "x", JsonValue::object()));
  // Cumulative: the payload is read before the other columns, then indexes 0 to 4.
  struct Case {
    const char* update;
    // Only the start of the message is compared, so detail after it may vary.
    const char* error;
  } cases[] = {
      {"updated_at = 'soon'", "Conversion error from type Text at index: 4, "},
      {"payload = '{\"a\":'", "Conversion error from type Text at index: 5, "},
      {"payload = 'null', op = X'01'", "Invalid column type Blob at index: 3, name: op"},
  };
  for (const auto& c : cases) {
    // Earlier damage stays in the row. In the second case updated_at is still 'soon', yet index 5
    // is reported, so the payload is read first. In the third, 'null' parses, and the blob in op
    // at index 3 fails before updated_at at index 4 is reached.
    exec(*s_, std::string("UPDATE sync_log SET ") + c.update);
    auto entries = list_recent_sync_log(*s_->db, 24);
    ASSERT_FALSE(entries) << c.update;
    EXPECT_TRUE(entries.error().text().starts_with(c.error)) << entries.error().text();
  }
}

}  // namespace
}  // namespace ferrylo::storage
