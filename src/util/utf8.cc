/*
 * Checks, repairs, walks and trims UTF-8 text and changes letter case, for ASCII alone or through
 * utf8proc for Unicode. valid_sequence_length is the strict test behind is_valid_utf8 and
 * utf8_lossy. next_scalar, which the trimming, prefix and lower-casing functions build on, decodes
 * without that test and watches only for the end of the text, so it expects valid input. Positions
 * are byte offsets, and no state is kept between calls.
 */
#include "util/utf8.h"

#include <utf8proc.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace ferrylo::util {
namespace {

// Length of the valid sequence starting at `pos`, or 0 with `bad` set to the length of the
// maximal invalid subpart to skip.
size_t valid_sequence_length(std::string_view s, size_t pos, size_t& bad) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(pos);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only; later bytes may be anything from 0x80 to 0xBF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so two-byte sequences begin at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // After 0xE0 a second byte below 0xA0 would be overlong, and after 0xED one above 0x9F would
    // encode a surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    // Likewise, 0xF0 needs at least 0x90 to avoid an overlong form, and 0xF4 at most 0x8F to stay
    // within U+10FFFF.
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  for (size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return 0;
    const unsigned char d = b(pos + i);
    const unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (d < l || d > h) return 0;
    // Grows with each byte that fits: E2 82 41 fails at 41 with bad at 2, so two bytes are skipped
    // together and 41 is read afresh.
    bad = i + 1;
  }
  return need + 1;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    // Most stored text is ASCII: eight bytes at a time while no high bit is set.
    while (bytes.size() - pos >= 8) {
      uint64_t word;
      std::memcpy(&word, bytes.data() + pos, sizeof word);
      if ((word & 0x8080808080808080u) != 0) break;
      pos += 8;
    }
    if (pos == bytes.size()) break;
    const size_t n = valid_sequence_length(bytes, pos, bad);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t pos = 0, bad = 0;
  while (pos < bytes.size()) {
    const size_t n = valid_sequence_length(bytes, pos, bad);
    if (n == 0) {
      // U+FFFD, once for each invalid subpart. It can be longer than the bytes it replaces, so the
      // result may outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, n));
      pos += n;
    }
  }
  return out;
}

// pos must be below s.size() on entry. Every path moves it forward, so loops over a text come to
// an end.
char32_t next_scalar(std::string_view s, size_t& pos) {
  const auto b = [&](size_t i) -> char32_t { return static_cast<unsigned char>(s[i]); };
  const char32_t c = b(pos);
  if (c < 0x80) {
    pos += 1;
    return c;
  }
  if (c < 0xE0 && pos + 1 < s.size()) {
    const char32_t r = ((c & 0x1F) << 6) | (b(pos + 1) & 0x3F);
    pos += 2;
    return r;
  }
  if (c < 0xF0 && pos + 2 < s.size()) {
    // For example, E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    const char32_t r = ((c & 0x0F) << 12) | ((b(pos + 1) & 0x3F) << 6) | (b(pos + 2) & 0x3F);
    pos += 3;
    return r;
  }
  if (pos + 3 < s.size()) {
    const char32_t r = ((c & 0x07) << 18) | ((b(pos + 1) & 0x3F) << 12) |
                       ((b(pos + 2) & 0x3F) << 6) | (b(pos + 3) & 0x3F);
    pos += 4;
    return r;
  }
  // A sequence cut off by the end of the text fails the length tests above; the rest is consumed
  // as one U+FFFD.
  pos = s.size();
  return 0xFFFD;
}

// Encodes c without checking it, so it must be a Unicode scalar value.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

size_t scalar_count(std::string_view text) {
  size_t n = 0;
  // Continuation bytes have the form 10xxxxxx; counting the others counts the sequences in valid
  // text.
  for (const char ch : text) n += (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  return n;
}

size_t last_scalar_start(std::string_view text) {
  if (text.empty()) return 0;
  size_t start = text.size() - 1;
  while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
  return start;
}

// limit counts scalars, not bytes, so the cut never falls inside a sequence of valid text.
std::string_view scalar_prefix(std::string_view text, size_t limit) {
  size_t pos = 0, n = 0;
  while (pos < text.size() && n < limit) {
    next_scalar(text, pos);
    ++n;
  }
  return text.substr(0, pos);
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!is_unicode_whitespace(next_scalar(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  while (end > begin) {
    // Walks back over continuation bytes to the start of the last scalar, but not past begin,
    // which the first loop has already settled.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // next_scalar moves the position it is given, and start is still needed as the new end.
    size_t probe = start;
    if (!is_unicode_whitespace(next_scalar(text, probe))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) {
  return trim_unicode_whitespace(text).empty();
}

bool is_bidi_control(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

bool is_terminal_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || is_bidi_control(c);
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

bool is_cased(char32_t c) {
  const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT) {
    return true;
  }
  const auto cp = static_cast<utf8proc_int32_t>(c);
  // Some symbols outside the letter categories still have case mappings, such as the circled
  // capital U+24B6.
  return utf8proc_tolower(cp) != cp || utf8proc_toupper(cp) != cp;
}

bool is_case_ignorable(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK:
      return true;
    default:
      break;
  }
  // Word_Break MidLetter, MidNumLet and Single_Quote.
  switch (c) {
    case U'\'':
    case U'.':
    case U':':
    case 0x00B7:
    case 0x0387:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
      return true;
    default:
      return false;
  }
}

// The Final_Sigma condition of the Unicode special casing rules.
bool is_final_sigma(const std::vector<char32_t>& s, size_t i) {
  // Looks for the nearest character on each side that is not case-ignorable. The sigma is final
  // when the one before is cased and the one after is not, or does not exist; a sigma standing
  // alone is therefore not final.
  size_t j = i;
  bool cased_before = false;
  while (j > 0) {
    --j;
    if (is_case_ignorable(s[j])) continue;
    cased_before = is_cased(s[j]);
    break;
  }
  if (!cased_before) return false;
  for (size_t k = i + 1; k < s.size(); ++k) {
    if (is_case_ignorable(s[k])) continue;
    return !is_cased(s[k]);
  }
  return true;
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Repairs invalid input first, because next_scalar relies on well-formed sequences.
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  // All scalars are decoded up front, as is_final_sigma has to look both ways from a sigma.
  std::vector<char32_t> scalars;
  for (size_t pos = 0; pos < valid.size();) scalars.push_back(next_scalar(valid, pos));
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < scalars.size(); ++i) {
    const char32_t c = scalars[i];
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    } else if (c == 0x0130) {
      // U+0130 becomes two scalars, i and the combining dot U+0307, which a one-to-one mapping
      // cannot give.
      out += "i\xCC\x87";
    } else if (c == 0x03A3) {
      append_utf8(out, is_final_sigma(scalars, i) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool ends_with_ascii_icase(std::string_view text, std::string_view suffix) {
  // The length test comes first, since the subtraction would wrap for a suffix longer than the
  // text.
  return text.size() >= suffix.size() &&
         ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace ferrylo::util
