#include "tui/publish.h"

#include <gtest/gtest.h>

namespace ferrylo::tui {
namespace {

TEST(ReportLeftOut, AnItemThePushCapLeftOutIsAnErrorInTheStatusLine) {
  TuiApp app;
  set_status(app, "before", StatusTone::Info);
  relay::RelayPushOutcome whole;
  whole.remote_paired = whole.snapshot_pushed = true;
  whole.passed = 1;
  EXPECT_FALSE(report_left_out(app, whole));
  EXPECT_EQ(app.status_message, "before");

  relay::RelayPushOutcome cut = whole;
  cut.left_out.push_back({"id-1", "Pasted text"});
  EXPECT_TRUE(report_left_out(app, cut));
  EXPECT_EQ(app.status_tone, StatusTone::Error);
  EXPECT_EQ(app.status_message,
            "Item Pasted text (id-1) was left out of the relay push: its record does not fit the "
            "480 KB push body. It stays stored on this device only.");
}

}  // namespace
}  // namespace ferrylo::tui
