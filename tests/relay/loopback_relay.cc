#include "relay/loopback_relay.h"

#include <fmt/format.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <variant>

#include "relay/chunk_store.h"
#include "relay/relay_text.h"

namespace ferrylo::test_relay {
namespace {

// Routes are written without options.prefix, which handle() strips before comparing. A request
// outside the prefix gets an empty route and so matches none of these.
constexpr std::string_view kRegister = "/v1/pair/register";
constexpr std::string_view kPull = "/v1/relay/pull";
constexpr std::string_view kPush = "/v1/relay/push";
constexpr std::string_view kBlobStatus = "/v1/relay/blob/status";
constexpr std::string_view kPushBinary = "/v1/relay/blob/push-binary";
constexpr std::string_view kChunk = "/v1/relay/blob/chunk";
constexpr std::string_view kChunkBinary = "/v1/relay/blob/chunk-binary";
// Not a relay route: the whole reassembled blob, so a plain download can be timed against the
// client's chunked one.
constexpr std::string_view kTestBlob = "/test/blob";

constexpr std::string_view kJson = "application/json";
constexpr std::string_view kOctets = "application/octet-stream";

// One answer before it is written. The bytes come from the first source that is set: borrowed,
// then shared, then body. A shared slice of length 0 falls through to body in send, which
// bytes_answer leaves empty, so the result is the same.
struct Answer {
  int status = 200;
  std::string content_type{kJson};
  std::string body;
  // A slice of a stored blob, served from the chunk file without gathering it first.
  std::shared_ptr<const BlobBytes> shared;
  // Where the slice lies within `shared`, in bytes; the other two sources ignore both numbers.
  std::uint64_t offset = 0;
  std::size_t length = 0;
  // A large body built in a pooled buffer, served without a copy; the buffer goes back to the
  // pool once the answer is written.
  std::shared_ptr<const std::string> borrowed;
  HeaderList headers;

  // Copies the whole body into one string, for the callers that must cut it in half. An answer
  // that goes out whole is not gathered this way: send streams it from its source.
  std::string full_body() const {
    if (borrowed) return *borrowed;
    return shared ? shared->slice(offset, length) : body;
  }
};

// A request's body: a pushed chunk goes straight into the chunk file, any other body is text.
struct Body {
  std::string text;  // a chunk's bytes too while requests are logged
  // Stays null on every route but the binary push, whose handler takes the region over into the
  // blob.
  RegionPtr chunk;
  // A fault that has the route alter the bytes it serves: CutBody or WrongDigest.
  FaultKind alter = FaultKind::Pass;
};

// Bytes that are not valid UTF-8 are replaced instead of making dump throw. Error messages repeat
// ids and paths from the request, so such bytes can reach an answer. The -1 keeps the output on
// one line.
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Leaves content_type at its default, application/json; a fault rule with a Content-Type header
// overrides it afterwards in handle().
Answer body_answer(int status, std::string body) {
  Answer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

Answer json_answer(int status, const Json& value) {
  return body_answer(status, dump(value));
}

// The answer shares ownership of the bytes. The blob may therefore be replaced or forgotten once
// the lock is let go, while httplib is still sending from them.
Answer bytes_answer(std::shared_ptr<const BlobBytes> bytes, std::uint64_t offset,
                    std::size_t length) {
  Answer a;
  a.content_type = kOctets;
  a.shared = std::move(bytes);
  a.offset = offset;
  a.length = length;
  return a;
}

Answer error_answer(int status, const std::string& message) {
  return json_answer(status, Json{{"error", message}});
}

// An HTTP date, as RFC 9110 writes it: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(std::chrono::system_clock::time_point at) {
  // Sunday stands first because weekday::c_encoding() counts it as 0; months count from 1, hence
  // the minus one where their table is read.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor, not a truncating cast, so that a time before 1970 still falls on the day that holds it
  // and the remainder is not negative. The remainder since midnight then splits into hours,
  // minutes and seconds: 31777 s gives 08:49:37.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto day = std::chrono::floor<std::chrono::days>(seconds);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{seconds - day};
  const std::chrono::weekday weekday{day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[weekday.c_encoding()],
                     static_cast<unsigned>(date.day()),
                     kMonths[static_cast<unsigned>(date.month()) - 1],
                     static_cast<int>(date.year()), time.hours().count(), time.minutes().count(),
                     time.seconds().count());
}

// A '*' at the end of a rule's path matches every route that begins with what stands before it.
bool path_matches(std::string_view pattern, std::string_view route) {
  // A lone '*' leaves an empty prefix, which every route begins with, the empty route of a request
  // outside the relay's prefix included.
  if (pattern.ends_with('*')) return route.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == route;
}

// Ignores ASCII case, as header names, media types and hex digests need. The casts matter:
// std::tolower is undefined for a negative value, which a plain char above 0x7f can be. Texts of
// different length are unequal.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// "application/json; charset=utf-8" is application/json.
bool has_media_type(const httplib::Request& req, std::string_view type) {
  // A request without the header yields an empty value, which equals neither type asked for here.
  // Without a ';' find returns npos and substr keeps the whole value.
  std::string value = req.get_header_value("Content-Type");
  std::string_view media = std::string_view(value).substr(0, value.find(';'));
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  return iequals(media, type);
}

// The first key that the query lacks or leaves empty.
std::optional<std::string_view> missing_key(const QueryPairs& query,
                                            std::initializer_list<std::string_view> keys) {
  // A key that is present but empty counts as missing. After nullopt a handler may dereference
  // query_value for each of the listed keys without another check, and the handlers below do so.
  // The returned view points at the caller's literal, not at the list, so it stays valid.
  for (std::string_view key : keys) {
    auto value = query_value(query, key);
    if (!value || value->empty()) return key;
  }
  return std::nullopt;
}

Answer missing_answer(std::string_view key) {
  return error_answer(400, fmt::format("missing query key {}", key));
}

// Large answer bodies are built in buffers taken from here and given back once written, so
// their memory is faulted in once and not for every answer.
class BufferPool {
 public:
  // Hands out an empty string that keeps the capacity it grew to in an earlier use. The custom
  // deleter runs when the last holder lets go and moves the buffer back into free_. It captures
  // the pool itself, so the pool has to outlive every buffer taken from it.
  std::shared_ptr<std::string> take() {
    std::string bytes;
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        bytes = std::move(free_.back());
        free_.pop_back();
      }
    }
    bytes.clear();
    return std::shared_ptr<std::string>(new std::string(std::move(bytes)), [this](std::string* b) {
      {
        std::lock_guard lock(mu_);
        // Beyond kKept buffers the memory is freed by the delete below, so that a burst of large
        // answers does not stay allocated. After a move the delete only removes the empty shell.
        if (free_.size() < kKept) free_.push_back(std::move(*b));
      }
      delete b;
    });
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mu_;
  std::vector<std::string> free_;
};

// One version of an item's bytes, by default keyed by item and time. The text fields repeat what
// the uploader stated with its latest chunk, while `bytes` and bytes_digest() speak for what
// actually arrived. The blob counts as whole exactly when `bytes` is set, which assemble()
// decides.
struct Blob {
  std::string item_id;
  std::string updated_at;
  std::string device_id;
  std::string mime_type;
  std::string size_bytes;
  std::string sha256;
  std::uint64_t total_chunks = 0;
  // Ordered by index; assemble() and ranges_of() rely on walking the chunks in ascending order.
  std::map<std::uint64_t, RegionPtr> chunks;
  std::shared_ptr<const BlobBytes> bytes;  // set once every chunk is in
  std::uint64_t changed = 0;               // sequence number of the last change, to find the latest
  std::chrono::steady_clock::time_point whole_since{};  // when every chunk was first in
  mutable std::string digest;  // of `bytes`, worked out when first asked for

  // Hashes the whole blob on the first call and keeps the result until assemble() clears it. The
  // const method writes a mutable field, so even a reader needs the relay's lock. The result is
  // empty while chunks are missing.
  const std::string& bytes_digest() const {
    if (digest.empty() && bytes) digest = sha256_hex(bytes->whole());
    return digest;
  }

  // Only the list of chunks is built, never a copy of their bytes.
  void assemble() {
    // The former view and digest go first, so a blob whose chunk was replaced cannot answer with
    // the bytes or digest from before.
    bytes.reset();
    digest.clear();
    // Comparing counts is enough because on_push_binary admits only indexes below total_chunks and
    // empties the map when the total changes. With a total of 3, three entries can only be 0, 1
    // and 2.
    if (chunks.size() != total_chunks) return;
    std::vector<RegionPtr> parts;
    parts.reserve(chunks.size());
    for (const auto& [index, chunk] : chunks) parts.push_back(chunk);
    bytes = std::make_shared<const BlobBytes>(std::move(parts));
  }
};

using BlobKey = std::pair<std::string, std::string>;  // item id, timestamp_key(updated_at)

// Everything the relay knows of one token. It has no lock: whoever calls into it holds Impl::mu.
// `options` points at the options in the Impl that owns the session, so the rules for records and
// uploads are read from there at each call.
struct Session {
  explicit Session(const RelayOptions* rules) : options(rules) {}

  const RelayOptions* options;
  std::vector<DeviceRecord> devices;  // order of first registration
  std::vector<Json> items;            // order of first arrival
  // Position in `items` by id. Records are replaced where they stand and not erased singly, so a
  // position stays right for as long as the session's contents live.
  std::map<std::string, std::size_t> item_index;
  std::map<BlobKey, Blob> blobs;
  // Answers a test has fixed for the status route, by item id; they take precedence over the
  // chunks really held.
  std::map<std::string, BlobStatusPreset> presets;
  // Observations of the checks, kept across a restart.
  std::vector<UnbackedRecord> unbacked;
  // The newest time of a record of each id that any push carried.
  std::map<std::string, Instant> newest_taken;
  std::vector<PushedTombstone> tombstones;
  // Snapshots repeat their deletions, so this set lets on_push note each one only for the push
  // that brought it first.
  std::set<std::pair<std::string, std::string>> tombstones_seen;  // item id, timestamp_key
  // Items whose bytes went without a word, until a complete upload of them comes in.
  std::set<std::string> lost;
  std::vector<DroppedBlob> dropped;
  std::size_t trailed_unbacked = 0, trailed_dropped = 0;  // how many of each the trail named
  std::vector<ListedTwice> twice;
  std::vector<UploadsAtOnce> at_once;
  // Per device and item, the upload requests (status probes and chunks) being answered, by
  // record time as sent.
  std::map<std::pair<std::string, std::string>, std::map<std::string, int>> uploading;
  // Per device and item, its last ask for the item's first chunk: when, and whether a fault
  // answered it.
  struct Ask {
    std::chrono::steady_clock::time_point at;
    bool faulted = false;
  };
  std::map<std::pair<std::string, std::string>, Ask> asks;
  // Device, item and timestamp_key of every record an upload chunk came for.
  std::set<std::tuple<std::string, std::string, std::string>> begun;

