#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "console/color.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "relay/push.h"
#include "relay/upload.h"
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

std::string kept_text(size_t sent) {
  return sent == 1 ? "The file stays stored on this device; run the same send again to share it."
                   : fmt::format(
                         "The {} files stay stored on this device; run the same send again to "
                         "share them.",
                         sent);
}

std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += i + 1 == paths.size() ? " and " : ", ";
    out += fmt::format("'{}'", paths[i]);
  }
  return out;
}

// After a local failure part-way: which of the paths were stored all the same, and which were
// never read.
std::string stored_note(const std::vector<std::string>& stored,
                        const std::vector<std::string>& untried = {}) {
  std::string note;
  if (stored.empty()) {
    note = "Nothing was stored.";
  } else if (stored.size() == 1) {
    note =
        fmt::format("{} stays stored on this device but was not sent; send it again to share it.",
                    quoted_list(stored));
  } else {
    note = fmt::format(
        "{} stay stored on this device but were not sent; send them again to share them.",
        quoted_list(stored));
  }
  if (!untried.empty()) {
    note += fmt::format(" Not read: {}.", quoted_list(untried));
  }
  return note;
}

Status print_json_result(const std::vector<storage::ItemView>& sent,
                         const std::vector<storage::SkippedSource>& skipped,
                         util::JsonValue relay_outcome) {
  util::JsonValue items = util::JsonValue::array();
  for (const auto& view : sent) items.push_back(console::item_summary_json(view));
  util::JsonValue result{{"item_count", sent.size()},
                         {"items", std::move(items)},
                         {"ok", skipped.empty()},
                         {"relay", std::move(relay_outcome)}};
  if (!skipped.empty()) {
    util::JsonValue not_sent = util::JsonValue::array();
    for (const auto& s : skipped) not_sent.push_back({{"path", s.path}, {"reason", s.reason}});
    result["not_sent"] = std::move(not_sent);
  }
  return console::print_json_line(result);
}

// The staged copies stored one at a time under the lock, as planned where nothing changed
// meanwhile. Gives the views in order; `as_planned` gets the ids whose row ended as planned (the
// last row written for the id, when a send names the same content twice). A failure names what
// was stored before it.
Result<std::vector<storage::ItemView>> store_planned(const storage::Storage& store,
                                                     const storage::StagedImport& staged,
                                                     const std::vector<storage::PlannedItem>& plans,
                                                     std::vector<std::string>& as_planned) {
  std::vector<storage::ItemView> views;
  for (size_t i = 0; i < plans.size(); ++i) {
    auto committed = storage::commit_planned_item(store, staged, i, plans[i]);
    if (!committed) {
      const std::vector<std::string> stored(
          staged.sources.begin(), staged.sources.begin() + static_cast<std::ptrdiff_t>(i));
      return util::fail(kept_on_device(std::move(committed).error(), stored_note(stored)));
    }
    std::erase(as_planned, committed->view.id);
    if (committed->as_planned) as_planned.push_back(committed->view.id);
    views.push_back(std::move(committed->view));
  }
  return views;
}

// Registers, and when another device is registered sends each planned item's blob from its
// staged copy, once per item, stopping at the first failure. `uploaded` gets each id sent.
Status send_planned(const CliContext& ctx, const storage::PairingRecord& pairing,
                    const storage::StagedImport& staged,
                    const std::vector<storage::PlannedItem>& plans, bool& paired,
                    std::vector<std::string>& uploaded) {
  TRY_ASSIGN(paired, relay::register_for_push(ctx, pairing));
  if (!paired) return {};
  for (size_t i = 0; i < plans.size(); ++i) {
    const model::StoredItem& item = plans[i].item;
    if (std::ranges::find(uploaded, item.id) != uploaded.end()) continue;
    TRY_STATUS(relay::upload_blob_file(ctx, pairing, storage::to_item_view(*ctx.storage, item),
                                       staged.staged[i]));
    uploaded.push_back(item.id);
  }
  return {};
}

