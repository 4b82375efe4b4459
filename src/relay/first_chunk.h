#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "relay/answer_records.h"
#include "util/error.h"

namespace ferrylo::relay {

// The first chunk's JSON answer ({"totalChunks": n, "bytes_b64": "..."}, or the array form)
// read as it streams in, so a chunk of many mebibytes never sits in memory as Base64, as a
// parsed tree and as bytes at once: the `bytes_b64` text is decoded on the fly and handed to
// `out`, and the rest of the answer is kept, that string written as "", for the strict record
// reader at the end (so a repeated key or a malformed escape still fails the answer).
class FirstChunkStream {
 public:
  // Past this, what is kept besides the chunk's bytes makes the answer invalid.
  static constexpr size_t MAX_KEPT_BYTES = 1u << 20;

  // `out` gets the decoded bytes in order; false from it ends the stream.
  explicit FirstChunkStream(std::function<bool(std::string_view)> out);

  // One piece of the body, in order; false when the stream cannot go on (`out` refused, or
  // the kept part grew past its bound).
  bool feed(std::string_view piece);

  // After the whole body: the chunk count (bytes_b64 left empty). "invalid response payload"
  // when the answer is not a chunk answer, else "invalid relay chunk encoding" when its Base64
  // is malformed.
  Result<RelayBlobChunkResponse> finish();

 private:
  bool keep(char c);
  bool feed_char(char c);
  bool feed_special(char c);
  bool take_base64(std::string_view text);
  bool decode_base64(size_t count);

  std::function<bool(std::string_view)> out_;
  std::string kept_;
  bool overflow_ = false;

  // The scanner: depth outside strings, and where a string at depth 1 stands.
  int depth_ = 0;
  bool top_is_array_ = false;
  bool expect_key_ = false;  // in the top object, before a key
  size_t element_ = 0;       // in the top array, the index of the current element
  std::string last_key_;     // raw key token, quotes included, while short

  bool in_string_ = false;
  bool string_is_key_ = false;
  bool special_ = false;  // the bytes_b64 string: decoded, not kept
  bool escape_ = false;
  bool json_bad_ = false;  // a malformed escape or a raw control character in the string
  int unicode_left_ = 0;   // hex digits of a \u escape still to come
  uint32_t unicode_ = 0;

  std::string base64_;  // text not yet decoded
  bool base64_bad_ = false;
  bool key_is_bytes_ = false;  // the last key of the top object was "bytes_b64"
};

}  // namespace ferrylo::relay
