#pragma once

namespace ferrylo::relay {

// Standard input and standard output are both terminals (output asked only when input is
// one): the gate of the pair command's prompt.
bool interactive_terminal();

}  // namespace ferrylo::relay
