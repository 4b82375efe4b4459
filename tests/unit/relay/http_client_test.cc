#include "relay/http_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/signals.h"
#include "relay/endless_server.h"
#include "relay/failure_text.h"
#include "relay/json_request.h"
#include "relay/loopback_relay.h"
#include "relay/slow_server.h"
#include "relay_test_support.h"

namespace ferrylo::relay {
namespace {

using namespace std::chrono_literals;
using test_relay::Endless;
using test_relay::EndlessServer;
using test_relay::FaultRule;
using test_relay::LoopbackRelay;
using test_relay::SlowMode;
using test_relay::SlowServer;
using namespace relay::testing;
using Clock = std::chrono::steady_clock;

HttpClient limited_client(HttpLimits limits) {
  test_client();  // proxies off
  auto client = HttpClient::create(limits);
  if (!client) ADD_FAILURE() << client.error().text();
  return std::move(*client);
}

// A body larger than the socket buffers of a loopback connection, so sending it gets stuck.
std::string big_body() {
  return std::string(64u << 20, 'b');
}

TEST(HttpClient, SendsItsIdentityAndReadsTheAnswer) {
  LoopbackRelay relay;
  relay.add_fault(FaultRule::respond("POST", "/echo", 201, "made",
                                     {{"X-Extra", "  spaced value  "}, {"Retry-After", "7"}}));
  const HttpClient client = test_client();
  auto answer = client.send(post_request(relay.base_url() + "/echo", "application/octet-stream",
                                         std::string("\0\x01raw", 5)));
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_EQ(answer->status, 201);
  EXPECT_TRUE(answer->success());
  EXPECT_TRUE(answer->body_complete);
  EXPECT_EQ(answer->body, "made");
  EXPECT_EQ(answer->header("x-extra"), "spaced value");
  EXPECT_EQ(answer->header("RETRY-AFTER"), "7");

  const auto sent = relay.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, std::string("\0\x01raw", 5));
  EXPECT_EQ(sent[0].header("User-Agent"), "ferrylo-cli/1.0.0");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(sent[0].header("Expect"), std::nullopt);
}

TEST(HttpClient, CapsWhatItReads) {
  LoopbackRelay relay;
  const HttpClient client = test_client();

  relay.add_fault(FaultRule::respond("GET", "/big", 200, std::string(100, 'x')));
  HttpRequest capped = get_request(relay.base_url() + "/big");
  capped.max_answer_bytes = 99;
  auto over = client.send(capped);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_FALSE(over->body_complete);

  relay.add_fault(FaultRule::respond("GET", "/big", 200, std::string(100, 'x')));
  capped.max_answer_bytes = 100;
  auto exact = client.send(capped);
  ASSERT_TRUE(exact);
  EXPECT_TRUE(exact->body_complete);
  EXPECT_EQ(exact->body.size(), 100u);

  // An error body only feeds an error text, so a small cap holds whatever the request allows.
  relay.add_fault(
      FaultRule::respond("GET", "/big", 500, std::string(MAX_ERROR_BODY_BYTES + 1, 'e')));
  auto error = client.send(get_request(relay.base_url() + "/big"));
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->body_complete);
  EXPECT_EQ(failure_body_text(*error), "");
}

// However an answer says where its body ends, one without end stops at the request's cap and
// never costs more: its buffer is never grown past the cap by doubling.
TEST(HttpClient, AnEndlessAnswerStopsAtItsCapInEveryFraming) {
  const HttpClient client = test_client();
  constexpr size_t CAP = 4u << 20;
  for (const Endless framing : {Endless::Length, Endless::Chunked, Endless::Close}) {
    for (const int status : {200, 500}) {
      SCOPED_TRACE(::testing::Message()
                   << "framing " << static_cast<int>(framing) << ", HTTP " << status);
      EndlessServer server(framing, status);
      HttpRequest request = get_request(server.base_url() + "/v1/relay/pull");
      request.max_answer_bytes = CAP;
      auto answer = client.send(request);
      ASSERT_TRUE(answer) << answer.error().text();
      EXPECT_EQ(answer->status, status);
      EXPECT_FALSE(answer->body_complete);
      EXPECT_TRUE(answer->body_too_large);
      EXPECT_FALSE(answer->body_broke_off);
      const size_t cap = status == 200 ? CAP : MAX_ERROR_BODY_BYTES;
      EXPECT_LE(answer->body.capacity(), cap);
      if (framing == Endless::Length && status == 200) {
        EXPECT_EQ(answer->body.size(), 0u) << "a stated length past the cap is refused at once";
      }
      auto read = send_json_request(client, request);
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text(),
                status == 200 ? "invalid response payload" : "relay answered HTTP 500");
    }
  }
}

