/*
 * Turns parsed JSON nodes of relay answers into typed records, and turns a pair status back into
 * JSON for output. Each record has a field table, and read_record hands its callback a field's
 * index in that table together with its value; the callback picks the member to fill and passes
 * the first error up through assign. Lists go through read_list, which fails as a whole on one bad
 * element, while pulled items go through read_pull_items, which notes a bad element and carries
 * on. Apart from what a caller's sink does, the readers share no state.
 */
#include "relay/answer_records.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

#include "model/json_forms.h"

namespace ferrylo::relay {
namespace {

using util::json::FieldSpec;
using util::json::Node;
using util::json::Presence;
using util::json::RecordSpec;

constexpr Presence REQ = Presence::Required;

// The order here is a contract with the switch in read_pair_device, which knows fields only by
// index: "label" is 2 and "lastSeenAt" is 3. Moving or inserting an entry means changing the cases
// too, or values land in the wrong members.
constexpr std::array<FieldSpec, 5> PAIR_DEVICE_FIELDS{{{"deviceId", REQ},
                                                       {"deviceType", REQ},
                                                       {"label", REQ},
                                                       {"lastSeenAt", REQ},
                                                       {"transportPreference", REQ}}};
constexpr RecordSpec PAIR_DEVICE{"PairDevice", PAIR_DEVICE_FIELDS};

// Indexed by the switch in read_pair_status, whose default case takes the last entry, "itemCount";
// a fifth entry without its own case would overwrite item_count.
constexpr std::array<FieldSpec, 4> PAIR_STATUS_FIELDS{
    {{"devices", REQ}, {"paired", REQ}, {"pairedDeviceCount", REQ}, {"itemCount", REQ}}};
constexpr RecordSpec PAIR_STATUS{"PairStatus", PAIR_STATUS_FIELDS};

constexpr std::array<FieldSpec, 2> RANGE_FIELDS{{{"start", REQ}, {"end", REQ}}};
constexpr RecordSpec RANGE{"RelayBlobStatusRange", RANGE_FIELDS};

constexpr std::array<FieldSpec, 2> UPLOAD_STATUS_FIELDS{
    {{"resumable", REQ}, {"receivedRanges", REQ}}};
constexpr RecordSpec UPLOAD_STATUS{"RelayBlobUploadStatus", UPLOAD_STATUS_FIELDS};

constexpr std::array<FieldSpec, 2> CHUNK_FIELDS{{{"totalChunks", REQ}, {"bytes_b64", REQ}}};
constexpr RecordSpec CHUNK{"RelayBlobChunkResponse", CHUNK_FIELDS};

constexpr std::array<FieldSpec, 1> PULL_FIELDS{{{"items", REQ}}};
constexpr RecordSpec PULL{"RelayPullResponse", PULL_FIELDS};

// Assigns the result of a field reader, or leaves with its error.
template <class T, class R>
Status assign(T& field, R&& read) {
  // On failure the field keeps the value it had, and the returned error ends the record being
  // read.
  if (!read) return util::fail(std::move(read).error());
  field = std::move(*read);
  return {};
}

// A text of a device, at most MAX_DEVICE_TEXT_BYTES long.
Result<std::string> read_device_text(const Node& node) {
  // The 2 stands for the quotes around the source text. Decoding never makes a text longer, so a
  // source within this size needs no length check after it is decoded.
  if (node.type == Node::Type::String && node.source().size() > MAX_DEVICE_TEXT_BYTES + 2) {
    const auto too_long = [&] {
      return util::fail(util::json::error_at(
          node.pos(), fmt::format("a text longer than {} bytes", MAX_DEVICE_TEXT_BYTES)));
    };
    // An escape of six characters is one byte at the least, so a longer text cannot fit and is
    // refused without being decoded: an answer's label of megabytes is never copied.
    if (node.source().size() - 2 > 6 * MAX_DEVICE_TEXT_BYTES) return too_long();
    // Its escapes decoded, it may still fit.
    TRY_ASSIGN(std::string text, util::json::read_string(node));
    if (text.size() > MAX_DEVICE_TEXT_BYTES) return too_long();
    return text;
  }
  // Nodes that are not strings come here as well, so read_string gives the verdict on a wrong
  // type.
  return util::json::read_string(node);
}

Result<PairDevice> read_pair_device(const Node& node) {
  PairDevice d;
  TRY_STATUS(util::json::read_record(node, PAIR_DEVICE, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0:
        return assign(d.device_id, read_device_text(v));
      case 1:
        return assign(d.device_type, read_device_text(v));
      case 2:
        return assign(d.label, read_device_text(v));
      case 3:
        return assign(d.last_seen_at, util::json::read_i64(v));
      default:
        return assign(d.transport_preference, read_device_text(v));
    }
  }));
  return d;
}

Result<RelayBlobStatusRange> read_range(const Node& node) {
  RelayBlobStatusRange r;
  TRY_STATUS(util::json::read_record(node, RANGE, [&](size_t i, const Node& v) -> Status {
    // Index 0 is "start" and 1 is "end". The two are not compared, so a range whose end lies
    // before its start is returned as it came.
    return assign(i == 0 ? r.start : r.end, util::json::read_u64(v));
  }));
  return r;
}

// Grown as the records read, never sized by the count the answer claims: a list of records
// that do not read costs nothing, and one of more than `most` fails.
template <class T, class F>
Result<std::vector<T>> read_list(const Node& node, F read_one, size_t most) {
  TRY_STATUS(util::json::expect_array(node, "a sequence"));
  std::vector<T> out;
  for (const Node& item : node.items()) {
    // Tested before the next element is read, so exactly `most` records pass. With `most` at 2,
    // the third element fails the list even if it is well formed.
    if (out.size() == most) {
      return util::fail(
          util::json::error_at(item.pos(), fmt::format("more than {} records", most)));
    }
    TRY_ASSIGN(T value, read_one(item));
    out.push_back(std::move(value));
  }
  return out;
}

}  // namespace

