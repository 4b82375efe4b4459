#pragma once

#include "storage/item_view.h"
#include "util/json_writer.h"

namespace ferrylo::cli {

// An item view as a JSON object with its 18 keys (absent values null).
util::JsonValue item_view_json(const storage::ItemView& view);

}  // namespace ferrylo::cli