// Headers without end are the relay's fault, said as such: not memory, not a broken connection.
TEST(HttpClient, AnswerHeadersWithoutEndAreRefused) {
  const HttpClient client = test_client();
  for (const Endless framing : {Endless::Headers, Endless::HeaderLine}) {
    EndlessServer server(framing);
    auto answer = send_json_request(client, get_request(server.base_url() + "/v1/pair/status"));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text(),
              "request failed: the relay's answer has more than 64 KiB of headers");
    EXPECT_TRUE(is_request_failure(answer.error()));
  }
}

TEST(HttpClient, AcceptsOnlyHttpAndHttpsUrls) {
  const HttpClient client = test_client();
  for (const std::string& url :
       {std::string("ftp://127.0.0.1:9/x"), std::string("file:///etc/hostname"),
        std::string("gopher://127.0.0.1:9/"), std::string("127.0.0.1:9/x"), std::string(""),
        std::string("http://[::1")}) {
    auto answer = client.send(get_request(url));
    ASSERT_FALSE(answer) << url;
    EXPECT_EQ(answer.error().text().find(url.empty() ? "\x01" : url), std::string::npos)
        << "the URL stays out of the text: " << answer.error().text();
  }
}

// What a client sends first to a plain listener on 127.0.0.1 (for an https URL, its TLS
// ClientHello); the connection is then closed, so the request fails.
std::string first_bytes_sent(const HttpClient& client, const std::string& scheme) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no listener";
    return {};
  }
  std::string got;
  std::thread server([&] {
    pollfd ready{listener, POLLIN, 0};
    if (::poll(&ready, 1, 5000) != 1) return;
    const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ready.fd = conn;
    char buf[4096];
    ssize_t n = 0;
    if (conn >= 0 && ::poll(&ready, 1, 5000) == 1 && (n = ::read(conn, buf, sizeof buf)) > 0) {
      got.assign(buf, static_cast<size_t>(n));
    }
    if (conn >= 0) ::close(conn);
  });
  const auto port = std::to_string(ntohs(addr.sin_port));
  EXPECT_FALSE(client.send(get_request(scheme + "://127.0.0.1:" + port + "/")));
  server.join();
  ::close(listener);
  return got;
}

TEST(HttpClient, OffersOnlyHttp11) {
  const std::string hello = first_bytes_sent(test_client(), "https");
  // ALPN lists each protocol behind its length: h2 would be "\x02h2".
  EXPECT_NE(hello.find("\x08http/1.1"), std::string::npos) << "ALPN offered";
  EXPECT_EQ(hello.find("\x02h2"), std::string::npos) << "HTTP/2 offered";
  EXPECT_TRUE(first_bytes_sent(test_client(), "http").starts_with("GET / HTTP/1.1\r\n"));
}

// A program this one starts must not inherit a relay connection kept for the next request.
TEST(HttpClient, ItsConnectionsAreClosedOnExec) {
  test_relay::RelayOptions options;
  options.keep_alive = true;
  LoopbackRelay relay(options);
  const HttpClient client = test_client();
  ASSERT_TRUE(client.send(get_request(relay.base_url() + "/v1/pair/status")));
  int connections = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || ntohs(peer.sin_port) != relay.port()) {
      continue;
    }
    ++connections;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "descriptor " << fd;
  }
  EXPECT_EQ(connections, 1) << "the connection is kept alive";
}

