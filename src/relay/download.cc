#include "relay/download.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <optional>
#include <system_error>
#include <vector>

#include "console/progress_line.h"
#include "model/capture.h"
#include "platform/fs.h"
#include "platform/signals.h"
#include "relay/answer_records.h"
#include "relay/download_file.h"
#include "relay/failure_text.h"
#include "relay/first_chunk.h"
#include "relay/query.h"
#include "relay/retry.h"
#include "storage/blobs.h"
#include "storage/item_writes.h"
#include "storage/items.h"
#include "storage/placement.h"
#include "storage/storage.h"
#include "util/file_name.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

using console::TransferPhase;

using model::RelayItemPayload;

// Chunk requests are handed to the window this many at a time, so the list of indexes stays
// small whatever count the relay announces.
constexpr uint64_t INDEX_BATCH = 4096;

// C0 (NUL included), DEL and C1.
bool control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

std::string replace_scalars(std::string_view text, bool (*replaced)(char32_t)) {
  std::string out;
  out.reserve(text.size());
  for (size_t pos = 0; pos < text.size();) {
    const char32_t c = util::next_scalar(text, pos);
    if (replaced(c)) {
      out += '_';
    } else {
      util::append_utf8(out, c);
    }
  }
  return out;
}

std::string clean_stem(std::string_view raw) {
  const std::string named =
      replace_scalars(util::utf8_lossy(raw), util::is_reserved_file_name_char);
  // Trimmed before controls are replaced, so a tab or line break at either end goes.
  std::string stem = replace_scalars(util::trim_unicode_whitespace(named), control);
  if (stem.size() > MAX_STAGED_STEM_BYTES) {
    size_t cut = MAX_STAGED_STEM_BYTES;
    while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
    stem.resize(cut);
  }
  return stem;
}

std::string display_text(const RelayItemPayload& item) {
  return item.name ? *item.name : item.id;
}

std::string size_mismatch(const RelayItemPayload& item) {
  return fmt::format("Direct transfer size mismatch for item {}", item.id);
}

std::string chunk_url(const CliContext& context, const storage::PairingRecord& pairing,
                      std::string_view route, std::string_view item_id, uint64_t index) {
  const std::string chunk = std::to_string(index);
  return relay_url(context.api_base, route,
                   {{"token", pairing.pairing_token},
                    {"deviceId", pairing.device_id},
                    {"itemId", item_id},
                    {"chunkIndex", chunk}});
}

bool checksum_matches(const std::optional<std::string>& expected, const std::string& digest) {
  // An empty text is a digest too, one that matches no bytes.
  return !expected || util::ascii_iequals(*expected, digest);
}

model::StoredItem downloaded_row(const RelayItemPayload& item, const storage::StoredBlob& blob) {
  model::StoredItem row;
  row.id = item.id;
  row.item_type = item.type;
  row.content_ref = storage::blob_content_ref(blob);
  row.created_at = item.updated_at;
  row.updated_at = item.updated_at;
  row.device_id = item.device_id;
  row.name = item.name;
  row.mime_type = item.mime_type;
  row.size_bytes = item.size_bytes ? *item.size_bytes : static_cast<int64_t>(blob.size);
  row.sha256 = item.sha256 ? *item.sha256 : blob.sha256;
  row.source_context = item.source_context;
  row.semantic_context = item.semantic_context;
  row.suggested_actions = item.suggested_actions;
  row.intent_state = item.intent_state;
  row.trust_context = item.trust_context;
  model::CaptureContext capture;
  capture.provenance = model::TrustProvenance::PairedDevice;
  capture.source_kind = model::SourceKind::Direct;
  model::merge_capture_context(row, capture);
  return row;
}

std::optional<std::string> blob_extension(const RelayItemPayload& item) {
  return item.name ? storage::peer_name_extension(*item.name) : std::nullopt;
}

// The partial file goes to disk before the lock is taken, unless its blob is stored already and
// the file will be dropped.
Result<storage::Flushed> flush_unless_stored(const storage::Storage& store,
                                             const RelayItemPayload& item, DownloadFile& partial,
                                             const util::FileDigest& digest) {
  const auto blob = store.blobs_dir / storage::blob_file_name(digest.sha256, blob_extension(item));
  struct stat st {};
  if (::stat(blob.c_str(), &st) == 0) return storage::Flushed::No;
  TRY_STATUS(partial.sync());
  return storage::Flushed::Yes;
}

