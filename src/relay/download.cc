#include "relay/download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "relay/answer_records.h"
#include "relay/failure_text.h"
#include "relay/first_chunk.h"
#include "relay/json_request.h"
#include "relay/progress.h"
#include "relay/query.h"
#include "relay/retry.h"
#include "storage/blobs.h"
#include "storage/file_copy.h"
#include "storage/items.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "util/base64.h"
#include "util/file_name.h"
#include "util/json_reader.h"
#include "util/sha256.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

namespace fs = std::filesystem;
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

// The partial download: a file of this run's own in "staging", written front to back by one
// thread while another hashes the same bytes, so neither waits for the other, and made durable
// as it grows. What is queued for them is bounded in bytes, and the memory of pieces both have
// passed is handed out again. The file is removed on every way out except the move into the
// blob store.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile() {
    stop_workers();
    if (!owned_.path.empty()) ::unlink(owned_.path.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const fs::path& path() const { return owned_.path; }

  Status create(const fs::path& staging_dir, const std::string& stem) {
    auto owned = platform::create_owned_file(
        staging_dir, [&] { return platform::unique_name(stem + ".", storage::PARTIAL_SUFFIX); });
    if (!owned) return util::fail_errno(owned.error());
    owned_ = std::move(*owned);
    durable_.emplace(owned_.fd.get());
    writer_ = std::thread([this] { consume(Role::Write); });
    hasher_ = std::thread([this] { consume(Role::Hash); });
    return {};
  }

  // Queues the bytes for both threads; waits while the queue is full (one piece larger than
  // the bound goes in alone), so memory stays bounded.
  Status append(std::string bytes) {
    if (bytes.empty()) return {};
    std::unique_lock lock(mutex_);
    room_.wait(lock, [&] {
      return error_ != 0 || queued_bytes_ == 0 ||
             queued_bytes_ + bytes.size() <= DOWNLOAD_QUEUE_BYTES;
    });
    if (error_ != 0) return util::fail_errno(error_);
    queued_bytes_ += bytes.size();
    queue_.push_back(std::move(bytes));
    work_.notify_all();
    return {};
  }

  // Memory for the next piece: a spent one's when there is one. Fresh memory for every piece
  // would cost a page fault per 4 KiB, more than the bytes' copy into it.
  std::string take_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::string bytes = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= bytes.capacity();
    bytes.clear();
    return bytes;
  }

  Result<util::FileDigest> finish() {
    stop_workers();
    if (error_ != 0) return util::fail_errno(error_);
    return util::FileDigest{hasher_state_.finish_hex(), size_};
  }

  // The file has been moved away (or removed by the blob store): nothing is left to remove.
  // The lock goes with the descriptor only now, so no sweep could take the file before.
  void handed_on() {
    owned_.path.clear();
    owned_.fd.reset();
  }

 private:
  enum class Role { Write, Hash };
  // Spent pieces kept for reuse, at most this many bytes of them. No more pieces than the queue,
  // the gathering and the chunks held ahead can use ever exist at once, so in practice every
  // one is kept: one freed here would soon be allocated afresh, page faults and all.
  static constexpr uint64_t SPARE_BYTES = DOWNLOAD_QUEUE_BYTES + DOWNLOAD_AHEAD_BYTES + (2u << 20);

  // Each role walks the queue by its own position; a piece is freed once both passed it.
  void consume(Role role) {
    uint64_t& position = role == Role::Write ? written_ : hashed_;
    std::unique_lock lock(mutex_);
    for (;;) {
      work_.wait(lock, [&] { return position < front_ + queue_.size() || closing_ || error_; });
      if (error_ != 0 || position >= front_ + queue_.size()) return;
      // References into a deque stay valid while other pieces are pushed or popped.
      const std::string& bytes = queue_[position - front_];
      lock.unlock();
      int err = 0;
      if (role == Role::Write) {
        if (auto written = platform::write_all(owned_.fd.get(), bytes); !written) {
          err = written.error();
        } else {
          size_ += bytes.size();
          durable_->wrote(size_);
        }
      } else {
        hasher_state_.update(bytes);
      }
      lock.lock();
      ++position;
      if (err != 0) {
        error_ = err;
        room_.notify_all();
        work_.notify_all();
        return;
      }
      while (!queue_.empty() && front_ < written_ && front_ < hashed_) {
        std::string spent = std::move(queue_.front());
        queue_.pop_front();
        queued_bytes_ -= spent.size();
        ++front_;
        if (spare_bytes_ + spent.capacity() <= SPARE_BYTES) {
          spare_bytes_ += spent.capacity();
          spare_.push_back(std::move(spent));
        }
        room_.notify_all();
      }
    }
  }

  void stop_workers() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_.notify_all();
    if (writer_.joinable()) writer_.join();
    if (hasher_.joinable()) hasher_.join();
    durable_.reset();
  }

  platform::OwnedFile owned_;
  std::optional<storage::GrowingFileSync> durable_;  // of owned_.fd, used by the writer
  util::Sha256 hasher_state_;
  uint64_t size_ = 0;  // written, by the writer thread

  std::thread writer_;
  std::thread hasher_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable room_;
  std::deque<std::string> queue_;
  uint64_t front_ = 0;  // the position of queue_.front()
  uint64_t written_ = 0;
  uint64_t hashed_ = 0;
  uint64_t queued_bytes_ = 0;
  std::vector<std::string> spare_;
  uint64_t spare_bytes_ = 0;
  bool closing_ = false;
  int error_ = 0;
};

