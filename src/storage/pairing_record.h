#pragma once

#include <string>

namespace ferrylo::storage {

// This device's pairing row.
struct PairingRecord {
  std::string device_id;      // a version-4 UUID
  std::string pairing_token;  // "HX-XXXX-XXXX-XXXX" unless the user set another
  std::string display_name;   // "Ferrylo " and the first 8 characters of the device id

  bool operator==(const PairingRecord&) const = default;
};

}  // namespace ferrylo::storage