TEST(HttpClientLimits, AConnectionThatStopsMovingFails) {
  const HttpClient client = limited_client({.connect = 400ms, .stall = 400ms});
  struct Case {
    const char* name;
    SlowMode mode;
    bool big_post;
    const char* text;
  } cases[] = {
      {"at connect", SlowMode::NoConnect, false, "could not connect within 400 ms"},
      {"waiting for the answer", SlowMode::NoAnswer, false,
       "the connection stalled: no data moved for 400 ms"},
      {"while sending", SlowMode::NoAnswer, true,
       "the connection stalled: no data moved for 400 ms"},
      {"reading the body", SlowMode::HeadersThenStall, false,
       "the connection stalled: no data moved for 400 ms"},
  };
  const std::string body = big_body();
  for (const Case& c : cases) {
    SlowServer server(c.mode);
    const std::string url = server.base_url() + "/v1/relay/blob/push-binary?token=HX-SECRET";
    const auto started = Clock::now();
    auto answer = client.send(c.big_post ? post_request(url, "application/octet-stream", body)
                                         : get_request(url));
    const auto took = Clock::now() - started;
    ASSERT_FALSE(answer) << c.name;
    EXPECT_EQ(answer.error().text(), c.text) << c.name;
    EXPECT_TRUE(is_time_limit(answer.error())) << c.name;
    EXPECT_FALSE(is_cancelled(answer.error())) << c.name;
    // Far beyond the limit, far short of a request that no limit ends.
    EXPECT_LT(took, 30s) << c.name;
  }
}

TEST(HttpClientLimits, ASlowTransferThatKeepsMovingIsNeverCut) {
  // 20 bytes 100 ms apart take two seconds, far beyond the stall limit between any two of them,
  // whether they are a body's or those of one header line.
  const HttpClient client = limited_client({.connect = 10s, .stall = 1s});
  for (const SlowMode mode : {SlowMode::Trickle, SlowMode::TrickleHeader}) {
    SlowServer server(mode);
    auto answer = client.send(get_request(server.base_url() + "/slow"));
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->body, "abcdefghijklmnopqrst");
    EXPECT_TRUE(answer->body_complete);
  }
}

// A transfer whose sink pauses it moves nothing meanwhile, and is not stalled for that.
TEST(HttpClientLimits, APausedBodyIsNeitherLostNorStalled) {
  LoopbackRelay relay;
  const std::string body = std::string(3u << 20, 'p') + "end";
  relay.add_fault(FaultRule::respond("GET", "/paused", 200, body));
  const HttpClient client = limited_client({.connect = 10s, .stall = 300ms});
  const auto resume_at = Clock::now() + 1s;
  std::string taken;
  int begun = 0;
  HttpRequest request = get_request(relay.base_url() + "/paused");
  request.body_sink = BodySink{.begin =
                                   [&](std::optional<uint64_t> length) {
                                     ++begun;
                                     EXPECT_EQ(length, body.size());
                                     return true;
                                   },
                               .take =
                                   [&](std::string_view piece) {
                                     if (Clock::now() < resume_at) return SinkAnswer::Pause;
                                     taken += piece;
                                     return SinkAnswer::Took;
                                   },
                               .ready = [&] { return Clock::now() >= resume_at; }};
  auto answer = client.send(request);
  ASSERT_TRUE(answer) << answer.error().text();
  EXPECT_TRUE(answer->body_complete);
  EXPECT_TRUE(answer->body.empty());
  EXPECT_EQ(begun, 1);
  EXPECT_EQ(taken, body);
}

// A request that got no answer says why in plain words, and so does every relay request that
// passes its failure on; the URL, which carries the pair token, stays out.
TEST(HttpClientLimits, RelayRequestsSayWhyNoAnswerCame) {
  // No case waits for the connect limit; a short one would only make a TLS handshake under a
  // loaded sanitizer build (the certificate store is read first) a false failure.
  const HttpClient client = limited_client({.connect = 10s, .stall = 300ms});
  SlowServer silent(SlowMode::NoAnswer);
  SlowServer not_http(SlowMode::NotHttp);
  LoopbackRelay relay;
  relay.add_fault(FaultRule::drop("GET", "/dropped"));
  const std::string plain = relay.base_url();
  struct Case {
    std::string url;
    std::string text;
  } cases[] = {
      {closed_port_url() + "/x?token=HX-SECRET",
       "request failed: could not connect to the relay (connection refused)"},
      {"https" + plain.substr(plain.find(':')) + "/x?token=HX-SECRET",
       "request failed: could not connect to the relay (TLS: the secure connection could not be "
       "set up)"},
      {plain + "/dropped?token=HX-SECRET",
       "request failed: the relay closed the connection without answering"},
      {"relay.example/x?token=HX-SECRET",
       "request failed: the relay address is not a valid http or https URL"},
      {not_http.base_url() + "/x?token=HX-SECRET",
       "request failed: the relay's answer is not HTTP: is this the right address and port?"},
      {"ftp://127.0.0.1:9/x?token=HX-SECRET",
       "request failed: the relay address is not a valid http or https URL"},
      {silent.base_url() + "/x?token=HX-SECRET",
       "the connection stalled: no data moved for 300 ms"},
  };
  for (const auto& c : cases) {
    auto answer = send_json_request(client, get_request(c.url));
    ASSERT_FALSE(answer) << c.url;
    EXPECT_EQ(answer.error().text(), c.text) << c.url;
    EXPECT_EQ(is_request_failure(answer.error()), c.text.starts_with("request failed")) << c.url;
  }
  client.set_wait_hook([] { return true; });
  EXPECT_EQ(send_json_request(client, get_request(silent.base_url() + "/x")).error().text(),
            REQUEST_CANCELLED);
}

