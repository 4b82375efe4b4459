/*
 * Feeds key events to route_key and checks what they leave behind in a TuiApp: page, focus,
 * overlay, filter, selection, scroll position and status line. A test builds an app, either from a
 * hand-made snapshot or by a refresh from the fixture's store, sends keys through press, then
 * reads the fields. Which meaning a key has depends on the mode: an open overlay, filter editing,
 * menu focus or page focus. App state carries over from key to key, so the order of presses inside
 * a test matters. The fixture's store, relay and context last for the whole test, including across
 * the cases of a loop.
 */
#include "tui/key_routing.h"

#include <gtest/gtest.h>

#include <string>

#include "dashboard_store_fixture.h"
#include "storage/items.h"
#include "tui/labels.h"
#include "views_fixture.h"

namespace ferrylo::tui {
namespace {

using namespace testing;

KeyEvent key(KeyCode code, uint8_t modifiers = MOD_NONE) {
  return KeyEvent::key(code, modifiers);
}
// The character is passed as written: ch('G') is a capital with no MOD_SHIFT, so a test that wants
// the modifier names it.
KeyEvent ch(char32_t c, uint8_t modifiers = MOD_NONE) {
  return KeyEvent::character(c, modifiers);
}

// A real store, the loopback relay, and stub programs only (see DashboardTest).
class KeysTest : public store_testing::DashboardTest {
 protected:
  // Keys one after the other; every one must succeed.
  void press(TuiApp& app, const std::vector<KeyEvent>& keys) {
    for (const KeyEvent& k : keys) {
      const Status routed = route_key(app, context, k);
      // A failed ASSERT returns from press only, not from the test that called it, so later lines
      // of the test still run. It needs a void function, which is why press returns nothing.
      ASSERT_TRUE(routed) << routed.error().text();
    }
  }
};

// Page focus is the default because the keys that act on a row (d, x, v, Enter and so on) have no
// such effect in menu focus; pass false to test the menu.
TuiApp stream_app(std::vector<storage::ItemView> items, bool focused = true) {
  TuiApp app = app_with(snapshot(std::move(items)), TuiPage::Stream);
  app.page_focused = focused;
  return app;
}

TEST_F(KeysTest, CtrlCQuitsFromEveryModeButShiftedCDoesNot) {
  // Five equal copies, each then put in another mode: index 0 stays without overlay or filter
  // editing, 1 is the composer, 2 the filter, 3 the Detail overlay, 4 the palette.
  std::vector<TuiApp> modes(5, app_with(snapshot({text_item("a", "a")})));
  modes[1].overlay = ComposerOverlay{"draft"};
  modes[2].filter_editing = true;
  modes[2].page = TuiPage::Stream;
  modes[2].page_focused = true;
  modes[3].overlay = DetailOverlay{"t", "b", 0};
  modes[4].overlay = ActionPaletteOverlay{4};
  for (size_t i = 0; i < modes.size(); ++i) {
    // The shifted chord goes to a copy, so that whatever it does cannot change the mode in which
    // plain Ctrl+C is tried next.
    TuiApp shifted = modes[i];
    press(shifted, {ch('C', MOD_CONTROL | MOD_SHIFT)});
    EXPECT_FALSE(shifted.should_quit) << i;
    press(modes[i], {ch('c', MOD_CONTROL)});
    EXPECT_TRUE(modes[i].should_quit) << i;
  }
  // Q is not q.
  TuiApp app = app_with(snapshot({}));
  press(app, {ch('Q')});
  EXPECT_FALSE(app.should_quit);
  press(app, {ch('q')});
  EXPECT_TRUE(app.should_quit);
}

// Ctrl and Alt chords of the letters that act in a mode do nothing there: a paste reflex (Ctrl+V)
// must not revoke, Ctrl+X must not mark done, Ctrl+Y must not confirm a deletion.
TEST_F(KeysTest, ChordsDoOnlyWhatTheTablesBind) {
  // The last three rows start as plain Stream pages and get their overlays by index below, so a
  // row added or moved here shifts those indices.
  std::vector<std::pair<const char*, TuiApp>> modes{
      {"stream, page focus", stream_app({text_item("a", "a"), text_item("b", "b")})},
      {"menu focus", stream_app({text_item("a", "a")}, false)},
      {"confirm delete", stream_app({text_item("a", "a")})},
      {"detail", stream_app({text_item("a", "a")})},
      {"palette", stream_app({text_item("a", "a")})},
  };
  modes[2].second.overlay = ConfirmDeleteOverlay{"a", "a"};
  modes[3].second.overlay = DetailOverlay{"t", "b", 3};
  // Row 1 and the scroll position 3 above are neither first nor last, so a chord taken for j or k
  // would show as a change in either direction.
  modes[4].second.overlay = ActionPaletteOverlay{1};
  const KeyEvent chords[] = {
      ch('x', MOD_CONTROL), ch('x', MOD_ALT),     ch('v', MOD_CONTROL),
      ch('d', MOD_CONTROL), ch('y', MOD_CONTROL), ch('m', MOD_ALT),
      ch('q', MOD_CONTROL), ch('q', MOD_ALT),     ch('j', MOD_CONTROL),
      ch('n', MOD_ALT),     ch('a', MOD_CONTROL), ch('o', MOD_CONTROL),
      ch('2', MOD_ALT),     ch('/', MOD_CONTROL), ch('G', MOD_ALT | MOD_SHIFT),
  };
  for (auto& [name, start] : modes) {
    for (const KeyEvent& chord : chords) {
      SCOPED_TRACE(std::string(name) + ", chord on " + std::string(1, char(chord.ch)));
      // Set on the start state before the copy is made: a chord that reports anything at all, even
      // a refusal, replaces "before" and fails the check.
      set_status(start, "before", StatusTone::Info);
      TuiApp app = start;
      press(app, {chord});
      EXPECT_FALSE(app.should_quit);
      EXPECT_EQ(app.status_message, "before");
      EXPECT_EQ(dashboard_mode(app), dashboard_mode(start));
      EXPECT_EQ(app.selected_item, start.selected_item);
      // The mode check sees an overlay opened or closed; this one sees a change inside it, such as
      // Ctrl+J moving the scroll position from 3 to 4.
      if (app.overlay) {
        EXPECT_EQ(*app.overlay, *start.overlay);
      }
    }
  }
  // Asked once after both loops, so it covers all the modes and chords together: none of them sent
  // a push.
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/push").empty());
}

TEST_F(KeysTest, APasteIsTextOnlyWhereTextIsTyped) {
  TuiApp app = stream_app({text_item("a", "a")});
  app.overlay = ComposerOverlay{"x"};
  // The tab stays, \r\n becomes one newline and a lone \r becomes a newline too. The escape and
  // bell characters are dropped, but the printable rest of the color sequence, "[31m", stays as
  // text.
  press(app, {KeyEvent::paste("one\ttwo\r\nthree\rfour\x1b[31m\x07")});
  EXPECT_EQ(std::get<ComposerOverlay>(*app.overlay).draft, "xone\ttwo\nthree\nfour[31m");

  TuiApp filtering = stream_app({text_item("a", "alpha"), text_item("b", "beta")});
  // The filter is a single line, so here the pasted newline becomes a space, where the composer
  // keeps it.
  press(filtering, {ch('/'), KeyEvent::paste("be\nta")});
  EXPECT_EQ(filtering.filter_input, "be ta");

  // On the page a paste is no keys: "q" and "d" in it neither quit nor ask to delete.
  TuiApp page = stream_app({text_item("a", "a")});
  set_status(page, "before", StatusTone::Info);
  press(page, {KeyEvent::paste("qd")});
  EXPECT_FALSE(page.should_quit);
  EXPECT_FALSE(page.overlay);
  EXPECT_EQ(page.status_message,
            "Paste left alone: only the note composer (n) and the Stream filter (/) take text.");
  // Nor in an overlay: a "y" in it confirms no deletion.
  press(page, {ch('d'), KeyEvent::paste("y")});
  EXPECT_TRUE(page.overlay && std::holds_alternative<ConfirmDeleteOverlay>(*page.overlay));
}

// While a request or the write lock waits, only keys that neither need the relay nor change items
// (or the draft, the filter, a confirmation) act; the rest wait for the end of it.
TEST_F(KeysTest, OnlyKeysThatNeedNoRelayAndChangeNoItemActDuringAWait) {
  const TuiApp page = stream_app({text_item("a", "a"), text_item("b", "b")});
  const TuiApp menu = stream_app({text_item("a", "a")}, false);
  // Each call copies the two-item Stream page and puts the overlay on the copy; page itself stays
  // without one for the "page" rows.
  const auto with_overlay = [&](TuiOverlay overlay) {
    TuiApp app = page;
    app.overlay = std::move(overlay);
    return app;
  };
  TuiApp filter = page;
  filter.filter_editing = true;
  // The text is a letter that does act on the page when typed, so a paste mistaken for its letter
  // would be caught.
  const KeyEvent paste = KeyEvent::paste("j");
  const KeyEvent enter = key(KeyCode::Enter);
  // Some modes appear twice, once with keys that must wait and once with keys that act. The same
  // key can differ by mode: q waits on the page, where it quits, but acts in the Detail overlay,
  // which it only closes. Enter acts on the page, where it opens a detail, but waits in the
  // palette, where it runs a row.
  const struct Case {
    const char* mode;
    TuiApp app;
    std::vector<KeyEvent> keys;
    bool acts;
  } cases[] = {
      {"page",
       page,
       {ch('x'), ch('d'), ch('y'), ch('m'), ch('v'), ch('o'), ch('e'), ch('p'), ch('r'), ch('n'),
        ch('a'), ch(':'), ch('q'), ch('/'), ch('c'), ch('j', MOD_CONTROL), paste},
       false},
      {"menu", menu, {ch('o'), ch('p'), ch('r'), ch('n'), ch('a'), paste}, false},
      {"palette", with_overlay(ActionPaletteOverlay{1}), {enter, ch('j'), paste}, false},
      {"confirm delete", with_overlay(ConfirmDeleteOverlay{"a", "a"}), {ch('y'), enter}, false},
      {"composer", with_overlay(ComposerOverlay{"x"}), {ch('j'), enter, ch('2'), paste}, false},
      {"filter", filter, {ch('j'), enter, key(KeyCode::Esc), paste}, false},
      {"detail", with_overlay(DetailOverlay{"t", "b", 0}), {paste}, false},
      {"page",
       page,
       {ch('j'), ch('k'), ch('g'), ch('G'), ch('h'), ch('2'), ch('?'), key(KeyCode::Down),
        key(KeyCode::PageDown), key(KeyCode::End), key(KeyCode::Tab), enter, key(KeyCode::Esc)},
       true},
      {"menu", menu, {ch('l'), key(KeyCode::Left), key(KeyCode::Tab), ch('4')}, true},
      {"detail", with_overlay(DetailOverlay{"t", "b", 0}), {ch('j'), enter, ch('q')}, true},
  };
  for (const Case& c : cases) {
    for (const KeyEvent& k : c.keys) {
      // Only the question is asked here: no key is routed, so the apps in the table stay as they
      // were built and one app serves its whole list of keys.
      EXPECT_EQ(acts_during_wait(c.app, k), c.acts)
          << c.mode << ": " << (k.code == KeyCode::Char ? std::string(1, char(k.ch)) : "key")
          << " code " << static_cast<int>(k.code);
    }
  }
}

TEST_F(KeysTest, TheSelectionStaysOnItsItemAcrossMarksAndRefreshes) {
  const auto oldest = add_note("oldest");
  const auto middle = add_note("middle");
  add_note("newest");
  TuiApp app = refreshed_app();
  // The list is newest first, so middle is on row 1, between newest and oldest.
  select(app, middle.id);
  // Marking moves the item to the top; the next key still acts on it.
  press(app, {ch('x')});
  ASSERT_NE(selected_item(app), nullptr);
  EXPECT_EQ(selected_item(app)->id, middle.id);
  // Row 1 became row 0 and the selection went with it. Had the row number been kept, the next key
  // would have acted on "newest".
  EXPECT_EQ(app.selected_item, 0u);
  press(app, {ch('v')});
  EXPECT_EQ(selected_item(app)->id, middle.id);
  EXPECT_EQ(app.status_message,
            "Marked Pasted text as revoked locally. Pair another device to sync it.");

  // New items above it do not move it either.
  select(app, oldest.id);
  // After the marks the order is middle, newest, oldest, with oldest on row 2; two arrivals on top
  // push it to row 4.
  add_note("arrived");
  add_note("arrived too");
  ASSERT_TRUE(refresh(app, context));
  EXPECT_EQ(selected_item(app)->id, oldest.id);
  EXPECT_EQ(app.selected_item, 4u);

  // Gone: the row position stands, kept within the list.
  exec(*store, "DELETE FROM items WHERE id = '" + oldest.id + "'");
  ASSERT_TRUE(refresh(app, context));
  // Four items are left, on rows 0 to 3, so the old row 4 is cut to 3.
  EXPECT_EQ(app.selected_item, 3u);
}

TEST_F(KeysTest, MarkingDownTheListMarksEachItemOnce) {
  std::vector<std::string> ids;  // newest first, as the list shows them
  // The notes are added in reverse and each id goes to the front, so "first" is the newest note
  // and ids[0], and ids[i] is row i of the list before any mark.
  for (const char* text : {"fifth", "fourth", "third", "second", "first"}) {
    ids.insert(ids.begin(), add_note(text).id);
  }
  TuiApp app = refreshed_app();
  ASSERT_EQ(selected_item(app)->id, ids[0]);
  // Each mark puts its item on top; j goes on to the item that was below it.
  press(app, {ch('j'), ch('x'), ch('j'), ch('x'), ch('j'), ch('x')});
  // By index into ids, the list goes 0 1 2 3 4, then 1 0 2 3 4, then 2 1 0 3 4, then 3 2 1 0 4.
  // Counting rows alone, the second j would land on row 1, which is item 0 again, instead of item
  // 2.
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto row = storage::get_item(*store->db, ids[i]).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->intent_state,
              i >= 1 && i <= 3 ? model::IntentState::Completed : model::IntentState::Captured)
        << "item " << i;
  }
  EXPECT_EQ(selected_item(app)->id, ids[3]) << "the selection stays on the last marked item";
  // k goes to the one that was above it (the first item, now fourth); then rows count again.
  press(app, {ch('k')});
  // Just before its mark, item 3 stood below item 0 in 2 1 0 3 4, so item 0 is the neighbour that
  // k remembers.
  EXPECT_EQ(selected_item(app)->id, ids[0]);
  press(app, {ch('k')});
  // In 3 2 1 0 4 item 0 is on row 3, so a plain step up goes to row 2, item 1.
  EXPECT_EQ(selected_item(app)->id, ids[1]);

