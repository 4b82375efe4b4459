#include "relay/download.h"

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
#include <thread>
#include <vector>

#include "model/capture.h"
#include "model/json_forms.h"
#include "platform/fs.h"
#include "relay/answer_records.h"
#include "relay/json_request.h"
#include "relay/progress.h"
#include "relay/query.h"
#include "relay/retry.h"
#include "storage/blobs.h"
#include "storage/items.h"
#include "storage/storage.h"
#include "storage/sync_log.h"
#include "util/base64.h"
#include "util/file_name.h"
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

// The partial download: written front to back while every byte is hashed, and removed on
// every way out except the move into the blob store.
class PartialFile {
 public:
  explicit PartialFile(fs::path path) : path_(std::move(path)) {}
  ~PartialFile() {
    stop_worker();
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  const fs::path& path() const { return path_; }

  // A file left by an earlier run is replaced; a link there is removed, never followed.
  Status create() {
    ::unlink(path_.c_str());
    auto fd = platform::create_file_exclusive(path_);
    if (!fd) return util::fail_errno(fd.error());
    fd_ = std::move(*fd);
    worker_ = std::thread([this] { drain(); });
    return {};
  }

  // Hands the bytes to the writer thread, which writes and hashes them in order while the
  // chunk requests go on. A full queue waits, so memory stays bounded.
  Status append(std::string bytes) {
    std::unique_lock lock(mutex_);
    has_room_.wait(lock, [&] { return queue_.size() < QUEUE_LIMIT || error_ != 0; });
    if (error_ != 0) return util::fail_errno(error_);
    queue_.push_back(std::move(bytes));
    has_work_.notify_one();
    return {};
  }

  Result<util::FileDigest> finish() {
    stop_worker();
    if (error_ != 0) return util::fail_errno(error_);
    if (fd_.close_checked() != 0) return util::fail_errno(errno);
    return util::FileDigest{hasher_.finish_hex(), size_};
  }

  // The file has been moved away (or removed by the blob store): nothing is left to remove.
  void handed_on() { path_.clear(); }

 private:
  static constexpr size_t QUEUE_LIMIT = 8;

  void drain() {
    std::unique_lock lock(mutex_);
    for (;;) {
      has_work_.wait(lock, [&] { return !queue_.empty() || closing_; });
      if (queue_.empty()) return;
      std::string bytes = std::move(queue_.front());
      queue_.pop_front();
      has_room_.notify_one();
      lock.unlock();
      const auto written = platform::write_all(fd_.get(), bytes);
      if (written) {
        hasher_.update(bytes);
        size_ += bytes.size();
      }
      bytes = std::string();  // freed outside the lock
      lock.lock();
      if (!written) {
        error_ = written.error();
        queue_.clear();
        has_room_.notify_all();
        return;
      }
    }
  }

  void stop_worker() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    has_work_.notify_one();
    worker_.join();
  }

  fs::path path_;
  util::UniqueFd fd_;
  util::Sha256 hasher_;
  uint64_t size_ = 0;

  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::deque<std::string> queue_;
  bool closing_ = false;
  int error_ = 0;
};

// Puts chunks into the file in index order; those that arrive early wait here, and the chunk
// window's `max_ahead` bounds how many that can be.
class InOrderWriter {
 public:
  explicit InOrderWriter(PartialFile& file) : file_(file) {}

  Status accept(uint64_t index, std::string bytes) {
    if (index != next_) {
      held_.emplace(index, std::move(bytes));
      return {};
    }
    TRY_STATUS(file_.append(std::move(bytes)));
    ++next_;
    for (auto it = held_.begin(); it != held_.end() && it->first == next_; it = held_.erase(it)) {
      TRY_STATUS(file_.append(std::move(it->second)));
      ++next_;
    }
    return {};
  }

  uint64_t next() const { return next_; }

