/*
 * Draws the current page of the dashboard into a frame, working from the application state alone.
 * draw_page selects the page; the Dashboard and Stream pages show a loading panel until a snapshot
 * exists, then split their body into areas and fill each with a widget. The wording comes from
 * separate functions that return strings, so it can change without touching the layout. The state
 * is taken as const, so corrections made while drawing, such as clamping the selection, last for
 * that frame only.
 */
#include "tui/pages.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "cli/pair_url.h"
#include "console/format.h"
#include "console/item_summary.h"
#include "model/enums.h"
#include "tui/devices_help.h"
#include "tui/labels.h"
#include "tui/theme.h"
#include "tui/toolkit/layout.h"
#include "tui/toolkit/widgets.h"
#include "util/compiler_warnings.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

// Applies to names and ids read from the payload; the entry's own item_id goes through short_id
// instead.
constexpr size_t ACTIVITY_NAME_LIMIT = 28;

// A payload member that is a JSON string, if there is one.
const std::string* payload_string(const util::JsonValue& payload, const char* key) {
  // A payload that is no object, a missing key and a value of another type all give null, so
  // callers need one fallback. A non-null result points into the payload and lasts only as long as
  // it does.
  if (!payload.is_object()) return nullptr;
  const auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

void draw_activity(const TuiSnapshot& snapshot, Frame& frame, const Rect& area) {
  std::vector<ListItem> rows;
  // An empty log gets one explanatory row in place of a bare panel; the loop below then adds
  // nothing.
  if (snapshot.recent_activity.empty()) {
    ListItem empty;
    empty.content.push(
        Line("No local activity yet. Import, send, or pull something first.", muted_style()));
    rows.push_back(std::move(empty));
  }
  for (const auto& entry : snapshot.recent_activity) {
    ListItem row;
    row.content.push(Line(activity_title(entry), body_style()));
    row.content.push(Line(activity_detail(entry), muted_style()));
    rows.push_back(std::move(row));
  }
  List list;
  list.items = std::move(rows);
  list.block = panel_block("Recent activity");
  // Local to this call and left without a selection: the activity list is for reading, and no
  // position is carried to the next frame.
  ListState state;
  frame.render_stateful_widget(list, area, state);
}

std::string stream_list_title(const TuiApp& app) {
  // Editing comes first and shows filter_input, the text being typed, even when it is blank. After
  // that a non-blank filter hides the focus mark, so "active" appears in this title only for an
  // unfiltered list.
  if (app.filter_editing) return "Stream filter: " + app.filter_input;
  if (!util::is_blank(app.filter)) return "Stream filtered by '" + app.filter + "'";
  return app.page_focused ? "Stream \u2022 active" : "Stream";
}

}  // namespace

uint64_t linked_device_count(const relay::PairStatus& status) {
  // One is taken off for this device itself: a count of 3 gives 2 and a count of 1 gives 0. The
  // test keeps a count of 0 at 0 rather than letting the subtraction go below it.
  return status.paired_device_count > 0 ? status.paired_device_count - 1 : 0;
}

std::string pair_url_text(const TuiSnapshot& snapshot) {
  return cli::pair_url(snapshot.status.pairing.pairing_token);
}

void render_card(Frame& frame, const Rect& area, std::string_view title, std::string_view value,
                 std::string_view caption, Color color) {
  Block block;
  block.border_style = Style::with_fg(color);
  block.style = Style::with_bg(CARD_BACKGROUND);
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_BEGIN
  block.title = Line(" " + std::string(title) + " ", row_title_style());
  FERRYLO_GCC12_RESTRICT_FALSE_POSITIVE_END
  const Rect inner = block.inner(area);
  // The block is drawn before the texts because they lie inside its area and have to end up on top
  // of its background.
  frame.render_widget(block, area);
  // Two lines for the value, two for the caption and the rest left empty. In the 7-line card row
  // of the Dashboard page, a one-line border above and below leaves 5 lines, which these
  // constraints just fill.
  const std::array rows_spec{Constraint::length(2), Constraint::length(2), Constraint::min(1)};
  const auto rows = split(inner, Direction::Vertical, rows_spec);

  Paragraph value_text;
  value_text.text = Text::from(value, Style::with_fg(color).bold());
  frame.render_widget(value_text, rows[0]);
  Paragraph caption_text;
  caption_text.text = Text::from(caption, muted_style());
  // Lets a caption too long for a narrow card continue on the second line of its area.
  caption_text.wrap = true;
  frame.render_widget(caption_text, rows[1]);
}