  // Marked out of the filter: the selection is on the item that was below it.
  app.filter = "captured";
  // The filter was set directly instead of typed, so nothing has adjusted the selection yet: it is
  // on row 2, while only items 0 and 4 are still captured and the list has two rows.
  clamp_selections(app);
  select(app, ids[0]);
  press(app, {ch('x')});
  // The mark makes item 0 completed, so it leaves the filtered list and item 4 is the one row
  // left.
  EXPECT_EQ(selected_item(app)->id, ids[4]);
}

TEST_F(KeysTest, AJumpOrANewFilterForgetsTheMarkedItemsOldNeighbours) {
  for (const char* text : {"six", "five", "four", "three", "two", "one"}) add_note(text);
  // After the mark the marked item is on top and selected; its old neighbours are rows 3
  // (below) and 2 (above), where j and k would go straight after the mark.
  struct Case {
    // The row is what plain counting gives among six items: from the top, j goes to 1; from the
    // last row, 5, k goes to 4. If the old neighbours were still remembered, the results would be
    // 3 and 2.
    const char* name;
    std::vector<KeyEvent> jump;
    KeyEvent step;
    size_t row;
  } cases[] = {
      {"g", {ch('g')}, ch('j'), 1},
      {"Home", {key(KeyCode::Home)}, ch('j'), 1},
      {"G", {ch('G')}, ch('k'), 4},
      {"End", {key(KeyCode::End)}, ch('k'), 4},
      {"a filter typed and taken back",
       {ch('/'), ch('p'), key(KeyCode::Backspace), key(KeyCode::Enter)},
       ch('j'),
       1},
      {"a filter edit canceled", {ch('/'), ch('p'), key(KeyCode::Esc)}, ch('j'), 1},
      {"the filter cleared", {ch('c')}, ch('j'), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The app is new in each case but the store is not: the order one case leaves is the start of
    // the next. The checks therefore compare row numbers and not fixed ids.
    TuiApp app = refreshed_app();
    app.page = TuiPage::Stream;
    app.page_focused = true;
    app.selected_item = 2;
    const std::string marked = selected_item(app)->id;
    press(app, {ch('x')});
    // A precondition: if the selection had not followed the mark, the step after the jump would
    // prove nothing about the neighbours.
    ASSERT_EQ(selected_item(app)->id, marked);
    for (const KeyEvent& k : c.jump) press(app, {k});
    press(app, {c.step});
    EXPECT_EQ(app.selected_item, c.row);
  }
}

TEST_F(KeysTest, DetailOverlayScrollsWithinItsLimits) {
  // The position is 16 bits wide and stops at 0 and 65535 instead of wrapping. A page is 12 lines:
  // 20 goes to 8, 1 to 13, while 5 stops at 0 and 65530 at 65535. End gives 65535 even for this
  // one-word body, so routing does not limit the position by the text.
  struct Case {
    uint16_t from;
    KeyEvent k;
    uint16_t to;
  } cases[] = {
      {0, key(KeyCode::Up), 0},
      {3, ch('k'), 2},
      {3, key(KeyCode::Down), 4},
      {65535, ch('j'), 65535},
      {5, key(KeyCode::PageUp), 0},
      {20, key(KeyCode::PageUp), 8},
      {65530, key(KeyCode::PageDown), 65535},
      {1, key(KeyCode::PageDown), 13},
      {40, key(KeyCode::Home), 0},
      {40, ch('g'), 0},
      {0, key(KeyCode::End), 65535},
      {0, ch('G'), 65535},
      {7, ch('x'), 7},
      {7, key(KeyCode::Tab), 7},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(snapshot({}));
    // Scrolling must leave the status line alone, and so must the keys with no meaning here, x and
    // Tab.
    app.status_message = "kept";
    app.overlay = DetailOverlay{"title", "body", c.from};
    press(app, {c.k});
    ASSERT_TRUE(app.overlay) << c.from;
    EXPECT_EQ(std::get<DetailOverlay>(*app.overlay).scroll, c.to) << c.from;
    EXPECT_EQ(app.status_message, "kept");
  }
  // Holding j: repeats count like presses, releases do nothing.
  TuiApp app = app_with(snapshot({}));
  app.overlay = DetailOverlay{"title", "body", 0};
  KeyEvent repeat = ch('j');
  repeat.kind = KeyEventKind::Repeat;
  KeyEvent release = ch('j');
  release.kind = KeyEventKind::Release;
  press(app, {ch('j'), repeat, repeat, release});
  EXPECT_EQ(std::get<DetailOverlay>(*app.overlay).scroll, 3);

  // The overlay takes q before the page does, so q closes it and must not also quit.
  for (const KeyEvent& close : {key(KeyCode::Enter), key(KeyCode::Esc), ch('q')}) {
    TuiApp closing = app_with(snapshot({}));
    closing.overlay = DetailOverlay{"title", "body", 9};
    press(closing, {close});
    EXPECT_FALSE(closing.overlay);
    EXPECT_FALSE(closing.should_quit);
  }
}

// At 80x24 the Help page shows 13 of its 46 lines; in page focus it scrolls as the Detail
// overlay does, but no further than its last line.
TEST_F(KeysTest, TheHelpPageScrollsInPageFocusToItsLastLine) {
  TuiApp app = app_with(snapshot({}), TuiPage::Help);
  // The render has to come before the scroll keys. route_key is given no screen size, so how far
  // End may go depends on the size last drawn: 46 lines less the 13 shown leaves 33.
  Buffer shown = render(app, 80, 24);
  EXPECT_TRUE(shows(shown, " lines 1-13 of 46 \u2022 Tab, then j/k scrolls ")) << screen(shown);
  press(app, {ch('j'), key(KeyCode::PageDown)});  // menu focus: j does nothing, PageDown neither
  EXPECT_EQ(app.help_scroll, 0);
  app.page_focused = true;
  // The steps run on one app, so each starts where the last one ended: PageUp takes 33 to 21 by
  // the page of 12, k then gives 20 and Down 21 again.
  const struct Case {
    KeyEvent k;
    uint16_t to;
  } steps[] = {
      {key(KeyCode::End), 33},
      {ch('j'), 33},
      {key(KeyCode::PageDown), 33},
      {key(KeyCode::PageUp), 21},
      {ch('k'), 20},
      {key(KeyCode::Down), 21},
      {ch('g'), 0},
      {key(KeyCode::Up), 0},
      {key(KeyCode::PageDown), 12},
      {ch('G'), 33},
  };
  for (const Case& c : steps) {
    press(app, {c.k});
    EXPECT_EQ(app.help_scroll, c.to) << static_cast<int>(c.k.code) << " " << char(c.k.ch);
  }
  shown = render(app, 80, 24);
  EXPECT_TRUE(shows(shown, "pair session the desktop app already uses.")) << screen(shown);
  EXPECT_TRUE(shows(shown, " lines 34-46 of 46 \u2022 j/k PageUp PageDown scroll "))
      << screen(shown);
  // A taller terminal shows it all: the position is kept within what is left to scroll.
  shown = render(app, 80, 60);
  EXPECT_TRUE(shows(shown, "\u2502Ferrylo TUI ")) << screen(shown);
  EXPECT_FALSE(shows(shown, " lines ")) << screen(shown);
  // At 60 rows nothing is left to scroll, so the old position 33 counts as 0 and k stays there.
  // Stepping from the stored 33 would give 32.
  press(app, {ch('k')});
  EXPECT_EQ(app.help_scroll, 0);
}

TEST_F(KeysTest, PaletteWrapsAndRunsTheChosenRowAfterClosing) {
  TuiApp app = app_with(snapshot({}));
  app.status_message = "kept";
  app.overlay = ActionPaletteOverlay{0};
  // The palette has rows 0 to 10, and unlike the page lists it wraps: Up from 0 gives 10, and j
  // from 10 gives 0.
  press(app, {key(KeyCode::Up)});
  EXPECT_EQ(std::get<ActionPaletteOverlay>(*app.overlay).selected, 10u);
  press(app, {ch('j')});
  EXPECT_EQ(std::get<ActionPaletteOverlay>(*app.overlay).selected, 0u);
  press(app, {key(KeyCode::Down), key(KeyCode::Down), key(KeyCode::Down), ch('k')});
  EXPECT_EQ(std::get<ActionPaletteOverlay>(*app.overlay).selected, 2u);
  // Row 2 opens the composer. The palette must be closed before its row runs, because both use the
  // same overlay field: closing it afterwards would remove the composer just opened.
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(app.overlay);
  EXPECT_EQ(std::get<ComposerOverlay>(*app.overlay).draft, "");
  EXPECT_EQ(app.status_message, "Compose a note. Ctrl+S sends it. Esc cancels.");
  EXPECT_EQ(app.status_tone, StatusTone::Info);

  TuiApp escaping = app_with(snapshot({}));
  escaping.status_message = "kept";
  escaping.overlay = ActionPaletteOverlay{6};
  // Esc closes the palette without running row 6, which the untouched status line shows.
  press(escaping, {key(KeyCode::Esc)});
  EXPECT_FALSE(escaping.overlay);
  EXPECT_EQ(escaping.status_message, "kept");
}

TEST_F(KeysTest, PaletteRowBeyondTheLastRefreshes) {
  // Without a snapshot at the start, the one found at the end can only have come from the refresh.
  TuiApp app = app_with(std::nullopt, TuiPage::Help);
  app.overlay = ActionPaletteOverlay{15};
  press(app, {key(KeyCode::Enter)});
  EXPECT_FALSE(app.overlay);
  EXPECT_TRUE(app.snapshot);
  EXPECT_EQ(app.status_message, "Live session refreshed.");
}

TEST_F(KeysTest, ComposerEditsTheDraft) {
  TuiApp app = app_with(snapshot({}));
  app.overlay = ComposerOverlay{};
  // Backspace on an empty draft does nothing. A letter with Alt is text, a letter with Ctrl is
  // not, and Tab and Left add nothing, so what remains is H, the accented e, a newline and x.
  press(app,
        {key(KeyCode::Backspace), ch('H', MOD_SHIFT), ch(U'\u00e9', MOD_ALT), key(KeyCode::Enter),
         ch('a', MOD_CONTROL), ch('x'), key(KeyCode::Tab), key(KeyCode::Left)});
  EXPECT_EQ(std::get<ComposerOverlay>(*app.overlay).draft, "H\u00e9\nx");
  // Removes x, then the newline, then the accented e. That letter takes two bytes in UTF-8, so
  // Backspace has to remove a whole character: cutting one byte would leave a broken one after the
  // H.
  press(app, {key(KeyCode::Backspace), key(KeyCode::Backspace), key(KeyCode::Backspace)});
  EXPECT_EQ(std::get<ComposerOverlay>(*app.overlay).draft, "H");

  // A blank draft is not sent, by either send key; the composer stays open.
  for (const KeyEvent& send : {ch('s', MOD_CONTROL), key(KeyCode::Enter, MOD_CONTROL)}) {
    TuiApp blank = app_with(snapshot({}));
    // Spaces and newlines alone count as blank, but the draft is kept as typed, not trimmed.
    blank.overlay = ComposerOverlay{" \n "};
    press(blank, {send});
    ASSERT_TRUE(blank.overlay);
    EXPECT_EQ(std::get<ComposerOverlay>(*blank.overlay).draft, " \n ");
    EXPECT_EQ(blank.status_message, "Write something first. Empty notes are ignored.");
    EXPECT_EQ(blank.status_tone, StatusTone::Warning);
  }

  // The draft still holds "H" here: Esc drops it without asking, whatever the composer contains.
  press(app, {key(KeyCode::Esc)});
  EXPECT_FALSE(app.overlay);
  EXPECT_EQ(app.status_message, "Text composer canceled.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
}

// An Esc that a slow link cut from the paste after it acts as the Esc key; the rest of the mark
// then undoes it, so the paste lands where it was pasted and no draft is lost to it.
TEST_F(KeysTest, APasteWhoseMarkBeganWithTheKeyBeforeItUndoesThatKey) {
  const auto cut = [](KeyEvent k, CutMark mark) {
    k.cut_mark = mark;
    return k;
  };
  // A bracketed paste begins with Esc [ 200 ~. Cut after its first byte, the start reads as the
  // Esc key; cut after the second, it reads as Alt+[. Head marks such a key, and Tail marks the
  // paste that arrives with the rest.
  const KeyEvent esc = cut(key(KeyCode::Esc), CutMark::Head);
  const KeyEvent alt_bracket = cut(ch('[', MOD_ALT), CutMark::Head);
  const KeyEvent rest = cut(KeyEvent::paste(" and q"), CutMark::Tail);
  TuiApp composing = stream_app({text_item("a", "a")});
  composing.overlay = ComposerOverlay{"my draft"};
  // The canceling Esc replaces this text, so undoing the key has to bring back the status line as
  // well as the draft.
  composing.status_message = "Compose a note. Ctrl+S sends it. Esc cancels.";
  TuiApp filtering = stream_app({text_item("a", "a"), text_item("b", "b")});
  // Leaves "a" in the filter, to which the paste is then added: "a and q".
  press(filtering, {ch('/'), ch('a')});
  const struct Case {
    const char* name;
    TuiApp app;
    std::vector<KeyEvent> keys;
    std::optional<std::string> draft;  // none: no composer open at the end
    std::string filter_input;
    std::string status;
  } cases[] = {
      {"Esc, then the rest of its mark",
       composing,
       {esc, rest},
       "my draft and q",
       "",
       "Compose a note. Ctrl+S sends it. Esc cancels."},
      {"Alt+[, then the rest of its mark",
       composing,
       {alt_bracket, rest},
       "my draft and q",
       "",
       "Compose a note. Ctrl+S sends it. Esc cancels."},
      {"the filter's Esc",
       filtering,
       {esc, rest},
       std::nullopt,
       "a and q",
       "Type to filter the stream. Enter applies, Esc cancels."},
      // Another key between: the Esc was the Esc key, and the paste has nowhere to go.
      {"Esc, a key, the rest",
       composing,
       {esc, ch('j'), rest},
       std::nullopt,
       "",
       "Paste left alone: only the note composer (n) and the Stream filter (/) take text."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TuiApp app = c.app;
    press(app, c.keys);
    const auto* composer = app.overlay ? std::get_if<ComposerOverlay>(&*app.overlay) : nullptr;
    EXPECT_EQ(composer ? std::optional(composer->draft) : std::nullopt, c.draft);
    EXPECT_EQ(app.filter_input, c.filter_input);
    // In these cases an expected filter text also means that editing must still be on, so the
    // table needs no separate column for it.
    EXPECT_EQ(app.filter_editing, !c.filter_input.empty());
    EXPECT_EQ(app.status_message, c.status);
  }
}

TEST_F(KeysTest, ComposerSendsTheNoteIntoTheStream) {
  TuiApp app = refreshed_app();
  app.overlay = ComposerOverlay{};
  press(app, {ch('h'), ch('i'), key(KeyCode::Enter), ch('!'), ch('s', MOD_CONTROL)});
  EXPECT_FALSE(app.overlay);
  // Sending also reloads the snapshot, so the note is in the list without a press of r.
  ASSERT_EQ(app.snapshot->status.items.size(), 1u);
  // The newline counts as a character in the message below: h, i, newline and ! make 4 chars on 2
  // lines.
  EXPECT_EQ(app.snapshot->status.items[0].text_content, "hi\n!");
  EXPECT_EQ(app.status_message,
            "Saved note locally: 4 chars, 2 line(s). Pair another device to sync it.");
}

TEST_F(KeysTest, ConfirmDeleteWaitsForItsKeysThenDeletes) {
  add_note("first");
  add_note("second");
  TuiApp app = refreshed_app();
  // Row 0 is the newest note, "second", and it is the selected one in a fresh app. The id is kept
  // because the status line names the note only as "Pasted text".
  const std::string doomed = app.snapshot->status.items[0].id;

  press(app, {ch('d')});
  ASSERT_TRUE(app.overlay);
  EXPECT_EQ(std::get<ConfirmDeleteOverlay>(*app.overlay).item_name, "Pasted text");
  EXPECT_EQ(app.status_message, "Confirm delete with Enter or y. Esc cancels.");
  // None of these keys is an answer, so the question stays open; q in particular must not quit
  // from here.
  press(app, {ch('x'), key(KeyCode::Down), ch('q'), key(KeyCode::Backspace)});
  ASSERT_TRUE(std::holds_alternative<ConfirmDeleteOverlay>(*app.overlay));
  EXPECT_FALSE(app.should_quit);

  press(app, {ch('n')});
  EXPECT_FALSE(app.overlay);
  EXPECT_EQ(app.status_message, "Delete canceled.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);

  // After the cancel, d has to ask again: the earlier question leaves nothing behind that would
  // let y delete by itself.
  press(app, {ch('d'), ch('y')});
  EXPECT_FALSE(app.overlay);
  ASSERT_EQ(app.snapshot->status.items.size(), 1u);
  EXPECT_NE(app.snapshot->status.items[0].id, doomed);
  EXPECT_EQ(app.status_message,
            "Deleted Pasted text locally. Pair another device to sync the delete later.");
}

TEST_F(KeysTest, FilterEditingNarrowsAtOnceAndEndsWithEnterOrEsc) {
  // Every item's search text holds "text/plain", "Smart Ferry" and so on: the names differ in
  // letters those leave out.
  TuiApp app = stream_app({text_item("1", "Budget"), text_item("2", "Notes"),
                           text_item("3", "Bug list"), text_item("4", "Plan")});
  // Only the applied filter is set, not filter_input; the / key has to copy it there, so that
  // editing starts from the filter in force.
  app.filter = "p";
  app.selected_item = 2;
  press(app, {ch('/')});
  EXPECT_TRUE(app.filter_editing);
  EXPECT_EQ(app.filter_input, "p");
  EXPECT_EQ(app.status_message, "Type to filter the stream. Enter applies, Esc cancels.");

  // Leaves "B", which fits Budget and Bug list. The selection goes from row 2 to 0, since the old
  // row means nothing in a list narrowed by another text.
  press(app, {key(KeyCode::Backspace), ch('B', MOD_SHIFT)});
  EXPECT_EQ(app.filter, "B");
  EXPECT_EQ(app.selected_item, 0u);
  EXPECT_EQ(filtered_item_indices(app).size(), 2u);
  // Control characters, page keys and q are the filter's own: none leaves editing.
  press(app, {ch('e'), ch('x', MOD_CONTROL), ch('q'), key(KeyCode::Left), ch('2')});
  EXPECT_EQ(app.filter, "Beq2");
  EXPECT_FALSE(app.should_quit);
  EXPECT_EQ(app.page, TuiPage::Stream);
  EXPECT_TRUE(app.page_focused);

  // Esc goes back to the filter in force before /, "p", and not to any of the texts applied while
  // typing.
  press(app, {key(KeyCode::Esc)});
  EXPECT_FALSE(app.filter_editing);
  EXPECT_EQ(app.filter, "p");
  EXPECT_EQ(app.filter_input, "p");
  EXPECT_EQ(app.status_message, "Filter edit canceled.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);

  // Backspace removes the p and leaves two spaces. A blank filter counts as none, so Enter reports
  // it as cleared, but the spaces stay in the text.
  press(app, {ch('/'), key(KeyCode::Backspace), ch(' '), ch(' '), key(KeyCode::Enter)});
  EXPECT_FALSE(app.filter_editing);
  EXPECT_EQ(app.status_message, "Filter cleared.");
  EXPECT_EQ(app.status_tone, StatusTone::Success);

  // Editing starts from those two spaces, so the text becomes two spaces and "bu"; with the
  // separator, the message has three spaces after its colon.
  press(app, {ch('/'), ch('b'), ch('u'), key(KeyCode::Enter)});
  EXPECT_EQ(app.status_message, "Stream filter applied:   bu");
  EXPECT_EQ(app.status_tone, StatusTone::Success);
  // Budget and Bug list match although the filter is in small letters and begins with spaces, so
  // neither case nor leading blanks count in the match.
  EXPECT_EQ(filtered_item_indices(app).size(), 2u);

  press(app, {ch('c')});
  EXPECT_EQ(app.filter, "");
  EXPECT_EQ(app.filter_input, "");
  EXPECT_EQ(app.status_message, "Stream filter cleared.");
  EXPECT_EQ(filtered_item_indices(app).size(), 4u);
}

TEST_F(KeysTest, PageAndMenuKeys) {
  // Written to the status line before the key and expected there afterwards, so a row with this
  // value also says that the key reports nothing.
  constexpr std::string_view unchanged = "(unchanged)";
  constexpr std::string_view page_focus =
      "Page content focused. Use Left, Esc, or Tab to get back to the menu.";
  constexpr std::string_view returned = "Returned to the top menu. Use Left/Right to switch pages.";
  // The pages form a ring in menu focus: Left from Dashboard gives Help, and l from Help gives
  // Dashboard. Down enters the page but j does not, although the two are the same inside a page. A
  // jump by number or ? always ends in menu focus, even when it started in the page.
  struct Case {
    TuiPage page;
    bool focused;
    KeyEvent k;
    TuiPage page_after;
    bool focused_after;
    std::string_view status;
  } cases[] = {
      // Menu focus.
      {TuiPage::Dashboard, false, key(KeyCode::Left), TuiPage::Help, false, unchanged},
      {TuiPage::Dashboard, false, key(KeyCode::Right), TuiPage::Stream, false, unchanged},
      {TuiPage::Help, false, ch('l'), TuiPage::Dashboard, false, unchanged},
      {TuiPage::Stream, false, ch('h'), TuiPage::Dashboard, false, unchanged},
      {TuiPage::Dashboard, false, key(KeyCode::Esc), TuiPage::Dashboard, false,
       "Top menu already focused. Press q to quit."},
      {TuiPage::Devices, false, key(KeyCode::Tab), TuiPage::Devices, true, page_focus},
      {TuiPage::Devices, false, key(KeyCode::BackTab), TuiPage::Devices, true, page_focus},
      {TuiPage::Help, false, key(KeyCode::Enter), TuiPage::Help, true, page_focus},
      {TuiPage::Stream, false, key(KeyCode::Down), TuiPage::Stream, true, page_focus},
      {TuiPage::Stream, false, ch('j'), TuiPage::Stream, false, unchanged},
      {TuiPage::Stream, false, key(KeyCode::Up), TuiPage::Stream, false, unchanged},
      {TuiPage::Stream, false, ch('/'), TuiPage::Stream, false, unchanged},
      {TuiPage::Stream, false, ch('d'), TuiPage::Stream, false, unchanged},
      // Page focus.
      {TuiPage::Stream, true, key(KeyCode::Tab), TuiPage::Stream, false,
       "Top menu focused. Use Left/Right to switch pages, Down or Tab to re-enter."},
      {TuiPage::Stream, true, key(KeyCode::Left), TuiPage::Stream, false, returned},
      {TuiPage::Devices, true, ch('h'), TuiPage::Devices, false, returned},
      {TuiPage::Help, true, key(KeyCode::Esc), TuiPage::Help, false, returned},
      {TuiPage::Stream, true, key(KeyCode::Right), TuiPage::Stream, true, unchanged},
      {TuiPage::Help, true, key(KeyCode::Enter), TuiPage::Help, true, unchanged},
      // Both focuses.
      {TuiPage::Devices, true, ch('2'), TuiPage::Stream, false, unchanged},
      {TuiPage::Stream, false, ch('4'), TuiPage::Help, false, unchanged},
      {TuiPage::Stream, true, ch('?'), TuiPage::Help, false,
       "Help opened. Tab back when you're ready."},
      // Not bound.
      {TuiPage::Stream, true, key(KeyCode::Backspace), TuiPage::Stream, true, unchanged},
      {TuiPage::Stream, true, key(KeyCode::PageDown), TuiPage::Stream, true, unchanged},
      {TuiPage::Stream, true, key(KeyCode::Delete), TuiPage::Stream, true, unchanged},
      {TuiPage::Dashboard, false, KeyEvent::function_key(5), TuiPage::Dashboard, false, unchanged},
      {TuiPage::Dashboard, false, ch('Z'), TuiPage::Dashboard, false, unchanged},
  };
  for (const auto& c : cases) {
    TuiApp app = app_with(snapshot({text_item("1", "one"), text_item("2", "two")}), c.page);
    app.page_focused = c.focused;
    app.status_message = std::string(unchanged);
    press(app, {c.k});
    // Character keys share one key code, so the label adds the character to tell their rows apart.
    const std::string label = std::to_string(static_cast<int>(c.page)) +
                              (c.focused ? " page " : " menu ") +
                              std::to_string(static_cast<int>(c.k.code)) + "/" +
                              std::to_string(static_cast<uint32_t>(c.k.ch));
    EXPECT_EQ(app.page, c.page_after) << label;
    EXPECT_EQ(app.page_focused, c.focused_after) << label;
    EXPECT_EQ(app.status_message, c.status) << label;
    EXPECT_FALSE(app.overlay) << label;
    EXPECT_FALSE(app.filter_editing) << label;
  }
}

TEST_F(KeysTest, SelectionKeysMoveTheSelectionOfTheFocusedPage) {
  TuiApp stream = stream_app({text_item("1", "a"), text_item("2", "b"), text_item("3", "c")});
  // The third step has no row to go to and stays on the last one, row 2; the list does not wrap.
  press(stream, {ch('j'), key(KeyCode::Down), key(KeyCode::Down)});
  EXPECT_EQ(stream.selected_item, 2u);
  press(stream, {ch('k')});
  EXPECT_EQ(stream.selected_item, 1u);
  press(stream, {key(KeyCode::Home)});
  EXPECT_EQ(stream.selected_item, 0u);
  press(stream, {ch('G')});
  EXPECT_EQ(stream.selected_item, 2u);
  press(stream, {ch('g')});
  EXPECT_EQ(stream.selected_item, 0u);
  press(stream, {key(KeyCode::End)});
  EXPECT_EQ(stream.selected_item, 2u);

  TuiApp devices = app_with(
      snapshot({}, remote_status(4, 0, {device("a"), device("b"), device("c")})), TuiPage::Devices);
  devices.page_focused = true;
  press(devices, {ch('G')});
  EXPECT_EQ(devices.selected_device, 2u);
  press(devices, {key(KeyCode::Up), key(KeyCode::Home)});
  EXPECT_EQ(devices.selected_device, 0u);
  // Devices and items have separate selections, so moves on the Devices page leave the Stream row
  // alone.
  EXPECT_EQ(devices.selected_item, 0u);
}

TEST_F(KeysTest, OverlayKeysOpenTheirOverlays) {
  // Both keys must work from the menu as well as from the page, and the palette starts at row 0
  // each time.
  for (const KeyEvent& palette : {ch('a'), ch(':')}) {
    for (const bool focused : {false, true}) {
      TuiApp app = app_with(snapshot({}), TuiPage::Devices);
      app.page_focused = focused;
      press(app, {palette});
      ASSERT_TRUE(app.overlay);
      EXPECT_EQ(std::get<ActionPaletteOverlay>(*app.overlay).selected, 0u);
      EXPECT_EQ(app.status_message, "Action palette opened.");
      EXPECT_EQ(app.page_focused, focused) << "opening changes no focus";
    }
  }
  TuiApp app = app_with(snapshot({}));
  press(app, {ch('n')});
  ASSERT_TRUE(app.overlay);
  EXPECT_EQ(std::get<ComposerOverlay>(*app.overlay).draft, "");
  EXPECT_EQ(app.status_message, "Compose a note. Ctrl+S sends it. Esc cancels.");
}

TEST_F(KeysTest, EnterOnAStreamRowOpensItsDetail) {
  TuiApp app = stream_app({text_item("1", "first"), text_item("2", "second", "body text")});
  app.selected_item = 1;
  app.status_message = "kept";
  press(app, {key(KeyCode::Enter)});
  ASSERT_TRUE(app.overlay);
  const auto& detail = std::get<DetailOverlay>(*app.overlay);
  // The expected text comes from the function that builds it, applied to the item on row 1. The
  // literal title below is checked too, so that the comparison does not rest on that function
  // alone.
  const DetailText expected = item_detail_text(app.snapshot->status.items[1], std::nullopt);
  EXPECT_EQ(detail.title, expected.title);
  EXPECT_EQ(detail.title, "Text: second");
  EXPECT_EQ(detail.body, expected.body);
  EXPECT_EQ(detail.scroll, 0);
  EXPECT_EQ(app.status_message, "kept");
}

TEST_F(KeysTest, StreamItemKeysDoNothingWithoutARow) {
  for (const KeyEvent& k :
       {key(KeyCode::Enter), ch('d'), ch('e'), ch('y'), ch('m'), ch('x'), ch('v'), ch('o')}) {
    TuiApp app = stream_app({text_item("1", "only")});
    // The snapshot still holds an item and selected_item is still 0; only the filter hides it. The
    // keys must therefore go by the filtered rows: taking item 0 straight from the snapshot would
    // act on something the user cannot see.
    app.filter = "nothing matches";
    app.status_message = "kept";
    press(app, {k});
    EXPECT_FALSE(app.overlay) << static_cast<uint32_t>(k.ch);
    EXPECT_EQ(app.status_message, "kept") << static_cast<uint32_t>(k.ch);
  }
}

TEST_F(KeysTest, CopyRefusesAnImageItem) {
  TuiApp app = stream_app({file_item("1", "photo.png", "image/png")});
  // press requires route_key to succeed, so the refusal must be a warning in the status line and
  // not a failed Status.
  press(app, {ch('y')});
  EXPECT_EQ(app.status_message, "Copy is available for text items only right now.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
}

TEST_F(KeysTest, RefreshKeyReloadsAndAFailedPullIsAnErrorInTheStatusLine) {
  add_note("note");
  TuiApp app = app_with(std::nullopt);
  press(app, {ch('r')});
  ASSERT_TRUE(app.snapshot);
  EXPECT_EQ(app.snapshot->status.items.size(), 1u);
  EXPECT_EQ(app.status_message, "Live session refreshed.");

  // The pull needs the relay; with it gone, the key's action reports that and the dashboard
  // goes on.
  context.api_base = relay::testing::closed_port_url();
  // The Status is a success even though the pull failed: a failure of the action goes to the
  // status line, so that the caller does not end the dashboard for it.
  ASSERT_TRUE(route_key(app, context, ch('p')));
  EXPECT_EQ(app.status_message,
            "Pull failed: request failed: could not connect to the relay (connection refused)");
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  EXPECT_FALSE(app.should_quit);
}

}  // namespace
}  // namespace ferrylo::tui
