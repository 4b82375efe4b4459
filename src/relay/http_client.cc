#include "relay/http_client.h"

#include <fmt/format.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <mutex>
#include <new>
#include <system_error>

#include "platform/signals.h"
#include "relay/curl_library.h"
#include "relay/failure_text.h"
#include "util/utf8.h"

namespace ferrylo::relay {
namespace {

struct MultiDeleter {
  void operator()(CURLM* m) const { curl().multi_cleanup(m); }
};
struct EasyDeleter {
  void operator()(CURL* e) const { curl().easy_cleanup(e); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl().url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl().slist_free_all(s); }
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How often a wait looks at the hook and the stall limit, and at most how often it consults
// the hook.
constexpr milliseconds TICK{50};

constexpr std::string_view CONNECT_PREFIX = "could not connect within ";
constexpr std::string_view STALL_PREFIX = "the connection stalled: no data moved for ";
constexpr long STREAMED_READ_BYTES = 512L * 1024;

std::string limit_text(std::string_view prefix, milliseconds limit) {
  const auto ms = limit.count();
  return ms % 1000 == 0 ? fmt::format("{}{} s", prefix, ms / 1000)
                        : fmt::format("{}{} ms", prefix, ms);
}

int poll_ms(milliseconds left) {
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, TICK.count()));
}

// The sockets of the client's connections, for the stall limit: curl names none while a
// transfer runs, only the local port of its connection.
struct OpenSockets {
  std::vector<curl_socket_t> fds;

  curl_socket_t with_local_port(long port) const {
    for (const curl_socket_t fd : fds) {
      sockaddr_storage address{};
      socklen_t len = sizeof address;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) continue;
      const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
      const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
      const uint16_t own = address.ss_family == AF_INET6  ? ntohs(v6->sin6_port)
                           : address.ss_family == AF_INET ? ntohs(v4->sin_port)
                                                          : 0;
      if (own != 0 && own == port) return fd;
    }
    return CURL_SOCKET_BAD;
  }
};

// libcurl opens its sockets without close-on-exec; a program this one starts must not hold a
// relay connection.
curl_socket_t open_socket(void* sockets, curlsocktype, curl_sockaddr* address) {
  const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  try {
    static_cast<OpenSockets*>(sockets)->fds.push_back(fd);
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return CURL_SOCKET_BAD;
  }
  return fd;
}

int close_socket(void* sockets, curl_socket_t fd) {
  std::erase(static_cast<OpenSockets*>(sockets)->fds, fd);
  return ::close(fd);
}

std::string lower_first(std::string text) {
  if (!text.empty() && text.front() >= 'A' && text.front() <= 'Z') text.front() += 'a' - 'A';
  return text;
}

// Bytes the connection moved either way, headers and TLS records included: those the peer
// acknowledged and those received. None when the socket cannot tell.
std::optional<uint64_t> socket_bytes_moved(curl_socket_t fd) {
  if (fd == CURL_SOCKET_BAD) return std::nullopt;
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked + info.tcpi_bytes_received;
}

constexpr std::string_view NOT_HTTP =
    "the relay's answer is not HTTP: is this the right address and port?";

std::string headers_too_large_text() {
  return fmt::format("the relay's answer has more than {} KiB of headers", MAX_HEADER_BYTES >> 10);
}