  // Changes nothing for a device that is not in the list: only registering or put_device adds one.
  void touch(const std::string& device_id, std::int64_t now_ms) {
    for (auto& d : devices) {
      if (d.device_id == device_id) d.last_seen_at_ms = now_ms;
    }
  }

  // Needs a string id in the record. An update keeps the record's place, so a pull lists items in
  // order of first arrival. The id is copied out first because the record is moved away below. No
  // times are compared here; that is merge_item's part.
  void put_item(Json item) {
    std::string id = item["id"].get<std::string>();
    if (auto it = item_index.find(id); it != item_index.end()) {
      items[it->second] = std::move(item);
    } else {
      item_index.emplace(id, items.size());
      items.push_back(std::move(item));
    }
  }

  // Newest wins: an older record does not replace a newer one, so a device that has not seen a
  // deletion yet cannot bring the item back with its next snapshot; equal times: the later
  // push wins. Last wins: every record replaces the one held. False when it was not taken.
  bool merge_item(Json item) {
    const std::string id = item["id"].get<std::string>();
    // The newest time is noted before the record can be refused, and it never goes down. emplace
    // leaves an existing entry alone, hence the comparison after it. stale_of() later reads this:
    // pushes of 10:05 and then 10:00 under last-wins hold 10:00 while 10:05 stays noted here.
    if (auto at = parse_timestamp(item["updated_at"].get<std::string>())) {
      auto [newest, fresh] = newest_taken.emplace(id, *at);
      if (!fresh && newest->second < *at) newest->second = *at;
    }
    auto it = item_index.find(id);
    if (it != item_index.end() && options->records == RecordRule::NewestWins) {
      const Json& held = items[it->second];
      // A record set through put_item may lack a time or hold one that does not parse. Only two
      // readable times with the new one strictly earlier refuse a record; in any other case the
      // pushed one replaces it.
      auto held_at = held.contains("updated_at") && held["updated_at"].is_string()
                         ? parse_timestamp(held["updated_at"].get<std::string>())
                         : std::nullopt;
      auto new_at = parse_timestamp(item["updated_at"].get<std::string>());
      if (held_at && new_at && *new_at < *held_at) return false;
    }
    put_item(std::move(item));
    return true;
  }

  // Whether a download of the record could get its bytes now: a live image or file listed
  // without inline bytes needs a complete blob of the recorded size and digest, unless it is
  // empty.
  bool fetchable(const Json& item) const {
    // An absent key and a value that is not a string both count as not given.
    const auto text_of = [&](const char* key) -> std::optional<std::string> {
      auto it = item.find(key);
      if (it == item.end() || !it->is_string()) return std::nullopt;
      return it->get<std::string>();
    };
    // With a Json default, value() returns whatever is stored, so a `deleted` that is no boolean
    // compares unequal instead of throwing.
    if (item.value("deleted", Json()) == Json(true)) return true;
    const auto type = text_of("type");
    // A missing type differs from both names, so a record without one needs no blob either.
    if ((type != "image" && type != "file") || text_of("bytes_b64")) return true;
    std::optional<std::int64_t> size;
    if (auto it = item.find("size_bytes"); it != item.end() && it->is_number_integer()) {
      size = it->get<std::int64_t>();
    }
    // An absent size is not equal to 0; only a size stated as zero passes here without a blob.
    if (size == 0) return true;
    const Blob* b = download_blob(item["id"].get<std::string>());
    if (!b || !b->bytes) return false;
    // Size is compared ahead of the digest, so a blob of the wrong size is turned down without
    // being hashed. With no size, or a negative one, the digest alone decides, and with no digest
    // a whole blob is enough.
    if (size && *size > 0 && b->bytes->size() != static_cast<std::uint64_t>(*size)) return false;
    const auto sha = text_of("sha256");
    return !sha || iequals(*sha, b->bytes_digest());
  }

  bool per_item() const { return options->uploads == UploadRule::PerItem; }

  // One upload per item keeps its one blob under the item alone.
  BlobKey key_of(const std::string& item_id, const std::string& updated_at) const {
    // With one upload per item the time is left out, so all versions of an item meet at one key
    // and the callers must compare updated_at themselves. Otherwise two times share a blob exactly
    // when timestamp_key gives the same text for both.
    return {item_id, per_item() ? std::string() : timestamp_key(updated_at)};
  }

  // With one upload per item: the blob the item holds, dropped first when it is of another
  // version than `updated_at`, as the next upload of that version starts over (noted in
  // `dropped` where it was whole).
  Blob* upload_blob(const std::string& item_id, const std::string& updated_at,
                    const std::string& device_id) {
    auto it = blobs.find(key_of(item_id, updated_at));
    if (it == blobs.end()) return nullptr;
    // Only with one upload per item can the blob found be of another version, since its key then
    // says nothing of the time. A status probe comes through here too, so asking about another
    // version is enough to drop the one held.
    if (per_item() && timestamp_key(it->second.updated_at) != timestamp_key(updated_at)) {
      if (it->second.bytes) {
        // Works out whether the device could have known that the relay held a whole blob. It could
        // not if it had already begun this version, or if its last ask for chunk 0 was answered by
        // a fault or came before the blob was whole. With the blob whole at 5 s, an ask at 3 s
        // gives unknown and one at 6 s does not. No ask at all also leaves it false.
        const auto ask = asks.find({device_id, item_id});
        const bool resumed = begun.contains({device_id, item_id, timestamp_key(updated_at)});
        const bool unknown =
            resumed ||
            (ask != asks.end() && (ask->second.faulted || ask->second.at < it->second.whole_since));
        dropped.push_back(
            {device_id, item_id, it->second.updated_at, updated_at, unknown, resumed});
      }
      blobs.erase(it);
      return nullptr;
    }
    return &it->second;
  }

  // Given a time, returns that version or nothing. Given none, returns the item's most recently
  // changed blob, whole or not, by the sequence number: of blobs changed at 4 and 9 it takes the
  // one at 9. Unlike upload_blob it drops nothing, so looking has no effect.
  const Blob* find_blob(const std::string& item_id, const std::string& updated_at) const {
    if (!updated_at.empty()) {
      auto it = blobs.find(key_of(item_id, updated_at));
      if (it == blobs.end()) return nullptr;
      if (per_item() && timestamp_key(it->second.updated_at) != timestamp_key(updated_at)) {
        return nullptr;
      }
      return &it->second;
    }
    const Blob* latest = nullptr;
    for (const auto& [key, blob] : blobs) {
      if (key.first == item_id && (!latest || blob.changed > latest->changed)) latest = &blob;
    }
    return latest;
  }

