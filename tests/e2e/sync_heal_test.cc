// Three desktops and a phone that must end holding the same things whatever the relay keeps:
// bytes it lost, re-sends, re-sends cut short or run twice at once, deletions against stale
// records, clocks hours apart and two pulls at once. Each case runs on every behaviour a relay
// may have (the newest or the last record of an id wins; one upload per version or per item);
// desktop B's clock is two hours slow and C's five seconds fast. What the devices hold is
// compared by kind, name and content, never by id.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/harness.h"
#include "e2e/scripted_phone.h"
#include "e2e/store_snapshot.h"
#include "e2e/tmux_pane.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_relay::FaultRule;
using test_relay::RecordRule;
using test_relay::RelayOptions;
using test_relay::UploadRule;

constexpr const char* UPLOAD_ROUTE = "/v1/relay/blob/push-binary";
// Five upload chunks of 128 KiB.
constexpr size_t FILE_SIZE = 600 * 1024;
constexpr size_t FILE_CHUNKS = 5;

struct Behaviour {
  const char* name;
  RecordRule records;
  UploadRule uploads;
};

constexpr Behaviour BEHAVIOURS[] = {
    {"newest_wins_per_version", RecordRule::NewestWins, UploadRule::PerVersion},
    {"newest_wins_per_item", RecordRule::NewestWins, UploadRule::PerItem},
    {"last_wins_per_version", RecordRule::LastWins, UploadRule::PerVersion},
    {"last_wins_per_item", RecordRule::LastWins, UploadRule::PerItem},
};

std::string pattern(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(((i + seed) * 2654435761u) >> 13);
  return bytes;
}

