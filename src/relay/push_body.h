#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/payloads.h"
#include "util/error.h"

namespace ferrylo::relay {

// The exact length in bytes of the compact push body {token, deviceId, items} for these
// values (key order does not change the length). Fails with StorageError::Json only when a
// text is not UTF-8, which no JSON text can carry.
Result<uint64_t> relay_push_body_len(std::string_view token, std::string_view device_id,
                                     std::span<const model::RelayItemPayload> items);

// The body of POST /v1/relay/push: token, deviceId and items in declaration order, compact.
std::string relay_push_body(std::string_view token, std::string_view device_id,
                            std::span<const model::RelayItemPayload> items);

// Largest compact body.
inline constexpr uint64_t PUSH_BODY_CAP = 491'520;
// Characters of Base64 that one push body may carry in all.
inline constexpr uint64_t INLINE_BUDGET = 196'608;

// A push body being filled, record by record: the records taken, its exact length, and the
// inline Base64 budget left. A record whose inline bytes do not fit the budget goes without
// them, one that would pass the cap goes without them or not at all, and a later, smaller one
// may still be taken.
class PushBody {
 public:
  static Result<PushBody> start(std::string token, std::string device_id);

  // Whether a record that adds at least `bytes` to the body (a note's file length, say) could
  // still fit; false for every record once the body is full.
  bool has_room(uint64_t bytes) const;
  // No record at all fits any more.
  bool full() const { return !has_room(0); }
  uint64_t inline_budget() const { return budget_; }

  // Makes `p` fit as it will be sent: its texts made UTF-8 (bad bytes as U+FFFD, so that the
  // measured body and the written one stay the same text), inline bytes past the budget
  // dropped, and those too when the body would pass the cap with them; false when it does not
  // fit even so. Fails only when the payload cannot be measured.
  Result<bool> fit(model::RelayItemPayload& p);
  // Takes `p` as the last `fit` left it; nothing else may be fitted in between.
  void add(model::RelayItemPayload p);
  // Drops the records `drop` picks, with the length and inline budget they took; the others
  // stay as they are, in order.
  Status remove_if(const std::function<bool(const model::RelayItemPayload&)>& drop);

  const std::vector<model::RelayItemPayload>& items() const { return items_; }
  uint64_t length() const { return length_; }
  const std::string& token() const { return token_; }
  const std::string& device_id() const { return device_id_; }

 private:
  PushBody() = default;
  Result<uint64_t> length_with(const model::RelayItemPayload& p) const;

  std::string token_;
  std::string device_id_;
  std::vector<model::RelayItemPayload> items_;
  uint64_t empty_length_ = 0;
  uint64_t shortest_record_ = 0;  // no payload adds less
  uint64_t length_ = 0;
  uint64_t budget_ = INLINE_BUDGET;
  uint64_t fitted_length_ = 0;  // what the last fit measured
};

}  // namespace ferrylo::relay
