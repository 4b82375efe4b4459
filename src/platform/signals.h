#pragma once

#include <chrono>

namespace ferrylo::platform {

// While alive, Ctrl+C (SIGINT) no longer ends the process but is recorded, so a loop can end
// cleanly. The previous disposition comes back on destruction. One at a time per process.
class InterruptWatch {
 public:
  InterruptWatch();
  ~InterruptWatch();
  InterruptWatch(const InterruptWatch&) = delete;
  InterruptWatch& operator=(const InterruptWatch&) = delete;

  // Waits up to `timeout`; true as soon as Ctrl+C has arrived (also before the call).
  bool wait_for(std::chrono::milliseconds timeout);
  bool interrupted() const;

 private:
  bool installed_ = false;
};

}  // namespace ferrylo::platform
