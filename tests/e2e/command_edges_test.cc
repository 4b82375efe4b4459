// What users bring from other command-line tools, big inputs, relays that are not what they seem
// and peers that send nonsense: every case through the real binary, nothing stored or sent by
// mistake, and an error that says what to do.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "e2e/harness.h"
#include "relay/loopback_relay.h"
#include "util/sha256.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_relay::FaultRule;
using test_relay::Json;

constexpr const char* REGISTER = "/v1/pair/register";
constexpr uint64_t PUSH_BODY_CAP = 491'520;
constexpr uint64_t TRANSCRIPT_LIMIT = 32 * 1024 * 1024;

class CommandEdgesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
    sb_.set_env("NO_COLOR", "1");
    token_ = status()["pair_token"];
  }

  json status() {
    const auto ran = sb_.run({"status", "--json"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return json::parse(ran.out);
  }

  json items() {
    const auto ran = sb_.run({"list", "--json"});
    EXPECT_EQ(ran.status, 0) << ran.err;
    return json::parse(ran.out)["items"];
  }

  // Another device in the session, so that a push goes out.
  void add_peer() {
    relay_.put_device(token_, {.device_id = "phone-1",
                               .label = "Phone",
                               .device_type = "phone",
                               .transport_preference = "auto",
                               .last_seen_at_ms = 0});
  }

  // Runs with a standard input that ends only far past `limit`: what the command read before it
  // stopped, and its result.
  std::pair<uint64_t, RunResult> run_endless(const std::vector<std::string>& args, uint64_t limit) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    const int pid = sb_.start(args, in[0], out[1], out[1]);
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    std::atomic<uint64_t> written{0};
    std::thread writer([&] {
      const std::string chunk(64 * 1024, 'y');
      while (written < limit + 64 * 1024 * 1024) {
        const ssize_t n = ::write(in[1], chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<uint64_t>(n);
      }
      close(in[1]);
    });
    RunResult ran = wait_child(pid, out[0], 120s);
    writer.join();
    return {written.load(), std::move(ran)};
  }

  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
  std::string token_;
};

// --help and -h after a command show its usage and do nothing else: no token changes, no note
// is stored, nothing reaches the relay.
TEST_F(CommandEdgesTest, HabitWordsShowUsageAndDoNothingElse) {
  struct Case {
    std::vector<std::string> args;
    const char* shown;
  } cases[] = {
      {{"pair", "--help"}, "  ferrylo-cli pair TOKEN"},
      {{"pair", "-h"}, "  ferrylo-cli pair --reset"},
      {{"send-text", "--help"}, "  ferrylo-cli send-text [text]"},
      {{"send-text", "-h"}, "[info] send-text reads stdin when no text argument is provided"},
      {{"pull", "--help"}, "  ferrylo-cli pull "},
      {{"send", "a.txt", "-h"}, "  ferrylo-cli send <file> [more files]"},
      {{"status", "--watch", "--help"}, "  ferrylo-cli status --watch"},
  };
  relay_.clear_requests();
  for (const auto& c : cases) {
    const auto ran = sb_.run(c.args);
    EXPECT_EQ(ran.status, 0) << c.args[0] << "\n" << ran.err;
    EXPECT_EQ(ran.err, "") << c.args[0];
    EXPECT_NE(ran.out.find(c.shown), std::string::npos) << c.args[0] << "\n" << ran.out;
  }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_EQ(status()["pair_token"], token_);
  EXPECT_TRUE(items().empty());

  const auto as_json = sb_.run({"pair", "--help", "--json"});
  EXPECT_EQ(as_json.out,
            "{\"command\":\"pair\",\"notes\":[\"pair shows a shareable browser URL and terminal "
            "QR code\"],\"ok\":true,\"usage\":[\"pair [TOKEN]\",\"pair --reset\",\"pair "
            "--open\"]}\n");
}

// An unknown option and a token no device could show are refused before the store changes or
// the relay hears of them.
TEST_F(CommandEdgesTest, UnknownOptionsAndImpossibleTokensAreRefused) {
  const std::string kept = "; the stored token was not changed.\n";
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"list", "-x"}, "unknown option '-x' for list. usage: ferrylo-cli list\n"},
      {{"pull", "--force"}, "unknown option '--force' for pull. usage: ferrylo-cli pull\n"},
      {{"pair", ""}, "Pair token is empty" + kept},
      {{"pair", "  "}, "Pair token is empty" + kept},
      {{"pair", "--", "-x"}, "Pair token must not begin with '-', as an option does" + kept},
      {{"pair", "/reset"}, "Pair token must not begin with '/', as a prompt command does" + kept},
      {{"pair", std::string(5000, 'A')},
       "Pair token is too long for the pair screen's QR code: its pair URL takes 5035 bytes, and "
       "a QR code holds 2331 (a token of at most 2296 letters and digits)" +
           kept},
  };
  relay_.clear_requests();
  for (const auto& c : cases) {
    const auto ran = sb_.run(c.args);
    EXPECT_EQ(ran.status, 1) << c.error;
    EXPECT_EQ(ran.out, "") << c.error;
    EXPECT_EQ(ran.err, "Ferrylo CLI error: " + c.error);
  }
  EXPECT_TRUE(relay_.requests().empty());
  EXPECT_EQ(status()["pair_token"], token_);

  // The longest token taken still draws its QR code.
  const std::string longest(2296, 'A');
  const auto set = sb_.run({"pair", longest});
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.out.find("\u2588\u2588"), std::string::npos);
  EXPECT_EQ(status()["pair_token"], longest);
}