Result<std::vector<PairDevice>> deserialize_pair_device(const Node& node) {
  // The cap holds for the devices inside a pair status too, since read_pair_status reads them
  // through this function.
  return read_list<PairDevice>(node, read_pair_device, MAX_PAIR_DEVICES);
}

Result<PairStatus> read_pair_status(const Node& node) {
  PairStatus s;
  TRY_STATUS(util::json::read_record(node, PAIR_STATUS, [&](size_t i, const Node& v) -> Status {
    switch (i) {
      case 0:
        return assign(s.devices, deserialize_pair_device(v));
      case 1:
        return assign(s.paired, util::json::read_bool(v));
      case 2:
        // Taken as the answer states it, without comparing it to the number of devices listed.
        return assign(s.paired_device_count, util::json::read_u64(v));
      default:
        return assign(s.item_count, util::json::read_u64(v));
    }
  }));
  return s;
}

Result<std::vector<RelayBlobStatusRange>> deserialize_blob_status_range(const Node& node) {
  // SIZE_MAX amounts to no limit on the number of ranges.
  return read_list<RelayBlobStatusRange>(node, read_range, SIZE_MAX);
}

Result<RelayBlobUploadStatus> read_blob_upload_status(const Node& node) {
  RelayBlobUploadStatus s;
  TRY_STATUS(util::json::read_record(node, UPLOAD_STATUS, [&](size_t i, const Node& v) -> Status {
    if (i == 0) return assign(s.resumable, util::json::read_bool(v));
    return assign(s.received_ranges, deserialize_blob_status_range(v));
  }));
  return s;
}

Result<RelayBlobChunkResponse> read_blob_chunk_response(const Node& node) {
  RelayBlobChunkResponse c;
  TRY_STATUS(util::json::read_record(node, CHUNK, [&](size_t i, const Node& v) -> Status {
    if (i == 0) return assign(c.total_chunks, util::json::read_u64(v));
    return assign(c.bytes_b64, util::json::read_string(v));
  }));
  return c;
}

namespace {

// The id of an element that did not read: the first "id" member, or the first element of the
// array form, when it is a string.
std::optional<std::string> readable_id(const Node& element) {
  if (element.type == Node::Type::Object) {
    const auto members = element.members();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (!it.key().text_equals("id")) continue;
      const Node value = it.value();
      if (value.type == Node::Type::String) return value.text();
      // The first "id" settles it: {"id": 7, "id": "a"} gives none, and the second is not looked
      // at.
      return std::nullopt;
    }
  } else if (element.type == Node::Type::Array) {
    const auto items = element.items();
    if (!items.empty() && (*items.begin()).type == Node::Type::String) {
      return (*items.begin()).text();
    }
  }
  return std::nullopt;
}

// An element that does not read never fails the list, but an error from `take` stops it at once.
// For a good, a bad and a good element, two items are kept or handed to `take`, and the bad one is
// noted at position 1.
Status read_pull_items(const Node& list, RelayPullResponse& p, const PullRecordSink& take) {
  TRY_STATUS(util::json::expect_array(list, "a sequence"));
  size_t position = 0;
  for (const Node& element : list.items()) {
    auto item = model::read_relay_item(element);
    if (item && take) {
      TRY_STATUS(take(std::move(*item)));
    } else if (item) {
      p.items.push_back(std::move(*item));
    } else if (p.unreadable_count++ < MAX_UNREADABLE_LISTED) {
      // The condition compares the count before raising it, so the count covers every unreadable
      // element while the list stops growing at MAX_UNREADABLE_LISTED.
      p.unreadable.push_back({position, readable_id(element)});
    }
    // Advances for readable elements too, so a noted position is the index in the answer's own
    // array.
    ++position;
  }
  return {};
}

}  // namespace

// With a sink set, `items` in the result stays empty and only the unreadable ones are reported.
// Records the sink took before an error are not taken back: if it fails on the third, it has
// already had two.
Result<RelayPullResponse> read_relay_pull_records(const Node& node, const PullRecordSink& take) {
  RelayPullResponse p;
  TRY_STATUS(util::json::read_record(
      node, PULL, [&](size_t, const Node& v) -> Status { return read_pull_items(v, p, take); }));
  return p;
}

Result<RelayPullResponse> read_relay_pull_response(const Node& node) {
  // The empty sink tests false in read_pull_items, which makes the items collect in the response.
  return read_relay_pull_records(node, {});
}

std::optional<util::JsonValue> pair_status_json(const std::optional<PairStatus>& status) {
  if (!status) return std::nullopt;
  util::JsonValue devices = util::JsonValue::array();
  for (const PairDevice& d : status->devices) {
    devices.push_back({{"device_id", d.device_id},
                       {"device_type", d.device_type},
                       {"label", d.label},
                       {"last_seen_at", d.last_seen_at},
                       {"transport_preference", d.transport_preference}});
  }
  // One less than the answer's count: 3 goes out as 2. Zero stays 0, because the unsigned
  // subtraction would otherwise wrap round to the largest 64-bit value.
  const uint64_t others = status->paired_device_count > 0 ? status->paired_device_count - 1 : 0;
  return util::JsonValue{{"devices", std::move(devices)},
                         {"item_count", status->item_count},
                         {"paired", status->paired},
                         {"paired_device_count", others}};
}

}  // namespace ferrylo::relay
