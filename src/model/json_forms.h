#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/payloads.h"
#include "model/stored_item.h"
#include "util/error.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

// The three JSON forms of the item records: the direct form (declaration order: the relay wire
// and the database's JSON columns), the value form (generic objects, keys ascending) and the
// column form (the database's JSON and plain-text columns).
namespace ferrylo::model {

// Direct writers.
void write_source_context_json(util::JsonWriter& w, const SourceContextPayload& v);
void write_semantic_context_json(util::JsonWriter& w, const SemanticContextPayload& v);
void write_trust_context_json(util::JsonWriter& w, const TrustContextPayload& v);
void write_suggested_actions_json(util::JsonWriter& w,
                                  const std::vector<SuggestedActionPayload>& v);
void write_halvex_metadata_json(util::JsonWriter& w, const HalvexMetadataPayload& v);
void write_relay_item_json(util::JsonWriter& w, const RelayItemPayload& v);

// The direct form as a compact text (what the JSON columns hold).
template <class T, class F>
std::string direct_json_text(const T& value, F writer) {
  std::string out;
  util::JsonWriter w(out);
  writer(w, value);
  return out;
}

// Readers of the relay wire and the JSON columns (strict).
Result<RelayItemPayload> read_relay_item(const util::json::Node& node);
// The value of the pull answer's `items`: the first element that fails fails the whole list.
Result<std::vector<RelayItemPayload>> deserialize_relay_item_list(const util::json::Node& node);
Result<std::optional<SourceContextPayload>> read_source_context(const util::json::Node& node);
Result<std::optional<SemanticContextPayload>> read_semantic_context(const util::json::Node& node);
Result<std::optional<TrustContextPayload>> read_trust_context(const util::json::Node& node);
Result<std::optional<HalvexMetadataPayload>> read_halvex_metadata(const util::json::Node& node);
Result<SuggestedActionPayload> read_suggested_action(const util::json::Node& node);
Result<std::vector<SuggestedActionPayload>> read_suggested_actions(const util::json::Node& node);

// Whole-text readers of the JSON columns: the text must hold one object or array (the text
// "null" fails; none is only ever stored as SQL NULL). Errors carry the JSON reader's text.
Result<SourceContextPayload> parse_source_context_column_text(std::string_view text);
Result<SemanticContextPayload> parse_semantic_context_column_text(std::string_view text);
Result<TrustContextPayload> parse_trust_context_column_text(std::string_view text);
Result<std::vector<SuggestedActionPayload>> parse_suggested_actions_column_text(
    std::string_view text);

// Lenient plain-text columns.
IntentState intent_state_from_column_text(std::string_view text);
ItemType item_type_from_column_text(std::string_view text);

// Value form.
JsonValue item_type_to_json_value(ItemType type);
JsonValue source_context_value(const SourceContextPayload& v);
JsonValue semantic_context_value(const SemanticContextPayload& v);
JsonValue trust_context_value(const TrustContextPayload& v);
JsonValue suggested_actions_value(const std::vector<SuggestedActionPayload>& v);
JsonValue halvex_metadata_value(const HalvexMetadataPayload& v);

void put_item_type_field(JsonValue& obj, const std::string& key, ItemType type);
void put_optional_i64_field(JsonValue& obj, const std::string& key,
                            const std::optional<int64_t>& v);
void put_source_context_field(JsonValue& obj, const std::optional<SourceContextPayload>& v);
void put_semantic_context_field(JsonValue& obj, const std::optional<SemanticContextPayload>& v);
void put_suggested_actions_field(JsonValue& obj, const std::vector<SuggestedActionPayload>& v);
void put_intent_state_field(JsonValue& obj, IntentState v);
void put_trust_context_field(JsonValue& obj, const std::optional<TrustContextPayload>& v);
void put_halvex_metadata_field(JsonValue& obj, const std::optional<HalvexMetadataPayload>& v);
void put_deleted_field(JsonValue& obj, const std::optional<bool>& v);
void put_halvex_equation_field(JsonValue& obj, const std::optional<JsonValue>& v);

// A relay item as a generic object with all 18 keys (what the push body measure counts).
JsonValue relay_item_to_json_value(const RelayItemPayload& item);
// A stored item as a generic object with its 16 fields, the type under `item_type`: the
// payload of a sync-log "upsert" entry.
JsonValue item_to_json_value(const StoredItem& item);

}  // namespace ferrylo::model
