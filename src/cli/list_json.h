#pragma once

#include <functional>
#include <vector>

#include "model/stored_item.h"
#include "storage/item_view.h"
#include "storage/storage.h"
#include "util/error.h"
#include "util/json_writer.h"

// `list --json`, written directly: the same bytes as the generic form of every view, keys in
// ascending order at every level, without building a generic value of any of them.
namespace ferrylo::cli {

// One view's object. `text_content`, when set, writes that key's value in place of the view's
// own (the list streams a note from its file there).
void write_item_view_json(util::JsonWriter& w, const storage::ItemView& view,
                          const std::function<Status(util::JsonWriter&)>& text_content = {});

// Prints {"items":[...],"ok":true} and a line break for these rows, in order. Each text note
// is checked, then copied from its file in pieces, so what the command holds at a time does not
// grow with the size of a note. A note that cannot be read, or is not UTF-8, is null.
Status print_item_list_json(const storage::Storage& storage, std::vector<model::StoredItem> rows);

}  // namespace ferrylo::cli
