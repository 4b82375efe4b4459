/*
 * Feeds JSON answers to a FirstChunkStream and checks the decoded bytes, the chunk count and the
 * error text. The stream passes bytes to a callback while pieces arrive, and finish() then gives
 * the count or reports what was wrong with the answer. Each body is fed whole and in pieces of
 * several sizes, since where the network splits an answer must not change the result.
 */
#include "relay/first_chunk.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace ferrylo::relay {
namespace {

// `bytes` can be filled even when `error` is set, as decoded bytes are handed over before the end
// of the answer has been checked.
struct Outcome {
  std::string bytes;
  std::string error;  // empty on success
  uint64_t total_chunks = 0;
};

// The answer fed in pieces of `step` bytes (0: whole).
Outcome read(std::string_view body, size_t step = 0) {
  Outcome o;
  // The callback writes into `o`, so `o` is declared first and outlives the stream. Returning true
  // lets the stream go on.
  FirstChunkStream stream([&](std::string_view bytes) {
    o.bytes += bytes;
    return true;
  });
  const size_t n = step == 0 ? body.size() : step;
  for (size_t at = 0; at < body.size(); at += n) {
    // A refused piece ends the reading at once, and finish() is not called after it.
    if (!stream.feed(body.substr(at, n))) {
      o.error = "stopped";
      return o;
    }
  }
  auto answer = stream.finish();
  if (!answer) {
    o.error = answer.error().text();
  } else {
    o.total_chunks = answer->total_chunks;
  }
  return o;
}

TEST(FirstChunkStream, DecodesTheBytesAsTheyArriveAndReadsTheRestStrictly) {
  std::string big(200'000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 13);
  const std::string b64 = util::base64_encode(big);
  std::string slashed;  // '/' written as the JSON escape "\/", as some writers do
  for (const char c : b64) slashed += c == '/' ? std::string("\\/") : std::string(1, c);

  // The answer may be an object or an array of count and text; "AAEC" stands for the bytes 0, 1
  // and 2. Text that breaks the base64 rules has an error of its own, while faults in the JSON, a
  // bad escape included, give the payload error.
  struct Case {
    const char* name;
    std::string body;
    std::string bytes;
    std::string error;
    uint64_t total = 0;
  } cases[] = {
      {"object", R"({"totalChunks":3,"bytes_b64":")" + b64 + R"("})", big, "", 3},
      {"keys reversed, others skipped",
       R"( { "bytes_b64" : ")" + b64 + R"(", "x":{"bytes_b64":"no"}, "totalChunks" : 2 } )", big,
       "", 2},
      {"escaped slashes and key", R"({"totalChunks":1,"\u0062ytes_b64":")" + slashed + R"("})", big,
       "", 1},
      {"array form", R"([4,"AAEC"])", std::string("\0\1\2", 3), "", 4},
      {"empty bytes", R"({"totalChunks":0,"bytes_b64":""})", "", "", 0},
      {"repeated key", R"({"totalChunks":1,"bytes_b64":"AA==","bytes_b64":"AA=="})", "\0\0",
       "invalid response payload"},
      {"missing count", R"({"bytes_b64":"AA=="})", std::string(1, '\0'),
       "invalid response payload"},
      {"negative count", R"({"totalChunks":-1,"bytes_b64":""})", "", "invalid response payload"},
      {"bad escape", R"({"totalChunks":1,"bytes_b64":"AA\q="})", "", "invalid response payload"},
      {"cut short", R"({"totalChunks":1,"bytes_b64":"AAAA)", "", "invalid response payload"},
      {"not json", "AAAA", "", "invalid response payload"},
      {"white space in the text", R"({"totalChunks":1,"bytes_b64":"a b"})", "",
       "invalid relay chunk encoding"},
      {"padding inside", R"({"totalChunks":1,"bytes_b64":"AA==AAAA"})", "",
       "invalid relay chunk encoding"},
      {"length not a multiple of four", R"({"totalChunks":1,"bytes_b64":"AAA"})", "",
       "invalid relay chunk encoding"},
  };
  for (const auto& c : cases) {
    // Pieces of one byte split every escape and every base64 group of four. 7 and 4099 are not
    // multiples of four, so their cuts fall at changing places within a group.
    for (const size_t step : {size_t{0}, size_t{1}, size_t{7}, size_t{4099}}) {
      const Outcome o = read(c.body, step);
      EXPECT_EQ(o.error, c.error) << c.name << " in pieces of " << step;
      if (c.error.empty()) {
        EXPECT_EQ(o.bytes, c.bytes) << c.name << " in pieces of " << step;
        EXPECT_EQ(o.total_chunks, c.total) << c.name;
      }
    }
  }
}

TEST(FirstChunkStream, KeepsOnlyABoundedPartBesideTheBytes) {
  // The padding alone is as long as the bound, so together with the text around it the kept part
  // goes over and feed() refuses.
  const std::string padding(FirstChunkStream::MAX_KEPT_BYTES, ' ');
  EXPECT_EQ(read(R"({"totalChunks":1,"bytes_b64":"","x":")" + padding + R"("})").error, "stopped");
  // The bytes themselves do not count against it.
  const std::string bytes(FirstChunkStream::MAX_KEPT_BYTES * 2, 'z');
  // Twice the bound in decoded bytes still passes, because they go to the callback and are not
  // kept.
  EXPECT_EQ(read(R"({"totalChunks":1,"bytes_b64":")" + util::base64_encode(bytes) + R"("})").bytes,
            bytes);
}

}  // namespace
}  // namespace ferrylo::relay
