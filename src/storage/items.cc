/*
 * Stores and reads items as rows of the `items` table, one StoredItem for each row. Writes go
 * through a single upsert whose 16 parameters follow the column order of the shared SELECT; reads
 * of whole items use that SELECT and map_item_row, which turns JSON text back into payloads.
 * Functions that take a Connection lock it themselves, while those that take a Guard run under a
 * lock the caller already holds, so that several can form one transaction. A failed prepare, step
 * or column conversion goes back to the caller as an error.
 */
#include "storage/items.h"

#include <fmt/format.h>

#include "model/json_forms.h"
#include "util/random.h"
#include "util/time.h"

namespace ferrylo::storage {
namespace {

using model::StoredItem;

// Being a macro, this joins at compile time with the literal that follows it, and the space after
// `items` keeps the two apart. map_item_row reads by position, so a column added, removed or moved
// here needs the same change in its indexes.
#define ITEM_COLUMNS                                                                   \
  "SELECT id, type, content_ref, created_at, updated_at, device_id, name, mime_type, " \
  "size_bytes, sha256, text_preview, source_context_json, semantic_context_json, "     \
  "suggested_actions_json, intent_state, trust_context_json FROM items "

// When the id is taken, `excluded` stands for the values of the attempted insert. If the row holds
// 10:00 and 09:00 is written, `updated_at` stays at 10:00 while the other columns take the new
// values. The comparison is made on the stored text, so it follows time order only as long as all
// time stamps are written in one format and offset.
constexpr std::string_view UPSERT_SQL =
    "INSERT INTO items (id, type, content_ref, created_at, updated_at, device_id, name, "
    "mime_type, size_bytes, sha256, text_preview, source_context_json, semantic_context_json, "
    "suggested_actions_json, intent_state, trust_context_json) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16) "
    "ON CONFLICT(id) DO UPDATE SET "
    "type = excluded.type, "
    "content_ref = excluded.content_ref, "
    "created_at = excluded.created_at, "
    "updated_at = CASE WHEN excluded.updated_at >= items.updated_at THEN excluded.updated_at "
    "ELSE items.updated_at END, "
    "device_id = excluded.device_id, "
    "name = excluded.name, "
    "mime_type = excluded.mime_type, "
    "size_bytes = excluded.size_bytes, "
    "sha256 = excluded.sha256, "
    "text_preview = excluded.text_preview, "
    "source_context_json = excluded.source_context_json, "
    "semantic_context_json = excluded.semantic_context_json, "
    "suggested_actions_json = excluded.suggested_actions_json, "
    "intent_state = excluded.intent_state, "
    "trust_context_json = excluded.trust_context_json";

// A JSON column: NULL gives `empty`, text is read whole by `parse`.
template <class T, class Parse>
Result<T> json_column(const sql::Statement& row, int index, T empty, Parse parse) {
  TRY_ASSIGN(const auto text, sql::optional_text(row, index));
  if (!text) return empty;
  auto parsed = parse(*text);
  // Text that does not parse fails the whole row, with the column index in the error, so damaged
  // JSON is never mistaken for a NULL column.
  if (!parsed) return std::unexpected(sql::conversion_error(index, parsed.error().text()));
  return T(std::move(*parsed));
}

// Takes only the first step, so further matches are ignored and no match gives an empty optional.
// `p2` is left out when the SQL has no `?2`. The statement is declared after the guard and is
// therefore destroyed before it, while the connection is still locked.
Result<std::optional<StoredItem>> query_one(Connection& db, std::string_view sql,
                                            std::string_view p1,
                                            std::optional<std::string_view> p2 = std::nullopt) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), sql));
  stmt.bind_text(1, p1);
  if (p2) stmt.bind_text(2, *p2);
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<StoredItem>();
  TRY_ASSIGN(auto item, map_item_row(stmt));
  return std::optional<StoredItem>(std::move(item));
}

}  // namespace

Status upsert_item(Connection& db, const StoredItem& item) {
  auto guard = db.lock();
  return upsert_item(guard, item);
}

