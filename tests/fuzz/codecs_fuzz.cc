// libFuzzer target for the small readers of outside text: Base64 (chunk bytes, attachments), the
// date readers (every date a peer sends, the relay's Date header), UTF-8 repair and the peer's file
// names. Every input goes to each of them; what one accepts must write back to itself. Any crash,
// leak, undefined operation, hang or broken invariant is a finding; a clean refusal is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "util/base64.h"
#include "util/file_name.h"
#include "util/time.h"
#include "util/utf8.h"

namespace {

using namespace ferrylo::util;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

void fuzz_base64(std::string_view text) {
  if (auto bytes = base64_decode(text)) {
    // Strict: one text per byte string, so what decodes encodes back to the same text.
    check(base64_encode(*bytes) == text, "decoded Base64 encodes back");
  }
  const std::string encoded = base64_encode(text);
  check(encoded.size() == base64_encoded_len(text.size()), "encoded length");
  auto again = base64_decode(encoded);
  check(again.has_value() && *again == text, "encoded bytes decode back");
}

void fuzz_date(std::string_view text) {
  auto t = parse_rfc3339(text);
  if (!t) return;
  check(in_rfc3339_range(*t) && t->nanos < 1'000'000'000u, "a date read is in range");
  for (const std::string& written : {format_rfc3339_z(*t), format_rfc3339_offset(*t)}) {
    auto again = parse_rfc3339(written);
    check(again.has_value() && *again == *t, "a date writes back to itself");
  }
}

// The RFC 3339 text of an HTTP date's fields, a leap second read as the HTTP reader reads it.
std::string rfc3339_of_fields(std::string_view http) {
  constexpr std::string_view MONTHS = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const size_t month = MONTHS.find(http.substr(8, 3)) / 3 + 1;
  std::string second(http.substr(23, 2));
  if (second == "60") second = "59";
  std::string text(http.substr(12, 4));
  text += month < 10 ? "-0" : "-";
  text += std::to_string(month);
  text += "-" + std::string(http.substr(5, 2)) + "T" + std::string(http.substr(17, 6)) + second;
  return text + "Z";
}

void fuzz_http_date(std::string_view text) {
  auto t = parse_http_date(text);
  if (!t) return;
  check(t->nanos == 0 && in_rfc3339_range(*t), "an HTTP date read is a whole second in range");
  // The same instant as the date reader makes of its fields.
  const std::string fields = rfc3339_of_fields(text);
  auto same = parse_rfc3339(fields);
  check(same.has_value() && *same == *t, "an HTTP date is the instant its fields name");
}

void fuzz_text(std::string_view bytes) {
  const std::string repaired = utf8_lossy(bytes);
  check(is_valid_utf8(repaired), "repaired text is UTF-8");
  if (is_valid_utf8(bytes)) {
    check(repaired == bytes, "valid text is kept");
    check(scalar_prefix(bytes, scalar_count(bytes)) == bytes, "scalar counting");
    (void)unicode_lower(bytes);
  }
  const std::string name = sanitize_file_name(repaired);
  for (const char c : name) {
    check(!is_reserved_file_name_char(static_cast<unsigned char>(c)), "no reserved character");
  }
  check(name != "." && name != "..", "no dot name");
  check(name.empty() || (name.front() != '.' && name.back() != '.'), "no dot at an end");
  check(name.size() <= MAX_FILE_NAME_BYTES, "a name fits every system");
  check(is_valid_utf8(name), "a name of text is text");
  for (size_t pos = 0; pos < name.size();) {
    check(!is_terminal_control(next_scalar(name, pos)), "no control character");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  fuzz_base64(input);
  fuzz_date(input);
  fuzz_http_date(input);
  fuzz_text(input);
  return 0;
}
