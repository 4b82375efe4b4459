/*
 * Runs a one-thread poll loop that takes connections on a loopback port and, by mode, holds them,
 * answers part of the way or drips an answer out byte by byte. The constructor opens the listener,
 * learns its port and makes a stop pipe before it starts the thread. Each round of serve waits on
 * the pipe, the listener and the connections still owed an answer, then reads, answers and sends a
 * byte where one is due. The destructor closes the pipe's write end and joins the thread before it
 * closes the descriptors the loop polls.
 */
#include "relay/slow_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace ferrylo::test_relay {
namespace {

// However a test goes, the server thread ends after this long.
constexpr auto LIFETIME = std::chrono::minutes(5);

// Leaves -1 behind, so a second call on the same descriptor does nothing; filler_fd_ relies on
// this, being -1 in every mode but NoConnect.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

constexpr std::string_view STALLED_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 1000\r\n\r\n"
    "0123456789";
constexpr std::string_view TRICKLE_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: 20\r\n\r\n";
constexpr std::string_view TRICKLE_BODY = "abcdefghijklmnopqrst";
// Twenty bytes, then the rest of the answer at once.
constexpr std::string_view TRICKLED_HEADER = "X-Slow: 0123456789\r\n";
constexpr std::string_view AFTER_TRICKLED_HEADER = "\r\nabcdefghijklmnopqrst";
constexpr std::string_view NOT_HTTP = "SSH-2.0-OpenSSH_9.2p1 Debian-2\r\n";
constexpr auto TRICKLE_GAP = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

// Has no destructor, so the vector can move entries as it grows without closing a descriptor;
// serve does the closing.
struct Connection {
  int fd = -1;
  std::string request;
  bool answered = false;
  size_t trickled = 0;
  Clock::time_point next_byte{};
};

// With MSG_NOSIGNAL, a client that has hung up causes an ignored error and not a SIGPIPE, which by
// default ends the whole process.
void send_text(int fd, std::string_view text) {
  [[maybe_unused]] const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

}  // namespace

SlowServer::SlowServer(SlowMode mode) : mode_(mode) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // A backlog of 0 holds one pending connection; the filler takes it, so the kernel drops every
  // later handshake and clients keep retrying their connect.
  const int backlog = mode == SlowMode::NoConnect ? 0 : 16;
  // The port in addr is still 0, so the kernel picks a free one; getsockname writes it back for
  // port_ and for the filler's connect.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, backlog) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    // The destructor does not run when the constructor throws, so each failure path closes what is
    // open so far.
    close_fd(listen_fd_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(addr.sin_port);
  if (mode == SlowMode::NoConnect) {
    filler_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_fd_ < 0 || ::connect(filler_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      close_fd(filler_fd_);
      close_fd(listen_fd_);
      throw std::runtime_error("connect");
    }
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    close_fd(filler_fd_);
    close_fd(listen_fd_);
    throw std::runtime_error("pipe");
  }
  stop_read_ = fds[0];
  stop_write_ = fds[1];
  // Started last, because serve reads the fields set above without a lock.
  thread_ = std::thread([this] { serve(); });
}

SlowServer::~SlowServer() {
  close_fd(stop_write_);  // wakes the thread
  if (thread_.joinable()) thread_.join();
  close_fd(stop_read_);
  close_fd(filler_fd_);
  close_fd(listen_fd_);
}

std::string SlowServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void SlowServer::serve() {
  std::vector<Connection> connections;
  const auto end = Clock::now() + LIFETIME;
  while (Clock::now() < end) {
    std::vector<pollfd> fds{{stop_read_, POLLIN, 0}};
    // The filler's connection is never accepted, so a polled listener would stay readable and end
    // every wait at once.
    if (mode_ != SlowMode::NoConnect) fds.push_back({listen_fd_, POLLIN, 0});
    const bool trickles = mode_ == SlowMode::Trickle || mode_ == SlowMode::TrickleHeader;
    const bool answers =
        mode_ == SlowMode::HeadersThenStall || trickles || mode_ == SlowMode::NotHttp;
    for (const Connection& c : connections) {
      if (answers && !c.answered) fds.push_back({c.fd, POLLIN, 0});
    }
    const int wait_ms = trickles ? 20 : 200;
    if (::poll(fds.data(), fds.size(), wait_ms) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) break;
    if (fds.size() > 1 && (fds[1].revents & POLLIN)) {
      const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) {
        connections.emplace_back().fd = fd;
        ++accepted_;
      }
    }
    const auto now = Clock::now();
    for (Connection& c : connections) {
      // Entries 0 and 1 are the pipe and the listener. A connection accepted in this round has no
      // entry yet and is first read in the next one.
      const bool readable = std::any_of(fds.begin() + 2, fds.end(), [&](const pollfd& p) {
        return p.fd == c.fd && p.revents != 0;
      });
      if (readable) {
        char buf[4096];
        const ssize_t n = ::read(c.fd, buf, sizeof buf);
        if (n > 0) c.request.append(buf, static_cast<size_t>(n));
        // Searches all the text so far, since the blank line may be split between two reads. A
        // closed or failed connection also counts as answered, which keeps it out of later polls.
        if (n <= 0 || c.request.find("\r\n\r\n") != std::string::npos) {
          // Answered once; the rest of a request body is never read.
          c.answered = true;
          c.next_byte = now + TRICKLE_GAP;
          if (n > 0) {
            switch (mode_) {
              case SlowMode::Trickle:
                send_text(c.fd, TRICKLE_HEAD);
                break;
              case SlowMode::TrickleHeader:
                // Without its blank line: the header line comes next, byte by byte.
                send_text(c.fd, TRICKLE_HEAD.substr(0, TRICKLE_HEAD.size() - 2));
                break;
              case SlowMode::NotHttp:
                send_text(c.fd, NOT_HTTP);
                close_fd(c.fd);
                break;
              default:
                send_text(c.fd, STALLED_HEAD);
            }
          }
        }
      }
      const std::string_view trickled =
          mode_ == SlowMode::TrickleHeader ? TRICKLED_HEADER : TRICKLE_BODY;
      // At most one byte goes out per round, and the next is due 100 ms later, so 20 bytes take at
      // least 2 seconds.
      if (trickles && c.fd >= 0 && c.answered && c.trickled < trickled.size() &&
          now >= c.next_byte) {
        send_text(c.fd, trickled.substr(c.trickled++, 1));
        c.next_byte = now + TRICKLE_GAP;
        if (mode_ == SlowMode::TrickleHeader && c.trickled == trickled.size()) {
          send_text(c.fd, AFTER_TRICKLED_HEADER);
        }
      }
    }
  }
  for (Connection& c : connections) close_fd(c.fd);
}

}  // namespace ferrylo::test_relay
