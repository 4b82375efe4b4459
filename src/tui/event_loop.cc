#include "tui/event_loop.h"

#include <algorithm>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "console/format.h"
#include "platform/signals.h"
#include "storage/storage.h"
#include "tui/draw.h"
#include "tui/key_routing.h"
#include "tui/refresh.h"

namespace ferrylo::tui {
namespace {

using Clock = std::chrono::steady_clock;

// A slow automatic refresh says what it waits for once it has waited this long; a quick one
// leaves the status line alone.
constexpr std::chrono::milliseconds SLOW_WAIT{300};
// Input already waiting is handled before the next frame, but the screen does not go stale for
// longer than this while a flood of it (a paste without bracketed paste) is worked through.
constexpr std::chrono::milliseconds INPUT_BATCH{100};
constexpr std::chrono::seconds STATUS_HOLD{AUTO_REFRESH_SECONDS};
// An action's error in the status line is made one line and cut to this many characters.
constexpr size_t ACTION_ERROR_LIMIT = 200;

// A q behind a change that waits for another process's writes; the status line said that wait.
constexpr std::string_view QUIT_AFTER_WRITE =
    "Quitting once this change is written. Ctrl+C quits now.";
constexpr std::string_view PASTE_STALLED =
    "A paste is still open (no end mark yet). Press Esc twice to end it.";

// A key typed while an action or a refresh waited, in typing order.
struct QueuedKey {
  KeyEvent key;
  DashboardMode typed_in;  // the mode the screen showed while that wait lasted
  bool stale = false;      // the action's end changed that mode under it
};

// Keys that add to or take from a draft (a chord such as Ctrl+S does neither).
bool edits_draft(const KeyEvent& key) {
  if (key.code == KeyCode::Char || key.code == KeyCode::Enter) {
    return (key.modifiers & MOD_CONTROL) == 0;
  }
  return key.code == KeyCode::Paste || key.code == KeyCode::Backspace;
}

// What the loop keeps between passes besides the state.
class Loop {
 public:
  Loop(TuiApp& app, const relay::CliContext& ctx, Terminal& terminal, KeyReader& keys)
      : app_(app), ctx_(ctx), terminal_(terminal), keys_(keys) {}

  Status run();
  // Consulted while a request waits: reads the keys that came and queues them; true to end the
  // request. `change_pending`: the action has not made its local change yet (it waits for the
  // store's write lock), so a q queued behind it waits for it.
  bool on_wait(bool change_pending = false);
  // The same while a write waits for another process to release the store's write lock; a wait
  // that lasts says so in the status line.
  bool on_lock_wait(std::chrono::milliseconds waited);

 private:
  Status draw_frame() {
    drawn_size_ = terminal_.size();
    return terminal_.draw([&](Frame& frame) { draw(app_, frame); });
  }
  // A frame while a request waits; a failure ends the request and, after it, the dashboard.
  bool draw_during_wait() {
    if (auto drawn = draw_frame(); !drawn) {
      wait_failure_ = std::move(drawn).error();
      return true;
    }
    return false;
  }
  // A key that needs neither the relay nor a change of items, while a request or the write lock
  // waits and no key is queued: acted on and drawn at once.
  bool act_during_wait(const KeyEvent& key);
  // Says in the status line that a paste has stalled, for as long as it stays so; true when the
  // status line changed.
  bool note_open_paste();
  void automatic_refresh();
  // Routes the key, if any, then every key queued meanwhile.
  Status route(const KeyEvent* key);
  // Routes one key. The keys typed while its action waited were typed at the screen that wait
  // showed: when the action's end changed the mode (a sent note closes its composer), they are
  // marked stale, and never act on what came instead.
  Status route_one(const KeyEvent& key);
  void mark_stale_from(size_t first);
  // Routes the queued keys in typing order, each in the mode the keys before it made.
  Status replay();
  // The stale keys at the front of the queue: typed into a composer whose note was sent, they go
  // into a new draft (an Esc among them drops what came before it); the others are left alone.
  // The status line says which.
  Status settle_stale();
  // The end of an action that failed: quitting wins over the cancellation it caused.
  Status settle(Status routed);

