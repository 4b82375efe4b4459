#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>

#include "cli/commands.h"
#include "cli/error_hints.h"
#include "cli/push_report.h"
#include "cli/text_input.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "console/print.h"
#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "relay/push.h"
#include "storage/blobs.h"
#include "storage/bundle_manifest.h"
#include "storage/bundle_reader.h"
#include "storage/bundle_staging.h"
#include "storage/bundle_writer.h"
#include "storage/device_clock.h"
#include "storage/item_view.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/pairing.h"
#include "storage/placement.h"
#include "storage/sandbox.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "util/file_name.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/time.h"
#include "util/utf8.h"

namespace ferrylo::cli {
namespace {

namespace fs = std::filesystem;
using storage::BundleEntryRole;
using storage::BundleSource;

constexpr size_t MAX_BUNDLE_SOURCES = storage::BUNDLE_MAX_ENTRIES;
constexpr uint64_t MAX_TRANSCRIPT_BYTES = storage::BUNDLE_MAX_MEMBER_BYTES;
constexpr uint64_t MAX_BUNDLE_BYTES = storage::BUNDLE_MAX_TOTAL_BYTES;

std::string transcript_too_large() {
  return fmt::format("Conversation bundle transcript exceeds the {} MB per-file limit.",
                     storage::whole_mib(MAX_TRANSCRIPT_BYTES));
}

// The transcript file as UTF-8 text. A regular file longer than a transcript may be is refused
// from its size, unread; any other (a pipe, a device) is read only until it passes the limit, so
// a stream that never ends is refused as piped text is.
Result<std::string> read_transcript_file(const std::string& typed) {
  const auto unreadable = [&](std::string_view why) {
    return util::fail_message(fmt::format("Unable to read transcript file at {}: {}", typed, why));
  };
  const auto system_failure = [&](int err) {
    return unreadable(std::generic_category().message(err));
  };
  if (typed.find('\0') != std::string::npos) return system_failure(EINVAL);
  util::UniqueFd fd(::open(typed.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return system_failure(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_failure(errno);
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > MAX_TRANSCRIPT_BYTES) {
    return util::fail_message(transcript_too_large());
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return system_failure(errno);
    if (n == 0) break;
    if (static_cast<uint64_t>(n) > MAX_TRANSCRIPT_BYTES - text.size()) {
      return util::fail_message(transcript_too_large());
    }
    text.append(buf, static_cast<size_t>(n));
  }
  if (!util::is_valid_utf8(text)) return unreadable("it is not UTF-8 text");
  if (util::is_blank(text)) return util::fail_message("Transcript file is empty.");
  return text;
}

Result<std::string> obtain_transcript(const std::optional<std::string>& transcript_file) {
  if (transcript_file) return read_transcript_file(*transcript_file);
  return read_share_text(std::nullopt, {MAX_TRANSCRIPT_BYTES, transcript_too_large()});
}

// The texts of the options go into the manifest, the item and its JSON forms unchanged.
Status check_option_text(std::string_view option, const std::optional<std::string>& value) {
  if (value && !util::is_valid_utf8(*value)) {
    return util::fail_message(fmt::format("{} value is not valid UTF-8.", option));
  }
  return {};
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

std::string bundle_title(const CliCommand::SendBundle& args) {
  if (args.title) {
    const std::string_view title = util::trim_unicode_whitespace(*args.title);
    if (!title.empty()) return std::string(title);
  }
  if (args.source) {
    const std::string_view source = util::trim_unicode_whitespace(*args.source);
    if (!source.empty()) return fmt::format("{} conversation", source);
  }
  return "Conversation bundle";
}

std::string bundle_file_name(std::string_view title, util::UtcTime created_at) {
  std::string stem = util::sanitize_file_name(title);
  if (stem.empty()) {
    stem = "conversation-bundle";
  } else {
    std::replace(stem.begin(), stem.end(), ' ', '-');
  }
  const std::string tail =
      fmt::format("-{}.{}", util::format_utc(created_at, "%Y%m%d-%H%M%S"), model::BUNDLE_EXTENSION);
  // A long title loses its end, never the time or the extension.
  return std::string(util::cut_at_char_boundary(stem, util::MAX_FILE_NAME_BYTES - tail.size())) +
         tail;
}

struct SourceLists {
  std::vector<BundleSource> references;
  std::vector<BundleSource> attachments;
};

// A bundle archive written, proved and flushed in its own workspace, and the item it will be.
struct StagedBundle {
  storage::StagingWorkspace workspace;
  fs::path archive;
  util::FileDigest digest;
  model::StoredItem item;
};

// From the limits to the archive on disk: stages the sources, writes the archive to a temporary
// name in the workspace, proves it with the reader, hashes and flushes it, all in the private
// workspace and without the store's write lock. The workspace, with every staged copy and a
// temporary archive left behind by a failure, goes with the result or on a failure.
Result<StagedBundle> stage_bundle(const storage::Storage& store, const CliCommand::SendBundle& args,
                                  const std::string& transcript, const SourceLists& sources,
                                  std::string_view device_id) {
  if (sources.references.size() + sources.attachments.size() > MAX_BUNDLE_SOURCES) {
    return util::fail_message(
        fmt::format("Conversation bundles support at most {} attached files.", MAX_BUNDLE_SOURCES));
  }
  if (transcript.size() > MAX_TRANSCRIPT_BYTES) return util::fail_message(transcript_too_large());

  TRY_ASSIGN(storage::StagingWorkspace workspace,
             storage::create_staging_workspace(store.staging_dir));
  TRY_ASSIGN(const auto references,
             storage::stage_bundle_sources(
                 workspace, storage::bundle_entry_role_folder(BundleEntryRole::Reference),
                 sources.references));
  uint64_t total = transcript.size();
  TRY_ASSIGN(const uint64_t reference_bytes, storage::staged_sources_total_size(references));
  total = saturating_add(total, reference_bytes);
  TRY_ASSIGN(const auto attachments,
             storage::stage_bundle_sources(
                 workspace, storage::bundle_entry_role_folder(BundleEntryRole::Attachment),
                 sources.attachments));
  TRY_ASSIGN(const uint64_t attachment_bytes, storage::staged_sources_total_size(attachments));
  total = saturating_add(total, attachment_bytes);
  if (total > MAX_BUNDLE_BYTES) {
    return util::fail_message(fmt::format("Conversation bundle exceeds the {} MB total size limit.",
                                          storage::whole_mib(MAX_BUNDLE_BYTES)));
  }

  model::CaptureContext capture;
  capture.source_app = args.source;
  capture.source_url = args.url;
  capture.source_title = args.title;
  capture.provenance = model::TrustProvenance::Local;
  capture.source_kind = model::SourceKind::Composer;

  if (util::is_blank(transcript)) {
    return util::fail_message("Conversation bundles require a transcript.");
  }
  TRY_ASSIGN(const util::UtcTime created_at, storage::device_now(*store.db));
  const std::string title = bundle_title(args);
  const std::string file_name = bundle_file_name(title, created_at);

  if (!platform::create_dir_all(workspace.path())) {
    return util::fail_message(
        fmt::format("Unable to create conversation bundle staging directory at {}",
                    platform::path_display(workspace.path())));
  }
  fs::path archive = workspace.path() / fmt::format(".bundle-{}.tmp", util::new_uuid_v4());
  TRY_STATUS(storage::create_conversation_bundle(archive, title, created_at,
                                                 {.transcript = transcript,
                                                  .references = references,
                                                  .attachments = attachments,
                                                  .source_label = args.source,
                                                  .source_url = args.url}));
  TRY_STATUS(storage::verify_conversation_bundle(archive));
  TRY_ASSIGN(util::FileDigest digest, util::sha256_file(archive));
  // The archive is new content (its manifest holds its creation time), so the flush is never
  // wasted, and done here it costs the lock nothing.
  if (auto synced = platform::sync_file(archive); !synced) return util::fail_errno(synced.error());

  model::StoredItem item;
  item.id = util::new_uuid_v4();
  item.item_type = model::ItemType::File;
  // Where store_blob will put it: known now, so that the bytes can go to the relay first.
  item.content_ref =
      "blobs/" + storage::blob_file_name(digest.sha256, std::string(model::BUNDLE_EXTENSION));
  item.created_at = created_at;
  item.updated_at = created_at;
  item.device_id = std::string(device_id);
  item.name = file_name;
  item.mime_type = std::string(model::BUNDLE_MIME_TYPE);
  item.size_bytes = static_cast<int64_t>(digest.size);
  item.sha256 = digest.sha256;
  item.text_preview = std::string(util::scalar_prefix(transcript, storage::TEXT_PREVIEW_CHARS));
  item.intent_state = model::IntentState::Captured;
  model::apply_capture_context(item, capture);
  return StagedBundle{std::move(workspace), std::move(archive), std::move(digest), std::move(item)};
}

// Moves the archive into the blob store and writes the item's row, under the write lock only
// for that; a blob placed for a row that could not be written goes again.
Result<storage::ItemView> store_bundle(const storage::Storage& store, StagedBundle& bundle) {
  TRY_ASSIGN(const auto guard, store.write_lock.acquire());
  // The time it was made at stands unless a time seen since lies after it.
  TRY_ASSIGN(bundle.item.updated_at,
             storage::stamp_change(*store.db, std::nullopt, bundle.item.updated_at));
  TRY_ASSIGN(const storage::PendingPlacement placement,
             storage::PendingPlacement::begin(store, bundle.item.content_ref));
  TRY_ASSIGN(
      const storage::StoredBlob blob,
      storage::store_blob(store.blobs_dir, bundle.archive, std::string(model::BUNDLE_EXTENSION),
                          bundle.digest, storage::Flushed::Yes));
  bundle.item.content_ref = storage::blob_content_ref(blob);
  TRY_STATUS(storage::record_item_with_blob(store, bundle.item, blob.placed));
  return storage::to_item_view(store, bundle.item);
}

uint64_t elapsed_seconds(std::chrono::steady_clock::time_point started) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started)
          .count());
}

}  // namespace

Status run_send_bundle(const CliContext& ctx, const CliCommand::SendBundle& args) {
  // From here on Ctrl+C says what became of the bundle, while its transcript is read too.
  StoredSoFar stored;
  TRY_STATUS(check_option_text("--title", args.title));
  TRY_STATUS(check_option_text("--source", args.source));
  TRY_STATUS(check_option_text("--url", args.url));

  // The files are checked before the transcript is asked for, so that a misspelt one never
  // throws away a transcript just typed.
  SourceLists sources;
  TRY_ASSIGN(sources.references, storage::resolve_bundle_source(args.files));
  TRY_ASSIGN(sources.attachments, storage::resolve_bundle_source(args.attachments));

  TRY_ASSIGN(const std::string transcript, obtain_transcript(args.transcript_file));
  const auto started = std::chrono::steady_clock::now();
  const size_t lines = count_lines(transcript);
  const size_t characters = count_characters(transcript);

  const storage::Storage& store = *ctx.storage;
  TRY_ASSIGN(const storage::PairingRecord pairing, storage::load_or_create_pairing(*store.db));
  TRY_ASSIGN(StagedBundle bundle,
             stage_bundle(store, args, transcript, sources, pairing.device_id));
  // As send does: the bytes go to the relay from the staged archive before the row is written,
  // so no push of any process lists the bundle before the relay holds it.
  bool paired = false;
  Status sent;
  if (auto registered = relay::register_for_push(ctx, pairing); !registered) {
    sent = std::unexpected(std::move(registered).error());
  } else if ((paired = *registered)) {
    sent = relay::send_record_bytes(ctx, pairing, storage::to_item_view(store, bundle.item),
                                    bundle.archive, relay::ListedAs::New);
  }
  // Stored even after Ctrl+C or a relay failure: what is left is bounded local work. Ctrl+C
  // while it is stored waits for the line that says so.
  std::optional<storage::ItemView> saved;
  {
    const platform::InterruptHold hold;
    auto stored_bundle = store_bundle(store, bundle);
    if (!stored_bundle) return util::fail(stored.note(std::move(stored_bundle).error()));
    saved = std::move(*stored_bundle);
    stored.set(
        "The bundle stays stored on this device; the next send that reaches the relay shares it.");
  }
  const storage::ItemView view = std::move(*saved);
  if (!sent) return util::fail(stored.note(std::move(sent).error()));

  TRY_ASSIGN(const relay::RelayPushOutcome outcome,
             push_stored(ctx, pairing, paired, {view}, stored));
  // The bundle stays stored, but the other devices will not see it if it did not go out.
  const Status shared = relay::left_out_failure(outcome);

  if (ctx.json) {
    util::JsonValue result{{"attachments", args.attachments.size()},
                           {"item", console::item_summary_json(view)},
                           {"ok", shared.has_value()},
                           {"referenced_files", args.files.size()},
                           {"relay", relay::relay_outcome_json(outcome)}};
    if (!shared) result["not_shared"] = relay::not_shared_json(outcome);
    TRY_STATUS(console::print_json_line(result));
    return shared;
  }
  TRY_STATUS(shared);
  console::print_ok_block("Conversation bundle shared",
                          {{"Item ID", view.id},
                           {"Transcript lines", fmt::format("{}", lines)},
                           {"Characters", fmt::format("{}", characters)},
                           {"Referenced files", fmt::format("{}", args.files.size())},
                           {"Attachments", fmt::format("{}", args.attachments.size())},
                           {"Finished in", console::format_elapsed(elapsed_seconds(started))}});
  return {};
}

}  // namespace ferrylo::cli
