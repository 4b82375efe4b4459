#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "cli/push_report.h"
#include "console/color.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "platform/signals.h"
#include "relay/push.h"
#include "relay/relay_listing.h"
#include "relay/upload.h"
#include "storage/device_clock.h"
#include "storage/import.h"
#include "storage/pairing.h"
#include "storage/sandbox.h"
#include "storage/storage.h"
#include "util/time.h"

namespace ferrylo::cli {
namespace {

uint64_t elapsed_seconds(std::chrono::steady_clock::time_point started) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
}

// One line per path that was not read, with the reason, on standard error; the paths are the
// user's own but may hold any byte.
void warn_skipped(const std::vector<storage::SkippedSource>& skipped) {
  if (skipped.empty()) return;
  console::flush_stdout();
  for (const auto& s : skipped) {
    std::fprintf(
        stderr, "%s\n",
        console::console_text(fmt::format("[warn] Skipped '{}': {}", s.path, s.reason)).c_str());
  }
  std::fflush(stderr);
}

Status not_sent_failure(size_t skipped, size_t paths) {
  return util::fail_message(fmt::format("{} of {} file{} {} not sent.", skipped, paths,
                                        paths == 1 ? "" : "s", skipped == 1 ? "was" : "were"));
}

// Up to four paths by name; of more, the first three and how many others, so that a line about
// thousands of files stays a line.
std::string quoted_list(std::span<const std::string> paths) {
  constexpr size_t NAMED = 3;
  const size_t shown = paths.size() > NAMED + 1 ? NAMED : paths.size();
  std::string out;
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out += i + 1 == paths.size() ? " and " : ", ";
    out += fmt::format("'{}'", paths[i]);
  }
  if (shown < paths.size()) out += fmt::format(" and {} more", paths.size() - shown);
  return out;
}

// What stays after the copies of `stored` were stored and not shared, and which paths were never
// read: every later push carries what is stored, so the next send shares them too.
std::string stored_note(std::span<const std::string> stored,
                        std::span<const std::string> untried = {}) {
  std::string note;
  if (stored.empty()) {
    note = "Nothing was stored.";
  } else if (stored.size() == 1) {
    note = fmt::format(
        "{} stays stored on this device; the next send that reaches the relay shares it.",
        quoted_list(stored));
  } else {
    note = fmt::format(
        "{} stay stored on this device; the next send that reaches the relay shares them.",
        quoted_list(stored));
  }
  if (!untried.empty()) {
    note += fmt::format(" Not read: {}.", quoted_list(untried));
  }
  return note;
}

Status print_json_result(const std::vector<storage::ItemView>& sent,
                         const std::vector<storage::SkippedSource>& skipped,
                         util::JsonValue relay_outcome,
                         const relay::RelayPushOutcome* outcome = nullptr) {
  util::JsonValue items = util::JsonValue::array();
  for (const auto& view : sent) items.push_back(console::item_summary_json(view));
  util::JsonValue not_shared =
      outcome ? relay::not_shared_json(*outcome) : util::JsonValue::array();
  util::JsonValue result{{"item_count", sent.size()},
                         {"items", std::move(items)},
                         {"ok", skipped.empty() && not_shared.empty()},
                         {"relay", std::move(relay_outcome)}};
  if (!skipped.empty()) {
    util::JsonValue not_sent = util::JsonValue::array();
    for (const auto& s : skipped) not_sent.push_back({{"path", s.path}, {"reason", s.reason}});
    result["not_sent"] = std::move(not_sent);
  }
  if (!not_shared.empty()) result["not_shared"] = std::move(not_shared);
  return console::print_json_line(result);
}

// The staged copies stored one at a time under the lock, each as planned where nothing changed
// meanwhile, and `stored` kept up to date. A failure names what was stored before it.
Result<std::vector<storage::ItemView>> store_planned(const storage::Storage& store,
                                                     const storage::StagedImport& staged,
                                                     const std::vector<storage::PlannedItem>& plans,
                                                     StoredSoFar& stored) {
  const auto first = [&](size_t n) { return std::span(staged.sources).first(n); };
  std::vector<storage::ItemView> views;
  for (size_t i = 0; i < plans.size(); ++i) {
    // Ctrl+C while an item is stored waits for the line that says so.
    const platform::InterruptHold hold;
    auto committed = storage::commit_planned_item(store, staged, i, plans[i]);
    if (!committed) {
      return util::fail(kept_on_device(std::move(committed).error(), stored_note(first(i))));
    }
    views.push_back(std::move(*committed));
    stored.set(stored_note(first(i + 1)));
  }
  return views;
}

// Sends from its staged copy the blob of each planned item that the push will list (the push
// then finds them on the relay), stopping at the first failure.
Status send_planned(const CliContext& ctx, const storage::PairingRecord& pairing,
                    const storage::StagedImport& staged,
                    const std::vector<storage::PlannedItem>& plans,
                    const relay::RelayListing& listing) {
  std::vector<relay::PlannedRecord> records;
  records.reserve(plans.size());
  for (size_t i = 0; i < plans.size(); ++i) records.push_back({plans[i].item, staged.staged[i]});
  TRY_ASSIGN(const std::vector<size_t> needed,
             relay::records_needing_bytes(pairing.pairing_token, pairing.device_id, records));
  for (const size_t i : needed) {
    // A row sent again whose item the relay lists no live version of: its bytes may be gone too
    // (a relay that restarted), so what is known of them is not taken on trust.
    const relay::ListedVersion* version = listing.find(plans[i].item.id);
    const relay::ListedAs listed = !plans[i].reuses               ? relay::ListedAs::New
                                   : version && !version->deleted ? relay::ListedAs::Live
                                                                  : relay::ListedAs::Nothing;
    TRY_STATUS(relay::send_record_bytes(ctx, pairing,
                                        storage::to_item_view(*ctx.storage, plans[i].item),
                                        staged.staged[i], listed));
  }
  return {};
}