  // Downloads carry no timestamp: serve the blob of the item's current record, else the
  // latest complete one (a blob put without a record). One upload per item serves the one.
  const Blob* download_blob(const std::string& item_id) const {
    if (per_item()) {
      auto it = blobs.find(key_of(item_id, {}));
      return it == blobs.end() ? nullptr : &it->second;
    }
    if (auto it = item_index.find(item_id); it != item_index.end()) {
      const Json& record = items[it->second];
      if (record.contains("updated_at") && record["updated_at"].is_string()) {
        // The current record's blob is returned even while chunks are missing. The download is
        // then answered with a 404 and not with the bytes of an older version.
        if (const Blob* b = find_blob(item_id, record["updated_at"].get<std::string>())) return b;
      }
    }
    // Reached when the item has no record, or no blob is held for the record's time. Only whole
    // blobs count here, the latest changed first.
    const Blob* latest = nullptr;
    for (const auto& [key, blob] : blobs) {
      if (key.first == item_id && blob.bytes && (!latest || blob.changed > latest->changed)) {
        latest = &blob;
      }
    }
    return latest;
  }
};

// Joins neighbouring indexes into ranges whose `end` is included. Chunks 0, 1, 2 and 5 give {0,2}
// and {5,5}: 1 and 2 each follow the last end by one, while 5 opens a new range.
std::vector<ChunkRange> ranges_of(const std::map<std::uint64_t, RegionPtr>& chunks) {
  std::vector<ChunkRange> ranges;
  for (const auto& [index, chunk] : chunks) {
    if (!ranges.empty() && ranges.back().end + 1 == index) {
      ranges.back().end = index;
    } else {
      ranges.push_back({index, index});
    }
  }
  return ranges;
}

Json blob_status_json(bool resumable, const std::vector<ChunkRange>& ranges) {
  Json list = Json::array();
  for (const auto& r : ranges) list.push_back({{"start", r.start}, {"end", r.end}});
  return {{"resumable", resumable}, {"receivedRanges", std::move(list)}};
}

// size_bytes and sha256 are what the uploader stated; size and digest describe the stored bytes
// and are 0 and empty while the blob is incomplete. Asking for the digest may hash the whole blob,
// so the caller has to hold the lock.
BlobInfo info_of(const Blob& b) {
  BlobInfo info;
  info.item_id = b.item_id;
  info.updated_at = b.updated_at;
  info.device_id = b.device_id;
  info.mime_type = b.mime_type;
  info.size_bytes = b.size_bytes;
  info.sha256 = b.sha256;
  info.total_chunks = b.total_chunks;
  info.complete = b.bytes != nullptr;
  info.size = b.bytes ? b.bytes->size() : 0;
  info.digest = b.bytes_digest();
  for (const auto& [index, chunk] : b.chunks) info.received.push_back(index);
  return info;
}

Json pair_status(const Session& s) {
  Json devices = Json::array();
  for (const auto& d : s.devices) {
    devices.push_back({{"deviceId", d.device_id},
                       {"deviceType", d.device_type},
                       {"label", d.label},
                       {"lastSeenAt", d.last_seen_at_ms},
                       {"transportPreference", d.transport_preference}});
  }
  // A session counts as linked once a second device has joined it.
  return {{"devices", std::move(devices)},
          {"paired", s.devices.size() >= 2},
          {"pairedDeviceCount", s.devices.size()},
          {"itemCount", s.items.size()}};
}

// A device that registers again is replaced where it stands, which keeps the list in order of
// first registration.
void upsert_device(Session& s, DeviceRecord device) {
  for (auto& d : s.devices) {
    if (d.device_id == device.device_id) {
      d = std::move(device);
      return;
    }
  }
  s.devices.push_back(std::move(device));
}

// Ports are stored in network byte order, hence ntohs. A socket of another family, such as a Unix
// one, gives -1 and so matches no port.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// httplib gives handlers no socket, so the connection is found among the process's
// descriptors by its two ports and shut down under httplib, whose own answer then fails.
bool drop_connection(int local_port, int remote_port) {
  // With an error_code, a directory that cannot be opened gives an empty loop and no exception.
  // The function then returns false and handle() answers with a 500.
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto fd = parse_i64(entry.path().filename().string());
    if (!fd) continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for a descriptor that is no socket, and getpeername below for a socket without a peer,
    // such as the listening one. Both kinds are passed over.
    if (::getsockname(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
      continue;
    }
    // Both calls overwrite len with the size they filled in, so it is set anew for the second one.
    len = sizeof peer;
    if (::getpeername(static_cast<int>(*fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0) {
      continue;
    }
    // A client in the same process owns the other end of the connection, with the two ports
    // swapped, so only the server's end matches here.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      // shutdown, not close: the descriptor still belongs to httplib, which closes it itself.
      // Closing it here would free its number for another connection while httplib still uses it.
      return ::shutdown(static_cast<int>(*fd), SHUT_RDWR) == 0;
    }
  }
  return false;
}

// httplib adds the peer's and its own address to the request's headers.
bool is_pseudo_header(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

}  // namespace

FaultRule FaultRule::respond(std::string method, std::string path, int status, std::string body,
                             HeaderList headers) {
  FaultRule r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

FaultRule FaultRule::drop(std::string method, std::string path) {
  FaultRule r = respond(std::move(method), std::move(path), 0);
  r.kind = FaultKind::Drop;
  return r;
}

// Its body is left empty, which tells handle() to cut the route's real answer. A rule that is
// given a body of its own has that one cut instead.
FaultRule FaultRule::short_body(std::string method, std::string path) {
  FaultRule r = respond(std::move(method), std::move(path), 200);
  r.kind = FaultKind::ShortBody;
  return r;
}

FaultRule FaultRule::stall_halfway(std::string method, std::string path) {
  FaultRule r = respond(std::move(method), std::move(path), 200);
  r.kind = FaultKind::StallHalfway;
  return r;
}

// Differs from short_body in that the HTTP answer is complete and its Content-Length true: only
// the content is half of what the route would serve.
FaultRule FaultRule::cut_body(std::string method, std::string path) {
  FaultRule r = respond(std::move(method), std::move(path), 200);
  r.kind = FaultKind::CutBody;
  return r;
}

// Takes effect on the two chunk downloads only, where chunk_slice changes one byte and keeps the
// size. Other routes answer as usual.
FaultRule FaultRule::wrong_digest(std::string method, std::string path) {
  FaultRule r = respond(std::move(method), std::move(path), 200);
  r.kind = FaultKind::WrongDigest;
  return r;
}

// Pass leaves the answer to the route itself; the rule adds nothing but the wait before it.
FaultRule FaultRule::delayed(std::string method, std::string path, std::chrono::milliseconds d) {
  FaultRule r = respond(std::move(method), std::move(path), 0);
  r.kind = FaultKind::Pass;
  r.delay = d;
  return r;
}

// A request without the key is not matched, not even when `value` is empty, because an absent key
// compares as no value at all.
FaultRule& FaultRule::when(std::string key, std::string value) {
  query_key = std::move(key);
  query_value = std::move(value);
  return *this;
}

// With 0 the rule is not put in the list at all: add_fault and hold both skip it.
FaultRule& FaultRule::times(std::size_t n) {
  uses = n;
  return *this;
}

FaultRule& FaultRule::after(std::chrono::milliseconds d) {
  delay = d;
  return *this;
}

// take_fault calls this function while it holds the relay's lock, so it must not call a relay
// method that takes the same lock.
FaultRule& FaultRule::on_connection(std::function<bool(int client_port)> accepts) {
  connection = std::move(accepts);
  return *this;
}

// Returns the first of several headers of that name, in the order they were logged.
std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return v;
  }
  return std::nullopt;
}

std::optional<std::string> LoggedRequest::query(std::string_view key) const {
  std::size_t q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  return query_value(parse_query(std::string_view(target).substr(q + 1)), key);
}

// The order of the members matters, as they are destroyed from the last to the first: the server,
// whose answers may still hold pooled buffers and chunk regions, goes before `buffers` and
// `chunk_file`. The worker threads use this object, so stop() has to have joined them before it is
// destroyed.
struct LoopbackRelay::Impl {
  RelayOptions options;
  std::shared_ptr<ChunkFile> chunk_file = ChunkFile::create();
  BufferPool buffers;
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mu;  // everything below up to the stop state
  std::map<std::string, Session> sessions;
  struct ActiveFault {
    std::uint64_t handle = 0;
    FaultRule rule;
  };
  std::vector<ActiveFault> faults;
  // Shared by faults and holds, so one handle names at most one of either. It starts at 1, which
  // leaves the 0 in Taken for a request no rule took.
  std::uint64_t next_fault_handle = 1;
  // The holds: the client ports and targets of the requests waiting at each, until released.
  std::map<std::uint64_t, std::vector<std::pair<int, std::string>>> holds;
  std::condition_variable hold_cv;  // with mu
  bool holds_open = false;          // once stopping: nothing waits any more
  std::map<std::pair<std::string, std::string>, std::chrono::milliseconds> route_delays;
  std::vector<LoggedRequest> log;
  // Ids rise and are not used again, not even after clear_requests().
  std::vector<std::uint64_t> log_ids;  // parallel to log, so a late status finds its entry
  std::uint64_t next_log_id = 0;
  std::uint64_t change_seq = 0;
  std::vector<std::size_t> download_chunk_sizes;  // never empty

  std::mutex stop_mu;
  std::condition_variable stop_cv;
  bool stopping = false;

  // Its own lock, never held while taking mu, so a line can be added under either.
  std::mutex trail_mu;
  std::ofstream trail;
  const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();