// A copy that failed part-way: the copies made before it are stored, not sent, and the error
// says so, with the paths never read.
Status stage_failed(const CliContext& ctx, const storage::StagedImport& staged) {
  const storage::Storage& store = *ctx.storage;
  StorageError failure = *staged.failure;
  if (auto flushed = storage::flush_kept_copies(staged); !flushed) {
    return util::fail(kept_on_device(
        std::move(failure), flushed.error().text() + ". " + stored_note({}, staged.untried)));
  }
  if (!staged.staged.empty()) {
    TRY_ASSIGN(const auto pairing, storage::load_or_create_pairing(*store.db));
    TRY_ASSIGN(const auto plans,
               storage::plan_staged_import(store, staged, pairing.device_id,
                                           model::SourceKind::FilePicker, util::utc_now()));
    std::vector<std::string> as_planned;
    TRY_STATUS(store_planned(store, staged, plans, as_planned));
  }
  return util::fail(
      kept_on_device(std::move(failure), stored_note(staged.sources, staged.untried)));
}

}  // namespace

Status run_send(const CliContext& ctx, const std::vector<std::string>& files) {
  const auto started = std::chrono::steady_clock::now();
  const storage::Storage& store = *ctx.storage;
  // Copying and hashing need no lock; nothing is flushed yet. The workspace goes with `staged`.
  TRY_ASSIGN(const storage::StagedImport staged,
             storage::stage_import_sources(store.staging_dir, store.blobs_dir, files));
  // A path that was not read is named, and the command fails for it after sending the rest.
  warn_skipped(staged.skipped);
  if (staged.failure) return stage_failed(ctx, staged);
  if (staged.staged.empty()) {
    // The relay was never asked, so there is no outcome to report.
    if (ctx.json) TRY_STATUS(print_json_result({}, staged.skipped, nullptr));
    return not_sent_failure(staged.skipped.size(), files.size());
  }

  // The rows are planned first, so that the blobs can go to the relay from the staged copies
  // while those go to disk: a row may only name a blob that is on disk.
  TRY_ASSIGN(const storage::PairingRecord pairing, storage::load_or_create_pairing(*store.db));
  TRY_ASSIGN(const std::vector<storage::PlannedItem> plans,
             storage::plan_staged_import(store, staged, pairing.device_id,
                                         model::SourceKind::FilePicker, util::utc_now()));
  bool paired = false;
  std::vector<std::string> uploaded;
  Status sent_blobs;
  {
    storage::BackgroundFlush flush(staged);
    sent_blobs = send_planned(ctx, pairing, staged, plans, paired, uploaded);
    // A copy that did not reach the disk is not stored, whatever the relay got.
    TRY_STATUS(flush.wait());
  }
  // Stored even after Ctrl+C or a relay failure: what is left is bounded local work.
  std::vector<std::string> as_planned;
  TRY_ASSIGN(const std::vector<storage::ItemView> sent,
             store_planned(store, staged, plans, as_planned));
  if (!sent_blobs) {
    return util::fail(kept_on_device(std::move(sent_blobs).error(), kept_text(sent.size())));
  }

  relay::RelayPushOutcome outcome;
  if (paired) {
    // Only what was sent as it is now stored counts as sent: another process may have changed
    // the rows in between, and the snapshot push then sends that item's blob itself.
    std::erase_if(uploaded, [&](const std::string& id) {
      return std::ranges::find(as_planned, id) == as_planned.end();
    });
    auto pushed = relay::push_registered_snapshot(ctx, pairing, sent, uploaded);
    if (!pushed) {
      return util::fail(kept_on_device(std::move(pushed).error(), kept_text(sent.size())));
    }
    outcome = std::move(*pushed);
  }
  // The items stay stored, but the other devices will not see what did not fit.
  TRY_STATUS(relay::left_out_failure(outcome));

  if (ctx.json) {
    TRY_STATUS(print_json_result(sent, staged.skipped, relay::relay_outcome_json(outcome)));
  } else {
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
  if (!staged.skipped.empty()) return not_sent_failure(staged.skipped.size(), files.size());
  return {};
}

}  // namespace ferrylo::cli
