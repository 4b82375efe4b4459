/*
 * Derives what an item shows and offers from its own fields: it is sorted into a class such as PDF
 * or link note, and tags, label, summary and suggested actions follow. The entry points for a new
 * capture and for a merge first settle the source and trust contexts and then run the derivation,
 * which reads the source context and the intent state, so that order matters. The derivation
 * builds its results from scratch, so it has to run again after a field it reads has changed.
 */
#include "model/capture.h"

#include <fmt/format.h>

#include "util/utf8.h"

namespace ferrylo::model {
namespace {

std::string_view item_type_tag(ItemType type) {
  return as_str(type);
}

// These tags are not the strings of SOURCE_KIND_NAMES: DragDrop is "drag" here but "drag_drop" in
// JSON. Changing one does not change the other.
std::string_view source_kind_tag(SourceKind kind) {
  switch (kind) {
    case SourceKind::Composer:
      return "composer";
    case SourceKind::Paste:
      return "paste";
    case SourceKind::DragDrop:
      return "drag";
    case SourceKind::FilePicker:
      return "picker";
    case SourceKind::BrowserShare:
      return "browser";
    case SourceKind::Relay:
      return "relay";
    case SourceKind::Direct:
      return "direct";
  }
  return "";
}

// Finer than ItemType; where an item fits several classes, the order of the checks in `classify`
// decides.
enum class Classification { Bundle, LinkText, Text, Image, Pdf, Video, Audio, Archive, File };

struct ClassInfo {
  std::string_view tag;  // empty: no tag
  std::string_view label;
};

// Text and File carry no tag because the item type has already added "text" or "file". The
// bundle's label is empty because `derive_smart_context` builds it from the source app.
ClassInfo class_info(Classification c) {
  switch (c) {
    case Classification::Bundle:
      return {"bundle", ""};
    case Classification::LinkText:
      return {"link", "Link note"};
    case Classification::Text:
      return {"", "Text note"};
    case Classification::Image:
      return {"media", "Image"};
    case Classification::Pdf:
      return {"pdf", "PDF"};
    case Classification::Video:
      return {"video", "Video"};
    case Classification::Audio:
      return {"audio", "Audio"};
    case Classification::Archive:
      return {"archive", "Archive"};
    case Classification::File:
      return {"", "File"};
  }
  return {};
}

// Expects `lower_name` already in lower case, while `mime` is compared as it stands, so
// "Application/PDF" is recognised only through a .pdf name.
Classification classify(const StoredItem& item, const std::string& lower_name,
                        const std::string& mime, const std::optional<std::string>& preview) {
  // Has to come first: a file named x.zip with the bundle MIME type would otherwise end as an
  // archive.
  if (is_conversation_bundle_file(item)) return Classification::Bundle;
  switch (item.item_type) {
    case ItemType::Text:
      // The preview is the condensed one, so a link that starts past its 180 characters leaves the
      // item a plain text note.
      if (preview && (preview->find("http://") != std::string::npos ||
                      preview->find("https://") != std::string::npos)) {
        return Classification::LinkText;
      }
      return Classification::Text;
    case ItemType::Image:
      return Classification::Image;
    case ItemType::File:
      break;
  }
  if (mime == "application/pdf" || lower_name.ends_with(".pdf")) return Classification::Pdf;
  // "video/" and "audio/" are 6 characters long, so a shorter or absent type can match neither and
  // the name alone decides.
  if (mime.size() < 6)
    return is_archive_name(lower_name) ? Classification::Archive : Classification::File;
  if (mime.starts_with("video/")) return Classification::Video;
  if (mime.starts_with("audio/")) return Classification::Audio;
  if (is_archive_name(lower_name)) return Classification::Archive;
  return Classification::File;
}

TrustContextPayload fresh_trust(TrustProvenance provenance) {
  return TrustContextPayload{
      .local_first = true, .provenance = provenance, .expires_at = {}, .revoked_at = {}};
}

}  // namespace

// The intent is set before the derivation because the "Resume later" action depends on it. Any
// earlier source and trust context is replaced, including an expiry or a revocation.
void apply_capture_context(StoredItem& item, const CaptureContext& capture) {
  item.intent_state = IntentState::Captured;
  item.source_context = build_source_context(capture, item.device_id, item.created_at);
  item.trust_context = fresh_trust(capture.provenance);
  derive_smart_context(item);
}

// A source context already present wins over the new capture, so the first origin and its capture
// time stay.
void merge_capture_context(StoredItem& item, const CaptureContext& capture) {
  if (!item.source_context) {
    item.source_context = build_source_context(capture, item.device_id, item.created_at);
  }
  if (!item.trust_context) {
    item.trust_context = fresh_trust(capture.provenance);
  } else if (capture.provenance != TrustProvenance::Local) {
    // Only the provenance and the local-first flag change, so `expires_at` and `revoked_at`
    // survive the merge. A Local capture does not reach this branch and leaves a recorded
    // PairedDevice in place.
    item.trust_context->provenance = capture.provenance;
    item.trust_context->local_first = true;
  }
  derive_smart_context(item);
}

SourceContextPayload build_source_context(const CaptureContext& capture,
                                          const std::string& device_id, UtcTime captured_at) {
  return SourceContextPayload{.source_kind = capture.source_kind,
                              .source_app = capture.source_app,
                              .source_url = capture.source_url,
                              .source_title = capture.source_title,
                              .source_device_id = device_id,
                              .captured_at = captured_at};
}

void derive_smart_context(StoredItem& item) {
  const std::string lower_name = util::ascii_lower(item.name.value_or(""));
  const std::string mime = item.mime_type.value_or("");
  const SourceContextPayload* source = item.source_context ? &*item.source_context : nullptr;
  // Stands in for the fields of a missing source. Both arms of the conditionals below are const
  // lvalues, so the references bind without a copy and this object has to outlive them.
  const std::optional<std::string> no_text;
  const auto& source_app = source ? source->source_app : no_text;
  const auto& source_url = source ? source->source_url : no_text;
  const auto& source_title = source ? source->source_title : no_text;

  SemanticContextPayload semantic;
  semantic.extracted_text_preview = condense_text(item.text_preview);

  push_unique_tag(semantic.tags, item_type_tag(item.item_type));
  if (source) push_unique_tag(semantic.tags, source_kind_tag(source->source_kind));
  if (source_app) push_unique_tag(semantic.tags, "source");
  // Strictly above the limit: an item of exactly 104,857,600 bytes gets no tag, nor does one of
  // unknown size.
  if (item.size_bytes && *item.size_bytes > LARGE_ITEM_BYTES)
    push_unique_tag(semantic.tags, "large");

  const Classification cls = classify(item, lower_name, mime, semantic.extracted_text_preview);
  const ClassInfo info = class_info(cls);
  if (!info.tag.empty()) push_unique_tag(semantic.tags, info.tag);
  if (cls == Classification::Bundle) {
    semantic.primary_label =
        source_app ? fmt::format("{} bundle", *source_app) : "Conversation bundle";
  } else {
    semantic.primary_label = std::string(info.label);
  }

  // The title comes first, then the text preview, then a sentence built from the source app. With
  // none of the three the summary stays unset, even when a URL is known.
  if (source_title) {
    semantic.summary = condense_text(source_title);
  } else if (semantic.extracted_text_preview) {
    semantic.summary = semantic.extracted_text_preview;
  } else if (source_app) {
    semantic.summary = source_url ? fmt::format("Captured from {}: {}", *source_app, *source_url)
                                  : fmt::format("Captured from {}", *source_app);
  }

  // Captures `semantic` by reference, so it may not be called once that has been moved into the
  // item.
  const auto has_tag = [&](std::string_view t) {
    for (const auto& tag : semantic.tags) {
      if (tag == t) return true;
    }
    return false;
  };
  std::vector<SuggestedActionPayload> actions;
  if (item.item_type == ItemType::Text) {
    actions.push_back(new_suggested_action(SuggestedActionId::Copy, "Copy", 10, true));
  } else {
    actions.push_back(new_suggested_action(SuggestedActionId::Open, "Open", 10, true));
  }
  if (cls == Classification::Bundle) {
    actions.push_back(new_suggested_action(SuggestedActionId::OpenBundle, "Open bundle", 12, true));
  }
  actions.push_back(new_suggested_action(SuggestedActionId::Download, "Download", 20, true));
  if (item.intent_state != IntentState::Completed && item.intent_state != IntentState::Revoked) {
    actions.push_back(
        new_suggested_action(SuggestedActionId::ResumeLater, "Resume later", 30, true));
  }
  // "text" is the tag of the item type, so link notes qualify as well as plain ones.
  if (has_tag("text") || has_tag("pdf") || has_tag("bundle")) {
    actions.push_back(
        new_suggested_action(SuggestedActionId::SummarizeLater, "Summarize later", 50, false));
  }
  actions.push_back(
      new_suggested_action(SuggestedActionId::SendToDevice, "Send to device", 60, false));
  // The pushes above already run 10, 12, 20, 30, 50, 60; the sort keeps the list right when an
  // action is added out of turn.
  sort_actions_by_priority(actions);

  item.semantic_context = std::move(semantic);
  item.suggested_actions = std::move(actions);
}

// A space is held back until the next visible character arrives, so "  a \n b" becomes "a b" with
// a count of 3, and trailing white space is dropped. Text that is present but blank gives an empty
// string, not nullopt.
std::optional<std::string> condense_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string out;
  size_t count = 0;
  size_t pos = 0;
  bool pending_space = false;
  const std::string& s = *text;
  while (pos < s.size() && count < EXTRACTED_PREVIEW_CHARS) {
    const size_t start = pos;
    const char32_t c = util::next_scalar(s, pos);
    if (util::is_unicode_whitespace(c)) {
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) {
      out += ' ';
      pending_space = false;
      // The joining space counts towards the limit too. When it is the 180th character the result
      // ends with it.
      if (++count == EXTRACTED_PREVIEW_CHARS) break;
    }
    out.append(s, start, pos - start);
    ++count;
  }
  return out;
}

