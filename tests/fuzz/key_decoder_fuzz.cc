// libFuzzer target for the dashboard's key decoder: every input is decoded key by key as one
// read, and again through the key reader over a pipe, as a terminal would deliver it: all at
// once, and cut in two with a stall between the parts (every wait of the reader over, so that
// cut marks, stalled pastes and the keys that end them are met). Each decode takes at least one
// byte and at most what is left, and what it gives is a key a terminal can send. Any crash,
// leak, undefined operation, hang or broken invariant is a finding.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tui/toolkit/key_decoder.h"

namespace {

using namespace ferrylo::tui;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void check_key(const KeyEvent& k, std::string_view input) {
  if (k.code == KeyCode::Char) {
    check(k.ch <= 0x10FFFF && (k.ch < 0xD800 || k.ch > 0xDFFF), "a character is a scalar");
  }
  if (k.code == KeyCode::F) check(k.function >= 1 && k.function <= 12, "a function key number");
  if (k.code == KeyCode::Paste) {
    check(k.text.size() <= input.size(), "a paste holds no more than the input");
  } else {
    check(k.text.empty(), "only a paste carries text");
  }
}

void decode_all(std::string_view input) {
  std::string_view rest = input;
  while (!rest.empty()) {
    const size_t before = rest.size();
    if (auto k = decode_key(rest)) check_key(*k, input);
    check(rest.size() < before, "each decode takes a byte at least");
  }
}

// Polls `n` times without waiting; false once the input has ended.
bool poll_times(KeyReader& reader, size_t n, std::string_view input) {
  for (size_t i = 0; i < n; ++i) {
    auto k = reader.poll(std::chrono::milliseconds(0));
    if (!k) return false;
    if (*k) check_key(**k, input);
  }
  return true;
}

// The reader's own path: read ahead, incomplete sequences, the end of input. The input is
// written in two parts, `cut` bytes and the rest (all of it at once when `cut` is its size),
// and between them polled over until the first part is read and every wait that `waits` sets
// has passed.
void read_all(std::string_view input, size_t cut, KeyWaits waits) {
  // A pipe holds 64 KiB, more than the longest input run here.
  if (input.size() > 60000) return;
  int ends[2];
  check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
  const auto send = [&](std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(ends[1], bytes.data() + done, bytes.size() - done);
      check(n > 0, "write to the pipe");
      done += static_cast<size_t>(n);
    }
  };
  KeyReader reader(ends[0], waits);
  if (cut < input.size()) {
    send(input.substr(0, cut));
    // Each poll takes a byte at least, or waits for more in a cut mark or an open paste.
    check(poll_times(reader, cut + 2, input), "the input goes on");
  }
  send(input.substr(std::min(cut, input.size())));
  ::close(ends[1]);
  // The closed pipe ends any wait, so the end of input is met within one poll per byte.
  check(!poll_times(reader, input.size() + 2, input), "the reader meets the end of input");
  ::close(ends[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decode_all(input);
  read_all(input, input.size(), KeyWaits{});
  // Where the input is cut in two is the input's own choice: its first byte.
  const size_t cut = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % (input.size() + 1);
  read_all(input, cut,
           KeyWaits{.escape = std::chrono::milliseconds(0),
                    .paste_stall = std::chrono::milliseconds(0)});
  return 0;
}