  // Counted from when the relay was built, on the steady clock, so neither clock_offset nor a
  // change of the system's time shifts the trail.
  std::int64_t trail_ms(std::chrono::steady_clock::time_point at) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at - started).count();
  }

  // Flushed line by line: a run that hangs or is killed keeps what came before.
  void trail_line(std::string_view text) {
    if (options.trail.empty()) return;
    // Read before the lock is taken, so the lines of two threads writing at once can stand in the
    // other order than their times.
    const auto ms = trail_ms(std::chrono::steady_clock::now());
    std::lock_guard lock(trail_mu);
    trail << ms << ' ' << text << std::endl;
  }

  // A request as answered; for a push, the records it listed too.
  void trail_request(const httplib::Request& req, const std::string& route, const QueryPairs& query,
                     const Body& body, std::chrono::steady_clock::time_point arrived, int status) {
    if (options.trail.empty()) return;
    // The query decoded, without the token the whole run shares.
    std::string line = fmt::format("port {} {} {}", req.remote_port, req.method, route);
    for (const auto& [key, value] : query) {
      if (key != "token") line += fmt::format(" {}={}", key, value);
    }
    line += fmt::format(" (came at {}) -> {}", trail_ms(arrived),
                        status == 0 ? std::string("dropped") : std::to_string(status));
    if (route == kPush) {
      // The text is parsed again here, with exceptions off: text that is no JSON gives a discarded
      // value, which is no object, and the line then goes without records. A push that the route
      // refused is named as far as it reads.
      const Json pushed = Json::parse(body.text, nullptr, false);
      if (pushed.is_object()) {
        line += fmt::format(" from {}:", pushed.value("deviceId", std::string("?")));
        for (const Json& item : pushed.value("items", Json::array())) {
          if (!item.is_object()) continue;
          line += fmt::format(" {}@{}{}", item.value("id", std::string("?")),
                              item.value("updated_at", std::string("?")),
                              item.value("deleted", false) ? " deleted" : "");
        }
      }
    }
    // What the request made the relay note: records listed without their bytes, and whole
    // blobs an upload of another record dropped.
    {
      std::lock_guard lock(mu);
      for (auto& [token, s] : sessions) {
        // The counters mark how far into each list the trail has come, so a note is written once,
        // on the line of whichever request ends first after it was made. With requests in parallel
        // that need not be the one that caused it.
        for (; s.trailed_unbacked < s.unbacked.size(); ++s.trailed_unbacked) {
          const UnbackedRecord& u = s.unbacked[s.trailed_unbacked];
          line +=
              fmt::format("; listed without its bytes: {}@{} from {}{}", u.item_id, u.updated_at,
                          u.device_id, u.unknown_to_device ? " (unknown to it)" : "");
        }
        for (; s.trailed_dropped < s.dropped.size(); ++s.trailed_dropped) {
          const DroppedBlob& d = s.dropped[s.trailed_dropped];
          line += fmt::format("; dropped the whole blob of {}@{} for {}'s upload at {}{}",
                              d.item_id, d.dropped_updated_at, d.device_id, d.begun_updated_at,
                              d.unknown_to_device ? " (unknown to it)" : "");
        }
      }
    }
    trail_line(line);
  }

  // Binds the port, starts the server's thread and waits up to about five seconds for it to run,
  // so a caller can connect once this returns. A trail or port that cannot be opened throws before
  // the thread exists. The initializer of download_chunk_sizes reads `options` and not `opts`,
  // which has been moved from by then.
  explicit Impl(RelayOptions opts)
      : options(std::move(opts)),
        download_chunk_sizes{std::max<std::size_t>(1, options.download_chunk_size)} {
    if (!options.trail.empty()) {
      trail.open(options.trail, std::ios::app);
      if (!trail) throw std::runtime_error("cannot open the trail " + options.trail.string());
    }
    // Writing to a connection the client has closed must fail, not kill the process.
    struct sigaction current {};
    // Only the default action is replaced; a handler the test process has installed for itself
    // stays.
    if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
      ::signal(SIGPIPE, SIG_IGN);
    }

    // Every keep-alive connection holds a worker, and a transfer opens up to four at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    server.set_payload_max_length(options.max_body_bytes);
    // Idle keep-alive connections are only noticed after this, so it bounds stop().
    server.set_keep_alive_timeout(1);
    // A count of 1 has httplib close each connection after its first answer.
    server.set_keep_alive_max_count(options.keep_alive ? 1000 : 1);
    // An answer goes out as headers and body in two writes; with Nagle on, the second waits
    // for the client's delayed ACK, some 40 ms on every request.
    server.set_tcp_nodelay(true);

    // The patterns take every path, so that logging and faults apply to unknown routes too, and
    // dispatch alone decides what exists. The null reader says that httplib has already put the
    // body into req.body.
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      handle(req, res, nullptr);
    };
    server.Get(".*", handler);
    // The body is read by the relay itself, so a chunk's bytes are copied once, into the chunk
    // file, and never held whole in memory.
    server.Post(".*", [this](const httplib::Request& req, httplib::Response& res,
                             const httplib::ContentReader& reader) { handle(req, res, &reader); });
    server.Put(".*", handler);
    server.Delete(".*", handler);
    server.Patch(".*", handler);

    if (options.port == 0) {
      port = server.bind_to_any_port("127.0.0.1");
    } else if (server.bind_to_port("127.0.0.1", options.port)) {
      port = options.port;
    }
    if (port <= 0) throw std::runtime_error(fmt::format("cannot bind 127.0.0.1:{}", options.port));
    // The faults set in the options become ordinary rules, cuts ahead of altered bytes. As the
    // first match wins, cut_downloads 2 and corrupt_downloads 1 halve the first two chunk
    // downloads, alter the third and leave the fourth whole. The pattern covers both chunk routes,
    // since one path begins with the other.
    for (const auto& [uses, kind] :
         {std::pair{options.cut_downloads, FaultKind::CutBody},
          std::pair{options.corrupt_downloads, FaultKind::WrongDigest}}) {
      FaultRule rule = FaultRule::respond("GET", std::string(kChunk) + "*", 200);
      rule.kind = kind;
      if (uses > 0) faults.push_back({next_fault_handle++, rule.times(uses)});
    }

    thread = std::thread([this] { server.listen_after_bind(); });
    // stop() is a no-op until the server runs, and would then leave it running forever.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Wakes all waiting requests before it stops the server: delays and stalls through stop_cv,
  // holds through hold_cv. Without that, join would wait for the workers sitting in them. Each
  // flag is set under the lock its waiters use, so no wake-up is missed. Calling it again is
  // allowed, since the thread is then no longer joinable; the destructor relies on that.
  void stop() {
    {
      std::lock_guard lock(stop_mu);
      stopping = true;
    }
    stop_cv.notify_all();
    {
      std::lock_guard lock(mu);
      holds_open = true;
    }
    hold_cv.notify_all();
    server.stop();
    if (thread.joinable()) thread.join();
  }

  // False when the relay is stopping.
  bool sleep(std::chrono::milliseconds delay) {
    // wait_for returns the value of the condition: true means that stopping cut the wait short,
    // false that the whole delay has passed.
    std::unique_lock lock(stop_mu);
    return !stop_cv.wait_for(lock, delay, [this] { return stopping; });
  }

  // Makes the session on its first use and leaves an existing one untouched. The caller holds mu.
  // A reference into the map stays valid while other sessions are added.
  Session& session(const std::string& token) {
    return sessions.try_emplace(token, &options).first->second;
  }

  // clock_offset shifts just the times the relay tells others: the Date header, lastSeenAt and
  // now(). Waits and the trail run on the steady clock.
  std::chrono::system_clock::time_point relay_now() const {
    return std::chrono::system_clock::now() +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(options.clock_offset);
  }

  std::int64_t now_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(relay_now().time_since_epoch())
        .count();
  }

  // For callers that only look: unlike session(), it does not make a session for an unknown token.
  const Session* find_session(const std::string& token) const {
    auto it = sessions.find(token);
    return it == sessions.end() ? nullptr : &it->second;
  }

  // Logs the request before it is answered and returns the id by which finish() adds the status
  // later. The entry is built before the lock is taken, since a body may be large. With logging
  // off it returns nullopt, which finish() takes as nothing to do.
  std::optional<std::uint64_t> record(const httplib::Request& req, std::string path,
                                      const Body& body) {
    if (!options.log_requests) return std::nullopt;
    LoggedRequest entry;
    entry.method = req.method;
    entry.target = req.target;
    entry.path = std::move(path);
    entry.body = body.text;
    for (const auto& [name, value] : req.headers) {
      if (!is_pseudo_header(name)) entry.headers.emplace_back(name, value);
    }
    std::lock_guard lock(mu);
    log.push_back(std::move(entry));
    log_ids.push_back(next_log_id);
    return next_log_id++;
  }

  void finish(std::optional<std::uint64_t> id, int status) {
    if (!id) return;
    std::lock_guard lock(mu);
    // Searches from the newest entry, since a request is mostly finished soon after it was logged.
    // If clear_requests() has removed the entry meanwhile, nothing is found and nothing is
    // changed.
    for (std::size_t i = log_ids.size(); i-- > 0;) {
      if (log_ids[i] == *id) {
        log[i].status = status;
        return;
      }
    }
  }

  // The rule that takes this request, if any, and the delay before answering it.
  struct Taken {
    std::optional<FaultRule> rule;
    std::uint64_t handle = 0;
    std::chrono::milliseconds delay{0};
  };

  // The rule that takes this request, if any, and the delay before answering it.
  Taken take_fault(const std::string& method, const std::string& route, const QueryPairs& query,
                   int client_port) {
    std::lock_guard lock(mu);
    std::chrono::milliseconds delay{0};
    // Delays per route need the exact method and route, without '*'. They add to the rule's own
    // delay: 200 ms for the route and 300 ms in the rule make 500 ms.
    if (auto it = route_delays.find({method, route}); it != route_delays.end()) delay = it->second;
    for (auto it = faults.begin(); it != faults.end(); ++it) {
      FaultRule& held = it->rule;
      // Rules are tried in the order they were added, and the first that fits on method, path,
      // query and connection takes the request.
      if (held.method != method || !path_matches(held.path, route)) continue;
      if (!held.query_key.empty() && query_value(query, held.query_key) != held.query_value) {
        continue;
      }
      if (held.connection && !held.connection(client_port)) continue;
      // Copied before the count goes down: with the last use the rule is erased, and `held` and
      // `it` end with it. The loop is left at once for the same reason.
      FaultRule rule = held;
      const std::uint64_t handle = it->handle;
      if (--held.uses == 0) faults.erase(it);
      return {std::move(rule), handle, delay + rule.delay};
    }
    return {std::nullopt, 0, delay};
  }

  // Until the hold is released or the relay stops.
  void wait_at_hold(std::uint64_t handle, int client_port, const std::string& target) {
    std::unique_lock lock(mu);
    auto it = holds.find(handle);
    // The hold may have been released between take_fault and here. Its handle is then gone, and
    // waiting for it would be pointless, so the request goes on.
    if (it == holds.end()) return;
    it->second.emplace_back(client_port, target);
    // The wait lets go of mu, so other requests and release() itself can proceed meanwhile.
    hold_cv.wait(lock, [&] { return holds_open || !holds.contains(handle); });
    // Looked up anew, because `it` may point at an entry that has been erased. The entry is still
    // there only when stopping ended the wait.
    if (auto still = holds.find(handle); still != holds.end()) {
      std::erase(still->second, std::pair(client_port, target));
    }
  }

  // Pieces of a pushed chunk are gathered this much at a time before they go to the chunk file.
  static constexpr std::size_t kChunkWriteBytes = 1 << 20;

  // Reads the whole body first, as a relay would, before faults decide what to answer. A chunk
  // of declared length streams into a region of its own; false when the body could not be read
  // (httplib has then set the status, 413 for one over the limit).
  bool read_body(const httplib::Request& req, const httplib::ContentReader* reader,
                 bool chunk_route, Body& body) {
    // Without a reader httplib has already read the body.
    if (!reader) {
      body.text = req.body;
      return true;
    }
    const auto declared = parse_u64(req.get_header_value("Content-Length"));
    // Without a declared length no region can be reserved beforehand, so the bytes are gathered as
    // text and stored afterwards. A length over the limit reserves nothing either, and its reading
    // is left to httplib to end.
    if (!chunk_route || !declared || *declared > options.max_body_bytes) {
      if (!(*reader)([&](const char* data, std::size_t length) {
            body.text.append(data, length);
            return true;
          })) {
        return false;
      }
      if (chunk_route) {
        body.chunk = chunk_file->store(body.text);
        if (!options.log_requests) body.text.clear();
      }
      return true;
    }
    auto region = chunk_file->reserve(*declared);
    // One buffer per server thread, reused: fresh memory for every chunk would cost a page
    // fault per 4 KiB.
    thread_local std::string pending;
    pending.clear();
    pending.reserve(kChunkWriteBytes);
    std::uint64_t written = 0;
    bool stored = true;
    // After the first failed write `stored` stays false and no more is written. The body is still
    // read to its end, so the connection is left in order for the answer.
    const auto flush = [&] {
      stored = stored && region->write(written, pending);
      written += pending.size();
      pending.clear();
    };
    const bool read = (*reader)([&](const char* data, std::size_t length) {
      if (options.log_requests) body.text.append(data, length);
      while (length > 0) {
        // Fills the buffer to exactly 1 MiB before each write. With 1,000,000 bytes pending and a
        // piece of 100,000, it takes 48,576, writes the full buffer and starts the next one with
        // the other 51,424.
        const std::size_t take = std::min(length, kChunkWriteBytes - pending.size());
        pending.append(data, take);
        data += take;
        length -= take;
        if (pending.size() == kChunkWriteBytes) flush();
      }
      return true;
    });
    flush();
    if (!read) return false;
    // A region is handed on only when each write succeeded and the bytes add up to the declared
    // length.
    if (stored && written == *declared) body.chunk = std::move(region);
    return true;
  }

  // An ask for an item's first chunk, whether a device's or a peer's download.
  void note_ask(const QueryPairs& query, FaultKind kind,
                std::chrono::steady_clock::time_point arrived) {
    const auto token = query_value(query, "token");
    const auto device = query_value(query, "deviceId");
    const auto item = query_value(query, "itemId");
    // Only the ask for chunk 0 counts, as it is the one that opens a download.
    if (!token || !device || !item || query_value(query, "chunkIndex") != "0") return;
    // CutBody and WrongDigest are not among these: the route still answers under them, with
    // altered bytes.
    const bool faulted = kind == FaultKind::Respond || kind == FaultKind::Drop ||
                         kind == FaultKind::ShortBody || kind == FaultKind::StallHalfway;
    std::lock_guard lock(mu);
    // Overwrites the device's former ask, so upload_blob judges by the latest. `arrived` is when
    // the request came, not when it was answered after a delay or hold.
    session(*token).asks[{*device, *item}] = {arrived, faulted};
  }

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    std::string_view target = req.target;
    std::size_t q = target.find('?');
    // Without a query q is npos, and substr then takes the whole target.
    std::string path(target.substr(0, q));
    QueryPairs query = parse_query(q == std::string_view::npos ? "" : target.substr(q + 1));
    std::string route = path.starts_with(options.prefix) ? path.substr(options.prefix.size()) : "";

    // Lives until handle() returns by whichever path, and its destructor counts the request out
    // again. It begins before the body is read, so a chunk that arrives slowly counts as under way
    // from its start.
    const Uploading uploading = upload_begins(req.method, route, query);
    Body body;
    if (!read_body(req, reader, req.method == "POST" && route == kPushBinary, body)) return;
    // Taken once the body is in, but before any delay or hold, so that it tells when the client
    // asked.
    const auto arrived = std::chrono::steady_clock::now();
    // Logged before the fault is applied: a request that waits at a hold or delay already shows in
    // requests(), with its status still to come.
    auto log_id = record(req, path, body);
    auto [rule, rule_handle, delay] = take_fault(req.method, route, query, req.remote_port);
    if (delay.count() > 0) sleep(delay);
    // A held request goes on to its route once released and is answered from the state as it is
    // then, so changes made during the hold show in the answer.
    if (rule && rule->kind == FaultKind::Hold)
      wait_at_hold(rule_handle, req.remote_port, req.target);

    Answer answer;
    FaultKind kind = rule ? rule->kind : FaultKind::Pass;
    if (req.method == "GET" && route == kChunkBinary) note_ask(query, kind, arrived);
    const bool cut_short = kind == FaultKind::ShortBody || kind == FaultKind::StallHalfway;
    if (kind == FaultKind::CutBody || kind == FaultKind::WrongDigest) body.alter = kind;
    if (kind == FaultKind::Drop) {
      // The route is not run for a dropped request, so the records or the chunk it carried are not
      // taken into the session. The same holds for a rule that answers in the route's place.
      if (drop_connection(port, req.remote_port)) {
        finish(log_id, 0);
        trail_request(req, route, query, body, arrived, 0);
        return;
      }
      answer = error_answer(500, "loopback relay could not drop the connection");
    } else if (kind == FaultKind::Respond || (cut_short && !rule->body.empty())) {
      // The rule's own answer, also for a short or stalled one that has a body. Without a body
      // those two fall to the branch below and cut what the route really says.
      answer = body_answer(rule->status, rule->body);
      for (const auto& [name, value] : rule->headers) {
        // Goes into content_type, which send() gives to httplib together with the body, and not
        // among the extra headers.
        if (iequals(name, "Content-Type")) {
          answer.content_type = value;
        } else {
          answer.headers.emplace_back(name, value);
        }
      }
    } else {
      answer = dispatch(req, body, route, query);
      if (rule)
        answer.headers.insert(answer.headers.end(), rule->headers.begin(), rule->headers.end());
      // A route that serves no blob bytes cannot alter them: its body is cut as it stands.
      if (body.alter == FaultKind::CutBody && route != kChunk && route != kChunkBinary) {
        std::string full = answer.full_body();
        // send() prefers these two sources over `body`, so they have to go or the uncut bytes
        // would be sent.
        answer.shared.reset();
        answer.borrowed.reset();
        answer.body = full.substr(0, full.size() / 2);
      }
    }
    send(answer, res, cut_short,
         kind == FaultKind::StallHalfway ? rule->hold : std::chrono::milliseconds(0));
    // The status is noted when the answer is handed over. httplib writes a streamed body only
    // after handle() has returned, so an entry with a status may still be on its way to the
    // client.
    finish(log_id, answer.status);
    trail_request(req, route, query, body, arrived, answer.status);
  }

  // An upload request of one device for one item, from its start until it is answered: one of
  // another record of the item coming meanwhile is two uploads at once.
  struct Uploading {
    // Null for a request that is no upload, which leaves the destructor nothing to do.
    Impl* impl = nullptr;
    std::string token;
    std::pair<std::string, std::string> key;  // device, item
    std::string updated_at;
    // Counts the request out, so a copy of this object would count it out twice; upload_begins
    // builds it directly in its caller's variable. restart() carries `uploading` over, which keeps
    // the count this one lowers.
    ~Uploading() {
      if (!impl) return;
      std::lock_guard lock(impl->mu);
      if (auto it = impl->sessions.find(token); it != impl->sessions.end()) {
        --it->second.uploading[key][updated_at];
      }
    }
  };
  Uploading upload_begins(const std::string& method, const std::string& route,
                          const QueryPairs& query) {
    // Both the status probe and the chunk push count: an upload begins with the question of what
    // the relay already holds.
    const bool upload =
        (method == "POST" && route == kPushBinary) || (method == "GET" && route == kBlobStatus);
    const auto token = query_value(query, "token");
    const auto device = query_value(query, "deviceId");
    const auto item = query_value(query, "itemId");
    const auto at = query_value(query, "updated_at");
    if (!upload || !token || !device || !item || !at) return {};
    std::lock_guard lock(mu);
    Session& s = session(*token);
    auto& going = s.uploading[{*device, *item}];
    for (const auto& [other, count] : going) {
      // Finished requests leave their time in the map with a count of 0, so only counts above 0
      // are under way. Each request adds a note for each other time it meets, so two uploads that
      // overlap over many chunks are noted many times.
      if (count > 0 && timestamp_key(other) != timestamp_key(*at)) {
        s.at_once.push_back({*device, *item, other, *at});
      }
    }
    ++going[*at];
    return {this, *token, {*device, *item}, *at};
  }

  // A body cut short sends its first half, then, after `hold` without a byte, closes.
  void send(const Answer& a, httplib::Response& res, bool cut_short,
            std::chrono::milliseconds hold) {
    res.status = a.status;
    res.set_header("Date", http_date(relay_now()));
    for (const auto& [name, value] : a.headers) res.set_header(name, value);
    if (cut_short) {
      std::string full = a.full_body();
      std::string sent = full.substr(0, full.size() / 2);
      // A body of 10 bytes declares 10 and sends 5. An empty one would declare 0 and be complete,
      // so it declares 1 byte that never comes.
      std::size_t declared = std::max(full.size(), sent.size() + 1);
      // Returning false after the first piece makes httplib close the connection.
      res.set_content_provider(
          declared, a.content_type,
          [this, sent, hold](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // Runs after send() has returned, hence the captured copies of the text and the time.
            // Stopping the relay ends the sleep early.
            if (offset == 0 && !sent.empty()) sink.write(sent.data(), sent.size());
            if (hold.count() > 0) sleep(hold);
            return false;
          });
    } else if (a.borrowed) {
      res.set_content_provider(
          a.borrowed->size(), a.content_type,
          [text = a.borrowed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            // Writes at most 1 MiB per call; httplib calls again with the offset moved on until
            // all is sent. The captured pointer keeps the buffer out of the pool until httplib
            // lets the provider go.
            return sink.write(text->data() + offset,
                              std::min<std::size_t>(length, kChunkWriteBytes));
          });
    } else if (a.shared && a.length > 0) {
      res.set_content_provider(
          a.length, a.content_type,
          [bytes = a.shared, base = a.offset](std::size_t offset, std::size_t length,
                                              httplib::DataSink& sink) {
            thread_local std::string piece;
            piece.resize(std::min<std::size_t>(length, kChunkWriteBytes));
            // httplib counts the offset from the start of this answer, so the slice's own offset
            // is added. A failed read returns false, which ends the connection with the body
            // incomplete.
            if (!bytes->read(base + offset, piece.data(), piece.size())) return false;
            return sink.write(piece.data(), piece.size());
          });
    } else {
      res.set_content(a.body, a.content_type);
    }
  }

  Answer dispatch(const httplib::Request& req, const Body& body, const std::string& route,
                  const QueryPairs& query) {
    struct Route {
      std::string_view path;
      std::string_view method;
      Answer (Impl::*handler)(const Body&, const httplib::Request&, const QueryPairs&);
    };
    static constexpr Route kRoutes[] = {
        {kRegister, "POST", &Impl::on_register},
        {kPull, "GET", &Impl::on_pull},
        {kPush, "POST", &Impl::on_push},
        {kBlobStatus, "GET", &Impl::on_blob_status},
        {kPushBinary, "POST", &Impl::on_push_binary},
        {kChunk, "GET", &Impl::on_chunk},
        {kChunkBinary, "GET", &Impl::on_chunk_binary},
        {kTestBlob, "GET", &Impl::on_test_blob},
        {kTestBlob, "DELETE", &Impl::on_drop_test_blob},
    };
    const Route* known = nullptr;
    // A path may stand in the table once per method. `known` remembers its first entry, so a POST
    // to /test/blob is answered 405 with "takes GET, not POST", while a path in no entry ends in
    // the 404 below.
    for (const Route& r : kRoutes) {
      if (r.path != route) continue;
      if (r.method == req.method) return (this->*r.handler)(body, req, query);
      if (!known) known = &r;
    }
    if (known) {
      return error_answer(
          405, fmt::format("{} takes {}, not {}", known->path, known->method, req.method));
    }
    // The query is cut off in the message, since it carries the token.
    return error_answer(404,
                        fmt::format("no route for {} {}", req.method,
                                    std::string_view(req.target).substr(0, req.target.find('?'))));
  }

  // The body as a JSON object, or the answer that refuses it.
  static std::variant<Json, Answer> json_body(const Body& raw, const httplib::Request& req) {
    if (!has_media_type(req, kJson))
      return error_answer(415, "expected Content-Type application/json");
    // With exceptions off, text that is no JSON gives a discarded value, which the next line turns
    // into a 400.
    Json body = Json::parse(raw.text, nullptr, false);
    if (body.is_discarded()) return error_answer(400, "body is not JSON");
    if (!body.is_object()) return error_answer(400, "body is not a JSON object");
    return body;
  }

  static bool is_text(const Json& obj, const char* key) {
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
  }

  // All checks come before the lock, so a refused registration makes no session. Registering again
  // replaces the device's whole record: a second call without transportPreference puts it back to
  // "auto". The answer counts the new device already.
  Answer on_register(const Body& raw, const httplib::Request& req, const QueryPairs&) {
    auto parsed = json_body(raw, req);
    if (auto* refused = std::get_if<Answer>(&parsed)) return *refused;
    const Json& body = std::get<Json>(parsed);
    for (const char* key : {"token", "deviceId", "deviceType", "label"}) {
      if (!is_text(body, key)) return error_answer(400, fmt::format("missing or invalid {}", key));
    }
    DeviceRecord device{.device_id = body["deviceId"].get<std::string>(),
                        .label = body["label"].get<std::string>(),
                        .device_type = body["deviceType"].get<std::string>(),
                        .transport_preference = "auto",
                        .last_seen_at_ms = now_ms()};
    if (body.contains("transportPreference")) {
      if (!body["transportPreference"].is_string()) {
        return error_answer(400, "transportPreference is not a string");
      }
      device.transport_preference = body["transportPreference"].get<std::string>();
    }
    std::lock_guard lock(mu);
    Session& s = session(body["token"].get<std::string>());
    upsert_device(s, std::move(device));
    return json_answer(200, pair_status(s));
  }

  // Every item of the session, the caller's own included: the client skips ids it knows.
  Answer on_pull(const Body&, const httplib::Request&, const QueryPairs& query) {
    if (auto key = missing_key(query, {"token", "deviceId"})) return missing_answer(*key);
    std::lock_guard lock(mu);
    Json items = Json::array();
    // An unknown token gets an empty list and is not made into a session.
    if (auto it = sessions.find(*query_value(query, "token")); it != sessions.end()) {
      it->second.touch(*query_value(query, "deviceId"), now_ms());
      for (const auto& item : it->second.items) items.push_back(item);
    }
    return json_answer(200, Json{{"items", std::move(items)}});
  }

  // Checks the entire snapshot before it touches the session, so a refused push changes nothing.
  // The records are then taken one by one in the order listed, each against what the ones before
  // it left behind.
  Answer on_push(const Body& raw, const httplib::Request& req, const QueryPairs&) {
    auto parsed = json_body(raw, req);
    if (auto* refused = std::get_if<Answer>(&parsed)) return *refused;
    Json& body = std::get<Json>(parsed);
    for (const char* key : {"token", "deviceId"}) {
      if (!is_text(body, key)) return error_answer(400, fmt::format("missing or invalid {}", key));
    }
    if (!body.contains("items") || !body["items"].is_array()) {
      return error_answer(400, "missing or invalid items");
    }
    // The keys a reader of the pull answer requires; a snapshot lacking one is refused whole.
    for (std::size_t i = 0; i < body["items"].size(); ++i) {
      const Json& item = body["items"][i];
      if (!item.is_object()) return error_answer(400, fmt::format("item {} is not an object", i));
      for (const char* key : {"id", "type", "updated_at", "device_id"}) {
        if (!is_text(item, key)) {
          return error_answer(400, fmt::format("item {} has no valid {}", i, key));
        }
      }
    }
    std::lock_guard lock(mu);
    Session& s = session(body["token"].get<std::string>());
    s.touch(body["deviceId"].get<std::string>(), now_ms());
    // `received` in the answer is the number of records listed, those that merge_item turns down
    // as too old included.
    std::size_t taken = body["items"].size();
    const std::string device_id = body["deviceId"].get<std::string>();
    // A device that has not registered since a restart cannot know the relay is empty.
    const bool registered = std::ranges::any_of(
        s.devices, [&](const DeviceRecord& d) { return d.device_id == device_id; });
    // Counted before the loop below moves the records out of the body. Ids a, b, a give one note,
    // for a with a count of 2.
    std::map<std::string, std::size_t> listed;
    for (const auto& item : body["items"]) ++listed[item["id"].get<std::string>()];
    for (const auto& [id, times] : listed) {
      if (times > 1) s.twice.push_back({device_id, id, times});
    }
    for (auto& item : body["items"]) {
      // Copied out, as the record itself is moved into the session below.
      std::string id = item["id"].get<std::string>();
      // emplace reports true only the first time the session sees this id and time, so the note
      // names the device that pushed the deletion first. It stands ahead of merge_item so that a
      // deletion losing to a newer record is noted as well.
      if (item.value("deleted", Json()) == Json(true) &&
          s.tombstones_seen.emplace(id, timestamp_key(item["updated_at"].get<std::string>()))
              .second) {
        s.tombstones.push_back({device_id, item["device_id"].get<std::string>(), id,
                                item["updated_at"].get<std::string>()});
      }
      if (!s.merge_item(std::move(item))) continue;
      // Looked at only once the record is in place: fetchable() asks download_blob, which picks
      // the blob by the item's current record. `item` has been moved from, so the held copy is
      // read.
      const Json& held = s.items[s.item_index[id]];
      if (!s.fetchable(held)) {
        // The flag marks a listing the device cannot be blamed for: it has not registered since a
        // restart, or the relay forgot the bytes and no whole upload has come since.
        s.unbacked.push_back({device_id, id, held["updated_at"].get<std::string>(),
                              !registered || s.lost.contains(id),
                              std::chrono::steady_clock::now()});
      }
    }
    return json_answer(200, Json{{"ok", true}, {"received", taken}, {"itemCount", s.items.size()}});
  }

  Answer on_blob_status(const Body&, const httplib::Request&, const QueryPairs& query) {
    if (auto key = missing_key(
            query, {"token", "deviceId", "itemId", "updated_at", "totalChunks", "size_bytes"})) {
      return missing_answer(*key);
    }
    auto total = parse_u64(*query_value(query, "totalChunks"));
    if (!total) return error_answer(400, "totalChunks is not a count");
    std::string item_id = *query_value(query, "itemId");
    std::lock_guard lock(mu);
    Session& s = session(*query_value(query, "token"));
    s.touch(*query_value(query, "deviceId"), now_ms());
    // Returns before upload_blob, so a probe answered by a preset drops no blob.
    if (auto it = s.presets.find(item_id); it != s.presets.end()) {
      return json_answer(200, blob_status_json(it->second.resumable, it->second.ranges));
    }
    const Blob* b =
        s.upload_blob(item_id, *query_value(query, "updated_at"), *query_value(query, "deviceId"));
    // Nothing held for this version: resumable with no ranges, so the upload sends every chunk.
    if (!b) return json_answer(200, blob_status_json(true, {}));
    // Another chunk plan or other content: the held chunks are of no use to this upload.
    auto sha = query_value(query, "sha256");
    // Digests are compared only when both sides have given one. With 4 chunks planned here and 8
    // asked for, the answer is not resumable and names no ranges, since the indexes would mean
    // other bytes.
    bool same = b->total_chunks == *total && (!sha || b->sha256.empty() || *sha == b->sha256);
    return json_answer(
        200, blob_status_json(same, same ? ranges_of(b->chunks) : std::vector<ChunkRange>{}));
  }

  Answer on_push_binary(const Body& body, const httplib::Request& req, const QueryPairs& query) {
    if (!has_media_type(req, kOctets)) {
      return error_answer(415, "expected Content-Type application/octet-stream");
    }
    if (auto key = missing_key(query, {"token", "deviceId", "itemId", "updated_at", "mime_type",
                                       "size_bytes", "totalChunks", "chunkIndex"})) {
      return missing_answer(*key);
    }
    auto total = parse_u64(*query_value(query, "totalChunks"));
    auto index = parse_u64(*query_value(query, "chunkIndex"));
    if (!total || *total == 0) return error_answer(400, "totalChunks is not a positive count");
    // Keeps every index below the total, on which assemble() relies when it only compares counts.
    if (!index || *index >= *total) return error_answer(400, "chunkIndex is out of range");
    if (!parse_i64(*query_value(query, "size_bytes"))) {
      return error_answer(400, "size_bytes is not an integer");
    }

    RegionPtr chunk = body.chunk ? body.chunk : chunk_file->store(body.text);
    if (!chunk) return error_answer(500, "loopback relay could not store the chunk");
    std::string item_id = *query_value(query, "itemId");
    std::string updated_at = *query_value(query, "updated_at");
    // Taken this late because the chunk's bytes are stored by now: transfers side by side do not
    // wait for each other's data, only for the short bookkeeping below.
    std::lock_guard lock(mu);
    Session& s = session(*query_value(query, "token"));
    const std::string device_id = *query_value(query, "deviceId");
    s.touch(device_id, now_ms());
    // Called for its effect: it drops a blob of another version, so that the lookup below starts
    // an empty one. It has to come before `begun` is filled, or it would find this very record as
    // begun and note every drop as resumed.
    s.upload_blob(item_id, updated_at, device_id);
    s.begun.emplace(device_id, item_id, timestamp_key(updated_at));
    Blob& b = s.blobs[s.key_of(item_id, updated_at)];
    // A blob just made has a total of 0, which differs from any total admitted above, so it takes
    // this branch too.
    if (b.total_chunks != *total) {
      // A new upload, or the same item cut with another chunk size: start over.
      b.chunks.clear();
      b.total_chunks = *total;
    }
    b.item_id = item_id;
    b.updated_at = updated_at;
    b.device_id = *query_value(query, "deviceId");
    b.mime_type = *query_value(query, "mime_type");
    b.size_bytes = *query_value(query, "size_bytes");
    b.sha256 = query_value(query, "sha256").value_or("");
    // A chunk sent again replaces the one held under its index.
    b.chunks[*index] = std::move(chunk);
    b.changed = ++change_seq;
    // Read before assemble() resets `bytes`, so that a chunk pushed again into a whole blob does
    // not move whole_since.
    const bool was_whole = b.bytes != nullptr;
    b.assemble();
    if (b.bytes && !was_whole) b.whole_since = std::chrono::steady_clock::now();
    // A whole upload makes up for the bytes the relay forgot; from here on a listing without bytes
    // counts against the device again.
    if (b.bytes) s.lost.erase(item_id);
    return json_answer(
        200,
        Json{{"ok", true}, {"receivedChunks", b.chunks.size()}, {"complete", b.bytes != nullptr}});
  }

  // Finds the chunk a download asks for; the answer holds its bytes as a shared slice.
  Answer chunk_slice(const QueryPairs& query, FaultKind alter, std::uint64_t& total_chunks) {
    if (auto key = missing_key(query, {"token", "deviceId", "itemId", "chunkIndex"})) {
      return missing_answer(*key);
    }
    auto index = parse_u64(*query_value(query, "chunkIndex"));
    if (!index) return error_answer(400, "chunkIndex is not a count");
    std::string item_id = *query_value(query, "itemId");
    std::lock_guard lock(mu);
    Session& s = session(*query_value(query, "token"));
    s.touch(*query_value(query, "deviceId"), now_ms());
    const Blob* b = s.download_blob(item_id);
    if (!b) return error_answer(404, fmt::format("no blob for item {}", item_id));
    if (!b->bytes) return error_answer(404, fmt::format("blob of item {} is incomplete", item_id));
    const std::uint64_t size = b->bytes->size();
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    // Downloads are cut from the whole blob by the relay's own sizes, whatever chunks it was
    // uploaded in. The lock is still held, as a test may change those sizes at any time.
    total_chunks = cut_into_chunks(size, *index, offset, length);
    if (*index >= total_chunks) {
      return error_answer(404, fmt::format("item {} has no chunk {}", item_id, *index));
    }
    // Halved after the chunk has been found, so the index and the count stay true and only the
    // bytes fall short: a chunk of 1000 is served as its first 500.
    if (alter == FaultKind::CutBody) length /= 2;
    // An empty chunk has no byte to change and is served as it is, also under WrongDigest.
    if (alter != FaultKind::WrongDigest || length == 0) {
      return bytes_answer(b->bytes, offset, static_cast<std::size_t>(length));
    }
    // A copy with its middle byte changed: the same size, another digest.
    std::string bytes = b->bytes->slice(offset, static_cast<std::size_t>(length));
    // XOR with a value other than zero changes the byte whatever it was. In a chunk of 5 bytes it
    // is the one at index 2.
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x5a);
    auto altered =
        std::make_shared<const BlobBytes>(std::vector<RegionPtr>{chunk_file->store(bytes)});
    return bytes_answer(std::move(altered), 0, bytes.size());
  }

  // The chunk count of a blob of `size` bytes, and where chunk `index` lies when it exists: the
  // sizes of the plan in turn, the last one repeating. An empty blob is one empty chunk.
  std::uint64_t cut_into_chunks(std::uint64_t size, std::uint64_t index, std::uint64_t& offset,
                                std::uint64_t& length) const {
    // For a blob of 9 bytes and sizes {4, 3}, the loop takes the 4, which leaves count 1 and at 4.
    // The rest is (5 + 2) / 3 = 2 chunks, 3 in all. Index 2 lies at 4 + (2 - 1) * 3 = 7 and is
    // min(3, 2) = 2 bytes long. An index past the end leaves offset and length alone; the caller
    // compares it with the count returned.
    std::uint64_t count = 0;
    std::uint64_t at = 0;
    // Walks all sizes but the last, which is left to the division below, and stops early once the
    // blob is used up.
    for (std::size_t i = 0; i + 1 < download_chunk_sizes.size() && at < size; ++i, ++count) {
      const std::uint64_t n = std::min<std::uint64_t>(download_chunk_sizes[i], size - at);
      if (count == index) {
        offset = at;
        length = n;
      }
      at += n;
    }
    const std::uint64_t cs = download_chunk_sizes.back();
    // Rounded up, so that a last partial chunk counts. It is 0 when the loop has already used up
    // the blob.
    const std::uint64_t rest = (size - at + cs - 1) / cs;
    if (index >= count && index < count + rest) {
      offset = at + (index - count) * cs;
      length = std::min<std::uint64_t>(cs, size - offset);
    }
    count += rest;
    if (count == 0 && index == 0) {
      offset = 0;
      length = 0;
    }
    return std::max<std::uint64_t>(1, count);
  }

  Answer on_chunk(const Body& body, const httplib::Request&, const QueryPairs& query) {
    std::uint64_t total = 0;
    Answer slice = chunk_slice(query, body.alter, total);
    // No shared slice means that the chunk was refused, and the refusal goes out as it is.
    if (!slice.shared) return slice;
    // Written by hand into reused buffers: a JSON library would copy and scan the Base64 text
    // several times, and fresh memory for it costs a page fault per 4 KiB.
    std::shared_ptr<std::string> text = buffers.take();
    // Doubled braces print as one, so the text starts as {"totalChunks":3,"bytes_b64":" for a
    // total of 3. Neither a number nor Base64 needs escaping, which lets the JSON be put together
    // by hand.
    fmt::format_to(std::back_inserter(*text), R"({{"totalChunks":{},"bytes_b64":")", total);
    // This buffer returns to the pool when the method ends; `text` follows once its answer is
    // written.
    std::shared_ptr<std::string> raw = buffers.take();
    // A multiple of 3 bytes, so the pieces' Base64 joins up without padding between them.
    constexpr std::size_t kPiece = 3 << 20;
    // Runs without the lock, since the slice keeps its bytes alive. A slice of 7 MiB goes through
    // in pieces of 3, 3 and 1 MiB, and only the last can end in padding.
    for (std::size_t done = 0; done < slice.length;) {
      const std::size_t take = std::min(kPiece, slice.length - done);
      raw->resize(take);
      if (!slice.shared->read(slice.offset + done, raw->data(), take)) {
        return error_answer(500, "loopback relay could not read the chunk");
      }
      append_base64(*text, *raw);
      done += take;
    }
    *text += "\"}";
    Answer a;
    a.borrowed = std::move(text);
    return a;
  }

  // The count is worked out but not sent: this answer carries the bytes alone.
  Answer on_chunk_binary(const Body& body, const httplib::Request&, const QueryPairs& query) {
    std::uint64_t total = 0;
    return chunk_slice(query, body.alter, total);
  }

  Answer on_test_blob(const Body&, const httplib::Request&, const QueryPairs& query) {
    if (auto key = missing_key(query, {"token", "itemId"})) return missing_answer(*key);
    std::string item_id = *query_value(query, "itemId");
    std::lock_guard lock(mu);
    const Session* s = find_session(*query_value(query, "token"));
    // Without updated_at this is the blob changed last, so an upload under way hides an earlier
    // whole one and the answer is 404.
    const Blob* b =
        s ? s->find_blob(item_id, query_value(query, "updated_at").value_or("")) : nullptr;
    if (!b || !b->bytes)
      return error_answer(404, fmt::format("no complete blob for item {}", item_id));
    return bytes_answer(b->bytes, 0, static_cast<std::size_t>(b->bytes->size()));
  }
  // Lets a long benchmark give back the memory of the blobs it has checked.
  Answer on_drop_test_blob(const Body&, const httplib::Request&, const QueryPairs& query) {
    if (auto key = missing_key(query, {"token", "itemId"})) return missing_answer(*key);
    const std::string item_id = *query_value(query, "itemId");
    std::lock_guard lock(mu);
    std::size_t dropped = 0;
    if (auto it = sessions.find(*query_value(query, "token")); it != sessions.end()) {
      // Every version of the item goes. Unlike forget_blob this does not mark the item as lost, so
      // a later listing without bytes is not excused for that reason.
      dropped = std::erase_if(it->second.blobs,
                              [&](const auto& entry) { return entry.first.first == item_id; });
    }
    return json_answer(200, Json{{"ok", true}, {"dropped", dropped}});
  }
};