// Puts the chunks into the file in index order as their bytes arrive: those of the chunk whose
// turn it is stream through, gathered into larger pieces; those of chunks that run ahead wait
// here until their turn (the caller bounds how many run ahead). Every piece has one fixed
// capacity and is never grown, so the file's spare pieces always fit and no memory is
// allocated afresh once the first few pieces exist. A stated size is enforced as the bytes
// arrive.
class InOrderFeed {
 public:
  InOrderFeed(PartialFile& file, std::optional<uint64_t> size_limit, std::string size_error)
      : file_(file),
        size_limit_(size_limit),
        size_error_(std::move(size_error)),
        piece_bytes_(static_cast<size_t>(
            std::clamp<uint64_t>(size_limit.value_or(PIECE_BYTES), 1, PIECE_BYTES))) {}

  // For the body sink; false ends the transfer, and `error()` tells why.
  bool piece(uint64_t index, std::string_view bytes) {
    if (error_) return false;
    received_ += bytes.size();
    if (size_limit_ && received_ > *size_limit_) return failed(util::fail_message(size_error_));
    arrived_[index] += bytes.size();
    if (index != next_) {
      std::vector<std::string>& held = held_[index];
      while (!bytes.empty()) {
        if (held.empty() || held.back().size() == piece_bytes_) held.push_back(new_piece());
        fill(held.back(), bytes);
      }
      return true;
    }
    while (!bytes.empty()) {
      if (gathered_.capacity() < piece_bytes_) gathered_ = new_piece();
      fill(gathered_, bytes);
      if (gathered_.size() == piece_bytes_ && !pass_on(std::exchange(gathered_, {}))) return false;
    }
    return true;
  }

  // Chunk `index` is whole; gives its length.
  Result<uint64_t> complete(uint64_t index) {
    if (error_) return util::fail(*error_);
    const uint64_t length = arrived_[index];
    arrived_.erase(index);
    done_.insert(index);
    while (done_.contains(next_) || held_.contains(next_)) {
      if (!gathered_.empty() && !pass_on(std::exchange(gathered_, {}))) return util::fail(*error_);
      if (auto it = held_.find(next_); it != held_.end()) {
        std::vector<std::string> pieces = std::move(it->second);
        held_.erase(it);
        for (std::string& piece : pieces) {
          if (!pass_on(std::move(piece))) return util::fail(*error_);
        }
      }
      if (!done_.erase(next_)) break;  // its turn now: the rest streams through
      ++next_;
    }
    return length;
  }

