/*
 * Checks how refresh fills the app from the local store and the relay: snapshot, recent activity,
 * selections, note text and status line. The relay is optional, so without it the snapshot merely
 * has no remote part, while a database error makes refresh fail and leaves the app as it was.
 * Tests arrange the fixture's store and context first, then call refresh and read the app.
 */
#include "tui/refresh.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dashboard_store_fixture.h"

namespace ferrylo::tui {
namespace {

namespace fs = std::filesystem;
using store_testing::DashboardTest;

class RefreshTest : public DashboardTest {
 protected:
  // A sync-log row stamped 2025-01-02 03:04:{second}Z.
  void log_entry(int second) {
    // The one number makes the id, the item id and the seconds, padded to two digits: 5 gives
    // log-5 at 03:04:05. Keep it within 0 to 59 so that the stamp is a valid time. The doubled
    // braces come out as an empty JSON object.
    exec(*store, fmt::format("INSERT INTO sync_log VALUES ('log-{0}', 'dev', 'item-{0}', 'upsert', "
                             "'2025-01-02T03:04:{0:02}+00:00', '{{}}')",
                             second));
  }
};

TEST_F(RefreshTest, LoadsTheSnapshotAndReports) {
  pair_phone();
  add_note("first");
  add_note("second");
  TuiApp app;
  app.status_message = "before";
  ASSERT_TRUE(refresh(app, context));

  ASSERT_TRUE(app.snapshot);
  EXPECT_EQ(app.snapshot->status.items.size(), 2u);
  EXPECT_EQ(app.snapshot->status.pairing, pairing);
  ASSERT_TRUE(app.snapshot->status.remote);
  EXPECT_EQ(app.snapshot->status.remote->devices.size(), 2u);
  EXPECT_EQ(app.snapshot->recent_activity.size(), 2u);
  ASSERT_TRUE(app.last_refresh);
  // The margin of five seconds leaves room for a slow machine.
  EXPECT_LE(util::utc_now().seconds - app.last_refresh->utc.seconds, 5);
  EXPECT_EQ(app.status_message, "Live session refreshed.");
  EXPECT_EQ(app.status_tone, StatusTone::Success);
}

TEST_F(RefreshTest, AnUnreachableRelayOnlyLeavesTheRemoteOut) {
  context.api_base = relay::testing::closed_port_url();
  add_note("local");
  TuiApp app;
  ASSERT_TRUE(refresh(app, context));
  ASSERT_TRUE(app.snapshot);
  EXPECT_FALSE(app.snapshot->status.remote);
  EXPECT_EQ(app.snapshot->status.items.size(), 1u);
  EXPECT_EQ(app.status_message, "Live session refreshed.");
}

TEST_F(RefreshTest, RecentActivityIsTheNewestTwentyFour) {
  // Inserted out of time order, so the expected 5, 3, 1 can only come from sorting by the stamp.
  for (int second : {5, 1, 3}) log_entry(second);
  TuiApp app;
  ASSERT_TRUE(refresh(app, context));
  std::vector<std::string> ids;
  for (const auto& e : app.snapshot->recent_activity) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"log-5", "log-3", "log-1"}));

  // Thirty more rows make 33. The newest 24 run from 39 down to 16, so 10 to 15 and the first
  // three fall out.
  for (int second = 10; second < 40; ++second) log_entry(second);
  ASSERT_TRUE(refresh(app, context));
  const auto& activity = app.snapshot->recent_activity;
  ASSERT_EQ(activity.size(), 24u);
  EXPECT_EQ(activity.front().id, "log-39");
  EXPECT_EQ(activity.back().id, "log-16");
}

TEST_F(RefreshTest, ClampsBothSelections) {
  pair_phone();
  for (int i = 0; i < 3; ++i) add_note("note " + std::to_string(i));
  TuiApp app;
  // Both selections lie past their lists; each comes back to its last row, 2 of three notes and 1
  // of two devices.
  app.selected_item = 7;
  app.selected_device = 7;
  ASSERT_TRUE(refresh(app, context));
  EXPECT_EQ(app.selected_item, 2u);
  EXPECT_EQ(app.selected_device, 1u);  // this device and the phone

  // With no relay there is no device list, and with the items deleted no item list either, so both
  // selections fall to 0.
  context.api_base = relay::testing::closed_port_url();
  exec(*store, "DELETE FROM items");
  ASSERT_TRUE(refresh(app, context));
  EXPECT_EQ(app.selected_item, 0u);
  EXPECT_EQ(app.selected_device, 0u);
}

TEST_F(RefreshTest, APreviewFailureIsReplacedByTheRefreshText) {
  const auto bundle = add_bundle("chat.ferrylobundle", "# Chat");
  TuiApp app;
  app.page = TuiPage::Stream;
  app.bundle_preview = BundlePreview{.item_id = "stale", .manifest = {}, .transcript = {}};
  // The bundle's content is gone, so no preview can replace the stale one; the stale one must be
  // dropped all the same.
  fs::remove(bundle.content_ref);
  ASSERT_TRUE(refresh(app, context));
  EXPECT_FALSE(app.bundle_preview);
  EXPECT_EQ(app.status_message, "Live session refreshed.");
  EXPECT_EQ(app.status_tone, StatusTone::Success);
}

TEST_F(RefreshTest, OnlyTheSelectedNotesTextIsReadAndItStaysWhileItsItemIsUnchanged) {
  const auto older = add_note("older text");
  const auto newer = add_note("newer text");
  TuiApp app = refreshed_app();
  const auto& items = app.snapshot->status.items;
  ASSERT_EQ(items.size(), 2u);
  // The newer note is listed first and row 0 is selected at the start, so its text alone has been
  // read.
  EXPECT_EQ(items[0].text_content, "newer text");
  EXPECT_EQ(items[1].text_content, std::nullopt) << "not shown, not read";

  select(app, older.id);
  load_selected_text(app, context);
  EXPECT_EQ(app.snapshot->status.items[1].text_content, "older text");

  // Gone from its file, a text read before stays with its unchanged item across refreshes.
  ASSERT_TRUE(fs::remove(store->root / newer.content_ref));
  // The newer note must be the selected one here: its text can no longer come from the file, only
  // from the snapshot before the refresh.
  select(app, newer.id);
  ASSERT_TRUE(refresh(app, context));
  EXPECT_EQ(selected_item(app)->text_content, "newer text");
}

TEST_F(RefreshTest, AFailureChangesNothing) {
  add_note("kept");
  TuiApp app;
  ASSERT_TRUE(refresh(app, context));
  // Out of range for one note on purpose: a refresh that got as far as clamping would turn it into
  // 0.
  app.selected_item = 4;
  set_status(app, "Copied the selected text item to your clipboard.", StatusTone::Success);
  // Copies, not references, so that they keep the old values if the app changes.
  const auto snapshot_before = app.snapshot->status.items;
  const auto last_before = app.last_refresh->utc;

  // A second note makes the stored items differ from the snapshot, so a partly applied refresh
  // would show.
  add_note("not seen");
  exec(*store, "DROP TABLE sync_log");
  const Status refreshed = refresh(app, context);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().kind(), StorageError::Kind::Db);
  EXPECT_EQ(app.snapshot->status.items, snapshot_before);
  EXPECT_EQ(app.last_refresh->utc, last_before);
  EXPECT_EQ(app.selected_item, 4u);
  EXPECT_EQ(app.status_message, "Copied the selected text item to your clipboard.");
}

}  // namespace
}  // namespace ferrylo::tui
