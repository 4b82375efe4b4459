/*
 * Turns one key event into a change of the dashboard's state or a call to an action. route_key is
 * the way in: it deals with cut pastes and Ctrl+C, then hands the key to the open overlay, else to
 * the filter being edited, else to handle_key, which tries the keys shared by both focuses before
 * those of the page or the menu. Handlers work on the shared TuiApp, and a failure they return
 * goes back to the event loop. The predicates near the end tell that loop, without running
 * anything, how a key would act during a wait, so they must agree with the handlers.
 */
#include "tui/key_routing.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "console/format.h"
#include "model/enums.h"
#include "relay/http_client.h"
#include "tui/actions.h"
#include "tui/bundle_preview.h"
#include "tui/composer.h"
#include "tui/event_loop.h"
#include "tui/labels.h"
#include "tui/pull.h"
#include "tui/refresh.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

constexpr std::string_view PAGE_FOCUSED =
    "Page content focused. Use Left, Esc, or Tab to get back to the menu.";
constexpr std::string_view MENU_FOCUSED =
    "Top menu focused. Use Left/Right to switch pages, Down or Tab to re-enter.";
constexpr std::string_view RETURNED_TO_MENU =
    "Returned to the top menu. Use Left/Right to switch pages.";
constexpr std::string_view MENU_ALREADY = "Top menu already focused. Press q to quit.";
constexpr std::string_view HELP_OPENED = "Help opened. Tab back when you're ready.";
constexpr std::string_view PALETTE_OPENED = "Action palette opened.";
constexpr std::string_view COMPOSE_OPENED = "Compose a note. Ctrl+S sends it. Esc cancels.";
constexpr std::string_view PASTE_LEFT_ALONE =
    "Paste left alone: only the note composer (n) and the Stream filter (/) take text.";
constexpr std::string_view FILTER_STARTED =
    "Type to filter the stream. Enter applies, Esc cancels.";

// Modifiers are not looked at, so Ctrl+C matches 'c' too. Callers either test them as well or run
// where route_key or overlay_key has already dropped chords.
bool is_char(const KeyEvent& key, char32_t c) {
  return key.code == KeyCode::Char && key.ch == c;
}
bool with_control(const KeyEvent& key) {
  return (key.modifiers & MOD_CONTROL) != 0;
}
// Control or Alt: a chord, which does only what the tables bind for it.
bool with_chord(const KeyEvent& key) {
  return (key.modifiers & (MOD_CONTROL | MOD_ALT)) != 0;
}

// A paste as the draft or the filter takes it: line breaks as line feeds (terminals send
// carriage returns), Tabs kept, other control characters and broken bytes left out. The filter
// is one line, so there a line break is a space.
std::string pasted_text(std::string_view raw, bool multiline) {
  const std::string text = util::utf8_lossy(raw);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // CR LF counts as one break: "a\r\nb" becomes "a\nb" in the draft and "a b" in the filter. A
      // lone CR or LF is a break of its own.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += multiline ? '\n' : ' ';
    } else if (c == '\t') {
      out += multiline ? '\t' : ' ';
    } else if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F) {
      out += c;
    }
  }
  return out;
}

void info(TuiApp& app, std::string_view text) {
  set_status(app, std::string(text), StatusTone::Info);
}

// Removes the last Unicode scalar value of valid UTF-8 text.
void pop_scalar(std::string& text) {
  // Cuts from the first byte of the last character, so a multi-byte one goes whole: "né" is three
  // bytes, its é starts at 1, and "n" is left.
  text.erase(util::last_scalar_start(text));
}

