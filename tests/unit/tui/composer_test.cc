/*
 * Covers sending a note from the composer and marking an item's intent, from the dashboard state
 * through the store to the relay. Both save locally first and then try to share, so a failed push
 * changes the status line but undoes nothing in the store. The wording depends on whether a peer
 * is paired, whether the push worked and whether the item fitted into it. Tests call
 * refreshed_app() after filling the store and count sync log rows before and after where an action
 * must write nothing.
 */
#include "tui/composer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dashboard_store_fixture.h"
#include "relay/push.h"
#include "storage/export.h"
#include "storage/items.h"
#include "tui/labels.h"
#include "tui/toolkit/text.h"
#include "util/base64.h"
#include "views_fixture.h"

namespace ferrylo::tui {
namespace {

using model::IntentState;
using model::SuggestedActionId;
namespace fs = std::filesystem;
using store_testing::DashboardTest;

class ComposerTest : public DashboardTest {
 protected:
  // Opens the composer with the draft as if it had been typed, replacing whatever overlay was
  // open.
  static void compose(TuiApp& app, std::string draft) {
    app.overlay = ComposerOverlay{.draft = std::move(draft)};
  }
  // Reads the item from the store afresh, past the snapshot. The result has two layers: whether
  // the read worked, then whether the row exists. If either is lacking, the test is marked failed
  // and an empty item is returned, so the caller can go on without dereferencing nothing.
  model::StoredItem row(const std::string& id) {
    auto found = storage::get_item(*store->db, id);
    EXPECT_TRUE(found && *found) << id;
    return found && *found ? **found : model::StoredItem{};
  }
  static bool suggests(const model::StoredItem& item, SuggestedActionId id) {
    return std::any_of(item.suggested_actions.begin(), item.suggested_actions.end(),
                       [&](const auto& a) { return a.id == id; });
  }
};

TEST_F(ComposerTest, ABlankDraftIsRefusedAndStaysOpen) {
  TuiApp app = refreshed_app();
  // Counted after the refresh, so that rows logged during setup do not matter.
  const size_t logged = sync_log_rows();
  // The last draft is an em space, so blank covers Unicode white space and not only ASCII.
  for (const char* draft : {"", " \t\n\r\n ", "\u2003"}) {
    compose(app, draft);
    ASSERT_TRUE(submit_note(app, context));
    EXPECT_EQ(app.status_message, "Write something first. Empty notes are ignored.");
    EXPECT_EQ(app.status_tone, StatusTone::Warning);
    ASSERT_TRUE(app.overlay);
    // The draft must come back unchanged, white space included, so the user loses nothing by the
    // refusal.
    EXPECT_EQ(std::get<ComposerOverlay>(*app.overlay).draft, draft);
  }
  EXPECT_EQ(sync_log_rows(), logged);
  EXPECT_TRUE(query(*store, "SELECT id FROM items").empty());
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/push").empty());
}

TEST_F(ComposerTest, SubmitSavesTheDraftUntrimmedAndCountsIt) {
  // Characters are counted, not bytes: in the second draft the accented letter counts as 1 though
  // it takes two bytes, and with \r, \n and b that makes 4. A closing newline starts no further
  // line, so "  hello\n" has 2 + 5 + 1 = 8 characters on 1 line, while the empty line inside
  // "a\n\nb" counts and gives 3.
  struct Case {
    std::string draft;
    const char* status;
  } cases[] = {
      {"  hello\n", "Saved note locally: 8 chars, 1 line(s). Pair another device to sync it."},
      {"é\r\nb", "Saved note locally: 4 chars, 2 line(s). Pair another device to sync it."},
      {"a", "Saved note locally: 1 chars, 1 line(s). Pair another device to sync it."},
      {"a\n\nb", "Saved note locally: 4 chars, 3 line(s). Pair another device to sync it."},
  };
  for (const auto& c : cases) {
    TuiApp app = refreshed_app();
    compose(app, c.draft);
    ASSERT_TRUE(submit_note(app, context));
    EXPECT_FALSE(app.overlay);
    EXPECT_EQ(app.status_message, c.status);
    EXPECT_EQ(app.status_tone, StatusTone::Success);
    // The refresh already shows it, newest first.
    const auto& newest = app.snapshot->status.items.front();
    EXPECT_EQ(newest.name, "Pasted text");
    EXPECT_EQ(storage::read_item_text(*store, newest.id), c.draft);
  }
}

TEST_F(ComposerTest, SubmitSharesToAPeer) {
  pair_phone();
  TuiApp app = refreshed_app();
  compose(app, "for the phone");
  ASSERT_TRUE(submit_note(app, context));
  // With a peer the wording changes from saved to shared, while the counts follow the same rule.
  EXPECT_EQ(app.status_message, "Shared note into the stream: 13 chars, 1 line(s).");
  const auto pushes = relay.requests("POST", "/v1/relay/push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_NE(pushes[0].body.find("for the phone"), std::string::npos);
}

TEST_F(ComposerTest, SubmitWithoutAComposerDoesNothing) {
  TuiApp app = refreshed_app();
  // Another kind of overlay is open. Submitting must leave it as it is and not close it.
  app.overlay = ActionPaletteOverlay{.selected = 2};
  ASSERT_TRUE(submit_note(app, context));
  EXPECT_TRUE(std::holds_alternative<ActionPaletteOverlay>(*app.overlay));
  EXPECT_EQ(app.status_message, "Live session refreshed.");
}

TEST_F(ComposerTest, AFailedPushKeepsTheNoteAndTheDashboard) {
  TuiApp app = refreshed_app();
  // Changed after the refresh, so that only the sharing of the note meets the closed port.
  context.api_base = relay::testing::closed_port_url();
  compose(app, "kept locally");
  ASSERT_TRUE(submit_note(app, context));
  EXPECT_EQ(app.status_message,
            "Saved the note locally, but sharing it failed: request failed: could not connect to "
            "the relay (connection refused)");
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  // Stored, so the composer closes: sending the same draft again would store it twice.
  EXPECT_FALSE(app.overlay);
  // Exactly one row: the note was stored once, before the push was tried.
  EXPECT_EQ(query(*store, "SELECT text_preview FROM items"),
            (std::vector<std::vector<std::string>>{{"kept locally"}}));
  ASSERT_EQ(app.snapshot->status.items.size(), 1u);
}

TEST_F(ComposerTest, MarkingWithoutASelectionChangesNothing) {
  add_note("filtered away");
  TuiApp app = refreshed_app();
  app.filter = "nothing matches";
  set_status(app, "before", StatusTone::Info);
  const size_t logged = sync_log_rows();
  ASSERT_TRUE(mark_intent(app, context, IntentState::Completed));
  EXPECT_EQ(app.status_message, "before");
  EXPECT_EQ(sync_log_rows(), logged);
}

TEST_F(ComposerTest, MarkingAVanishedItemWarnsAndWritesNothing) {
  const auto note = add_note("deleted by a pull");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(storage::delete_item(*store, note.id));
  // Taken after the deletion, which may log rows of its own, so the comparison covers the mark
  // alone.
  const size_t logged = sync_log_rows();
  ASSERT_TRUE(mark_intent(app, context, IntentState::Pending));
  EXPECT_EQ(app.status_message, "Selected Smart Ferry no longer exists.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  EXPECT_EQ(sync_log_rows(), logged);
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/push").empty());
  // The write lock was given back.
  auto free = store->write_lock.try_acquire();
  // The first check is that trying the lock worked at all, the second that it was free. A mark
  // that returned early while holding it would fail the second.
  ASSERT_TRUE(free);
  EXPECT_TRUE(*free);
}

TEST_F(ComposerTest, MarkingDoneReportsDoneAndMovesTheItemUp) {
  const auto older = add_note("older");
  add_note("newer");
  // With no name, the message has to fall back to the id.
  exec(*store, "UPDATE items SET name = NULL WHERE id = '" + older.id + "'");
  TuiApp app = refreshed_app();
  select(app, older.id);
  const size_t logged = sync_log_rows();
  ASSERT_TRUE(mark_intent(app, context, IntentState::Completed));
  EXPECT_EQ(app.status_message,
            "Marked " + older.id + " as done locally. Pair another device to sync it.");
  EXPECT_EQ(app.status_tone, StatusTone::Success);
  // Marking renews updated_at, and the list is newest first, so the older note moves ahead of the
  // newer one.
  EXPECT_EQ(app.snapshot->status.items.front().id, older.id);
  EXPECT_EQ(app.snapshot->status.items.front().intent_state, IntentState::Completed);
  EXPECT_EQ(sync_log_rows(), logged + 1);
  const auto stored = row(older.id);
  // A finished item must no longer offer to be resumed. The test below sees the suggestion return
  // with Pending.
  EXPECT_FALSE(suggests(stored, SuggestedActionId::ResumeLater));
  EXPECT_GT(stored.updated_at, older.updated_at);
}

TEST_F(ComposerTest, RevokingStampsRevokedAtWhichLaterIntentsKeep) {
  const auto note = add_note("revocable");
  // Starts without a trust context, so revoking has to create one. The checks below show the
  // values it gets: local first, local provenance and no expiry.
  exec(*store, "UPDATE items SET trust_context_json = NULL");
  TuiApp app = refreshed_app();

  ASSERT_TRUE(mark_intent(app, context, IntentState::Revoked));
  const auto first = row(note.id);
  ASSERT_TRUE(first.trust_context && first.trust_context->revoked_at);
  EXPECT_TRUE(first.trust_context->local_first);
  EXPECT_EQ(first.trust_context->provenance, model::TrustProvenance::Local);
  EXPECT_FALSE(first.trust_context->expires_at);
  // One moment is used for both stamps, so the revocation and the change to the item agree.
  EXPECT_EQ(*first.trust_context->revoked_at, first.updated_at);
  EXPECT_EQ(app.status_message,
            "Marked Pasted text as revoked locally. Pair another device to "
            "sync it.");

  select(app, note.id);
  ASSERT_TRUE(mark_intent(app, context, IntentState::Revoked));
  const auto second = row(note.id);
  // Revoking again renews the stamp, and it must be strictly later even when the two marks follow
  // each other at once.
  EXPECT_GT(*second.trust_context->revoked_at, *first.trust_context->revoked_at);

  select(app, note.id);
  ASSERT_TRUE(mark_intent(app, context, IntentState::Pending));
  const auto pending = row(note.id);
  EXPECT_EQ(pending.intent_state, IntentState::Pending);
  // Going back to Pending changes the intent but not the record of the revocation, which still
  // carries the second stamp.
  EXPECT_EQ(pending.trust_context->revoked_at, second.trust_context->revoked_at);
  EXPECT_TRUE(suggests(pending, SuggestedActionId::ResumeLater));
  EXPECT_EQ(app.status_message,
            "Marked Pasted text as pending locally. Pair another device to "
            "sync it.");
}

TEST_F(ComposerTest, ALongNameIsSqueezedSoThatTheOutcomeOfAMarkFitsTheLine) {
  pair_phone();
  std::string name;
  // At two columns each this makes 160 columns before the extension, more than the line drawn
  // below can hold.
  for (int i = 0; i < 20; ++i) name += "\u9577\u3044\u540d\u524d";  // 80 wide characters
  add_file(name + ".pdf", "%PDF-bytes");
  relay.add_fault(test_relay::FaultRule::respond("POST", "/v1/relay/push", 503));
  TuiApp app = refreshed_app();
  ASSERT_TRUE(mark_intent(app, context, IntentState::Completed));
  // A view into app.status_message, so nothing may change that message while the pieces cut from
  // it are in use.
  const std::string_view status = app.status_message;
  const std::string_view outcome = " as done locally, but syncing failed: ";
  ASSERT_TRUE(status.starts_with("Marked ")) << status;
  const size_t name_end = status.find(outcome);
  ASSERT_NE(name_end, std::string_view::npos) << status;
  // "Marked " is 7 characters long, so the name runs from there to the start of the outcome.
  const std::string_view shown = status.substr(7, name_end - 7);
  // Measured in columns, since the byte length of such a name says little about the room it takes.
  EXPECT_LE(text_width(shown), MESSAGE_NAME_COLUMNS);
  EXPECT_TRUE(shown.starts_with("\u9577\u3044") && shown.ends_with(".pdf")) << shown;
  EXPECT_NE(shown.find(ELLIPSIS), std::string_view::npos) << shown;
  // At 120 columns the line shows the outcome and the start of its reason.
  const Buffer buf = testing::render(app, 120, 30);
  EXPECT_TRUE(testing::shows(
      buf, "syncing failed: " + std::string(status.substr(name_end + outcome.size(), 10))))
      << status;
}

TEST_F(ComposerTest, MarkingSyncsToAPeer) {
  pair_phone();
  const auto file = add_file("photo.png", "\x89PNG-bytes");
  TuiApp app = refreshed_app();
  ASSERT_TRUE(mark_intent(app, context, IntentState::Pending));
  EXPECT_EQ(app.status_message, "Marked photo.png as pending and synced the Smart Ferry state.");
  // A small image travels inline in the snapshot, so the relay needs no blob of it.
  const auto posts = relay.requests("POST", "/v1/relay/push");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(file.id), std::string::npos);
  // The image bytes must be found in the push body itself, in base64, which is what makes a
  // separate blob upload needless.
  EXPECT_NE(posts[0].body.find(util::base64_encode("\x89PNG-bytes")), std::string::npos);
  EXPECT_TRUE(relay.requests("POST", "/v1/relay/blob/push-binary").empty());
}

TEST_F(ComposerTest, ANoteTooLargeForThePushIsNamedOnceAndNeverReportedAsSynced) {
  pair_phone();
  // The text alone is already one byte over the cap, before the rest of its record is added.
  const auto big = add_note(std::string(relay::PUSH_BODY_CAP + 1, 'x'));
  const auto small = add_note("small");
  TuiApp app = refreshed_app();
  // Another item's mark is reported as itself, whatever large note the store holds.
  select(app, small.id);
  ASSERT_TRUE(mark_intent(app, context, IntentState::Completed));
  EXPECT_EQ(app.status_message, "Marked Pasted text as done and synced the Smart Ferry state.");

  select(app, big.id);
  ASSERT_TRUE(mark_intent(app, context, IntentState::Pending));
  // The mark is saved but did not reach the peer, so it is neither a plain success nor an error.
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  EXPECT_EQ(app.status_message,
            "Marked Pasted text as pending locally. Left out of the relay push: its record does "
            "not fit the 480 KB push body.");
  // Said once: a later mark gives its own result only, still not as synced.
  ASSERT_TRUE(mark_intent(app, context, IntentState::Completed));
  EXPECT_EQ(app.status_message, "Marked Pasted text as done locally.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
}

}  // namespace
}  // namespace ferrylo::tui
