/*
 * Converts bytes to padded base64 text and back, both directions sharing one alphabet, from which
 * the reverse table is computed at compile time. Encoding walks three bytes at a time and pads
 * what is left over. Decoding checks the length first, then takes each group of four symbols
 * through a quick path, falling back to a symbol-by-symbol path for the last group and for groups
 * holding a bad symbol.
 */
#include "util/base64.h"

#include <fmt/format.h>

#include <array>

namespace ferrylo::util {
namespace {

constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  // Stopping at 64 leaves out the literal's terminating NUL, so byte 0 stays -1 like other foreign
  // bytes.
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr auto TABLE = make_table();

}  // namespace

size_t base64_encoded_len(size_t n) {
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 symbols, 0 bytes give 0.
  return (n + 2) / 3 * 4;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(base64_encoded_len(bytes.size()));
  // Unsigned, so that bytes from 0x80 up are not sign-extended into the neighbouring bits when
  // shifted.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  const size_t rest = bytes.size() - i;
  if (rest == 1) {
    const uint32_t v = p[i] << 16;
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8);
    out += ALPHABET[v >> 18];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  const auto symbol_error = [&](size_t at) {
    return fail_message(
        fmt::format("Invalid symbol {}, offset {}.", static_cast<unsigned char>(text[at]), at));
  };
  if (text.size() % 4 != 0) {
    // Name a bad symbol first, as it is the likelier cause.
    for (size_t i = 0; i < text.size(); ++i) {
      // '=' is passed over here, so "QQ=" is reported as a wrong length.
      if (TABLE[static_cast<unsigned char>(text[i])] < 0 && text[i] != '=') return symbol_error(i);
    }
    return fail_message("Invalid input length.");
  }
  // Sized once and filled in place: a pulled chunk is decoded here, megabytes at a time.
  std::string out(text.size() / 4 * 3, '\0');
  char* to = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    if (!last) {
      const int a = TABLE[in[i]], b = TABLE[in[i + 1]], c = TABLE[in[i + 2]], d = TABLE[in[i + 3]];
      // One -1 among the four makes the OR negative, so a single test covers them all.
      if ((a | b | c | d) >= 0) {
        const uint32_t bits = (a << 18) | (b << 12) | (c << 6) | d;
        *to++ = static_cast<char>(bits >> 16);
        *to++ = static_cast<char>((bits >> 8) & 0xFF);
        *to++ = static_cast<char>(bits & 0xFF);
        continue;
      }
      // A symbol outside the alphabet ('=' included): the checks below name it.
    }
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=') {
        // Padding only in the last quantum, only in its last two places, and only at its end.
        if (!last || k < 2) return symbol_error(i + k);
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad > 0) return symbol_error(i + k);
      v[k] = TABLE[static_cast<unsigned char>(c)];
      if (v[k] < 0) return symbol_error(i + k);
    }
    const uint32_t bits = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Two symbols carry 12 bits for one byte, so the low four must be zero: "QQ==" gives "A",
    // while "QR==" (R is 17) fails at offset 1.
    if (pad == 2 && (v[1] & 0x0F) != 0) {
      return fail_message(fmt::format("Invalid last symbol {}, offset {}.",
                                      static_cast<unsigned char>(text[i + 1]), i + 1));
    }
    if (pad == 1 && (v[2] & 0x03) != 0) {
      return fail_message(fmt::format("Invalid last symbol {}, offset {}.",
                                      static_cast<unsigned char>(text[i + 2]), i + 2));
    }
    *to++ = static_cast<char>(bits >> 16);
    if (pad < 2) *to++ = static_cast<char>((bits >> 8) & 0xFF);
    if (pad < 1) *to++ = static_cast<char>(bits & 0xFF);
  }
  // Drops the bytes that padding left unwritten: "QQ==" reserves 3 and keeps 1.
  out.resize(static_cast<size_t>(to - out.data()));
  return out;
}

}  // namespace ferrylo::util
