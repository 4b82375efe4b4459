/*
 * Tests check_relay_record, whose result is empty when a record is accepted and holds a value when
 * it is refused. The check also rewrites the record it is given: an empty digest becomes nullopt
 * and an unsuitable name is replaced. The tests therefore look at the item again after the call.
 */
#include "model/relay_record_check.h"

#include <gtest/gtest.h>

namespace ferrylo::model {
namespace {

RelayItemPayload record(std::optional<int64_t> size, std::optional<std::string> sha256) {
  RelayItemPayload item;
  item.id = "item-1";
  item.type = ItemType::File;
  item.device_id = "phone-1";
  item.size_bytes = size;
  item.sha256 = std::move(sha256);
  return item;
}

// Only what no content could have is refused; what a peer may leave out is not.
TEST(CheckRelayRecord, RefusesOnlyImpossibleSizesAndDigests) {
  const std::string digest(64, 'a');
  struct Case {
    const char* name;
    RelayItemPayload item;
    bool refused;
  } cases[] = {
      {"nothing given", record(std::nullopt, std::nullopt), false},
      {"empty content", record(0, digest), false},
      {"upper-case digest", record(5, std::string(64, 'F')), false},
      {"negative size", record(-1, digest), true},
      {"digest one digit short", record(5, std::string(63, 'a')), true},
      {"digest with a letter past f", record(5, std::string(63, 'a') + "g"), true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(check_relay_record(c.item).has_value(), c.refused) << c.name;
  }
  RelayItemPayload empty_digest = record(3, "");
  EXPECT_FALSE(check_relay_record(empty_digest));
  EXPECT_EQ(empty_digest.sha256, std::nullopt) << "an empty digest is none";
}

TEST(CheckRelayRecord, MakesTheNameFitForAFile) {
  RelayItemPayload item = record(4, std::nullopt);
  item.name = "a\nb\x1b[1m" + std::string(260, 'x') + ".tar.gz";
  EXPECT_FALSE(check_relay_record(item));
  // The newline and the escape byte each become an underscore, which makes a 7-byte start. With 3
  // bytes for .gz, 245 x's fill the name to 255 bytes, so the cut takes .tar and keeps the last
  // extension.
  EXPECT_EQ(*item.name, "a_b_[1m" + std::string(255 - 7 - 3, 'x') + ".gz");
}

}  // namespace
}  // namespace ferrylo::model
