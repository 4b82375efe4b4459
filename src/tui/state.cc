/*
 * Holds the logic behind the dashboard's state: draft counting, status messages, filtering and
 * selection. Items and devices are read from app.snapshot, so the accessors cope with its absence.
 * A Stream selection is a row among the filtered items, not an index into the item list, and
 * passes through filtered_item_indices, which caches its rows until the snapshot or filter
 * changes. Status messages carry the byte ranges of names beside their text, and the two are
 * replaced together.
 */
#include "tui/state.h"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <variant>

#include "console/format.h"
#include "console/item_summary.h"
#include "tui/labels.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

constexpr size_t RELAY_FAILURE_LIMIT = 160;

// `current` moved by `step` and kept within 0 to count - 1 (0 for an empty list).
size_t stepped(size_t current, int step, size_t count) {
  if (count == 0) return 0;
  const size_t last = count - 1;
  if (step < 0) {
    // Widened before negating, since the smallest int has no positive counterpart.
    const size_t back = static_cast<size_t>(-static_cast<int64_t>(step));
    // The upper bound matters when the list has shrunk: current 9, step -1 and count 5 give 4, not
    // 8.
    return current < back ? 0 : std::min(current - back, last);
  }
  const size_t forward = static_cast<size_t>(step);
  // Compares the distance left instead of adding first, so nothing can overflow; the first test
  // keeps the subtraction from wrapping. Current 3, step 10 and count 5 give 4.
  return current >= last || last - current < forward ? last : current + forward;
}

// An empty list gives 0 instead of wrapping around, so 0 does not prove that a row exists.
size_t last_index(size_t count) {
  return count == 0 ? 0 : count - 1;
}

size_t device_count(const TuiApp& app) {
  const auto* devices = device_list(app);
  return devices ? devices->size() : 0;
}

// Counts what was added to the draft since it was last counted.
void count_new_text(const ComposerOverlay& composer) {
  DraftCounts& counts = composer.counts;
  // A new revision or a draft shorter than the counted part makes the totals stale, so counting
  // restarts. It also keeps the substr offset below within the draft.
  if (counts.revision != composer.revision || counts.bytes > composer.draft.size()) {
    counts = DraftCounts{.revision = composer.revision};
  }
  // Only the uncounted tail is scanned: after 1000 counted bytes, appending 3 costs a scan of 3.
  const std::string_view added = std::string_view(composer.draft).substr(counts.bytes);
  counts.characters += util::scalar_count(added);
  counts.line_feeds += static_cast<size_t>(std::ranges::count(added, '\n'));
  counts.bytes = composer.draft.size();
}

}  // namespace

void ComposerOverlay::append(std::string_view text) {
  // Taken before the text grows: wrapped rows ahead of the old end stay usable. The counts catch
  // up when they are next asked for.
  const size_t end = draft.size();
  draft += text;
  forget_rows_from(wrap, TextPos{0, end});
}

void ComposerOverlay::pop_scalar() {
  if (draft.empty()) return;
  // The counts must cover the whole draft before the last scalar is subtracted from them. Lowering
  // counts.bytes along with the draft then spares a full recount.
  count_new_text(*this);
  const size_t start = util::last_scalar_start(draft);
  counts.characters -= 1;
  if (draft[start] == '\n') counts.line_feeds -= 1;
  draft.erase(start);
  counts.bytes = start;
  forget_rows_from(wrap, TextPos{0, start});
}

size_t ComposerOverlay::characters() const {
  count_new_text(*this);
  return counts.characters;
}

size_t ComposerOverlay::lines() const {
  count_new_text(*this);
  // A last line without its line feed counts too; an empty draft is one line.
  if (draft.empty()) return 1;
  // "a\nb" has one line feed and gives 2; "a\n" also has one but gives 1.
  return counts.line_feeds + (draft.back() == '\n' ? 0 : 1);
}

// Each row pairs an action with its title and description. The array bound is fixed: surplus rows
// do not compile, and missing ones would be left value-initialized.
const PaletteRow PALETTE[PALETTE_ROWS] = {
    {PaletteAction::Refresh, "Refresh session",
     "Reload local cache, remote status, and recent activity."},
    {PaletteAction::Pull, "Pull from relay",
     "Import newly shared relay items and propagate deletes."},
    {PaletteAction::Compose, "Compose text note",
     "Write a note directly from the TUI and push it into the stream."},
    {PaletteAction::CopyText, "Copy selected text",
     "Copy the currently selected text item to the clipboard."},
    {PaletteAction::OpenItem, "Open selected item",
     "Open the selected item with the desktop default app."},
    {PaletteAction::ExportItem, "Export selected item",
     "Export the selected stream item to Downloads."},
    {PaletteAction::MarkLater, "Mark selected item later",
     "Keep the artifact and mark its intent as pending."},
    {PaletteAction::MarkDone, "Mark selected item done",
     "Mark the selected Smart Ferry as completed."},
    {PaletteAction::Revoke, "Revoke selected Smart Ferry",
     "Keep the row but revoke this Smart Ferry's intent."},
    {PaletteAction::Delete, "Delete selected item",
     "Remove the selected item locally and publish the deletion snapshot."},
    {PaletteAction::OpenPairPage, "Open pair page",
     "Open the active Ferrylo pair page in your browser."},
};

