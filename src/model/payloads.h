/*
 * Plain value records for an item's content, origin and handling. RelayItemPayload nests the
 * smaller records and StoredItem reuses several of them, so a field changed there affects both the
 * relay item and the database row. Nothing here checks its values; check_relay_record does that
 * for a relay item's name, size and digest.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/enums.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace ferrylo::model {

using util::JsonValue;
using util::UtcTime;

// Fields are in declaration order: the key order of the direct JSON form and the element
// order of the positional form.

struct SourceContextPayload {
  SourceKind source_kind = SourceKind::Composer;
  std::optional<std::string> source_app;
  std::optional<std::string> source_url;
  std::optional<std::string> source_title;
  std::string source_device_id;
  UtcTime captured_at;

  bool operator==(const SourceContextPayload&) const = default;
};

struct SemanticContextPayload {
  std::string primary_label;
  std::optional<std::string> summary;
  std::optional<std::string> extracted_text_preview;
  // Order and duplicates count in comparison: {"a", "b"} is not equal to {"b", "a"}.
  std::vector<std::string> tags;

  bool operator==(const SemanticContextPayload&) const = default;
};

struct SuggestedActionPayload {
  SuggestedActionId id = SuggestedActionId::Copy;
  std::string label;
  int64_t priority = 0;
  bool enabled = false;

  bool operator==(const SuggestedActionPayload&) const = default;
};

struct TrustContextPayload {
  bool local_first = false;
  TrustProvenance provenance = TrustProvenance::Local;
  std::optional<UtcTime> expires_at;
  std::optional<UtcTime> revoked_at;

  bool operator==(const TrustContextPayload&) const = default;
};

// Relay-side metadata: read, carried and written, never interpreted.
struct HalvexMetadataPayload {
  bool enabled = false;
  bool eligible = false;
  bool bypassed = false;
  // A NaN here would make the record unequal even to its own copy, since doubles compare by ==.
  std::optional<double> entropy;
  std::optional<int64_t> equation_weight_bytes;
  std::optional<std::string> verification;

  bool operator==(const HalvexMetadataPayload&) const = default;
};

// One item as the relay exchanges it.
struct RelayItemPayload {
  std::string id;
  ItemType type = ItemType::Text;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  // Signed, so a negative size from a peer can be held until check_relay_record refuses it; none
  // passes.
  std::optional<int64_t> size_bytes;
  // An empty text becomes none in check_relay_record. Case is kept, so the same digest in upper
  // and lower case compares unequal.
  std::optional<std::string> sha256;
  UtcTime updated_at;
  std::string device_id;
  std::optional<std::string> text_content;
  std::optional<std::string> bytes_b64;
  // None and false are distinct in comparison.
  std::optional<bool> deleted;
  std::optional<JsonValue> halvex_equation;  // never holds a JSON null
  std::optional<HalvexMetadataPayload> halvex_metadata;
  std::optional<SourceContextPayload> source_context;
  std::optional<SemanticContextPayload> semantic_context;
  std::vector<SuggestedActionPayload> suggested_actions;
  IntentState intent_state = IntentState::Captured;
  std::optional<TrustContextPayload> trust_context;

  bool operator==(const RelayItemPayload&) const = default;
};

}  // namespace ferrylo::model
