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

// Answer bodies are read whole into memory, so every read is capped: a broken or hostile relay
// cannot exhaust memory. Bodies of non-2xx answers only ever feed an error text.
inline constexpr size_t MAX_ANSWER_BYTES = 256u << 20;
inline constexpr size_t MAX_ERROR_BODY_BYTES = 64u << 10;

enum class HttpMethod { Get, Post };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::string content_type;  // sent only with a body (POST)
  std::string body;
  // Cap of a 2xx answer's body; a longer body counts as one that could not be read.
  size_t max_answer_bytes = MAX_ANSWER_BYTES;
  // When set, a 2xx answer's body is handed over piece by piece as it arrives, in order,
  // instead of being kept in the response, so a large body never sits in memory whole. It may
  // block (holding up this client's transfers) to slow the sender down; false ends the
  // transfer, whose body then counts as unreadable.
  std::function<bool(std::string_view piece)> body_sink;
};

HttpRequest get_request(std::string url);
HttpRequest post_request(std::string url, std::string content_type, std::string body);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  uint16_t status = 0;
  HttpHeaders headers;  // of the final answer, in order, values without surrounding blanks
  std::string body;
  // False when the connection broke or the cap was reached after the headers arrived: the
  // body is then unreadable, whatever part of it `body` holds.
  bool body_complete = true;

  // The first header of that name, compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  bool success() const { return status >= 200 && status <= 299; }
};

// A request that got no answer fails with the client's own description of why (a connection,
// TLS or URL failure); it never holds the URL, a token or a body.
using HttpResult = Result<HttpResponse>;

// The one HTTP client of the process: a fixed User-Agent, no time-outs, certificate and host
// verification always on, no redirects followed, and only http and https URLs. Connections
// are kept and reused across requests. Not thread-safe: it is driven by the thread that uses
// it, and requests that run together do so inside an `HttpBatch` of that thread.
class HttpClient {
 public:
  // Fails with "failed to initialize HTTP client".
  static Result<HttpClient> create();

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and waits for its whole answer.
  HttpResult send(const HttpRequest& request) const;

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
  // requests that ended (none after a time-out, or when nothing is pending).
  std::vector<HttpCompletion> wait(std::chrono::milliseconds timeout);
  void cancel_all();

 private:
  struct Transfer;
  const HttpClient& client_;
  std::vector<std::unique_ptr<Transfer>> transfers_;
};

}  // namespace ferrylo::relay
