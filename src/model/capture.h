#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/stored_item.h"

// How an item was captured, and the Smart Ferry context derived from an item's own fields.
namespace ferrylo::model {

inline constexpr std::string_view BUNDLE_MIME_TYPE =
    "application/vnd.ferrylo.conversation-bundle+zip";
inline constexpr std::string_view BUNDLE_EXTENSION = "ferrylobundle";
inline constexpr int64_t LARGE_ITEM_BYTES = 104'857'600;
inline constexpr size_t EXTRACTED_PREVIEW_CHARS = 180;

struct CaptureContext {
  std::optional<std::string> source_app;
  std::optional<std::string> source_url;
  std::optional<std::string> source_title;
  TrustProvenance provenance = TrustProvenance::Local;
  SourceKind source_kind = SourceKind::Composer;
};

// Stamps a newly captured item: intent captured, fresh source and trust contexts, smart context.
void apply_capture_context(StoredItem& item, const CaptureContext& capture);
// Fills in what the item lacks, updates a non-local provenance, keeps the intent, re-derives.
void merge_capture_context(StoredItem& item, const CaptureContext& capture);
SourceContextPayload build_source_context(const CaptureContext& capture,
                                          const std::string& device_id, UtcTime captured_at);
// Replaces the semantic context and the suggested actions.
void derive_smart_context(StoredItem& item);

// Splits at Unicode white space, joins with single spaces, keeps the first 180 scalar values.
std::optional<std::string> condense_text(const std::optional<std::string>& text);
bool is_conversation_bundle_file(const StoredItem& item);
bool has_bundle_extension(std::string_view name);
// On an already lower-cased name: the last extension is .zip, .7z, .rar, .tar or .gz.
bool is_archive_name(std::string_view lower_name);
void push_unique_tag(std::vector<std::string>& tags, std::string_view tag);
SuggestedActionPayload new_suggested_action(SuggestedActionId id, std::string label,
                                            int64_t priority, bool enabled);
// Stable: equal priorities keep their order.
void sort_actions_by_priority(std::vector<SuggestedActionPayload>& actions);

}  // namespace ferrylo::model
