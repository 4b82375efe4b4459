#pragma once

#include <string>

#include "storage/item_view.h"
#include "util/json_writer.h"

namespace ferrylo::console {

// The item's name when it has one (an empty name counts), else its id.
std::string item_display_name(const storage::ItemView& item);

// The seven-key summary that the results of sending and pulling list: `id`, `mime_type`,
// `name`, `sha256`, `size_bytes`, `type`, `updated_at` (absent values as null).
util::JsonValue item_summary_json(const storage::ItemView& item);

}  // namespace ferrylo::console
