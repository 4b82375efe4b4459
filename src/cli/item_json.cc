/*
 * Builds the generic JSON object of one item view: plain fields are copied here, optional strings
 * become null when absent, and typed fields go through the model's helpers. The list's direct
 * writer, write_item_view_json, promises the same bytes, so a key added or changed here must
 * change there too.
 */
#include "cli/item_json.h"

#include "model/json_forms.h"

namespace ferrylo::cli {
namespace {

// Only an absent value becomes null; a string that is present but empty stays a string.
util::JsonValue text_or_null(const std::optional<std::string>& v) {
  return v ? util::JsonValue(*v) : util::JsonValue(nullptr);
}

}  // namespace

util::JsonValue item_view_json(const storage::ItemView& view) {
  util::JsonValue obj = util::JsonValue::object();
  obj["id"] = view.id;
  model::put_item_type_field(obj, "type", view.type);
  obj["content_ref"] = view.content_ref;
  obj["storage_path"] = text_or_null(view.storage_path);
  obj["created_at"] = util::format_rfc3339_z(view.created_at);
  obj["updated_at"] = util::format_rfc3339_z(view.updated_at);
  obj["device_id"] = view.device_id;
  obj["name"] = text_or_null(view.name);
  obj["mime_type"] = text_or_null(view.mime_type);
  model::put_optional_i64_field(obj, "size_bytes", view.size_bytes);
  obj["sha256"] = text_or_null(view.sha256);
  obj["text_preview"] = text_or_null(view.text_preview);
  obj["text_content"] = text_or_null(view.text_content);
  model::put_source_context_field(obj, view.source_context);
  model::put_semantic_context_field(obj, view.semantic_context);
  model::put_suggested_actions_field(obj, view.suggested_actions);
  model::put_intent_state_field(obj, view.intent_state);
  model::put_trust_context_field(obj, view.trust_context);
  return obj;
}

}  // namespace ferrylo::cli
