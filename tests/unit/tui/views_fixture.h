/*
 * Builds dashboard data, draws it with draw() into a Buffer and reads the cells back as text, so
 * that a view can be checked without a terminal. Items and a pair status go into snapshot(), its
 * result into app_with(), that into render(), and the returned Buffer is what the search helpers
 * walk. The helpers share no state; ages are counted back from the clock at the moment an item or
 * device is built.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/answer_records.h"
#include "storage/item_view.h"
#include "tui/draw.h"
#include "tui/state.h"
#include "tui/toolkit/buffer.h"
#include "tui/toolkit/terminal.h"
#include "util/time.h"

// Frames of the dashboard drawn into an in-memory buffer, and the data to draw.
namespace ferrylo::tui::testing {

inline util::UtcTime seconds_ago(int64_t seconds) {
  util::UtcTime t = util::utc_now();
  t.seconds -= seconds;
  return t;
}

inline storage::ItemView text_item(std::string id, std::optional<std::string> name,
                                   std::string text = "hello") {
  storage::ItemView item;
  item.id = std::move(id);
  item.type = model::ItemType::Text;
  item.name = std::move(name);
  item.mime_type = "text/plain";
  item.size_bytes = static_cast<int64_t>(text.size());
  item.updated_at = seconds_ago(90);
  // Copied, because a second clock read could give a different time.
  item.created_at = item.updated_at;
  item.device_id = "dev-local-0001";
  item.text_preview = text;
  item.text_content = text;
  return item;
}

inline storage::ItemView file_item(std::string id, std::string name, std::string mime) {
  storage::ItemView item = text_item(std::move(id), std::move(name));
  // The type is chosen before the next line moves mime away: "image/png" gives Image,
  // "application/pdf" gives File.
  item.type = mime.starts_with("image/") ? model::ItemType::Image : model::ItemType::File;
  item.mime_type = std::move(mime);
  // text_item filled both with its default "hello", which a file item must not carry.
  item.text_preview.reset();
  item.text_content.reset();
  item.size_bytes = 2048;
  item.storage_path = "blobs/abc.bin";
  return item;
}

inline relay::PairDevice device(std::string label, std::string type = "phone") {
  // Members are initialized in order, so label is copied into the id before .label moves it.
  return {.device_id = "dev-" + label,
          .device_type = std::move(type),
          .label = std::move(label),
          .last_seen_at = seconds_ago(120).unix_millis(),
          .transport_preference = "relay"};
}

inline relay::PairStatus remote_status(uint64_t paired_count, uint64_t item_count,
                                       std::vector<relay::PairDevice> devices = {}) {
  // A count of 1 gives paired = false, 2 gives true. The count is not derived from devices, so a
  // caller who needs the two to agree must pass both.
  return {.devices = std::move(devices),
          .paired = paired_count > 1,
          .paired_device_count = paired_count,
          .item_count = item_count};
}

inline TuiSnapshot snapshot(std::vector<storage::ItemView> items,
                            std::optional<relay::PairStatus> remote = std::nullopt) {
  TuiSnapshot s;
  s.status.pairing = {.device_id = "3f2b8c1e-5d6a-4b7c-8e9f-9a7d4c2e1b0f",
                      .pairing_token = "HX-AB12-CD34-EF56",
                      .display_name = "Ferrylo 3f2b8c1e"};
  s.status.items = std::move(items);
  s.status.api_base = "http://127.0.0.1:9/api";
  s.status.data_dir = "/home/u/.local/share/ferrylo/cli";
  s.status.remote = std::move(remote);
  return s;
}

inline TuiApp app_with(std::optional<TuiSnapshot> snap, TuiPage page = TuiPage::Dashboard) {
  TuiApp app;
  app.snapshot = std::move(snap);
  app.page = page;
  app.status_message = "Live session refreshed.";
  app.status_tone = StatusTone::Success;
  return app;
}

inline Buffer render(const TuiApp& app, uint16_t width = 100, uint16_t height = 30) {
  Buffer buffer(Rect{0, 0, width, height});
  Frame frame(buffer);
  draw(app, frame);
  return buffer;
}

// The symbols of one row, one per cell.
inline std::vector<std::string> row_cells(const Buffer& buffer, uint16_t y) {
  std::vector<std::string> cells;
  for (uint16_t x = 0; x < buffer.area().width; ++x) cells.push_back(buffer.at(x, y).symbol);
  return cells;
}

inline std::string screen(const Buffer& buffer) {
  std::string out;
  for (uint16_t y = 0; y < buffer.area().height; ++y) out += buffer.row_text(y) + "\n";
  return out;
}

struct Pos {
  uint16_t x = 0, y = 0;
  bool operator==(const Pos&) const = default;
};

// The cell where `needle` starts, searching rows top to bottom.
inline std::optional<Pos> find(const Buffer& buffer, std::string_view needle) {
  // A symbol can be several bytes, so cells are joined until they reach the needle's byte length,
  // and the answer is a cell, not a byte offset: in the cells "é", "a", "b" the needle "ab" is
  // found at x = 1. starts_with lets the last symbol run past the needle. A match cannot span
  // rows, and an empty needle matches at the first cell.
  for (uint16_t y = 0; y < buffer.area().height; ++y) {
    const auto cells = row_cells(buffer, y);
    for (uint16_t x = 0; x < cells.size(); ++x) {
      std::string joined;
      for (uint16_t i = x; i < cells.size() && joined.size() < needle.size(); ++i) {
        joined += cells[i];
      }
      if (joined.starts_with(needle)) return Pos{x, y};
    }
  }
  return std::nullopt;
}

inline bool shows(const Buffer& buffer, std::string_view needle) {
  return find(buffer, needle).has_value();
}

}  // namespace ferrylo::tui::testing
