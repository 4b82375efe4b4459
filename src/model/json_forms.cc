/*
 * Converts item records between their structs and JSON in three ways: writers that stream into a
 * JsonWriter, readers that take a parsed node, and builders that return a JsonValue. Each reader
 * is driven by a field table: the record reader calls back with a field's index and node, and a
 * switch on that index picks the struct member. Nested records are handled by the reader or writer
 * of their own type, and the first read error ends the whole read. The column functions apply the
 * same readers to stored text. A new field therefore has to go into the table, the switch and both
 * output forms.
 */
#include "model/json_forms.h"

#include <cmath>

namespace ferrylo::model {

using util::JsonWriter;
using util::json::FieldSpec;
using util::json::Node;
using util::json::Presence;
using util::json::RecordSpec;
namespace json = util::json;

namespace {

// OPT fields land in std::optional members. DEF fields land in plain members, which have no way to
// say that a value was absent.
constexpr Presence REQ = Presence::Required;
constexpr Presence OPT = Presence::Optional;
constexpr Presence DEF = Presence::Defaulted;

// A row's position is its case number in `read_relay_item`: "deleted" is 10, "intent_state" is 16,
// and "trust_context", 17, falls to the default case. A row inserted in the middle shifts the
// cases after it.
constexpr FieldSpec RELAY_ITEM_FIELDS[] = {
    {"id", REQ},
    {"type", REQ},
    {"name", OPT},
    {"mime_type", OPT},
    {"size_bytes", OPT},
    {"sha256", OPT},
    {"updated_at", REQ},
    {"device_id", REQ},
    {"text_content", OPT},
    {"bytes_b64", OPT},
    {"deleted", OPT},
    {"halvex_equation", OPT},
    {"halvex_metadata", OPT},
    {"source_context", OPT},
    {"semantic_context", OPT},
    {"suggested_actions", DEF},
    {"intent_state", DEF},
    {"trust_context", OPT},
};
// Counted left to right, then down: "source_title" is 3, "source_device_id" is 4 and "captured_at"
// is 5, the default case in `read_source_context`.
constexpr FieldSpec SOURCE_CONTEXT_FIELDS[] = {
    {"source_kind", REQ},  {"source_app", OPT},       {"source_url", OPT},
    {"source_title", OPT}, {"source_device_id", REQ}, {"captured_at", REQ},
};
// "tags", the last row, is taken by the default case in `read_semantic_context`, so a row added
// after it needs a case for "tags" as well.
constexpr FieldSpec SEMANTIC_CONTEXT_FIELDS[] = {
    {"primary_label", REQ},
    {"summary", OPT},
    {"extracted_text_preview", OPT},
    {"tags", DEF},
};
constexpr FieldSpec SUGGESTED_ACTION_FIELDS[] = {
    {"id", REQ},
    {"label", REQ},
    {"priority", REQ},
    {"enabled", REQ},
};
constexpr FieldSpec TRUST_CONTEXT_FIELDS[] = {
    {"local_first", REQ},
    {"provenance", REQ},
    {"expires_at", OPT},
    {"revoked_at", OPT},
};
constexpr FieldSpec HALVEX_METADATA_FIELDS[] = {
    {"enabled", REQ},
    {"eligible", REQ},
    {"bypassed", REQ},
    {"entropy", OPT},
    {"equation_weight_bytes", OPT},
    {"verification", OPT},
};

constexpr RecordSpec RELAY_ITEM{"RelayItemPayload", RELAY_ITEM_FIELDS};
constexpr RecordSpec SOURCE_CONTEXT{"SourceContextPayload", SOURCE_CONTEXT_FIELDS};
constexpr RecordSpec SEMANTIC_CONTEXT{"SemanticContextPayload", SEMANTIC_CONTEXT_FIELDS};
constexpr RecordSpec SUGGESTED_ACTION{"SuggestedActionPayload", SUGGESTED_ACTION_FIELDS};
constexpr RecordSpec TRUST_CONTEXT{"TrustContextPayload", TRUST_CONTEXT_FIELDS};
constexpr RecordSpec HALVEX_METADATA{"HalvexMetadataPayload", HALVEX_METADATA_FIELDS};

// The position within the names array is also the enumerator's value, which is what makes the cast
// valid: "file" read as an ItemType is index 2, File.
template <class E>
Result<E> read_enum(const Node& node) {
  TRY_ASSIGN(size_t index, json::read_variant(node, EnumNames<E>::names));
  return static_cast<E>(index);
}

// Assigns the value read into `field`, or passes the reader's error on.
template <class T>
Status set(T& field, Result<T> read) {
  // Leaves `field` untouched on an error. T is deduced from both arguments, so the member's type
  // and the reader's result have to agree exactly; an optional member needs a reader of an
  // optional.
  if (!read) return std::unexpected(std::move(read).error());
  field = std::move(*read);
  return {};
}

// The streamed and the value form both go through here, so a time reads the same in either.
std::string dt(UtcTime t) {
  return util::format_rfc3339_z(t);
}
// An absent value becomes an explicit null, so the key it is stored under is still present in the
// object.
JsonValue opt_text(const std::optional<std::string>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}
JsonValue opt_dt(const std::optional<UtcTime>& v) {
  return v ? JsonValue(dt(*v)) : JsonValue(nullptr);
}
JsonValue opt_i64(const std::optional<int64_t>& v) {
  return v ? JsonValue(*v) : JsonValue(nullptr);
}

// Runs a reader made for an optional field on the text of a column, where the value has to be
// present. Text that does not parse, and a reader's error, are passed on to the caller.
template <class T>
Result<T> parse_column_text(std::string_view text,
                            Result<std::optional<T>> (*reader)(const Node&)) {
  TRY_ASSIGN(Node node, json::parse(text));
  // The readers return an empty optional only for a null node. Refusing null here, along with
  // strings, numbers and booleans, is what lets `*value` be read below without a check.
  if (node.type != Node::Type::Object && node.type != Node::Type::Array) {
    return util::fail(json::type_error(node, "a JSON object or array"));
  }
  TRY_ASSIGN(std::optional<T> value, reader(node));
  return std::move(*value);
}

}  // namespace

// ---- direct writers ----

void write_source_context_json(JsonWriter& w, const SourceContextPayload& v) {
  // Writes each key, with null for an absent value, in the order of SOURCE_CONTEXT_FIELDS.
  // `source_context_value` builds the same keys and has to be kept in step.
  w.begin_object();
  w.key("source_kind").string(as_str(v.source_kind));
  w.key("source_app").string_or_null(v.source_app);
  w.key("source_url").string_or_null(v.source_url);
  w.key("source_title").string_or_null(v.source_title);
  w.key("source_device_id").string(v.source_device_id);
  w.key("captured_at").string(dt(v.captured_at));
  w.end_object();
}

void write_semantic_context_json(JsonWriter& w, const SemanticContextPayload& v) {
  w.begin_object();
  w.key("primary_label").string(v.primary_label);
  w.key("summary").string_or_null(v.summary);
  w.key("extracted_text_preview").string_or_null(v.extracted_text_preview);
  // The array is opened and closed whether or not there are tags, so an item without tags gets an
  // empty list and not null.
  w.key("tags").begin_array();
  for (const auto& tag : v.tags) w.string(tag);
  w.end_array();
  w.end_object();
}

void write_trust_context_json(JsonWriter& w, const TrustContextPayload& v) {
  w.begin_object();
  w.key("local_first").boolean(v.local_first);
  w.key("provenance").string(as_str(v.provenance));
  w.key("expires_at");
  // The time has to be turned into text first, so the choice between text and null is made here
  // and not by a writer call.
  v.expires_at ? w.string(dt(*v.expires_at)) : w.null();
  w.key("revoked_at");
  v.revoked_at ? w.string(dt(*v.revoked_at)) : w.null();
  w.end_object();
}

void write_suggested_actions_json(JsonWriter& w, const std::vector<SuggestedActionPayload>& v) {
  // An empty list is written as [], not null, as `read_suggested_actions` expects an array and has
  // no case for null.
  w.begin_array();
  for (const auto& a : v) {
    w.begin_object();
    w.key("id").string(as_str(a.id));
    w.key("label").string(a.label);
    w.key("priority").integer(a.priority);
    w.key("enabled").boolean(a.enabled);
    w.end_object();
  }
  w.end_array();
}

void write_halvex_metadata_json(JsonWriter& w, const HalvexMetadataPayload& v) {
  w.begin_object();
  w.key("enabled").boolean(v.enabled);
  w.key("eligible").boolean(v.eligible);
  w.key("bypassed").boolean(v.bypassed);
  w.key("entropy").number_or_null(v.entropy);
  w.key("equation_weight_bytes").integer_or_null(v.equation_weight_bytes);
  w.key("verification").string_or_null(v.verification);
  w.end_object();
}

// Follows the order of RELAY_ITEM_FIELDS and writes each key even when its value is absent.
// Payload keys differ from those of a stored item: the type is "type" here and "item_type" in
// `item_to_json_value`.
void write_relay_item_json(JsonWriter& w, const RelayItemPayload& v) {
  w.begin_object();
  w.key("id").string(v.id);
  w.key("type").string(as_str(v.type));
  w.key("name").string_or_null(v.name);
  w.key("mime_type").string_or_null(v.mime_type);
  w.key("size_bytes").integer_or_null(v.size_bytes);
  w.key("sha256").string_or_null(v.sha256);
  w.key("updated_at").string(dt(v.updated_at));
  w.key("device_id").string(v.device_id);
  w.key("text_content").string_or_null(v.text_content);
  w.key("bytes_b64").string_or_null(v.bytes_b64);
  // Three states: true, false and not given. The last is written as null, so it stays distinct
  // from false.
  w.key("deleted").boolean_or_null(v.deleted);
  w.key("halvex_equation");
  // Held as generic JSON, without a struct of its own, so it is written with whatever shape it
  // has.
  v.halvex_equation ? w.value(*v.halvex_equation) : w.null();
  w.key("halvex_metadata");
  // The record writer returns nothing, and both arms of a conditional have to be void then, hence
  // the cast on the null arm. The same holds for the other nested records below.
  v.halvex_metadata ? write_halvex_metadata_json(w, *v.halvex_metadata) : void(w.null());
  w.key("source_context");
  v.source_context ? write_source_context_json(w, *v.source_context) : void(w.null());
  w.key("semantic_context");
  v.semantic_context ? write_semantic_context_json(w, *v.semantic_context) : void(w.null());
  w.key("suggested_actions");
  write_suggested_actions_json(w, v.suggested_actions);
  w.key("intent_state").string(as_str(v.intent_state));
  w.key("trust_context");
  v.trust_context ? write_trust_context_json(w, *v.trust_context) : void(w.null());
  w.end_object();
}

// ---- readers ----

Result<std::optional<SourceContextPayload>> read_source_context(const Node& node) {
  // Null means that the record is absent and is no error, which is what the optional member in a
  // relay item needs. The column parser refuses null before it gets here.
  if (node.type == Node::Type::Null) return std::optional<SourceContextPayload>();
  SourceContextPayload v;
  // Members are filled one at a time in a local. If one fails, the error is returned at once and
  // the half-filled record is dropped.
  TRY_STATUS(json::read_record(node, SOURCE_CONTEXT, [&](size_t i, const Node& f) -> Status {
    switch (i) {
      case 0:
        return set(v.source_kind, read_enum<SourceKind>(f));
      case 1:
        return set(v.source_app, json::read_optional_string(f));
      case 2:
        return set(v.source_url, json::read_optional_string(f));
      case 3:
        return set(v.source_title, json::read_optional_string(f));
      case 4:
        return set(v.source_device_id, json::read_string(f));
      // Takes the last index, 5. As the default case it also gives the lambda a return on every
      // path.
      default:
        return set(v.captured_at, json::read_datetime(f));
    }
  }));
  return std::optional<SourceContextPayload>(std::move(v));
}

Result<std::optional<SemanticContextPayload>> read_semantic_context(const Node& node) {
  // An absent context is an empty optional, which differs from a present one whose summary,
  // preview and tags are empty.
  if (node.type == Node::Type::Null) return std::optional<SemanticContextPayload>();
  SemanticContextPayload v;
  TRY_STATUS(json::read_record(node, SEMANTIC_CONTEXT, [&](size_t i, const Node& f) -> Status {
    switch (i) {
      case 0:
        return set(v.primary_label, json::read_string(f));
      case 1:
        return set(v.summary, json::read_optional_string(f));
      case 2:
        return set(v.extracted_text_preview, json::read_optional_string(f));
      default:
        return set(v.tags, json::read_string_list(f));
    }
  }));
  return std::optional<SemanticContextPayload>(std::move(v));
}

Result<std::optional<TrustContextPayload>> read_trust_context(const Node& node) {
  if (node.type == Node::Type::Null) return std::optional<TrustContextPayload>();
  TrustContextPayload v;
  // Expiry and revocation are read as optional times, so a null there leaves the record valid with
  // no time set.
  TRY_STATUS(json::read_record(node, TRUST_CONTEXT, [&](size_t i, const Node& f) -> Status {
    switch (i) {
      case 0:
        return set(v.local_first, json::read_bool(f));
      case 1:
        return set(v.provenance, read_enum<TrustProvenance>(f));
      case 2:
        return set(v.expires_at, json::read_optional_datetime(f));
      default:
        return set(v.revoked_at, json::read_optional_datetime(f));
    }
  }));
  return std::optional<TrustContextPayload>(std::move(v));
}

Result<std::optional<HalvexMetadataPayload>> read_halvex_metadata(const Node& node) {
  // As with the other nested records, null stands for absence; the three flags are needed only
  // when a record is there.
  if (node.type == Node::Type::Null) return std::optional<HalvexMetadataPayload>();
  HalvexMetadataPayload v;
  TRY_STATUS(json::read_record(node, HALVEX_METADATA, [&](size_t i, const Node& f) -> Status {
    switch (i) {
      case 0:
        return set(v.enabled, json::read_bool(f));
      case 1:
        return set(v.eligible, json::read_bool(f));
      case 2:
        return set(v.bypassed, json::read_bool(f));
      case 3:
        return set(v.entropy, json::read_optional_f64(f));
      case 4:
        return set(v.equation_weight_bytes, json::read_optional_i64(f));
      default:
        return set(v.verification, json::read_optional_string(f));
    }
  }));
  return std::optional<HalvexMetadataPayload>(std::move(v));
}

// Returns a plain value and has no case for null, since a list has no use for an absent action. A
// null element goes to the record reader like any other node.
Result<SuggestedActionPayload> read_suggested_action(const Node& node) {
  SuggestedActionPayload v;
  TRY_STATUS(json::read_record(node, SUGGESTED_ACTION, [&](size_t i, const Node& f) -> Status {
    switch (i) {
      case 0:
        return set(v.id, read_enum<SuggestedActionId>(f));
      case 1:
        return set(v.label, json::read_string(f));
      case 2:
        return set(v.priority, json::read_i64(f));
      default:
        return set(v.enabled, json::read_bool(f));
    }
  }));
  return v;
}

Result<std::vector<SuggestedActionPayload>> read_suggested_actions(const Node& node) {
  // Checked before the size and the elements are used, which mean a list only for an array.
  TRY_STATUS(json::expect_array(node, "a sequence"));
  std::vector<SuggestedActionPayload> out;
  out.reserve(node.size());
  for (const Node& item : node.items()) {
    // One unreadable action fails the whole list; the ones read before it are not returned.
    TRY_ASSIGN(SuggestedActionPayload a, read_suggested_action(item));
    out.push_back(std::move(a));
  }
  return out;
}

// The case numbers are positions in RELAY_ITEM_FIELDS. Nested records are read by their own
// functions, whose optional results fit the members directly.
Result<RelayItemPayload> read_relay_item(const Node& node) {
  RelayItemPayload v;
  TRY_STATUS(json::read_record(node, RELAY_ITEM, [&](size_t i, const Node& f) -> Status {
    switch (i) {
      case 0:
        return set(v.id, json::read_string(f));
      case 1:
        return set(v.type, read_enum<ItemType>(f));
      case 2:
        return set(v.name, json::read_optional_string(f));
      case 3:
        return set(v.mime_type, json::read_optional_string(f));
      case 4:
        return set(v.size_bytes, json::read_optional_i64(f));
      case 5:
        return set(v.sha256, json::read_optional_string(f));
      case 6:
        return set(v.updated_at, json::read_datetime(f));
      case 7:
        return set(v.device_id, json::read_string(f));
      case 8:
        return set(v.text_content, json::read_optional_string(f));
      case 9:
        return set(v.bytes_b64, json::read_optional_string(f));
      case 10:
        return set(v.deleted, json::read_optional_bool(f));
      case 11:
        // Null is kept as an empty optional and not as a JSON null inside one, so a test of the
        // optional tells whether there is an equation. Other values are taken over in whatever
        // shape they have.
        if (f.type == Node::Type::Null) {
          v.halvex_equation.reset();
        } else {
          v.halvex_equation = json::to_generic(f);
        }
        return {};
      case 12:
        return set(v.halvex_metadata, read_halvex_metadata(f));
      case 13:
        return set(v.source_context, read_source_context(f));
      case 14:
        return set(v.semantic_context, read_semantic_context(f));
      case 15:
        // The member is a plain vector, so this reader has no null case, unlike those of the
        // nested records around it.
        return set(v.suggested_actions, read_suggested_actions(f));
      case 16:
        return set(v.intent_state, read_enum<IntentState>(f));
      default:
        return set(v.trust_context, read_trust_context(f));
    }
  }));
  return v;
}

// All or nothing: the first element that cannot be read ends the loop with its error, and the
// items already collected are dropped.
Result<std::vector<RelayItemPayload>> deserialize_relay_item_list(const Node& node) {
  TRY_STATUS(json::expect_array(node, "a sequence"));
  std::vector<RelayItemPayload> out;
  out.reserve(node.size());
  for (const Node& element : node.items()) {
    TRY_ASSIGN(RelayItemPayload item, read_relay_item(element));
    out.push_back(std::move(item));
  }
  return out;
}

Result<SourceContextPayload> parse_source_context_column_text(std::string_view text) {
  return parse_column_text<SourceContextPayload>(text, read_source_context);
}

Result<SemanticContextPayload> parse_semantic_context_column_text(std::string_view text) {
  return parse_column_text<SemanticContextPayload>(text, read_semantic_context);
}

Result<TrustContextPayload> parse_trust_context_column_text(std::string_view text) {
  return parse_column_text<TrustContextPayload>(text, read_trust_context);
}

// Does not go through `parse_column_text`, since the list reader returns no optional. Its own
// array check turns away objects, null and plain values; an empty array is a valid empty list.
Result<std::vector<SuggestedActionPayload>> parse_suggested_actions_column_text(
    std::string_view text) {
  TRY_ASSIGN(Node node, json::parse(text));
  return read_suggested_actions(node);
}

// Unknown text falls back to Captured and reports nothing, whereas `read_relay_item` passes on an
// error from reading the state.
IntentState intent_state_from_column_text(std::string_view text) {
  const auto state = enum_from_str<IntentState>(text);
  return state.value_or(IntentState::Captured);
}

// Whatever is not exactly "image" or "file" counts as text, so "Image" with a capital gives Text.
// There is no error to handle.
ItemType item_type_from_column_text(std::string_view text) {
  if (text == "image") return ItemType::Image;
  if (text == "file") return ItemType::File;
  return ItemType::Text;
}

// ---- value form ----

JsonValue item_type_to_json_value(ItemType type) {
  return std::string(as_str(type));
}

// The value counterpart of `write_source_context_json`, with the same keys and the same nulls for
// absent values.
JsonValue source_context_value(const SourceContextPayload& v) {
  return JsonValue{
      {"source_kind", as_str(v.source_kind)},   {"source_app", opt_text(v.source_app)},
      {"source_url", opt_text(v.source_url)},   {"source_title", opt_text(v.source_title)},
      {"source_device_id", v.source_device_id}, {"captured_at", dt(v.captured_at)}};
}

JsonValue semantic_context_value(const SemanticContextPayload& v) {
  JsonValue obj = JsonValue::object();
  obj["primary_label"] = v.primary_label;
  obj["summary"] = opt_text(v.summary);
  obj["extracted_text_preview"] = opt_text(v.extracted_text_preview);
  // Set before the loop: without it, a context with no tags would lack the key, as the loop would
  // not run.
  obj["tags"] = JsonValue::array();
  for (const auto& tag : v.tags) obj["tags"].push_back(tag);
  return obj;
}

JsonValue trust_context_value(const TrustContextPayload& v) {
  return JsonValue{{"local_first", v.local_first},
                   {"provenance", as_str(v.provenance)},
                   {"expires_at", opt_dt(v.expires_at)},
                   {"revoked_at", opt_dt(v.revoked_at)}};
}

JsonValue suggested_actions_value(const std::vector<SuggestedActionPayload>& v) {
  // Starts as an array so that no actions give [] and not null, matching the streamed form.
  JsonValue arr = JsonValue::array();
  for (const auto& a : v) {
    arr.push_back(JsonValue{{"id", as_str(a.id)},
                            {"label", a.label},
                            {"priority", a.priority},
                            {"enabled", a.enabled}});
  }
  return arr;
}

JsonValue halvex_metadata_value(const HalvexMetadataPayload& v) {
  JsonValue obj = JsonValue::object();
  obj["enabled"] = v.enabled;
  obj["eligible"] = v.eligible;
  obj["bypassed"] = v.bypassed;
  // JSON has no number for NaN or infinity, so an entropy that is not finite becomes null, the
  // same as one that is absent.
  obj["entropy"] =
      v.entropy && std::isfinite(*v.entropy) ? JsonValue(*v.entropy) : JsonValue(nullptr);
  obj["equation_weight_bytes"] = opt_i64(v.equation_weight_bytes);
  obj["verification"] = opt_text(v.verification);
  return obj;
}

// The key is a parameter because the two item forms differ: a relay item stores the type under
// "type", a stored item under "item_type".
void put_item_type_field(JsonValue& obj, const std::string& key, ItemType type) {
  obj[key] = item_type_to_json_value(type);
}
void put_optional_i64_field(JsonValue& obj, const std::string& key,
                            const std::optional<int64_t>& v) {
  obj[key] = opt_i64(v);
}
// Shared by the relay and the stored item form, so the key and the rule for absence are set in one
// place. The key is put even without a context, holding null.
void put_source_context_field(JsonValue& obj, const std::optional<SourceContextPayload>& v) {
  obj["source_context"] = v ? source_context_value(*v) : JsonValue(nullptr);
}
void put_semantic_context_field(JsonValue& obj, const std::optional<SemanticContextPayload>& v) {
  obj["semantic_context"] = v ? semantic_context_value(*v) : JsonValue(nullptr);
}
// The list is not optional, so there is no null here; an item without actions gets an empty array.
void put_suggested_actions_field(JsonValue& obj, const std::vector<SuggestedActionPayload>& v) {
  obj["suggested_actions"] = suggested_actions_value(v);
}
void put_intent_state_field(JsonValue& obj, IntentState v) {
  obj["intent_state"] = as_str(v);
}
void put_trust_context_field(JsonValue& obj, const std::optional<TrustContextPayload>& v) {
  obj["trust_context"] = v ? trust_context_value(*v) : JsonValue(nullptr);
}
void put_halvex_metadata_field(JsonValue& obj, const std::optional<HalvexMetadataPayload>& v) {
  obj["halvex_metadata"] = v ? halvex_metadata_value(*v) : JsonValue(nullptr);
}
// Keeps "not given" apart from false by storing null, as the streamed writer does.
void put_deleted_field(JsonValue& obj, const std::optional<bool>& v) {
  obj["deleted"] = v ? JsonValue(*v) : JsonValue(nullptr);
}
// The equation is copied as it is, so the object keeps its own value and the item stays unchanged.
void put_halvex_equation_field(JsonValue& obj, const std::optional<JsonValue>& v) {
  obj["halvex_equation"] = v ? *v : JsonValue(nullptr);
}

// The value counterpart of `write_relay_item_json`: it sets the same 18 keys in the same order, so
// a field added to one belongs in the other too.
JsonValue relay_item_to_json_value(const RelayItemPayload& item) {
  JsonValue obj = JsonValue::object();
  obj["id"] = item.id;
  put_item_type_field(obj, "type", item.type);
  obj["name"] = opt_text(item.name);
  obj["mime_type"] = opt_text(item.mime_type);
  put_optional_i64_field(obj, "size_bytes", item.size_bytes);
  obj["sha256"] = opt_text(item.sha256);
  obj["updated_at"] = dt(item.updated_at);
  obj["device_id"] = item.device_id;
  obj["text_content"] = opt_text(item.text_content);
  obj["bytes_b64"] = opt_text(item.bytes_b64);
  put_deleted_field(obj, item.deleted);
  put_halvex_equation_field(obj, item.halvex_equation);
  put_halvex_metadata_field(obj, item.halvex_metadata);
  put_source_context_field(obj, item.source_context);
  put_semantic_context_field(obj, item.semantic_context);
  put_suggested_actions_field(obj, item.suggested_actions);
  put_intent_state_field(obj, item.intent_state);
  put_trust_context_field(obj, item.trust_context);
  return obj;
}

// The form of a stored item. Compared with the relay form it adds "content_ref", "created_at" and
// "text_preview", and leaves out the text content, the encoded bytes, the deleted flag and both
// halvex fields. The put functions keep the keys they share with the relay form alike.
JsonValue item_to_json_value(const StoredItem& item) {
  JsonValue obj = JsonValue::object();
  obj["id"] = item.id;
  put_item_type_field(obj, "item_type", item.item_type);
  obj["content_ref"] = item.content_ref;
  obj["created_at"] = dt(item.created_at);
  obj["updated_at"] = dt(item.updated_at);
  obj["device_id"] = item.device_id;
  obj["name"] = opt_text(item.name);
  obj["mime_type"] = opt_text(item.mime_type);
  put_optional_i64_field(obj, "size_bytes", item.size_bytes);
  obj["sha256"] = opt_text(item.sha256);
  obj["text_preview"] = opt_text(item.text_preview);
  put_source_context_field(obj, item.source_context);
  put_semantic_context_field(obj, item.semantic_context);
  put_suggested_actions_field(obj, item.suggested_actions);
  put_intent_state_field(obj, item.intent_state);
  put_trust_context_field(obj, item.trust_context);
  return obj;
}

}  // namespace ferrylo::model