// The refresh the user asked for: said before its registration blocks, and a bundle preview that
// failed is tried again.
Status refresh_on_request(TuiApp& app, const relay::CliContext& ctx) {
  app.bundle_preview_failure.reset();
  announce(app, "Refreshing the live session...");
  Status refreshed = refresh(app, ctx);
  // As the automatic refresh reports it; a cancellation goes back to the loop, which quits.
  if (!refreshed && !relay::is_cancelled(refreshed.error())) {
    set_status(
        app,
        "Refresh failed: " + console::squeeze_text(refreshed.error().text(), REFRESH_ERROR_LIMIT),
        StatusTone::Warning);
    // Success, because the failure is already on the status line. Returned as an error, it would
    // be written over by Loop::settle in its own words and tone.
    return {};
  }
  return refreshed;
}

void open_composer(TuiApp& app) {
  app.overlay = ComposerOverlay{};
  info(app, COMPOSE_OPENED);
}

void open_palette(TuiApp& app) {
  app.overlay = ActionPaletteOverlay{};
  info(app, PALETTE_OPENED);
}

// Here q closes the overlay and does not quit. The reset destroys the object that `detail` refers
// to, so nothing may touch `detail` after it.
void detail_key(TuiApp& app, DetailOverlay& detail, const KeyEvent& key) {
  const auto scroll_by = [&](int step) {
    // The sum is made and clamped as an int before the cast: one step up from 0 gives -1, which
    // becomes 0 instead of wrapping to 65535.
    detail.scroll =
        static_cast<uint16_t>(std::clamp<int>(detail.scroll + step, 0, DETAIL_SCROLL_LIMIT));
  };
  if (key.code == KeyCode::Enter || key.code == KeyCode::Esc || is_char(key, 'q')) {
    app.overlay.reset();
  } else if (key.code == KeyCode::Up || is_char(key, 'k')) {
    scroll_by(-1);
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    scroll_by(1);
  } else if (key.code == KeyCode::PageUp) {
    scroll_by(-DETAIL_PAGE_STEP);
  } else if (key.code == KeyCode::PageDown) {
    scroll_by(DETAIL_PAGE_STEP);
  } else if (key.code == KeyCode::Home || is_char(key, 'g')) {
    detail.scroll = 0;
  } else if (key.code == KeyCode::End || is_char(key, 'G')) {
    detail.scroll = DETAIL_SCROLL_LIMIT;
  }
}

// A key that is neither a yes nor a no leaves the question open, so a stray letter neither deletes
// nor cancels.
Status confirm_delete_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key) {
  if (key.code == KeyCode::Enter || is_char(key, 'y')) return confirm_delete(app, ctx);
  if (key.code == KeyCode::Esc || is_char(key, 'n')) {
    cancel_delete(app);
  }
  return {};
}

// Letters are text here, q included, so sending needs Control with Enter or s. Other Control
// letters fall through without effect. Esc destroys the draft that `composer` refers to, so it
// must not be used after the reset.
Status composer_key(TuiApp& app, ComposerOverlay& composer, const relay::CliContext& ctx,
                    const KeyEvent& key) {
  if (key.code == KeyCode::Enter) {
    if (with_control(key)) return submit_note(app, ctx);
    composer.append("\n");
  } else if (key.code == KeyCode::Char) {
    if (!with_control(key)) {  // Alt is not looked at: Alt+e may be how é is typed
      std::string typed;
      util::append_utf8(typed, key.ch);
      composer.append(typed);
    } else if (key.ch == 's') {
      return submit_note(app, ctx);
    }
  } else if (key.code == KeyCode::Paste) {
    composer.append(pasted_text(key.text, true));
  } else if (key.code == KeyCode::Backspace) {
    composer.pop_scalar();
  } else if (key.code == KeyCode::Esc) {
    app.overlay.reset();
    set_status(app, "Text composer canceled.", StatusTone::Warning);
  }
  return {};
}

