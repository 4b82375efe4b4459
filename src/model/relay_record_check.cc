#include "model/relay_record_check.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/file_name.h"

namespace ferrylo::model {
namespace {

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Upper case too: a row keeps the relay's digest text as it came.
bool is_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), is_hex_digit);
}

}  // namespace

std::optional<std::string> check_relay_record(RelayItemPayload& record) {
  // Every device saves the item under its name, and shows it on one line.
  if (record.name) {
    record.name = util::fit_file_name(util::replace_control_characters(*record.name));
  }
  if (record.size_bytes && *record.size_bytes < 0) {
    return fmt::format("the relay's record of it gives the size {} bytes, which no content has",
                       *record.size_bytes);
  }
  if (record.sha256 && record.sha256->empty()) record.sha256.reset();
  if (record.sha256 && !is_sha256_hex(*record.sha256)) {
    return "the relay's record of it gives a sha256 that is not 64 hexadecimal digits";
  }
  return std::nullopt;
}

}  // namespace ferrylo::model
