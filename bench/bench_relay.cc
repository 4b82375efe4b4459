// ferrylo-bench-relay [--chunk-size N] [--keep] [--trace] [--seconds N] [--pull-answer FILE]
//                     [--register-answer FILE]
// ferrylo-bench-relay --checksum FILE
//
// The benchmarks' relay: the routes the client uses, at next to no cost, so that neither the
// program nor the reference tools wait for it. Request bodies are read 1 MiB at a time and
// dropped; what is kept of an upload is its byte count and a checksum of the bytes at their
// offsets (any order of chunks gives the same sum), which `--checksum FILE` computes for a
// file. SHA-256 would be the obvious check, but at some 1.4 GB/s it is slower than a loopback
// upload and would make the relay the bottleneck. With `--keep` uploads are also kept in
// memory and served from there by the chunk routes (chunks of --chunk-size bytes, default
// 512 KiB) and by GET /test/blob. `--trace` prints a line per request: start and end in
// microseconds since the epoch, the method, the path and the body bytes.
//
// `--pull-answer FILE` and `--register-answer FILE` answer every pull, or every registration,
// with the bytes of FILE (read once, at the start). `POST /test/endless?path=P&framing=F` makes
// every later request of path P get an answer without end (status 200, or `status=N`) in
// framing F: `length` (a Content-Length of 1 TiB), `chunked`, `close` (no length), `headers`
// (header lines without end) or `header-line` (one header line without end); `framing=none`
// ends that. An endless answer goes on until the client closes the connection.
//
// Listens on 127.0.0.1 on a free port and prints "listening <base url>" first. Ends on SIGINT
// or SIGTERM, and by itself after --seconds (default 7200).

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/relay_text.h"

namespace {

using ferrylo::test_relay::append_base64;
using ferrylo::test_relay::parse_query;
using ferrylo::test_relay::parse_u64;
using ferrylo::test_relay::query_value;
using ferrylo::test_relay::QueryPairs;
using Json = nlohmann::json;

constexpr size_t READ_BYTES = 1 << 20;
constexpr size_t MAX_HEADER_BYTES = 64 << 10;
constexpr uint64_t MAX_JSON_BODY = 64 << 20;

// A weight per 8-byte word of a file, different for each word and odd, so that no change of a
// single word cancels out. One multiplication: the check runs at some 9 GB/s.
uint64_t word_weight(uint64_t index) {
  const uint64_t z = (index + 1) * 0x9E3779B97F4A7C15u;
  return (z ^ (z >> 29)) | 1;
}

// The sum, modulo 2^64, of each little-endian word of the file (zero-padded at the end) times
// its weight, taken over the bytes that lie at `offset`. Linear in the words, so pieces cut
// anywhere and added in any order give the sum of the whole.
uint64_t checksum_piece(const char* data, size_t length, uint64_t offset) {
  uint64_t sum = 0;
  const auto one_byte = [&] {
    const uint64_t byte = static_cast<unsigned char>(*data++);
    sum += (byte << (8 * (offset % 8))) * word_weight(offset / 8);
    ++offset;
    --length;
  };
  while (length > 0 && offset % 8 != 0) one_byte();
  for (; length >= 8; length -= 8, data += 8, offset += 8) {
    uint64_t word = 0;
    std::memcpy(&word, data, 8);
    sum += word * word_weight(offset / 8);
  }
  while (length > 0) one_byte();
  return sum;
}

int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One uploaded blob. Chunks of one upload arrive on several connections at once; each adds its
// bytes and its part of the sum when it has read them.
struct Blob {
  std::string updated_at;
  uint64_t size = 0;
  std::atomic<uint64_t> received{0};
  std::atomic<uint64_t> sum{0};
  std::unique_ptr<char[]> bytes;  // with --keep
  std::mutex first_mutex;
  std::string first_answer;  // the JSON chunk route's answer for chunk 0, made once
};

struct Session {
  std::vector<Json> devices;
  std::map<std::string, Json> items;  // by id
  std::map<std::string, std::shared_ptr<Blob>> blobs;
};

// How an answer without end goes on.
enum class Endless { Length, Chunked, Close, Headers, HeaderLine };

struct EndlessAnswer {
  Endless framing = Endless::Length;
  int status = 200;
};

struct Relay {
  uint64_t chunk_size = 512 << 10;
  bool keep = false;
  bool trace = false;
  std::optional<std::string> pull_answer;      // --pull-answer
  std::optional<std::string> register_answer;  // --register-answer
  std::mutex mutex;
  std::map<std::string, Session> sessions;
  std::map<std::string, EndlessAnswer> endless;  // by path
};

Relay relay;

struct Request {
  std::string method;
  std::string path;
  QueryPairs query;
  uint64_t body_length = 0;
};

struct Answer {
  int status = 200;
  std::string body;
  const char* content_type = "application/json";
  // A slice of a kept blob, sent from its memory; the owner keeps it alive.
  std::shared_ptr<Blob> blob;
  const char* slice = nullptr;
  uint64_t slice_length = 0;
};

Answer json_answer(int status, const Json& body) {
  Answer a;
  a.status = status;
  a.body = body.dump();
  return a;
}

Answer error_answer(int status, std::string text) {
  return json_answer(status, Json{{"error", std::move(text)}});
}

bool send_all(int fd, const char* data, uint64_t length) {
  while (length > 0) {
    const ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    length -= static_cast<uint64_t>(n);
  }
  return true;
}

// One connection: requests one after another, with a read buffer of its own.
class Connection {
 public:
  explicit Connection(int fd) : fd_(fd), buffer_(std::make_unique<char[]>(READ_BYTES)) {}
  ~Connection() { ::close(fd_); }

