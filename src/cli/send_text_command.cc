#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "cli/push_report.h"
#include "cli/text_input.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "platform/signals.h"
#include "relay/push.h"
#include "storage/item_writes.h"
#include "storage/pairing.h"
#include "storage/storage.h"
#include "util/json_writer.h"

namespace ferrylo::cli {
namespace {

// What a note's record holds in a push body besides its text, the token and the device id, at
// the most: the id, times, name and type, the contexts (two of them quote the text's first 180
// characters, each of which JSON may write as six bytes) and the suggested actions.
constexpr uint64_t NOTE_RECORD_ROOM = 4096;

// A note reaches the other devices whole, inside one push body; one that cannot fit would stay
// on this device for good.
std::string note_too_large() {
  return fmt::format(
      "The text is too large to share as a note: a note travels whole in one relay push of at "
      "most {} KB. Save it to a file and share it with 'ferrylo-cli send <file>'.",
      relay::PUSH_BODY_CAP / 1024);
}

Status check_note_fits(std::string_view text, const storage::PairingRecord& pairing) {
  const uint64_t needed = util::json_string_content_length(text) +
                          util::json_string_content_length(pairing.pairing_token) +
                          util::json_string_content_length(pairing.device_id) + NOTE_RECORD_ROOM;
  if (needed > relay::PUSH_BODY_CAP) return util::fail_message(note_too_large());
  return {};
}

}  // namespace

Status run_send_text(const CliContext& ctx, const std::optional<std::string>& text) {
  // JSON never writes a text shorter than it is, so more bytes than a body holds never fit.
  TRY_ASSIGN(std::string shared, read_share_text(text, {relay::PUSH_BODY_CAP, note_too_large()}));
  {
    TRY_ASSIGN(const auto pairing, storage::load_or_create_pairing(*ctx.storage->db));
    TRY_STATUS(check_note_fits(shared, pairing));
  }
  const auto started = std::chrono::steady_clock::now();
  const size_t lines = count_lines(shared);
  const size_t characters = count_characters(shared);

  StoredSoFar stored;
  std::optional<storage::ItemView> saved;
  {
    // Ctrl+C while the note is stored waits for the line that says so.
    const platform::InterruptHold hold;
    auto note = storage::save_text_note(*ctx.storage, shared);
    if (!note) return util::fail(stored.note(std::move(note).error()));
    saved = std::move(*note);
    // Every later push carries the local notes, so the next send that reaches the relay shares
    // this one too; sending it again would store it twice.
    stored.set(
        "The note stays stored on this device; the next send that reaches the relay shares it "
        "too.");
  }
  const storage::ItemView view = std::move(*saved);
  auto pushed = relay::push_relay_snapshot(ctx, {view});
  if (!pushed) return util::fail(stored.note(std::move(pushed).error()));
  stored.done();
  const relay::RelayPushOutcome& outcome = *pushed;
  report_push(ctx, outcome);
  // The note stays stored, but the other devices will not see it if it did not go out.
  const Status went_out = relay::left_out_failure(outcome);

  if (ctx.json) {
    util::JsonValue result{{"item", console::item_summary_json(view)},
                           {"ok", went_out.has_value()},
                           {"relay", relay::relay_outcome_json(outcome)}};
    if (!went_out) result["not_shared"] = relay::not_shared_json(outcome);
    TRY_STATUS(console::print_json_line(result));
    return went_out;
  }
  TRY_STATUS(went_out);
  const auto elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
  console::print_ok_block("Text shared", {{"Item ID", view.id},
                                          {"Lines", fmt::format("{}", lines)},
                                          {"Characters", fmt::format("{}", characters)},
                                          {"Finished in", console::format_elapsed(elapsed)}});
  return {};
}

}  // namespace ferrylo::cli
