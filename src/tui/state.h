#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/status.h"
#include "storage/bundle_manifest.h"
#include "storage/item_view.h"
#include "storage/sync_log.h"
#include "tui/toolkit/widgets.h"
#include "util/error.h"
#include "util/time.h"

// The dashboard's whole state, owned by the event loop and lent to every dashboard step.
namespace ferrylo::tui {

enum class TuiPage { Dashboard, Stream, Devices, Help };
inline constexpr size_t PAGE_COUNT = 4;

enum class StatusTone { Info, Success, Warning, Error };

struct DetailOverlay {
  std::string title;
  std::string body;
  uint16_t scroll = 0;
  // Where the body's rows start, so a frame scrolled far down wraps only what it shows.
  mutable WrapCache wrap{};
  bool operator==(const DetailOverlay&) const = default;
};
struct ConfirmDeleteOverlay {
  std::string item_id;
  std::string item_name;
  bool operator==(const ConfirmDeleteOverlay&) const = default;
};
// A draft's characters and line feeds as far as they were counted, so that a frame counts only
// what was typed since the one before. Not part of any state: two always compare equal.
struct DraftCounts {
  uint64_t revision = 0;
  size_t bytes = 0;  // the counts are of the draft's first `bytes` bytes
  size_t characters = 0;
  size_t line_feeds = 0;
  bool operator==(const DraftCounts&) const { return true; }
};
struct ComposerOverlay {
  std::string draft;
  uint64_t revision = 0;  // moves when the draft is replaced, not typed on, for the caches
  mutable WrapCache wrap{};
  mutable DraftCounts counts{};

  // Typing goes on at the end of the draft: the rows wrapped and the counts taken before the
  // edit stay known.
  void append(std::string_view text);
  void pop_scalar();  // the last Unicode scalar value, if any
  // As cli::count_characters and cli::count_lines count the draft, at the cost of what changed.
  size_t characters() const;
  size_t lines() const;
  bool operator==(const ComposerOverlay&) const = default;
};
struct ActionPaletteOverlay {
  size_t selected = 0;
  bool operator==(const ActionPaletteOverlay&) const = default;
};
using TuiOverlay =
    std::variant<DetailOverlay, ConfirmDeleteOverlay, ComposerOverlay, ActionPaletteOverlay>;

// Which overlay is open, for comparing modes and choosing sizes without the overlay's contents.
enum class OverlayKind { None, Detail, ConfirmDelete, Composer, ActionPalette };
OverlayKind overlay_kind(const TuiOverlay& overlay);
OverlayKind overlay_kind(const std::optional<TuiOverlay>& overlay);

enum class PaletteAction {
  Refresh,
  Pull,
  Compose,
  CopyText,
  OpenItem,
  ExportItem,
  MarkLater,
  MarkDone,
  Revoke,
  Delete,
  OpenPairPage
};
inline constexpr size_t PALETTE_ROWS = 11;
struct PaletteRow {
  PaletteAction action;
  const char* title;
  const char* description;
};
// The palette's rows in row order.
extern const PaletteRow PALETTE[PALETTE_ROWS];

struct TuiSnapshot {
  cli::StatusSnapshot status;
  std::vector<storage::SyncLogEntry> recent_activity;  // newest first, at most 24
};

// The last failed load of a bundle's preview: shown in its place, and not tried again by
// itself while the same item stays selected.
struct BundlePreviewFailure {
  std::string item_id;
  std::string text;  // the status line's "Bundle preview failed: {}" text
};

struct BundlePreview {
  std::string item_id;
  storage::ConversationBundleManifestPayload manifest;
  std::string transcript;  // valid UTF-8, at most 1 MiB
};

// A local date and time as the refresh recorded it: the instant and the local offset then.
struct LocalTime {
  util::UtcTime utc;
  int32_t offset_seconds = 0;
};
LocalTime local_now();

// The Stream rows of one item list and filter, kept so that a frame and the keys do not build
// every item's search text again each time they ask.
struct FilteredRows {
  const void* items = nullptr;
  size_t count = 0;
  uint64_t revision = 0;
  std::string filter;
  std::vector<size_t> rows;
  bool valid = false;
  bool operator==(const FilteredRows&) const { return true; }  // not part of any state
};

// The user's own key moved the selected item within the list (an intent change puts it on top):
// where j and k go from it, the items that were below and above it before.
struct MovedSelection {
  std::string item_id;
  std::optional<std::string> above;
  std::optional<std::string> below;
};

// A status line's text and the item names (or paths) in it, which the footer squeezes to what
// the line leaves once the rest of it is in view.
struct StatusText {
  struct Name {
    size_t offset = 0;  // in bytes, into `text`
    size_t size = 0;
    bool operator==(const Name&) const = default;
  };
  std::string text;
  std::vector<Name> names;