LoopbackRelay::LoopbackRelay(RelayOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Stops before impl_ is destroyed: the workers use it, and destroying a std::thread that is still
// joinable ends the process.
LoopbackRelay::~LoopbackRelay() {
  stop();
}

int LoopbackRelay::port() const {
  return impl_->port;
}

std::string LoopbackRelay::base_url() const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->port, impl_->options.prefix);
}

void LoopbackRelay::stop() {
  impl_->stop();
}

// Empties every session without touching the server, its port, the fault rules or the log.
// Devices, items, blobs, presets, newest times and lost ids go; the notes of the checks and what
// they are judged by are moved across. A list added to Session is forgotten here unless it is
// moved across as well.
void LoopbackRelay::restart() {
  impl_->trail_line("relay restarts empty");
  std::lock_guard lock(impl_->mu);
  for (auto& [token, s] : impl_->sessions) {
    Session fresh(&impl_->options);
    fresh.unbacked = std::move(s.unbacked);
    fresh.dropped = std::move(s.dropped);
    // The counters go with their lists; at 0 beside a full list they would have the trail write
    // all old notes again.
    fresh.trailed_unbacked = s.trailed_unbacked;
    fresh.trailed_dropped = s.trailed_dropped;
    fresh.twice = std::move(s.twice);
    fresh.at_once = std::move(s.at_once);
    fresh.uploading = std::move(s.uploading);
    fresh.asks = std::move(s.asks);
    fresh.begun = std::move(s.begun);
    fresh.tombstones = std::move(s.tombstones);
    fresh.tombstones_seen = std::move(s.tombstones_seen);
    s = std::move(fresh);
  }
}

