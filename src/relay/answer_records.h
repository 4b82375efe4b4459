#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "model/payloads.h"
#include "util/error.h"
#include "util/json_reader.h"
#include "util/json_writer.h"

// The records the relay answers its JSON routes with. Every key is required, a repeated key
// fails, other keys are skipped, and each record is also accepted as an array of its values
// in declaration order. Their error texts stay inside the program: the callers replace them.
namespace ferrylo::relay {

// JSON keys: deviceId, deviceType, label, lastSeenAt, transportPreference.
struct PairDevice {
  std::string device_id;
  std::string device_type;
  std::string label;
  int64_t last_seen_at = 0;  // milliseconds since the Unix epoch
  std::string transport_preference;

  bool operator==(const PairDevice&) const = default;
};

// The answer to registration. JSON keys: devices, paired, pairedDeviceCount, itemCount.
struct PairStatus {
  std::vector<PairDevice> devices;
  bool paired = false;
  uint64_t paired_device_count = 0;  // this device included
  uint64_t item_count = 0;

  bool operator==(const PairStatus&) const = default;
};

// Chunk indexes start..end (inclusive) that the relay holds.
struct RelayBlobStatusRange {
  uint64_t start = 0;
  uint64_t end = 0;

  bool operator==(const RelayBlobStatusRange&) const = default;
};

// The answer to the upload's status probe. JSON keys: resumable, receivedRanges.
struct RelayBlobUploadStatus {
  bool resumable = false;
  std::vector<RelayBlobStatusRange> received_ranges;

  bool operator==(const RelayBlobUploadStatus&) const = default;
};

// The answer for a download's first chunk. JSON keys: totalChunks, bytes_b64.
struct RelayBlobChunkResponse {
  uint64_t total_chunks = 0;
  std::string bytes_b64;

  bool operator==(const RelayBlobChunkResponse&) const = default;
};

inline constexpr size_t MAX_UNREADABLE_LISTED = 100;

// A registration answer that lists more devices than this, or a device with a longer text, is no
// answer for the devices of one user: it does not read, and never costs memory for what it claims.
inline constexpr size_t MAX_PAIR_DEVICES = 1000;
inline constexpr size_t MAX_DEVICE_TEXT_BYTES = 4096;

// An element of the pull answer's `items` that does not read as a relay item (a date out of
// range, a missing key, an unknown type): left out, so that one bad record cannot stop every
// pull for as long as the relay holds it.
struct UnreadableRelayItem {
  size_t position = 0;            // in the answer's `items`, from 0
  std::optional<std::string> id;  // when the element carries one as a string

  bool operator==(const UnreadableRelayItem&) const = default;
};

// The answer to the pull request, items in the relay's order. Only an answer that is not an
// object (or array) with an `items` array fails as a whole.
struct RelayPullResponse {
  std::vector<model::RelayItemPayload> items;
  // The first MAX_UNREADABLE_LISTED of them; a hostile answer of nothing but bad records must
  // not cost memory per record.
  std::vector<UnreadableRelayItem> unreadable;
  size_t unreadable_count = 0;

  bool operator==(const RelayPullResponse&) const = default;
};

Result<PairStatus> read_pair_status(const util::json::Node& node);
// A whole `devices` array.
Result<std::vector<PairDevice>> deserialize_pair_device(const util::json::Node& node);
Result<RelayBlobUploadStatus> read_blob_upload_status(const util::json::Node& node);
// A whole `receivedRanges` array.
Result<std::vector<RelayBlobStatusRange>> deserialize_blob_status_range(
    const util::json::Node& node);
Result<RelayBlobChunkResponse> read_blob_chunk_response(const util::json::Node& node);
// Takes each readable record as it is read; the pull hands them on one at a time instead of
// holding every record beside the answer. A failure of `take` ends the reading.
using PullRecordSink = std::function<Status(model::RelayItemPayload&&)>;
Result<RelayPullResponse> read_relay_pull_records(const util::json::Node& node,
                                                  const PullRecordSink& take);
// The same, with the records kept in `items`.
Result<RelayPullResponse> read_relay_pull_response(const util::json::Node& node);

// The JSON form printed under `remote`, or none without a status (callers write null).
// `paired_device_count` counts the other devices: pairedDeviceCount less one, never below 0.
std::optional<util::JsonValue> pair_status_json(const std::optional<PairStatus>& status);

}  // namespace ferrylo::relay
