// The times this device stamps its changes with.
#include "storage/device_clock.h"

#include <gtest/gtest.h>

#include "storage/item_writes.h"
#include "storage/pairing.h"
#include "store_fixture.h"

namespace ferrylo::storage {
namespace {

using DeviceClockTest = testing::StoreTest;

util::UtcTime seconds_from_now(int64_t s) {
  return {util::utc_now().seconds + s, 0};
}

// A stamp is after every stamp before it and every time seen within a day ahead, never before
// what it must follow, and the planned time where nothing later came between.
TEST_F(DeviceClockTest, AStampFollowsEverythingSeenAndThePlanWhereNothingCameBetween) {
  auto s = open();
  ASSERT_TRUE(s);
  Connection& db = *s->db;
  const util::UtcTime before = util::utc_now();
  auto first = stamp_change(db);
  ASSERT_TRUE(first);
  EXPECT_GE(*first, before);
  EXPECT_LE(*first, util::utc_now());

  // The clock alone may give the same time twice, or an earlier one after a time seen ahead.
  const util::UtcTime seen = seconds_from_now(3600);
  ASSERT_TRUE(observe_time(db, seen));
  auto after_seen = stamp_change(db);
  ASSERT_TRUE(after_seen);
  EXPECT_EQ(*after_seen, add_nanos(seen, 1000));
  auto next = stamp_change(db);
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, add_nanos(seen, 2000));
  auto planned_before = next_stamp(db);
  ASSERT_TRUE(planned_before);
  EXPECT_EQ(*planned_before, add_nanos(seen, 3000)) << "next_stamp records nothing";

  // A deletion is stamped no earlier than the row it removes.
  const util::UtcTime row = seconds_from_now(7200);
  auto deletion = stamp_change(db, row);
  ASSERT_TRUE(deletion);
  EXPECT_EQ(*deletion, row);

  // The changes of one plan share its time, until something later is seen.
  const util::UtcTime plan = seconds_from_now(7300);
  auto one = stamp_change(db, std::nullopt, plan);
  auto two = stamp_change(db, std::nullopt, plan);
  ASSERT_TRUE(one && two);
  EXPECT_EQ(*one, plan);
  EXPECT_EQ(*two, plan);
  ASSERT_TRUE(observe_time(db, add_nanos(plan, 5)));
  auto three = stamp_change(db, std::nullopt, plan);
  ASSERT_TRUE(three);
  EXPECT_EQ(*three, add_nanos(plan, 1005));
}

// A time more than a day ahead (a peer whose clock is years off) is not followed.
TEST_F(DeviceClockTest, ATimeFarAheadIsNotFollowed) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(observe_time(*s->db, seconds_from_now(25 * 3600)));
  auto stamp = stamp_change(*s->db);
  ASSERT_TRUE(stamp);
  EXPECT_LE(*stamp, util::utc_now());
}

// The relay's clock is followed where it differs from the local one by more than its Date can
// tell, and is kept in the store for the next command.
TEST_F(DeviceClockTest, TheRelaysClockIsFollowedWhereItDiffersAndKept) {
  const struct Case {
    int64_t relay_ahead_ms;
    int64_t followed_ms;
  } cases[] = {{500, 0}, {3 * 3600 * 1000, 3 * 3600 * 1000}, {-90'000, -90'000}, {0, 0}};
  for (const auto& c : cases) {
    {
      auto s = open();
      ASSERT_TRUE(s);
      // A Date names the whole second.
      const util::UtcTime received = util::utc_now();
      const util::UtcTime date{add_nanos(received, c.relay_ahead_ms * 1'000'000).seconds, 0};
      ASSERT_TRUE(observe_relay_clock(*s->db, date, received));
    }
    auto reopened = open();
    ASSERT_TRUE(reopened);
    const util::UtcTime local = util::utc_now();
    auto now = device_now(*reopened->db);
    ASSERT_TRUE(now);
    const int64_t followed = now->unix_millis() - local.unix_millis();
    EXPECT_NEAR(static_cast<double>(followed), static_cast<double>(c.followed_ms), 1100.0)
        << c.relay_ahead_ms;
  }
}

// Stamps made by a clock that was off, before the relay's was learned (a send before pairing),
// do not carry the later ones with them; a time seen from others still does, and a version of
// this device's own that comes back from the relay is no time seen.
TEST_F(DeviceClockTest, StampsMadeByAClockFoundOffLaterDoNotCarryTheNextOnes) {
  auto s = open();
  ASSERT_TRUE(s);
  Connection& db = *s->db;
  auto note = save_text_note(*s, "made before pairing");
  ASSERT_TRUE(note);
  const util::UtcTime early = note->updated_at;
  auto pairing = load_or_create_pairing(db);
  ASSERT_TRUE(pairing);

  // The relay's clock is 90 s behind this one: the next stamp follows it.
  const util::UtcTime received = util::utc_now();
  ASSERT_TRUE(observe_relay_clock(db, {add_nanos(received, -90'000'000'000).seconds, 0}, received));
  auto next = stamp_change(db);
  ASSERT_TRUE(next);
  EXPECT_LT(next->unix_millis(), early.unix_millis() - 80'000);

  // The note coming back from the relay is this device's own, at its time or before; a later
  // version of it, or one of another device, is not.
  const struct Case {
    std::string device;
    util::UtcTime at;
    bool deleted;
    bool own;
  } cases[] = {{pairing->device_id, early, false, true},
               {pairing->device_id, add_nanos(early, -5), false, true},
               {pairing->device_id, add_nanos(early, 5), false, false},
               {pairing->device_id, early, true, false},
               {"another device", early, false, false}};
  for (const Case& c : cases) {
    auto own = is_own_version(db, pairing->device_id, c.device, note->id, c.at, c.deleted);
    ASSERT_TRUE(own);
    EXPECT_EQ(*own, c.own) << c.device << " " << c.deleted;
  }
  auto removed = delete_item(*s, note->id);
  ASSERT_TRUE(removed && *removed);
  auto tombstone =
      is_own_version(db, pairing->device_id, pairing->device_id, note->id, early, true);
  ASSERT_TRUE(tombstone);
  EXPECT_TRUE(*tombstone) << "its deletion, logged after the note, comes back";

  // A time seen from another device is still followed.
  ASSERT_TRUE(observe_time(db, early));
  auto after_seen = stamp_change(db);
  ASSERT_TRUE(after_seen);
  EXPECT_GT(*after_seen, early);
}

}  // namespace
}  // namespace ferrylo::storage
