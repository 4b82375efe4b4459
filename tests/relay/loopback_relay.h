#pragma once

// An in-process HTTP relay on 127.0.0.1 for the tests, the demo and the benchmarks. It answers
// the seven relay routes, keeps devices, items and chunked blobs per pair token, logs every
// request and can be told to fail chosen ones. Where the wire leaves a behaviour open (which
// record of an id it keeps, what one upload is) an option picks it, and while it runs it can
// forget blobs or restart empty, as relays do. All member functions are thread-safe.
//
// Besides the relay routes it serves GET {prefix}/test/blob?token=..&itemId=..[&updated_at=..],
// the whole blob, so a plain download can be timed against the client's, and DELETE on the same
// route drops every blob of the item. Chunk bytes live in a memory file (relay/chunk_store.h):
// a chunk is copied in once, outside the lock, and a blob is served from its chunks as they lie.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrylo::test_relay {

// Ordered, so items come back from a pull with the keys in the order they were pushed.
using Json = nlohmann::ordered_json;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Which of two records of one id the relay keeps; the wire leaves it open.
enum class RecordRule {
  NewestWins,  // the newer updated_at; at equal times the one that came later
  LastWins,    // the one that came later, within a push and across pushes, whatever its time
};

// What one upload is; the wire leaves it open too.
enum class UploadRule {
  PerVersion,  // one per (item, updated_at): the versions of an item upload side by side
  PerItem,     // one per item: a status probe or chunk with another updated_at drops what the
               // item held, complete or not, and starts over
};

struct RelayOptions {
  int port = 0;                                   // 0: any free port
  std::string prefix;                             // e.g. "/api": every route lives under it
  std::size_t download_chunk_size = 64 * 1024;    // chunk size of downloads
  std::size_t max_body_bytes = 64 * 1024 * 1024;  // larger request bodies get 413
  // Off, every answer closes its connection. curl silently resends a request once when a
  // reused connection closes without an answer, which would hide a Drop; so it is off unless
  // asked for (the standalone program turns it on).
  bool keep_alive = false;
  bool log_requests = true;  // off for long runs: the log keeps every body
  // When set, a file the relay appends a line to for every request it answers (its target,
  // when it came, its status, and what a push listed) and every blob it loses, as it goes:
  // the request log without the bodies, for a long run that keeps it only for failing seeds.
  std::filesystem::path trail;
  RecordRule records = RecordRule::NewestWins;
  UploadRule uploads = UploadRule::PerVersion;
  // Added to the relay's own clock, which it sends in the Date header of every answer and in
  // the devices' lastSeenAt: a relay minutes or hours off the devices.
  std::chrono::milliseconds clock_offset{0};
  // The first this many answers of the two download routes come with their bytes cut short,
  // or with one byte changed (a wrong digest); SIZE_MAX: every one. See FaultKind::CutBody.
  std::size_t cut_downloads = 0;
  std::size_t corrupt_downloads = 0;
};

struct DeviceRecord {
  std::string device_id;
  std::string label;
  std::string device_type;
  std::string transport_preference;  // "auto" when the device left the key out
  std::int64_t last_seen_at_ms = 0;
};

struct ChunkRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // inclusive
};

// A blob status answer that replaces the computed one, ranges sent exactly as given.
struct BlobStatusPreset {
  bool resumable = true;
  std::vector<ChunkRange> ranges;
};

// One chunked blob as the relay holds it: what the uploader declared and what arrived.
struct BlobInfo {
  std::string item_id;
  std::string updated_at;  // as received in the query (decoded)
  std::string device_id;
  std::string mime_type;
  std::string size_bytes;  // declared, as text
  std::string sha256;      // declared; empty when the uploader sent none
  std::uint64_t total_chunks = 0;
  std::vector<std::uint64_t> received;  // chunk indices held, ascending
  bool complete = false;
  std::size_t size = 0;  // of the reassembled bytes, 0 while incomplete
  std::string digest;    // SHA-256 of the reassembled bytes, empty while incomplete
};

// A record that a push listed before the relay held its bytes.
struct UnbackedRecord {
  std::string device_id;  // of the pushing device
  std::string item_id;
  std::string updated_at;
  // The relay had lost the item's bytes without a word (forget_blob, forget_blobs), or the
  // pushing device had not registered since a restart: nothing told the device.
  bool unknown_to_device = false;
  std::chrono::steady_clock::time_point at;  // when the push came
};

// A whole blob that the start of an upload of another record of its item made the relay drop,
// as a relay that keeps one upload per item does.
struct DroppedBlob {
  std::string device_id;  // of the device whose upload began
  std::string item_id;
  std::string dropped_updated_at;
  std::string begun_updated_at;
  // The device could not know the blob was whole: it last asked for the item's first chunk
  // before the blob was complete, or that ask was answered by a fault; or it went on with an
  // upload of that very record that it had begun before.
  bool unknown_to_device = false;
  bool resumed = false;  // it went on with an upload of that record it had begun before
};