LocalTime local_now() {
  // The offset is looked up for this same instant, so the pair stays consistent across a clock
  // change.
  const util::UtcTime now = util::utc_now();
  return {now, util::local_utc_offset(now)};
}

OverlayKind overlay_kind(const TuiOverlay& overlay) {
  return std::visit(
      [](const auto& open) {
        using T = std::decay_t<decltype(open)>;
        if constexpr (std::is_same_v<T, DetailOverlay>) {
          return OverlayKind::Detail;
        } else if constexpr (std::is_same_v<T, ConfirmDeleteOverlay>) {
          return OverlayKind::ConfirmDelete;
        } else if constexpr (std::is_same_v<T, ComposerOverlay>) {
          return OverlayKind::Composer;
        } else {
          // Makes a new overlay alternative a compile error here until it gets its own branch.
          static_assert(std::is_same_v<T, ActionPaletteOverlay>);
          return OverlayKind::ActionPalette;
        }
      },
      overlay);
}

OverlayKind overlay_kind(const std::optional<TuiOverlay>& overlay) {
  return overlay ? overlay_kind(*overlay) : OverlayKind::None;
}

StatusText& StatusText::add(std::string_view plain) {
  text += plain;
  return *this;
}

StatusText& StatusText::add(const StatusText& other) {
  // Offsets are rebased before the text is appended, while text.size() is still where `other` will
  // begin. After a 5-byte text, a name at offset 1 ends up at 6.
  for (const Name& n : other.names) names.push_back({text.size() + n.offset, n.size});
  text += other.text;
  return *this;
}

StatusText& StatusText::name(std::string_view name) {
  // Recorded first, because the current length is the name's starting offset.
  names.push_back({text.size(), name.size()});
  text += name;
  return *this;
}

StatusText naming(std::string_view before, std::string_view name, std::string_view after) {
  StatusText text{std::string(before)};
  text.name(name).add(after);
  return text;
}

void set_status(TuiApp& app, std::string text, StatusTone tone) {
  set_status(app, StatusText(std::move(text)), tone);
}

void set_status(TuiApp& app, StatusText text, StatusTone tone) {
  app.status_message = std::move(text.text);
  // The ranges index into status_message, so keeping old ones with a new text would mark the wrong
  // bytes.
  app.status_names = std::move(text.names);
  app.status_tone = tone;
}

StatusText status_text(const TuiApp& app) {
  StatusText text(app.status_message);
  text.names = app.status_names;
  return text;
}

void announce(TuiApp& app, std::string text) {
  set_status(app, std::move(text), StatusTone::Info);
  // Called right here so that the message can show before the caller starts slow work; without a
  // redraw hook only the status changes.
  if (app.redraw) app.redraw();
}

void report_relay_failure(TuiApp& app, StatusText what, const StorageError& error) {
  // The limit applies to the error text alone. Appending after `what` leaves its name offsets
  // valid.
  what.add(": ").add(console::squeeze_text(error.text(), RELAY_FAILURE_LIMIT));
  set_status(app, std::move(what), StatusTone::Error);
}

void report_relay_failure(TuiApp& app, std::string_view what, const StorageError& error) {
  report_relay_failure(app, StatusText(std::string(what)), error);
}

// The pointer leads into the snapshot and must not be kept across a refresh, which replaces it.
const std::vector<storage::ItemView>* item_list(const TuiApp& app) {
  return app.snapshot ? &app.snapshot->status.items : nullptr;
}

const std::vector<relay::PairDevice>* device_list(const TuiApp& app) {
  // Without the remote part there is no device list at all, which differs from an empty one.
  if (!app.snapshot || !app.snapshot->status.remote) return nullptr;
  return &app.snapshot->status.remote->devices;
}

std::string prepare_filter(std::string_view filter) {
  return util::ascii_lower(util::trim_unicode_whitespace(filter));
}

std::string item_search_text(const storage::ItemView& item) {
  std::string text = console::item_display_name(item);
  for (const std::string& piece : {
           item.id,
           std::string(model::as_str(item.type)),
           item.text_preview.value_or(""),
           item.mime_type.value_or(""),
           smart_label_text(item),
           tags_text(item),
           source_context_text(item),
           trust_label(item),
           std::string(intent_label(item.intent_state)),
       }) {
    // The space keeps the end of one field and the start of the next from forming a match
    // together.
    text += ' ';
    text += piece;
  }
  return util::ascii_lower(text);
}