// Standard input is refused as soon as it passes the limit, so an endless one ends too, having
// been read no further than the limit and a few reads. A command that held all it read would
// pass its memory bound within moments, and fail.
TEST_F(CommandEdgesTest, EndlessStandardInputIsRefusedAtItsLimit) {
  sb_.limit_memory(1024);
  struct Case {
    std::vector<std::string> args;
    uint64_t limit;
    const char* error;
  } cases[] = {
      {{"send-text"},
       PUSH_BODY_CAP,
       "Ferrylo CLI error: The text is too large to share as a note: a note travels whole in one "
       "relay push of at most 480 KB. Save it to a file and share it with 'ferrylo-cli send "
       "<file>'.\n"},
      {{"send-bundle", "--title", "yes"},
       TRANSCRIPT_LIMIT,
       "Ferrylo CLI error: Conversation bundle transcript exceeds the 32 MB per-file limit.\n"},
      {{"send-bundle", "--title", "yes", "--transcript-file", "/dev/stdin"},
       TRANSCRIPT_LIMIT,
       "Ferrylo CLI error: Conversation bundle transcript exceeds the 32 MB per-file limit.\n"},
  };
  for (const auto& c : cases) {
    const auto [written, ran] = run_endless(c.args, c.limit);
    EXPECT_EQ(ran.status, 1) << c.args[0];
    EXPECT_EQ(ran.out, c.error);
    EXPECT_GT(written, c.limit) << c.args[0];
    EXPECT_LT(written, c.limit + 4 * 1024 * 1024) << c.args[0] << ": read on past the limit";
  }
  EXPECT_TRUE(items().empty());
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "blobs"));
}

// Ctrl+C while a transcript file is read (here a pipe that stalls) says that nothing was stored.
TEST_F(CommandEdgesTest, CtrlCWhileATranscriptIsReadSaysNothingWasStored) {
  int in[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  int err[2];
  ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
  const int stalled =
      sb_.start({"send-bundle", "--transcript-file", "/dev/stdin"}, in[0], err[1], err[1]);
  close(in[0]);
  close(err[1]);
  const std::string start = "user: hello\n";
  ASSERT_EQ(write(in[1], start.data(), start.size()), static_cast<ssize_t>(start.size()));
  // Once the start is read, the command waits in its read for the rest.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (int queued = 1; queued > 0 && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(5ms);
    ASSERT_EQ(ioctl(in[1], FIONREAD, &queued), 0);
  }
  kill(stalled, SIGINT);
  const RunResult interrupted = wait_child(stalled, err[0], 60s);
  close(in[1]);
  EXPECT_EQ(interrupted.status, 128 + SIGINT);
  EXPECT_EQ(interrupted.out, "Interrupted. Nothing was stored.\n");
  EXPECT_TRUE(items().empty());
}

// The largest note taken goes out whole even with the longest token and a start that JSON
// writes six bytes a character (in the text and in the two contexts that quote it); one byte
// more is refused before anything is stored.
TEST_F(CommandEdgesTest, ANoteIsTakenOnlyWhenItsPushBodyCanCarryIt) {
  const std::string token(2296, 'A');
  ASSERT_EQ(sb_.run({"pair", token, "--json"}).status, 0);
  token_ = token;
  add_peer();
  const std::string device_id = status()["device_id"];
  const std::string start(180, '\x01');
  const uint64_t largest = PUSH_BODY_CAP - 4096 - token.size() - device_id.size() - 180 * 6;
  const std::string text = start + std::string(largest, 'x');

  const auto refused = sb_.run({"send-text", "--json"}, text + "x");
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.err.starts_with("Ferrylo CLI error: The text is too large to share as a "
                              "note"))
      << refused.err;
  EXPECT_TRUE(items().empty());

  const auto sent = sb_.run({"send-text", "--json"}, text);
  ASSERT_EQ(sent.status, 0) << sent.err;
  const json result = json::parse(sent.out);
  EXPECT_EQ(result["relay"]["snapshot_pushed"], true);
  const auto pushed = relay_.items(token);
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["text_content"], text);
}