// A push that listed one id more than once.
struct ListedTwice {
  std::string device_id;  // of the pushing device
  std::string item_id;
  std::size_t times = 0;
};

// Uploads of two records of one item by one device that went on at once: a request of the second
// came while one of the first was being answered.
struct UploadsAtOnce {
  std::string device_id;
  std::string item_id;
  std::string first_updated_at;
  std::string second_updated_at;
};

// A tombstone as a push carried it.
struct PushedTombstone {
  std::string pushed_by;  // the pushing device
  std::string device_id;  // the record's own: the device that made the deletion
  std::string item_id;
  std::string updated_at;
};

enum class FaultKind {
  Respond,       // answer status, body and headers instead of the route
  Drop,          // close the connection without an answer (before the route runs)
  ShortBody,     // run the route (a chunk push is stored), announce the full Content-Length,
                 // send half the body, close
  StallHalfway,  // as ShortBody, but after the half send nothing for `hold`, then close
  Pass,          // the route's normal answer; with a delay, just late
  // The route runs and its answer is whole as HTTP, but the blob bytes of a download answer
  // (raw, or the Base64 of the JSON chunk route) are cut to half, or come with one byte
  // changed, so that only their size or digest shows it. Other answers: CutBody sends the
  // first half of the body, WrongDigest passes.
  CutBody,
  WrongDigest,
  // Waits before the route runs until the rule is released (see LoopbackRelay::hold).
  Hold,
};

// Applied to the next `uses` requests that match method, route path (without the prefix)
// and, when query_key is set, the decoded query value (e.g. "chunkIndex" = "3"). Rules are
// tried in the order they were added. The delay comes first, whatever the kind.
//
//   relay.add_fault(FaultRule::respond("POST", "/v1/relay/blob/push-binary", 503, "",
//                                      {{"Retry-After", "0"}}).when("chunkIndex", "1").times(2));
//
// With keep_alive on, a Drop on a reused connection is resent by curl and takes two uses. A
// path ending in '*' matches every route that begins with what stands before it.
struct FaultRule {
  std::string method;
  std::string path;
  std::string query_key;
  std::string query_value;
  std::size_t uses = 1;
  FaultKind kind = FaultKind::Respond;
  int status = 500;  // Respond, and ShortBody or StallHalfway when body is set
  std::string body;  // Respond; for ShortBody and StallHalfway, replaces the route's answer
  HeaderList headers;
  std::chrono::milliseconds delay{0};
  std::chrono::milliseconds hold{5000};  // StallHalfway; cut short when the relay stops
  // When set, only requests whose connection it accepts, by the client's port.
  std::function<bool(int client_port)> connection;

  static FaultRule respond(std::string method, std::string path, int status, std::string body = {},
                           HeaderList headers = {});
  static FaultRule drop(std::string method, std::string path);
  static FaultRule short_body(std::string method, std::string path);
  static FaultRule stall_halfway(std::string method, std::string path);
  static FaultRule delayed(std::string method, std::string path, std::chrono::milliseconds delay);
  static FaultRule cut_body(std::string method, std::string path);
  static FaultRule wrong_digest(std::string method, std::string path);

  FaultRule& when(std::string key, std::string value);
  FaultRule& times(std::size_t n);
  FaultRule& after(std::chrono::milliseconds d);
  FaultRule& on_connection(std::function<bool(int client_port)> accepts);
};

struct LoggedRequest {
  std::string method;
  std::string target;  // path and query exactly as received, prefix included
  std::string path;    // target up to '?'
  HeaderList headers;  // as received, names as the client wrote them
  std::string body;
  int status = 0;  // answered status; 0 while handling or when the connection was dropped

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query(std::string_view key) const;    // decoded, '+' kept
};

class LoopbackRelay {
 public:
  // Binds 127.0.0.1 and serves on a background thread; throws std::runtime_error when the
  // port cannot be bound.
  explicit LoopbackRelay(RelayOptions options = {});
  ~LoopbackRelay();  // stop()
  LoopbackRelay(const LoopbackRelay&) = delete;
  LoopbackRelay& operator=(const LoopbackRelay&) = delete;

  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:PORT" followed by the prefix
  // Cuts delays short, stops listening and joins the thread; idle keep-alive connections
  // hold it at most about a second. Safe to call twice.
  void stop();