  TuiApp& app_;
  const relay::CliContext& ctx_;
  Terminal& terminal_;
  KeyReader& keys_;
  std::deque<QueuedKey> queued_;
  std::optional<StorageError> wait_failure_;  // the terminal failed while a request waited
  std::optional<Clock::time_point> slow_since_;
  bool slow_shown_ = false;
  bool lock_wait_shown_ = false;
  std::optional<Clock::time_point> status_set_;  // when a key last set the status line
  // The status line that a key set while an automatic refresh waited, which the refresh's own
  // report must not replace.
  std::optional<std::pair<StatusText, StatusTone>> set_during_wait_;
  // The status line that the notice of a stalled paste stands in for.
  std::optional<std::pair<StatusText, StatusTone>> before_paste_notice_;
  Rect drawn_size_{};
};

bool Loop::act_during_wait(const KeyEvent& key) {
  const std::string message = app_.status_message;
  const StatusTone tone = app_.status_tone;
  // These keys reach neither the relay nor the store's writes; a failure is shown, not raised.
  if (auto routed = route_key(app_, ctx_, key); !routed) {
    set_status(app_, routed.error().text(), StatusTone::Error);
  }
  if (app_.status_message != message || app_.status_tone != tone) {
    status_set_ = Clock::now();
    set_during_wait_.emplace(status_text(app_), app_.status_tone);
  }
  load_selected_text(app_, ctx_);  // the preview of a note just selected shows its whole text
  return draw_during_wait();
}

bool Loop::note_open_paste() {
  if (keys_.paste_stalled()) {
    if (app_.status_message == PASTE_STALLED) return false;
    before_paste_notice_.emplace(status_text(app_), app_.status_tone);
    set_status(app_, std::string(PASTE_STALLED), StatusTone::Warning);
    return true;
  }
  if (!before_paste_notice_) return false;
  if (app_.status_message == PASTE_STALLED) {
    set_status(app_, std::move(before_paste_notice_->first), before_paste_notice_->second);
  }
  before_paste_notice_.reset();
  return true;
}

bool Loop::on_wait(bool change_pending) {
  for (;;) {
    auto key = keys_.poll(std::chrono::milliseconds{0});
    if (!key) {
      wait_failure_ = std::move(key).error();
      return true;
    }
    if (!*key) break;
    if ((*key)->kind == KeyEventKind::Release) continue;
    if (interrupts(**key)) {
      app_.should_quit = true;
      return true;
    }
    // Once a key waits for the request, those after it wait too, so that they keep their order.
    if (queued_.empty() && acts_during_wait(app_, **key)) {
      if (act_during_wait(**key)) return true;
      continue;
    }
    queued_.push_back({std::move(**key), dashboard_mode(app_)});
  }
  // A q whose turn has come while the action before it talks to the relay: that action's local
  // change is made, so the dashboard ends now rather than after the relay answers. Before the
  // change is made, the q waits for it, and says so.
  const bool quit_next =
      !queued_.empty() && !queued_.front().stale && quits(app_, queued_.front().key);
  if (quit_next && !change_pending) {
    app_.should_quit = true;
    return true;
  }
  if (quit_next && app_.status_message != QUIT_AFTER_WRITE) {
    set_status(app_, std::string(QUIT_AFTER_WRITE), StatusTone::Info);
    if (draw_during_wait()) return true;
  }
  // A resized terminal gets a frame of its new size now, not when the request ends.
  if (terminal_.size() != drawn_size_ && draw_during_wait()) return true;
  if (slow_since_ && !slow_shown_ && Clock::now() - *slow_since_ >= SLOW_WAIT) {
    slow_shown_ = true;
    set_status(app_, "Refreshing: waiting for the relay...", StatusTone::Info);
    if (draw_during_wait()) return true;
  }
  return note_open_paste() && draw_during_wait();
}

bool Loop::on_lock_wait(std::chrono::milliseconds waited) {
  if (waited >= SLOW_WAIT && !std::exchange(lock_wait_shown_, true)) {
    set_status(app_, "Waiting for another Ferrylo process to finish writing the store...",
               StatusTone::Info);
    if (draw_during_wait()) return true;
  }
  if (waited < SLOW_WAIT) lock_wait_shown_ = false;
  return on_wait(true);
}

void Loop::automatic_refresh() {
  // A message a key set stays for a refresh interval; the data is refreshed under it.
  const bool hold = status_set_ && Clock::now() - *status_set_ < STATUS_HOLD;
  StatusText message = status_text(app_);
  const StatusTone tone = app_.status_tone;
  slow_since_ = Clock::now();
  slow_shown_ = false;
  set_during_wait_.reset();
  const bool refreshed = run_automatic_refresh(app_, ctx_);
  slow_since_.reset();
  if (refreshed && set_during_wait_) {
    set_status(app_, std::move(set_during_wait_->first), set_during_wait_->second);
  } else if (refreshed && hold) {
    set_status(app_, std::move(message), tone);
  }
  set_during_wait_.reset();
  mark_stale_from(0);
}

Status Loop::settle(Status routed) {
  if (wait_failure_) return util::fail(*std::exchange(wait_failure_, std::nullopt));
  if (routed) return {};
  const bool cancelled =
      relay::is_cancelled(routed.error()) || storage::is_write_lock_wait_cancelled(routed.error());
  if (cancelled && platform::interrupt_requested()) return routed;
  if (app_.should_quit && cancelled) return {};
  // No action's failure ends the dashboard: it is said, and the keys go on.
  set_status(app_, console::squeeze_text(routed.error().text(), ACTION_ERROR_LIMIT),
             StatusTone::Error);
  return {};
}

void Loop::mark_stale_from(size_t first) {
  if (first >= queued_.size() || queued_[first].typed_in == dashboard_mode(app_)) return;
  for (size_t i = first; i < queued_.size(); ++i) queued_[i].stale = true;
}

Status Loop::route_one(const KeyEvent& key) {
  const size_t behind = queued_.size();
  TRY_STATUS(settle(route_key(app_, ctx_, key)));
  mark_stale_from(behind);
  return {};
}

Status Loop::route(const KeyEvent* key) {
  const std::string message = app_.status_message;
  const StatusTone tone = app_.status_tone;
  if (key) TRY_STATUS(route_one(*key));
  TRY_STATUS(replay());
  if (app_.status_message != message || app_.status_tone != tone) status_set_ = Clock::now();
  return {};
}

Status Loop::replay() {
  while (!queued_.empty() && !app_.should_quit) {
    if (queued_.front().stale) {
      TRY_STATUS(settle_stale());
      continue;
    }
    // Popped before it runs: a key typed while it runs queues behind the rest.
    const KeyEvent key = std::move(queued_.front().key);
    queued_.pop_front();
    TRY_STATUS(route_one(key));
  }
  return {};
}

Status Loop::settle_stale() {
  std::vector<KeyEvent> for_draft;
  size_t left_alone = 0;
  while (!queued_.empty() && queued_.front().stale) {
    QueuedKey q = std::move(queued_.front());
    queued_.pop_front();
    if (q.typed_in.overlay == OverlayKind::Composer && !app_.overlay) {
      if (edits_draft(q.key)) {
        for_draft.push_back(std::move(q.key));
        continue;
      }
      if (q.key.code == KeyCode::Esc) {
        for_draft.clear();
        continue;
      }
    }
    ++left_alone;
  }
  StatusText report = status_text(app_);
  const StatusTone tone = app_.status_tone;
  const std::string keys =
      left_alone == 1 ? std::string("1 key") : std::to_string(left_alone) + " keys";
  const char* were = left_alone == 1 ? " was" : " were";
  if (!for_draft.empty()) {
    app_.overlay = ComposerOverlay{};
    for (const KeyEvent& key : for_draft) TRY_STATUS(settle(route_key(app_, ctx_, key)));
    std::string news = "What you typed meanwhile is in a new draft";
    news += left_alone == 0 ? "." : "; " + keys + " more" + were + " left alone.";
    // What went wrong comes first; after a success, what explains the draft on screen.
    if (tone == StatusTone::Success) {
      report = StatusText(std::move(news)).add(" ").add(report);
    } else {
      report.add(" ").add(news);
    }
  } else if (left_alone > 0) {
    report.add(" " + keys + " typed meanwhile" + were + " left alone.");
  }
  set_status(app_, std::move(report), tone);
  return {};
}

Status Loop::run() {
  Clock::time_point last_tick = Clock::now();
  bool first_pass = true;
  for (;;) {
    if (!first_pass) {
      if (Clock::now() - last_tick >= TICK) last_tick = Clock::now();
      if (automatic_refresh_due(app_, local_now())) {
        automatic_refresh();
        if (wait_failure_) return util::fail(*std::exchange(wait_failure_, std::nullopt));
        TRY_STATUS(route(nullptr));
      }
    }
    first_pass = false;

    load_selected_text(app_, ctx_);  // the selection may have moved to a note not read yet
    TRY_STATUS(draw_frame());
    if (app_.should_quit) return terminal_.show_cursor();

    TRY_ASSIGN(std::optional<KeyEvent> key, keys_.poll(key_wait(last_tick, Clock::now())));
    note_open_paste();
    // Everything already typed or pasted is handled before the next frame.
    const Clock::time_point batch_end = Clock::now() + INPUT_BATCH;
    while (key && !app_.should_quit) {
      if (key->kind != KeyEventKind::Release) TRY_STATUS(route(&*key));
      if (app_.should_quit || Clock::now() >= batch_end) break;
      TRY_ASSIGN(key, keys_.poll(std::chrono::milliseconds{0}));
      note_open_paste();
    }
  }
}

}  // namespace

bool automatic_refresh_due(const TuiApp& app, const LocalTime& now) {
  if (app.overlay || app.filter_editing) return false;
  if (!app.last_refresh) return true;
  const util::UtcTime& last = app.last_refresh->utc;
  // Whole seconds, truncated toward zero, so 2.9 s is not yet due and 3.0 s is.
  int64_t seconds = now.utc.seconds - last.seconds;
  if (seconds > 0 && now.utc.nanos < last.nanos) --seconds;
  return seconds >= AUTO_REFRESH_SECONDS;
}

bool run_automatic_refresh(TuiApp& app, const relay::CliContext& ctx) {
  if (auto refreshed = refresh(app, ctx); !refreshed) {
    set_status(
        app,
        "Refresh failed: " + console::squeeze_text(refreshed.error().text(), REFRESH_ERROR_LIMIT),
        StatusTone::Warning);
    return false;
  }
  return true;
}

std::chrono::milliseconds key_wait(std::chrono::steady_clock::time_point last_tick,
                                   std::chrono::steady_clock::time_point now) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick);
  return std::max(TICK - elapsed, std::chrono::milliseconds{0});
}

Status run_event_loop(TuiApp& app, const relay::CliContext& ctx, Terminal& terminal,
                      KeyReader& keys) {
  Loop loop(app, ctx, terminal, keys);
  // While an action waits for the relay, keys are still read and frames can be drawn.
  const relay::WaitHook before = ctx.client.set_wait_hook([&loop] { return loop.on_wait(); });
  // So is a wait for the store's write lock, which another process may hold.
  auto lock_before = ctx.storage->write_lock.set_wait_hook(
      [&loop](std::chrono::milliseconds waited) { return loop.on_lock_wait(waited); });
  app.redraw = [&app, &terminal] { (void)terminal.draw([&](Frame& frame) { draw(app, frame); }); };
  Status result = loop.run();
  app.redraw = nullptr;
  ctx.storage->write_lock.set_wait_hook(std::move(lock_before));
  ctx.client.set_wait_hook(before);
  return result;
}

}  // namespace ferrylo::tui
