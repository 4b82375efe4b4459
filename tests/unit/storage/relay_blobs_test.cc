// What this device knows the relay sessions hold.
#include "storage/relay_blobs.h"

#include <gtest/gtest.h>

#include "storage/item_writes.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using RelayBlobsTest = testing::StoreTest;

TEST_F(RelayBlobsTest, AHeldBlobIsKnownPerSessionAtItsTimeAndForgottenWithItsItem) {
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
  const auto held = [&](const std::string& session, util::UtcTime at) {
    auto known = relay_blob_held(*s->db, session, "item", at);
    EXPECT_TRUE(known) << known.error().text();
    return known && *known;
  };
  ASSERT_TRUE(record_relay_blob_held(*s->db, one, "item", t2));
  EXPECT_TRUE(held(one, t2));
  EXPECT_FALSE(held(one, t1)) << "another update time is other bytes to the relay";
  EXPECT_FALSE(held(other_token, t2));
  EXPECT_FALSE(held(other_relay, t2));
  // An older upload that ends after a newer one does not hide it.
  ASSERT_TRUE(record_relay_blob_held(*s->db, one, "item", t1));
  EXPECT_TRUE(held(one, t2));

  ASSERT_TRUE(record_relay_blob_held(*s->db, other_token, "item", t2));
  ASSERT_TRUE(delete_item(*s, "item"));  // no row: only what is known goes
  EXPECT_TRUE(held(one, t2)) << "a deletion of an id that is not stored changes nothing";
  exec(*s,
       "INSERT INTO items (id, type, content_ref, created_at, updated_at, device_id) VALUES "
       "('item', 'file', 'blobs/x', '2024-01-01T00:00:00+00:00', '2024-01-01T00:00:00+00:00', "
       "'dev')");
  ASSERT_TRUE(delete_item(*s, "item"));
  EXPECT_FALSE(held(one, t2));
  EXPECT_FALSE(held(other_token, t2));
}

}  // namespace
}  // namespace ferrylo::storage