  const std::optional<StorageError>& error() const { return error_; }
  uint64_t next() const { return next_; }

 private:
  static constexpr uint64_t PIECE_BYTES = 1u << 20;

  std::string new_piece() {
    std::string piece = file_.take_buffer();
    piece.reserve(piece_bytes_);
    return piece;
  }

  // Moves as much of `bytes` into `piece` as its capacity takes.
  void fill(std::string& piece, std::string_view& bytes) const {
    const size_t take = std::min(bytes.size(), piece_bytes_ - piece.size());
    piece.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }

  bool failed(std::unexpected<StorageError> e) {
    error_ = std::move(e).error();
    return false;
  }

  bool pass_on(std::string bytes) {
    if (auto queued = file_.append(std::move(bytes)); !queued)
      return failed(util::fail(queued.error()));
    return true;
  }

  PartialFile& file_;
  std::optional<uint64_t> size_limit_;
  std::string size_error_;
  size_t piece_bytes_;
  uint64_t next_ = 0;
  uint64_t received_ = 0;
  std::string gathered_;
  std::map<uint64_t, std::vector<std::string>> held_;
  std::map<uint64_t, uint64_t> arrived_;
  std::set<uint64_t> done_;
  std::optional<StorageError> error_;
};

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

Result<storage::ItemView> store_downloaded(const storage::Storage& store,
                                           const RelayItemPayload& item, PartialFile& partial,
                                           util::FileDigest digest) {
  TRY_ASSIGN(const auto guard, store.write_lock.acquire());
  struct stat st {};
  if (::stat(partial.path().c_str(), &st) != 0) {
    if (errno != ENOENT) return util::fail_errno(errno);
    partial.handed_on();
    return util::fail_message(fmt::format("Staged transfer file missing for item {}", item.id));
  }
  const auto extension = item.name ? storage::peer_name_extension(*item.name) : std::nullopt;
  TRY_ASSIGN(const storage::StoredBlob blob,
             storage::place_blob(store.blobs_dir, partial.path(), std::move(digest), extension));
  partial.handed_on();

  model::StoredItem row = downloaded_row(item, blob);
  TRY_STATUS(storage::upsert_item(*store.db, row));
  TRY_STATUS(storage::append_sync_log(*store.log_db, storage::SYNC_OP_UPSERT, row.id,
                                      model::item_to_json_value(row)));
  return storage::to_item_view(store, std::move(row));
}

// Chunk 0 from the JSON chunk route, its bytes streamed into the feed as they are decoded;
// gives the chunk count and tells whether the relay knew the item at all.
Result<uint64_t> fetch_first_chunk(const CliContext& context, const storage::PairingRecord& pairing,
                                   const RelayItemPayload& item, InOrderFeed& feed,
                                   bool& blob_missing) {
  FirstChunkStream stream([&feed](std::string_view bytes) { return feed.piece(0, bytes); });
  HttpRequest request =
      get_request(chunk_url(context, pairing, "/v1/relay/blob/chunk", item.id, 0));
  request.body_sink = [&stream](std::string_view piece) { return stream.feed(piece); };
  auto response = context.client.send(request);
  if (!response) return util::fail_message(std::string(REQUEST_FAILED));
  if (!response->success()) {
    blob_missing = response->status == 404;
    return util::fail_message(answer_failure_message(*response));
  }
  if (feed.error()) return util::fail(*feed.error());
  if (!response->body_complete) return util::fail_message(std::string(INVALID_RESPONSE_PAYLOAD));
  auto answer = stream.finish();
  if (feed.error()) return util::fail(*feed.error());
  if (!answer) return util::fail(std::move(answer).error());
  return std::max<uint64_t>(1, answer->total_chunks);
}

// Chunk requests in flight: W, fewer when the chunks are so large that those running ahead of
// the one being written would hold more than DOWNLOAD_AHEAD_BYTES.
size_t chunk_window(size_t workers, uint64_t chunk_size) {
  const uint64_t ahead = chunk_size == 0 ? workers : DOWNLOAD_AHEAD_BYTES / chunk_size;
  return static_cast<size_t>(std::clamp<uint64_t>(1 + ahead, 1, workers));
}