// Registers, and when another device is registered reads what the relay lists, so that the
// rows are stamped after every version of them it lists (a file sent again outranks a deletion
// of it the relay holds, whatever this device's clock says). None when no other device is
// registered.
Result<std::optional<relay::RelayListing>> register_and_look(
    const CliContext& ctx, const storage::PairingRecord& pairing) {
  TRY_ASSIGN(const bool paired, relay::register_for_push(ctx, pairing));
  if (!paired) return std::nullopt;
  TRY_ASSIGN(relay::RelayListing listing, relay::read_relay_listing(ctx, pairing));
  return listing;
}

}  // namespace

Status run_send(const CliContext& ctx, const std::vector<std::string>& files) {
  const auto started = std::chrono::steady_clock::now();
  const storage::Storage& store = *ctx.storage;
  StoredSoFar stored;
  // Copying and hashing need no lock; nothing is flushed yet. The workspace goes with `staged`.
  TRY_ASSIGN(const storage::StagedImport staged,
             storage::stage_import_sources(store.staging_dir, store.blobs_dir, files));
  // A path that was not read is named, and the command fails for it after sending the rest.
  warn_skipped(staged.skipped);
  if (staged.staged.empty() && !staged.failure) {
    // The relay was never asked, so there is no outcome to report.
    if (ctx.json) TRY_STATUS(print_json_result({}, staged.skipped, nullptr));
    return not_sent_failure(staged.skipped.size(), files.size());
  }

  // The rows are planned first, so that the blobs can go to the relay from the staged copies
  // while those go to disk: a row may only name a blob that is on disk. After a copy that failed
  // part-way, those before it are stored, not sent.
  TRY_ASSIGN(const storage::PairingRecord pairing, storage::load_or_create_pairing(*store.db));
  std::optional<relay::RelayListing> listed;  // none: no other device is registered
  Status sent_blobs;
  std::vector<storage::PlannedItem> plans;
  {
    storage::BackgroundFlush flush(staged);
    // Before the rows are planned, so that they are stamped by the relay's clock and after what
    // it lists.
    if (!staged.failure) {
      if (auto registered = register_and_look(ctx, pairing)) {
        listed = std::move(*registered);
      } else {
        sent_blobs = std::unexpected(std::move(registered).error());
      }
    }
    TRY_ASSIGN(const util::UtcTime now, storage::next_stamp(*store.db));
    TRY_ASSIGN(plans, storage::plan_staged_import(store, staged, pairing.device_id,
                                                  model::SourceKind::FilePicker, now));
    if (!staged.failure && sent_blobs && listed) {
      sent_blobs = send_planned(ctx, pairing, staged, plans, *listed);
    }
    // A copy that did not reach the disk is not stored, whatever the relay got.
    if (auto flushed = flush.wait(); !flushed) {
      if (!staged.failure) return util::fail(stored.note(std::move(flushed).error()));
      return util::fail(kept_on_device(
          *staged.failure, flushed.error().text() + ". " + stored_note({}, staged.untried)));
    }
  }
  // Stored even after Ctrl+C or a relay failure: what is left is bounded local work.
  TRY_ASSIGN(const std::vector<storage::ItemView> sent,
             store_planned(store, staged, plans, stored));
  if (staged.failure) {
    return util::fail(kept_on_device(*staged.failure, stored_note(staged.sources, staged.untried)));
  }
  if (!sent_blobs) return util::fail(stored.note(std::move(sent_blobs).error()));

  TRY_ASSIGN(const relay::RelayPushOutcome outcome,
             push_stored(ctx, pairing, listed.has_value(), sent, stored));
  // The items stay stored, but the other devices will not see what did not go out.
  const Status shared = relay::left_out_failure(outcome);

  if (ctx.json) {
    TRY_STATUS(
        print_json_result(sent, staged.skipped, relay::relay_outcome_json(outcome), &outcome));
  } else if (shared) {
    uint64_t bytes = 0;
    for (const auto& view : sent) {
      if (view.size_bytes && *view.size_bytes > 0) bytes += static_cast<uint64_t>(*view.size_bytes);
    }
    console::print_ok_block("Items shared",
                            {{"Queued items", fmt::format("{}", sent.size())},
                             {"Approx bytes", console::format_bytes(bytes)},
                             {"Finished in", console::format_elapsed(elapsed_seconds(started))},
                             {"Remote session", outcome.remote_paired ? "live" : "local only"}});
    for (const auto& view : sent) {
      console::print_line(fmt::format("  {} {} {}", console::paint("1;36", ">"),
                                      console::pad_right(model::as_str(view.type), 7),
                                      console::console_text(console::item_display_name(view))));
    }
  }
  TRY_STATUS(shared);
  if (!staged.skipped.empty()) return not_sent_failure(staged.skipped.size(), files.size());
  return {};
}

}  // namespace ferrylo::cli