// `status` reads no note: one whose file would never give its bytes (a FIFO) costs it nothing.
TEST_F(CommandEdgesTest, StatusReadsNoNoteBody) {
  ASSERT_EQ(sb_.run({"send-text", "a note"}).status, 0);
  const std::string ref = items()[0]["content_ref"];
  const fs::path note = sb_.data_dir() / ref;
  fs::remove(note);
  ASSERT_EQ(::mkfifo(note.c_str(), 0600), 0);
  int out = -1;
  const int pid = sb_.spawn({"status", "--json"}, out);
  const RunResult ran = wait_child(pid, out, 60s);
  ASSERT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(json::parse(ran.out)["local_item_count"], 1);
}

// Each error says what it is about: the pipe given as a file, the relay's own words (marked as
// its own, one line, cut), the file that could not be made, the variable that is set wrong.
TEST_F(CommandEdgesTest, ErrorsNameTheCauseAUserCanActOn) {
  const auto piped = sb_.run({"send", "/dev/stdin"}, "hi\n");
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err,
            "[warn] Skipped '/dev/stdin': not a regular file: pipe text to send-text, or save it "
            "to a file\nFerrylo CLI error: 1 of 1 file was not sent.\n");
  ASSERT_EQ(::mkfifo((sb_.home() / "fifo").c_str(), 0600), 0);
  EXPECT_NE(sb_.run({"send", "fifo"}).err.find("Skipped 'fifo': not a regular file: pipe text"),
            std::string::npos);

  struct Relayed {
    std::string body;
    std::string error;
  } relayed[] = {
      {"<!DOCTYPE html>\n<html><body>\n<h1>Not Found</h1>\n</body></html>\n",
       "relay answered HTTP 404: <!DOCTYPE html>..."},
      {R"({"error":"unknown route /api/v1/pair/register."})",
       "relay answered HTTP 404: unknown route /api/v1/pair/register."},
      {R"({"error":")" + std::string(5000, 'e') + R"("})",
       "relay answered HTTP 404: " + std::string(200, 'e') + "..."},
  };
  for (const auto& r : relayed) {
    relay_.add_fault(FaultRule::respond("POST", REGISTER, 404, r.body));
    const auto ran = sb_.run({"pull"});
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, "Ferrylo CLI error: " + r.error + "\n");
  }

  // A file where the notes folder belongs: its path and the system's words.
  const fs::path notes = sb_.data_dir() / "notes";
  fs::remove_all(notes);
  write_file(notes, "in the way");
  const auto blocked = sb_.run({"send-text", "hello"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.err, "Ferrylo CLI error: failed to create the notes folder " + notes.string() +
                             ": File exists. Nothing was stored.\n");
  fs::remove(notes);

  // An empty FERRYLO_API_BASE_URL is no address: the configured one is used.
  write_file(sb_.data_dir() / "ferrylo-cli.toml",
             fmt::format("transport_mode = \"auto\"\napi_base_url = \"{}\"\n", relay_.base_url()));
  sb_.set_env("FERRYLO_API_BASE_URL", "");
  const json configured = status();
  EXPECT_EQ(configured["api_base"], relay_.base_url());
  EXPECT_FALSE(configured["remote"].is_null());
  EXPECT_TRUE(configured["remote_error"].is_null());
  sb_.set_env("FERRYLO_API_BASE_URL", "http://\xFF");
  const auto not_utf8 = sb_.run({"list"});
  EXPECT_EQ(not_utf8.status, 1);
  EXPECT_TRUE(
      not_utf8.err.starts_with("Ferrylo CLI error: FERRYLO_API_BASE_URL is not valid "
                               "UTF-8"))
      << not_utf8.err;

  // Why the relay is unavailable, in a field of its own.
  relay_.add_fault(FaultRule::respond("POST", REGISTER, 503, R"({"error":"maintenance"})"));
  sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url());
  const json down = status();
  EXPECT_TRUE(down["remote"].is_null());
  EXPECT_EQ(down["remote_error"], "relay answered HTTP 503: maintenance");
}

