// Two devices sharing a pair token hand a file, an image and a note to each other.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"

namespace ferrylo::e2e {
namespace {

using nlohmann::json;

TEST(Handoff, WhatOneDeviceSendsTheOtherPullsByteForByte) {
  test_relay::LoopbackRelay relay;
  relay.set_download_chunk_size(64 * 1024);
  Sandbox laptop, desktop;
  laptop.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  desktop.set_env("FERRYLO_API_BASE_URL", relay.base_url());

  // Called without a token, pair reports one, which the second device then passes in. Each status
  // is asserted before the output is parsed, because json::parse throws on empty text.
  auto paired = laptop.run({"pair", "--json"});
  ASSERT_EQ(paired.status, 0) << paired.err;
  const std::string token = json::parse(paired.out)["pair_token"];
  auto joined = desktop.run({"pair", token, "--json"});
  ASSERT_EQ(joined.status, 0) << joined.err;
  EXPECT_EQ(json::parse(joined.out)["pair_token"], token);

  // 1,000,003 is no multiple of 65,536, so the archive makes 15 full chunks and a last one of
  // 16,963 bytes.
  std::string archive(1'000'003, '\0');
  // Each byte is bits 13 to 20 of the product, so index 1 gives 187. The pattern does not repeat
  // within the archive, so chunks joined in the wrong order would fail the comparison.
  for (size_t i = 0; i < archive.size(); ++i)
    archive[i] = static_cast<char>((i * 2654435761u) >> 13);
  // The explicit length of 16 keeps the three zero bytes of the PNG entry; as a plain literal it
  // would end after 8 bytes.
  const std::map<std::string, std::string> files{
      {"report.csv", "Quarterly figures\nrevenue,42\n"},
      {"pixel.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
      {"archive.bin", archive},  // many chunks, downloaded in parallel
  };
  std::vector<std::string> args{"send"};
  for (const auto& [name, bytes] : files) {
    write_file(laptop.home() / name, bytes);
    // A bare name is enough, because start() runs the command in the sandbox's home.
    args.push_back(name);
  }
  auto sent = laptop.run(args);
  ASSERT_EQ(sent.status, 0) << sent.err;
  EXPECT_NE(sent.out.find("[ok] relay session updated.\n"), std::string::npos) << sent.out;
  EXPECT_NE(sent.out.find(field_row("Remote session", "live")), std::string::npos);
  ASSERT_EQ(laptop.run({"send-text", "call me back \xE2\x98\x8E"}).status, 0);

  auto pulled = desktop.run({"pull", "--json"});
  ASSERT_EQ(pulled.status, 0) << pulled.err;
  EXPECT_EQ(json::parse(pulled.out)["imported_count"], 4);

  const json items = json::parse(desktop.run({"list", "--json"}).out)["items"];
  ASSERT_EQ(items.size(), 4u);
  size_t checked = 0;
  for (const auto& item : items) {
    if (item["type"] == "text") {
      EXPECT_EQ(item["text_content"], "call me back \xE2\x98\x8E");
      continue;
    }
    const std::string name = item["name"];
    ASSERT_TRUE(files.contains(name)) << name;
    EXPECT_EQ(read_file(item["content_ref"].get<std::string>()), files.at(name)) << name;
    EXPECT_EQ(item["type"], name == "pixel.png" ? "image" : "file");
    EXPECT_EQ(item["trust_context"]["provenance"], "paired_device");
    ++checked;
  }
  // Two notes and two files would also make four items, but would leave the count at 2 instead of
  // 3.
  EXPECT_EQ(checked, files.size());

  // A second pull finds nothing new.
  auto again = desktop.run({"pull", "--json"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(json::parse(again.out)["imported_count"], 0);
}

}  // namespace
}  // namespace ferrylo::e2e
