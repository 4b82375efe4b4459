#include "tui/publish.h"

#include <gtest/gtest.h>

namespace ferrylo::tui {
namespace {

TEST(ReportPublished, TheActionsOwnResultComesFirstAndALeftOutItemIsExplainedOnce) {
  TuiApp app;
  relay::RelayPushOutcome whole;
  whole.remote_paired = whole.snapshot_pushed = true;
  whole.passed = {"id-1"};
  report_published(app, whole, StatusText("Shared."), StatusText("Saved locally."));
  EXPECT_EQ(app.status_message, "Shared.");
  EXPECT_EQ(app.status_tone, StatusTone::Success);

  relay::RelayPushOutcome cut = whole;
  cut.left_out.push_back({"id-1", "Pasted text", {}});
  report_published(app, cut, StatusText("Shared."), StatusText("Saved locally."));
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  EXPECT_EQ(app.status_message,
            "Saved locally. Left out of the relay push: its record does not fit the 480 KB push "
            "body.");
  // Every later push leaves it out too: only the action's own result from then on, never as
  // shared.
  report_published(app, cut, StatusText("Shared."), StatusText("Marked locally."));
  EXPECT_EQ(app.status_message, "Marked locally.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);

  cut.left_out.front().id = "id-2";
  report_published(app, cut, StatusText("Shared."), StatusText("Saved locally."));
  EXPECT_TRUE(app.status_message.find("Left out of the relay push") != std::string::npos)
      << app.status_message;

  relay::RelayPushOutcome gone = whole;
  gone.deleted.push_back({"id-3", std::nullopt, {}});
  report_published(app, gone, StatusText("Shared."), StatusText("Saved locally."));
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  EXPECT_TRUE(app.status_message.find("id-3 was deleted by another Ferrylo process") !=
              std::string::npos)
      << app.status_message;
}

// A record the push could not send (a note whose file is gone, say) is named once per session,
// whichever action's push meets it, by its name as the rows show it (never by an id they do not
// show); the action's own item is never reported as shared when it is the one left out.
TEST(ReportPublished, ARecordThatCouldNotGoOutIsNamedOncePerSession) {
  TuiApp app;
  relay::RelayPushOutcome pushed;
  pushed.remote_paired = pushed.snapshot_pushed = true;
  pushed.passed = {"mine"};
  pushed.unsent.push_back(
      {"old-note", "Pasted text", "its note file /d/notes/n.txt cannot be read"});
  report_published(app, pushed, StatusText("Shared."), StatusText("Saved locally."));
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  EXPECT_EQ(app.status_message,
            "Shared. Pasted text is left out of the relay push: its note file /d/notes/n.txt "
            "cannot be read.");
  // The name gives way first where the status line is short.
  EXPECT_EQ(app.status_names, (std::vector<StatusText::Name>{{8, 11}}));
  report_published(app, pushed, StatusText("Shared again."), StatusText("Saved locally."));
  EXPECT_EQ(app.status_tone, StatusTone::Success);
  EXPECT_EQ(app.status_message, "Shared again.");

  pushed.unsent.push_back({"mine", "Pasted text", "its bytes could not be sent to the relay: no"});
  report_published(app, pushed, StatusText("Shared."), StatusText("Saved locally."));
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  EXPECT_EQ(app.status_message,
            "Saved locally. Left out of the relay push: its bytes could not be sent to the relay: "
            "no.");
}

}  // namespace
}  // namespace ferrylo::tui
