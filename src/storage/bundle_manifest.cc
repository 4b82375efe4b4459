/*
 * Turns a conversation bundle manifest into indented JSON text and back. Parsing goes top down:
 * the text becomes a node tree, the root record is read field by field, and its list of entries
 * goes to a reader of its own, with the first failure returned at once. Two field tables drive the
 * reading, and callbacks receive each field by its number, so a table and its switch must change
 * together. The writer spells its keys separately. Whether paths, hashes and sizes make sense is
 * left to the bundle reader.
 */
#include "storage/bundle_manifest.h"

#include <array>

#include "util/json_reader.h"
#include "util/json_writer.h"
#include "util/utf8.h"

namespace ferrylo::storage {

namespace json = util::json;
using json::FieldSpec;
using json::Node;
using json::Presence;
using json::RecordSpec;

namespace {

// Indexed by the value of BundleEntryRole, in both directions: Reference is 0, Attachment is 1. A
// role added to the enum needs its name at the same position here.
constexpr std::array<std::string_view, 2> ROLE_NAMES{"reference", "attachment"};

// A row's position is the number parse_bundle_manifest switches on: "title" is 1, and "entries" is
// 7 and falls to the default. Moving a row without its case would put a value into the wrong
// field, and between two strings the compiler would not notice.
constexpr FieldSpec MANIFEST_FIELDS[] = {
    {"bundle_version", Presence::Required},    {"title", Presence::Required},
    {"source_label", Presence::Optional},      {"source_url", Presence::Optional},
    {"created_at", Presence::Required},        {"transcript_path", Presence::Required},
    {"transcript_sha256", Presence::Required}, {"entries", Presence::Required},
};
// The same rule ties these rows to read_entry. "sha256" is 5 and taken by the default, so a
// seventh row without a case of its own would overwrite the hash.
constexpr FieldSpec ENTRY_FIELDS[] = {
    {"path", Presence::Required},       {"role", Presence::Required},
    {"name", Presence::Required},       {"mime_type", Presence::Optional},
    {"size_bytes", Presence::Required}, {"sha256", Presence::Required},
};
constexpr RecordSpec MANIFEST{"ConversationBundleManifestPayload", MANIFEST_FIELDS};
constexpr RecordSpec ENTRY{"ConversationBundleEntryPayload", ENTRY_FIELDS};

// Moves a successful read into the field, or passes the error on and leaves the field as it was.
// This lets each switch case be a single return, whatever type it reads.
template <class T>
Status set(T& field, Result<T> read) {
  if (!read) return std::unexpected(std::move(read).error());
  field = std::move(*read);
  return {};
}

// The record reader also takes a record written as an array of its values; a manifest is an
// object at both levels and nothing else.
Status expect_object(const Node& node, std::string_view record) {
  if (node.type != Node::Type::Object) return util::fail(json::type_error(node, record));
  return {};
}

Result<BundleEntryRole> read_role(const Node& node) {
  if (node.type != Node::Type::String) return util::fail(json::type_error(node, "a string"));
  TRY_ASSIGN(size_t index, json::read_variant(node, ROLE_NAMES));
  return static_cast<BundleEntryRole>(index);
}

Result<ConversationBundleEntryPayload> read_entry(const Node& node) {
  TRY_STATUS(expect_object(node, "struct ConversationBundleEntryPayload"));
  ConversationBundleEntryPayload e;
  TRY_STATUS(json::read_record(node, ENTRY, [&](size_t field, const Node& v) -> Status {
    switch (field) {
      case 0:
        return set(e.path, json::read_string(v));
      case 1:
        return set(e.role, read_role(v));
      case 2:
        return set(e.name, json::read_string(v));
      case 3:
        return set(e.mime_type, json::read_optional_string(v));
      case 4:
        // The sign is not tested here; the bundle reader refuses a negative size before it
        // converts the value to unsigned.
        return set(e.size_bytes, json::read_i64(v));
      default:
        return set(e.sha256, json::read_string(v));
    }
  }));
  return e;
}

Result<std::vector<ConversationBundleEntryPayload>> read_entries(const Node& node) {
  TRY_STATUS(json::expect_array(node, "a sequence"));
  std::vector<ConversationBundleEntryPayload> entries;
  // The count comes from nodes already parsed, so it cannot ask for more room than the text
  // accounts for. The limit on entries is applied later, by the bundle reader.
  entries.reserve(node.size());
  for (const Node& item : node.items()) {
    // The first bad entry ends the read with its error; no partial list is returned.
    TRY_ASSIGN(ConversationBundleEntryPayload e, read_entry(item));
    entries.push_back(std::move(e));
  }
  return entries;
}

// Covers the strings the writer takes from the caller; the role and the time are left out because
// the program makes their text itself. A new string field must be added here too, or its bytes go
// out unchecked.
bool all_utf8(const ConversationBundleManifestPayload& m) {
  // An absent value passes: it is written as null and has no bytes to check.
  const auto ok = [](const std::optional<std::string>& s) { return !s || util::is_valid_utf8(*s); };
  if (!util::is_valid_utf8(m.bundle_version) || !util::is_valid_utf8(m.title) ||
      !ok(m.source_label) || !ok(m.source_url) || !util::is_valid_utf8(m.transcript_path) ||
      !util::is_valid_utf8(m.transcript_sha256)) {
    return false;
  }
  for (const auto& e : m.entries) {
    if (!util::is_valid_utf8(e.path) || !util::is_valid_utf8(e.name) || !ok(e.mime_type) ||
        !util::is_valid_utf8(e.sha256)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string_view bundle_entry_role_name(BundleEntryRole role) {
  // There is no range check, so `role` must be one of the declared values.
  return ROLE_NAMES[static_cast<size_t>(role)];
}

std::string_view bundle_entry_role_folder(BundleEntryRole role) {
  // Not the same words as the role names: a Reference entry has the role "reference" but a path
  // under "files/".
  return role == BundleEntryRole::Reference ? "files" : "attachments";
}

Result<std::string> write_bundle_manifest(const ConversationBundleManifestPayload& m) {
  // JSON text is UTF-8; a peer's strict reader would refuse anything else.
  if (!all_utf8(m)) return util::fail(StorageError::json("manifest text is not valid UTF-8"));
  std::string out;
  util::JsonWriter w(out, /*pretty=*/true);
  w.begin_object();
  // Keys appear in the order of these calls. They repeat the names in the field tables: if a
  // required one were renamed only here, the parser would refuse the text, and an optional one
  // would be skipped as unknown.
  w.key("bundle_version").string(m.bundle_version);
  w.key("title").string(m.title);
  w.key("source_label").string_or_null(m.source_label);
  w.key("source_url").string_or_null(m.source_url);
  w.key("created_at").string(util::format_rfc3339_z(m.created_at));
  w.key("transcript_path").string(m.transcript_path);
  w.key("transcript_sha256").string(m.transcript_sha256);
  w.key("entries").begin_array();
  for (const auto& e : m.entries) {
    w.begin_object();
    w.key("path").string(e.path);
    w.key("role").string(bundle_entry_role_name(e.role));
    w.key("name").string(e.name);
    w.key("mime_type").string_or_null(e.mime_type);
    w.key("size_bytes").integer(e.size_bytes);
    w.key("sha256").string(e.sha256);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

Result<ConversationBundleManifestPayload> parse_bundle_manifest(std::string_view text) {
  TRY_ASSIGN(Node root, json::parse(text));
  TRY_STATUS(expect_object(root, "struct ConversationBundleManifestPayload"));
  ConversationBundleManifestPayload m;
  TRY_STATUS(json::read_record(root, MANIFEST, [&](size_t field, const Node& v) -> Status {
    switch (field) {
      case 0:
        return set(m.bundle_version, json::read_string(v));
      case 1:
        return set(m.title, json::read_string(v));
      case 2:
        return set(m.source_label, json::read_optional_string(v));
      case 3:
        return set(m.source_url, json::read_optional_string(v));
      case 4:
        return set(m.created_at, json::read_datetime(v));
      case 5:
        return set(m.transcript_path, json::read_string(v));
      case 6:
        return set(m.transcript_sha256, json::read_string(v));
      default:
        return set(m.entries, read_entries(v));
    }
  }));
  return m;
}

}  // namespace ferrylo::storage
