/*
 * Draws random bytes from getrandom and derives bounded integers and version-4 UUIDs from them. An
 * interrupted call is repeated and any other failure ends the process, so callers have no error to
 * handle.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace ferrylo::util {

void secure_random_bytes(void* out, size_t len) {
  auto* p = static_cast<unsigned char*>(out);
  while (len > 0) {
    const ssize_t n = getrandom(p, len, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    // getrandom may deliver fewer bytes than asked, so the loop goes on with the rest.
    p += n;
    len -= static_cast<size_t>(n);
  }
}

uint32_t secure_random_below(uint32_t bound) {
  // The largest usable multiple of bound: for 10 it is 4294967290, and draws from there up are
  // repeated. bound must not be 0.
  const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
  for (;;) {
    uint32_t v;
    secure_random_bytes(&v, sizeof v);
    if (v < limit) return v % bound;
  }
}

std::string new_uuid_v4() {
  unsigned char b[16];
  secure_random_bytes(b, sizeof b);
  // The high four bits of byte 6 hold the version, 4, and the top two bits of byte 8 the variant,
  // binary 10; the other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += HEX[b[i] >> 4];
    out += HEX[b[i] & 0x0F];
  }
  return out;
}

}  // namespace ferrylo::util