  void serve() {
    Request request;
    while (read_head(request)) {
      const int64_t started = now_us();
      if (const auto endless = endless_for(request.path)) {
        if (finish_body()) send_endless(*endless);
        return;
      }
      Answer answer;
      try {
        answer = dispatch(request);
      } catch (const std::exception& e) {
        answer = error_answer(400, e.what());  // a JSON body of the wrong shape
      }
      const bool sent = finish_body() && send_answer(answer);
      if (relay.trace) {
        std::printf("%lld %lld %s %s %llu\n", static_cast<long long>(started),
                    static_cast<long long>(now_us()), request.method.c_str(), request.path.c_str(),
                    static_cast<unsigned long long>(request.body_length));
        std::fflush(stdout);
      }
      if (!sent || close_after_) return;
    }
  }

 private:
  // Fills the buffer past what it holds; false at the end of the connection.
  bool fill() {
    if (end_ == READ_BYTES) {
      std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ == READ_BYTES) return false;
    }
    ssize_t n = 0;
    do {
      n = ::recv(fd_, buffer_.get() + end_, READ_BYTES - end_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    end_ += static_cast<size_t>(n);
    return true;
  }

  bool read_head(Request& request) {
    size_t head_end = 0;
    for (;;) {
      const std::string_view held(buffer_.get() + begin_, end_ - begin_);
      if (head_end = held.find("\r\n\r\n"); head_end != std::string_view::npos) break;
      if (held.size() > MAX_HEADER_BYTES || !fill()) return false;
    }
    const std::string_view head(buffer_.get() + begin_, head_end);
    begin_ += head_end + 4;

    const size_t line_end = head.find("\r\n");
    const std::string_view line = head.substr(0, line_end);
    const size_t space = line.find(' ');
    const size_t space2 = line.find(' ', space + 1);
    if (space == std::string_view::npos || space2 == std::string_view::npos) return false;
    request.method = std::string(line.substr(0, space));
    const std::string_view target = line.substr(space + 1, space2 - space - 1);
    const size_t q = target.find('?');
    request.path = std::string(target.substr(0, q));
    request.query = parse_query(q == std::string_view::npos ? "" : target.substr(q + 1));
    request.body_length = 0;
    close_after_ = false;

    bool expect_continue = false;
    for (size_t pos = line_end; pos != std::string_view::npos && pos < head.size();) {
      const size_t start = pos + 2;
      const size_t next = head.find("\r\n", start);
      const std::string_view header = head.substr(start, next - start);
      pos = next;
      const size_t colon = header.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(header.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = header.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      if (name == "content-length") {
        auto length = parse_u64(value);
        if (!length) return false;
        request.body_length = *length;
      } else if (name == "transfer-encoding") {
        return false;  // no client of this relay sends a chunked body
      } else if (name == "expect") {
        expect_continue = true;
      } else if (name == "connection" && value == "close") {
        close_after_ = true;
      }
    }
    body_left_ = request.body_length;
    body_offset_ = 0;
    if (expect_continue && body_left_ > 0) {
      constexpr std::string_view go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!send_all(fd_, go_on.data(), go_on.size())) return false;
    }
    return true;
  }

  // Hands the body to `piece` in the pieces it arrives in, up to 1 MiB each.
  template <class Piece>
  bool read_body(Piece&& piece) {
    while (body_left_ > 0) {
      if (begin_ == end_) {
        begin_ = end_ = 0;
        if (!fill()) return false;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(body_left_, end_ - begin_));
      piece(buffer_.get() + begin_, take, body_offset_);
      begin_ += take;
      body_left_ -= take;
      body_offset_ += take;
    }
    return true;
  }

  std::optional<std::string> read_text_body() {
    if (body_left_ > MAX_JSON_BODY) return std::nullopt;
    std::string text;
    if (!read_body([&](const char* data, size_t n, uint64_t) { text.append(data, n); })) {
      return std::nullopt;
    }
    return text;
  }

  // A body the route did not read is read and dropped, so the next request starts in place.
  bool finish_body() {
    return read_body([](const char*, size_t, uint64_t) {});
  }

  bool send_answer(const Answer& a) {
    const char* reason = a.status < 300 ? "OK" : "Error";
    const uint64_t length = a.slice ? a.slice_length : a.body.size();
    char head[256];
    const int n = std::snprintf(
        head, sizeof head, "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %llu\r\n%s\r\n",
        a.status, reason, a.content_type, static_cast<unsigned long long>(length),
        close_after_ ? "Connection: close\r\n" : "");
    if (!send_all(fd_, head, static_cast<uint64_t>(n))) return false;
    return send_all(fd_, a.slice ? a.slice : a.body.data(), length);
  }

  static std::optional<EndlessAnswer> endless_for(const std::string& path) {
    std::lock_guard lock(relay.mutex);
    const auto it = relay.endless.find(path);
    if (it == relay.endless.end()) return std::nullopt;
    return it->second;
  }

  // Until the client closes the connection.
  void send_endless(const EndlessAnswer& e) {
    constexpr size_t PIECE = 64 << 10;
    std::string head = "HTTP/1.1 " + std::to_string(e.status) + " Endless\r\n";
    std::string piece;
    switch (e.framing) {
      case Endless::Length:
        head += "Content-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n";
        piece.assign(PIECE, ' ');
        break;
      case Endless::Chunked:
        head += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        piece = "10000\r\n" + std::string(PIECE, ' ') + "\r\n";
        break;
      case Endless::Close:
        head += "Content-Type: application/json\r\nConnection: close\r\n\r\n";
        piece.assign(PIECE, ' ');
        break;
      case Endless::Headers:
        while (piece.size() + 100 <= PIECE) {
          std::string line = "X-Filler-" + std::to_string(piece.size() / 100 % 1000) + ": ";
          line.resize(98, 'h');
          piece += line + "\r\n";
        }
        break;
      case Endless::HeaderLine:
        head += "X-Long: ";
        piece.assign(PIECE, 'h');
        break;
    }
    if (!send_all(fd_, head.data(), head.size())) return;
    while (send_all(fd_, piece.data(), piece.size())) {
    }
  }

  Answer dispatch(const Request& r) {
    const auto route = [&](std::string_view method, std::string_view path) {
      return r.method == method && r.path == path;
    };
    if (route("POST", "/v1/pair/register")) {
      if (relay.register_answer) return file_answer(*relay.register_answer);
      return on_register();
    }
    if (route("POST", "/v1/relay/push")) return on_push();
    if (route("GET", "/v1/relay/pull")) {
      if (relay.pull_answer) return file_answer(*relay.pull_answer);
      return on_pull(r);
    }
    if (route("GET", "/v1/relay/blob/status")) return on_status(r);
    if (route("POST", "/v1/relay/blob/push-binary")) return on_push_binary(r);
    if (route("GET", "/v1/relay/blob/chunk")) return on_chunk(r, true);
    if (route("GET", "/v1/relay/blob/chunk-binary")) return on_chunk(r, false);
    if (route("GET", "/test/sum")) return on_sum(r);
    if (route("GET", "/test/blob")) return on_test_blob(r);
    if (route("DELETE", "/test/blob")) return on_drop_blob(r);
    if (route("POST", "/test/endless")) return on_endless(r);
    return error_answer(404, "no route for " + r.method + " " + r.path);
  }

  std::optional<Json> json_body() {
    auto text = read_text_body();
    if (!text) return std::nullopt;
    Json body = Json::parse(*text, nullptr, false);
    if (!body.is_object() || !body.contains("token") || !body["token"].is_string()) {
      return std::nullopt;
    }
    return body;
  }

  Answer on_register() {
    auto body = json_body();
    if (!body || !body->contains("deviceId")) return error_answer(400, "bad registration");
    std::lock_guard lock(relay.mutex);
    Session& s = relay.sessions[(*body)["token"].get<std::string>()];
    Json device{{"deviceId", (*body)["deviceId"]},
                {"deviceType", body->value("deviceType", "desktop")},
                {"label", body->value("label", "")},
                {"lastSeenAt", now_us() / 1000},
                {"transportPreference", body->value("transportPreference", "auto")}};
    std::erase_if(s.devices, [&](const Json& d) { return d["deviceId"] == device["deviceId"]; });
    s.devices.push_back(std::move(device));
    return json_answer(200, Json{{"devices", s.devices},
                                 {"paired", s.devices.size() >= 2},
                                 {"pairedDeviceCount", s.devices.size()},
                                 {"itemCount", s.items.size()}});
  }

  Answer on_push() {
    auto body = json_body();
    if (!body || !(*body)["items"].is_array()) return error_answer(400, "bad push");
    std::lock_guard lock(relay.mutex);
    Session& s = relay.sessions[(*body)["token"].get<std::string>()];
    for (Json& item : (*body)["items"]) {
      if (!item.is_object() || !item["id"].is_string()) continue;
      std::string id = item["id"];
      s.items[std::move(id)] = std::move(item);
    }
    return json_answer(200, Json{{"ok", true}});
  }

  Answer on_pull(const Request& r) {
    Json items = Json::array();
    std::lock_guard lock(relay.mutex);
    if (auto it = relay.sessions.find(query_value(r.query, "token").value_or(""));
        it != relay.sessions.end()) {
      for (const auto& [id, item] : it->second.items) items.push_back(item);
    }
    return json_answer(200, Json{{"items", std::move(items)}});
  }

  // A blob of this version and size received whole is reported whole, as a sender checks after
  // its upload; anything else starts afresh (the benchmarks send new items only).
  Answer on_status(const Request& r) {
    std::shared_ptr<Blob> blob = find_blob(r);
    const auto total = parse_u64(query_value(r.query, "totalChunks").value_or(""));
    const auto size = parse_u64(query_value(r.query, "size_bytes").value_or(""));
    Json ranges = Json::array();
    if (blob && total && *total > 0 && size && blob->size == *size &&
        blob->updated_at == query_value(r.query, "updated_at").value_or("") &&
        blob->received == blob->size) {
      ranges.push_back(Json{{"start", 0}, {"end", *total - 1}});
    }
    return json_answer(200, Json{{"resumable", true}, {"receivedRanges", std::move(ranges)}});
  }

  Answer on_push_binary(const Request& r) {
    const auto token = query_value(r.query, "token");
    const auto item_id = query_value(r.query, "itemId");
    const auto updated_at = query_value(r.query, "updated_at").value_or("");
    const auto size = parse_u64(query_value(r.query, "size_bytes").value_or(""));
    const auto total = parse_u64(query_value(r.query, "totalChunks").value_or(""));
    const auto index = parse_u64(query_value(r.query, "chunkIndex").value_or(""));
    if (!token || !item_id || !size || !total || !index || *index >= *total ||
        r.body_length > *size) {
      return error_answer(400, "bad chunk");
    }
    std::shared_ptr<Blob> blob;
    {
      std::lock_guard lock(relay.mutex);
      std::shared_ptr<Blob>& held = relay.sessions[*token].blobs[*item_id];
      if (!held || held->updated_at != updated_at || held->size != *size) {
        held = std::make_shared<Blob>();
        held->updated_at = updated_at;
        held->size = *size;
        if (relay.keep) held->bytes = std::make_unique_for_overwrite<char[]>(*size);
      }
      blob = held;
    }
    // Every chunk but the last is full, and the last ends the blob.
    const uint64_t start = *index + 1 == *total ? *size - r.body_length : *index * r.body_length;
    if (start + r.body_length > *size) return error_answer(400, "chunk past the end");
    uint64_t sum = 0;
    const bool read = read_body([&](const char* data, size_t n, uint64_t at) {
      sum += checksum_piece(data, n, start + at);
      if (blob->bytes) std::memcpy(blob->bytes.get() + start + at, data, n);
    });
    if (!read) return error_answer(400, "short body");
    blob->sum += sum;
    blob->received += r.body_length;
    return json_answer(200, Json{{"ok", true}});
  }

  std::shared_ptr<Blob> find_blob(const Request& r) {
    std::lock_guard lock(relay.mutex);
    auto s = relay.sessions.find(query_value(r.query, "token").value_or(""));
    if (s == relay.sessions.end()) return nullptr;
    auto b = s->second.blobs.find(query_value(r.query, "itemId").value_or(""));
    return b == s->second.blobs.end() ? nullptr : b->second;
  }

  Answer on_chunk(const Request& r, bool json) {
    std::shared_ptr<Blob> blob = find_blob(r);
    const auto index = parse_u64(query_value(r.query, "chunkIndex").value_or(""));
    if (!blob || blob->received != blob->size || !index) return error_answer(404, "no such chunk");
    // Held whole but not kept (no --keep): a sender asking whether the relay serves the bytes
    // reads only the status.
    if (!blob->bytes) {
      Answer a;
      a.content_type = "application/octet-stream";
      return a;
    }
    const uint64_t count =
        std::max<uint64_t>(1, (blob->size + relay.chunk_size - 1) / relay.chunk_size);
    if (*index >= count) return error_answer(404, "no such chunk");
    const uint64_t start = *index * relay.chunk_size;
    const uint64_t length = std::min(relay.chunk_size, blob->size - start);
    Answer a;
    if (json) {
      if (*index != 0) return error_answer(400, "the JSON chunk route serves chunk 0");
      std::lock_guard lock(blob->first_mutex);
      if (blob->first_answer.empty()) {
        blob->first_answer = "{\"totalChunks\":" + std::to_string(count) + ",\"bytes_b64\":\"";
        append_base64(blob->first_answer, std::string_view(blob->bytes.get(), length));
        blob->first_answer += "\"}";
      }
      a.slice = blob->first_answer.data();
      a.slice_length = blob->first_answer.size();
    } else {
      a.content_type = "application/octet-stream";
      a.slice = blob->bytes.get() + start;
      a.slice_length = length;
    }
    a.blob = std::move(blob);
    return a;
  }

  Answer on_sum(const Request& r) {
    std::shared_ptr<Blob> blob = find_blob(r);
    if (!blob) return error_answer(404, "no such blob");
    char sum[17];
    std::snprintf(sum, sizeof sum, "%016llx", static_cast<unsigned long long>(blob->sum.load()));
    return json_answer(200, Json{{"size", blob->size},
                                 {"received", blob->received.load()},
                                 {"checksum", std::string(sum)}});
  }

  Answer on_test_blob(const Request& r) {
    std::shared_ptr<Blob> blob = find_blob(r);
    if (!blob || !blob->bytes || blob->received != blob->size) {
      return error_answer(404, "no complete blob");
    }
    Answer a;
    a.content_type = "application/octet-stream";
    a.slice = blob->bytes.get();
    a.slice_length = blob->size;
    a.blob = std::move(blob);
    return a;
  }

  static Answer file_answer(const std::string& bytes) {
    Answer a;
    a.slice = bytes.data();
    a.slice_length = bytes.size();
    return a;
  }

  Answer on_endless(const Request& r) {
    const auto path = query_value(r.query, "path");
    const auto framing = query_value(r.query, "framing");
    const auto status = parse_u64(query_value(r.query, "status").value_or("200"));
    static const std::map<std::string, Endless, std::less<>> framings{
        {"length", Endless::Length},
        {"chunked", Endless::Chunked},
        {"close", Endless::Close},
        {"headers", Endless::Headers},
        {"header-line", Endless::HeaderLine}};
    if (!path || !framing || !status || *status < 100 || *status > 599) {
      return error_answer(400, "bad endless answer");
    }
    std::lock_guard lock(relay.mutex);
    if (*framing == "none") {
      relay.endless.erase(*path);
    } else if (const auto it = framings.find(*framing); it != framings.end()) {
      relay.endless[*path] = {it->second, static_cast<int>(*status)};
    } else {
      return error_answer(400, "no framing " + *framing);
    }
    return json_answer(200, Json{{"ok", true}});
  }

  Answer on_drop_blob(const Request& r) {
    std::lock_guard lock(relay.mutex);
    if (auto s = relay.sessions.find(query_value(r.query, "token").value_or(""));
        s != relay.sessions.end()) {
      s->second.blobs.erase(query_value(r.query, "itemId").value_or(""));
    }
    return json_answer(200, Json{{"ok", true}});
  }

  int fd_;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  uint64_t body_left_ = 0;
  uint64_t body_offset_ = 0;
  bool close_after_ = false;
};

int print_checksum(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  auto buffer = std::make_unique<char[]>(READ_BYTES);
  uint64_t offset = 0;
  uint64_t sum = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), READ_BYTES);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror(path);
      return 1;
    }
    if (n == 0) break;
    sum += checksum_piece(buffer.get(), static_cast<size_t>(n), offset);
    offset += static_cast<uint64_t>(n);
  }
  ::close(fd);
  std::printf("%016llx\n", static_cast<unsigned long long>(sum));
  return 0;
}