// Why a request got no answer, as a user can act on it. Curl's own texts are not used where
// they name hosts or sound internal; nothing here holds the URL, which carries the pair token.
// `connected`: a connection to the relay was made, so a protocol it refused is what the relay
// answered, not what the URL asked for.
std::string no_answer_cause(CURLcode code, long os_errno, bool connected) {
  const auto with_system_reason = [&](std::string_view what) {
    if (os_errno <= 0) return std::string(what);
    return fmt::format("{} ({})", what,
                       lower_first(std::generic_category().message(static_cast<int>(os_errno))));
  };
  const auto tls = [](std::string_view what) {
    return fmt::format("could not connect to the relay (TLS: {})", what);
  };
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "could not connect to the relay (name not resolved)";
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "could not connect to the proxy (name not resolved)";
    case CURLE_COULDNT_CONNECT:
      return with_system_reason("could not connect to the relay");
    case CURLE_SSL_CONNECT_ERROR:
      return tls("the secure connection could not be set up");
    case CURLE_PEER_FAILED_VERIFICATION:
      return tls("the relay's certificate could not be verified");
    case CURLE_SSL_CACERT_BADFILE:
      return tls("the trusted root certificates could not be read");
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
      return tls(lower_first(curl().easy_strerror(code)));
    case CURLE_UNSUPPORTED_PROTOCOL:
      // Curl refuses an answer without a status line as HTTP/0.9.
      if (connected) return std::string(NOT_HTTP);
      return "the relay address is not a valid http or https URL";
    case CURLE_URL_MALFORMAT:
      return "the relay address is not a valid http or https URL";
    case CURLE_GOT_NOTHING:
      return "the relay closed the connection without answering";
    case CURLE_SEND_ERROR:
      return with_system_reason("the connection to the relay broke while sending");
    case CURLE_RECV_ERROR:
      return with_system_reason("the connection to the relay broke before its answer");
    case CURLE_WEIRD_SERVER_REPLY:
      return std::string(NOT_HTTP);
    case CURLE_OUT_OF_MEMORY:
      return "not enough memory";
    default:
      return lower_first(curl().easy_strerror(code));
  }
}

