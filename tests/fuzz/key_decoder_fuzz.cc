// libFuzzer target for the dashboard's key decoder: every input is decoded key by key as one
// read, and again through the key reader over a pipe, as a terminal would deliver it. Each
// decode takes at least one byte and at most what is left, and what it gives is a key a
// terminal can send. Any crash, leak, undefined operation, hang or broken invariant is a
// finding.
#include <fcntl.h>
#include <unistd.h>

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

// The reader's own path: read ahead, incomplete sequences, the end of input. With no paste wait
// an open paste ends as text at once, from whatever part of it was read.
void read_all(std::string_view input, std::chrono::milliseconds paste_wait) {
  // A pipe holds 64 KiB, more than the longest input run here.
  if (input.size() > 60000) return;
  int ends[2];
  check(::pipe2(ends, O_CLOEXEC) == 0, "pipe");
  size_t done = 0;
  while (done < input.size()) {
    const ssize_t n = ::write(ends[1], input.data() + done, input.size() - done);
    check(n > 0, "write to the pipe");
    done += static_cast<size_t>(n);
  }
  ::close(ends[1]);
  KeyReader reader(ends[0], paste_wait);
  // Each poll takes a byte at least or waits in an open paste for more, which the closed pipe
  // ends, so the end of input is met within one poll per byte.
  bool ended = false;
  for (size_t polls = 0; polls <= input.size() + 1 && !ended; ++polls) {
    auto k = reader.poll(std::chrono::milliseconds(0));
    ended = !k.has_value();
    if (k && *k) check_key(**k, input);
  }
  check(ended, "the reader meets the end of input");
  ::close(ends[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  decode_all(input);
  read_all(input, PASTE_WAIT);
  read_all(input, std::chrono::milliseconds(0));
  return 0;
}
