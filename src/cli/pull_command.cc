#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <new>
#include <system_error>
#include <unordered_map>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "cli/pull_pass.h"
#include "console/color.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "console/terminal_text.h"
#include "model/relay_record_check.h"
#include "platform/signals.h"
#include "relay/download.h"
#include "relay/http_client.h"
#include "relay/pull_list.h"
#include "relay/registration.h"
#include "storage/device_clock.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/relay_blobs.h"
#include "storage/storage.h"
#include "storage/sync_log.h"

namespace ferrylo::cli {
namespace {

bool downloaded_in_chunks(const model::RelayItemPayload& item) {
  return item.type != model::ItemType::Text && !item.bytes_b64;
}

// A new item, downloaded or stored from its inline content; a refusal of the item itself (a
// message) lets the pull go on, an error of the store ends it.
Result<relay::ItemFetch> fetch_new_item(const CliContext& ctx,
                                        const storage::PairingRecord& pairing,
                                        const model::RelayItemPayload& item) {
  if (downloaded_in_chunks(item)) return relay::download_relay_item(item, ctx, pairing);
  auto view = storage::store_relay_item(*ctx.storage, item);
  if (view) return relay::ItemFetch(std::move(*view));
  auto failure = relay::item_failure(view.error());
  if (!failure) return util::fail(std::move(view).error());
  return relay::ItemFetch(std::unexpect, std::move(*failure));
}

// The items that could not be fetched, each with its id and name (null when there is none) and
// why.
util::JsonValue failed_items_json(const PullOutcome& outcome) {
  util::JsonValue items = util::JsonValue::array();
  for (const FailedItem& failed : outcome.failed) {
    items.push_back({
        {"error", failed.failure.text},
        {"id", failed.id.empty() ? util::JsonValue() : util::JsonValue(failed.id)},
        {"name", failed.name ? util::JsonValue(*failed.name) : util::JsonValue()},
    });
  }
  return items;
}

// The JSON result, keys in ascending order as every result's; the summaries go in as the texts
// they were kept as.
Status print_pull_json(const PullOutcome& outcome) {
  std::string line;
  util::JsonWriter json(line);
  json.begin_object();
  json.key("deleted_count").unsigned_integer(outcome.deleted_ids.size());
  json.key("deleted_items").value(util::JsonValue(outcome.deleted_ids));
  const bool failed = !outcome.failed.empty();
  if (failed) json.key("failed_items").value(failed_items_json(outcome));
  json.key("imported_count").unsigned_integer(outcome.imported.size());
  json.key("imported_items").begin_array();
  for (const std::string& summary : outcome.imported) {
    json.raw_value_follows();
    line += summary;
  }
  json.end_array();
  json.key("ok").boolean(!failed);
  json.end_object();
  line += '\n';
  return console::write_stdout(line);
}

void print_failure_warnings(const PullOutcome& outcome) {
  for (const auto& failed : outcome.failed) {
    const std::string line =
        console::console_text("[warn] " + failed_item_warning(failed), platform::StdStream::Error);
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (outcome.unlisted_unreadable > 0) {
    std::fprintf(stderr, "%s\n",
                 console::console_text(
                     fmt::format("[warn] {} more records of the relay's answer cannot be read",
                                 outcome.unlisted_unreadable),
                     platform::StdStream::Error)
                     .c_str());
  }
}

// What a pass that was stopped kept, and what becomes of the rest.
std::string pulled_so_far(const PullOutcome& outcome) {
  const size_t imported = outcome.imported.size();
  const size_t removed = outcome.deleted_ids.size();
  if (imported == 0 && removed == 0) return "Nothing was stored.";
  return fmt::format(
      "The pull stored {} new item{} and removed {} before it stopped; the next pull fetches "
      "the rest.",
      imported, imported == 1 ? "" : "s", removed);
}

}  // namespace

Result<PullOutcome> pull_relay_items(const relay::CliContext& ctx) {
  PullOutcome outcome;
  // The dashboard's pull: memory or a thread that cannot be had fails the pull, not the
  // dashboard, and what was stored before stays.
  try {
    TRY_STATUS(pull_relay_items(ctx, outcome));
  } catch (const std::bad_alloc&) {
    return util::fail(StorageError::io("not enough memory for the pull"));
  } catch (const std::system_error& e) {
    return util::fail(StorageError::io(fmt::format("the pull failed: {}", e.what())));
  }
  return outcome;
}

Status pull_relay_items(const relay::CliContext& ctx, PullOutcome& outcome) {
  // Ctrl+C between two requests, while an item is stored, ends the pass before the next item
  // rather than the process halfway through a write.
  platform::InterruptScope interrupt;
  const storage::Storage& store = *ctx.storage;
  TRY_ASSIGN(const auto pairing, storage::load_or_create_pairing(*store.db));
  // The answer is not needed: a pull runs whether or not another device is paired.
  TRY_STATUS(relay::register_pair_device(ctx, pairing));

  // Asked of the whole table, not only the newest items: an older item must neither be
  // overwritten (orphaning its file) nor miss its deletion. The answer at an id's first record
  // holds for the whole pass, so a deletion followed by a live record of the same id still leaves
  // that id alone: only the ids this pass stored or removed are remembered, with that first
  // answer, so the memory follows what the pass does, not how many records the relay lists.
  std::unordered_map<std::string, bool> changed;
  const auto known = [&](const std::string& id) -> Result<bool> {
    if (const auto at = changed.find(id); at != changed.end()) return at->second;
    return storage::item_exists(*store.db, id);
  };
  const std::string session = storage::relay_session_key(pairing.pairing_token, ctx.api_base);
  storage::LatestSeen seen(*store.db, pairing.device_id);
  // Each record is handled as the answer is read, so only one is held beside the answer.
  const auto take = [&](model::RelayItemPayload&& item) -> Status {
    if (platform::interrupt_requested()) {
      return util::fail_message(std::string(relay::REQUEST_CANCELLED));
    }
    TRY_STATUS(seen.offer(item.device_id, item.id, item.updated_at, item.deleted == true));
    TRY_ASSIGN(const bool is_known, known(item.id));
    if (item.deleted == true) {
      if (!is_known) return {};
      // A deletion older than the item as stored here is outranked by it (the item came back
      // after the deletion), as a record no newer than a deletion is by the deletion.
      TRY_ASSIGN(const bool removed, storage::delete_item(store, item.id, item.updated_at));
      if (!removed) return {};
      changed.emplace(item.id, true);
      outcome.deleted_ids.push_back(item.id);
      return {};
    }
    if (is_known) return {};
    // A deletion made here wins over a record no newer than it, which a device that had not yet
    // seen the deletion may still publish: skipped like a known id, not imported again.
    TRY_ASSIGN(const auto deleted_at, storage::latest_deletion(*store.db, item.id));
    if (deleted_at && !(item.updated_at > *deleted_at)) return {};
    if (auto refused = model::check_relay_record(item)) {
      outcome.failed.push_back({item.id, item.name, {std::move(*refused), false}});
      return {};
    }
    TRY_ASSIGN(relay::ItemFetch fetched, fetch_new_item(ctx, pairing, item));
    if (fetched) {
      changed.emplace(item.id, false);
      // The relay served the bytes whole: a push of this device may list the record without
      // asking it again for a while.
      if (downloaded_in_chunks(item)) {
        if (const auto now = storage::device_now(*store.db)) {
          (void)storage::record_relay_blob_held(*store.db, session, item.id, item.updated_at, *now);
        }
      }
      outcome.imported.push_back(util::dump_compact(console::item_summary_json(*fetched)));
    } else if (!fetched.error().outranked) {
      outcome.failed.push_back({item.id, item.name, std::move(fetched).error()});
    }
    return {};
  };
  auto read = relay::fetch_relay_pull(ctx, pairing, take);
  // What was read counts as seen, however the pass ended: a change made here next is stamped
  // after it.
  TRY_STATUS(seen.observe());
  TRY_ASSIGN(auto pulled, std::move(read));
  // What is wrong with such a record stays between the relay and this program; the user learns
  // which item it is and that the rest arrived.
  for (auto& bad : pulled.unreadable) {
    outcome.failed.push_back({std::move(bad.id).value_or(std::string()),
                              std::nullopt,
                              {std::string(UNREADABLE_RECORD_TEXT), false},
                              bad.position});
  }
  outcome.unlisted_unreadable = pulled.unreadable_count - pulled.unreadable.size();
  return {};
}

std::string failed_item_warning(const FailedItem& item) {
  const std::string who = item.id.empty()
                              ? fmt::format("item {} of the relay's list", item.position + 1)
                          : item.name ? fmt::format("{} ({})", *item.name, item.id)
                                      : item.id;
  if (item.failure.blob_missing) {
    return fmt::format(
        "Could not fetch {}: {}. The relay lists it without its bytes; a device that has them "
        "sends them again with a later push (each device asks the relay again about bytes it "
        "has not checked for an hour), and a pull after that fetches it.",
        who, item.failure.text);
  }
  return fmt::format("Could not fetch {}: {}", who, item.failure.text);
}

Status pull_failures(const PullOutcome& outcome) {
  if (outcome.failed.empty()) return {};
  const size_t failed = outcome.failed.size() + outcome.unlisted_unreadable;
  const size_t tried = failed + outcome.imported.size();
  return util::fail_message(fmt::format("{} of {} new item{} could not be fetched", failed, tried,
                                        tried == 1 ? "" : "s"));
}

Status run_pull(const CliContext& ctx) {
  const auto started = std::chrono::steady_clock::now();
  PullOutcome outcome;
  auto pass = pull_relay_items(ctx, outcome);
  // Ctrl+C that came while the last item was stored ends the command as any other one does,
  // saying what the pull kept.
  if (pass && platform::interrupt_requested()) {
    pass = util::fail_message(std::string(relay::REQUEST_CANCELLED));
  }
  if (!pass) {
    // What failed before the pass ended is named all the same; after a cancel that is all,
    // with what the pass kept.
    print_failure_warnings(outcome);
    if (platform::interrupt_requested()) {
      platform::set_interrupt_report(console::console_text("Interrupted. " + pulled_so_far(outcome),
                                                           platform::StdStream::Error));
      return pass;
    }
    // A failure before anything changed needs no word on what stays.
    if (outcome.imported.empty() && outcome.deleted_ids.empty()) return pass;
    return util::fail(kept_on_device(std::move(pass).error(), pulled_so_far(outcome)));
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
  const bool failed = !outcome.failed.empty();

  Status printed;
  if (ctx.json) {
    printed = print_pull_json(outcome);
  } else if (failed || !outcome.imported.empty() || !outcome.deleted_ids.empty()) {
    console::print_ok_block(
        "Pull complete",
        {{"Imported", fmt::format("{}", outcome.imported.size())},
         {"Removed", fmt::format("{}", outcome.deleted_ids.size())},
         {"Finished in", console::format_elapsed(static_cast<uint64_t>(elapsed.count()))}});
  } else {
    console::print_line(console::tag_info() +
                        " Nothing new to pull. Your CLI cache is already current.");
    console::print_line(
        console::tag_info() +
        " Leave 'ferrylo-cli status --watch' running if you want a live session view.");
  }
  if (!failed) return printed;
  // What did arrive is stored and reported; the command still ends with an error.
  console::flush_stdout();
  print_failure_warnings(outcome);
  return pull_failures(outcome);
}

}  // namespace ferrylo::cli
