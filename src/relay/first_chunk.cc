/*
 * Splits a streamed JSON answer in two as it arrives: the chunk's Base64 text is decoded in steps
 * and passed to out_, and everything else is copied to kept_. All scanner state lives in members,
 * so a piece may end anywhere, even inside an escape. feed takes the pieces in order and finish
 * comes once after the last; out_ has received bytes by then, so they count only if finish
 * succeeds. For `{"totalChunks":3,"bytes_b64":"QUJD"}` out_ gets "ABC" and kept_ ends as
 * `{"totalChunks":3,"bytes_b64":""}`.
 */
#include "relay/first_chunk.h"

#include "relay/failure_text.h"
#include "util/base64.h"
#include "util/compiler_warnings.h"
#include "util/json_reader.h"

namespace ferrylo::relay {
namespace {

// Base64 text is decoded in steps of about this many characters.
constexpr size_t DECODE_STEP = 64u << 10;
// Longer keys are none of the record's.
constexpr size_t MAX_KEY_TOKEN = 64;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

FirstChunkStream::FirstChunkStream(std::function<bool(std::string_view)> out)
    : out_(std::move(out)) {}

bool FirstChunkStream::feed(std::string_view piece) {
  size_t at = 0;
  while (at < piece.size()) {
    if (in_string_ && special_ && !escape_ && unicode_left_ == 0) {
      // The bulk of the answer: a run of Base64 text up to the next quote or escape.
      size_t end = at;
      while (end < piece.size() && piece[end] != '"' && piece[end] != '\\' &&
             static_cast<unsigned char>(piece[end]) >= 0x20) {
        ++end;
      }
      if (end > at) {
        if (!take_base64(piece.substr(at, end - at))) return false;
        at = end;
        continue;
      }
    }
    if (!feed_char(piece[at++])) return false;
  }
  return true;
}

bool FirstChunkStream::keep(char c) {
  if (kept_.size() >= MAX_KEPT_BYTES) {
    overflow_ = true;
    return false;
  }
  kept_ += c;
  return true;
}

bool FirstChunkStream::feed_char(char c) {
  if (in_string_ && special_) return feed_special(c);
  if (in_string_) {
    if (string_is_key_ && last_key_.size() <= MAX_KEY_TOKEN) last_key_ += c;
    if (escape_) {
      escape_ = false;
    } else if (c == '\\') {
      escape_ = true;
    } else if (c == '"') {
      in_string_ = false;
      if (string_is_key_) {
        // The key as the reader will see it, escapes decoded.
        auto node = util::json::parse(last_key_);
        auto key = node ? util::json::read_string(*node) : Result<std::string>(std::string());
        key_is_bytes_ = key && *key == "bytes_b64";
      }
    }
    return keep(c);
  }
  switch (c) {
    case '"': {
      in_string_ = true;
      escape_ = false;
      string_is_key_ = depth_ == 1 && !top_is_array_ && expect_key_;
      FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
      if (string_is_key_) last_key_ = "\"";
      FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
      const bool value_at_top = depth_ == 1 && !string_is_key_;
      // In `[3,"QUJD"]` the comma has moved element_ to 1, so the second element is the chunk
      // text. Both quotes go to kept_: this one below, the closing one in feed_special.
      special_ = value_at_top && (top_is_array_ ? element_ == 1 : key_is_bytes_);
      break;
    }
    case '{':
    case '[':
      if (depth_ == 0) {
        top_is_array_ = c == '[';
        expect_key_ = c == '{';
      }
      ++depth_;
      break;
    case '}':
    case ']':
      // Nesting is not checked here: kept_ holds the brackets too, and the strict parse in finish
      // rejects a mismatch.
      --depth_;
      break;
    case ':':
      if (depth_ == 1 && !top_is_array_) expect_key_ = false;
      break;
    case ',':
      if (depth_ == 1) {
        if (top_is_array_) {
          ++element_;
        } else {
          expect_key_ = true;
          key_is_bytes_ = false;
        }
      }
      break;
    default:
      break;
  }
  return keep(c);
}

// Inside the bytes_b64 string: JSON escapes undone, the text decoded, "" kept in its place.
bool FirstChunkStream::feed_special(char c) {
  if (unicode_left_ > 0) {
    const int digit = hex_value(c);
    if (digit < 0) {
      json_bad_ = true;
      unicode_left_ = 0;
      return true;
    }
    unicode_ = unicode_ * 16 + static_cast<uint32_t>(digit);
    if (--unicode_left_ == 0) {
      // No Base64 symbol lies beyond ASCII.
      if (unicode_ > 0x7F) return base64_bad_ = true;
      const char c = static_cast<char>(unicode_);
      return take_base64(std::string_view(&c, 1));
    }
    return true;
  }
  if (escape_) {
    escape_ = false;
    switch (c) {
      case 'u':
        unicode_left_ = 4;
        unicode_ = 0;
        return true;
      case '"':
      case '\\':
      case '/':
        return take_base64(std::string_view(&c, 1));
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        base64_bad_ = true;  // white space is no Base64 symbol
        return true;
      default:
        json_bad_ = true;
        return true;
    }
  }
  if (c == '\\') {
    escape_ = true;
    return true;
  }
  if (c == '"') {
    in_string_ = false;
    special_ = false;
    // What is left, padding included, is decoded at once, and the buffer is then emptied so that a
    // repeated key starts afresh.
    if (!base64_bad_ && !decode_base64(base64_.size())) return false;
    base64_.clear();
    return keep(c);
  }
  if (static_cast<unsigned char>(c) < 0x20) {
    json_bad_ = true;
    return true;
  }
  return take_base64(std::string_view(&c, 1));
}

bool FirstChunkStream::take_base64(std::string_view text) {
  if (base64_bad_) return true;
  base64_ += text;
  // The last quantum is held back: only it may carry padding.
  if (base64_.size() >= DECODE_STEP + 4) {
    // Whole groups of four are decoded and 4 to 7 characters stay: a size of 65543 gives 65536 and
    // leaves 7.
    const size_t count = (base64_.size() - 4) / 4 * 4;
    // Padding at the end of a step could pass as valid when decoded alone, though more text
    // follows it.
    if (base64_.find('=') < count) return base64_bad_ = true;
    if (!decode_base64(count)) return false;
    base64_.erase(0, count);
  }
  return true;
}

// Malformed text is noted, not refused: the scan must reach the end, as finish reports a broken
// answer ahead of broken Base64. False comes only from out_.
bool FirstChunkStream::decode_base64(size_t count) {
  auto bytes = util::base64_decode(std::string_view(base64_).substr(0, count));
  if (!bytes) {
    base64_bad_ = true;
    return true;
  }
  return out_(*bytes);
}

Result<RelayBlobChunkResponse> FirstChunkStream::finish() {
  const auto invalid = [] { return util::fail_message(std::string(INVALID_RESPONSE_PAYLOAD)); };
  // The decoded string reaches kept_ as "", so faults inside it are known only from these flags
  // and not to the parse below.
  if (overflow_ || json_bad_ || in_string_) return invalid();
  auto node = util::json::parse(kept_);
  if (!node) return invalid();
  auto answer = read_blob_chunk_response(*node);
  if (!answer) return invalid();
  if (base64_bad_) return util::fail_message("invalid relay chunk encoding");
  // Bytes the scanner did not take apart (a key it could not tell) are decoded here.
  if (!answer->bytes_b64.empty()) {
    auto bytes = util::base64_decode(answer->bytes_b64);
    if (!bytes) return util::fail_message("invalid relay chunk encoding");
    // Leaves the record as the streamed path does, with the bytes delivered through out_ alone.
    answer->bytes_b64.clear();
    if (!out_(*bytes)) return util::fail_message("invalid relay chunk encoding");
  }
  return std::move(*answer);
}

}  // namespace ferrylo::relay
