#include "e2e/scripted_phone.h"

#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "util/base64.h"
#include "util/random.h"
#include "util/sha256.h"
#include "util/time.h"

namespace ferrylo::e2e {
namespace {

using namespace std::chrono_literals;

// The chunk count sent to the relay and the offset of each chunk in `upload` both come from this
// size, so they change together.
constexpr size_t CHUNK_BYTES = 64 * 1024;
constexpr int ATTEMPTS = 6;

// Statuses worth another attempt. Any other failing status, such as 404, ends the retries at once.
bool temporary(int status) {
  return status == 408 || status == 425 || status == 429 || status >= 500;
}

// One request, tried again while it fails for a moment; the error text of the last attempt.
template <class Send>
std::string with_retries(const std::string& what, Send send, std::string* body = nullptr) {
  // Holds only the latest failure, so the caller sees why the last attempt failed rather than the
  // first. `body` is written on success alone and keeps its old value otherwise.
  std::string last;
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    const httplib::Result result = send();
    if (result && result->status >= 200 && result->status < 300) {
      if (body) *body = result->body;
      return {};
    }
    // A false `result` means no HTTP answer came at all, so there is no status to print and the
    // transport error is named instead. Such failures are always retried, because the check below
    // stops only on an answer.
    last = result ? fmt::format("{}: HTTP {} {}", what, result->status, result->body)
                  : fmt::format("{}: {}", what, httplib::to_string(result.error()));
    if (result && !temporary(result->status)) break;
    std::this_thread::sleep_for(50ms);
  }
  return last;
}

// Every call builds a new client, so each attempt of a retried request starts on its own
// connection and nothing is shared between threads.
httplib::Client client_for(int port) {
  httplib::Client client("127.0.0.1", port);
  // The relay may be told to hold answers back; a phone waits for them as long as a desktop.
  client.set_connection_timeout(10);
  client.set_read_timeout(120);
  client.set_write_timeout(120);
  return client;
}

// Sets every key, with null where there is no value, because other methods read keys such as
// `bytes_b64` through const references, where looking up a missing key is not allowed. The record
// builders below then fill in what applies.
Json base_record(const std::string& id, const std::string& type, const std::string& updated_at,
                 const std::string& device_id) {
  return {{"id", id},
          {"type", type},
          {"name", nullptr},
          {"mime_type", nullptr},
          {"size_bytes", nullptr},
          {"sha256", nullptr},
          {"updated_at", updated_at},
          {"device_id", device_id},
          {"text_content", nullptr},
          {"bytes_b64", nullptr},
          {"deleted", false},
          {"halvex_equation", nullptr},
          {"halvex_metadata", nullptr},
          {"source_context", nullptr},
          {"semantic_context", nullptr},
          {"suggested_actions", Json::array()},
          {"intent_state", "captured"},
          {"trust_context", nullptr}};
}

}  // namespace

// The device id is random for each instance, so two phones with the same token still count as
// different devices.
ScriptedPhone::ScriptedPhone(int port, std::string token, std::chrono::seconds clock_offset)
    : port_(port),
      token_(std::move(token)),
      clock_offset_(clock_offset),
      device_id_("phone-" + util::new_uuid_v4()) {}

// The offset shifts the phone's clock in whole seconds; a negative one makes its timestamps lag
// behind the real time.
std::string ScriptedPhone::now() const {
  util::UtcTime now = util::utc_now();
  now.seconds += clock_offset_.count();
  return util::format_rfc3339_z(now);
}

std::string ScriptedPhone::register_device() {
  const Json body = {{"token", token_},
                     {"deviceId", device_id_},
                     {"deviceType", "phone"},
                     {"label", "Scripted phone"}};
  return with_retries("register", [&] {
    return client_for(port_).Post("/v1/pair/register", body.dump(), "application/json");
  });
}