 private:
  PartialFile& file_;
  uint64_t next_ = 0;
  std::map<uint64_t, std::string> held_;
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
  // An empty text is no digest, as for items that arrive inline.
  if (!expected || expected->empty()) return true;
  return util::ascii_iequals(*expected, digest);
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
  row.sha256 = item.sha256 && !item.sha256->empty() ? *item.sha256 : blob.sha256;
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
  std::unique_lock guard(store.write_lock);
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

Result<storage::ItemView> download_relay_item(const RelayItemPayload& item,
                                              const CliContext& context,
                                              const storage::PairingRecord& pairing,
                                              const RetryClock& clock) {
  const storage::Storage& store = *context.storage;
  const std::string display = display_text(item);
  if (auto made = platform::create_dir_all(store.staging_dir); !made) {
    return util::fail_errno(made.error());
  }
  PartialFile partial(store.staging_dir / (staged_file_stem(item) + ".part"));
  ::unlink(partial.path().c_str());

  // Chunk 0 also tells the chunk count.
  const HttpRequest first =
      get_request(chunk_url(context, pairing, "/v1/relay/blob/chunk", item.id, 0));
  TRY_ASSIGN(RelayBlobChunkResponse answer,
             send_json_request(context.client, first, read_blob_chunk_response));
  auto decoded = util::base64_decode(answer.bytes_b64);
  if (!decoded) return util::fail_message("invalid relay chunk encoding");
  std::string chunk0 = std::move(*decoded);
  answer.bytes_b64 = std::string();
  const uint64_t total_chunks = std::max<uint64_t>(1, answer.total_chunks);

  // A stated size bounds both the bytes and the chunks (each must bring at least one byte).
  const std::optional<uint64_t> known_size =
      item.size_bytes && *item.size_bytes >= 0
          ? std::optional<uint64_t>(static_cast<uint64_t>(*item.size_bytes))
          : std::nullopt;
  if (known_size && chunk0.size() > *known_size) return util::fail_message(size_mismatch(item));
  const uint64_t most_chunks = known_size ? std::max<uint64_t>(1, *known_size) : MAX_UNSIZED_CHUNKS;
  if (total_chunks > most_chunks) {
    return util::fail_message(fmt::format("Relay item {} announces an impossible chunk count ({})",
                                          item.id, total_chunks));
  }

  const int64_t size_basis =
      item.size_bytes ? *item.size_bytes : static_cast<int64_t>(chunk0.size());
  const bool video = item.mime_type && item.mime_type->starts_with("video/");
  const size_t workers = download_worker_count(size_basis, video);

  const TransferProgress progress = start_transfer_progress(
      display, "pull", size_basis > 0 ? static_cast<uint64_t>(size_basis) : 0, total_chunks);
  TransferCounters counters{.chunks_done = 1, .bytes_done = chunk0.size()};
  const auto draw = [&](TransferPhase phase, RetryMarker retry) {
    if (progress_enabled(context.json)) {
      render_progress(progress, phase, counters.bytes_done, counters.chunks_done, retry);
    }
  };
  draw(TransferPhase::Downloading, std::nullopt);

  TRY_STATUS(partial.create());
  InOrderWriter writer(partial);
  TRY_STATUS(writer.accept(0, std::move(chunk0)));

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
          // A chunk larger than what the stated size leaves is refused as it arrives.
          if (known_size) {
            request.max_answer_bytes =
                std::min<uint64_t>(request.max_answer_bytes, *known_size - counters.bytes_done);
          }
          return request;
        },
        .context = failure_context,
        .on_success = [&](uint64_t index, HttpResponse&& response) -> Status {
          if (!response.body_complete) {
            // Refused at the cap after every stated byte was in: surplus bytes, not a cut.
            if (known_size && counters.bytes_done >= *known_size) {
              return util::fail_message(size_mismatch(item));
            }
            return util::fail_message("invalid binary relay response");
          }
          counters.bytes_done += response.body.size();
          ++counters.chunks_done;
          if (known_size && counters.bytes_done > *known_size) {
            return util::fail_message(size_mismatch(item));
          }
          TRY_STATUS(writer.accept(index, std::move(response.body)));
          draw(TransferPhase::Downloading, std::nullopt);
          return {};
        },
        .on_retry =
            [&](uint64_t, uint32_t next_attempt) {
              draw(TransferPhase::Retrying,
                   std::pair<uint64_t, uint64_t>(next_attempt, CHUNK_ATTEMPTS));
            },
        .max_ahead = 2 * workers,
    };
    TRY_STATUS(run_chunk_requests(context.client, job, clock));
  }
  if (writer.next() != total_chunks) {
    return util::fail_message(fmt::format("missing relay chunk {}", writer.next()));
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

}  // namespace ferrylo::relay
