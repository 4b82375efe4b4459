/*
 * Checks the text report_push prints for a push outcome, in plain and in JSON mode, by capturing
 * standard output around the call and comparing it whole.
 */
#include "cli/push_report.h"

#include <gtest/gtest.h>

#include "unit/console/capture_stdout.h"
#include "unit/relay/relay_test_support.h"

namespace ferrylo::cli {
namespace {

// The outcome of a push, as the command tells it: the push itself prints nothing.
TEST(ReportPush, SaysWhetherTheSnapshotWentOutOrStaysHere) {
  const std::string alone =
      "[info] no remote device is paired yet, so this is saved locally for now.\n"
      "[info] Open Ferrylo on your phone or browser, then run 'ferrylo-cli pull' there later.\n";
  relay::RelayPushOutcome pushed;
  // A default outcome gives the message for a device with no peer; both flags are set here to
  // reach the short success line.
  pushed.remote_paired = pushed.snapshot_pushed = true;
  struct Case {
    const char* name;
    bool json;
    relay::RelayPushOutcome outcome;
    std::string shown;
  } cases[] = {
      {"alone", false, {}, alone},
      {"alone, JSON", true, {}, ""},
      {"pushed", false, pushed, "[ok] relay session updated.\n"},
      {"pushed, JSON", true, pushed, ""},
  };
  for (const auto& c : cases) {
    relay::CliContext ctx = relay::testing::test_context("http://127.0.0.1:9");
    ctx.json = c.json;
    // Started after the context is ready, so that nothing but report_push's own output is
    // compared.
    ferrylo::testing::StdoutCapture capture;
    report_push(ctx, c.outcome);
    EXPECT_EQ(capture.finish(), c.shown) << c.name;
  }
}

}  // namespace
}  // namespace ferrylo::cli