std::string ScriptedPhone::pull(std::vector<Json>& items) {
  std::string body;
  const std::string target = fmt::format("/v1/relay/pull?token={}&deviceId={}", token_, device_id_);
  if (auto failed = with_retries(
          "pull", [&] { return client_for(port_).Get(target); }, &body);
      !failed.empty()) {
    return failed;
  }
  // Parsing with exceptions off turns malformed text into a value that is not an object, so the
  // shape check below catches it too. `items` is replaced only once the answer has passed.
  const Json answer = Json::parse(body, nullptr, false);
  if (!answer.is_object() || !answer.contains("items") || !answer["items"].is_array()) {
    return "pull: the answer holds no item list: " + body;
  }
  items.assign(answer["items"].begin(), answer["items"].end());
  return {};
}

std::string ScriptedPhone::push(const std::vector<Json>& records) {
  const Json body = {{"token", token_}, {"deviceId", device_id_}, {"items", records}};
  return with_retries("push", [&] {
    return client_for(port_).Post("/v1/relay/push", body.dump(), "application/json");
  });
}

// Needs a record whose `id`, `updated_at`, `sha256` and `mime_type` are strings, as `file_record`
// makes them; a note's null `sha256` would throw here.
std::string ScriptedPhone::upload(const Json& record, const std::string& bytes) {
  // Rounds up: 65537 bytes give (65537 + 65535) / 65536 = 2 chunks. Empty input would give 0, so
  // the count is raised to 1.
  const size_t total = std::max<size_t>(1, (bytes.size() + CHUNK_BYTES - 1) / CHUNK_BYTES);
  const std::string common =
      fmt::format("token={}&deviceId={}&itemId={}&updated_at={}", token_, device_id_,
                  record["id"].get<std::string>(), record["updated_at"].get<std::string>());
  const std::string sha = record["sha256"].get<std::string>();
  std::string status_body;
  if (auto failed = with_retries(
          "blob status",
          [&] {
            return client_for(port_).Get(
                fmt::format("/v1/relay/blob/status?{}&totalChunks={}&size_bytes={}&sha256={}",
                            common, total, bytes.size(), sha));
          },
          &status_body);
      !failed.empty()) {
    return failed;
  }
  // Chunks the relay already has, so an interrupted upload goes on where it stopped. If the status
  // answer is unreadable or not resumable the set stays empty and every chunk is sent.
  std::set<uint64_t> held;
  const Json status = Json::parse(status_body, nullptr, false);
  if (status.is_object() && status.value("resumable", false) && status.contains("receivedRanges") &&
      status["receivedRanges"].is_array()) {
    for (const auto& range : status["receivedRanges"]) {
      // Both ends are inclusive: start 0 and end 2 mark chunks 0, 1 and 2. The bound on `total`
      // keeps an oversized end from running on.
      for (uint64_t i = range.value("start", 0ull); i <= range.value("end", 0ull) && i < total;
           ++i) {
        held.insert(i);
      }
    }
  }
  for (size_t index = 0; index < total; ++index) {
    if (held.contains(index)) continue;
    // `substr` stops at the end of the data, so the last chunk may be shorter.
    const std::string chunk = bytes.substr(index * CHUNK_BYTES, CHUNK_BYTES);
    const std::string target = fmt::format(
        "/v1/relay/blob/push-binary?{}&mime_type={}&size_bytes={}&totalChunks={}&chunkIndex={}"
        "&sha256={}",
        common, record["mime_type"].get<std::string>(), bytes.size(), total, index, sha);
    if (auto failed = with_retries(
            fmt::format("chunk {}", index),
            [&] { return client_for(port_).Post(target, chunk, "application/octet-stream"); });
        !failed.empty()) {
      return failed;
    }
  }
  return {};
}

std::string ScriptedPhone::publish(const PhoneItem& item) {
  const Json& record = item.record;
  // Bytes travel in chunks only when the record does not carry them inline. They go up before the
  // record is pushed, so that other devices do not see a listed item whose bytes are still absent.
  const bool chunked = record["type"] != "text" && record["bytes_b64"].is_null();
  if (chunked && !item.bytes.empty()) {
    if (auto failed = upload(record, item.bytes); !failed.empty()) return failed;
  }
  if (auto failed = push({record}); !failed.empty()) return failed;
  std::lock_guard lock(mu_);
  // One entry per id: publishing an id again replaces the remembered item.
  auto same = std::find_if(own_.begin(), own_.end(),
                           [&](const PhoneItem& p) { return p.record["id"] == record["id"]; });
  if (same == own_.end()) {
    own_.push_back(item);
  } else {
    *same = item;
  }
  return {};
}

