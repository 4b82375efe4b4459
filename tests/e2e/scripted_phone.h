#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/loopback_relay.h"

// A phone of the session, scripted: it speaks the relay's HTTP routes itself, as another
// client of the service would, and holds nothing but the records it made. Thread-safe.
namespace ferrylo::e2e {

using test_relay::Json;

// One record the phone made, with the bytes it stands for (none for a note).
struct PhoneItem {
  Json record;
  std::string bytes;
};

class ScriptedPhone {
 public:
  // The phone's clock is `clock_offset` off the true time.
  ScriptedPhone(int port, std::string token, std::chrono::seconds clock_offset = {});

  const std::string& device_id() const { return device_id_; }
  // The current time in the wire form, as the phone's clock gives it.
  std::string now() const;

  // Each gives an error text, empty on success. Requests that fail for a moment (a dropped
  // connection, a 5xx) are tried again a few times, as a phone on a poor link would.
  std::string register_device();
  std::string pull(std::vector<Json>& items);
  // Uploads the bytes first when the record does not carry them, then pushes the record; only
  // then is the item the phone's own, to be sent again later.
  std::string publish(const PhoneItem& item);
  std::string push_tombstone(const std::string& item_id, const std::string& updated_at);
  // The bytes of a file or image record as a device gets them: inline, or chunk by chunk from
  // the download routes.
  std::string fetch(const Json& record, std::string& bytes);

  // Publishes again, unchanged, each of its own items and tombstones that the relay lists
  // neither live nor deleted, or lists only in an older record: a relay that restarted empty
  // gets back what this phone holds, and one that kept a stale record pushed over the phone's
  // gets the phone's again, as from any device whose pushes carry its deletions. An own item
  // the relay lists deleted, no older, the phone lets go. With `check_bytes`, an own item
  // whose bytes the relay no longer serves has them uploaded again (asked of each, so only
  // where no fault is meant for other requests). `before_upload` hears the id of each item
  // before its bytes go up again.
  std::string republish_lost(
      bool check_bytes = false,
      const std::function<void(const std::string&)>& before_upload = nullptr);

  // The phone's own items in the order they were published.
  std::vector<PhoneItem> own_items() const;

  // Records in the relay wire form, every key present.
  Json note_record(const std::string& id, const std::string& text,
                   const std::string& updated_at) const;
  // An image small enough travels inline when `inline_bytes`; every other one in chunks.
  Json file_record(const std::string& id, const std::string& type, const std::string& name,
                   const std::string& mime_type, const std::string& bytes,
                   const std::string& updated_at, bool inline_bytes) const;
  Json tombstone_record(const std::string& item_id, const std::string& updated_at) const;

 private:
  std::string push(const std::vector<Json>& records);
  std::string upload(const Json& record, const std::string& bytes);
  // Whether the relay answers 404 for the first chunk of an own item's bytes.
  bool bytes_lost(const PhoneItem& item) const;

  int port_;
  std::string token_;
  std::chrono::seconds clock_offset_;
  std::string device_id_;
  mutable std::mutex mu_;
  std::vector<PhoneItem> own_;
  std::vector<Json> tombstones_;  // the deletions it made, one per id
};

}  // namespace ferrylo::e2e
