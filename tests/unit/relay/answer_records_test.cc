/*
 * Feeds JSON texts to the readers that turn a relay's answers into records, and compares the
 * records or the start of the error text. Each text goes through the parser and then one reader,
 * so a case can fail at either stage. The readers take a record as an object with keys in any
 * order or as an array in field order, skip unknown keys, and refuse missing or wrongly typed
 * fields. The pull reader is more lenient within its list: a bad item is set aside and the rest is
 * kept. The last test goes the other way, from a record to JSON.
 */
#include "relay/answer_records.h"

#include <gtest/gtest.h>

#include "util/json_writer.h"

namespace ferrylo::relay {
namespace {

// The return type is the reader's own, worked out from a call on an empty node, so a parse error
// and a reader error reach the test through the same result.
template <class Reader>
auto read_text(std::string_view text, Reader read) -> decltype(read(util::json::Node{})) {
  TRY_ASSIGN(util::json::Node node, util::json::parse(text));
  return read(node);
}

// The negative time shows that lastSeenAt is read as signed, unlike the counts, which refuse -1.
constexpr const char* DEVICE =
    R"({"deviceId":"d1","deviceType":"phone","label":"Pixel","lastSeenAt":-5,"transportPreference":"relay"})";

TEST(PairStatusReader, AcceptsAnyKeyOrderExtraKeysAndTheArrayForm) {
  // The first device is an object and the second an array, whose values stand in the order id,
  // type, label, time, transport. Space around the answer and the nested unknown key must not
  // matter.
  const std::string body =
      std::string(R"( {"itemCount":5,"extra":{"nested":[1,{"a":null}]},"devices":[)") + DEVICE +
      R"(,["d2","desktop","CLI",7,"auto"]],"pairedDeviceCount":3,"paired":true} )"
      "\n";
  auto status = read_text(body, read_pair_status);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (PairStatus{.devices = {{"d1", "phone", "Pixel", -5, "relay"},
                                             {"d2", "desktop", "CLI", 7, "auto"}},
                                 .paired = true,
                                 .paired_device_count = 3,
                                 .item_count = 5}));

