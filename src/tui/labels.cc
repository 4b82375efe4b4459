/*
 * Turns an item's stored fields into the words and composed bodies that the dashboard draws. Small
 * label functions supply a fallback word where a field is absent, and the Detail body and the
 * Stream preview are assembled from them as lists of lines joined by newlines. Both composed texts
 * pick their form in the same order: bundle first, then whatever is not text, then text, so a text
 * item that counts as a bundle gets the bundle form. No state is kept between calls; ages and
 * dates also depend on the clock and the local time zone.
 */
#include "tui/labels.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>

#include "console/format.h"
#include "console/item_summary.h"
#include "model/capture.h"
#include "tui/toolkit/text.h"
#include "util/utf8.h"

namespace ferrylo::tui {
namespace {

using storage::ItemView;

// A word's position is the numeric value of the state it names, so the order here must follow the
// enum, not the alphabet or the screen.
constexpr std::array<std::string_view, 6> INTENT_LABELS{"captured", "pending", "sent",
                                                        "resumed",  "done",    "revoked"};
// Looked up by position too: a word inserted in the middle shifts the label of each kind after it.
constexpr std::array<std::string_view, 7> SOURCE_KIND_LABELS{
    "composer", "paste", "drag drop", "file picker", "browser share", "relay", "direct"};
constexpr std::array<std::string_view, 3> PROVENANCE_LABELS{"local", "paired device",
                                                            "browser extension"};
// The declared size has to grow with the list. Too many words do not compile, but too few leave
// empty labels at the end without an error.
constexpr std::array<std::string_view, 7> SUGGESTED_ACTION_LABELS{
    "copy", "open", "download", "open bundle", "send to device", "resume later", "summarize later"};

constexpr size_t SUGGESTED_ACTIONS_SHOWN = 4;
// A SHA-256 in hex has 64 characters, so the preview panel squeezes it; the Detail overlay prints
// the whole value.
constexpr size_t PREVIEW_SHA256_CHARS = 38;

// The newline goes between parts, with none after the last. An empty part therefore becomes a
// blank line: {"a", "", "b"} gives "a\n\nb". A part may hold several lines itself, as the result
// of smart_detail_lines does.
std::string join_lines(const std::vector<std::string>& parts) {
  return fmt::format("{}", fmt::join(parts, "\n"));
}

// A size as shown: a negative one as 0 bytes.
std::string size_text(const std::optional<int64_t>& size) {
  if (!size) return "--";
  // The clamp comes before the cast because -1 cast to uint64_t would show as 18446744073709551615
  // bytes.
  return console::format_bytes(*size < 0 ? 0 : static_cast<uint64_t>(*size));
}

// The preview only when it was loaded for this very item.
const BundlePreview* preview_for(const ItemView& item,
                                 const std::optional<BundlePreview>& preview) {
  // The result points into the caller's optional, so it is valid only while that preview stays in
  // place. The transcript is not copied.
  return preview && preview->item_id == item.id ? &*preview : nullptr;
}

// Full content wins over the stored preview. Presence decides, not length: an empty text_content
// is returned as empty text and `missing` is not used.
std::string text_of(const ItemView& item, std::string_view missing) {
  if (item.text_content) return *item.text_content;
  if (item.text_preview) return *item.text_preview;
  return std::string(missing);
}

// Same preference as text_of, but without a copy. The view refers to the item or to `missing`, so
// both must outlive it; the caller below passes a string literal for that reason.
std::string_view text_view_of(const ItemView& item, std::string_view missing) {
  if (item.text_content) return *item.text_content;
  if (item.text_preview) return *item.text_preview;
  return missing;
}

}  // namespace

// A different MIME type does not rule a bundle out, because the name is still tried: an item sent
// as application/octet-stream counts when its name has a bundle extension.
bool is_conversation_bundle(const ItemView& item) {
  if (item.mime_type && *item.mime_type == model::BUNDLE_MIME_TYPE) return true;
  return item.name && model::has_bundle_extension(*item.name);
}

std::string_view item_kind_badge(const ItemView& item) {
  // Asked before the switch because a bundle also has an item type of its own, which would
  // otherwise decide the badge.
  if (is_conversation_bundle(item)) return "BUNDLE";
  switch (item.type) {
    case model::ItemType::Text:
      return "TEXT";
    case model::ItemType::Image:
      return "IMAGE";
    case model::ItemType::File:
      break;
  }
  return "FILE";
}

// The value must lie in 0 to 5, as operator[] does not check the index. The three lookups below
// carry the same precondition for their own tables.
std::string_view intent_label(model::IntentState intent) {
  return INTENT_LABELS[static_cast<size_t>(intent)];
}

std::string_view source_kind_label(model::SourceKind kind) {
  return SOURCE_KIND_LABELS[static_cast<size_t>(kind)];
}

std::string_view provenance_label(model::TrustProvenance provenance) {
  return PROVENANCE_LABELS[static_cast<size_t>(provenance)];
}

std::string_view suggested_action_label(model::SuggestedActionId id) {
  return SUGGESTED_ACTION_LABELS[static_cast<size_t>(id)];
}

std::string tags_text(const ItemView& item) {
  if (!item.semantic_context || item.semantic_context->tags.empty()) return "--";
  return fmt::format("{}", fmt::join(item.semantic_context->tags, ", "));
}

// The blank test only chooses between label and fallback; a label that passes is returned as
// stored, surrounding spaces included.
std::string smart_label_text(const ItemView& item) {
  if (item.semantic_context && !util::is_blank(item.semantic_context->primary_label)) {
    return item.semantic_context->primary_label;
  }
  return "Smart Ferry";
}

std::string trust_label(const ItemView& item) {
  if (!item.trust_context) return "local-first";
  const std::string_view label = provenance_label(item.trust_context->provenance);
  // Only the presence of revoked_at matters and its time is not shown: a revoked item from a
  // paired device reads "paired device, revoked".
  if (item.trust_context->revoked_at) return fmt::format("{}, revoked", label);
  return std::string(label);
}

std::string source_context_text(const ItemView& item) {
  if (!item.source_context) return "unknown";
  const std::string_view kind = source_kind_label(item.source_context->source_kind);
  const auto& app = item.source_context->source_app;
  if (app && !util::is_blank(*app)) return fmt::format("{} from {}", kind, *app);
  return std::string(kind);
}

std::string suggested_actions_text(const std::vector<model::SuggestedActionPayload>& actions) {
  std::vector<std::string_view> labels;
  for (const auto& action : actions) {
    // The limit counts labels collected, not actions visited, so a disabled action takes up no
    // place. With five actions of which the first is disabled, the other four are all shown, in
    // list order.
    if (labels.size() == SUGGESTED_ACTIONS_SHOWN) break;
    if (action.enabled) labels.push_back(suggested_action_label(action.id));
  }
  if (labels.empty()) return "--";
  return fmt::format("{}", fmt::join(labels, ", "));
}

std::string relative_age_from_millis(int64_t millis, util::UtcTime now) {
  const util::UtcTime time = util::UtcTime::from_unix_millis(millis);
  // An int64_t of milliseconds can name times far beyond any calendar date, so the range is tested
  // before the age is worked out.
  if (!util::in_calendar_range(time)) return "unknown";
  return console::relative_age(time, now);
}

// Reads the clock on each call; pass `now` to the other overload when several ages must agree or a
// result must be repeatable.
std::string relative_age_from_millis(int64_t millis) {
  return relative_age_from_millis(millis, util::utc_now());
}

std::string local_date_time(util::UtcTime t) {
  return util::format_local(t, "%Y-%m-%d %H:%M:%S");
}

std::string smart_detail_lines(const ItemView& item) {
  const auto& source = item.source_context;
  const auto& semantic = item.semantic_context;
  // The nine lines come back as one string, which item_detail_text inserts as a single part of its
  // own join. For the URL and the summary, the context is tested before its member because either
  // can be absent.
  return join_lines({
      "Smart Ferry",
      fmt::format("Intent: {}", intent_label(item.intent_state)),
      fmt::format("Label: {}", smart_label_text(item)),
      fmt::format("Source: {}", source_context_text(item)),
      fmt::format("Source URL: {}", source && source->source_url ? *source->source_url : "--"),
      fmt::format("Tags: {}", tags_text(item)),
      fmt::format("Suggested: {}", suggested_actions_text(item.suggested_actions)),
      fmt::format("Trust: {}", trust_label(item)),
      fmt::format("Summary: {}", semantic && semantic->summary ? *semantic->summary : "--"),
  });
}

DetailText item_detail_text(const ItemView& item, const std::optional<BundlePreview>& preview) {
  const std::string name = console::item_display_name(item);
  if (is_conversation_bundle(item)) {
    const BundlePreview* held = preview_for(item, preview);
    // There is no failure argument here, so a bundle still loading and one whose preview failed
    // read the same; the reason for a failure appears only in the Stream preview.
    if (!held) {
      return {fmt::format("Bundle: {}", name), "Bundle preview is not available right now."};
    }
    const auto& manifest = held->manifest;
    // "Source" and "Source URL" occur twice in this body: first from the item's source context,
    // inside smart_detail_lines, then from the bundle's manifest. The two can differ.
    std::vector<std::string> parts{
        fmt::format("File name: {}", name),
        smart_detail_lines(item),
        "",
        fmt::format("Bundle title: {}", manifest.title),
        fmt::format("Source: {}", manifest.source_label.value_or("Unknown")),
        fmt::format("Source URL: {}", manifest.source_url.value_or("--")),
        fmt::format("Created: {}", local_date_time(manifest.created_at)),
        fmt::format("Transcript SHA256: {}", manifest.transcript_sha256),
        "",
        "Transcript",
        held->transcript,
        "",
        "Entries",
    };
    for (const auto& entry : manifest.entries) {
      // Negative sizes are clamped as in size_text, but an entry's size is not optional, so there
      // is no "--" case.
      const uint64_t size = entry.size_bytes < 0 ? 0 : static_cast<uint64_t>(entry.size_bytes);
      parts.push_back(fmt::format(
          "- {}  [{} | {} | {}]", entry.path, storage::bundle_entry_role_name(entry.role),
          entry.mime_type.value_or("application/octet-stream"), console::format_bytes(size)));
    }
    return {fmt::format("Bundle: {}", name), join_lines(parts)};
  }
  // Images and other files share this form; the "Type" line tells them apart.
  if (item.type != model::ItemType::Text) {
    return {fmt::format("Item: {}", name),
            join_lines({
                fmt::format("Name: {}", name),
                smart_detail_lines(item),
                "",
                fmt::format("Type: {}", item_kind_badge(item)),
                fmt::format("Updated: {}", local_date_time(item.updated_at)),
                fmt::format("Device ID: {}", item.device_id),
                fmt::format("MIME: {}", item.mime_type.value_or("--")),
                fmt::format("Size: {}", size_text(item.size_bytes)),
                fmt::format("SHA256: {}", item.sha256.value_or("--")),
                fmt::format("Storage path: {}", item.storage_path.value_or("--")),
            })};
  }
  return {fmt::format("Text: {}", name),
          join_lines({smart_detail_lines(item), "", "Text",
                      text_of(item, "Text content is not available for this item.")})};
}

std::string stream_preview_text(const ItemView& item, const std::optional<BundlePreview>& preview,
                                const std::optional<BundlePreviewFailure>& failure) {
  const StreamPreview parts = stream_preview_parts(item, preview, failure);
  // This condition must match the one under which stream_preview_parts returns a text. In the
  // other forms the text is empty, and joining it would add a trailing newline.
  if (item.type != model::ItemType::Text || is_conversation_bundle(item)) return parts.head;
  return parts.head + "\n" + std::string(parts.text);
}

StreamPreview stream_preview_parts(const ItemView& item,
                                   const std::optional<BundlePreview>& preview,
                                   const std::optional<BundlePreviewFailure>& failure) {
  std::vector<std::string> parts{
      fmt::format("Type: {}", item_kind_badge(item)),
      fmt::format("Intent: {}", intent_label(item.intent_state)),
      fmt::format("Source: {}", source_context_text(item)),
      fmt::format("Smart label: {}", smart_label_text(item)),
      fmt::format("Tags: {}", tags_text(item)),
      fmt::format("Suggested: {}", suggested_actions_text(item.suggested_actions)),
      fmt::format("Trust: {}", trust_label(item)),
      fmt::format("Updated: {}", local_date_time(item.updated_at)),
      fmt::format("Device: {}", item.device_id),
      fmt::format("MIME: {}", item.mime_type.value_or("--")),
      fmt::format("Size: {}", size_text(item.size_bytes)),
      fmt::format("SHA256: {}",
                  item.sha256 ? console::squeeze_text(*item.sha256, PREVIEW_SHA256_CHARS) : "--"),
      "",
  };
  if (is_conversation_bundle(item)) {
    const BundlePreview* held = preview_for(item, preview);
    if (!held) {
      // The failure is matched by id as well, so that an error from another bundle does not appear
      // under this one; until a matching one arrives, the loading line stands.
      parts.push_back(failure && failure->item_id == item.id ? failure->text
                                                             : "Loading bundle preview...");
      return {join_lines(parts), {}};
    }
    size_t references = 0;
    for (const auto& entry : held->manifest.entries) {
      // The comparison adds 1 or 0. Entries of every other role count as attachments: 5 entries
      // with 2 references read "2 references, 3 attachments". The subtraction cannot wrap, since
      // the references are a subset.
      references += entry.role == storage::BundleEntryRole::Reference;
    }
    parts.push_back(fmt::format("Bundle title: {}", held->manifest.title));
    parts.push_back(fmt::format("Source: {}", held->manifest.source_label.value_or("Unknown")));
    parts.push_back(fmt::format("Entries: {} references, {} attachments", references,
                                held->manifest.entries.size() - references));
    parts.push_back("");
    parts.push_back("Transcript preview");
    parts.push_back(transcript_excerpt(held->transcript));
  } else if (item.type != model::ItemType::Text) {
    parts.push_back("File preview");
    parts.push_back(item.storage_path ? fmt::format("Stored at: {}", *item.storage_path)
                                      : "Stored path unavailable.");
    parts.push_back("");
    parts.push_back(
        "Use Enter to inspect metadata in a larger overlay or press e to export this item.");
  } else {
    parts.push_back("Text preview");
    // The head ends with its heading and no newline; whoever joins or draws the parts has to start
    // the text on a new line.
    return {join_lines(parts), text_view_of(item, "No local text preview is available.")};
  }
  return {join_lines(parts), {}};
}

std::string transcript_excerpt(std::string_view transcript) {
  std::vector<std::string_view> lines;
  bool more = false;
  size_t start = 0;
  while (start < transcript.size()) {
    // Tested only while characters remain, so exactly 26 lines, even with a final newline, get no
    // truncation note; the start of a 27th sets it. The scan stops there and the rest of a long
    // transcript is not read.
    if (lines.size() == TRANSCRIPT_EXCERPT_LINES) {
      more = true;
      break;
    }
    size_t end = transcript.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = transcript.size();
    std::string_view line = transcript.substr(start, end - start);
    // A carriage return is dropped only as part of a "\r\n" ending: "a\r\nb\r" gives "a" and
    // "b\r".
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    // Steps over the newline, or to the end after the last line, which ends the loop. Text ending
    // in a newline gains no extra empty line: "a\n" is one line.
    start = last ? end : end + 1;
  }
  std::string excerpt = fmt::format("{}", fmt::join(lines, "\n"));
  if (more) excerpt += "\n\n...truncated for preview";
  return excerpt;
}

std::string message_name(std::string_view display_name) {
  return squeeze_middle(display_name, MESSAGE_NAME_COLUMNS);
}

}  // namespace ferrylo::tui