// A context that is not set is bound as NULL, which json_column reads back as not set. The
// suggested actions are written as JSON text even when the list is empty.
Status upsert_item(Connection::Guard& guard, const StoredItem& item) {
  using model::direct_json_text;
  std::optional<std::string> source, semantic, trust;
  if (item.source_context) {
    source = direct_json_text(*item.source_context, model::write_source_context_json);
  }
  if (item.semantic_context) {
    semantic = direct_json_text(*item.semantic_context, model::write_semantic_context_json);
  }
  if (item.trust_context) {
    trust = direct_json_text(*item.trust_context, model::write_trust_context_json);
  }
  const std::string actions =
      direct_json_text(item.suggested_actions, model::write_suggested_actions_json);

  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), UPSERT_SQL));
  // Parameters count from 1 but map_item_row's columns from 0: `sha256` is parameter 10 here and
  // column 9 there.
  stmt.bind_text(1, item.id);
  stmt.bind_text(2, model::as_str(item.item_type));
  stmt.bind_text(3, item.content_ref);
  stmt.bind_text(4, util::format_rfc3339_offset(item.created_at));
  stmt.bind_text(5, util::format_rfc3339_offset(item.updated_at));
  stmt.bind_text(6, item.device_id);
  stmt.bind_optional_text(7, item.name);
  stmt.bind_optional_text(8, item.mime_type);
  stmt.bind_optional_int64(9, item.size_bytes);
  stmt.bind_optional_text(10, item.sha256);
  stmt.bind_optional_text(11, item.text_preview);
  stmt.bind_optional_text(12, source);
  stmt.bind_optional_text(13, semantic);
  stmt.bind_text(14, actions);
  stmt.bind_text(15, model::as_str(item.intent_state));
  stmt.bind_optional_text(16, trust);
  return stmt.run();
}

Result<std::optional<StoredItem>> get_item(Connection& db, std::string_view id) {
  return query_one(db, ITEM_COLUMNS "WHERE id = ?1", id);
}

Result<std::vector<StoredItem>> list_items(Connection& db) {
  auto guard = db.lock();
  // Records of one time stamp come in a fixed order, so a send can tell beforehand which of
  // its own a push will take.
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(
                            guard.get(), ITEM_COLUMNS "ORDER BY updated_at DESC, id ASC LIMIT ?1"));
  stmt.bind_int64(1, LOCAL_ITEM_LIMIT);
  std::vector<StoredItem> items;
  // The end of the rows is the only successful way out; the lock is held until then, and an error
  // on the way discards the items gathered so far.
  for (;;) {
    TRY_ASSIGN(const bool row, stmt.step());
    if (!row) return items;
    TRY_ASSIGN(auto item, map_item_row(stmt));
    items.push_back(std::move(item));
  }
}

// Rows of other devices are passed over even when they are newer. There is no second sort key as
// in list_items, so which of two matches with the same `updated_at` comes back is not fixed.
Result<std::optional<StoredItem>> find_item_by_content_ref(Connection& db,
                                                           std::string_view content_ref,
                                                           std::string_view device_id) {
  return query_one(
      db, ITEM_COLUMNS "WHERE content_ref = ?1 AND device_id = ?2 ORDER BY updated_at DESC LIMIT 1",
      content_ref, device_id);
}

Result<bool> item_exists(Connection& db, std::string_view id) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), "SELECT 1 FROM items WHERE id = ?1"));
  stmt.bind_text(1, id);
  // The step's result is the answer: true on a row, false on none. A database failure stays an
  // error, so callers must not read it as "not stored".
  return stmt.step();
}

// Taking the caller's guard lets a time stamp be checked and the row changed under one lock, with
// no other user of the connection in between. A time stamp that cannot be read is an error, not
// none.
Result<std::optional<util::UtcTime>> item_updated_at(Connection::Guard& db, std::string_view id) {
  TRY_ASSIGN(auto stmt,
             sql::Statement::prepare(db.get(), "SELECT updated_at FROM items WHERE id = ?1"));
  stmt.bind_text(1, id);
  TRY_ASSIGN(const bool row, stmt.step());
  if (!row) return std::optional<util::UtcTime>();
  TRY_ASSIGN(const util::UtcTime at, sql::datetime_column(stmt, 0));
  return std::optional<util::UtcTime>(at);
}

