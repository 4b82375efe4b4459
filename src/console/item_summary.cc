/*
 * Gives an item the name it is shown by and its JSON summary, in which absent texts are written as
 * null so that their keys remain.
 */
#include "console/item_summary.h"

#include "model/json_forms.h"
#include "util/time.h"

namespace ferrylo::console {
namespace {

// A text that is present but empty stays an empty string, distinct from null.
util::JsonValue text_or_null(const std::optional<std::string>& text) {
  return text ? util::JsonValue(*text) : util::JsonValue(nullptr);
}

}  // namespace

std::string item_display_name(const storage::ItemView& item) {
  return item.name ? *item.name : item.id;
}

util::JsonValue item_summary_json(const storage::ItemView& item) {
  util::JsonValue obj = util::JsonValue::object();
  obj["id"] = item.id;
  obj["type"] = model::item_type_to_json_value(item.type);
  obj["name"] = text_or_null(item.name);
  obj["mime_type"] = text_or_null(item.mime_type);
  obj["sha256"] = text_or_null(item.sha256);
  model::put_optional_i64_field(obj, "size_bytes", item.size_bytes);
  obj["updated_at"] = util::format_rfc3339_z(item.updated_at);
  return obj;
}

}  // namespace ferrylo::console