std::optional<std::string> read_file(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::perror(path);
    return std::nullopt;
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror(path);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

int usage() {
  std::fputs(
      "usage: ferrylo-bench-relay [--chunk-size N] [--keep] [--trace] [--seconds N]\n"
      "                           [--pull-answer FILE] [--register-answer FILE]\n"
      "       ferrylo-bench-relay --checksum FILE\n",
      stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned seconds = 7200;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::optional<uint64_t> {
      return i + 1 < argc ? parse_u64(argv[++i]) : std::nullopt;
    };
    if (arg == "--checksum" && i + 1 < argc) return print_checksum(argv[i + 1]);
    if (arg == "--keep") {
      relay.keep = true;
    } else if (arg == "--trace") {
      relay.trace = true;
    } else if (arg == "--chunk-size") {
      auto size = value();
      if (!size || *size == 0) return usage();
      relay.chunk_size = *size;
    } else if ((arg == "--pull-answer" || arg == "--register-answer") && i + 1 < argc) {
      auto bytes = read_file(argv[++i]);
      if (!bytes) return 1;
      (arg == "--pull-answer" ? relay.pull_answer : relay.register_answer) = std::move(bytes);
    } else if (arg == "--seconds") {
      auto limit = value();
      if (!limit || *limit == 0 || *limit > 86400) return usage();
      seconds = static_cast<unsigned>(*limit);
    } else {
      return usage();
    }
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("ferrylo-bench-relay");
    return 1;
  }
  // The default action of SIGALRM ends the process: a forgotten relay does not run for long.
  ::alarm(seconds);
  std::printf("listening http://127.0.0.1:%d\n", ntohs(address.sin_port));
  std::fflush(stdout);
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("ferrylo-bench-relay");
      return 1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::thread([fd] { Connection(fd).serve(); }).detach();
  }
}
