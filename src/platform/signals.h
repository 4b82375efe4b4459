#pragma once

#include <signal.h>

#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

// Ctrl+C (SIGINT) as a request to stop the work under way rather than the end of the process,
// for work that can end cleanly: a waiting request of the HTTP client, the `status --watch` loop.
namespace ferrylo::platform {

// While at least one scope lives, SIGINT sets a flag that stays set until cleared and makes
// `interrupt_wake_fd` readable, so a poll that includes it wakes at once. Outside every scope
// SIGINT does what it did before (by default it ends the process at once). A SIGINT that is
// ignored (a background job, nohup) stays ignored. Scopes nest; they belong to one thread.
class InterruptScope {
 public:
  InterruptScope();
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

  // False when SIGINT is ignored or its handler could not be set: no Ctrl+C will be seen.
  bool catching() const { return catching_; }

 private:
  bool catching_ = false;
};

// Ctrl+C that comes while a hold lives waits, blocked in the kernel, until the hold goes, then
// does what it does there: outside every scope it ends the process saying the interrupt report as
// it stands then, so a file moved into the store, the row that names it and the line that tells
// of it are never parted. A scope opened inside a hold catches Ctrl+C at once, so it still ends
// the wait for the store's write lock. Holds nest; they belong to the thread that makes them.
class InterruptHold {
 public:
  InterruptHold();
  ~InterruptHold();
  InterruptHold(const InterruptHold&) = delete;
  InterruptHold& operator=(const InterruptHold&) = delete;

 private:
  sigset_t previous_;
};

// Every thread the program starts is started through this: it never takes SIGINT (it starts
// inside a hold, and keeps the blocked signal it inherits), so Ctrl+C always lands on the main
// thread, whose holds and scopes decide what it does.
template <class F>
std::thread start_thread(F&& body) {
  const InterruptHold hold;
  return std::thread(std::forward<F>(body));
}

// True once Ctrl+C has come inside a scope, until `clear_interrupt`.
bool interrupt_requested();
// Readable from the first Ctrl+C on until `clear_interrupt`; -1 before any scope existed.
int interrupt_wake_fd();
// For a loop that ends cleanly on Ctrl+C: the request has been answered.
void clear_interrupt();
// Ends the process the way Ctrl+C ends it by default, so a calling shell sees the interrupt.
[[noreturn]] void end_as_interrupted();

// The line a command wants said if Ctrl+C ends it now: what it has stored so far and what
// becomes of it (at most 1 KiB; longer is cut). Empty says nothing. Outside every scope
// SIGINT then writes it to standard error before ending the process as it did before; inside
// one the command unwinds and `say_interrupt_report` writes it.
void set_interrupt_report(std::string_view line);
// Writes the line of set_interrupt_report, if any, to standard error, on a line of its own.
void say_interrupt_report();

enum class WaitEnd { TimedOut, Interrupted, OutputGone };

// Waits up to `timeout` for Ctrl+C (the caller holds a scope) or, with `output_fd`, for the
// reader of that pipe to go away (any error or hang-up the descriptor reports: a write tells). A
// scope that cannot catch SIGINT because its handler could not be set ends the wait at once, as if
// Ctrl+C had come; an ignored SIGINT only lets time pass.
WaitEnd wait_for_interrupt(const InterruptScope& scope, std::chrono::milliseconds timeout,
                           int output_fd = -1);

}  // namespace ferrylo::platform