TEST(HttpClientCancel, TheWaitHookIsConsultedOftenAndCancelsForGood) {
  const HttpClient client = test_client();
  SlowServer server(SlowMode::NoAnswer);
  std::vector<Clock::time_point> calls;
  client.set_wait_hook([&] {
    calls.push_back(Clock::now());
    return calls.size() == 8;
  });
  auto answer = client.send(get_request(server.base_url() + "/x"));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().text(), REQUEST_CANCELLED);
  EXPECT_TRUE(is_cancelled(answer.error()));
  ASSERT_EQ(calls.size(), 8u);
  for (size_t i = 1; i < calls.size(); ++i) {
    // The bound of the contract, with the room a loaded machine needs.
    EXPECT_LT(calls[i] - calls[i - 1], 10 * WAIT_HOOK_INTERVAL) << i;
  }

  // Cancelled stays cancelled, without asking again: a caller that drops a failed request
  // still stops at the next one.
  const auto started = Clock::now();
  EXPECT_EQ(client.send(get_request(server.base_url() + "/y")).error().text(), REQUEST_CANCELLED);
  EXPECT_EQ(client.pause(30s).error().text(), REQUEST_CANCELLED);
  EXPECT_LT(Clock::now() - started, 10s);
  EXPECT_EQ(calls.size(), 8u);
  EXPECT_EQ(server.accepted(), 1) << "the later request never reached the server";

  // A new hook starts afresh.
  int asked = 0;
  client.set_wait_hook([&] { return ++asked > 3; });
  EXPECT_EQ(client.pause(2s).error().text(), REQUEST_CANCELLED);
  EXPECT_EQ(asked, 4);
  client.set_wait_hook(nullptr);
  EXPECT_TRUE(client.pause(20ms));
}

TEST(HttpClientCancel, CtrlCWakesAWaitingRequestAtOnce) {
  const HttpClient client = test_client();
  SlowServer server(SlowMode::NoAnswer);
  // Held around the whole test, so the signal below never meets the default action.
  platform::InterruptScope scope;
  ASSERT_TRUE(scope.catching());
  Clock::time_point sent{};
  // Connected, the request waits for its answer.
  std::thread ctrl_c([&] {
    while (server.accepted() == 0) std::this_thread::sleep_for(10ms);
    sent = Clock::now();
    ::kill(::getpid(), SIGINT);
  });
  auto answer = client.send(get_request(server.base_url() + "/x"));
  const auto woke = Clock::now();
  ctrl_c.join();
  ASSERT_FALSE(answer);
  EXPECT_TRUE(is_cancelled(answer.error()));
  // Far sooner than the request would end by itself.
  EXPECT_LT(woke - sent, 5s);
  EXPECT_TRUE(platform::interrupt_requested());
  EXPECT_TRUE(is_cancelled(client.pause(5s).error())) << "stays requested";
  platform::clear_interrupt();
  EXPECT_TRUE(client.pause(20ms));
}

TEST(HttpBatch, ReturnsNothingWhenNothingIsPending) {
  const HttpClient client = test_client();
  HttpBatch batch(client);
  EXPECT_EQ(batch.pending(), 0u);
  EXPECT_TRUE(batch.wait(std::chrono::milliseconds(10)).empty());
}

}  // namespace
}  // namespace ferrylo::relay