std::optional<size_t> next_matching_item(const std::vector<storage::ItemView>& items,
                                         std::string_view prepared, size_t from) {
  for (size_t i = from; i < items.size(); ++i) {
    // An empty filter matches without building the search text.
    if (prepared.empty() || item_search_text(items[i]).find(prepared) != std::string::npos) {
      return i;
    }
  }
  return std::nullopt;
}

std::vector<size_t> filtered_item_indices(const TuiApp& app) {
  std::vector<size_t> rows;
  const auto* items = item_list(app);
  if (!items) return rows;
  FilteredRows& kept = app.filtered_rows;
  // The revision is part of the key because a new snapshot could reuse the same address and count.
  // Code that changes searchable fields in place must raise it too, or old rows are returned.
  if (kept.valid && kept.items == items->data() && kept.count == items->size() &&
      kept.revision == app.snapshot_revision && kept.filter == app.filter) {
    return kept.rows;
  }
  const std::string prepared = prepare_filter(app.filter);
  for (auto i = next_matching_item(*items, prepared, 0); i;
       i = next_matching_item(*items, prepared, *i + 1)) {
    rows.push_back(*i);
  }
  // Stores the filter as typed, since the check above compares it before any trimming or
  // lowercasing.
  kept = FilteredRows{items->data(), items->size(), app.snapshot_revision, app.filter, rows, true};
  return rows;
}

const storage::ItemView* selected_item(const TuiApp& app) {
  const auto* items = item_list(app);
  if (!items) return nullptr;
  const auto rows = filtered_item_indices(app);
  if (app.selected_item >= rows.size()) return nullptr;
  // Two lookups: with rows {2, 5, 7} and selected_item 1, this is item 5 of the full list.
  return &(*items)[rows[app.selected_item]];
}

// An item hidden by the filter has no row and gives nullopt, even though it is in the snapshot.
std::optional<size_t> stream_row_of(const TuiApp& app, std::string_view id) {
  if (!app.snapshot) return std::nullopt;
  const auto rows = filtered_item_indices(app);
  const auto& items = *item_list(app);
  for (size_t row = 0; row < rows.size(); ++row)
    if (items[rows[row]].id == id) return row;
  return std::nullopt;
}

namespace {

// A step from an item the user just moved goes to its old neighbour, not to its new one.
bool step_from_moved(TuiApp& app, int step) {
  // Taken out whatever happens next, so the remembered neighbours serve one step at most.
  const std::optional<MovedSelection> moved = std::exchange(app.moved_selection, std::nullopt);
  if (!moved || step == 0) return false;
  const storage::ItemView* item = selected_item(app);
  // The neighbours apply only while the moved item is still the selected one.
  if (!item || item->id != moved->item_id) return false;
  const std::optional<std::string>& target = step > 0 ? moved->below : moved->above;
  if (!target) return false;
  // Say B moved from A B C to A C B, with C remembered as below. A step down goes to C in row 1,
  // where plain stepping would stay on B in the last row. If the neighbour is gone or filtered
  // out, the caller steps normally.
  const std::optional<size_t> row = stream_row_of(app, *target);
  if (!row) return false;
  app.selected_item = *row;
  return true;
}

}  // namespace

void move_selection(TuiApp& app, int step) {
  switch (app.page) {
    case TuiPage::Stream:
      if (step_from_moved(app, step)) break;
      app.selected_item = stepped(app.selected_item, step, filtered_item_indices(app).size());
      break;
    case TuiPage::Devices:
      app.selected_device = stepped(app.selected_device, step, device_count(app));
      break;
    case TuiPage::Dashboard:
    case TuiPage::Help:
      break;
  }
}

void select_first(TuiApp& app) {
  switch (app.page) {
    case TuiPage::Stream:
      // A jump drops the remembered neighbours, so a later step goes by the rows as they now
      // stand.
      app.moved_selection.reset();
      app.selected_item = 0;
      break;
    case TuiPage::Devices:
      app.selected_device = 0;
      break;
    case TuiPage::Dashboard:
    case TuiPage::Help:
      break;
  }
}

void select_last(TuiApp& app) {
  switch (app.page) {
    case TuiPage::Stream:
      app.moved_selection.reset();
      app.selected_item = last_index(filtered_item_indices(app).size());
      break;
    case TuiPage::Devices:
      app.selected_device = last_index(device_count(app));
      break;
    case TuiPage::Dashboard:
    case TuiPage::Help:
      break;
  }
}

// Needed after the items, the filter or the devices change. Empty lists leave 0, which
// selected_item still answers with null.
void clamp_selections(TuiApp& app) {
  app.selected_item = std::min(app.selected_item, last_index(filtered_item_indices(app).size()));
  app.selected_device = std::min(app.selected_device, last_index(device_count(app)));
}

}  // namespace ferrylo::tui
