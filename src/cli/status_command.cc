/*
 * Gathers the pairing record, the local items and the relay's answer into one snapshot, then shows
 * it as text or JSON, once or in a loop. A storage error ends the load, while a failed
 * registration normally becomes part of the snapshot, so both output forms have to cope with an
 * empty `remote`. The watch loads a fresh snapshot in each round; what carries over between rounds
 * is the interrupt request, the kept error of standard output and the descriptor it watches.
 */
#include <fmt/format.h>
#include <unistd.h>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "cli/pair_url.h"
#include "cli/status.h"
#include "console/color.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "model/transport_mode.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "relay/http_client.h"
#include "relay/registration.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/storage.h"

namespace ferrylo::cli {
namespace {

// The relay's count less one for this device, so 3 gives 2. A count of 0 stays 0, as subtracting
// from it would wrap to a huge unsigned number.
uint64_t other_devices(const relay::PairStatus& status) {
  return status.paired_device_count > 0 ? status.paired_device_count - 1 : 0;
}

// Ctrl+C ends the watch with success whenever it comes: in the wait, or while a snapshot's
// request runs, which it cancels. A reader that went away ends it with the write error.
Status watch_status(const CliContext& ctx) {
  // Lives as long as the loop, because the wait in every round is given it.
  platform::InterruptScope interrupt;
  // Clears the request first, so that a Ctrl+C already answered with success is not reported again
  // to whoever asks next.
  const auto interrupted = [] {
    platform::clear_interrupt();
    return Status{};
  };
  int watched_output = STDOUT_FILENO;
  for (;;) {
    auto snapshot = load_status_snapshot(ctx);
    // Asked before the snapshot's own error: a Ctrl+C that cancels the request also makes the load
    // fail, and that has to end as success.
    if (platform::interrupt_requested()) return interrupted();
    if (!snapshot) return util::fail(std::move(snapshot).error());
    console::clear_screen();
    print_status(*snapshot);
    console::print_line("");
    console::print_line(console::paint("90", "live") +
                        " watching session updates. Press Ctrl+C to exit.");
    // The print calls above drop their write errors, so the loop asks for them here; otherwise it
    // would go on registering every round with nobody reading.
    TRY_STATUS(console::stdout_status());
    switch (platform::wait_for_interrupt(interrupt, std::chrono::seconds(2), watched_output)) {
      case platform::WaitEnd::Interrupted:
        return interrupted();
      case platform::WaitEnd::OutputGone:
        // A line nobody reads confirms it: the write fails once the reader is gone.
        console::print("\n");
        TRY_STATUS(console::stdout_status());
        // The line break was written, so the output is not gone after all. Without a descriptor to
        // watch, the same report cannot come back at once in each round and turn the two-second
        // pause into a busy loop.
        watched_output = -1;
        break;
      case platform::WaitEnd::TimedOut:
        break;
    }
  }
}

}  // namespace

Result<StatusSnapshot> load_status_snapshot(const relay::CliContext& ctx, const StatusLoad& how) {
  StatusSnapshot snapshot;
  // Both storage reads come before the request, so a storage error returns without the relay being
  // asked. Registration also needs the pairing read here.
  TRY_ASSIGN(snapshot.pairing, storage::load_or_create_pairing(*ctx.storage->db));
  TRY_ASSIGN(auto rows, storage::list_items(*ctx.storage->db));
  snapshot.items = storage::to_item_views(*ctx.storage, std::move(rows), how.notes);
  // A failed registration only leaves the remote part out; a cancelled one ends the snapshot.
  if (auto remote = relay::register_pair_device(ctx, snapshot.pairing)) {
    snapshot.remote = std::move(*remote);
  } else if (relay::is_cancelled(remote.error()) && how.cancel_ends()) {
    // `cancel_ends` is asked only once the error has proved to be a cancellation. Its default
    // answers true, so the plain command and the watch, which pass no `StatusLoad`, both end here.
    return util::fail(std::move(remote).error());
  } else {
    // A cancelled registration also lands here when `cancel_ends` answers false.
    snapshot.remote_error = with_relay_address_hint(ctx, std::move(remote).error()).text();
  }
  snapshot.api_base = ctx.api_base;
  snapshot.data_dir = platform::path_display(ctx.storage->root);
  snapshot.storage_fallback = ctx.storage_fallback;
  snapshot.storage_fallback_reason = ctx.storage_fallback_reason;
  snapshot.transport_mode = ctx.config.transport_mode;
  return snapshot;
}

void print_status(const StatusSnapshot& s) {
  console::print_banner("Live view of your Ferrylo CLI device.");
  console::print_section("Device");
  console::print_field("Device ID", s.pairing.device_id);
  console::print_field("Pair token", console::console_text(s.pairing.pairing_token));
  // Built from the stored token, not from the text prepared for display in the field above.
  console::print_field("Pair URL", pair_url(s.pairing.pairing_token));
  console::print_field("Transport", model::as_str(s.transport_mode));
  console::print_field("API base", s.api_base);

  console::print_section("Local cache");
  console::print_field("Items", fmt::format("{}", s.items.size()));
  console::print_field("Data dir", s.data_dir);
  console::print_field("Storage path", s.storage_fallback ? "fallback profile" : "primary profile");
  // Auto gets this note as well as a direct mode; only Relay already names the path in use.
  if (s.transport_mode != model::TransportMode::Relay) {
    console::print_line(
        fmt::format("{} CLI orchestration still uses the hosted relay session path today, even "
                    "when the preferred transport "
                    "label is {}.",
                    console::tag_info(), model::as_str(s.transport_mode)));
  }
  if (s.storage_fallback) {
    console::print_line(fmt::format(
        "{} This machine fell back to a clean standalone CLI data directory because the primary "
        "CLI data directory could not be used: {}",
        console::tag_info(), s.storage_fallback_reason));
  }

  console::print_section("Remote");
  if (!s.remote) {
    // The relay's own error text may be any text.
    console::print_line(
        console::tag_warn() + " remote status unavailable" +
        (s.remote_error.empty() ? "." : ": " + console::console_text(s.remote_error)));
    // The fields below dereference `remote`, so this section has to stop here; the local sections
    // are already printed.
    return;
  }
  console::print_field("Paired devices", fmt::format("{}", other_devices(*s.remote)));
  console::print_field("Remote items", fmt::format("{}", s.remote->item_count));
  console::print_field("Linked", s.remote->paired ? "yes" : "no");
}

util::JsonValue status_json(const StatusSnapshot& s) {
  // `ok` is true even when `remote` is null, so a reader has to look at `remote_error` to learn of
  // a failed registration.
  return util::JsonValue{
      {"api_base", s.api_base},
      {"data_dir", s.data_dir},
      {"device_id", s.pairing.device_id},
      {"local_item_count", s.items.size()},
      {"ok", true},
      {"pair_token", s.pairing.pairing_token},
      {"pair_url", pair_url(s.pairing.pairing_token)},
      {"remote", relay::pair_status_json(s.remote).value_or(nullptr)},
      {"remote_error", s.remote ? util::JsonValue() : util::JsonValue(s.remote_error)},
      {"storage_fallback", s.storage_fallback},
      {"transport_mode", model::transport_mode_json(s.transport_mode)},
  };
}

Status run_status(const CliContext& ctx, bool watch) {
  // Decided before `ctx.json` is looked at, so the watch prints text whatever that says.
  if (watch) return watch_status(ctx);
  TRY_ASSIGN(StatusSnapshot snapshot, load_status_snapshot(ctx));
  if (ctx.json) return console::print_json_line(status_json(snapshot));
  // A failed write is not returned from here; it stays kept for `console::stdout_status`.
  print_status(snapshot);
  return {};
}

}  // namespace ferrylo::cli