std::string activity_title(const storage::SyncLogEntry& entry) {
  std::string name;
  // The most readable name wins: the payload's "name", then its "item_id", then the entry's own id
  // in short form. A "send" entry for report.pdf five minutes old reads like "5m ago  SEND
  // report.pdf".
  if (const std::string* n = payload_string(entry.payload, "name")) {
    name = console::squeeze_text(*n, ACTIVITY_NAME_LIMIT);
  } else if (const std::string* id = payload_string(entry.payload, "item_id")) {
    name = console::squeeze_text(*id, ACTIVITY_NAME_LIMIT);
  } else {
    name = console::short_id(entry.item_id);
  }
  return console::relative_age(entry.updated_at) + "  " + util::ascii_upper(entry.op) + " " + name;
}

std::string activity_detail(const storage::SyncLogEntry& entry) {
  // The type is shown as the payload spells it, not as an item_kind_badge word, with "item" when
  // there is none. The ids come from the entry itself, even where the title took its id from the
  // payload.
  const std::string* type = payload_string(entry.payload, "type");
  return (type ? *type : std::string("item")) + "  |  device " +
         console::short_id(entry.device_id) + "  |  item " + console::short_id(entry.item_id);
}

std::string session_pulse_text(const TuiSnapshot& snapshot) {
  const cli::StatusSnapshot& status = snapshot.status;
  // Stands unless a remote status is present. The device, transport and storage lines do not
  // depend on the relay, so the panel stays useful offline.
  std::string summary = "Remote status unavailable right now.";
  if (status.remote) {
    // With a device count of 3, 12 items and a paired session this gives "2 paired peers, 12
    // item(s), connected".
    summary = std::to_string(linked_device_count(*status.remote)) + " paired peers, " +
              std::to_string(status.remote->item_count) + " item(s), " +
              (status.remote->paired ? "connected" : "waiting");
  }
  std::string text;
  text += "Device: " + status.pairing.display_name + "\n";
  text += "Pair token: " + status.pairing.pairing_token + "\n";
  text += "Pair URL: " + pair_url_text(snapshot) + "\n";
  text += "Transport: " + std::string(model::as_str(status.transport_mode)) + "\n";
  text += std::string("Storage: ") +
          (status.storage_fallback ? "fallback profile" : "primary profile") + "\n";
  text += "\nSession summary\n" + summary + "\n";
  // Display text only: these letters bind nothing, so a change to the keys in the routing has to
  // be repeated here.
  text += "\nQuick actions\no open pair page\np pull from relay\nr refresh now";
  return text;
}

std::string stream_row_detail(const storage::ItemView& item) {
  // The stored label as it is, blank included: the list shows what the row holds.
  const std::string label =
      item.semantic_context ? item.semantic_context->primary_label : std::string("Smart Ferry");
  // A pending text item without a semantic context starts "TEXT  |  Smart Ferry  |  pending",
  // followed by its age.
  return std::string(item_kind_badge(item)) + "  |  " + label + "  |  " +
         std::string(intent_label(item.intent_state)) + "  |  " +
         console::relative_age(item.updated_at);
}

