#include "tui/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "dashboard_store_fixture.h"
#include "storage/items.h"
#include "util/fd.h"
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

// The loop itself, over a real store and the loopback relay: keys typed ahead of it come from a
// pipe, as a terminal delivers them, and its frames go nowhere. A relay request made slow is a
// wait during which the loop reads the keys that are already there.
class LoopTest : public store_testing::DashboardTest {
 protected:
  // Runs the loop with `typed` waiting as keys typed ahead, until a key ends it. The input stays
  // open meanwhile, as a terminal's does, for 30 s at most: then it ends, which ends the loop
  // with an error.
  Status run(TuiApp& app, std::string_view typed) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    util::UniqueFd read(ends[0]), write(ends[1]);
    EXPECT_EQ(::write(write.get(), typed.data(), typed.size()), ssize_t(typed.size()));
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread closer([&] {
      std::unique_lock lock(mutex);
      done_cv.wait_for(lock, 30s, [&] { return done; });
      write.reset();
    });
    KeyReader keys(read.get());
    const util::UniqueFd nowhere(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    auto terminal = Terminal::create_on(nowhere.get(), false);
    EXPECT_TRUE(terminal);
    Status ended = run_event_loop(app, context, *terminal, keys);
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    done_cv.notify_one();
    closer.join();
    return ended;
  }
  void slow_registrations(size_t count, std::chrono::milliseconds delay = 400ms) {
    relay.add_fault(
        test_relay::FaultRule::delayed("POST", "/v1/pair/register", delay).times(count));
  }
  // Each stored note's text with its intent.
  std::map<std::string, std::string> intents() {
    std::map<std::string, std::string> out;
    for (const auto& row : query(*store, "SELECT text_preview, intent_state FROM items")) {
      out[row.at(0)] = row.at(1);
    }
    return out;
  }
};

// Keys typed while a refresh waits for the relay wait for it, and then run in typing order,
// each in the mode the keys before it made: once one key waits, every key after it does too,
// so j after x moves from the item x marked, and q quits only after both marks.
TEST_F(LoopTest, KeysTypedDuringAWaitRunInTypingOrderInTheModeTheKeysBeforeThemMade) {
  add_note("one");
  add_note("two");
  add_note("three");
  const struct Case {
    const char* name;
    std::string typed;  // r asks for a refresh, which waits
    std::map<std::string, std::string> intents;
    std::optional<std::string> note;  // a note the keys wrote
  } cases[] = {
      {"marks",
       "rxjxq",
       {{"one", "captured"}, {"two", "completed"}, {"three", "completed"}},
       std::nullopt},
      {"a note",
       "rnhi\x13q",
       {{"one", "captured"}, {"two", "captured"}, {"three", "captured"}, {"hi", "captured"}},
       "hi"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec(*store, "UPDATE items SET intent_state = 'captured'");
    TuiApp app = refreshed_app();
    slow_registrations(1);
    const Status ended = run(app, c.typed);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_TRUE(app.should_quit);
    EXPECT_EQ(intents(), c.intents);
    exec(*store, "DELETE FROM items WHERE text_preview = 'hi'");
  }
}

// A q (or Ctrl+C) whose turn comes while the change before it is being sent to the relay ends
// the dashboard then: the change is stored, and the relay's answer is not waited for.
TEST_F(LoopTest, AQuitWhoseTurnComesWhileAChangeIsSentEndsWithoutTheRelaysAnswer) {
  pair_phone();
  const auto note = add_note("marked");
  for (const std::string quit : {"q", "\x03"}) {
    SCOPED_TRACE(quit == "q" ? "q" : "Ctrl+C");
    exec(*store, "UPDATE items SET intent_state = 'captured'");
    relay.clear_requests();
    TuiApp app = refreshed_app();
    // The push's registration would take far longer than the test.
    slow_registrations(1, 20s);
    const Status ended = run(app, "x" + quit);
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_TRUE(app.should_quit);
    EXPECT_EQ(intents(), (std::map<std::string, std::string>{{"marked", "completed"}}));
    EXPECT_TRUE(relay.requests("POST", "/v1/relay/push").empty());
    relay.clear_faults();
  }
}

}  // namespace
}  // namespace ferrylo::tui
