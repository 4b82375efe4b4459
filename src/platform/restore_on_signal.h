#pragma once

namespace ferrylo::platform {

// While a terminal is in a mode of this program's own, the signals that end a process from the
// keyboard or from outside (SIGINT, SIGTERM, SIGHUP, SIGQUIT) must put it back first. Installs
// `restore` for them: such a signal runs it, then takes the effect it had before (its default
// action, ending the process, unless another handler was set). A signal that was
// ignored (as under nohup) stays ignored. `restore` runs inside a signal handler, so it may make
// async-signal-safe calls only. One set of handlers at a time.
void install_restore_on_signal(void (*restore)());
// Puts the earlier dispositions back.
void remove_restore_on_signal();

// The same for a stop: SIGTSTP (Ctrl+Z) runs `leave`, then stops the process as it would have;
// SIGCONT (fg or bg, after any stop) runs `resume`, so the program takes its mode again. `resume`
// also runs when the stop did not happen (a process group without a shell to resume it is not
// stopped). A SIGTSTP that was ignored stays ignored. Both run inside a signal handler, and a
// call blocked in the program returns EINTR once they have run. One pair at a time.
void install_leave_on_stop(void (*leave)(), void (*resume)());
void remove_leave_on_stop();

}  // namespace ferrylo::platform