std::size_t LoopbackRelay::forget_all_blobs() {
  impl_->trail_line("relay forgets every blob");
  std::lock_guard lock(impl_->mu);
  std::size_t dropped = 0;
  for (auto& [token, s] : impl_->sessions) {
    // Ids are marked before the blobs go. While an id is marked, on_push notes a listing without
    // bytes as unknown to the device. Answers being sent keep their bytes through their own
    // pointer.
    for (const auto& [key, blob] : s.blobs) s.lost.insert(key.first);
    dropped += std::exchange(s.blobs, {}).size();
  }
  return dropped;
}

std::size_t LoopbackRelay::forget_blobs(const std::string& token) {
  impl_->trail_line("relay forgets every blob of the session");
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(token);
  if (it == impl_->sessions.end()) return 0;
  for (const auto& [key, blob] : it->second.blobs) it->second.lost.insert(key.first);
  return std::exchange(it->second.blobs, {}).size();
}

std::size_t LoopbackRelay::forget_blob(const std::string& token, const std::string& item_id) {
  impl_->trail_line("relay forgets the blobs of " + item_id);
  std::lock_guard lock(impl_->mu);
  auto it = impl_->sessions.find(token);
  if (it == impl_->sessions.end()) return 0;
  const std::size_t dropped = std::erase_if(
      it->second.blobs, [&](const auto& entry) { return entry.first.first == item_id; });
  // An item that had no blob is not marked, since the relay lost nothing of it.
  if (dropped > 0) it->second.lost.insert(item_id);
  return dropped;
}

