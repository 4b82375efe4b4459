// Ctrl+C caught as a request to stop, and waits that end on it or on a reader that went away.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace ferrylo::platform {
namespace {

using namespace std::chrono_literals;

sighandler_t current_sigint() {
  struct sigaction now {};
  sigaction(SIGINT, nullptr, &now);
  return now.sa_handler;
}

TEST(InterruptScope, CatchesCtrlCOnlyWhileItLivesAndKeepsTheRequest) {
  const sighandler_t before = current_sigint();
  {
    InterruptScope outer;
    ASSERT_TRUE(outer.catching());
    {
      InterruptScope inner;
      EXPECT_TRUE(inner.catching());
      EXPECT_EQ(wait_for_interrupt(inner, 30ms), WaitEnd::TimedOut);
      ::raise(SIGINT);
    }
    EXPECT_NE(current_sigint(), before) << "the outer scope still catches";
    EXPECT_TRUE(interrupt_requested());
    EXPECT_EQ(wait_for_interrupt(outer, 5s), WaitEnd::Interrupted) << "the request is kept";
    clear_interrupt();
    EXPECT_FALSE(interrupt_requested());
    EXPECT_EQ(wait_for_interrupt(outer, 30ms), WaitEnd::TimedOut) << "and the wake pipe drained";
  }
  EXPECT_EQ(current_sigint(), before);
}

TEST(InterruptScope, AnIgnoredCtrlCStaysIgnored) {
  const sighandler_t before = ::signal(SIGINT, SIG_IGN);
  {
    InterruptScope scope;
    EXPECT_FALSE(scope.catching());
    ::raise(SIGINT);
    EXPECT_FALSE(interrupt_requested());
    EXPECT_EQ(wait_for_interrupt(scope, 30ms), WaitEnd::TimedOut) << "time passes, no end";
  }
  EXPECT_EQ(current_sigint(), SIG_IGN);
  ::signal(SIGINT, before);
}

// Ctrl+C during a hold ends the process only once the hold ends, saying the report as it stands
// then; a hold inside a scope changes nothing of the scope's catching.
TEST(InterruptHold, CtrlCWaitsForTheHoldsEndAndSaysTheReportOfThen) {
  EXPECT_EXIT(
      {
        set_interrupt_report("Interrupted. Nothing was stored.");
        {
          const InterruptHold hold;
          ::raise(SIGINT);
          const char alive[] = "still storing\n";
          [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, alive, sizeof alive - 1);
          set_interrupt_report("Interrupted. The note stays stored.");
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "still storing\n(\n)?Interrupted. The note stays stored.");

  InterruptScope scope;
  {
    const InterruptHold hold;
    ::raise(SIGINT);
  }
  EXPECT_TRUE(interrupt_requested()) << "caught by the scope, not held";
  clear_interrupt();
}

// A Ctrl+C sent to the process while the main thread holds it is never taken by another thread the
// program started, which would end the process in the middle of the hold.
TEST(InterruptHold, NoThreadTheProgramStartsTakesCtrlC) {
  std::promise<bool> blocked;
  start_thread([&blocked] {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    blocked.set_value(sigismember(&mask, SIGINT) == 1);
  }).join();
  EXPECT_TRUE(blocked.get_future().get());

  EXPECT_EXIT(
      {
        int never[2];
        if (::pipe(never) != 0) std::_Exit(1);
        start_thread([fd = never[0]] {
          char byte;
          [[maybe_unused]] const ssize_t n = ::read(fd, &byte, 1);
        }).detach();
        set_interrupt_report("Interrupted. Nothing was stored.");
        {
          const InterruptHold hold;
          ::kill(::getpid(), SIGINT);
          const char alive[] = "still storing\n";
          [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, alive, sizeof alive - 1);
          set_interrupt_report("Interrupted. The note stays stored.");
        }
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGINT), "still storing\n(\n)?Interrupted. The note stays stored.");
}

TEST(WaitForInterrupt, EndsWhenThePipesReaderIsGone) {
  InterruptScope scope;
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_EQ(wait_for_interrupt(scope, 30ms, fds[1]), WaitEnd::TimedOut) << "a reader is there";
  ::close(fds[0]);
  EXPECT_EQ(wait_for_interrupt(scope, 5s, fds[1]), WaitEnd::OutputGone);
  ::close(fds[1]);
}

}  // namespace
}  // namespace ferrylo::platform