  // Here the whole status is an array: devices, paired, paired device count, item count.
  auto array_form = read_text("[[], true, 2, 5]", read_pair_status);
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_EQ(*array_form,
            (PairStatus{.devices = {}, .paired = true, .paired_device_count = 2, .item_count = 5}));
}

TEST(PairStatusReader, RefusesWhatIsNotAPairStatus) {
  // Holds valid values for the other three fields, so that a case built with it fails over its
  // devices or over what follows the object.
  const std::string ok_tail = R"("paired":true,"pairedDeviceCount":2,"itemCount":0)";
  struct Case {
    // Counts must be written as integers: 2.0 and 2e0 are refused although their value is whole.
    // 18446744073709551616 is 2^64, one more than 64 unsigned bits hold, and is reported as
    // floating point too. An array that is too short gives a length error, one that is too long
    // gives trailing characters.
    std::string body;
    std::string error;  // the start of the reader's text
  } cases[] = {
      {R"({"devices":[],"paired":true,"paired":false,"pairedDeviceCount":2,"itemCount":0})",
       "duplicate field `paired`"},
      {R"({"pairedDeviceCount":2,"itemCount":0})", "missing field `devices`"},
      {R"({"devices":[],"paired":null,"pairedDeviceCount":2,"itemCount":0})", "invalid type: null"},
      {R"({"devices":[],"paired":true,"pairedDeviceCount":-1,"itemCount":0})",
       "invalid value: integer `-1`"},
      {R"({"devices":[],"paired":true,"pairedDeviceCount":2,"itemCount":2.0})",
       "invalid type: floating point `2.0`"},
      {R"({"devices":[],"paired":true,"pairedDeviceCount":2,"itemCount":2e0})",
       "invalid type: floating point"},
      {R"({"devices":[],"paired":true,"pairedDeviceCount":18446744073709551616,"itemCount":0})",
       "invalid type: floating point"},
      {R"({"devices":{},)" + ok_tail + "}", "invalid type: map, expected a sequence"},
      {R"({"devices":[{"deviceId":"d","deviceType":"t","label":"l","lastSeenAt":1}],)" + ok_tail +
           "}",
       "missing field `transportPreference`"},
      {R"({"devices":[{"deviceId":"d","deviceType":"t","label":"l","lastSeenAt":1e3,"transportPreference":"x"}],)" +
           ok_tail + "}",
       "invalid type: floating point `1e3`"},
      {"[[], true, 2]", "invalid length 3, expected struct PairStatus with 4 elements"},
      {"[[], true, 2, 5, 6]", "trailing characters"},
      {R"("paired")", "invalid type: string \"paired\", expected struct PairStatus"},
      {R"({"devices":[],)" + ok_tail + "} {}", "trailing characters"},
      {"", "EOF while parsing a value"},
  };
  for (const auto& c : cases) {
    auto status = read_text(c.body, read_pair_status);
    ASSERT_FALSE(status) << c.body;
    // Only the start is compared, since the error text may go on after it.
    EXPECT_TRUE(status.error().text().starts_with(c.error))
        << c.body << " gave " << status.error().text();
  }
}

TEST(PairStatusReader, ListsNoMoreDevicesThanOneUserCanHave) {
  // Builds an otherwise valid answer that repeats one device, so only the length of the list can
  // decide between the two calls: the limit itself passes and one more is refused.
  const auto answer = [](size_t devices) {
    std::string list;
    for (size_t i = 0; i < devices; ++i) list += std::string(i > 0 ? "," : "") + DEVICE;
    return "{\"devices\":[" + list + "],\"paired\":true,\"pairedDeviceCount\":2,\"itemCount\":0}";
  };
  auto most = read_text(answer(MAX_PAIR_DEVICES), read_pair_status);
  ASSERT_TRUE(most) << most.error().text();
  EXPECT_EQ(most->devices.size(), MAX_PAIR_DEVICES);
  auto more = read_text(answer(MAX_PAIR_DEVICES + 1), read_pair_status);
  ASSERT_FALSE(more);
  EXPECT_TRUE(more.error().text().starts_with("more than 1000 records")) << more.error().text();

  // Each text of a device is bounded too, counted as decoded.
  const auto labelled = [](const std::string& label) {
    return R"({"devices":[["d","phone",")" + label +
           R"(",0,"auto"]],"paired":true,"pairedDeviceCount":2,"itemCount":0})";
  };
  std::string escaped;
  // Each escape takes six bytes in the JSON but decodes to the single byte "A". With the limit of
  // 4096 the label fills 24576 bytes of text and must still pass.
  for (size_t i = 0; i < MAX_DEVICE_TEXT_BYTES; ++i) escaped += "\\u0041";
  auto longest = read_text(labelled(escaped), read_pair_status);
  ASSERT_TRUE(longest) << longest.error().text();
  EXPECT_EQ(longest->devices[0].label, std::string(MAX_DEVICE_TEXT_BYTES, 'A'));
  // One byte too many in three ways: all plain, all escaped, and a plain byte after escapes that
  // already fill the limit.
  for (const std::string& label :
       {std::string(MAX_DEVICE_TEXT_BYTES + 1, 'a'), escaped + "\\u0041", escaped + "a"}) {
    auto longer = read_text(labelled(label), read_pair_status);
    ASSERT_FALSE(longer) << label.size();
    EXPECT_TRUE(longer.error().text().starts_with("a text longer than 4096 bytes"))
        << longer.error().text();
  }
}

TEST(BlobAnswerReaders, ReadRangesStatusAndFirstChunk) {
  // The two ranges use the array and the object form in one list, the second with its keys swapped
  // and an unknown key added.
  auto ranges = read_text(R"([[3,7],{"end":9,"start":8,"x":-1}])", deserialize_blob_status_range);
  ASSERT_TRUE(ranges) << ranges.error().text();
  EXPECT_EQ(*ranges, (std::vector<RelayBlobStatusRange>{{3, 7}, {8, 9}}));
  // Negative, fractional and missing bounds each fail the whole list; no range is dropped
  // silently.
  EXPECT_FALSE(read_text(R"([{"start":-1,"end":2}])", deserialize_blob_status_range));
  EXPECT_FALSE(read_text(R"([{"start":1.5,"end":2}])", deserialize_blob_status_range));
  EXPECT_FALSE(read_text(R"([{"start":1}])", deserialize_blob_status_range));

  auto status = read_text(R"({"receivedRanges":[{"start":0,"end":2}],"resumable":false})",
                          read_blob_upload_status);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, (RelayBlobUploadStatus{.resumable = false, .received_ranges = {{0, 2}}}));
  // Without receivedRanges the answer is refused, not taken as an empty list.
  EXPECT_FALSE(read_text(R"({"resumable":true})", read_blob_upload_status));

  auto chunk = read_text(R"({"bytes_b64":"aGk=","totalChunks":3})", read_blob_chunk_response);
  ASSERT_TRUE(chunk) << chunk.error().text();
  // The chunk stays base64 text here: "aGk=" comes through undecoded.
  EXPECT_EQ(*chunk, (RelayBlobChunkResponse{.total_chunks = 3, .bytes_b64 = "aGk="}));
  EXPECT_FALSE(read_text(R"({"bytes_b64":"aGk=","totalChunks":-3})", read_blob_chunk_response));
  EXPECT_FALSE(read_text(R"({"bytes_b64":"aGk=","totalChunks":3.0})", read_blob_chunk_response));
}