std::chrono::system_clock::time_point LoopbackRelay::now() const {
  return impl_->relay_now();
}

void LoopbackRelay::note_in_trail(std::string_view text) {
  impl_->trail_line(text);
}

void LoopbackRelay::set_download_chunk_size(std::size_t bytes) {
  set_download_chunk_sizes({bytes});
}

// Takes effect for the next chunk asked for, in the middle of a download too. An empty list
// becomes one size of 1 and a 0 is raised to 1, because cut_into_chunks reads the last size and
// divides by it.
void LoopbackRelay::set_download_chunk_sizes(std::vector<std::size_t> sizes) {
  if (sizes.empty()) sizes.push_back(1);
  for (std::size_t& size : sizes) size = std::max<std::size_t>(1, size);
  std::lock_guard lock(impl_->mu);
  impl_->download_chunk_sizes = std::move(sizes);
}

void LoopbackRelay::put_device(const std::string& token, DeviceRecord device) {
  std::lock_guard lock(impl_->mu);
  upsert_device(impl_->session(token), std::move(device));
}

std::vector<DeviceRecord> LoopbackRelay::devices(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->devices : std::vector<DeviceRecord>{};
}

// Sets the record as given: no times are compared and the newest time pushed is not updated,
// unlike for a record that comes in through a push. The id is checked first because
// Session::put_item reads it as a string.
void LoopbackRelay::put_item(const std::string& token, Json item) {
  if (!item.is_object() || !item.contains("id") || !item["id"].is_string()) {
    throw std::invalid_argument("put_item needs an object with a string id");
  }
  std::lock_guard lock(impl_->mu);
  impl_->session(token).put_item(std::move(item));
}

