#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "relay/context.h"
#include "util/error.h"

// What the front end adds to an error so that a user knows where things stand and what to do.
namespace ferrylo::cli {

// The error of a share that failed after the item was stored here: the error's text, then `kept`
// (that it stays on this device, and how to share it again). A cancellation is passed on as it
// is: Ctrl+C ends the program without an error line.
StorageError kept_on_device(StorageError error, std::string_view kept);

// What a command has stored so far and what becomes of it, in one sentence, kept up to date as
// the command goes: added to the error it fails with, and said on standard error when Ctrl+C
// ends it ("Interrupted. " and the sentence). A new one says "Nothing was stored."
class StoredSoFar {
 public:
  StoredSoFar();
  // The sentence from now on.
  void set(std::string sentence);
  // The command's work is done: Ctrl+C from now on says nothing.
  void done();
  const std::string& sentence() const { return sentence_; }
  // kept_on_device with the sentence.
  StorageError note(StorageError error) const;

 private:
  std::string sentence_;
};

// For a request that got no answer from the built-in relay address, which is a placeholder: how
// to point the program at a relay. Empty otherwise.
std::string relay_address_hint(const relay::CliContext& ctx, const StorageError& error);

// The error's text followed by its `relay_address_hint`, when it has one.
StorageError with_relay_address_hint(const relay::CliContext& ctx, StorageError error);

}  // namespace ferrylo::cli