Result<storage::ItemView> fetch_item(const RelayItemPayload& item, const CliContext& context,
                                     const storage::PairingRecord& pairing, const RetryClock& clock,
                                     bool& blob_missing) {
  const storage::Storage& store = *context.storage;
  const std::string display = display_text(item);
  if (auto made = platform::create_dir_all(store.staging_dir); !made) {
    return util::fail_errno(made.error());
  }

  const std::optional<uint64_t> known_size =
      item.size_bytes && *item.size_bytes >= 0
          ? std::optional<uint64_t>(static_cast<uint64_t>(*item.size_bytes))
          : std::nullopt;
  PartialFile partial;
  TRY_STATUS(partial.create(store.staging_dir, staged_file_stem(item)));
  InOrderFeed feed(partial, known_size, size_mismatch(item));
  // Nothing to fetch for empty content: the relay holds no chunk of it.
  uint64_t total_chunks = 1;
  if (known_size != 0) {
    TRY_ASSIGN(total_chunks, fetch_first_chunk(context, pairing, item, feed, blob_missing));
  }
  TRY_ASSIGN(const uint64_t first_length, feed.complete(0));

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
  const size_t window = chunk_window(workers, first_length);

  const TransferProgress progress = start_transfer_progress(
      display, "pull", size_basis > 0 ? static_cast<uint64_t>(size_basis) : 0, total_chunks);
  TransferCounters counters{.chunks_done = 1, .bytes_done = first_length};
  const auto draw = [&](TransferPhase phase, RetryMarker retry) {
    if (progress_enabled(context.json)) {
      render_progress(progress, phase, counters.bytes_done, counters.chunks_done, retry);
    }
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
        .window = window,
        .build_request = [&](uint64_t index) -> Result<HttpRequest> {
          HttpRequest request = get_request(
              chunk_url(context, pairing, "/v1/relay/blob/chunk-binary", item.id, index));
          request.body_sink = [&feed, index](std::string_view piece) {
            return feed.piece(index, piece);
          };
          return request;
        },
        .context = failure_context,
        .on_success = [&](uint64_t index, HttpResponse&& response) -> Status {
          if (feed.error()) return util::fail(*feed.error());
          if (!response.body_complete) return util::fail_message("invalid binary relay response");
          TRY_ASSIGN(const uint64_t length, feed.complete(index));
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
        // The one being written streams through; only the others are held.
        .max_ahead = window,
        .recycle = {},
    };
    TRY_STATUS(run_chunk_requests(context.client, job, clock));
  }
  if (feed.next() != total_chunks) {
    return util::fail_message(fmt::format("missing relay chunk {}", feed.next()));
  }
  draw(TransferPhase::Complete, std::nullopt);

  TRY_ASSIGN(util::FileDigest digest, partial.finish());
  // Checked before the move, so a mismatch leaves no blob behind.
  if (known_size && digest.size != *known_size) return util::fail_message(size_mismatch(item));
  if (!checksum_matches(item.sha256, digest.sha256)) {
    return util::fail_message(
        fmt::format("Direct transfer checksum mismatch for item {}", item.id));
  }
  return store_downloaded(store, item, partial, std::move(digest));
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
  if (error.kind() != StorageError::Kind::Message) return std::nullopt;
  return ItemFetchFailure{.text = error.text()};
}

Result<ItemFetch> download_relay_item(const RelayItemPayload& item, const CliContext& context,
                                      const storage::PairingRecord& pairing,
                                      const RetryClock& clock) {
  bool blob_missing = false;
  auto view = fetch_item(item, context, pairing, clock, blob_missing);
  if (view) return ItemFetch(std::move(*view));
  auto failure = item_failure(view.error());
  if (!failure) return util::fail(std::move(view).error());
  failure->blob_missing = blob_missing;
  return ItemFetch(std::unexpect, std::move(*failure));
}

}  // namespace ferrylo::relay
