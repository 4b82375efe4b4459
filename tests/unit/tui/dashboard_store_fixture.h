#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/context.h"
#include "relay/loopback_relay.h"
#include "storage/bundle_writer.h"
#include "storage/import.h"
#include "storage/item_writes.h"
#include "storage/pairing.h"
#include "storage/storage.h"
#include "tui/refresh.h"
#include "tui/state.h"
#include "unit/relay/relay_test_support.h"
#include "unit/storage/store_fixture.h"

// The dashboard's actions against a real store in a temporary HOME, the loopback relay, and
// stub programs on a PATH of their own (so no real clipboard, browser or opener is reached).
namespace ferrylo::tui::store_testing {

namespace fs = std::filesystem;
using storage::testing::ScopedEnv;

class DashboardTest : public storage::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    store = open();
    ASSERT_TRUE(store);
    context.storage = store;
    context.json = false;  // the dashboard only runs in pretty mode
    auto loaded = storage::load_or_create_pairing(*store->db);
    ASSERT_TRUE(loaded);
    pairing = *loaded;
    bin = tmp_ / "bin";
    fs::create_directories(bin);
    env.emplace_back(std::make_unique<ScopedEnv>("PATH", bin.string()));
    env.emplace_back(std::make_unique<ScopedEnv>("BROWSER", std::nullopt));
    env.emplace_back(std::make_unique<ScopedEnv>("WAYLAND_DISPLAY", std::nullopt));
  }

  void TearDown() override {
    env.clear();
    StoreTest::TearDown();
  }

  // Another device in the session, so pushes go through.
  void pair_phone() {
    relay.put_device(pairing.pairing_token, {.device_id = "phone-1",
                                             .label = "Phone",
                                             .device_type = "phone",
                                             .transport_preference = "auto",
                                             .last_seen_at_ms = 0});
  }

  // A program on the test PATH running `body` under /bin/sh.
  void stub(const std::string& name, const std::string& body) {
    const fs::path file = bin / name;
    storage::testing::write_text(file, "#!/bin/sh\n" + body + "\n");
    ::chmod(file.c_str(), 0755);
  }
  // A stub that records its arguments, one a line, in `{name}.args`.
  void recording_stub(const std::string& name, int exit_code = 0) {
    const std::string out = (tmp_ / name).string();
    stub(name, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + out + ".tmp'\n/bin/mv '" +
                   out + ".tmp' '" + out + ".args'\nexit " + std::to_string(exit_code));
  }
  // Openers are not waited for: their record is awaited here, for a second at most.
  std::optional<std::string> recorded_args(const std::string& name) {
    const fs::path file = tmp_ / (name + ".args");
    for (int i = 0; i < 50 && !fs::exists(file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(file)) return std::nullopt;
    return storage::testing::read_text(file);
  }

  storage::ItemView add_note(const std::string& text) {
    auto view = storage::save_text_note(*store, text);
    EXPECT_TRUE(view) << view.error().text();
    return *view;
  }

  // A file imported the way `send` imports it.
  storage::ItemView add_file(const std::string& name, const std::string& bytes) {
    const fs::path source = tmp_ / "sources" / name;
    fs::create_directories(source.parent_path());
    storage::testing::write_text(source, bytes);
    auto imported = storage::import_files(*store, {source.string()});
    EXPECT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(imported->views.size(), 1u);
    return imported->views.at(0);
  }

  // A conversation bundle item with the given transcript and one reference.
  storage::ItemView add_bundle(const std::string& name, const std::string& transcript) {
    const fs::path reference = tmp_ / "sources" / "notes.txt";
    fs::create_directories(reference.parent_path());
    storage::testing::write_text(reference, "referenced");
    const storage::BundleSource source{.path = reference.string(),
                                       .entry_path = "notes.txt",
                                       .name = "notes.txt",
                                       .mime_type = "text/plain"};
    const fs::path archive = tmp_ / "sources" / name;
    const Status written =
        storage::create_conversation_bundle(archive, "Design chat", util::UtcTime{1735787045, 0},
                                            {.transcript = transcript,
                                             .references = {&source, 1},
                                             .attachments = {},
                                             .source_label = "Chat app",
                                             .source_url = std::nullopt});
    EXPECT_TRUE(written) << written.error().text();
    auto imported = storage::import_files(*store, {archive.string()});
    EXPECT_TRUE(imported) << imported.error().text();
    return imported->views.at(0);
  }

  // The dashboard after its first refresh, on the Stream page in page focus.
  TuiApp refreshed_app() {
    TuiApp app;
    const Status refreshed = refresh(app, context);
    EXPECT_TRUE(refreshed) << refreshed.error().text();
    app.page = TuiPage::Stream;
    app.page_focused = true;
    return app;
  }

  // Selects the Stream row of `id`.
  static void select(TuiApp& app, const std::string& id) {
    const auto rows = filtered_item_indices(app);
    const auto& items = app.snapshot->status.items;
    const auto row =
        std::find_if(rows.begin(), rows.end(), [&](size_t i) { return items[i].id == id; });
    ASSERT_NE(row, rows.end()) << id;
    app.selected_item = static_cast<size_t>(row - rows.begin());
  }

  size_t sync_log_rows() { return query(*store, "SELECT id FROM sync_log").size(); }

  std::vector<std::string> staging_entries() { return names_in(store->staging_dir); }

  test_relay::LoopbackRelay relay;
  relay::CliContext context = relay::testing::test_context(relay.base_url());
  std::shared_ptr<storage::Storage> store;
  storage::PairingRecord pairing;
  fs::path bin;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env;
};

}  // namespace ferrylo::tui::store_testing
