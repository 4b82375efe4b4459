#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error.h"

namespace ferrylo::relay {

inline constexpr std::string_view USER_AGENT = "ferrylo-cli/1.0.0";

// Answer bodies are read whole into memory, so every read is capped, whatever the framing of the
// answer: a broken or hostile relay cannot exhaust memory. A 2xx answer's body costs at most its
// cap: a body that states a longer length is refused before its first byte, and one of unknown
// length is read into room for the cap, which the system gives only as it is written.
//
// The caps of what the relay's routes answer: the pull's list and a download's chunks may be
// large; a registration lists the devices of one user; the answer to a POST of a push or of an
// uploaded chunk is at most read as JSON. Bodies of non-2xx answers only ever feed an error text.
inline constexpr size_t MAX_ANSWER_BYTES = 256u << 20;
inline constexpr size_t MAX_REGISTRATION_ANSWER_BYTES = 16u << 20;
inline constexpr size_t MAX_POST_ANSWER_BYTES = 64u << 10;
inline constexpr size_t MAX_ERROR_BODY_BYTES = 64u << 10;
// An answer whose status line and headers take more than this is refused.
inline constexpr size_t MAX_HEADER_BYTES = 64u << 10;

enum class HttpMethod { Get, Post };

// What a body sink does with a piece of the body.
enum class SinkAnswer {
  Took,
  // Not now: the transfer is paused, its connection left unread (what it already received is
  // held, at most one read of it), and the piece is offered again once `ready` says so.
  Pause,
  // The body is refused: the transfer ends and its body counts as unreadable.
  Stop,
};

// Takes a 2xx answer's body piece by piece as it arrives, in order, instead of the response's
// `body`, so that a large body never sits in memory whole. Its calls come from inside the
// client's waits, on the thread that waits.
struct BodySink {
  // The headers are in and the body begins: each attempt's body begins afresh. `length` is the
  // answer's Content-Length, when it gives one. False refuses the body, as Stop does.
  std::function<bool(std::optional<uint64_t> length)> begin;
  std::function<SinkAnswer(std::string_view piece)> take;
  // Asked while the transfer is paused; true lets it go on.
  std::function<bool()> ready;
};

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::string content_type;  // sent only with a body (POST)
  std::string body;
  // Cap of a 2xx answer's body; a longer body counts as one that could not be read.
  size_t max_answer_bytes = MAX_ANSWER_BYTES;
  // When set, a 2xx answer's body goes to it instead of into the response.
  std::optional<BodySink> body_sink;
};

HttpRequest get_request(std::string url);
// Capped at MAX_POST_ANSWER_BYTES; a caller whose POST is answered with more sets its own cap.
HttpRequest post_request(std::string url, std::string content_type, std::string body);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  uint16_t status = 0;
  HttpHeaders headers;  // of the final answer, in order, values without surrounding blanks
  std::string body;
  // False when the connection broke or the cap was reached after the headers arrived: the
  // body is then unreadable, whatever part of it `body` holds.
  bool body_complete = true;
  // True when the body is incomplete because the connection broke off midway (closed early or
  // a receive error), not because this side refused more of it: another attempt may succeed.
  bool body_broke_off = false;
  // True when the body is incomplete because it is longer than the request's cap (as stated, or
  // as it arrived).
  bool body_too_large = false;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// A request that got no answer fails with a text that says why: "request failed: " and the
// cause in plain words for a connection, TLS or URL failure ("request failed: could not connect
// to the relay (connection refused)") or an answer that is no answer (its headers too long:
// "request failed: the relay's answer has more than 64 KiB of headers"), or the texts of the
// limits below and of a cancellation. It never holds the URL, a token or a body.
using HttpResult = Result<HttpResponse>;