bool eventually(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A run started in the background, with its output thrown away.
struct Started {
  int pid = -1;
  std::optional<int> status;
  // Whether it has ended; its status then.
  bool ended() {
    int raw = 0;
    if (!status && ::waitpid(pid, &raw, WNOHANG) == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return status.has_value();
  }
  int wait() {
    int raw = 0;
    if (!status && ::waitpid(pid, &raw, 0) == pid) {
      status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    }
    return status.value_or(-1);
  }
};

class SyncHealTest : public ::testing::TestWithParam<Behaviour> {
 protected:
  SyncHealTest() : relay_(options()) {}

  static RelayOptions options() {
    RelayOptions o;
    o.records = GetParam().records;
    o.uploads = GetParam().uploads;
    o.download_chunk_size = 64 * 1024;
    return o;
  }

  void SetUp() override {
    ASSERT_STRNE(FERRYLO_FAKETIME_LIBRARY, "")
        << "libfaketime is missing: see scripts/install-deps";
    set_up(a_, 0);
    set_up(b_, -2 * 3600);
    set_up(c_, 5);
    const auto paired = a_.run({"pair", "--json"});
    ASSERT_EQ(paired.status, 0) << paired.err;
    token_ = json::parse(paired.out)["pair_token"];
    for (Sandbox* d : {&b_, &c_}) {
      const auto joined = d->run({"pair", token_, "--json"});
      ASSERT_EQ(joined.status, 0) << joined.err;
    }
    phone_.emplace(relay_.port(), token_);
    ASSERT_EQ(phone_->register_device(), "");
  }

  // A desktop whose clock is `offset_s` seconds off the true time.
  void set_up(Sandbox& d, int offset_s) {
    d.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    if (offset_s == 0) return;
    d.set_env("LD_PRELOAD", FERRYLO_FAKETIME_LIBRARY);
    d.set_env("FAKETIME", fmt::format("{:+}", offset_s));
    d.set_env("DONT_FAKE_MONOTONIC", "1");
    // The sanitizer's runtime is then not the first library loaded, which it can live with.
    const char* asan = std::getenv("ASAN_OPTIONS");
    d.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
  }

  // A device that pairs now, with the true time.
  std::unique_ptr<Sandbox> new_device() {
    auto d = std::make_unique<Sandbox>();
    set_up(*d, 0);
    const auto joined = d->run({"pair", token_, "--json"});
    EXPECT_EQ(joined.status, 0) << joined.err;
    return d;
  }

  static json ok(const Sandbox& d, const std::vector<std::string>& args) {
    std::vector<std::string> with_json = args;
    with_json.insert(with_json.begin() + 1, "--json");
    const auto ran = d.run(with_json);
    EXPECT_EQ(ran.status, 0) << fmt::format("{}", fmt::join(args, " ")) << ": " << ran.err;
    return json::parse(ran.out.substr(0, ran.out.find('\n')), nullptr, false);
  }

  static Started start(const Sandbox& d, const std::vector<std::string>& args) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    Started s{.pid = d.start(args, -1, null, null), .status = std::nullopt};
    ::close(null);
    return s;
  }

  // Sends a file of FILE_SIZE bytes named `name` from `d`; its id.
  std::string send_file(const Sandbox& d, const std::string& name, unsigned seed) {
    write_file(d.home() / name, pattern(FILE_SIZE, seed));
    const json sent = ok(d, {"send", name});
    return sent.is_object() ? sent["items"][0]["id"].get<std::string>() : std::string();
  }

  // What a device holds, as its user would compare it: each live item's kind and name with the
  // digest of its content (a note with its text), sorted.
  static std::vector<std::string> holdings(const Sandbox& d) {
    const StoreSnapshot store = read_store(d.data_dir() / "ferrylo.sqlite3");
    EXPECT_EQ(store.error, "");
    std::vector<std::string> out;
    for (const auto& row : store.rows) {
      const std::string content = read_file(d.data_dir() / row.content_ref);
      out.push_back(row.type == "text"
                        ? "note " + content
                        : row.type + " " + row.name + " " + util::sha256_hex(content));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  static bool holds(const Sandbox& d, const std::string& entry) {
    const auto held = holdings(d);
    return std::find(held.begin(), held.end(), entry) != held.end();
  }

  static std::string file_entry(const std::string& name, unsigned seed) {
    return "file " + name + " " + util::sha256_hex(pattern(FILE_SIZE, seed));
  }

  // Every desktop pulls, then pushes (a note), twice: what each holds then is what it keeps.
  void settle() {
    for (int round = 0; round < 2; ++round) {
      for (Sandbox* d : {&a_, &b_, &c_}) {
        ok(*d, {"pull"});
        ok(*d, {"send-text", fmt::format("settling {}", round)});
      }
    }
    for (Sandbox* d : {&a_, &b_, &c_}) ok(*d, {"pull"});
    EXPECT_TRUE(relay_.unfetchable_items(token_).empty());
  }

  void expect_all_hold_the_same() {
    const auto held = holdings(a_);
    EXPECT_EQ(holdings(b_), held);
    EXPECT_EQ(holdings(c_), held);
  }

  // Whether the relay lists the item live.
  bool listed_live(const std::string& id) {
    for (const auto& record : relay_.items(token_)) {
      if (record["id"] == id) return record.value("deleted", json()) != json(true);
    }
    return false;
  }

  size_t uploads_of(const std::string& id) {
    size_t n = 0;
    for (const auto& r : relay_.requests("POST", UPLOAD_ROUTE)) n += r.query("itemId") == id;
    return n;
  }

  // Sends `name` again from A, held just before its row is written, when the relay must serve
  // the bytes whole; then a device that pairs gets them.
  void resend_held_at_its_row(const std::string& id, const std::string& name, unsigned seed) {
    const fs::path phases = a_.home() / "phases";
    fs::remove_all(phases);
    fs::create_directories(phases);
    Sandbox& held = a_;
    held.set_env("LD_PRELOAD", FERRYLO_PHASE_SHIM);
    held.set_env("FERRYLO_PHASE_DIR", phases.string());
    held.set_env("FERRYLO_PHASE_HOLD", "row-write");
    const char* asan = std::getenv("ASAN_OPTIONS");
    held.set_env("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
    Started resend = start(held, {"send", name});
    ASSERT_TRUE(eventually([&] { return fs::exists(phases / "row-write") || resend.ended(); }));
    EXPECT_EQ(relay_.served_bytes(token_, id), pattern(FILE_SIZE, seed));
    std::ofstream(phases / "release").put('\n');
    EXPECT_EQ(resend.wait(), 0);
    held.set_env("LD_PRELOAD", std::nullopt);
    held.set_env("FERRYLO_PHASE_DIR", std::nullopt);
    held.set_env("FERRYLO_PHASE_HOLD", std::nullopt);
    const auto later = new_device();
    ok(*later, {"pull"});
    EXPECT_TRUE(holds(*later, file_entry(name, seed)));
  }

  // A's send of `name` is interrupted by Ctrl+C in its upload, which the relay holds only the
  // first three chunks of; the send keeps its row.
  void interrupt_send_in_its_upload(const std::string& name) {
    const auto held =
        relay_.hold(FaultRule::respond("POST", UPLOAD_ROUTE, 503).when("chunkIndex", "3"));
    relay_.add_fault(FaultRule::respond("POST", UPLOAD_ROUTE, 503).when("chunkIndex", "4"));
    Started send = start(a_, {"send", name});
    ASSERT_TRUE(eventually([&] { return !relay_.held_ports(held).empty() || send.ended(); }));
    ASSERT_FALSE(send.ended());
    ::kill(send.pid, SIGINT);
    EXPECT_EQ(send.wait(), 130);
    relay_.release(held);
    relay_.clear_faults();
  }

  test_relay::LoopbackRelay relay_;
  Sandbox a_, b_, c_;
  std::optional<ScriptedPhone> phone_;
  std::string token_;
};

// The relay restarted empty, or lost the bytes while it kept the records: the sender's next
// push, of anything, sends them again, and a device that pairs afterwards gets them whole.
TEST_P(SyncHealTest, BytesTheRelayLostReachADeviceThatPairsAfterTheNextPush) {
  const std::string id = send_file(a_, "report.bin", 1);
  ok(b_, {"pull"});
  const auto lose = std::vector<std::pair<const char*, std::function<void()>>>{
      {"restart",
       [&] {
         relay_.restart();
         // Each device registers again with its next command.
         ok(b_, {"pull"});
       }},
      {"blobs forgotten", [&] { relay_.forget_blobs(token_); }},
  };
  for (const auto& [what, loss] : lose) {
    SCOPED_TRACE(what);
    loss();
    ok(a_, {"send-text", std::string("after the ") + what});
    const auto later = new_device();
    ok(*later, {"pull"});
    EXPECT_TRUE(holds(*later, file_entry("report.bin", 1)));
    EXPECT_TRUE(relay_.unfetchable_items(token_).empty());
  }
}

// A re-send of content the relay holds whole uploads nothing and asks no upload status under
// its new time (which a relay keeping one upload per item takes for the start of another
// upload, dropping the blob a peer may still need).
TEST_P(SyncHealTest, AReSendOfHeldContentUploadsNothingAndKeepsTheBlobWhole) {
  const std::string id = send_file(a_, "report.bin", 2);
  ok(b_, {"pull"});
  relay_.clear_requests();
  const json again = ok(a_, {"send", "report.bin"});
  EXPECT_EQ(again["items"][0]["id"], id) << "the stored row is reused";
  EXPECT_EQ(uploads_of(id), 0u);
  EXPECT_TRUE(relay_.requests("GET", "/v1/relay/blob/status").empty());
  EXPECT_TRUE(relay_.unfetchable_items(token_).empty());
  const auto later = new_device();
  ok(*later, {"pull"});
  EXPECT_TRUE(holds(*later, file_entry("report.bin", 2)));
}

// A re-send of a file whose bytes the relay lost, after it restarted empty (its list says so) or
// without a word (it lists the item as before): the bytes are on the relay again before the row
// is written, so that no push of any process lists the new version without them.
TEST_P(SyncHealTest, AReSendOfBytesTheRelayLostSendsThemBeforeItsRow) {
  const struct {
    const char* loss;
    bool restart;
  } cases[] = {{"restarted empty", true}, {"blobs forgotten", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loss);
    const unsigned seed = c.restart ? 11 : 12;
    const std::string name = fmt::format("report-{}.bin", seed);
    const std::string id = send_file(a_, name, seed);
    ok(b_, {"pull"});
    if (c.restart) {
      relay_.restart();
      ok(b_, {"pull"});  // registers again
    } else {
      relay_.forget_blobs(token_);
    }
    resend_held_at_its_row(id, name, seed);
  }
}

// A re-send cut short by kill -9, a SIGTERM or a terminal's SIGHUP in its upload, if it has one:
// of content the relay holds whole (it uploads nothing, and the blob stays), or that the relay
// lost (the bytes go up again). Either way the next push leaves the bytes whole on the relay.
TEST_P(SyncHealTest, AReSendCutShortInItsUploadLeavesTheBytesWholeAfterTheNextPush) {
  const std::string id = send_file(a_, "report.bin", 3);
  ok(b_, {"pull"});
  for (const bool lost : {false, true}) {
    for (const int signal : {SIGKILL, SIGTERM, SIGHUP}) {
      SCOPED_TRACE(fmt::format("{}, signal {}", lost ? "lost" : "held", signal));
      if (lost) relay_.forget_blobs(token_);
      const auto held =
          relay_.hold(FaultRule::delayed("POST", UPLOAD_ROUTE, 0ms).when("chunkIndex", "3"));
      Started resend = start(a_, {"send", "report.bin"});
      ASSERT_TRUE(eventually([&] { return !relay_.held_ports(held).empty() || resend.ended(); }));
      if (!resend.ended()) {
        ::kill(resend.pid, signal);
        EXPECT_EQ(resend.wait(), 128 + signal);
      } else {
        EXPECT_FALSE(lost) << "bytes the relay lost are sent again";
        EXPECT_EQ(resend.wait(), 0);
      }
      relay_.release(held);
      ok(a_, {"send-text", "after the cut"});
      EXPECT_EQ(relay_.served_bytes(token_, id), pattern(FILE_SIZE, 3));
    }
  }
  const auto later = new_device();
  ok(*later, {"pull"});
  EXPECT_TRUE(holds(*later, file_entry("report.bin", 3)));
}

// Two re-sends of one file at once, when the relay lost its bytes: both succeed, the bytes go
// up once, and the relay holds them whole.
TEST_P(SyncHealTest, TwoReSendsAtOnceSendTheBytesOnce) {
  const std::string id = send_file(a_, "report.bin", 4);
  ok(b_, {"pull"});
  relay_.forget_blobs(token_);
  relay_.clear_requests();
  relay_.set_route_delay("POST", UPLOAD_ROUTE, 20ms);
  Started one = start(a_, {"send", "report.bin"});
  Started two = start(a_, {"send", "report.bin"});
  EXPECT_EQ(one.wait(), 0);
  EXPECT_EQ(two.wait(), 0);
  relay_.set_route_delay("POST", UPLOAD_ROUTE, 0ms);
  EXPECT_EQ(relay_.served_bytes(token_, id), pattern(FILE_SIZE, 4));
  EXPECT_EQ(uploads_of(id), FILE_CHUNKS);
  const auto later = new_device();
  ok(*later, {"pull"});
  EXPECT_TRUE(holds(*later, file_entry("report.bin", 4)));
}

// The phone deletes a file; a peer pulls the deletion; the sender, which has not, sends the file
// again: the re-send outranks the deletion on every device, its sender's included, and no push
// lists the older deletion after it.
TEST_P(SyncHealTest, AFileReSentAfterAPhoneDeletedItIsKeptEverywhere) {
  const std::string id = send_file(c_, "report.bin", 5);
  ok(a_, {"pull"});
  ok(b_, {"pull"});
  ASSERT_EQ(phone_->push_tombstone(id, phone_->now()), "");
  const json removed = ok(b_, {"pull"});
  EXPECT_EQ(removed["deleted_items"], json::array({id}));
  ok(c_, {"send", "report.bin"});
  settle();
  for (const Sandbox* d : {&a_, &b_, &c_}) EXPECT_TRUE(holds(*d, file_entry("report.bin", 5)));
  expect_all_hold_the_same();
  EXPECT_TRUE(listed_live(id));
}

// The phone deletes a note; before any desktop pulls, each pushes its snapshot, which holds the
// note live with its older time: the relay keeps the deletion, and every desktop removes it.
TEST_P(SyncHealTest, AStaleLiveRecordNeverHidesANewerDeletion) {
  const json sent = ok(a_, {"send-text", "a note the phone deletes"});
  const std::string id = sent["item"]["id"];
  ok(b_, {"pull"});
  ok(c_, {"pull"});
  ASSERT_EQ(phone_->push_tombstone(id, phone_->now()), "");
  for (Sandbox* d : {&c_, &b_, &a_}) ok(*d, {"send-text", "pushed before pulling"});
  EXPECT_FALSE(listed_live(id));
  settle();
  for (const Sandbox* d : {&a_, &b_, &c_}) EXPECT_FALSE(holds(*d, "note a note the phone deletes"));
  expect_all_hold_the_same();
}

// The phone deletes a note and a file while a push of A sends the file's bytes again (the relay
// lost them): the push, whose records were chosen before, does not list either live after the
// deletions, and no desktop keeps them.
TEST_P(SyncHealTest, DeletionsThatComeWhileAPushUploadsAreNotUndoneByIt) {
  const std::string file = send_file(a_, "report.bin", 10);
  const json sent = ok(a_, {"send-text", "a note the phone deletes"});
  const std::string note = sent["item"]["id"];
  ok(b_, {"pull"});
  relay_.forget_blobs(token_);
  const auto held =
      relay_.hold(FaultRule::delayed("POST", UPLOAD_ROUTE, 0ms).when("chunkIndex", "3"));
  Started push = start(a_, {"send-text", "pushed while the phone deletes"});
  ASSERT_TRUE(eventually([&] { return !relay_.held_ports(held).empty() || push.ended(); }));
  ASSERT_FALSE(push.ended()) << "the push sends the file's bytes again";
  ASSERT_EQ(phone_->push_tombstone(note, phone_->now()), "");
  ASSERT_EQ(phone_->push_tombstone(file, phone_->now()), "");
  relay_.release(held);
  EXPECT_EQ(push.wait(), 0);
  EXPECT_FALSE(listed_live(note));
  EXPECT_FALSE(listed_live(file));
  settle();
  for (const Sandbox* d : {&a_, &b_, &c_}) {
    EXPECT_FALSE(holds(*d, "note a note the phone deletes"));
    EXPECT_FALSE(holds(*d, file_entry("report.bin", 10)));
  }
  expect_all_hold_the_same();
}

// B's clock is two hours slow: its re-send of a file the phone deleted outranks the deletion,
// and its own next pull keeps it. C's clock is five seconds fast: the phone can still delete
// what it made.
TEST_P(SyncHealTest, DesktopsWithTheirClocksOffLoseNoReSendAndNoDeletion) {
  const std::string resent = send_file(b_, "slow.bin", 6);
  ok(a_, {"pull"});
  ASSERT_EQ(phone_->push_tombstone(resent, phone_->now()), "");
  ok(b_, {"send", "slow.bin"});
  ok(b_, {"pull"});
  EXPECT_TRUE(holds(b_, file_entry("slow.bin", 6)));

  const std::string deleted = send_file(c_, "fast.bin", 7);
  ok(a_, {"pull"});
  ASSERT_EQ(phone_->push_tombstone(deleted, phone_->now()), "");
  settle();
  for (const Sandbox* d : {&a_, &b_, &c_}) {
    EXPECT_TRUE(holds(*d, file_entry("slow.bin", 6)));
    EXPECT_FALSE(holds(*d, file_entry("fast.bin", 7)));
  }
  expect_all_hold_the_same();
}

// B, two hours slow, deletes in the dashboard a file stamped by the true time: the deletion is
// logged no earlier than the version it removed, so B's next pull does not bring that version
// back, and the other desktops remove it too.
TEST_P(SyncHealTest, ADashboardDeletionOnADesktopHoursBehindHolds) {
  if (!tmux_available()) GTEST_SKIP() << "tmux is not installed";
  const std::string id = send_file(a_, "gone.bin", 8);
  ok(b_, {"pull"});
  ok(c_, {"pull"});
  {
    const char* asan = std::getenv("ASAN_OPTIONS");
    TmuxPane pane(b_, relay_.base_url(), 110, 32,
                  std::string(FERRYLO_CLI_BINARY) + " tui; echo \"tui-exit=$?\"",
                  {{"LD_PRELOAD", FERRYLO_FAKETIME_LIBRARY},
                   {"FAKETIME", "-7200"},
                   {"DONT_FAKE_MONOTONIC", "1"},
                   {"ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0"}});
    ASSERT_TRUE(pane.started());
    const auto shows = [&](const std::string& text) {
      return has(pane.wait_for([&](const std::string& s) { return has(s, text); }, 60s), text);
    };
    ASSERT_TRUE(shows("Live session refreshed.")) << pane.screen();
    pane.keys("2");
    pane.keys("Tab");
    pane.keys("/");
    pane.type(id);
    pane.keys("Enter");
    ASSERT_TRUE(shows("Stream filter applied")) << pane.screen();
    pane.keys("d");
    ASSERT_TRUE(shows("Confirm delete")) << pane.screen();
    pane.keys("y");
    ASSERT_TRUE(shows("Deleted ")) << pane.screen();
    pane.keys("q");
    ASSERT_TRUE(shows("tui-exit=0")) << pane.screen();
  }
  EXPECT_FALSE(holds(b_, file_entry("gone.bin", 8)));
  ok(b_, {"pull"});
  EXPECT_FALSE(holds(b_, file_entry("gone.bin", 8)));
  settle();
  for (const Sandbox* d : {&a_, &b_, &c_}) EXPECT_FALSE(holds(*d, file_entry("gone.bin", 8)));
}

// Two pulls at once on one desktop: the first lists a file and waits on its download while a
// second stores it and a third applies the phone's deletion of it. When the first ends, the
// file stays deleted.
TEST_P(SyncHealTest, TwoPullsAtOnceOnOneDesktopNeverUndoADeletion) {
  const std::string id = send_file(a_, "raced.bin", 9);
  const auto held = relay_.hold(FaultRule::delayed("GET", "/v1/relay/blob/chunk*", 0ms).times(1));
  Started first = start(b_, {"pull"});
  ASSERT_TRUE(eventually([&] { return !relay_.held_ports(held).empty(); }));
  ok(b_, {"pull"});
  EXPECT_TRUE(holds(b_, file_entry("raced.bin", 9)));
  ASSERT_EQ(phone_->push_tombstone(id, phone_->now()), "");
  ok(b_, {"pull"});
  relay_.release(held);
  EXPECT_EQ(first.wait(), 0);
  EXPECT_FALSE(holds(b_, file_entry("raced.bin", 9)));
  settle();
  for (const Sandbox* d : {&a_, &b_, &c_}) EXPECT_FALSE(holds(*d, file_entry("raced.bin", 9)));
}

// B sent a file and A pulled it; B sent it again, and A keeps the version it pulled (a newer
// record of a held item does not change it). After the relay restarted empty, A's push reads the
// list while it shows nothing of the file and, before it makes sure of the bytes, B uploads them
// whole under its version and pushes. A finds them served and uploads nothing: not even the
// status probe under its own version that a relay keeping one upload per item takes for the
// start of an upload, dropping the whole blob B's record names.
TEST_P(SyncHealTest, BytesAnotherDeviceSentAfterTheListWasReadAreNotSentAgain) {
  const std::string id = send_file(b_, "report.bin", 13);
  ok(a_, {"pull"});
  const json again = ok(b_, {"send", "report.bin"});
  ASSERT_EQ(again["items"][0]["id"], id) << "B's row is reused, at a later version";
  ok(a_, {"pull"});
  relay_.restart();
  ok(b_, {"pull"});  // registers again
  relay_.clear_requests();

  // A waits for the lock of the file's upload, once it has read the relay's list.
  const fs::path lock_path = a_.data_dir() / "ferrylo.uploads.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  ASSERT_EQ(::fcntl(lock_fd, F_OFD_SETLK, &whole), 0);
  Started push = start(a_, {"send-text", "from A"});
  ASSERT_TRUE(eventually(
      [&] { return !relay_.requests("GET", "/v1/relay/pull").empty() || push.ended(); }));
  ASSERT_FALSE(push.ended());
  const std::string a_device = *relay_.requests("GET", "/v1/relay/pull").front().query("deviceId");

  ok(b_, {"send-text", "from B"});
  ASSERT_EQ(relay_.served_bytes(token_, id), pattern(FILE_SIZE, 13));
  ::close(lock_fd);
  EXPECT_EQ(push.wait(), 0);

  for (const auto& r : relay_.requests()) {
    if (r.query("deviceId") != a_device || r.query("itemId") != id) continue;
    EXPECT_TRUE(r.path.ends_with("/blob/chunk-binary")) << "A asked " << r.target;
  }
  EXPECT_EQ(relay_.served_bytes(token_, id), pattern(FILE_SIZE, 13));
  settle();
  expect_all_hold_the_same();
  EXPECT_TRUE(holds(a_, file_entry("report.bin", 13)));
}

// After the relay restarted empty, A's re-send of a file is interrupted in its upload (its row
// stays, at the new version) and B then sends the older version whole. A's next push lists the
// new version: its own upload of it is finished first, as a relay that keeps one upload per
// version serves that record from its own blob, not from the older one it still holds.
TEST_P(SyncHealTest, AReSendInterruptedInItsUploadIsFinishedThoughAnOlderVersionIsHeldWhole) {
  const std::string id = send_file(a_, "report.bin", 14);
  ok(b_, {"pull"});
  relay_.restart();
  ok(b_, {"pull"});  // registers again
  interrupt_send_in_its_upload("report.bin");
  ASSERT_FALSE(relay_.served_bytes(token_, id).has_value());

  ok(b_, {"send-text", "from B"});
  ok(a_, {"send-text", "from A"});
  EXPECT_TRUE(relay_.served_bytes(token_, id) == pattern(FILE_SIZE, 14));
  EXPECT_TRUE(relay_.unfetchable_items(token_).empty());
  const auto later = new_device();
  ok(*later, {"pull"});
  EXPECT_TRUE(holds(*later, file_entry("report.bin", 14)));
}

// A's first send of a file is interrupted in its upload, so the relay holds part of it. A push
// of A reads the file's row; a send of it again then stores a newer version, with its bytes
// whole, and is about to push it. The first push does not list the older version, whose bytes
// the relay holds only in part, on the strength of what the second learnt of the newer one.
TEST_P(SyncHealTest, APushThatReadARowBeforeItWasSentAgainDoesNotListTheOlderVersion) {
  write_file(a_.home() / "report.bin", pattern(FILE_SIZE, 15));
  interrupt_send_in_its_upload("report.bin");

  const auto list_read = relay_.hold(FaultRule::delayed("GET", "/v1/relay/pull", 0ms).times(1));
  Started push = start(a_, {"send-text", "from A"});
  ASSERT_TRUE(eventually([&] { return !relay_.held_ports(list_read).empty() || push.ended(); }));
  const auto posted = relay_.hold(FaultRule::delayed("POST", "/v1/relay/push", 0ms).times(1));
  Started again = start(a_, {"send", "report.bin"});
  ASSERT_TRUE(eventually([&] { return !relay_.held_ports(posted).empty() || again.ended(); }));
  relay_.release(list_read);
  EXPECT_EQ(push.wait(), 0);
  relay_.release(posted);
  EXPECT_EQ(again.wait(), 0);

  EXPECT_TRUE(relay_.unbacked_pushes(token_).empty());
  EXPECT_TRUE(relay_.unfetchable_items(token_).empty());
  const auto later = new_device();
  ok(*later, {"pull"});
  EXPECT_TRUE(holds(*later, file_entry("report.bin", 15)));
}

INSTANTIATE_TEST_SUITE_P(Relays, SyncHealTest, ::testing::ValuesIn(BEHAVIOURS),
                         [](const ::testing::TestParamInfo<Behaviour>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace ferrylo::e2e
