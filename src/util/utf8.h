#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ferrylo::util {

bool is_valid_utf8(std::string_view bytes);

// Invalid sequences become U+FFFD, one per maximal invalid subpart (as most decoders do).
std::string utf8_lossy(std::string_view bytes);

// Decodes the scalar value at `pos` of valid UTF-8 and advances `pos`.
char32_t next_scalar(std::string_view text, size_t& pos);
void append_utf8(std::string& out, char32_t scalar);

// Number of Unicode scalar values of valid UTF-8.
size_t scalar_count(std::string_view text);
// Where the last scalar value of valid UTF-8 starts; 0 for the empty text.
size_t last_scalar_start(std::string_view text);
// The first `limit` scalar values of valid UTF-8.
std::string_view scalar_prefix(std::string_view text, size_t limit);

// The Unicode White_Space property.
bool is_unicode_whitespace(char32_t c);
std::string_view trim_unicode_whitespace(std::string_view text);
bool is_blank(std::string_view text);

// The bidirectional formatting characters (U+061C, U+200E, U+200F, U+202A to U+202E, U+2066 to
// U+2069): invisible, they reorder how the text around them reads.
bool is_bidi_control(char32_t c);
// A scalar value that steers a terminal instead of showing as itself: C0, DEL, C1 and the
// bidirectional controls. Text from elsewhere shows each as a replacement character.
bool is_terminal_control(char32_t c);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Full Unicode lower-case mapping (U+0130 becomes "i\u0307"; a word-final capital sigma becomes
// the final small sigma). Invalid UTF-8 is read as with utf8_lossy.
std::string unicode_lower(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);
bool ends_with_ascii_icase(std::string_view text, std::string_view suffix);

}  // namespace ferrylo::util