// Leads to the same functions as the letter keys: MarkDone and x both end in mark_intent with
// Completed. Unlike page_key, it tests neither the page nor the selected row first, so the actions
// meet whatever selection there is.
Status run_palette_action(TuiApp& app, const relay::CliContext& ctx, PaletteAction action) {
  switch (action) {
    case PaletteAction::Refresh:
      return refresh_on_request(app, ctx);
    case PaletteAction::Pull:
      return pull_action(app, ctx);
    case PaletteAction::Compose:
      open_composer(app);
      return {};
    case PaletteAction::CopyText:
      return copy_selected_text(app, ctx);
    case PaletteAction::OpenItem:
      return open_selected_item(app, ctx);
    case PaletteAction::ExportItem:
      return export_selected_item(app, ctx);
    case PaletteAction::MarkLater:
      return mark_intent(app, ctx, model::IntentState::Pending);
    case PaletteAction::MarkDone:
      return mark_intent(app, ctx, model::IntentState::Completed);
    case PaletteAction::Revoke:
      return mark_intent(app, ctx, model::IntentState::Revoked);
    case PaletteAction::Delete:
      return ask_delete_selected(app, ctx);
    case PaletteAction::OpenPairPage:
      return open_pair_page_action(app, ctx);
  }
  return {};
}

Status palette_key(TuiApp& app, ActionPaletteOverlay& palette, const relay::CliContext& ctx,
                   const KeyEvent& key) {
  if (key.code == KeyCode::Down || is_char(key, 'j')) {
    // Wraps at both ends: Down on the last row gives PALETTE_ROWS % PALETTE_ROWS, which is 0, and
    // Up on row 0 is a case of its own so that the index never goes below zero.
    palette.selected = (palette.selected + 1) % PALETTE_ROWS;
  } else if (key.code == KeyCode::Up || is_char(key, 'k')) {
    palette.selected = palette.selected == 0 ? PALETTE_ROWS - 1 : palette.selected - 1;
  } else if (key.code == KeyCode::Esc) {
    app.overlay.reset();
  } else if (key.code == KeyCode::Enter) {
    // The action is copied out first because the reset below destroys the palette. A row outside
    // the table falls back to Refresh rather than reading past its end.
    const PaletteAction action =
        palette.selected < PALETTE_ROWS ? PALETTE[palette.selected].action : PaletteAction::Refresh;
    // Closed before the action runs, since the action may open an overlay of its own, as Compose
    // does, and a later reset would close that one.
    app.overlay.reset();
    return run_palette_action(app, ctx, action);
  }
  return {};
}

Status overlay_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key) {
  // Ctrl+Y must not confirm a deletion: only the composer binds a chord (Ctrl+S).
  if (key.code == KeyCode::Char && with_chord(key) &&
      !std::holds_alternative<ComposerOverlay>(*app.overlay)) {
    return {};
  }
  // The visitor gets a reference into app.overlay itself. A handler that closes or replaces the
  // overlay ends the life of that object, so the reset has to be its last use. The final branch
  // takes the palette, and a new overlay type would land there unless it gets a branch of its own.
  return std::visit(
      [&](auto& overlay) -> Status {
        using T = std::decay_t<decltype(overlay)>;
        if constexpr (std::is_same_v<T, DetailOverlay>) {
          detail_key(app, overlay, key);
          return {};
        } else if constexpr (std::is_same_v<T, ConfirmDeleteOverlay>) {
          return confirm_delete_key(app, ctx, key);
        } else if constexpr (std::is_same_v<T, ComposerOverlay>) {
          return composer_key(app, overlay, ctx, key);
        } else {
          return palette_key(app, overlay, ctx, key);
        }
      },
      *app.overlay);
}

// The filter in force became `filter`: other rows show, so the selection is kept within them and
// the old neighbours of a moved item no longer count.
void set_filter(TuiApp& app, std::string filter, bool to_first_row) {
  app.filter = std::move(filter);
  app.moved_selection.reset();
  if (to_first_row) app.selected_item = 0;
  clamp_selections(app);
}

// Called after each edit, so the stream is filtered while the user types. The selection goes to
// the first row because the old row number may now mean another item.
void apply_filter_input(TuiApp& app) {
  set_filter(app, app.filter_input, true);
}

