#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/enums.h"
#include "model/payloads.h"
#include "storage/item_view.h"
#include "tui/state.h"
#include "util/time.h"

// The short texts the dashboard shows for an item, and the composed texts of its Detail overlay
// and Stream preview. Display words, not the values' wire strings. All pure.
namespace ferrylo::tui {

// By MIME type (exactly) or else by the name's extension; the item's type is not looked at.
bool is_conversation_bundle(const storage::ItemView& item);
// "BUNDLE", "TEXT", "IMAGE" or "FILE".
std::string_view item_kind_badge(const storage::ItemView& item);

std::string_view intent_label(model::IntentState intent);  // completed shows as "done"
std::string_view source_kind_label(model::SourceKind kind);
std::string_view provenance_label(model::TrustProvenance provenance);
std::string_view suggested_action_label(model::SuggestedActionId id);

// The tags joined with ", ", or "--".
std::string tags_text(const storage::ItemView& item);
// The primary label unless blank, else "Smart Ferry".
std::string smart_label_text(const storage::ItemView& item);
// "local-first" without a trust context, else the provenance, ", revoked" once revoked.
std::string trust_label(const storage::ItemView& item);
// "unknown" without a source context, else the kind, with " from {app}" for a non-blank app.
std::string source_context_text(const storage::ItemView& item);
// The labels of the first four enabled actions joined with ", ", or "--".
std::string suggested_actions_text(const std::vector<model::SuggestedActionPayload>& actions);

// The most columns an item's name takes in a status message (an id fits), so that the rest of it
// (the outcome, the reason of a failure) still fits the line.
inline constexpr uint16_t MESSAGE_NAME_COLUMNS = 40;
// A display name as a status message gives it: a wider one keeps its start and its end around
// an ellipsis.
std::string message_name(std::string_view display_name);

// The age of an epoch-milliseconds time ("5m ago"), or "unknown" outside the calendar.
std::string relative_age_from_millis(int64_t millis, util::UtcTime now);
std::string relative_age_from_millis(int64_t millis);

// A time as the dashboard shows dates: local "%Y-%m-%d %H:%M:%S".
std::string local_date_time(util::UtcTime t);

// The nine "Smart Ferry" lines of the Detail overlay.
std::string smart_detail_lines(const storage::ItemView& item);

struct DetailText {
  std::string title;
  std::string body;
  bool operator==(const DetailText&) const = default;
};
// The Detail overlay of one Stream item: the bundle, file or text form. A preview held for
// another item counts as none.
DetailText item_detail_text(const storage::ItemView& item,
                            const std::optional<BundlePreview>& preview);

// The body of the Stream page's preview panel: twelve metadata lines, then the bundle, file or
// text part. A preview held for another item counts as none.
// The preview panel's body in two parts that each start a line: everything up to the text
// preview, and the item's own text (a view into the item, however long it is), so that a frame
// reads of a long note only what it shows.
struct StreamPreview {
  std::string head;
  std::string_view text;  // empty unless the item is a text item
};
StreamPreview stream_preview_parts(
    const storage::ItemView& item, const std::optional<BundlePreview>& preview,
    const std::optional<BundlePreviewFailure>& failure = std::nullopt);
// The two parts joined. A bundle whose preview failed shows `failure` in place of the loading
// line.
std::string stream_preview_text(const storage::ItemView& item,
                                const std::optional<BundlePreview>& preview,
                                const std::optional<BundlePreviewFailure>& failure = std::nullopt);

// The first 26 lines of a transcript, with "\n\n...truncated for preview" when there are more.
inline constexpr size_t TRANSCRIPT_EXCERPT_LINES = 26;
std::string transcript_excerpt(std::string_view transcript);

}  // namespace ferrylo::tui