TEST(PullResponseReader, ReadsItemsInOrderAndRefusesBadOnes) {
  auto empty = read_text(R"({"other":[1],"items":[],"more":{}})", read_relay_pull_response);
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->items.empty());
  // The outer array stands for the response and the inner one for its items, so this is an empty
  // list, while "[]" below lacks the items altogether.
  auto array_form = read_text("[[]]", read_relay_pull_response);
  ASSERT_TRUE(array_form) << array_form.error().text();
  EXPECT_TRUE(array_form->items.empty());

  // The ids come as "b" then "a" to show that the answer's order is kept and not sorted. A time
  // may end in "Z" or in "+00:00".
  auto items = read_text(
      R"({"items":[{"id":"b","type":"file","device_id":"d","updated_at":"2025-01-02T03:04:05Z"},)"
      R"({"id":"a","type":"text","device_id":"d","updated_at":"2025-01-02T03:04:05+00:00","deleted":true}]})",
      read_relay_pull_response);
  ASSERT_TRUE(items) << items.error().text();
  ASSERT_EQ(items->items.size(), 2u);
  EXPECT_EQ(items->items[0].id, "b");
  EXPECT_EQ(items->items[0].type, model::ItemType::File);
  EXPECT_EQ(items->items[1].deleted, true);

  // These faults lie in the answer itself, not in one of its items, so the whole read fails.
  for (const char* bad : {"{}", "[]", R"({"items":[],"items":[]})", R"({"items":null})"}) {
    EXPECT_FALSE(read_text(bad, read_relay_pull_response)) << bad;
  }
}

TEST(PullResponseReader, LeavesOutRecordsThatDoNotReadAndNamesThemWhenItCan) {
  // Item 0 has an unknown type, item 2 an id that is not a string, item 3 a bad date in array
  // form, item 4 is a bare number and item 5 has a year out of range. Positions count the good
  // item 1 as well, and the id is given only where a string could be read for it.
  auto pulled = read_text(
      R"({"items":[{"id":"x","type":"video","device_id":"d","updated_at":"2025-01-02T03:04:05Z"},)"
      R"({"id":"ok","type":"text","device_id":"d","updated_at":"2025-01-02T03:04:05Z"},)"
      R"({"type":"text","id":{"nested":1}},["arr","text","n",null,null,null,"bad date"],7,)"
      R"({"id":"late","type":"text","device_id":"d","updated_at":"+99999-01-01T00:00:00Z"}]})",
      read_relay_pull_response);
  ASSERT_TRUE(pulled) << pulled.error().text();
  ASSERT_EQ(pulled->items.size(), 1u);
  EXPECT_EQ(pulled->items[0].id, "ok");
  EXPECT_EQ(pulled->unreadable,
            (std::vector<UnreadableRelayItem>{
                {0, "x"}, {2, std::nullopt}, {3, "arr"}, {4, std::nullopt}, {5, "late"}}));
  EXPECT_EQ(pulled->unreadable_count, 5u);

  // An answer of nothing but bad records lists only the first ones, and counts them all.
  std::string zeros = R"({"items":[0)";
  // One zero is already in the text, so 149 more make 150 bad records.
  for (int i = 1; i < 150; ++i) zeros += ",0";
  auto hostile = read_text(zeros + "]}", read_relay_pull_response);
  ASSERT_TRUE(hostile);
  // The list stops at its cap while the count goes on, so a long run of bad records cannot make
  // the list grow with it.
  EXPECT_EQ(hostile->unreadable.size(), MAX_UNREADABLE_LISTED);
  EXPECT_EQ(hostile->unreadable_count, 150u);
}

TEST(PairStatusJson, CountsOtherDevicesAndSortsKeys) {
  EXPECT_EQ(pair_status_json(std::nullopt), std::nullopt);
  // The count in the answer includes this device, and the JSON leaves it out: 3 becomes 2 and 1
  // becomes 0. A count of 0 must stay 0, because subtracting from an unsigned zero would wrap
  // round to a huge number.
  const auto json_of = [](uint64_t count) {
    PairStatus s{.devices = {{"d1", "phone", "Pixel", -5, "relay"}},
                 .paired = true,
                 .paired_device_count = count,
                 .item_count = 4};
    return util::dump_compact(*pair_status_json(s));
  };
  EXPECT_EQ(
      json_of(3),
      R"({"devices":[{"device_id":"d1","device_type":"phone","label":"Pixel","last_seen_at":-5,)"
      R"("transport_preference":"relay"}],"item_count":4,"paired":true,"paired_device_count":2})");
  EXPECT_NE(json_of(1).find(R"("paired_device_count":0)"), std::string::npos);
  EXPECT_NE(json_of(0).find(R"("paired_device_count":0)"), std::string::npos);
}

}  // namespace
}  // namespace ferrylo::relay