std::vector<Json> LoopbackRelay::items(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->items : std::vector<Json>{};
}

void LoopbackRelay::put_blob(const std::string& token, const std::string& item_id,
                             const std::string& updated_at, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  Session& s = impl_->session(token);
  Blob& b = s.blobs[s.key_of(item_id, updated_at)];
  // Starts from an empty blob, so no chunk, digest or stated type of a former one stays behind.
  // With one upload per item this replaces another version as well, without a note in `dropped`.
  b = Blob{};
  b.item_id = item_id;
  b.updated_at = updated_at;
  b.size_bytes = std::to_string(bytes.size());
  b.total_chunks = 1;
  b.changed = ++impl_->change_seq;
  b.sha256 = sha256_hex(bytes);
  // A single chunk with a total of 1 makes the blob whole at once when assemble() runs.
  b.chunks[0] = impl_->chunk_file->store(bytes);
  b.assemble();
}

std::optional<BlobInfo> LoopbackRelay::blob(const std::string& token, const std::string& item_id,
                                            const std::string& updated_at) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  const Blob* b = s ? s->find_blob(item_id, updated_at) : nullptr;
  if (!b) return std::nullopt;
  return info_of(*b);
}

std::optional<std::string> LoopbackRelay::blob_bytes(const std::string& token,
                                                     const std::string& item_id,
                                                     const std::string& updated_at) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  const Blob* b = s ? s->find_blob(item_id, updated_at) : nullptr;
  if (!b || !b->bytes) return std::nullopt;
  return b->bytes->whole();
}

// With nullopt the preset is removed, and the status route answers from the held chunks again.
void LoopbackRelay::preset_blob_status(const std::string& token, const std::string& item_id,
                                       std::optional<BlobStatusPreset> preset) {
  std::lock_guard lock(impl_->mu);
  Session& s = impl_->session(token);
  if (preset) {
    s.presets[item_id] = std::move(*preset);
  } else {
    s.presets.erase(item_id);
  }
}

namespace {

// Needs the lock held by its caller, and may hash blobs on the way, as fetchable() compares
// digests.
std::vector<std::string> unfetchable_of(const Session& s) {
  std::vector<std::string> ids;
  for (const Json& item : s.items) {
    if (!s.fetchable(item)) ids.push_back(item["id"].get<std::string>());
  }
  return ids;
}

// Lists the items whose held record is older than the newest one that was pushed. An item that no
// push has carried has no newest time and is left out.
std::vector<std::string> stale_of(const Session& s) {
  std::vector<std::string> out;
  for (const Json& item : s.items) {
    const std::string id = item["id"].get<std::string>();
    const auto at = parse_timestamp(item["updated_at"].get<std::string>());
    auto newest = s.newest_taken.find(id);
    if (at && newest != s.newest_taken.end() && *at < newest->second) out.push_back(id);
  }
  return out;
}

}  // namespace

std::vector<std::string> LoopbackRelay::unfetchable_items(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? unfetchable_of(*s) : std::vector<std::string>{};
}

std::vector<UnbackedRecord> LoopbackRelay::unbacked_pushes(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->unbacked : std::vector<UnbackedRecord>{};
}

// Gathers the four lists under one lock, so they describe the same moment; separate calls could
// see a push in between.
LoopbackRelay::Unfetchable LoopbackRelay::unfetchable(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  if (!s) return {};
  return {unfetchable_of(*s), s->unbacked, std::vector<std::string>(s->lost.begin(), s->lost.end()),
          stale_of(*s)};
}

std::vector<DroppedBlob> LoopbackRelay::dropped_blobs(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->dropped : std::vector<DroppedBlob>{};
}

std::vector<ListedTwice> LoopbackRelay::listed_twice(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->twice : std::vector<ListedTwice>{};
}

std::vector<UploadsAtOnce> LoopbackRelay::uploads_at_once(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->at_once : std::vector<UploadsAtOnce>{};
}

std::vector<PushedTombstone> LoopbackRelay::pushed_tombstones(const std::string& token) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  return s ? s->tombstones : std::vector<PushedTombstone>{};
}

// Picks the blob the way a client's download does, by the item's current record first, while
// blob_bytes() goes by the time it is given.
std::optional<std::string> LoopbackRelay::served_bytes(const std::string& token,
                                                       const std::string& item_id) const {
  std::lock_guard lock(impl_->mu);
  const Session* s = impl_->find_session(token);
  const Blob* b = s ? s->download_blob(item_id) : nullptr;
  if (!b || !b->bytes) return std::nullopt;
  return b->bytes->whole();
}

// Adds the rule at the end of the list, so rules already there are tried first. A rule with no
// uses still gets a handle, but remove_fault() finds nothing under it.
std::uint64_t LoopbackRelay::add_fault(FaultRule rule) {
  std::lock_guard lock(impl_->mu);
  const std::uint64_t handle = impl_->next_fault_handle++;
  if (rule.uses > 0) impl_->faults.push_back({handle, std::move(rule)});
  return handle;
}

// False also when the rule has been used up, since its last use removed it.
bool LoopbackRelay::remove_fault(std::uint64_t handle) {
  std::lock_guard lock(impl_->mu);
  return std::erase_if(impl_->faults, [&](const auto& f) { return f.handle == handle; }) > 0;
}

std::uint64_t LoopbackRelay::hold(FaultRule rule) {
  rule.kind = FaultKind::Hold;
  std::lock_guard lock(impl_->mu);
  const std::uint64_t handle = impl_->next_fault_handle++;
  // Makes the empty entry for the hold, under the same lock as the rule. It must exist before a
  // request can reach it, as wait_at_hold takes a missing entry for a released hold.
  impl_->holds[handle];
  if (rule.uses > 0) impl_->faults.push_back({handle, std::move(rule)});
  return handle;
}

std::vector<int> LoopbackRelay::held_ports(std::uint64_t handle) const {
  std::lock_guard lock(impl_->mu);
  std::vector<int> out;
  if (auto it = impl_->holds.find(handle); it != impl_->holds.end()) {
    for (const auto& [port, target] : it->second) out.push_back(port);
  }
  return out;
}

std::vector<std::string> LoopbackRelay::held_targets(std::uint64_t handle) const {
  std::lock_guard lock(impl_->mu);
  std::vector<std::string> out;
  if (auto it = impl_->holds.find(handle); it != impl_->holds.end()) {
    for (const auto& [port, target] : it->second) out.push_back(target);
  }
  return out;
}

// Removing the entry is what lets the waiting requests go, and removing the rule keeps later ones
// from being held. They are woken after the lock is let go, as each needs it to continue.
void LoopbackRelay::release(std::uint64_t handle) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->holds.erase(handle);
    std::erase_if(impl_->faults, [&](const auto& f) { return f.handle == handle; });
  }
  impl_->hold_cv.notify_all();
}

// Copies of the rules with uses left, holds included; `uses` in each copy is what remains of it.
std::vector<FaultRule> LoopbackRelay::pending_rules() const {
  std::lock_guard lock(impl_->mu);
  std::vector<FaultRule> out;
  for (const auto& f : impl_->faults) out.push_back(f.rule);
  return out;
}

std::size_t LoopbackRelay::pending_faults() const {
  std::lock_guard lock(impl_->mu);
  return impl_->faults.size();
}

void LoopbackRelay::clear_faults() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->faults.clear();
    impl_->route_delays.clear();
    // Emptying the holds releases every request that waits at one, once it is woken below.
    impl_->holds.clear();
  }
  impl_->hold_cv.notify_all();
}

// `path` is compared exactly, without '*' and without the prefix. A delay of zero or less removes
// the entry.
void LoopbackRelay::set_route_delay(const std::string& method, const std::string& path,
                                    std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  if (delay.count() > 0) {
    impl_->route_delays[{method, path}] = delay;
  } else {
    impl_->route_delays.erase({method, path});
  }
}

std::vector<LoggedRequest> LoopbackRelay::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

std::vector<LoggedRequest> LoopbackRelay::requests(std::string_view method,
                                                   std::string_view path) const {
  // Logged paths include the prefix but no query, so the prefix is added here and a query in
  // `path` would match nothing.
  std::string full = impl_->options.prefix + std::string(path);
  std::lock_guard lock(impl_->mu);
  std::vector<LoggedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == full) out.push_back(r);
  }
  return out;
}

void LoopbackRelay::clear_requests() {
  std::lock_guard lock(impl_->mu);
  // Both lists are emptied together, as finish() uses one index for both. The next id runs on, so
  // a request still being answered cannot put its status on a later entry.
  impl_->log.clear();
  impl_->log_ids.clear();
}

}  // namespace ferrylo::test_relay