std::string ScriptedPhone::push_tombstone(const std::string& item_id,
                                          const std::string& updated_at) {
  const Json tombstone = tombstone_record(item_id, updated_at);
  if (auto failed = push({tombstone}); !failed.empty()) return failed;
  std::lock_guard lock(mu_);
  // Forgetting the item keeps `republish_lost` from bringing it back, and dropping an earlier
  // tombstone leaves one per id, with the latest date.
  std::erase_if(own_, [&](const PhoneItem& p) { return p.record["id"] == item_id; });
  std::erase_if(tombstones_, [&](const Json& t) { return t["id"] == item_id; });
  tombstones_.push_back(tombstone);
  return {};
}

// Takes inline bytes if there are any, otherwise asks for chunks. After an error `bytes` may hold
// only the first part, so check the returned text before using it.
std::string ScriptedPhone::fetch(const Json& record, std::string& bytes) {
  bytes.clear();
  if (record["bytes_b64"].is_string()) {
    auto decoded = util::base64_decode(record["bytes_b64"].get<std::string>());
    if (!decoded) return "inline bytes that are not Base64";
    bytes = std::move(*decoded);
    return {};
  }
  // Nothing to fetch for an empty file, as for the desktops' pull.
  if (record["size_bytes"] == 0) return {};
  const std::string query = fmt::format("token={}&deviceId={}&itemId={}&chunkIndex=", token_,
                                        device_id_, record["id"].get<std::string>());
  std::string body;
  if (auto failed = with_retries(
          "first chunk",
          [&] { return client_for(port_).Get("/v1/relay/blob/chunk?" + query + "0"); }, &body);
      !failed.empty()) {
    return failed;
  }
  const Json first = Json::parse(body, nullptr, false);
  if (!first.is_object() || !first["bytes_b64"].is_string() ||
      !first["totalChunks"].is_number_unsigned()) {
    return "first chunk: not a chunk: " + body.substr(0, 200);
  }
  auto decoded = util::base64_decode(first["bytes_b64"].get<std::string>());
  if (!decoded) return "first chunk: bytes that are not Base64";
  bytes = std::move(*decoded);
  // The first chunk comes as JSON because it also tells the count; the rest come as raw bytes.
  // With a count of 3, the loop fetches chunks 1 and 2 and appends them in order.
  const auto total = first["totalChunks"].get<uint64_t>();
  for (uint64_t k = 1; k < total; ++k) {
    std::string piece;
    if (auto failed = with_retries(
            fmt::format("chunk {}", k),
            [&] {
              return client_for(port_).Get("/v1/relay/blob/chunk-binary?" + query +
                                           std::to_string(k));
            },
            &piece);
        !failed.empty()) {
      return failed;
    }
    bytes += piece;
  }
  return {};
}

bool ScriptedPhone::bytes_lost(const PhoneItem& item) const {
  const Json& record = item.record;
  if (record["type"] == "text" || !record["bytes_b64"].is_null() || item.bytes.empty()) {
    return false;
  }
  const auto answer = client_for(port_).Get(
      fmt::format("/v1/relay/blob/chunk-binary?token={}&deviceId={}&itemId={}&chunkIndex=0", token_,
                  device_id_, record["id"].get<std::string>()));
  // Only a 404 counts as lost. No answer, or another status, proves nothing about the bytes and
  // gives false.
  return answer && answer->status == 404;
}