void filter_key(TuiApp& app, const KeyEvent& key) {
  if (key.code == KeyCode::Char) {
    // Alt is let through, as in the composer, because it may be part of typing a letter.
    if (with_control(key)) return;
    util::append_utf8(app.filter_input, key.ch);
    apply_filter_input(app);
  } else if (key.code == KeyCode::Paste) {
    app.filter_input += pasted_text(key.text, false);
    apply_filter_input(app);
  } else if (key.code == KeyCode::Backspace) {
    pop_scalar(app.filter_input);
    apply_filter_input(app);
  } else if (key.code == KeyCode::Enter) {
    // The filter is already in force from the last edit, so Enter has just to end the editing.
    app.filter_editing = false;
    set_status(app,
               util::is_blank(app.filter) ? std::string("Filter cleared.")
                                          : "Stream filter applied: " + app.filter,
               StatusTone::Success);
  } else if (key.code == KeyCode::Esc) {
    // Both strings go back to what they were when editing began. set_filter does not jump to the
    // first row here, but still keeps the selection within the rows that show again.
    app.filter_input = app.filter_before_edit;
    app.filter_editing = false;
    set_filter(app, app.filter_before_edit, false);
    set_status(app, "Filter edit canceled.", StatusTone::Warning);
  }
}

void open_detail(TuiApp& app, const relay::CliContext& ctx) {
  const storage::ItemView* item = selected_item(app);
  if (item == nullptr) return;
  if (is_conversation_bundle(*item) &&
      (!app.bundle_preview || app.bundle_preview->item_id != item->id)) {
    // The user asks for the item: a preview that failed before is tried again.
    load_bundle_preview(app, ctx, true);  // touches only the preview and the status line
  }
  load_selected_text(app, ctx);
  // Looked up again because load_selected_text can change the app, and the earlier pointer need
  // not outlast that.
  item = selected_item(app);
  DetailText detail = item_detail_text(*item, app.bundle_preview);
  app.overlay = DetailOverlay{std::move(detail.title), std::move(detail.body), 0};
}

void switch_page(TuiApp& app, int step) {
  const int count = static_cast<int>(PAGE_COUNT);
  // The count is added before the remainder because % keeps the sign in C++: from page 0, a step
  // of -1 gives (0 - 1 + count) % count, the last page, and not -1.
  app.page = static_cast<TuiPage>((static_cast<int>(app.page) + step + count) % count);
}

void to_menu(TuiApp& app, std::string_view text) {
  app.page_focused = false;
  info(app, text);
}

void to_page(TuiApp& app) {
  app.page_focused = true;
  info(app, PAGE_FOCUSED);
}

// The keys of both focuses; none when the key is not one of them.
std::optional<Status> global_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key) {
  // An empty result means the key is not one of these, and handle_key passes it on to the focused
  // part. A key that was used returns a Status even when its action failed, so a failure is not
  // taken for an unknown key.
  if (key.code != KeyCode::Char) return std::nullopt;
  switch (key.ch) {
    case U'1':
    case U'2':
    case U'3':
    case U'4':
      // '1' gives 0 and '4' gives 3, so the digits depend on the order of the TuiPage values.
      app.page = static_cast<TuiPage>(key.ch - U'1');
      app.page_focused = false;
      return Status{};
    case U'?':
      app.page = TuiPage::Help;
      to_menu(app, HELP_OPENED);
      return Status{};
    case U'a':
    case U':':
      open_palette(app);
      return Status{};
    case U'n':
      open_composer(app);
      return Status{};
    case U'r':
      return refresh_on_request(app, ctx);
    case U'p':
      return pull_action(app, ctx);
    case U'q':
      // Sets the flag and nothing more. The event loop draws one last frame and then returns.
      app.should_quit = true;
      return Status{};
    default:
      return std::nullopt;
  }
}

