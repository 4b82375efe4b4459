/*
 * Runs a pull against a test relay and checks what reaches the local store, the app's snapshot and
 * the status line. Each test puts items or deletions on the relay under the fixture's pairing
 * token, builds an app, then calls pull_action. A relay that fails, or an item that cannot be
 * fetched, still gives a successful Status: the failure shows only as an Error tone and its
 * message.
 */
#include "tui/pull.h"

#include <gtest/gtest.h>

#include "dashboard_store_fixture.h"

namespace ferrylo::tui {
namespace {

namespace fs = std::filesystem;
using store_testing::DashboardTest;
using test_relay::Json;

class DashboardPullTest : public DashboardTest {
 protected:
  void put_text(const std::string& id, const std::string& text) {
    relay.put_item(pairing.pairing_token, Json{{"id", id},
                                               {"type", "text"},
                                               {"device_id", "phone-1"},
                                               {"updated_at", "2025-01-02T03:04:05Z"},
                                               {"text_content", text}});
  }
  // A deletion is an ordinary item record with its deleted flag set and no text, stamped one
  // second after those of put_text.
  void put_deletion(const std::string& id) {
    relay.put_item(pairing.pairing_token, Json{{"id", id},
                                               {"type", "text"},
                                               {"device_id", "phone-1"},
                                               {"updated_at", "2025-01-02T03:04:06Z"},
                                               {"deleted", true}});
  }
  // Asks the database and not app.snapshot, so it tells what was imported whatever the app shows.
  bool stored(const std::string& id) {
    return !query(*store, "SELECT id FROM items WHERE id = '" + id + "'").empty();
  }
};

TEST_F(DashboardPullTest, NothingNewStillReports) {
  TuiApp app = refreshed_app();
  // A text and tone unlike the expected ones prove that a pull with nothing to do still writes
  // both.
  set_status(app, "before", StatusTone::Warning);
  ASSERT_TRUE(pull_action(app, context));
  EXPECT_EQ(app.status_message, "Pulled 0 new item(s) and removed 0 deleted item(s).");
  EXPECT_EQ(app.status_tone, StatusTone::Success);
}

TEST_F(DashboardPullTest, CountsImportsAndKnownDeletions) {
  const auto local = add_note("deleted on the phone");
  TuiApp app = refreshed_app();
  put_text("phone-note-1", "one");
  put_text("phone-note-2", "two");
  put_deletion(local.id);
  // Two deletions wait on the relay but only one names an item held here, so the count is 1.
  put_deletion("never-seen-here");

  ASSERT_TRUE(pull_action(app, context));
  EXPECT_EQ(app.status_message, "Pulled 2 new item(s) and removed 1 deleted item(s).");
  std::vector<std::string> ids;
  for (const auto& item : app.snapshot->status.items) ids.push_back(item.id);
  // Sorted because the order of the snapshot's items is not what this test checks.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"phone-note-1", "phone-note-2"}));

  // A second pull finds everything known.
  EXPECT_EQ(pull_from_relay(context), PullCounts{});
}

TEST_F(DashboardPullTest, AnItemThatCannotBeFetchedIsAnErrorInTheStatusLineAndTheRestArrive) {
  put_text("n1", "one");
  relay.put_item(pairing.pairing_token, Json{{"id", "broken"},
                                             {"type", "file"},
                                             {"name", "x.bin"},
                                             {"device_id", "phone-1"},
                                             {"updated_at", "2025-01-02T03:04:05Z"},
                                             {"bytes_b64", "not base64!"}});
  // Put after the broken item, to show that one failure does not end the pull: n1 and n3 arrive,
  // and 1 of 3 is reported.
  put_text("n3", "three");
  TuiApp app = refreshed_app();

  const Status pulled = pull_action(app, context);
  ASSERT_TRUE(pulled) << pulled.error().text();
  EXPECT_TRUE(stored("n1"));
  EXPECT_FALSE(stored("broken"));
  EXPECT_TRUE(stored("n3"));
  EXPECT_EQ(app.snapshot->status.items.size(), 2u);
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  EXPECT_EQ(app.status_message,
            "1 of 3 new items could not be fetched: Could not fetch x.bin: Invalid relay payload "
            "encoding for item broken");
}

TEST_F(DashboardPullTest, AnUnreachableRelayIsAnErrorInTheStatusLine) {
  TuiApp app = refreshed_app();
  // Changed only after the app was refreshed, so the pull alone meets the closed port.
  context.api_base = relay::testing::closed_port_url();
  ASSERT_TRUE(pull_action(app, context));
  EXPECT_EQ(app.status_message,
            "Pull failed: request failed: could not connect to the relay (connection refused)");
  EXPECT_EQ(app.status_tone, StatusTone::Error);
}

}  // namespace
}  // namespace ferrylo::tui
