#include "tui/event_loop.h"

#include <gtest/gtest.h>

#include "dashboard_store_fixture.h"
#include "views_fixture.h"

namespace ferrylo::tui {
namespace {

using namespace std::chrono_literals;

TEST(EventLoop, AutomaticRefreshIsDueAfterThreeWholeSecondsWithNothingOpen) {
  const util::UtcTime last{1'000'000, 500'000'000};
  struct Case {
    util::UtcTime now;
    bool overlay, editing;
    bool due;
  } cases[] = {
      {{1'000'002, 999'999'999}, false, false, false},  // 2.5 s
      {{1'000'003, 499'999'999}, false, false, false},  // just under 3 s
      {{1'000'003, 500'000'000}, false, false, true},   // 3.0 s
      {{1'000'060, 0}, false, false, true},
      {{999'990, 0}, false, false, false},  // the clock was set back
      {{1'000'060, 0}, true, false, false},
      {{1'000'060, 0}, false, true, false},
  };
  for (const auto& c : cases) {
    TuiApp app;
    app.last_refresh = LocalTime{last, 3600};
    if (c.overlay) app.overlay = ComposerOverlay{};
    app.filter_editing = c.editing;
    EXPECT_EQ(automatic_refresh_due(app, LocalTime{c.now, 3600}), c.due)
        << c.now.seconds << "." << c.now.nanos;
  }
  TuiApp fresh;
  EXPECT_TRUE(automatic_refresh_due(fresh, LocalTime{last, 0}));
  fresh.overlay = DetailOverlay{};
  EXPECT_FALSE(automatic_refresh_due(fresh, LocalTime{last, 0}));
}

TEST(EventLoop, KeyWaitIsWhatIsLeftOfTheTick) {
  const auto start = std::chrono::steady_clock::time_point{} + 10s;
  EXPECT_EQ(key_wait(start, start), 120ms);
  EXPECT_EQ(key_wait(start, start + 45ms), 75ms);
  EXPECT_EQ(key_wait(start, start + 120ms), 0ms);
  EXPECT_EQ(key_wait(start, start + 5s), 0ms);
}

class AutomaticRefreshTest : public store_testing::DashboardTest {};

TEST_F(AutomaticRefreshTest, AFailureShowsInTheStatusLineAndKeepsTheData) {
  add_note("kept on screen");
  TuiApp app = refreshed_app();
  const TuiSnapshot before = *app.snapshot;
  const auto refreshed_at = app.last_refresh;

  exec(*store, "DROP TABLE items");
  run_automatic_refresh(app, context);
  EXPECT_TRUE(app.status_message.starts_with("Refresh failed: ")) << app.status_message;
  EXPECT_LE(app.status_message.size(), std::string("Refresh failed: ").size() + 123);
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  ASSERT_TRUE(app.snapshot);
  EXPECT_EQ(app.snapshot->status.items, before.status.items);
  EXPECT_EQ(app.last_refresh->utc, refreshed_at->utc);
}

}  // namespace
}  // namespace ferrylo::tui
