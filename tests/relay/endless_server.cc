/*
 * Answers each HTTP request on a loopback port with a head and then one piece repeated until the
 * client goes or the server stops. One thread accepts and starts another per connection, which
 * reads a single request head and sends. The mutex guards the list of open sockets, through which
 * the destructor unblocks those threads before joining them.
 */
#include "relay/endless_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string_view>

namespace ferrylo::test_relay {
namespace {

constexpr size_t PIECE_BYTES = 64u << 10;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a client that hangs up mid-answer would kill the process with SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

EndlessServer::EndlessServer(Endless framing, int status) : framing_(framing), status_(status) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int fds[2];
  // The port is left 0, so the system picks a free one and getsockname reads it back.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error("bind");
  }
  port_ = ntohs(addr.sin_port);
  stop_read_ = fds[0];
  stop_write_ = fds[1];
  thread_ = std::thread([this] { accept_loop(); });
}

EndlessServer::~EndlessServer() {
  stopping_ = true;
  ::close(stop_write_);  // wakes the accepting thread
  // Joined first, so that no connection or thread is added while the lists are walked below.
  thread_.join();
  {
    // Wakes every answer blocked in a read or a send.
    std::lock_guard lock(mutex_);
    for (const int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // The lock is released by now: each answer takes it to finish, and joining under it would
  // deadlock.
  for (std::thread& t : answering_) t.join();
  ::close(stop_read_);
  ::close(listen_fd_);
}

std::string EndlessServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void EndlessServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{stop_read_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Closing the pipe's write end shows up here as a hang-up. An interrupted poll leaves both
    // results 0 and goes round again.
    if (fds[0].revents != 0) return;
    if ((fds[1].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    open_.push_back(fd);
    answering_.emplace_back([this, fd] { answer(fd); });
  }
}

void EndlessServer::answer(int fd) {
  std::string request;
  char buf[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    request.append(buf, static_cast<size_t>(n));
  }
  if (request.find("\r\n\r\n") != std::string::npos) {
    ++requests_;
    const std::string status_line = "HTTP/1.1 " + std::to_string(status_) + " Answer\r\n";
    std::string head = status_line;
    std::string piece;
    switch (framing_) {
      case Endless::Length:
        head += "Content-Type: application/json\r\nContent-Length: 1099511627776\r\n\r\n";
        piece.assign(PIECE_BYTES, ' ');
        break;
      case Endless::Chunked:
        head += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The chunk size is hexadecimal, 0x10000 = 65536, and must match PIECE_BYTES.
        piece = "10000\r\n" + std::string(PIECE_BYTES, ' ') + "\r\n";
        break;
      case Endless::Close:
        head += "Content-Type: application/json\r\nConnection: close\r\n\r\n";
        piece.assign(PIECE_BYTES, ' ');
        break;
      case Endless::Headers:
        // Each line is 98 bytes plus the line break, so a piece holds 655 whole lines, 65500
        // bytes. No blank line follows, so the head never ends.
        for (size_t n = 0; piece.size() + 100 <= PIECE_BYTES; ++n) {
          std::string line = "X-Filler-" + std::to_string(n % 1000) + ": ";
          line.resize(98, 'h');
          piece += line + "\r\n";
        }
        break;
      case Endless::HeaderLine:
        head += "X-Long: ";
        piece.assign(PIECE_BYTES, 'h');
        break;
    }
    bool open = send_all(fd, head);
    while (open && !stopping_) open = send_all(fd, piece);
  }
  std::lock_guard lock(mutex_);
  // Unlisted before the close and under the same lock, or the destructor could shut down a reused
  // descriptor number.
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace ferrylo::test_relay
