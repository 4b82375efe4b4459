// libFuzzer target for what a relay sends back: every input is read as each answer record, as
// a pull answer's item list, as an error body (whole and cut short), as a Retry-After value and
// as a first chunk's answer streamed in pieces. A relay item that reads must write and read back to
// itself; the streamed first chunk must give what the whole answer holds, however it is cut into
// pieces. Any crash, leak, undefined operation, hang or broken invariant is a finding; a clean
// refusal is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "model/json_forms.h"
#include "model/relay_record_check.h"
#include "relay/answer_records.h"
#include "relay/failure_text.h"
#include "relay/first_chunk.h"
#include "relay/retry.h"
#include "util/base64.h"
#include "util/file_name.h"
#include "util/json_reader.h"
#include "util/utf8.h"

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

struct ChunkOutcome {
  bool ok = false;
  std::string error;
  uint64_t total_chunks = 0;
  std::string bytes;
  bool operator==(const ChunkOutcome&) const = default;
};

// The answer fed in pieces of `step` bytes (0: whole).
ChunkOutcome stream_first_chunk(std::string_view text, size_t step) {
  ChunkOutcome o;
  relay::FirstChunkStream stream([&](std::string_view bytes) {
    o.bytes += bytes;
    return true;
  });
  const size_t n = step == 0 ? text.size() : step;
  for (size_t at = 0; at < text.size(); at += n) {
    if (!stream.feed(text.substr(at, n))) {
      o.error = "stopped";
      return o;
    }
  }
  auto answer = stream.finish();
  o.ok = answer.has_value();
  if (answer) {
    o.total_chunks = answer->total_chunks;
  } else {
    o.error = answer.error().text();
  }
  return o;
}

void fuzz_first_chunk(std::string_view text) {
  const ChunkOutcome whole = stream_first_chunk(text, 0);
  for (const size_t step : {1, 3, 64}) {
    check(stream_first_chunk(text, step) == whole, "the pieces of a first chunk do not matter");
  }
  // Streamed or parsed whole, a first chunk's answer holds the same.
  std::optional<ChunkOutcome> parsed;
  if (auto node = util::json::parse(text)) {
    if (auto answer = relay::read_blob_chunk_response(*node)) {
      if (auto bytes = util::base64_decode(answer->bytes_b64)) {
        parsed = ChunkOutcome{true, "", answer->total_chunks, std::move(*bytes)};
      }
    }
  }
  check(whole.ok == parsed.has_value(), "a first chunk streams as it parses");
  if (parsed) check(whole == *parsed, "a streamed first chunk holds what it parses to");
}

// The one header the client reads itself: a delay in whole seconds, or none.
void fuzz_retry_after(std::string_view text) {
  const auto delay = relay::retry_after_ms({{"Retry-After", std::string(text)}});
  if (delay) check(*delay % 1000 == 0 || *delay == UINT64_MAX, "whole seconds");
}

void fuzz_error_body(std::string_view text) {
  const std::string message = relay::http_error_message(500, text);
  check(!message.empty(), "an error body gives a text");
  check(message.find_first_of("\r\n") == std::string::npos, "an error body gives one line");
  check(util::is_valid_utf8(message), "an error body gives text");
  check(util::scalar_count(message) <=
            std::string_view("relay answered HTTP 500: ").size() + relay::RELAY_TEXT_CHARS + 3,
        "an error body is cut");
  if (auto error = relay::error_in_cut_body(text)) {
    // What a cut body names is a string it holds whole.
    check(relay::error_in_cut_body(std::string(text) + "x") == error, "more text, same error");
  }
}

// What a pull would store of a record: a name fit for a file, a size and a digest that some
// content could have.
void check_record(model::RelayItemPayload item) {
  const bool refused = model::check_relay_record(item).has_value();
  if (item.name) {
    check(item.name->size() <= util::MAX_FILE_NAME_BYTES, "a stored name fits a file name");
    check(util::is_valid_utf8(*item.name), "a stored name is text");
    for (const char c : *item.name) {
      check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a stored name has no control");
    }
  }
  if (refused) return;
  check(!item.size_bytes || *item.size_bytes >= 0, "a stored size is not negative");
  check(!item.sha256 || item.sha256->size() == 64, "a stored digest is 64 digits");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  fuzz_first_chunk(text);
  fuzz_error_body(text);
  fuzz_retry_after(text);
  auto node = util::json::parse(text);
  if (!node) return 0;
  (void)relay::read_pair_status(*node);
  (void)relay::read_blob_upload_status(*node);
  (void)relay::read_blob_chunk_response(*node);
  if (auto pull = relay::read_relay_pull_response(*node)) {
    for (const auto& item : pull->items) {
      round_trip(item);
      check_record(item);
    }
  }
  if (auto items = model::deserialize_relay_item_list(*node)) {
    for (const auto& item : *items) round_trip(item);
  }
  return 0;
}