  StatusText() = default;
  explicit StatusText(std::string plain) : text(std::move(plain)) {}
  StatusText& add(std::string_view plain);
  StatusText& add(const StatusText& other);
  StatusText& name(std::string_view name);
  bool operator==(const StatusText&) const = default;
};
// `before`, the name, then `after`.
StatusText naming(std::string_view before, std::string_view name, std::string_view after);

// What the keys change of the screen, kept from before a key that may be the first bytes of a
// paste's start mark (an Esc that closes the composer), and put back when the rest of the mark
// comes: the paste lands where it was pasted, as if that key had not been typed.
struct ScreenBeforeKey {
  std::optional<TuiOverlay> overlay;
  std::string filter;
  std::string filter_input;
  std::string filter_before_edit;
  bool filter_editing = false;
  TuiPage page = TuiPage::Dashboard;
  bool page_focused = false;
  size_t selected_item = 0;
  StatusText status;
  StatusTone status_tone = StatusTone::Info;
};

struct TuiApp {
  std::string filter;
  std::string filter_input;
  std::string filter_before_edit;
  std::string status_message;
  StatusTone status_tone = StatusTone::Info;
  // The names in `status_message` (see StatusText).
  std::vector<StatusText::Name> status_names;
  std::optional<BundlePreview> bundle_preview;
  std::optional<BundlePreviewFailure> bundle_preview_failure;
  // The item whose note text was last read for the Stream preview (see load_selected_text).
  std::string text_tried_for;
  std::optional<TuiSnapshot> snapshot;
  std::optional<TuiOverlay> overlay;
  size_t selected_item = 0;
  size_t selected_device = 0;
  std::optional<LocalTime> last_refresh;
  bool page_focused = false;
  bool filter_editing = false;
  bool should_quit = false;
  TuiPage page = TuiPage::Dashboard;
  // Moves whenever the snapshot is replaced.
  uint64_t snapshot_revision = 0;
  std::optional<MovedSelection> moved_selection;
  // The items whose leaving-out of the relay push the status line has told this session.
  std::vector<std::string> left_out_told;
  // From before the keys just routed that may be the first bytes of a paste's start mark.
  std::optional<ScreenBeforeKey> before_cut_mark;
  // The Help page's first line shown, and the largest that still fills the page, which the last
  // frame drawn of it found (the keys stop there).
  uint16_t help_scroll = 0;
  mutable uint16_t help_scroll_limit = 0;
  mutable FilteredRows filtered_rows;
  // Set by the event loop: draws a frame of the state as it is, for a step that is about to
  // block on the relay. None in tests.
  std::function<void()> redraw;
};

void set_status(TuiApp& app, std::string text, StatusTone tone);
void set_status(TuiApp& app, StatusText text, StatusTone tone);
// The status line's text with its names, to be set again later.
StatusText status_text(const TuiApp& app);
// Says what is about to run ("Pulling from relay...") and draws it before the work blocks.
void announce(TuiApp& app, std::string text);
// The failure of a step that reached the relay, as an Error in the status line: `what`, then the
// failure text on one line.
void report_relay_failure(TuiApp& app, StatusText what, const StorageError& error);
void report_relay_failure(TuiApp& app, std::string_view what, const StorageError& error);

// The item list (the snapshot's local items) and the device list (the relay's devices).
const std::vector<storage::ItemView>* item_list(const TuiApp& app);
const std::vector<relay::PairDevice>* device_list(const TuiApp& app);

// The filter as it is matched: trimmed of Unicode white space, ASCII letters lower-cased.
std::string prepare_filter(std::string_view filter);
// What a filter is matched against: the item's display name, id, type, preview, MIME type,
// Smart label, tags, source, trust and intent, joined by single spaces, ASCII lower-cased.
std::string item_search_text(const storage::ItemView& item);
// The index of the first item at or after `from` that the prepared filter matches, or none.
std::optional<size_t> next_matching_item(const std::vector<storage::ItemView>& items,
                                         std::string_view prepared, size_t from);
// The Stream list's rows under the current filter: indices into the item list, ascending.
std::vector<size_t> filtered_item_indices(const TuiApp& app);
// The Stream row of the item `id`, or none when the list does not show it.
std::optional<size_t> stream_row_of(const TuiApp& app, std::string_view id);
// The item of the selected Stream row, or none.
const storage::ItemView* selected_item(const TuiApp& app);
void move_selection(TuiApp& app, int step);
// Jumps to the first or the last row of the current page's list. A jump, like a change of the
// filter, forgets where a moved item came from: the next step counts rows again.
void select_first(TuiApp& app);
void select_last(TuiApp& app);
void clamp_selections(TuiApp& app);

}  // namespace ferrylo::tui