Result<std::optional<util::UtcTime>> item_updated_at(Connection& db, std::string_view id) {
  auto guard = db.lock();
  return item_updated_at(guard, id);
}

// Rows of every device count. With two items on one file this gives 2, and 1 after the first row
// is deleted, so the file is still needed.
Result<int64_t> count_items_with_content_ref(Connection& db, std::string_view content_ref) {
  auto guard = db.lock();
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(
                            guard.get(), "SELECT COUNT(*) FROM items WHERE content_ref = ?1"));
  stmt.bind_text(1, content_ref);
  TRY_ASSIGN(const bool row, stmt.step());
  return row ? stmt.column_int64(0) : 0;
}

Status delete_item_row(Connection& db, std::string_view id) {
  auto guard = db.lock();
  return delete_item_row(guard, id);
}

// An id that is not stored also succeeds, since a DELETE that matches nothing is no error; a
// caller that must know has to look first. Only the row goes: the content file and the sync log
// are left to the caller.
Status delete_item_row(Connection::Guard& guard, std::string_view id) {
  TRY_ASSIGN(auto stmt, sql::Statement::prepare(guard.get(), "DELETE FROM items WHERE id = ?1"));
  stmt.bind_text(1, id);
  return stmt.run();
}

// The statement must already stand on a row, selected with the columns of ITEM_COLUMNS. The first
// column that fails ends the mapping, and the half-filled item is dropped.
Result<StoredItem> map_item_row(const sql::Statement& row) {
  StoredItem item;
  TRY_ASSIGN(item.id, sql::required_text(row, 0));
  TRY_ASSIGN(const auto type, sql::required_text(row, 1));
  item.item_type = model::item_type_from_column_text(type);
  TRY_ASSIGN(item.content_ref, sql::required_text(row, 2));
  TRY_ASSIGN(item.created_at, sql::datetime_column(row, 3));
  TRY_ASSIGN(item.updated_at, sql::datetime_column(row, 4));
  TRY_ASSIGN(item.device_id, sql::required_text(row, 5));
  TRY_ASSIGN(item.name, sql::optional_text(row, 6));
  TRY_ASSIGN(item.mime_type, sql::optional_text(row, 7));
  TRY_ASSIGN(item.size_bytes, sql::optional_int64(row, 8));
  TRY_ASSIGN(item.sha256, sql::optional_text(row, 9));
  TRY_ASSIGN(item.text_preview, sql::optional_text(row, 10));
  TRY_ASSIGN(item.source_context, json_column(row, 11, std::optional<model::SourceContextPayload>(),
                                              model::parse_source_context_column_text));
  TRY_ASSIGN(item.semantic_context,
             json_column(row, 12, std::optional<model::SemanticContextPayload>(),
                         model::parse_semantic_context_column_text));
  TRY_ASSIGN(item.suggested_actions,
             json_column(row, 13, std::vector<model::SuggestedActionPayload>(),
                         model::parse_suggested_actions_column_text));
  TRY_ASSIGN(const auto intent, sql::optional_text(row, 14));
  // A NULL state reads as Captured. upsert_item binds a text for this column, so saving such an
  // item again replaces the NULL.
  item.intent_state =
      intent ? model::intent_state_from_column_text(*intent) : model::IntentState::Captured;
  TRY_ASSIGN(item.trust_context, json_column(row, 15, std::optional<model::TrustContextPayload>(),
                                             model::parse_trust_context_column_text));
  return item;
}

// The uuid keeps references apart that are made in the same millisecond. Both arguments go in
// unchecked, and the dot is added here: pass "txt", not ".txt".
std::string new_content_ref(std::string_view directory, std::string_view extension) {
  return fmt::format("{}/{}-{}.{}", directory, util::utc_now().unix_millis(), util::new_uuid_v4(),
                     extension);
}

}  // namespace ferrylo::storage