void draw_dashboard_page(const TuiApp& app, Frame& frame, const Rect& body) {
  // Must come before anything else on the page, since the code below dereferences the snapshot
  // without another test.
  if (!app.snapshot) {
    frame.render_widget(render_loading_panel("Loading Ferrylo state..."), body);
    return;
  }
  const TuiSnapshot& snapshot = *app.snapshot;
  const cli::StatusSnapshot& status = snapshot.status;
  // The cards keep a fixed height of 7 lines, and extra height goes to the activity and pulse
  // panels, which ask for at least 10.
  const std::array rows_spec{Constraint::length(7), Constraint::min(10)};
  const auto rows = split(body, Direction::Vertical, rows_spec);
  const std::array cards_spec{Constraint::percentage(25), Constraint::percentage(25),
                              Constraint::percentage(25), Constraint::percentage(25)};
  const auto cards = split(rows[0], Direction::Horizontal, cards_spec);
  const std::array bottom_spec{Constraint::percentage(58), Constraint::percentage(42)};
  const auto bottom = split(rows[1], Direction::Horizontal, bottom_spec);

  render_card(frame, cards[0], "Local cache", std::to_string(status.items.size()),
              "Items ready on this device", ACCENT);
  // Says "offline" rather than 0, so a relay that gave no status is not mistaken for an empty one.
  render_card(frame, cards[1], "Remote stream",
              status.remote ? std::to_string(status.remote->item_count) : "offline",
              "Relay snapshot visible to peers", SUCCESS);
  render_card(frame, cards[2], "Linked devices",
              std::to_string(status.remote ? linked_device_count(*status.remote) : 0),
              "Other devices in this Ferrylo session", WARNING);
  // front() is reached only when the log has entries. It is shown as the latest activity, so
  // recent_activity has to be ordered newest first.
  render_card(frame, cards[3], "Last sync activity",
              snapshot.recent_activity.empty()
                  ? std::string("quiet")
                  : console::relative_age(snapshot.recent_activity.front().updated_at),
              "Most recent local stream mutation", FOREGROUND);

  draw_activity(snapshot, frame, bottom[0]);
  frame.render_widget(panel_text(session_pulse_text(snapshot), "Session pulse"), bottom[1]);
}

void draw_stream_page(const TuiApp& app, Frame& frame, const Rect& body) {
  if (!app.snapshot) {
    frame.render_widget(render_loading_panel("Loading Ferrylo stream..."), body);
    return;
  }
  const std::array columns_spec{Constraint::percentage(37), Constraint::percentage(63)};
  const auto columns = split(body, Direction::Horizontal, columns_spec);

  const auto& items = app.snapshot->status.items;
  // These are positions in `items`, while app.selected_item is a position among these filtered
  // rows; the two must not be mixed up.
  const std::vector<size_t> rows = filtered_item_indices(app);
  std::vector<ListItem> list_rows;
  list_rows.reserve(rows.size());
  for (const size_t index : rows) {
    const storage::ItemView& item = items[index];
    list_rows.push_back(two_line_row(console::item_display_name(item), stream_row_detail(item)));
  }
  const List list = themed_list(std::move(list_rows), panel_block(stream_list_title(app)));
  ListState state;
  // The selection can lie past the end once a filter shortens the list: with rows {1, 4, 7} and
  // selected_item 5, row 2 is highlighted, which is items[7]. The empty test is needed because
  // size() - 1 would wrap around at zero.
  if (!rows.empty()) state.selected = std::min(app.selected_item, rows.size() - 1);
  frame.render_stateful_widget(list, columns[0], state);

  const storage::ItemView* selected = selected_item(app);
  const std::string active = app.page_focused ? " \u2022 active" : "";
  if (selected == nullptr) {
    frame.render_widget(panel_text("No stream item matches the current filter.", "Preview"),
                        columns[1]);
    return;
  }
  // Kept in a named local because `parts` holds views into its head and into the item; both must
  // live until render_widget returns.
  const StreamPreview preview =
      stream_preview_parts(*selected, app.bundle_preview, app.bundle_preview_failure);
  std::vector<std::string_view> parts{preview.head};
  // The same test by which stream_preview_parts supplies a text. Each part starts a line, so the
  // empty text of the other forms is left out.
  if (selected->type == model::ItemType::Text && !is_conversation_bundle(*selected)) {
    parts.push_back(preview.text);
  }
  frame.render_widget(panel_source(std::move(parts), "Preview" + active + ": " +
                                                         console::item_display_name(*selected)),
                      columns[1]);
}

void draw_page(const TuiApp& app, Frame& frame, const Rect& body) {
  // Without a default case, a compiler that checks enum switches can point out a page added to
  // TuiPage but not handled here.
  switch (app.page) {
    case TuiPage::Dashboard:
      draw_dashboard_page(app, frame, body);
      return;
    case TuiPage::Stream:
      draw_stream_page(app, frame, body);
      return;
    case TuiPage::Devices:
      draw_devices_page(app, frame, body);
      return;
    case TuiPage::Help:
      draw_help_page(app, frame, body);
      return;
  }
}

}  // namespace ferrylo::tui