// Left and Right change the page but leave the focus on the menu. The letter o opens the pair page
// whatever page is shown, whereas page_key gives it another meaning on Stream.
Status menu_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key) {
  switch (key.code) {
    case KeyCode::Tab:
    case KeyCode::BackTab:
    case KeyCode::Enter:
    case KeyCode::Down:
      to_page(app);
      break;
    case KeyCode::Left:
      switch_page(app, -1);
      break;
    case KeyCode::Right:
      switch_page(app, 1);
      break;
    case KeyCode::Esc:
      info(app, MENU_ALREADY);
      break;
    case KeyCode::Char:
      if (key.ch == U'h') switch_page(app, -1);
      if (key.ch == U'l') switch_page(app, 1);
      if (key.ch == U'o') return open_pair_page_action(app, ctx);
      break;
    default:
      break;
  }
  return {};
}

// The Help page scrolls as the Detail overlay does, no further than its last line shows; false
// for the keys that do not scroll it.
bool help_scroll_key(TuiApp& app, const KeyEvent& key) {
  const int limit = app.help_scroll_limit;
  // The stored offset may exceed a limit that has since shrunk. With offset 40 and limit 30, Up
  // starts from 30 and gives 29; starting from 40 it would give 39, be clamped to 30 and seem to
  // do nothing.
  int scroll = std::min<int>(app.help_scroll, limit);
  if (key.code == KeyCode::Up || is_char(key, 'k')) {
    scroll -= 1;
  } else if (key.code == KeyCode::Down || is_char(key, 'j')) {
    scroll += 1;
  } else if (key.code == KeyCode::PageUp) {
    scroll -= DETAIL_PAGE_STEP;
  } else if (key.code == KeyCode::PageDown) {
    scroll += DETAIL_PAGE_STEP;
  } else if (key.code == KeyCode::Home || is_char(key, 'g')) {
    scroll = 0;
  } else if (key.code == KeyCode::End || is_char(key, 'G')) {
    scroll = limit;
  } else {
    return false;
  }
  app.help_scroll = static_cast<uint16_t>(std::clamp(scroll, 0, limit));
  return true;
}

// Page focus; `skip_preview` is set for the keys that return before the preview reload.
Status page_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key,
                bool& skip_preview) {
  // Tried first, as the arrows, j, k, g and G would otherwise move the item selection behind the
  // Help page. Keys that do not scroll, such as Tab, Left and Esc, go on to the switch below.
  if (app.page == TuiPage::Help && help_scroll_key(app, key)) return {};
  const bool stream = app.page == TuiPage::Stream;
  switch (key.code) {
    case KeyCode::Tab:
    case KeyCode::BackTab:
      to_menu(app, MENU_FOCUSED);
      return {};
    case KeyCode::Enter:
      if (stream) open_detail(app, ctx);
      return {};
    case KeyCode::Down:
      move_selection(app, 1);
      return {};
    case KeyCode::Up:
      move_selection(app, -1);
      return {};
    case KeyCode::Left:
    case KeyCode::Esc:
      to_menu(app, RETURNED_TO_MENU);
      return {};
    // Leaves the switch to share the code for g below. Past that test the key is sure to be a
    // Char, so key.ch can be switched on.
    case KeyCode::Home:
      break;
    case KeyCode::End:
      select_last(app);
      return {};
    case KeyCode::Char:
      break;
    default:
      return {};
  }
  if (key.code == KeyCode::Home || is_char(key, 'g')) {
    select_first(app);
    return {};
  }
  const bool has_row = selected_item(app) != nullptr;
  switch (key.ch) {
    case U'j':
      move_selection(app, 1);
      break;
    case U'k':
      move_selection(app, -1);
      break;
    case U'h':
      to_menu(app, RETURNED_TO_MENU);
      break;
    case U'G':
      select_last(app);
      break;
    case U'o':
      if (!stream) return open_pair_page_action(app, ctx);
      if (!has_row) {
        // With no row selected there is nothing to open, and handle_key is told to leave the
        // preview as it is.
        skip_preview = true;
        break;
      }
      return open_selected_item(app, ctx);
    case U'e':
      if (!stream) break;
      if (!has_row) {
        skip_preview = true;
        break;
      }
      return export_selected_item(app, ctx);
    case U'/':
      if (!stream) break;
      app.filter_editing = true;
      // Kept for Esc. The input starts from the filter in force, so typing c after "ab" filters by
      // "abc", and Esc brings "ab" back.
      app.filter_before_edit = app.filter;
      app.filter_input = app.filter;
      info(app, FILTER_STARTED);
      break;
    case U'c':
      if (!stream) break;
      // The input is emptied along with the filter so that the two do not differ.
      app.filter_input.clear();
      set_filter(app, {}, true);
      set_status(app, "Stream filter cleared.", StatusTone::Success);
      break;
    case U'd':
      if (stream) return ask_delete_selected(app, ctx);
      break;
    case U'y':
      if (stream) return copy_selected_text(app, ctx);
      break;
    case U'm':
      if (stream) return mark_intent(app, ctx, model::IntentState::Pending);
      break;
    case U'x':
      if (stream) return mark_intent(app, ctx, model::IntentState::Completed);
      break;
    case U'v':
      if (stream) return mark_intent(app, ctx, model::IntentState::Revoked);
      break;
    default:
      break;
  }
  return {};
}

