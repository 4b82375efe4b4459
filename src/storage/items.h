#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/stored_item.h"
#include "storage/connection.h"
#include "storage/sqlite.h"
#include "util/error.h"

// Statements on the `items` table and its row mapping.
namespace ferrylo::storage {

// Every view of the local items reads at most this many, newest `updated_at` first.
inline constexpr int64_t LOCAL_ITEM_LIMIT = 500;

// Inserts the item, or replaces every column of the row with its id; only a stored `updated_at`
// that is later than the new one survives.
Status upsert_item(Connection& db, const model::StoredItem& item);
// The same on a connection the caller has locked, as one step of its transaction.
Status upsert_item(Connection::Guard& db, const model::StoredItem& item);

Result<std::optional<model::StoredItem>> get_item(Connection& db, std::string_view id);

// The local item list: the newest LOCAL_ITEM_LIMIT rows. One row that cannot be read fails it.
Result<std::vector<model::StoredItem>> list_items(Connection& db);

// The newest row of `device_id` with this content reference.
Result<std::optional<model::StoredItem>> find_item_by_content_ref(Connection& db,
                                                                  std::string_view content_ref,
                                                                  std::string_view device_id);

// Whether any row has this id, looked up in the whole table (not only the local item list).
Result<bool> item_exists(Connection& db, std::string_view id);
// The `updated_at` of the stored item; none when it is not stored.
Result<std::optional<util::UtcTime>> item_updated_at(Connection& db, std::string_view id);
Result<std::optional<util::UtcTime>> item_updated_at(Connection::Guard& db, std::string_view id);

// The number of rows that refer to one content file.
Result<int64_t> count_items_with_content_ref(Connection& db, std::string_view content_ref);

Status delete_item_row(Connection& db, std::string_view id);
Status delete_item_row(Connection::Guard& db, std::string_view id);

// A row of the 16 item columns in table order.
Result<model::StoredItem> map_item_row(const sql::Statement& row);

// "{directory}/{unix millis}-{uuid}.{extension}", e.g. "notes/1718000000000-<uuid>.txt".
std::string new_content_ref(std::string_view directory, std::string_view extension);

}  // namespace ferrylo::storage