// Compares the relay's list with the phone's memory, first dropping items deleted elsewhere, then
// sending items again, then tombstones. The first failure ends the pass, so later entries wait for
// another call.
std::string ScriptedPhone::republish_lost(
    bool check_bytes, const std::function<void(const std::string&)>& before_upload) {
  std::vector<Json> listed;
  if (auto failed = pull(listed); !failed.empty()) return failed;
  std::map<std::string, Json> known;
  for (const auto& item : listed) known[item["id"].get<std::string>()] = item;
  std::vector<Json> tombstones;
  {
    std::lock_guard lock(mu_);
    std::erase_if(own_, [&](const PhoneItem& p) {
      auto it = known.find(p.record["id"].get<std::string>());
      if (it == known.end() || it->second["deleted"] != true) return false;
      const auto deleted = util::parse_rfc3339(it->second["updated_at"].get<std::string>());
      const auto made = util::parse_rfc3339(p.record["updated_at"].get<std::string>());
      // On equal times the deletion wins. If either date cannot be read, the item is kept.
      return deleted && made && !(*deleted < *made);
    });
    // Copied so that the lock is released before any request; `own_items` and `publish` below take
    // the same mutex themselves.
    tombstones = tombstones_;
  }
  // What the relay lists of an id older than the phone's own word on it (a stale record pushed
  // over it by a relay that keeps the last one) gets that word again.
  const auto listed_older = [&](const Json& own) {
    auto it = known.find(own["id"].get<std::string>());
    if (it == known.end()) return true;
    const auto listed_at = util::parse_rfc3339(it->second["updated_at"].get<std::string>());
    const auto own_at = util::parse_rfc3339(own["updated_at"].get<std::string>());
    // Strictly older, so a record listed with the phone's own timestamp is not pushed again on
    // each call.
    return listed_at && own_at && *listed_at < *own_at;
  };
  // Calls the hook only for items whose bytes go up in chunks, the same condition `publish` uses;
  // an empty hook is skipped.
  const auto before_its_upload = [&](const PhoneItem& item) {
    if (before_upload && !item.bytes.empty() && item.record["type"] != "text" &&
        item.record["bytes_b64"].is_null()) {
      before_upload(item.record["id"].get<std::string>());
    }
  };
  // Walks a copy, since `publish` changes `own_` during the loop.
  for (const PhoneItem& item : own_items()) {
    if (listed_older(item.record)) {
      before_its_upload(item);
      if (auto failed = publish(item); !failed.empty()) return failed;
    } else if (check_bytes && bytes_lost(item)) {
      // Listed as the phone made it, but the relay lost its bytes: they go up again.
      before_its_upload(item);
      if (auto failed = upload(item.record, item.bytes); !failed.empty()) return failed;
    }
  }
  std::vector<Json> gone;
  for (const Json& t : tombstones) {
    if (listed_older(t)) gone.push_back(t);
  }
  if (!gone.empty()) return push(gone);
  return {};
}

std::vector<PhoneItem> ScriptedPhone::own_items() const {
  std::lock_guard lock(mu_);
  return own_;
}

Json ScriptedPhone::note_record(const std::string& id, const std::string& text,
                                const std::string& updated_at) const {
  Json r = base_record(id, "text", updated_at, device_id_);
  r["name"] = "Phone note";
  r["mime_type"] = "text/plain";
  // Counts bytes, not characters, so non-ASCII text gives a larger number than its length on
  // screen.
  r["size_bytes"] = text.size();
  r["text_content"] = text;
  return r;
}

Json ScriptedPhone::file_record(const std::string& id, const std::string& type,
                                const std::string& name, const std::string& mime_type,
                                const std::string& bytes, const std::string& updated_at,
                                bool inline_bytes) const {
  Json r = base_record(id, type, updated_at, device_id_);
  r["name"] = name;
  r["mime_type"] = mime_type;
  r["size_bytes"] = bytes.size();
  r["sha256"] = util::sha256_hex(bytes);
  // Left null without `inline_bytes`, which is what makes `publish` upload the bytes in chunks.
  if (inline_bytes) r["bytes_b64"] = util::base64_encode(bytes);
  return r;
}

// The type is "text" whatever the deleted item was. `updated_at` matters more: `republish_lost`
// weighs it against the dates of items and listed records.
Json ScriptedPhone::tombstone_record(const std::string& item_id,
                                     const std::string& updated_at) const {
  Json r = base_record(item_id, "text", updated_at, device_id_);
  r["deleted"] = true;
  r["intent_state"] = "revoked";
  return r;
}

}  // namespace ferrylo::e2e
