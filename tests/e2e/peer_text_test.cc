// Text that came from elsewhere (a peer's ids and names, a pasted token) reaches a terminal only
// made safe: no escape sequence, no bidirectional control.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"
#include "storage/pairing.h"
#include "storage/storage.h"

namespace ferrylo::e2e {
namespace {

using nlohmann::json;

constexpr const char* REPLACEMENT = "\xEF\xBF\xBD";

void expect_safe(const std::string& shown, const std::string& what) {
  EXPECT_EQ(shown.find("\x1b[2J"), std::string::npos) << what << ": clears the screen";
  EXPECT_EQ(shown.find("\x1b]"), std::string::npos) << what << ": sets the title";
  EXPECT_EQ(shown.find("\u202E"), std::string::npos) << what << ": reverses the text";
  EXPECT_NE(shown.find(REPLACEMENT), std::string::npos) << what << "\n" << shown;
}

// On a terminal and through a pipe alike (`list | cat`, `list | less -R` end at a terminal too).
TEST(PeerText, ListAndStatusShowIdsNamesAndTokenSafely) {
  test_relay::LoopbackRelay relay;
  Sandbox sb;
  sb.set_env("FERRYLO_API_BASE_URL", relay.base_url());
  const std::string token = json::parse(sb.run({"status", "--json"}).out)["pair_token"];
  for (const auto& [id, name] : {std::pair{"\x1b[2J\x1b]0;owned\x07-1", "plain\a"},
                                 std::pair{"peer-item-2", "invoice\u202Efdp.exe"},
                                 std::pair{"peer-item-3", "new\nline.txt"}}) {
    relay.put_item(token, test_relay::Json{{"id", id},
                                           {"type", "text"},
                                           {"name", name},
                                           {"device_id", "phone-1"},
                                           {"updated_at", "2025-01-02T03:04:05Z"},
                                           {"text_content", "hello"}});
  }
  ASSERT_EQ(sb.run({"pull"}).status, 0);
  for (const RunResult& list : {sb.run_pty({"list"}), sb.run({"list"})}) {
    EXPECT_EQ(list.status, 0) << list.out;
    expect_safe(list.out, "list");
    EXPECT_EQ(list.out.find('\a'), std::string::npos) << "rings the bell";
    EXPECT_NE(list.out.find("new_line.txt"), std::string::npos) << "a line break splits the row:\n"
                                                                << list.out;
  }
  // A name is stored without its control characters, as every device saves it as a file name.
  const std::string listed = sb.run({"list", "--json"}).out;
  EXPECT_NE(listed.find(R"("name":"new_line.txt")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("name":"plain_")"), std::string::npos) << listed;

  {
    // `pair` refuses such a token; one that a store already holds is still shown safely.
    auto store = storage::open_storage_under(sb.home() / ".local/share", "ferrylo\\cli");
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE(storage::update_pairing_token(*(*store)->db, "\x1b]0;owned\x07tok\u202Een"));
  }
  for (const RunResult& status : {sb.run_pty({"status"}), sb.run({"status"})}) {
    EXPECT_EQ(status.status, 0) << status.out;
    expect_safe(status.out, "status");
  }
}

}  // namespace
}  // namespace ferrylo::e2e
