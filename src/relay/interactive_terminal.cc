/*
 * Asks the platform layer about both standard streams, input first, and keeps no state.
 */
#include "relay/interactive_terminal.h"

#include "platform/console.h"

namespace ferrylo::relay {

bool interactive_terminal() {
  return platform::is_terminal(platform::StdStream::Input) &&
         platform::is_terminal(platform::StdStream::Output);
}

}  // namespace ferrylo::relay