// A connection attempt (name lookup, TCP and TLS) that has not succeeded after this long fails
// with "could not connect within 15 s".
inline constexpr std::chrono::milliseconds CONNECT_TIME_LIMIT{15'000};
// A request whose connection moves no byte either way for this long fails with "the connection
// stalled: no data moved for 60 s". Every byte counts, those of a header line as those of a
// body; a transfer paused by its body sink is not stalled. A whole transfer has no limit: a slow
// link that keeps moving finishes.
inline constexpr std::chrono::milliseconds STALL_TIME_LIMIT{60'000};

struct HttpLimits {
  std::chrono::milliseconds connect = CONNECT_TIME_LIMIT;
  std::chrono::milliseconds stall = STALL_TIME_LIMIT;
};

// The failure of a request that was cancelled, by Ctrl+C or by the client's wait hook.
inline constexpr std::string_view REQUEST_CANCELLED = "request cancelled";
// The longest a waiting request goes without consulting the wait hook.
inline constexpr std::chrono::milliseconds WAIT_HOOK_INTERVAL{100};

// True for the failure of a cancelled request, however the caller passed it on.
bool is_cancelled(const StorageError& error);
// True for a failure of the connect or the stall limit.
bool is_time_limit(const StorageError& error);
// True for a request that failed because the HTTP library could not be loaded or set up.
bool is_client_unavailable(const StorageError& error);

// Consulted while a request waits; answering true cancels every request in flight.
using WaitHook = std::function<bool()>;

// The one HTTP client of the process: a fixed User-Agent, certificate and host verification
// always on, no redirects followed, and only http and https URLs; connect and stall limits but no
// limit on a whole transfer. Connections are kept and reused across requests. Not thread-safe:
// it is driven by the thread that uses it, and requests that run together do so inside an
// `HttpBatch` of that thread.
//
// Every wait of a request (connect, TLS, sending, waiting for the answer, reading it) and every
// `pause` can be ended:
// - Ctrl+C (SIGINT) wakes the wait at once and cancels what is in flight. While a request waits,
//   SIGINT is caught (see platform::InterruptScope); the request fails with REQUEST_CANCELLED and
//   `platform::interrupt_requested()` stays true, so every later request fails the same way at
//   its first wait, and the entry point ends the process as Ctrl+C would once the command has
//   unwound. Between waits SIGINT keeps its usual effect.
// - The wait hook, when set, is consulted on the thread that waits, as soon as a wait begins
//   after a quiet spell and then about every 50 ms, never more than WAIT_HOOK_INTERVAL apart. When
//   it answers true, every request in flight fails with REQUEST_CANCELLED, and so does every later
//   request at its first wait, without consulting the hook again, until a hook is set again. The
//   hook may read keys or draw, but must not use the client.
class HttpClient {
 public:
  // Loads nothing yet: libcurl is loaded with the first request, and when it cannot be, every
  // request fails with "failed to initialize HTTP client: " and what is missing.
  static Result<HttpClient> create(HttpLimits limits = {});

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and waits for its whole answer.
  HttpResult send(const HttpRequest& request) const;

  // Replaces the wait hook (none: nothing but Ctrl+C cancels) and returns the one before, so a
  // caller can put it back. Const because the client is lent out inside a const context; the
  // hook is the owner's, not a part of any request.
  WaitHook set_wait_hook(WaitHook hook) const;

  // Lets `duration` pass the way a request waits: woken by Ctrl+C, consulting the hook. Fails
  // with REQUEST_CANCELLED.
  Status pause(std::chrono::milliseconds duration) const;

  // Whether work on an answer that came (parsing it, reading its records) should end now, as a
  // waiting request would: Ctrl+C came inside a scope, or the wait hook, consulted at most every
  // 50 ms, asks for it (now or before).
  bool cancel_requested() const;

 private:
  friend class HttpBatch;
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

struct HttpCompletion {
  uint64_t tag = 0;
  HttpResult result;
};

// Requests in flight together on one client, advanced by the calling thread in `wait`.
// Destroying the batch cancels whatever is still in flight, closing those connections.
class HttpBatch {
 public:
  explicit HttpBatch(const HttpClient& client);
  ~HttpBatch();
  HttpBatch(const HttpBatch&) = delete;
  HttpBatch& operator=(const HttpBatch&) = delete;

  // Starts `request`, which must stay alive and unchanged until its completion has been
  // returned by `wait` or the batch is cancelled. `tag` comes back with the completion.
  void start(uint64_t tag, const HttpRequest& request);
  // Started requests whose completion has not been returned yet.
  size_t pending() const;
  // Runs the transfers until at least one request ends or `timeout` passes, and returns the
  // requests that ended (none after a time-out, or when nothing is pending). A cancellation ends
  // every pending request of the batch at once, each with REQUEST_CANCELLED.
  std::vector<HttpCompletion> wait(std::chrono::milliseconds timeout);
  void cancel_all();

 private:
  struct Transfer;
  const HttpClient& client_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

}  // namespace ferrylo::relay
