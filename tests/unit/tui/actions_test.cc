/*
 * Drives the dashboard's delete, copy, open, export and pair page actions against a test store, a
 * test relay and stub programs. A test first fills the store, then calls refreshed_app(), because
 * the actions pick their item from the snapshot taken there, and last checks the status line, the
 * store and what the stubs recorded. Deletion takes two calls: asking puts the item's id and name
 * into the overlay, and confirming acts on that overlay, not on the selection. The actions here
 * return success even when the work fails, so the outcome has to be read from the status text and
 * its tone.
 */
#include "tui/actions.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "cli/pair_url.h"
#include "dashboard_store_fixture.h"
#include "platform/clipboard.h"
#include "tui/composer.h"
#include "tui/pull.h"
#include "views_fixture.h"

namespace ferrylo::tui {
namespace {

namespace fs = std::filesystem;
using store_testing::DashboardTest;

class ActionsTest : public DashboardTest {
 protected:
  // xclip that keeps what it was given in `clipboard` and its arguments in `xclip.args`.
  void clipboard_stub() {
    // The stub writes its arguments one per line, then turns into cat, which copies its input to
    // the file. The full path to cat keeps it independent of the PATH that the test runs with.
    stub("xclip", "printf '%s\\n' \"$@\" > '" + (tmp_ / "xclip.args").string() +
                      "'\nexec /bin/cat > '" + (tmp_ / "clipboard").string() + "'");
  }
  // No value means that the stub did not get as far as its copy. An empty text put on the
  // clipboard would give an empty string instead, because the shell creates the file before cat
  // starts.
  std::optional<std::string> clipboard() {
    if (!fs::exists(tmp_ / "clipboard")) return std::nullopt;
    return storage::testing::read_text(tmp_ / "clipboard");
  }
  // Asks the store, not the snapshot, so it also notices a row that the dashboard still lists. The
  // id goes into the SQL as it is and must hold no quote.
  bool stored(const std::string& id) {
    return !query(*store, "SELECT id FROM items WHERE id = '" + id + "'").empty();
  }
  // The tone is checked along with the text, since it tells a refusal (Warning) from a failure
  // (Error).
  void expect_status(const TuiApp& app, const std::string& text, StatusTone tone) {
    EXPECT_EQ(app.status_message, text);
    EXPECT_EQ(app.status_tone, tone);
  }
};

TEST_F(ActionsTest, AskingKeepsTheItemInTheConfirmation) {
  add_note("unnamed");
  // The note is the only row so far, so the update without a WHERE leaves the file added next with
  // its name.
  exec(*store, "UPDATE items SET name = NULL");
  const auto named = add_file("report.pdf", "%PDF");
  TuiApp app = refreshed_app();
  // The palette acts on the Stream selection whatever page it was opened on.
  app.page = TuiPage::Help;

  select(app, named.id);
  ASSERT_TRUE(ask_delete_selected(app, context));
  ASSERT_TRUE(app.overlay);
  const auto* confirm = std::get_if<ConfirmDeleteOverlay>(&*app.overlay);
  ASSERT_NE(confirm, nullptr);
  EXPECT_EQ(confirm->item_id, named.id);
  EXPECT_EQ(confirm->item_name, "report.pdf");
  expect_status(app, "Confirm delete with Enter or y. Esc cancels.", StatusTone::Warning);

  // The list is newest first: the file is at 0 and the older, now unnamed note at 1.
  app.selected_item = 1;
  const std::string unnamed = selected_item(app)->id;
  // Asking again while a confirmation is open replaces it. With no name to show, the item's id
  // takes its place.
  ASSERT_TRUE(ask_delete_selected(app, context));
  EXPECT_EQ(std::get<ConfirmDeleteOverlay>(*app.overlay).item_name, unnamed);

  cancel_delete(app);
  EXPECT_FALSE(app.overlay);
  expect_status(app, "Delete canceled.", StatusTone::Warning);
  EXPECT_TRUE(stored(named.id));
}

TEST_F(ActionsTest, ConfirmingDeletesLocallyWithoutAPeer) {
  const auto item = add_file("report.pdf", "%PDF");
  add_note("stays");
  TuiApp app = refreshed_app();
  select(app, item.id);
  ASSERT_TRUE(ask_delete_selected(app, context));
  app.selected_item = 0;  // the confirmation keeps its own id

  // Index 0 is the newer note. A deletion that followed the selection would remove "stays" and
  // leave the file, and the checks on item.id would fail.
  ASSERT_TRUE(confirm_delete(app, context));
  EXPECT_FALSE(app.overlay);
  EXPECT_FALSE(stored(item.id));
  EXPECT_FALSE(fs::exists(item.content_ref));
  // The test does not refresh after confirming, so a count of one, down from two, shows that
  // confirm_delete renewed the snapshot itself.
  EXPECT_EQ(app.snapshot->status.items.size(), 1u);
  expect_status(app, "Deleted report.pdf locally. Pair another device to sync the delete later.",
                StatusTone::Success);
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/push").empty());
}

TEST_F(ActionsTest, ConfirmingPublishesTheTombstoneToAPeer) {
  // The paired phone is what makes the deletion go out. Without a peer, as in the test before, no
  // push is made.
  pair_phone();
  const auto item = add_note("gone soon");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(ask_delete_selected(app, context));
  ASSERT_TRUE(confirm_delete(app, context));
  expect_status(app, "Deleted Pasted text and published the deletion snapshot.",
                StatusTone::Success);
  const auto pushes = relay.requests("POST", "/v1/relay/push");
  ASSERT_EQ(pushes.size(), 1u);
  // The row is gone from the store by now, so the push has to carry the id as a record marked
  // deleted for the phone to learn of it.
  EXPECT_NE(pushes[0].body.find("\"id\":\"" + item.id + "\""), std::string::npos);
  EXPECT_NE(pushes[0].body.find("\"deleted\":true"), std::string::npos);
}

TEST_F(ActionsTest, AFailedPushKeepsTheLocalDeletionAndTheDashboard) {
  const auto item = add_note("gone");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(ask_delete_selected(app, context));
  // The address changes only after the question was asked, so the failure falls within the
  // confirmation. The relay is contacted even though no phone is paired, which is why a closed
  // port is enough to make publishing fail.
  context.api_base = relay::testing::closed_port_url();
  ASSERT_TRUE(confirm_delete(app, context));
  expect_status(app,
                "Deleted Pasted text locally, but publishing the deletion failed: request failed: "
                "could not connect to the relay (connection refused)",
                StatusTone::Error);
  EXPECT_FALSE(stored(item.id));
  EXPECT_TRUE(app.snapshot->status.items.empty()) << "refreshed after the failure";
}

TEST_F(ActionsTest, CopyPutsTheWholeNoteOnTheClipboard) {
  clipboard_stub();
  // A long text with a line break, a character outside ASCII and no final newline: a copy taken
  // from a shortened or one-line preview would differ from it.
  const std::string text = std::string(600, 'x') + "\nend ✓";
  add_note(text);
  TuiApp app = refreshed_app();
  ASSERT_TRUE(copy_selected_text(app, context));
  expect_status(app, "Copied the selected text item to your clipboard.", StatusTone::Success);
  // Comparing the optional with a string also fails when it holds no value, so this covers a stub
  // that was not run.
  EXPECT_EQ(clipboard(), text);
  EXPECT_EQ(recorded_args("xclip"), "-selection\nclipboard\n");
}

TEST_F(ActionsTest, CopyRefusals) {
  clipboard_stub();
  const auto image = add_file("photo.png", "\x89PNG");
  const auto note = add_note("removed by another program");
  TuiApp app = refreshed_app();

  select(app, image.id);
  ASSERT_TRUE(copy_selected_text(app, context));
  expect_status(app, "Copy is available for text items only right now.", StatusTone::Warning);

  select(app, note.id);
  // The row is removed behind the dashboard's back. The snapshot still lists the note, so the copy
  // passes the check for a text item and finds out only when it asks the store.
  exec(*store, "DELETE FROM items WHERE id = '" + note.id + "'");
  ASSERT_TRUE(copy_selected_text(app, context));
  expect_status(app, "That item no longer has local text content.", StatusTone::Warning);
  EXPECT_EQ(clipboard(), std::nullopt);
}

// A local failure is an Error in the status line that says what went wrong; the dashboard
// goes on (the action gives no error to end it with).
TEST_F(ActionsTest, ACopyThatCannotBeDoneIsAnErrorInTheStatusLine) {
  const auto note = add_note("nowhere to go");
  TuiApp app = refreshed_app();
  // The usual case over SSH: no clipboard program at all.
  ASSERT_TRUE(copy_selected_text(app, context));
  expect_status(app,
                std::string(platform::CLIPBOARD_FAILURE) +
                    ": no clipboard program found (xclip or xsel is needed)",
                StatusTone::Error);

  // A program that is found but exits with an error gets its own cause, unlike the case above
  // where none was found.
  stub("xclip", "exit 1");
  ASSERT_TRUE(copy_selected_text(app, context));
  EXPECT_EQ(app.status_message, std::string(platform::CLIPBOARD_FAILURE) + ": xclip failed");

  // The clipboard works from here on, so the failure that follows can come only from reading the
  // note.
  clipboard_stub();
  // The row stays while its content file goes. That is an Error, whereas a row that has gone is a
  // Warning in CopyRefusals. Joining with root() works for a relative reference and for an
  // absolute one, which replaces the left side.
  fs::remove(root() / note.content_ref);
  ASSERT_TRUE(copy_selected_text(app, context));
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  EXPECT_TRUE(app.status_message.starts_with("Could not read the selected text: "))
      << app.status_message;
  EXPECT_EQ(clipboard(), std::nullopt);
}

TEST_F(ActionsTest, OpenStartsTheDesktopOpener) {
  recording_stub("xdg-open");
  const auto item = add_file("report.pdf", "%PDF");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(open_selected_item(app, context));
  expect_status(app, "Opened the selected item with the desktop default app.", StatusTone::Success);
  // The opener gets one argument, the path of the stored file, with nothing before or after it.
  EXPECT_EQ(recorded_args("xdg-open"), item.content_ref + "\n");
}

TEST_F(ActionsTest, ExportCopiesIntoDownloads) {
  // The export is expected under the test's own home folder, and the folder is created before the
  // action runs.
  const fs::path downloads = tmp_ / "home" / "Downloads";
  fs::create_directories(downloads);
  add_file("report.pdf", "%PDF-1.7");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(export_selected_item(app, context));
  const fs::path written = downloads / "report.pdf";
  expect_status(app, "Exported selected item to " + written.string() + ".", StatusTone::Success);
  EXPECT_EQ(storage::testing::read_text(written), "%PDF-1.7");
}

TEST_F(ActionsTest, ItemActionsWithoutASelectionDoNothing) {
  recording_stub("xdg-open");
  clipboard_stub();
  add_note("filtered away");
  TuiApp app = refreshed_app();
  // The store does hold an item, but the filter hides it, so there is no selection to act on.
  app.filter = "no such item";
  set_status(app, "before", StatusTone::Info);
  // The list works because these functions have one signature and so one pointer type.
  // confirm_delete belongs here too: with no confirmation in the overlay it has nothing to delete.
  for (auto action : {ask_delete_selected, copy_selected_text, open_selected_item,
                      export_selected_item, confirm_delete}) {
    ASSERT_TRUE(action(app, context));
    EXPECT_FALSE(app.overlay);
    expect_status(app, "before", StatusTone::Info);
  }
  EXPECT_EQ(recorded_args("xdg-open"), std::nullopt);
  EXPECT_EQ(clipboard(), std::nullopt);
}

// Open and export of an item removed since the last refresh would otherwise report a success
// (nothing opened, an empty path exported).
TEST_F(ActionsTest, OpenAndExportOfAVanishedItemWarn) {
  recording_stub("xdg-open");
  const auto item = add_file("report.pdf", "%PDF");
  TuiApp app = refreshed_app();
  exec(*store, "DELETE FROM items");
  for (auto action : {open_selected_item, export_selected_item}) {
    // Set anew for each action, so that the warning left by the first cannot pass for the
    // second's.
    set_status(app, "before", StatusTone::Info);
    ASSERT_TRUE(action(app, context));
    expect_status(app, "That item is no longer stored locally.", StatusTone::Warning);
  }
  EXPECT_EQ(recorded_args("xdg-open"), std::nullopt);
}

TEST_F(ActionsTest, PairPageOpensTheTokensUrl) {
  recording_stub("xdg-open");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(open_pair_page_action(app, context));
  expect_status(app, "Opened the Ferrylo pair page in your browser.", StatusTone::Success);
  // The expected address is built from the pairing's token by the same function that the command
  // line code offers, so this checks the token and the call, not the address format.
  EXPECT_EQ(recorded_args("xdg-open"), cli::pair_url(pairing.pairing_token) + "\n");
}

TEST_F(ActionsTest, APairPageThatCannotOpenIsAnErrorInTheStatusLine) {
  // No opener on the test PATH: nothing can be started.
  TuiApp app = refreshed_app();
  ASSERT_TRUE(open_pair_page_action(app, context));
  // The text nests its causes from the outside in: what the user asked for, the step that failed,
  // then the system's reason.
  expect_status(app,
                "Could not open the pair page: failed to open the browser pair page: could not "
                "start xdg-open: No such file or directory",
                StatusTone::Error);
}

// The status line after each action that names its item, drawn at 80 and 120 columns with a long
// name of wide characters: the name gives way, its start and extension kept, and the outcome
// stays in view.
TEST_F(ActionsTest, EveryOutcomeThatNamesItsItemKeepsItsPointInViewAt80And120Columns) {
  std::string name;
  // Each of these takes two columns, so the name alone needs 160 and cannot fit at either width.
  for (int i = 0; i < 20; ++i) name += "\u4e00\u4e25\u4e4a\u58fc";  // 80 wide characters
  fs::create_directories(tmp_ / "home" / "Downloads");
  int files = 0;
  // Adds a file with its own bytes, acts on it and returns the app for drawing. It uses EXPECT
  // because gtest's fatal ASSERT macros need a function that returns void.
  const auto act_on_new_file = [&](const std::function<Status(TuiApp&)>& act) {
    const auto item = add_file(name + ".txt", "bytes " + std::to_string(++files));
    TuiApp app = refreshed_app();
    select(app, item.id);
    const Status done = act(app);
    EXPECT_TRUE(done) << done.error().text();
    return app;
  };
  const auto mark = [&](TuiApp& app) {
    return mark_intent(app, context, model::IntentState::Completed);
  };
  // Both steps are needed, since confirm_delete works on the confirmation that asking leaves in
  // the overlay.
  const auto remove = [&](TuiApp& app) -> Status {
    TRY_STATUS(ask_delete_selected(app, context));
    return confirm_delete(app, context);
  };
  // A 503 from the relay makes the push itself fail, which gives the "but ... failed" wording and
  // not the one for having no peer.
  const auto refuse_push = [&] {
    relay.add_fault(test_relay::FaultRule::respond("POST", "/v1/relay/push", 503));
  };
  // The order of the cases matters. pair_phone() runs once, in the fourth, and the pairing lasts
  // for those after it, so the cases without a peer have to come first.
  const struct Case {
    const char* name;
    std::function<void()> before;
    std::function<Status(TuiApp&)> act;
    std::string point;       // what must show after the name
    bool name_first = true;  // the name's start shows: false for a path, whose folder comes first
  } cases[] = {
      {"mark, no peer", [] {}, mark, " as done locally."},
      {"delete, no peer", [] {}, remove, " locally. Pair another device"},
      {"export", [] {}, [&](TuiApp& app) { return export_selected_item(app, context); },
       "\u58fc.txt.", false},
      {"mark, synced", [&] { pair_phone(); }, mark, " as done and synced the Smart Ferry state."},
      {"delete, published", [] {}, remove, " and published the deletion snapshot."},
      {"mark, push refused", refuse_push, mark, " as done locally, but syncing failed: relay"},
      {"delete, push refused", refuse_push, remove,
       " locally, but publishing the deletion failed: r"},
  };
  // Gives the drawn row from "Status: " onward. If no row has it, the empty result makes the
  // searches below fail.
  const auto status_row = [](const TuiApp& app, uint16_t width) {
    const Buffer shown = testing::render(app, width, 24);
    for (uint16_t y = 0; y < 24; ++y) {
      const std::string row = shown.row_text(y);
      if (const size_t at = row.find("Status: "); at != std::string::npos) return row.substr(at);
    }
    return std::string();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    const TuiApp app = act_on_new_file(c.act);
    for (const uint16_t width : {80, 120}) {
      const std::string row = status_row(app, width);
      // The name's start, a mark where it was squeezed, its extension, then the point.
      if (c.name_first) {
        // The pattern wants the name's first two characters, an ellipsis and the extension with no
        // space between them, so a name cut off at its end does not match.
        EXPECT_TRUE(std::regex_search(row, std::regex("\u4e00\u4e25\\S*\u2026\\S*\\.txt")))
            << width << ": " << row;
      }
      EXPECT_NE(row.find(c.point), std::string::npos) << width << ": " << row;
    }
  }

  // A pulled item that cannot be fetched is named as the rows would name it, without its id.
  relay.put_item(pairing.pairing_token,
                 test_relay::Json{{"id", "60d0e4c0-0000-4000-8000-000000000001"},
                                  {"type", "file"},
                                  {"name", name + ".txt"},
                                  {"device_id", "phone-1"},
                                  {"updated_at", "2025-01-02T03:04:05Z"},
                                  {"bytes_b64", "not base64!"}});
  // The bytes_b64 put on the relay is not valid base64, so the pull sees the item but cannot take
  // its content.
  TuiApp app = refreshed_app();
  ASSERT_TRUE(pull_action(app, context));
  for (const uint16_t width : {80, 120}) {
    const std::string row = status_row(app, width);
    // The name must follow "Could not fetch " directly, so an id in between would fail the match.
    // Of the cause, its first letter is enough.
    EXPECT_TRUE(std::regex_search(
        row, std::regex("could not be fetched: Could not fetch \u4e00\u4e25\\S*\u2026\\S*"
                        "\\.txt: I")))
        << width << ": " << row;
  }
}

}  // namespace
}  // namespace ferrylo::tui
