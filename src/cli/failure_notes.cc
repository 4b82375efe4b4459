/*
 * Adds to an error's text what became of the user's data, or how to point the program at a relay,
 * while keeping the error's kind. StoredSoFar holds one sentence and mirrors it into the
 * platform's interrupt report, so a failure and Ctrl+C tell the same story.
 */
#include "cli/failure_notes.h"

#include <fmt/format.h>

#include "build_config.h"
#include "cli/config.h"
#include "console/text.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "relay/failure_text.h"
#include "storage/storage.h"

namespace ferrylo::cli {
namespace {

// "... (connection refused)" and "relay said: Done." both end a sentence before the note.
std::string sentence(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out.back() != '.') out += '.';
  return out;
}

}  // namespace

// With the text "connection refused" and `kept` "Nothing was stored." the result reads "connection
// refused. Nothing was stored."
StorageError kept_on_device(StorageError error, std::string_view kept) {
  if (relay::is_cancelled(error)) return error;
  return StorageError(error.kind(), fmt::format("{} {}", sentence(error.text()), kept));
}

StoredSoFar::StoredSoFar() {
  set("Nothing was stored.");
}

// The report is composed here, ahead of any Ctrl+C, so each change of the sentence has to pass
// through this method. No destructor clears it: it stands until done() or another set().
void StoredSoFar::set(std::string sentence) {
  sentence_ = std::move(sentence);
  platform::set_interrupt_report(
      console::console_text("Interrupted. " + sentence_, platform::StdStream::Error));
}

void StoredSoFar::done() {
  platform::set_interrupt_report({});
}

StorageError StoredSoFar::note(StorageError error) const {
  return kept_on_device(std::move(error), sentence_);
}

std::string relay_address_hint(const relay::CliContext& ctx, const StorageError& error) {
  constexpr std::string_view BUILT_IN = FERRYLO_DEFAULT_API_BASE_URL;
  // A build may name a real relay; only the reserved ".invalid" domain is surely a placeholder.
  if (ctx.api_base != BUILT_IN || BUILT_IN.find(".invalid") == std::string_view::npos ||
      !relay::is_request_failure(error)) {
    return {};
  }
  // Without storage there is no root folder to name, so the hint gives the bare file name.
  const std::string file = ctx.storage
                               ? platform::path_display(ctx.storage->root / CONFIG_FILE_NAME)
                               : std::string(CONFIG_FILE_NAME);
  return fmt::format(
      "No relay is set up: the built-in relay address is a placeholder. Set "
      "FERRYLO_API_BASE_URL, or api_base_url in {}.",
      file);
}

StorageError with_relay_address_hint(const relay::CliContext& ctx, StorageError error) {
  const std::string hint = relay_address_hint(ctx, error);
  if (hint.empty()) return error;
  return StorageError(error.kind(), fmt::format("{} {}", sentence(error.text()), hint));
}

}  // namespace ferrylo::cli