bool is_conversation_bundle_file(const StoredItem& item) {
  if (item.item_type != ItemType::File) return false;
  if (item.mime_type && *item.mime_type == BUNDLE_MIME_TYPE) return true;
  return item.name && has_bundle_extension(*item.name);
}

bool has_bundle_extension(std::string_view name) {
  // The dot is part of the comparison, so a name that merely ends in the extension's letters does
  // not match.
  return util::ends_with_ascii_icase(name, fmt::format(".{}", BUNDLE_EXTENSION));
}

bool is_archive_name(std::string_view lower_name) {
  // The shortest endings, ".7z" and ".gz", have 3 characters. A name such as "a.tar.gz" matches
  // through ".gz".
  if (lower_name.size() < 3) return false;
  for (std::string_view ending : {".zip", ".7z", ".rar", ".tar", ".gz"}) {
    if (lower_name.ends_with(ending)) return true;
  }
  return false;
}

void push_unique_tag(std::vector<std::string>& tags, std::string_view tag) {
  for (const auto& t : tags) {
    if (t == tag) return;
  }
  tags.emplace_back(tag);
}

SuggestedActionPayload new_suggested_action(SuggestedActionId id, std::string label,
                                            int64_t priority, bool enabled) {
  return SuggestedActionPayload{
      .id = id, .label = std::move(label), .priority = priority, .enabled = enabled};
}

void sort_actions_by_priority(std::vector<SuggestedActionPayload>& actions) {
  for (size_t i = 1; i < actions.size(); ++i) {
    // An insertion sort, ample for a handful of actions. The strict comparison is what keeps equal
    // priorities in order; `<=` would swap them.
    for (size_t j = i; j > 0 && actions[j].priority < actions[j - 1].priority; --j) {
      std::swap(actions[j], actions[j - 1]);
    }
  }
}

}  // namespace ferrylo::model
