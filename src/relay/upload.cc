#include "relay/upload.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "console/item_summary.h"
#include "console/progress_line.h"
#include "platform/fs.h"
#include "relay/json_request.h"
#include "relay/query.h"
#include "relay/retry.h"
#include "storage/items.h"
#include "storage/storage.h"
#include "util/fd.h"
#include "util/time.h"

namespace ferrylo::relay {
namespace {

using console::TransferPhase;

namespace fs = std::filesystem;

constexpr uint64_t KIB = 1024;
constexpr uint64_t MIB = 1024 * KIB;

// A status answer only lists ranges; one this large is not worth reading, and the upload then
// simply starts from chunk 0.
constexpr size_t MAX_STATUS_ANSWER_BYTES = 1 * MIB;

// Chunk indexes handed to one run of chunk requests: memory for them stays small even for a
// blob of millions of chunks.
constexpr size_t PENDING_BATCH_CHUNKS = 4096;

// The end of chunk `index` within a blob of `size` bytes: min(size, index * chunk_size),
// without overflow for any index.
uint64_t chunk_end(uint64_t index, uint64_t size, uint64_t chunk_size) {
  uint64_t end = 0;
  if (__builtin_mul_overflow(index, chunk_size, &end)) return size;
  return std::min(end, size);
}

// What the upload needs of the item and its open content file.
struct BlobSource {
  fs::path path;
  util::UniqueFd fd;
  uint64_t file_len = 0;
  uint64_t chunk_count = 0;
  int64_t size_bytes = 0;  // the item's, else the file's length
  std::string mime_type;
  std::optional<std::string> sha256;
  std::string updated_at;  // RFC 3339 with "+00:00"
};

Result<BlobSource> open_blob_file(const storage::ItemView& item, const fs::path& file,
                                  uint64_t chunk_size) {
  BlobSource source;
  source.path = file;
  source.fd = util::UniqueFd(::open(source.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!source.fd) return util::fail_errno(errno);
  struct stat st {};
  if (::fstat(source.fd.get(), &st) != 0) return util::fail_errno(errno);
  // A directory or a device has no length to cut into chunks.
  if (!S_ISREG(st.st_mode)) return util::fail_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);

  source.file_len = static_cast<uint64_t>(st.st_size);
  source.chunk_count = source.file_len / chunk_size + (source.file_len % chunk_size != 0);
  source.size_bytes = item.size_bytes.value_or(st.st_size);
  source.mime_type = item.mime_type.value_or("application/octet-stream");
  source.sha256 = item.sha256;
  source.updated_at = util::format_rfc3339_offset(item.updated_at);
  return source;
}

// Chunk `index` as it stands in the file now, read into `bytes` (not zero-filled first). The blob
// may not shrink under a running upload: a short read is an error, never a shorter chunk.
Status read_chunk(const BlobSource& source, uint64_t index, uint64_t chunk_size,
                  std::string& bytes) {
  const uint64_t offset = index * chunk_size;
  const auto length = static_cast<size_t>(std::min(chunk_size, source.file_len - offset));
  int err = 0;
  size_t done = 0;
  bytes.resize_and_overwrite(length, [&](char* data, size_t size) {
    while (done < size) {
      const ssize_t n =
          ::pread(source.fd.get(), data + done, size - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : 0;
        break;
      }
      done += static_cast<size_t>(n);
    }
    return done;
  });
  if (err != 0) return util::fail_errno(err);
  if (done < length) {
    return util::fail(StorageError::io(fmt::format("{} became shorter while it was being sent",
                                                   platform::path_display(source.path))));
  }
  return {};
}

// The chunks the relay holds already; none when the probe fails in any way.
ReceivedChunks probe_received(const CliContext& context, const storage::PairingRecord& pairing,
                              const storage::ItemView& view, const BlobSource& source) {
  const std::string total = std::to_string(source.chunk_count);
  const std::string size = std::to_string(source.size_bytes);
  std::vector<QueryParam> query{
      {"token", pairing.pairing_token},  {"deviceId", pairing.device_id}, {"itemId", view.id},
      {"updated_at", source.updated_at}, {"totalChunks", total},          {"size_bytes", size}};
  if (source.sha256) query.emplace_back("sha256", *source.sha256);
  HttpRequest request = get_request(relay_url(context.api_base, "/v1/relay/blob/status", query));
  request.max_answer_bytes = MAX_STATUS_ANSWER_BYTES;

  auto status = send_json_request(context.client, request, read_blob_upload_status);
  if (!status || !status->resumable) return {};
  return ReceivedChunks(status->received_ranges, source.chunk_count);
}

// The upload itself, cut and paced by `plan`, the relay told what `view` says.
Status send_blob(const CliContext& context, const storage::PairingRecord& pairing,
                 const UploadPlan& plan, const storage::ItemView& view, const fs::path& file,
                 const RetryClock& clock) {
  TRY_ASSIGN(const BlobSource source, open_blob_file(view, file, plan.chunk_size));
  if (source.chunk_count == 0) return {};

  const std::string label = console::item_display_name(view);
  const ReceivedChunks received = probe_received(context, pairing, view, source);

  const uint64_t total_bytes = source.size_bytes > 0 ? static_cast<uint64_t>(source.size_bytes) : 0;
  const auto chunk_bytes = [&](uint64_t index) {
    return chunk_end(index + 1, total_bytes, plan.chunk_size) -
           chunk_end(index, total_bytes, plan.chunk_size);
  };
  console::TransferCounters counters{.chunks_done = received.count(),
                                     .bytes_done = received.bytes(total_bytes, plan.chunk_size)};
  const console::ProgressLine line(context.json, label, "send", total_bytes, source.chunk_count);
  const auto draw = [&](TransferPhase phase, console::RetryMarker retry = std::nullopt) {
    line.draw(phase, counters, retry);
  };

  if (received.count() >= source.chunk_count) {
    counters = {.chunks_done = source.chunk_count, .bytes_done = total_bytes};
    draw(TransferPhase::Complete);
    return {};
  }
  if (received.count() > 0) draw(TransferPhase::Resuming);

  const std::string total_chunks = std::to_string(source.chunk_count);
  const std::string size_bytes = std::to_string(source.size_bytes);
  // The bodies of sent chunks, one per request in flight at most: a fresh buffer for every chunk
  // would be mapped, faulted in and unmapped each time.
  std::vector<std::string> spare;
  ChunkRequests job{
      .indexes = {},
      .window = plan.workers,
      .build_request = [&](uint64_t index) -> Result<HttpRequest> {
        std::string bytes;
        if (!spare.empty()) {
          bytes = std::move(spare.back());
          spare.pop_back();
        }
        TRY_STATUS(read_chunk(source, index, plan.chunk_size, bytes));
        const std::string chunk_index = std::to_string(index);
        std::vector<QueryParam> query{{"token", pairing.pairing_token},
                                      {"deviceId", pairing.device_id},
                                      {"itemId", view.id},
                                      {"updated_at", source.updated_at},
                                      {"mime_type", source.mime_type},
                                      {"size_bytes", size_bytes},
                                      {"totalChunks", total_chunks},
                                      {"chunkIndex", chunk_index}};
        if (source.sha256) query.emplace_back("sha256", *source.sha256);
        return post_request(relay_url(context.api_base, "/v1/relay/blob/push-binary", query),
                            "application/octet-stream", std::move(bytes));
      },
      .context = fmt::format("Relay blob push failed for {}.", label),
      .on_success = [&](uint64_t index, HttpResponse&&) -> Status {
        counters.chunks_done += 1;
        counters.bytes_done += chunk_bytes(index);
        draw(TransferPhase::Uploading);
        return {};
      },
      .on_retry =
          [&](uint64_t, uint32_t next_attempt) {
            draw(TransferPhase::Retrying,
                 std::pair<uint64_t, uint64_t>(next_attempt, CHUNK_ATTEMPTS));
          },
      .recycle = [&](HttpRequest&& done) { spare.push_back(std::move(done.body)); },
  };
  // Between batches the requests in flight drain once, a pause too short to matter.
  for (uint64_t from = 0;;) {
    const std::vector<uint64_t> batch =
        received.pending(from, source.chunk_count, PENDING_BATCH_CHUNKS);
    if (batch.empty()) break;
    from = batch.back() + 1;
    job.indexes = batch;
    if (auto sent = run_chunk_requests(context.client, job, clock); !sent) {
      // The error that follows starts a line of its own.
      console::end_progress_line();
      return sent;
    }
  }
  draw(TransferPhase::Complete);
  return {};
}

}  // namespace

UploadPlan plan_upload(const storage::ItemView& view) {
  const uint64_t size = view.size_bytes && *view.size_bytes > 0 ? *view.size_bytes : 0;
  const bool video = view.mime_type && view.mime_type->starts_with("video/");
  if (video || size >= 32 * MIB) return {.chunk_size = 512 * KIB, .workers = 4};
  if (size >= 8 * MIB) return {.chunk_size = 256 * KIB, .workers = 3};
  return {.chunk_size = 128 * KIB, .workers = 2};
}

ReceivedChunks::ReceivedChunks(std::span<const RelayBlobStatusRange> ranges, uint64_t chunk_count) {
  for (const auto& r : ranges) {
    if (r.end < r.start || r.start >= chunk_count) continue;
    ranges_.push_back({r.start, std::min(r.end, chunk_count - 1)});
  }
  std::ranges::sort(ranges_, {}, &RelayBlobStatusRange::start);
  size_t kept = 0;
  for (const auto& r : ranges_) {
    // Every end is below chunk_count, so end + 1 cannot overflow.
    if (kept > 0 && r.start <= ranges_[kept - 1].end + 1) {
      ranges_[kept - 1].end = std::max(ranges_[kept - 1].end, r.end);
    } else {
      ranges_[kept++] = r;
    }
  }
  ranges_.resize(kept);
  for (const auto& r : ranges_) count_ += r.end - r.start + 1;
}

uint64_t ReceivedChunks::bytes(uint64_t size, uint64_t chunk_size) const {
  uint64_t total = 0;
  for (const auto& r : ranges_) {
    total += chunk_end(r.end + 1, size, chunk_size) - chunk_end(r.start, size, chunk_size);
  }
  return total;
}

std::vector<uint64_t> ReceivedChunks::pending(uint64_t from, uint64_t chunk_count,
                                              size_t limit) const {
  std::vector<uint64_t> indexes;
  // The first range that ends at or after `from`; those before it hold nothing still to come.
  auto range = std::ranges::lower_bound(ranges_, from, {}, &RelayBlobStatusRange::end);
  for (uint64_t next = from; next < chunk_count && indexes.size() < limit;) {
    if (range != ranges_.end() && next >= range->start) {
      next = range->end + 1;
      ++range;
      continue;
    }
    indexes.push_back(next++);
  }
  return indexes;
}

Status upload_relay_blob(const CliContext& context, const storage::PairingRecord& pairing,
                         const storage::ItemView& view, const RetryClock& clock) {
  const storage::Storage& store = *context.storage;
  TRY_ASSIGN(auto row, storage::get_item(*store.db, view.id));
  if (!row) return util::fail_message(fmt::format("Item {} was not found.", view.id));
  if (row->item_type == model::ItemType::Text) {
    return util::fail_message(fmt::format("Item {} does not have relay blob bytes.", view.id));
  }
  TRY_ASSIGN(const fs::path file, storage::resolve_content_path(store, row->content_ref));
  // The relay is told what the row says, the view standing in for what the row lacks.
  storage::ItemView item = view;
  item.updated_at = row->updated_at;
  item.size_bytes = row->size_bytes;
  if (row->mime_type) item.mime_type = row->mime_type;
  if (row->sha256) item.sha256 = row->sha256;
  return send_blob(context, pairing, plan_upload(view), item, file, clock);
}

Status upload_blob_file(const CliContext& context, const storage::PairingRecord& pairing,
                        const storage::ItemView& view, const fs::path& file,
                        const RetryClock& clock) {
  return send_blob(context, pairing, plan_upload(view), view, file, clock);
}

}  // namespace ferrylo::relay