std::string_view trim_blanks(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

HttpRequest get_request(std::string url) {
  HttpRequest request;
  request.url = std::move(url);
  return request;
}

HttpRequest post_request(std::string url, std::string content_type, std::string body) {
  HttpRequest request;
  request.method = HttpMethod::Post;
  request.url = std::move(url);
  request.content_type = std::move(content_type);
  request.body = std::move(body);
  request.max_answer_bytes = MAX_POST_ANSWER_BYTES;
  return request;
}

std::optional<std::string_view> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (util::ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_cancelled(const StorageError& error) {
  return error.kind() == StorageError::Kind::Message && error.text() == REQUEST_CANCELLED;
}

bool is_time_limit(const StorageError& error) {
  return error.kind() == StorageError::Kind::Message &&
         (error.text().starts_with(CONNECT_PREFIX) || error.text().starts_with(STALL_PREFIX));
}

bool is_client_unavailable(const StorageError& error) {
  return error.kind() == StorageError::Kind::Message &&
         error.text().starts_with("failed to initialize HTTP client");
}

struct HttpClient::Impl {
  // Outlives the multi handle, whose cleanup closes the connections it kept.
  OpenSockets sockets;
  // Made with the first request, which loads libcurl.
  std::unique_ptr<CURLM, MultiDeleter> multi;
  HttpLimits limits;
  WaitHook hook;
  bool hook_cancelled = false;
  Clock::time_point last_hook_call{};

  // Whether the waits must end now: Ctrl+C came, or the hook asks for it (now or before).
  bool cancel_requested() {
    if (platform::interrupt_requested() || hook_cancelled) return true;
    if (!hook) return false;
    const auto now = Clock::now();
    if (last_hook_call != Clock::time_point{} && now - last_hook_call < TICK) return false;
    last_hook_call = now;
    hook_cancelled = hook();
    return hook_cancelled;
  }

  Result<CURLM*> ensure_multi() {
    if (multi) return multi.get();
    TRY_STATUS(curl_library());
    multi.reset(curl().multi_init());
    if (!multi) return util::fail_message("failed to initialize HTTP client");
    return multi.get();
  }

  // Sleeps until the wake pipe or `timeout`, for waits with nothing in flight.
  static void idle(milliseconds timeout) {
    pollfd fd{platform::interrupt_wake_fd(), POLLIN, 0};
    ::poll(&fd, fd.fd >= 0 ? 1 : 0, poll_ms(timeout));
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

Result<HttpClient> HttpClient::create(HttpLimits limits) {
  auto impl = std::make_unique<Impl>();
  impl->limits = limits;
  return HttpClient(std::move(impl));
}

HttpResult HttpClient::send(const HttpRequest& request) const {
  HttpBatch batch(*this);
  batch.start(0, request);
  while (true) {
    auto done = batch.wait(std::chrono::hours(1));
    if (!done.empty()) return std::move(done.front().result);
  }
}

WaitHook HttpClient::set_wait_hook(WaitHook hook) const {
  impl_->hook_cancelled = false;
  impl_->last_hook_call = {};
  return std::exchange(impl_->hook, std::move(hook));
}

bool HttpClient::cancel_requested() const {
  return impl_->cancel_requested();
}

Status HttpClient::pause(milliseconds duration) const {
  platform::InterruptScope interrupt;
  const auto deadline = Clock::now() + duration;
  while (true) {
    if (impl_->cancel_requested()) return util::fail_message(std::string(REQUEST_CANCELLED));
    const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {};
    Impl::idle(left);
  }
}

struct HttpBatch::Transfer {
  uint64_t tag = 0;
  const HttpRequest* request = nullptr;
  // Released after the easy handle, which refers to both.
  std::unique_ptr<CURLU, UrlDeleter> url;
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  std::unique_ptr<CURL, EasyDeleter> easy;
  CURLM* multi = nullptr;  // set while the handle is attached to it

  HttpResponse response;
  bool headers_done = false;
  size_t header_bytes = 0;  // of every answer so far, interim ones included
  bool headers_too_large = false;
  size_t cap = 0;
  size_t received = 0;  // body bytes so far, kept or taken by the sink
  // A 2xx answer whose body goes to the request's sink, which refused it (`begin`).
  bool sinking = false;
  bool refused = false;
  bool paused = false;  // by the sink; resumed by `wait` once the sink is ready
  bool done = false;
  CURLcode code = CURLE_OK;
  std::optional<StorageError> own_error;
  std::string connect_limit_text;
  // The bytes moved either way when they last changed, for the stall limit, and the socket that
  // counts them.
  uint64_t moved = 0;
  const OpenSockets* sockets = nullptr;
  long socket_port = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;
  Clock::time_point last_moved = Clock::now();

  ~Transfer() { detach(); }

  void detach() {
    if (multi != nullptr) curl().multi_remove_handle(multi, easy.get());
    multi = nullptr;
  }

  void finish(CURLcode result) {
    detach();
    code = result;
    done = true;
  }

  void fail_with(std::string text) {
    detach();
    own_error = StorageError::message(std::move(text));
    done = true;
  }

  // True when nothing moved for `limit`. Every byte on the connection counts, also one of a
  // header line that is not whole yet: a relay that answers slowly but steadily is alive. Until a
  // connection exists the connect limit alone applies; a paused transfer waits on this side.
  bool stalled(Clock::time_point now, milliseconds limit) {
    if (paused) {
      last_moved = now;
      return false;
    }
    long port = 0;
    curl().easy_getinfo(easy.get(), CURLINFO_LOCAL_PORT, &port);
    if (port != socket_port) {
      socket_port = port;
      socket = port > 0 ? sockets->with_local_port(port) : CURL_SOCKET_BAD;
    }
    uint64_t total = 0;
    if (const auto bytes = socket_bytes_moved(socket)) {
      total = *bytes;
    } else {
      // What curl counts: whole header lines and body bytes.
      curl_off_t up = 0;
      curl_off_t down = 0;
      long sent_head = 0;
      long head = 0;
      curl().easy_getinfo(easy.get(), CURLINFO_SIZE_UPLOAD_T, &up);
      curl().easy_getinfo(easy.get(), CURLINFO_SIZE_DOWNLOAD_T, &down);
      curl().easy_getinfo(easy.get(), CURLINFO_REQUEST_SIZE, &sent_head);
      curl().easy_getinfo(easy.get(), CURLINFO_HEADER_SIZE, &head);
      total = static_cast<uint64_t>(up + down + sent_head + head);
    }
    if (total != moved) {
      moved = total;
      last_moved = now;
      return false;
    }
    curl_off_t connected_after = 0;
    curl().easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected_after);
    if (total == 0 && connected_after == 0) {
      last_moved = now;
      return false;
    }
    return now - last_moved >= limit;
  }

  // Lets a paused transfer go on once its sink is ready; curl may hand it what it held at once.
  void resume_if_ready() {
    if (!paused || done) return;
    if (const auto& ready = request->body_sink->ready; ready && !ready()) return;
    paused = false;
    if (const CURLcode rc = curl().easy_pause(easy.get(), CURLPAUSE_CONT); rc != CURLE_OK) {
      finish(rc);
    }
  }

  HttpResult result() {
    if (own_error) return util::fail(std::move(*own_error));
    if (code == CURLE_OPERATION_TIMEDOUT) return util::fail_message(connect_limit_text);
    // Curl refuses a header line of 100 KiB itself, as a lack of memory and with no text of its
    // own: before the headers end, that is what the code means.
    const bool curl_refused_header = code == CURLE_OUT_OF_MEMORY && !headers_done;
    if (headers_too_large || curl_refused_header) {
      return util::fail_message(request_failed_text(headers_too_large_text()));
    }
    if (!headers_done) {
      // Curl reports a clean end without a status line only for nonsense answers.
      const CURLcode c = code == CURLE_OK ? CURLE_WEIRD_SERVER_REPLY : code;
      long os_errno = 0;
      curl_off_t connected_after = 0;
      curl().easy_getinfo(easy.get(), CURLINFO_OS_ERRNO, &os_errno);
      curl().easy_getinfo(easy.get(), CURLINFO_CONNECT_TIME_T, &connected_after);
      return util::fail_message(
          request_failed_text(no_answer_cause(c, os_errno, connected_after > 0)));
    }
    response.body_complete = code == CURLE_OK;
    // A write error is this side's refusal (the cap, or a body sink that said stop).
    response.body_broke_off = code != CURLE_OK && code != CURLE_WRITE_ERROR;
    return std::move(response);
  }

  void on_header_line(std::string_view line) {
    if (line.starts_with("HTTP/")) {
      // A new status line: an interim (1xx) answer came before, or this is the first.
      response.headers.clear();
      headers_done = false;
      return;
    }
    if (headers_done) return;  // trailers
    if (trim_blanks(line).empty()) {
      long status = 0;
      curl().easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
      if (status >= 100 && status <= 199) return;
      headers_done = true;
      response.status = static_cast<uint16_t>(std::clamp(status, 0L, 65535L));
      cap = response.success() ? request->max_answer_bytes : MAX_ERROR_BODY_BYTES;
      curl_off_t length = -1;
      curl().easy_getinfo(easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      const std::optional<uint64_t> stated =
          length >= 0 ? std::optional<uint64_t>(static_cast<uint64_t>(length)) : std::nullopt;
      sinking = request->body_sink && response.success();
      if (response.success() && stated > cap) {
        // Nothing of a 2xx body too long to read is of use.
        response.body_too_large = true;
        refused = true;
      } else if (sinking) {
        refused = !request->body_sink->begin(stated);
      } else {
        // Room for the whole body at once, so that it never grows by copying: a body of unknown
        // length gets room for the cap, of which only what it writes is ever given memory.
        response.body.reserve(stated ? std::min<size_t>(static_cast<size_t>(*stated), cap) : cap);
      }
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !response.headers.empty()) {
      auto& value = response.headers.back().second;
      value += ' ';
      value += trim_blanks(line);
      return;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    response.headers.emplace_back(std::string(trim_blanks(line.substr(0, colon))),
                                  std::string(trim_blanks(line.substr(colon + 1))));
  }

  static size_t header_cb(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->header_bytes += size * count;
    if (t->header_bytes > MAX_HEADER_BYTES) {
      t->headers_too_large = true;
      return 0;
    }
    try {
      t->on_header_line(std::string_view(data, size * count));
      return t->refused ? 0 : size * count;
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }

  static size_t write_cb(char* data, size_t size, size_t count, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * count;
    if (t->refused) return 0;
    if (t->received + len > t->cap) {
      t->response.body_too_large = true;
      return 0;
    }
    try {
      if (t->sinking) {
        switch (t->request->body_sink->take(std::string_view(data, len))) {
          case SinkAnswer::Took:
            break;
          case SinkAnswer::Pause:
            t->paused = true;
            return CURL_WRITEFUNC_PAUSE;
          case SinkAnswer::Stop:
            return 0;
        }
      } else {
        t->response.body.append(data, len);
      }
      t->received += len;
      return len;
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
};

HttpBatch::HttpBatch(const HttpClient& client) : client_(client) {}

HttpBatch::~HttpBatch() {
  cancel_all();
}

void HttpBatch::cancel_all() {
  transfers_.clear();
}

size_t HttpBatch::pending() const {
  return transfers_.size();
}

void HttpBatch::start(uint64_t tag, const HttpRequest& request) {
  auto t = std::make_unique<Transfer>();
  Transfer& tr = *t;
  tr.tag = tag;
  tr.request = &request;
  tr.sockets = &client_.impl_->sockets;
  transfers_.push_back(std::move(t));

  auto multi_handle = client_.impl_->ensure_multi();
  if (!multi_handle) return tr.fail_with(multi_handle.error().text());
  const auto fail_with_cause = [&tr](CURLcode code) {
    tr.fail_with(request_failed_text(no_answer_cause(code, 0, false)));
  };

  // Parsed strictly: no guessed scheme, no spaces, so a base URL that is not a URL fails here.
  tr.url.reset(curl().url());
  if (!tr.url) return fail_with_cause(CURLE_OUT_OF_MEMORY);
  if (CURLUcode rc = curl().url_set(tr.url.get(), CURLUPART_URL, request.url.c_str(), 0);
      rc != CURLUE_OK) {
    return fail_with_cause(rc == CURLUE_OUT_OF_MEMORY ? CURLE_OUT_OF_MEMORY : CURLE_URL_MALFORMAT);
  }
  tr.easy.reset(curl().easy_init());
  if (!tr.easy) return fail_with_cause(CURLE_OUT_OF_MEMORY);

  // "Expect:" drops curl's 100-continue handshake, which only delays large bodies.
  curl_slist* list = curl().slist_append(nullptr, "Expect:");
  if (list != nullptr && request.method == HttpMethod::Post && !request.content_type.empty()) {
    const std::string header = "Content-Type: " + request.content_type;
    if (curl_slist* more = curl().slist_append(list, header.c_str())) list = more;
  }
  tr.headers.reset(list);

  CURL* e = tr.easy.get();
  CURLcode rc = CURLE_OK;
  const auto set = [&](CURLoption option, auto value) {
    if (rc == CURLE_OK) rc = curl().easy_setopt(e, option, value);
  };
  set(CURLOPT_CURLU, tr.url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_USERAGENT, USER_AGENT.data());
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // The relay speaks HTTP/1.1; HTTP/2 is neither offered in the TLS handshake nor taken.
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_OPENSOCKETFUNCTION, &open_socket);
  set(CURLOPT_OPENSOCKETDATA, &client_.impl_->sockets);
  set(CURLOPT_CLOSESOCKETFUNCTION, &close_socket);
  set(CURLOPT_CLOSESOCKETDATA, &client_.impl_->sockets);
  // The only time-out curl applies; a stall is watched in `wait`, whole transfers are unbounded.
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(client_.impl_->limits.connect.count()));
  set(CURLOPT_HTTPHEADER, tr.headers.get());
  set(CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
  set(CURLOPT_HEADERDATA, &tr);
  set(CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
  set(CURLOPT_WRITEDATA, &tr);
  set(CURLOPT_PRIVATE, &tr);
  if (request.method == HttpMethod::Post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    set(CURLOPT_POSTFIELDS, request.body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  // A streamed answer is a chunk of up to megabytes: read in large pieces, not curl's 16 KiB,
  // so a download costs a few system calls per chunk rather than one per 16 KiB. Curl allocates
  // the buffer for every transfer (see platform::tune_allocator). A paused transfer holds at most
  // one such read.
  if (request.body_sink) set(CURLOPT_BUFFERSIZE, STREAMED_READ_BYTES);
  if (rc != CURLE_OK) return fail_with_cause(rc);
  // A cancelled request does not wait for a name lookup under way to end; the lookup's thread
  // finishes on its own. Older curl lacks the option and waits.
  (void)curl().easy_setopt(e, CURLOPT_QUICK_EXIT, 1L);

  tr.connect_limit_text = limit_text(CONNECT_PREFIX, client_.impl_->limits.connect);
  tr.last_moved = Clock::now();
  CURLM* multi = *multi_handle;
  if (CURLMcode mc = curl().multi_add_handle(multi, e); mc != CURLM_OK) {
    return tr.fail_with(request_failed_text(lower_first(curl().multi_strerror(mc))));
  }
  tr.multi = multi;
}

std::vector<HttpCompletion> HttpBatch::wait(milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  HttpClient::Impl& client = *client_.impl_;
  CURLM* multi = client.multi.get();
  platform::InterruptScope interrupt;

  const auto collect = [&] {
    std::vector<HttpCompletion> out;
    std::erase_if(transfers_, [&](std::unique_ptr<Transfer>& t) {
      if (!t->done) return false;
      out.push_back({t->tag, t->result()});
      return true;
    });
    return out;
  };
  const auto fail_pending = [&](const std::string& text) {
    for (auto& t : transfers_) {
      if (!t->done) t->fail_with(text);
    }
  };

  while (true) {
    if (auto out = collect(); !out.empty() || transfers_.empty()) return out;
    if (client.cancel_requested()) {
      fail_pending(std::string(REQUEST_CANCELLED));
      continue;
    }

    int running = 0;
    if (multi == nullptr) {
      // Only a batch whose every start failed has no multi handle, and those are done.
      fail_pending("failed to initialize HTTP client");
      continue;
    }
    for (auto& t : transfers_) t->resume_if_ready();
    if (CURLMcode mc = curl().multi_perform(multi, &running); mc != CURLM_OK) {
      // The multi handle itself is broken: every transfer of this batch ends with it.
      fail_pending(request_failed_text(lower_first(curl().multi_strerror(mc))));
      continue;
    }
    int queued = 0;
    while (CURLMsg* msg = curl().multi_info_read(multi, &queued)) {
      if (msg->msg != CURLMSG_DONE) continue;
      // The transfer may belong to another batch of this thread; it finds it marked done.
      Transfer* t = nullptr;
      curl().easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      if (t != nullptr) t->finish(msg->data.result);
    }
    const auto now = Clock::now();
    for (auto& t : transfers_) {
      if (!t->done && t->stalled(now, client.limits.stall)) {
        t->fail_with(limit_text(STALL_PREFIX, client.limits.stall));
      }
    }
    if (auto out = collect(); !out.empty()) return out;

    if (now >= deadline) return {};
    curl_waitfd wake{platform::interrupt_wake_fd(), CURL_WAIT_POLLIN, 0};
    curl().multi_poll(multi, &wake, wake.fd >= 0 ? 1 : 0,
                      poll_ms(std::chrono::ceil<milliseconds>(deadline - now)), nullptr);
  }
}

}  // namespace ferrylo::relay
