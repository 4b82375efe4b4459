/*
 * Holds one item as the store knows it, sharing the context records with RelayItemPayload but
 * pointing to its content through content_ref rather than carrying full text or base64 bytes.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/payloads.h"

namespace ferrylo::model {

// One row of the items table in memory.
struct StoredItem {
  std::string id;
  ItemType item_type = ItemType::Text;
  std::string content_ref;  // relative to the store root, '/' separated
  UtcTime created_at;
  UtcTime updated_at;
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<std::string> text_preview;
  std::optional<SourceContextPayload> source_context;
  std::optional<SemanticContextPayload> semantic_context;
  std::vector<SuggestedActionPayload> suggested_actions;
  IntentState intent_state = IntentState::Captured;
  std::optional<TrustContextPayload> trust_context;

  // Covers both times too, so two rows that differ only in updated_at are unequal.
  bool operator==(const StoredItem&) const = default;
};

}  // namespace ferrylo::model
