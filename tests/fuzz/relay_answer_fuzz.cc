// libFuzzer target for what a relay sends back: every input is read as each answer record and
// as a pull answer's item list. A relay item that reads must write and read back to itself.
// Any crash, leak, undefined operation, hang or broken invariant is a finding; a clean refusal
// is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/json_forms.h"
#include "relay/answer_records.h"
#include "util/json_reader.h"

namespace {

using namespace ferrylo;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// NaN is written as null, so it cannot come back; every other value must.
bool comparable(const model::RelayItemPayload& item) {
  return !(item.halvex_metadata && item.halvex_metadata->entropy &&
           *item.halvex_metadata->entropy != *item.halvex_metadata->entropy);
}

void round_trip(const model::RelayItemPayload& item) {
  std::string text;
  util::JsonWriter writer(text);
  model::write_relay_item_json(writer, item);
  auto node = util::json::parse(text);
  check(node.has_value(), "a written relay item parses");
  auto again = model::read_relay_item(*node);
  check(again.has_value(), "a written relay item reads");
  if (comparable(item)) check(*again == item, "a relay item reads back to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = util::json::parse(text);
  if (!node) return 0;
  (void)relay::read_pair_status(*node);
  (void)relay::read_blob_upload_status(*node);
  (void)relay::read_blob_chunk_response(*node);
  if (auto pull = relay::read_relay_pull_response(*node)) {
    for (const auto& item : pull->items) round_trip(item);
  }
  if (auto items = model::deserialize_relay_item_list(*node)) {
    for (const auto& item : *items) round_trip(item);
  }
  return 0;
}
