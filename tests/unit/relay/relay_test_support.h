/*
 * Gives the relay tests an HTTP client, a command context, a pairing record and a URL where
 * connections are refused. test_context gets its client from test_client, so building a context
 * also clears the proxy variables, and they stay cleared for the rest of the process.
 */
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "relay/context.h"
#include "storage/pairing_record.h"

namespace ferrylo::relay::testing {

// Proxies off: every test request goes straight to the loopback relay.
inline HttpClient test_client(HttpLimits limits = {}) {
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    ::unsetenv(name);
  }
  auto client = HttpClient::create(limits);
  if (!client) ADD_FAILURE() << client.error().text();
  return std::move(*client);
}

inline CliContext test_context(std::string api_base,
                               model::TransportMode mode = model::TransportMode::Auto) {
  // Storage starts out null: a test that needs the store assigns it afterwards, as UploadTest does
  // in SetUp.
  return CliContext{.api_base = std::move(api_base),
                    .config = {.transport_mode = mode, .api_base_url = std::nullopt},
                    .storage = nullptr,
                    .client = test_client(),
                    .json = true,
                    .storage_fallback = false,
                    .storage_fallback_reason = {}};
}

inline storage::PairingRecord test_pairing(std::string token = "HX-AB12-CD34-EF56") {
  return {.device_id = "3f2b8c1e-5d6a-4b7c-8e9f-9a7d4c2e1b0f",
          .pairing_token = std::move(token),
          .display_name = "Ferrylo 3f2b8c1e"};
}

// A loopback address where nothing listens: a port that was free a moment ago.
inline std::string closed_port_url() {
  // The address keeps port 0, so bind lets the kernel pick a free port and getsockname reads it
  // back. listen is never called, and after close the number remains as a port with no listener.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return fmt::format("http://127.0.0.1:{}", ntohs(addr.sin_port));
}

}  // namespace ferrylo::relay::testing
