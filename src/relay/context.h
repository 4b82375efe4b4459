#pragma once

#include <memory>
#include <optional>
#include <string>

#include "model/enums.h"
#include "relay/http_client.h"

namespace ferrylo::storage {
struct Storage;
}

namespace ferrylo::relay {

// The record of "ferrylo-cli.toml".
struct CliConfig {
  model::TransportMode transport_mode = model::TransportMode::Auto;
  std::optional<std::string> api_base_url;

  bool operator==(const CliConfig&) const = default;
};

// What every command, the relay client and the dashboard share; built once by the front end.
struct CliContext {
  // Endpoint paths are appended to it as text: no slash is added or removed.
  std::string api_base;
  CliConfig config;
  std::shared_ptr<storage::Storage> storage;
  HttpClient client;
  bool json = false;
  bool storage_fallback = false;
  // The primary profile's error, when the fallback profile is in use.
  std::string storage_fallback_reason;
};

}  // namespace ferrylo::relay