  // As a relay restarted on the same address with nothing kept: every device, record and blob
  // of every session is gone (what the checks below observed so far stays).
  void restart();
  // As a relay that lost or aged out blobs but kept the records: every blob, every blob of a
  // session, or every blob (all versions) of one item. The number of blobs dropped.
  std::size_t forget_all_blobs();
  std::size_t forget_blobs(const std::string& token);
  std::size_t forget_blob(const std::string& token, const std::string& item_id);
  // The relay's clock, offset as the options say, as it answers in its Date header.
  std::chrono::system_clock::time_point now() const;
  // Adds a line of the caller's to the trail, among the relay's own (nothing without one).
  void note_in_trail(std::string_view text);

  void set_download_chunk_size(std::size_t bytes);
  // Chunks of downloads take these sizes in turn, the last one repeating: {1, 4 << 20} makes
  // chunk 0 one byte and every later one 4 MiB. Sizes of 0 count as 1.
  void set_download_chunk_sizes(std::vector<std::size_t> sizes);

  void put_device(const std::string& token, DeviceRecord device);
  std::vector<DeviceRecord> devices(const std::string& token) const;

  // Stores the record as the latest for its "id", whatever its updated_at or the record rule.
  void put_item(const std::string& token, Json item);
  std::vector<Json> items(const std::string& token) const;

  // A complete blob, as if uploaded in one chunk.
  void put_blob(const std::string& token, const std::string& item_id, const std::string& updated_at,
                std::string bytes);
  // An empty updated_at picks the blob of that item that changed last. One upload per item
  // holds one blob per item, found only by its own updated_at or by none.
  std::optional<BlobInfo> blob(const std::string& token, const std::string& item_id,
                               const std::string& updated_at = {}) const;
  std::optional<std::string> blob_bytes(const std::string& token, const std::string& item_id,
                                        const std::string& updated_at = {}) const;
  // Every status probe for the item answers the preset until it is cleared with nullopt.
  void preset_blob_status(const std::string& token, const std::string& item_id,
                          std::optional<BlobStatusPreset> preset);
  // The ids of the live records whose bytes a download could not fetch now: an image or file
  // listed without inline bytes whose served blob is missing, incomplete, or not the recorded
  // size and digest. Records of 0 bytes need no blob. Decided under one lock, so a record and
  // its blob are seen at the same moment.
  std::vector<std::string> unfetchable_items(const std::string& token) const;
  // Every record that a push made current while its bytes could not be fetched (as above),
  // in the order of the pushes.
  std::vector<UnbackedRecord> unbacked_pushes(const std::string& token) const;
  // The two above, and what may excuse them, at one moment: a restart between separate reads
  // would forget what was lost after the unfetchable records were read.
  struct Unfetchable {
    std::vector<std::string> items;
    std::vector<UnbackedRecord> unbacked;
    // The items whose bytes the relay lost without a word and that no upload has made whole.
    std::vector<std::string> lost;
    // The items whose record held now is older than one a push carried before: a relay that
    // keeps the last record took a stale one over it.
    std::vector<std::string> stale;
  };
  Unfetchable unfetchable(const std::string& token) const;
  // Every whole blob an upload's start dropped, and every id a push listed more than once, in
  // order; kept across a restart.
  std::vector<DroppedBlob> dropped_blobs(const std::string& token) const;
  std::vector<ListedTwice> listed_twice(const std::string& token) const;
  std::vector<UploadsAtOnce> uploads_at_once(const std::string& token) const;
  // Every tombstone a push of the session carried, once per id and time, in order of arrival.
  std::vector<PushedTombstone> pushed_tombstones(const std::string& token) const;
  // The bytes a download of the item gets now: its served blob, whole; none when incomplete.
  std::optional<std::string> served_bytes(const std::string& token,
                                          const std::string& item_id) const;

  // Gives the rule's handle, for remove_fault.
  std::uint64_t add_fault(FaultRule rule);
  // Withdraws a rule before its uses run out; false when it has none left or is unknown.
  bool remove_fault(std::uint64_t handle);
  std::size_t pending_faults() const;            // rules with uses left
  std::vector<FaultRule> pending_rules() const;  // the same rules, with the uses they have left
  // Adds the rule as a hold: each request it takes waits, before its route runs, until
  // release() (or stop()). The client ports of the requests waiting now; none once released.
  std::uint64_t hold(FaultRule rule);
  std::vector<int> held_ports(std::uint64_t handle) const;
  // The targets (path and query, as received) of the requests waiting there now.
  std::vector<std::string> held_targets(std::uint64_t handle) const;
  // Lets the waiting requests go on and withdraws the rule.
  void release(std::uint64_t handle);
  void clear_faults();  // and the route delays and holds
  // Holds every answer of the route (path without the prefix) for this long; 0 clears it.
  void set_route_delay(const std::string& method, const std::string& path,
                       std::chrono::milliseconds delay);

  std::vector<LoggedRequest> requests() const;
  // Only the requests of one route, path given without the prefix.
  std::vector<LoggedRequest> requests(std::string_view method, std::string_view path) const;
  void clear_requests();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ferrylo::test_relay
