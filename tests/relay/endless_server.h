#pragma once

// A server on 127.0.0.1 whose answers never end, in each way HTTP allows an answer to go on:
// for the client's caps on what it reads. Each connection is served on a thread of its own; an
// answer goes on until the client closes the connection or the server is destroyed.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ferrylo::test_relay {

enum class Endless {
  // A Content-Length far beyond any cap (1 TiB), then bytes without end.
  Length,
  // Chunked framing, 64 KiB chunks without end.
  Chunked,
  // No length and no chunks: the body would end when the connection closes.
  Close,
  // The status line, then header lines of 100 bytes without end.
  Headers,
  // The status line, then one header line that never ends.
  HeaderLine,
};

class EndlessServer {
 public:
  // Every request is answered with `status` (a body's framings only). Throws std::runtime_error
  // when no socket can be bound.
  explicit EndlessServer(Endless framing, int status = 200);
  ~EndlessServer();
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string base_url() const;
  // Requests whose head was read so far.
  int requests() const { return requests_.load(); }

 private:
  void accept_loop();
  void answer(int fd);

  Endless framing_;
  int status_;
  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> requests_{0};
  std::mutex mutex_;
  std::vector<int> open_;  // connections being answered
  std::vector<std::thread> answering_;
  std::thread thread_;
};

}  // namespace ferrylo::test_relay