// A record whose size or digest no content could have is skipped, named on standard error and
// listed, and the other items still arrive; a name is stored fit to be saved as a file.
TEST_F(CommandEdgesTest, ImpossiblePulledRecordsAreSkippedAndNamesMadeSafe) {
  const auto record = [](const std::string& id, const std::string& name) {
    return Json{{"id", id},
                {"type", "file"},
                {"name", name},
                {"device_id", "phone-1"},
                {"updated_at", "2025-01-02T03:04:05Z"},
                {"bytes_b64", "ZGF0YQ=="}};
  };
  Json negative = record("neg-size", "negative.bin");
  negative["size_bytes"] = -5;
  Json bad_digest = record("bad-digest", "digest.bin");
  bad_digest["sha256"] = "not-a-digest";
  const std::string long_name = "line\nbreak\x1b[31m" + std::string(300, 'n') + ".txt";
  Json named = record("long-name", long_name);
  named["size_bytes"] = 4;
  named["sha256"] = util::sha256_hex("data");
  for (Json* item : {&negative, &bad_digest, &named}) relay_.put_item(token_, *item);
  relay_.put_item(token_, Json{{"id", "plain-note"},
                               {"type", "text"},
                               {"device_id", "phone-1"},
                               {"updated_at", "2025-01-02T03:04:06Z"},
                               {"text_content", "no size, no digest, no name"}});

  const auto pulled = sb_.run({"pull", "--json"});
  EXPECT_EQ(pulled.status, 1);
  const json result = json::parse(pulled.out);
  EXPECT_EQ(result["imported_count"], 2);
  std::vector<std::string> failed;
  for (const auto& f : result["failed_items"]) failed.push_back(f["id"]);
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"bad-digest", "neg-size"}));
  EXPECT_NE(pulled.err.find("[warn] Could not fetch negative.bin (neg-size): the relay's record "
                            "of it gives the size -5 bytes, which no content has\n"),
            std::string::npos)
      << pulled.err;
  EXPECT_NE(pulled.err.find("[warn] Could not fetch digest.bin (bad-digest): the relay's record "
                            "of it gives a sha256 that is not 64 hexadecimal digits\n"),
            std::string::npos)
      << pulled.err;

  std::string stored_name;
  for (const auto& item : items()) {
    if (item["id"] == "long-name") stored_name = item["name"];
  }
  EXPECT_EQ(stored_name, "line_break_[31m" + std::string(255 - 15 - 4, 'n') + ".txt");
}

// A bundle's name comes from its title: no control character, at most 255 bytes, the time and
// extension kept.
TEST_F(CommandEdgesTest, ABundleTitleMakesASafeName) {
  const std::string title = "chat\n\x1b]0;x\x07" + std::string(300, 't');
  const auto ran = sb_.run({"send-bundle", "--title", title, "--json"}, "transcript\n");
  ASSERT_EQ(ran.status, 0) << ran.err;
  const std::string name = json::parse(ran.out)["item"]["name"];
  EXPECT_LE(name.size(), 255u) << name;
  EXPECT_TRUE(name.starts_with("chat_")) << name;
  EXPECT_TRUE(name.ends_with(".ferrylobundle")) << name;
  for (const char c : name) EXPECT_GE(static_cast<unsigned char>(c), 0x20) << name;
}

// TERM=dumb (Emacs' shell buffer) shows escape sequences raw: none is written, as with
// NO_COLOR, and the dashboard, which cannot do without them, says so.
TEST_F(CommandEdgesTest, ADumbTerminalGetsNoEscapeSequence) {
  sb_.set_env("NO_COLOR", std::nullopt);
  sb_.set_env("TERM", "dumb");
  add_peer();
  write_file(sb_.home() / "a.bin", std::string(300 * 1024, 'a'));
  struct Case {
    std::vector<std::string> args;
    std::string typed;
  } cases[] = {
      {{"list"}, ""},
      {{"send", "a.bin"}, ""},
      {{"pair"}, "\n"},
      {{"send-text"}, "typed at a dumb terminal\n\n"},
  };
  for (const auto& c : cases) {
    const auto ran = sb_.run_pty(c.args, c.typed);
    EXPECT_EQ(ran.status, 0) << c.args[0] << "\n" << ran.out;
    EXPECT_EQ(ran.out.find('\x1b'), std::string::npos) << c.args[0] << "\n" << ran.out;
  }
  EXPECT_EQ(items().size(), 2u);

  const auto tui = sb_.run_pty({"tui"});
  EXPECT_EQ(tui.status, 1);
  EXPECT_NE(tui.out.find("Ferrylo CLI error: tui needs a terminal that takes escape sequences, "
                         "and TERM is dumb"),
            std::string::npos)
      << tui.out;
  EXPECT_EQ(tui.out.find('\x1b'), std::string::npos) << tui.out;
}

}  // namespace
}  // namespace ferrylo::e2e