Result<storage::ItemView> store_downloaded(const storage::Storage& store,
                                           const RelayItemPayload& item, DownloadFile& partial,
                                           util::FileDigest digest, storage::Flushed flushed) {
  TRY_ASSIGN(const auto guard, store.write_lock.acquire());
  struct stat st {};
  if (::stat(partial.path().c_str(), &st) != 0) {
    if (errno != ENOENT) return util::fail_errno(errno);
    partial.handed_on();
    return util::fail_message(fmt::format("Staged transfer file missing for item {}", item.id));
  }
  // Written down before the move, so a run killed before the row commits leaves no blob that no
  // row names.
  TRY_ASSIGN(const storage::PendingPlacement placement,
             storage::PendingPlacement::begin(
                 store, storage::placed_content_ref(digest.sha256, blob_extension(item))));
  TRY_ASSIGN(const storage::StoredBlob blob,
             storage::place_blob(store.blobs_dir, partial.path(), std::move(digest),
                                 blob_extension(item), flushed));
  // Moved into the store; a file left behind (its blob was there) goes with the partial file,
  // after the lock.
  if (::stat(partial.path().c_str(), &st) != 0 && errno == ENOENT) partial.handed_on();

  model::StoredItem row = downloaded_row(item, blob);
  TRY_STATUS(storage::record_item_with_blob(store, row, blob.placed));
  return storage::to_item_view(store, std::move(row));
}

// Chunk 0 from the JSON chunk route, its bytes decoded into the file as they stream in; gives
// the chunk count and tells whether the relay knew the item at all. One attempt, except that a
// body that broke off midway is fetched again as a raw chunk's would be, each attempt from the
// chunk's start. A request that got no answer fails with the client's own text, so a cancel or a
// time limit says what happened.
Result<uint64_t> fetch_first_chunk(const CliContext& context, const storage::PairingRecord& pairing,
                                   const RelayItemPayload& item, DownloadFile& file,
                                   const RetryClock& clock, bool& blob_missing) {
  std::optional<FirstChunkStream> stream;
  const auto decoded = [&file](std::string_view bytes) {
    return file.take(0, bytes) == SinkAnswer::Took;
  };
  HttpRequest request =
      get_request(chunk_url(context, pairing, "/v1/relay/blob/chunk", item.id, 0));
  request.body_sink =
      BodySink{.begin =
                   [&](std::optional<uint64_t>) {
                     stream.emplace(decoded);
                     return file.begin(0, std::nullopt);
                   },
               .take =
                   [&](std::string_view piece) {
                     return stream->feed(piece) ? SinkAnswer::Took : SinkAnswer::Stop;
                   },
               .ready = {}};
  for (uint32_t attempt = 1;; ++attempt) {
    auto response = context.client.send(request);
    if (!response) return util::fail(std::move(response).error());
    if (!response->success()) {
      blob_missing = response->status == 404;
      return util::fail_message(answer_failure_message(*response));
    }
    if (file.error()) return util::fail(*file.error());
    if (response->body_broke_off && attempt < CHUNK_ATTEMPTS) {
      TRY_STATUS(clock.pause(context.client, std::chrono::milliseconds(retry_backoff_ms(attempt))));
      continue;
    }
    if (!response->body_complete || !stream) {
      return util::fail_message(std::string(INVALID_RESPONSE_PAYLOAD));
    }
    auto answer = stream->finish();
    if (file.error()) return util::fail(*file.error());
    if (!answer) return util::fail(std::move(answer).error());
    return std::max<uint64_t>(1, answer->total_chunks);
  }
}

