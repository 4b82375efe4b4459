/*
 * Ties each enumeration of the item model to its strings and back. An enumerator's position is its
 * index into the matching names array, which generic code finds through the EnumNames
 * specialization. Both directions use that one table, so an enumerator and its string have to be
 * added, moved or removed together.
 */
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace ferrylo::model {

// Values are in declaration order; that order is also the order error texts list them in.
enum class ItemType { Text, Image, File };
enum class SourceKind { Composer, Paste, DragDrop, FilePicker, BrowserShare, Relay, Direct };
enum class IntentState { Captured, Pending, Sent, Resumed, Completed, Revoked };
enum class TrustProvenance { Local, PairedDevice, BrowserExtension };
enum class SuggestedActionId {
  Copy,
  Open,
  Download,
  OpenBundle,
  SendToDevice,
  ResumeLater,
  SummarizeLater
};
enum class TransportMode { Auto, P2p, Relay };

// The array size checks one way only: a string too many fails to compile, while one too few leaves
// an empty view at the end.
inline constexpr std::array<std::string_view, 3> ITEM_TYPE_NAMES{"text", "image", "file"};
inline constexpr std::array<std::string_view, 7> SOURCE_KIND_NAMES{
    "composer", "paste", "drag_drop", "file_picker", "browser_share", "relay", "direct"};
inline constexpr std::array<std::string_view, 6> INTENT_STATE_NAMES{
    "captured", "pending", "sent", "resumed", "completed", "revoked"};
inline constexpr std::array<std::string_view, 3> TRUST_PROVENANCE_NAMES{"local", "paired_device",
                                                                        "browser_extension"};
inline constexpr std::array<std::string_view, 7> SUGGESTED_ACTION_ID_NAMES{
    "copy", "open", "download", "open_bundle", "send_to_device", "resume_later", "summarize_later"};
inline constexpr std::array<std::string_view, 3> TRANSPORT_MODE_NAMES{"auto", "p2p", "relay"};

// Declared without a definition, so using `as_str` or `enum_from_str` on an enumeration that has
// no specialization fails to compile.
template <class E>
struct EnumNames;
template <>
struct EnumNames<ItemType> {
  static constexpr std::span<const std::string_view> names{ITEM_TYPE_NAMES};
};
template <>
struct EnumNames<SourceKind> {
  static constexpr std::span<const std::string_view> names{SOURCE_KIND_NAMES};
};
template <>
struct EnumNames<IntentState> {
  static constexpr std::span<const std::string_view> names{INTENT_STATE_NAMES};
};
template <>
struct EnumNames<TrustProvenance> {
  static constexpr std::span<const std::string_view> names{TRUST_PROVENANCE_NAMES};
};
template <>
struct EnumNames<SuggestedActionId> {
  static constexpr std::span<const std::string_view> names{SUGGESTED_ACTION_ID_NAMES};
};
template <>
struct EnumNames<TransportMode> {
  static constexpr std::span<const std::string_view> names{TRANSPORT_MODE_NAMES};
};

// The value's string in every JSON form and in the database.
template <class E>
constexpr std::string_view as_str(E value) {
  // The index is not checked, so `value` has to be a declared enumerator. SourceKind::DragDrop is
  // 2 and gives "drag_drop".
  return EnumNames<E>::names[static_cast<size_t>(value)];
}

// Exact, case-sensitive reading of a value's string.
template <class E>
constexpr std::optional<E> enum_from_str(std::string_view text) {
  // For IntentState, "sent" is found at index 2 and gives Sent. Unknown text gives nullopt, which
  // leaves the choice between an error and a fallback to the caller.
  const auto names = EnumNames<E>::names;
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace ferrylo::model
