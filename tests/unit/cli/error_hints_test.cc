/*
 * Checks the sentences the CLI appends to an error: that a note is still stored on the device, and
 * that no relay has been set up. Both work on an existing error text. The first looks at the error
 * alone, while the second also needs the context, since it depends on which relay address was
 * used.
 */
#include "cli/error_hints.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "relay/failure_text.h"

namespace ferrylo::cli {
namespace {

constexpr const char* KEPT = "The note stays stored on this device.";

// A text without a final full stop gets one before the added sentence, and a text that has one
// gets only a space. The kind of the error is carried over.
TEST(KeptOnDevice, FollowsTheErrorAsASentenceOfItsOwn) {
  struct Case {
    StorageError error;
    std::string text;
  } cases[] = {
      {StorageError::message("request failed: could not connect to the relay (connection refused)"),
       std::string("request failed: could not connect to the relay (connection refused). ") + KEPT},
      {StorageError::message("The relay is full."), std::string("The relay is full. ") + KEPT},
      {StorageError::io("No space left on device"),
       std::string("No space left on device. ") + KEPT},
  };
  for (const auto& c : cases) {
    const StorageError kept = kept_on_device(c.error, KEPT);
    EXPECT_EQ(kept.text(), c.text);
    EXPECT_EQ(kept.kind(), c.error.kind()) << c.text;
  }
  // Ctrl+C ends the program as interrupted, so a cancellation stays recognisable.
  const StorageError cancelled = StorageError::message(std::string(relay::REQUEST_CANCELLED));
  EXPECT_EQ(kept_on_device(cancelled, KEPT), cancelled);
}

TEST(RelayAddressHint, OnlyForARequestToTheBuiltInPlaceholder) {
  // No request is sent here; the client only fills its place in the context.
  auto client = relay::HttpClient::create();
  ASSERT_TRUE(client);
  relay::CliContext ctx{.api_base = FERRYLO_DEFAULT_API_BASE_URL,
                        .config = {},
                        .storage = nullptr,
                        .client = std::move(*client),
                        .json = false,
                        .storage_fallback = false,
                        .storage_fallback_reason = {}};
  const StorageError unresolved = StorageError::message(
      relay::request_failed_text("could not connect to the relay (name not resolved)"));
  EXPECT_EQ(with_relay_address_hint(ctx, unresolved).text(),
            unresolved.text() +
                ". No relay is set up: the built-in relay address is a placeholder. Set "
                "FERRYLO_API_BASE_URL, or api_base_url in ferrylo-cli.toml.");
  // The relay answered: its own text says what is wrong.
  EXPECT_EQ(relay_address_hint(ctx, StorageError::message("HTTP 502")), "");
  // The same failure at an address other than the built-in one gets no hint, because there a relay
  // has been set.
  ctx.api_base = "http://127.0.0.1:9";
  EXPECT_EQ(relay_address_hint(ctx, unresolved), "");
}

}  // namespace
}  // namespace ferrylo::cli
