// What this device knows the relay sessions hold.
#include "storage/relay_blobs.h"

#include <gtest/gtest.h>

#include "storage/item_writes.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using RelayBlobsTest = testing::StoreTest;

// Known per session, whatever the record's update time (an item's bytes never change under its
// id), with the time the relay last confirmed them; forgotten for one session before an upload
// that may replace them, and in every session with the item.
TEST_F(RelayBlobsTest, AHeldBlobIsKnownPerSessionWithItsConfirmationAndForgottenWithItsItem) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string one = relay_session_key("HX-1", "https://relay.example");
  const std::string other_token = relay_session_key("HX-2", "https://relay.example");
  const std::string other_relay = relay_session_key("HX-1", "http://127.0.0.1:1");
  EXPECT_NE(one, other_token);
  EXPECT_NE(one, other_relay);
  EXPECT_EQ(one.find("HX-1"), std::string::npos) << "no token in the table";

  const util::UtcTime t1{1'700'000'000, 0};
  const util::UtcTime t2{1'700'000'001, 500'000'000};
  const auto verified = [&](const std::string& session) -> std::optional<util::UtcTime> {
    auto known = relay_blob_verified_at(*s->db, session, "item");
    EXPECT_TRUE(known) << known.error().text();
    return known ? *known : std::nullopt;
  };
  ASSERT_TRUE(record_relay_blob_held(*s->db, one, "item", t1, t2));
  EXPECT_EQ(verified(one), t2);
  EXPECT_EQ(verified(other_token), std::nullopt);
  EXPECT_EQ(verified(other_relay), std::nullopt);
  // A later confirmation, for a later record of the item, replaces it.
  const util::UtcTime t3{1'700'000'100, 0};
  ASSERT_TRUE(record_relay_blob_held(*s->db, one, "item", t2, t3));
  EXPECT_EQ(verified(one), t3);

  ASSERT_TRUE(record_relay_blob_held(*s->db, other_token, "item", t2, t2));
  ASSERT_TRUE(forget_relay_blob(*s->db, one, "item"));
  EXPECT_EQ(verified(one), std::nullopt);
  EXPECT_EQ(verified(other_token), t2) << "other sessions keep theirs";

  ASSERT_TRUE(record_relay_blob_held(*s->db, one, "item", t2, t3));
  ASSERT_TRUE(delete_item(*s, "item"));  // no row: only what is known goes
  EXPECT_EQ(verified(one), t3) << "a deletion of an id that is not stored changes nothing";
  exec(*s,
       "INSERT INTO items (id, type, content_ref, created_at, updated_at, device_id) VALUES "
       "('item', 'file', 'blobs/x', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', "
       "'dev')");
  ASSERT_TRUE(delete_item(*s, "item"));
  EXPECT_EQ(verified(one), std::nullopt);
  EXPECT_EQ(verified(other_token), std::nullopt);
}

// An upload begun is marked for its record alone, until that upload is seen whole or the item
// is deleted; what is known names the record it was confirmed for.
TEST_F(RelayBlobsTest, AnUploadBegunIsMarkedForItsRecordUntilThatRecordIsConfirmed) {
  auto s = open();
  ASSERT_TRUE(s);
  exec(*s,
       "INSERT INTO items (id, type, content_ref, created_at, updated_at, device_id) VALUES "
       "('item', 'file', 'blobs/x', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', "
       "'dev')");
  const util::UtcTime t1{1'700'000'000, 0};
  const util::UtcTime t2{1'700'000'001, 0};
  const auto begun = [&](util::UtcTime at) { return *relay_upload_begun(*s->db, "s", "item", at); };
  ASSERT_TRUE(record_relay_upload_begun(*s->db, "s", "item", t2));
  EXPECT_TRUE(begun(t2));
  EXPECT_FALSE(begun(t1));
  ASSERT_TRUE(record_relay_upload_done(*s->db, "s", "item", t1));
  EXPECT_TRUE(begun(t2)) << "another record's upload leaves the mark";
  ASSERT_TRUE(record_relay_blob_held(*s->db, "s", "item", t1, t2));
  EXPECT_EQ(relay_blob_known(*s->db, "s", "item")->value().updated_at, t1);
  ASSERT_TRUE(record_relay_upload_done(*s->db, "s", "item", t2));
  EXPECT_FALSE(begun(t2));
  ASSERT_TRUE(record_relay_upload_begun(*s->db, "s", "item", t2));
  ASSERT_TRUE(delete_item(*s, "item"));
  EXPECT_FALSE(begun(t2));
}

// The table of an older version, without confirmation times, gains them when the store opens,
// and keeps its rows: a blob recorded then is still known, as confirmed long ago, so that the
// next push asks the relay about it.
TEST_F(RelayBlobsTest, AnOlderVersionsTableKeepsItsRowsAsConfirmedLongAgo) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    exec(*s,
         "DROP INDEX idx_relay_blobs_confirmed; DROP TABLE relay_blobs; DROP TABLE device_clock; "
         "CREATE TABLE relay_blobs (session TEXT NOT NULL, item_id TEXT NOT NULL, updated_at TEXT "
         "NOT NULL, PRIMARY KEY (item_id, session)) WITHOUT ROWID; "
         "INSERT INTO relay_blobs VALUES ('session', 'old', '2024-01-01T00:00:00+00:00')");
  }
  auto s = open();
  ASSERT_TRUE(s);
  auto known = relay_blob_verified_at(*s->db, "session", "old");
  ASSERT_TRUE(known) << known.error().text();
  EXPECT_EQ(*known, util::UtcTime{});
  const util::UtcTime now{1'800'000'000, 0};
  ASSERT_TRUE(confirm_relay_blob(*s->db, "session", "old", now));
  EXPECT_EQ(*relay_blob_verified_at(*s->db, "session", "old"), now);
}

}  // namespace
}  // namespace ferrylo::storage