Result<storage::ItemView> fetch_item(const RelayItemPayload& item, const CliContext& context,
                                     const storage::PairingRecord& pairing, const RetryClock& clock,
                                     bool may_start_over, bool& blob_missing) {
  const storage::Storage& store = *context.storage;
  const std::string display = display_text(item);
  if (auto made = platform::create_dir_all(store.staging_dir); !made) {
    return util::fail_errno(made.error());
  }

  const std::optional<uint64_t> known_size =
      item.size_bytes && *item.size_bytes >= 0
          ? std::optional<uint64_t>(static_cast<uint64_t>(*item.size_bytes))
          : std::nullopt;
  DownloadFile partial(known_size, size_mismatch(item), may_start_over);
  TRY_STATUS(partial.create(store.staging_dir, staged_file_stem(item)));
  // Nothing to fetch for empty content: the relay holds no chunk of it.
  uint64_t total_chunks = 1;
  if (known_size != 0) {
    TRY_ASSIGN(total_chunks,
               fetch_first_chunk(context, pairing, item, partial, clock, blob_missing));
  }
  TRY_ASSIGN(const uint64_t first_length, partial.complete(0));

  // A stated size bounds the chunks too: each must bring at least one byte.
  const uint64_t most_chunks = known_size ? std::max<uint64_t>(1, *known_size) : MAX_UNSIZED_CHUNKS;
  if (total_chunks > most_chunks) {
    return util::fail_message(fmt::format("Relay item {} announces an impossible chunk count ({})",
                                          item.id, total_chunks));
  }

  const int64_t size_basis =
      item.size_bytes ? *item.size_bytes : static_cast<int64_t>(first_length);
  const bool video = item.mime_type && item.mime_type->starts_with("video/");
  const size_t workers = download_worker_count(size_basis, video);

  const console::ProgressLine line(context.json, display, "pull",
                                   size_basis > 0 ? static_cast<uint64_t>(size_basis) : 0,
                                   total_chunks);
  console::TransferCounters counters{.chunks_done = 1, .bytes_done = first_length};
  const auto draw = [&](TransferPhase phase, console::RetryMarker retry) {
    line.draw(phase, counters, retry);
  };
  draw(TransferPhase::Downloading, std::nullopt);

  const std::string failure_context = fmt::format("Relay chunk download failed for {}.", display);
  std::vector<uint64_t> indexes;
  for (uint64_t start = 1; start < total_chunks; start += INDEX_BATCH) {
    const uint64_t end = total_chunks - start > INDEX_BATCH ? start + INDEX_BATCH : total_chunks;
    indexes.clear();
    for (uint64_t index = start; index < end; ++index) indexes.push_back(index);

    ChunkRequests job{
        .indexes = indexes,
        .window = workers,
        .build_request = [&](uint64_t index) -> Result<HttpRequest> {
          HttpRequest request = get_request(
              chunk_url(context, pairing, "/v1/relay/blob/chunk-binary", item.id, index));
          request.body_sink = partial.sink(index);
          return request;
        },
        .context = failure_context,
        .on_success = [&](uint64_t index, HttpResponse&& response) -> Status {
          if (partial.error()) return util::fail(*partial.error());
          if (!response.body_complete) return util::fail_message("invalid binary relay response");
          TRY_ASSIGN(const uint64_t length, partial.complete(index));
          counters.bytes_done += length;
          ++counters.chunks_done;
          draw(TransferPhase::Downloading, std::nullopt);
          return {};
        },
        .on_retry =
            [&](uint64_t, uint32_t next_attempt) {
              draw(TransferPhase::Retrying,
                   std::pair<uint64_t, uint64_t>(next_attempt, CHUNK_ATTEMPTS));
            },
        .recycle = {},
    };
    TRY_STATUS(run_chunk_requests(context.client, job, clock));
  }
  if (partial.next() != total_chunks) {
    return util::fail_message(fmt::format("missing relay chunk {}", partial.next()));
  }
  draw(TransferPhase::Complete, std::nullopt);

  TRY_ASSIGN(util::FileDigest digest, partial.finish());
  // Checked before the move, so a mismatch leaves no blob behind.
  if (known_size && digest.size != *known_size) return util::fail_message(size_mismatch(item));
  if (!checksum_matches(item.sha256, digest.sha256)) {
    return util::fail_message(
        fmt::format("Direct transfer checksum mismatch for item {}", item.id));
  }
  // A Ctrl+C while the file was written ends the download here, before anything is stored.
  if (platform::interrupt_requested()) return util::fail_message(std::string(REQUEST_CANCELLED));
  TRY_ASSIGN(const storage::Flushed flushed, flush_unless_stored(store, item, partial, digest));
  return store_downloaded(store, item, partial, std::move(digest), flushed);
}

}  // namespace

std::string staged_file_stem(const RelayItemPayload& item) {
  std::string stem = item.name ? clean_stem(*item.name) : std::string();
  if (stem.empty()) stem = clean_stem(item.id);
  // Never ".part" alone, which would be a hidden file shared by every nameless item.
  if (stem.empty()) stem = "item";
  return stem;
}

size_t download_worker_count(int64_t size_basis, bool video) {
  if (video || size_basis >= 33'554'432) return 4;
  if (size_basis >= 8'388'608) return 3;
  return 2;
}

std::optional<ItemFetchFailure> item_failure(const StorageError& error) {
  // A cancel is the user's, not the item's, a wait for the write lock's included (the dashboard
  // quit meanwhile): it ends the whole pull.
  if (error.kind() != StorageError::Kind::Message || is_cancelled(error) ||
      storage::is_write_lock_wait_cancelled(error)) {
    return std::nullopt;
  }
  return ItemFetchFailure{.text = error.text()};
}

Result<ItemFetch> download_relay_item(const RelayItemPayload& item, const CliContext& context,
                                      const storage::PairingRecord& pairing,
                                      const RetryClock& clock) {
  // Ctrl+C anywhere in the download ends it at its next wait or check instead of the process,
  // so its partial file is always removed.
  platform::InterruptScope interrupt;
  bool blob_missing = false;
  // What the system cannot give (memory, a thread) ends the download as an error like any other,
  // its partial file removed on the way out, rather than the process.
  auto view = [&]() -> Result<storage::ItemView> {
    try {
      // Chunks placed by a length that an answer which broke off announced, and that the next
      // attempt did not bring, are fetched again: the download starts over once, from a new file.
      auto first = fetch_item(item, context, pairing, clock, true, blob_missing);
      if (first || first.error().text() != DownloadFile::PLACED_ON_TRUST) return first;
      return fetch_item(item, context, pairing, clock, false, blob_missing);
    } catch (const std::bad_alloc&) {
      return util::fail(StorageError::io("not enough memory for the download"));
    } catch (const std::system_error& e) {
      return util::fail(StorageError::io(fmt::format("the download failed: {}", e.what())));
    }
  }();
  // What is printed next starts on a line of its own, not after the line of a broken download.
  console::end_progress_line();
  if (view) return ItemFetch(std::move(*view));
  auto failure = item_failure(view.error());
  if (!failure) return util::fail(std::move(view).error());
  failure->blob_missing = blob_missing;
  return ItemFetch(std::unexpect, std::move(*failure));
}

}  // namespace ferrylo::relay