// Copies what route_key may have to put back. The overlay goes in with its contents, so a closed
// composer returns with its draft. Items are not part of it.
ScreenBeforeKey screen_of(const TuiApp& app) {
  return {.overlay = app.overlay,
          .filter = app.filter,
          .filter_input = app.filter_input,
          .filter_before_edit = app.filter_before_edit,
          .filter_editing = app.filter_editing,
          .page = app.page,
          .page_focused = app.page_focused,
          .selected_item = app.selected_item,
          .status = status_text(app),
          .status_tone = app.status_tone};
}

void restore_screen(TuiApp& app, ScreenBeforeKey screen) {
  app.overlay = std::move(screen.overlay);
  app.filter_input = std::move(screen.filter_input);
  app.filter_before_edit = std::move(screen.filter_before_edit);
  app.filter_editing = screen.filter_editing;
  app.page = screen.page;
  app.page_focused = screen.page_focused;
  // Set before set_filter, which clamps it: the rows may be fewer now than when the screen was
  // saved.
  app.selected_item = screen.selected_item;
  set_filter(app, std::move(screen.filter), false);  // a refresh may have come in between
  set_status(app, std::move(screen.status), screen.status_tone);
}

}  // namespace

Status handle_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key) {
  bool skip_preview = false;
  Status handled;
  // Shared keys win over the focused part, so a letter bound in global_key never reaches page_key
  // or menu_key.
  if (auto global = global_key(app, ctx, key)) {
    handled = std::move(*global);
  } else if (app.page_focused) {
    handled = page_key(app, ctx, key, skip_preview);
  } else {
    handled = menu_key(app, ctx, key);
  }
  // A failed action returns here, before the preview is loaded.
  TRY_STATUS(handled);
  // Keeps the preview in step with the selected row.
  if (!skip_preview && app.page == TuiPage::Stream && app.page_focused) {
    load_bundle_preview(app, ctx);
  }
  return {};
}

// The event loop compares two of these to see whether an action changed the screen under queued
// keys. Just the kind of overlay counts, so scrolling a detail or adding to a draft is no change
// of mode. A field added here makes more queued keys go stale.
DashboardMode dashboard_mode(const TuiApp& app) {
  return DashboardMode{.overlay = overlay_kind(app.overlay),
                       .filter_editing = app.filter_editing,
                       .page = app.page,
                       .page_focused = app.page_focused};
}

// Other modifiers may be held as well. The loop asks this while a request waits and route_key asks
// it for routed keys, so Ctrl+C means the same in both places.
bool interrupts(const KeyEvent& key) {
  return is_char(key, 'c') && with_control(key);
}

