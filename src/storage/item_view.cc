/*
 * Turns stored rows into display views: the row is taken by value and its fields are moved across,
 * while its content reference is resolved through the store, and for a text item the note may be
 * read from disk.
 */
#include "storage/item_view.h"

#include "platform/fs.h"
#include "storage/storage.h"
#include "util/utf8.h"

namespace ferrylo::storage {

ItemView to_item_view(const Storage& storage, model::StoredItem item, NoteText note) {
  ItemView view;
  const auto file = content_path(storage, item.content_ref);
  if (item.item_type == model::ItemType::Text) {
    // With Leave the file is not read; record_note_item relies on this and fills `text_content`
    // from the text it already holds.
    if (file && note == NoteText::Read) {
      auto text = platform::read_file(*file);
      if (text && util::is_valid_utf8(*text)) view.text_content = std::move(*text);
    }
    view.content_ref = std::move(item.content_ref);
  } else {
    // A reference that would leave the root is shown as stored, never resolved.
    view.content_ref = file ? platform::path_display(*file) : item.content_ref;
    // Must follow the line above, which still copies the reference from `item` when `file` is
    // empty.
    view.storage_path = std::move(item.content_ref);
  }
  view.id = std::move(item.id);
  view.type = item.item_type;
  view.created_at = item.created_at;
  view.updated_at = item.updated_at;
  view.device_id = std::move(item.device_id);
  view.name = std::move(item.name);
  view.mime_type = std::move(item.mime_type);
  view.size_bytes = item.size_bytes;
  view.sha256 = std::move(item.sha256);
  view.text_preview = std::move(item.text_preview);
  view.source_context = std::move(item.source_context);
  view.semantic_context = std::move(item.semantic_context);
  view.suggested_actions = std::move(item.suggested_actions);
  view.intent_state = item.intent_state;
  view.trust_context = std::move(item.trust_context);
  return view;
}

std::vector<ItemView> to_item_views(const Storage& storage, std::vector<model::StoredItem> items,
                                    NoteText note) {
  std::vector<ItemView> views;
  views.reserve(items.size());
  // Views keep the order of `items`, whose elements are left moved-from.
  for (auto& item : items) views.push_back(to_item_view(storage, std::move(item), note));
  return views;
}

}  // namespace ferrylo::storage
