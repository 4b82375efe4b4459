#pragma once

#include <optional>
#include <string>
#include <vector>

#include "model/payloads.h"
#include "model/stored_item.h"

namespace ferrylo::storage {

// The display and JSON form of one stored item (`list`, `status`, the push, the dashboard).
struct ItemView {
  std::string id;
  model::ItemType type = model::ItemType::Text;
  // Image or file: the absolute path of the blob; text: the stored relative reference.
  std::string content_ref;
  // Image or file: the stored relative reference; text: none.
  std::optional<std::string> storage_path;
  model::UtcTime created_at;
  model::UtcTime updated_at;
  std::string device_id;
  std::optional<std::string> name;
  std::optional<std::string> mime_type;
  std::optional<int64_t> size_bytes;
  std::optional<std::string> sha256;
  std::optional<std::string> text_preview;
  // Text: the note's text when it can be read as UTF-8.
  std::optional<std::string> text_content;
  std::optional<model::SourceContextPayload> source_context;
  std::optional<model::SemanticContextPayload> semantic_context;
  std::vector<model::SuggestedActionPayload> suggested_actions;
  model::IntentState intent_state = model::IntentState::Captured;
  std::optional<model::TrustContextPayload> trust_context;

  bool operator==(const ItemView&) const = default;
};

struct Storage;

// Whether a text item's view carries its note's text, or leaves that to a caller that streams it.
enum class NoteText { Read, Leave };

// An image or file gets its blob's absolute path; a text item keeps its relative reference and
// carries its note's text. Cannot fail: an unreadable note only leaves `text_content` empty.
ItemView to_item_view(const Storage& storage, model::StoredItem item,
                      NoteText note = NoteText::Read);
std::vector<ItemView> to_item_views(const Storage& storage, std::vector<model::StoredItem> items,
                                    NoteText note = NoteText::Read);

}  // namespace ferrylo::storage