// Lets the loop end early for a queued q without routing it. The overlay and filter tests matter
// because there q is text, closes the detail or does nothing.
bool quits(const TuiApp& app, const KeyEvent& key) {
  if (interrupts(key)) return true;
  return is_char(key, 'q') && key.modifiers == MOD_NONE && !app.overlay && !app.filter_editing;
}

// The loop routes a key accepted here in the middle of another request's wait, so it must not
// start a request or change items. Check this list whenever a key gets a new action. For example r
// and p are absent because they would begin a refresh or a pull inside the one that is waiting.
bool acts_during_wait(const TuiApp& app, const KeyEvent& key) {
  // A paste is text or nothing: it waits like the keys that change the state it lands in.
  if (key.kind == KeyEventKind::Release || key.code == KeyCode::Paste || app.filter_editing) {
    return false;
  }
  if (key.code == KeyCode::Char && with_chord(key)) return false;
  // The detail overlay just scrolls or closes. The others hold a draft, a deletion to confirm or a
  // choice of action, so their keys wait their turn.
  if (app.overlay) return std::holds_alternative<DetailOverlay>(*app.overlay);
  switch (key.code) {
    case KeyCode::Tab:
    case KeyCode::BackTab:
    case KeyCode::Enter:
    case KeyCode::Up:
    case KeyCode::Down:
    case KeyCode::Left:
    case KeyCode::Right:
    case KeyCode::Esc:
    case KeyCode::Home:
    case KeyCode::End:
    case KeyCode::PageUp:
    case KeyCode::PageDown:
      return true;
    case KeyCode::Char:
      // These letters move, change page or open Help. q is left out because Loop::on_wait decides
      // about it through quits.
      return std::u32string_view(U"jkhlgG1234?").find(key.ch) != std::u32string_view::npos;
    default:
      return false;
  }
}

Status route_key(TuiApp& app, const relay::CliContext& ctx, const KeyEvent& key) {
  // Tested before the cut marks, so that letting go of a key does not discard the saved screen.
  if (key.kind == KeyEventKind::Release) return {};
  // An Esc (or Alt+[) that a slow link cut from the paste after it acted as a key; the paste
  // undoes it, so a draft it closed takes the paste.
  if (key.cut_mark == CutMark::Tail && app.before_cut_mark) {
    restore_screen(app, *std::exchange(app.before_cut_mark, std::nullopt));
  }
  // The saved screen lasts just until the next key that is not a Head, since by then the key has
  // proved to be a real one or its paste has arrived.
  if (key.cut_mark != CutMark::Head) {
    app.before_cut_mark.reset();
  } else if (!app.before_cut_mark) {
    // Saved before the key acts. When Heads follow one another the first screen is kept, so the
    // paste undoes them all.
    app.before_cut_mark = screen_of(app);
  }
  // Comes before the overlay and the filter, which take Control letters as chords and would drop
  // this one.
  if (interrupts(key)) {
    app.should_quit = true;
    return {};
  }
  // Matches the order of the branches below: an open overlay gets the key even while the filter is
  // being edited, so the filter counts only without one.
  const bool takes_text = (app.overlay && std::holds_alternative<ComposerOverlay>(*app.overlay)) ||
                          (!app.overlay && app.filter_editing);
  if (key.code == KeyCode::Paste && !takes_text) {
    // A paste is text only where text is typed; none of it is a key anywhere else.
    info(app, PASTE_LEFT_ALONE);
    return {};
  }
  if (app.overlay) return overlay_key(app, ctx, key);
  if (app.filter_editing) {
    filter_key(app, key);
    return {};
  }
  // A chord is never the plain letter: Ctrl+X must not mark an item done. Outside the composer
  // none is bound.
  if (key.code == KeyCode::Char && with_chord(key)) return {};
  return handle_key(app, ctx, key);
}

}  // namespace ferrylo::tui
