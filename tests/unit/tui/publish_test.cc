#include "tui/publish.h"

#include <gtest/gtest.h>

namespace ferrylo::tui {
namespace {

TEST(ReportPublished, TheActionsOwnResultComesFirstAndALeftOutItemIsExplainedOnce) {
  TuiApp app;
  relay::RelayPushOutcome whole;
  whole.remote_paired = whole.snapshot_pushed = true;
  whole.passed = {"id-1"};
  report_published(app, whole, "Shared.", "Saved locally.");
  EXPECT_EQ(app.status_message, "Shared.");
  EXPECT_EQ(app.status_tone, StatusTone::Success);

  relay::RelayPushOutcome cut = whole;
  cut.left_out.push_back({"id-1", "Pasted text", {}});
  report_published(app, cut, "Shared.", "Saved locally.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);
  EXPECT_EQ(app.status_message,
            "Saved locally. Item id-1 is left out of the relay push: its record does not fit the "
            "480 KB push body.");
  // Every later push leaves it out too: only the action's own result from then on, never as
  // shared.
  report_published(app, cut, "Shared.", "Marked locally.");
  EXPECT_EQ(app.status_message, "Marked locally.");
  EXPECT_EQ(app.status_tone, StatusTone::Warning);

  cut.left_out.front().id = "id-2";
  report_published(app, cut, "Shared.", "Saved locally.");
  EXPECT_TRUE(app.status_message.find("Item id-2 is left out") != std::string::npos)
      << app.status_message;

  relay::RelayPushOutcome gone = whole;
  gone.deleted.push_back({"id-3", std::nullopt, {}});
  report_published(app, gone, "Shared.", "Saved locally.");
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  EXPECT_TRUE(app.status_message.find("id-3 was deleted by another Ferrylo process") !=
              std::string::npos)
      << app.status_message;
}

}  // namespace
}  // namespace ferrylo::tui
