#pragma once

// Servers on 127.0.0.1 that get stuck, or nearly, on purpose: for the client's time limits and
// for interrupting requests. Each serves on a background thread and stops by itself.

#include <atomic>
#include <string>
#include <thread>

namespace ferrylo::test_relay {

enum class SlowMode {
  // Connections are never accepted and the listen queue is kept full: a connect never ends.
  NoConnect,
  // Connections are accepted and held; nothing is read or written, so a large body stops
  // moving once the socket buffers are full.
  NoAnswer,
  // Each request is read, then a 200 status line and headers announcing a 1000-byte body are
  // sent, then 10 bytes of it, then nothing more.
  HeadersThenStall,
  // As HeadersThenStall, but the answer is whole: its 20-byte body comes one byte every 100 ms.
  Trickle,
  // As Trickle, but what comes one byte every 100 ms is a long header line, before the body.
  TrickleHeader,
  // Each request is answered with a line that is not HTTP (another service's greeting), then
  // the connection is closed.
  NotHttp,
};

class SlowServer {
 public:
  // Throws std::runtime_error when no socket can be bound.
  explicit SlowServer(SlowMode mode);
  ~SlowServer();
  SlowServer(const SlowServer&) = delete;
  SlowServer& operator=(const SlowServer&) = delete;

  std::string base_url() const;
  int port() const { return port_; }
  // Connections accepted so far (none in NoConnect).
  int accepted() const { return accepted_.load(); }

 private:
  void serve();

  SlowMode mode_;
  int listen_fd_ = -1;
  int filler_fd_ = -1;  // NoConnect: the connection that fills the queue
  int stop_read_ = -1;
  int stop_write_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace ferrylo::test_relay
