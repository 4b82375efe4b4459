// `send-bundle` through the real binary: the stored archive, its limits and its output.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "e2e/harness.h"
#include "e2e/tmux_pane.h"
#include "platform/spawn.h"
#include "relay/loopback_relay.h"
#include "storage/bundle_reader.h"
#include "util/time.h"

namespace ferrylo::e2e {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The limits that the CLI's messages give as 32 MB and 128 MB are tested in these binary units: a
// transcript of 32 * MIB bytes passes, and a source one byte larger than that is refused.
constexpr uint64_t MIB = 1'048'576;

// The default json object keeps its keys sorted, so callers list the expected keys alphabetically,
// whatever order the command printed them in.
std::vector<std::string> keys_of(const json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

// The file has to exist before resize_file can extend it. The added range reads as zeros without
// being written, so where the file system supports holes even a huge file costs almost no disk
// space or time.
void sparse_file(const fs::path& path, uint64_t size) {
  std::ofstream(path).close();
  fs::resize_file(path, size);
}

// Gives each test a fresh relay and sandbox. Tests run the binary through the sandbox, then check
// three sides: the store as `list` reports it, the archive on disk, and what the relay received.
class SendBundle : public ::testing::Test {
 protected:
  void SetUp() override { sb_.set_env("FERRYLO_API_BASE_URL", relay_.base_url()); }

  // Asks the binary in a separate run, so a test sees what was really stored and not just what the
  // sending command claimed.
  json items() { return json::parse(sb_.run({"list", "--json"}).out)["items"]; }
  // Stored archives are named by the hash of their content, so the path follows from the item's
  // sha256 alone.
  fs::path blob_of(const json& item) const {
    return sb_.data_dir() / "blobs" / (item["sha256"].get<std::string>() + ".ferrylobundle");
  }
  // Nothing a run staged outlives it.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> names;
    // With an error code, a staging directory that does not exist yields an empty list instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(sb_.data_dir() / "staging", ec)) {
      names.push_back(e.path().filename());
    }
    return names;
  }
  // Expects success. A failed run is recorded with its error output and gives back a null value,
  // because the fatal ASSERT macros cannot be used in a function that returns something.
  json run_json(const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> full{"send-bundle", "--json"};
    full.insert(full.end(), args.begin(), args.end());
    auto r = sb_.run(full, input);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.status == 0 ? json::parse(r.out) : json();
  }

  // Declared before the sandbox, so it is built first and destroyed last: the address handed to
  // the binary stays served for the sandbox's whole life.
  test_relay::LoopbackRelay relay_;
  Sandbox sb_;
};

TEST_F(SendBundle, ATranscriptWithFilesAndAttachmentsBecomesOneVerifiedPublishedItem) {
  const std::string token = json::parse(sb_.run({"status", "--json"}).out)["pair_token"];
  // The phone must be registered under this token before the send; without another device the
  // command reports remote_paired as false and pushes nothing.
  relay_.put_device(token, {"phone", "Phone", "mobile", "auto", 0});
  // Mixes both line endings with a non-ASCII letter. It is later compared byte for byte, so any
  // newline conversion or re-encoding on the way into the archive would show.
  const std::string transcript = "# Chat\nuser: hi\r\nbot: hello, wörld\n";
  write_file(sb_.home() / "chat.md", transcript);
  write_file(sb_.home() / "src/a.ts", "export const a = 1;\n");
  write_file(sb_.home() / "docs/readme.md", "# Readme\n");
  // The length is given because the data holds zero bytes: 8 signature bytes, 4 more and the 4 of
  // IHDR make 16, while a plain C string would end after the first 8.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  write_file(sb_.home() / "shot.png", png);
  // The name's time stamp is UTC whatever the local zone.
  sb_.set_env("TZ", "JST-9");

  const json out =
      run_json({"--title", "Design: review 1", "--source", " Chatbot ", "--url",
                "https://chat.example/c/1", "--transcript-file", "chat.md", "--file", "src/a.ts",
                "--file", "./docs/readme.md", "--attachment", (sb_.home() / "shot.png").string()});
  EXPECT_EQ(keys_of(out),
            (std::vector<std::string>{"attachments", "item", "ok", "referenced_files", "relay"}));
  EXPECT_EQ(out["attachments"], 1);
  EXPECT_EQ(out["referenced_files"], 2);
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["relay"], (json{{"remote_paired", true}, {"snapshot_pushed", true}}));
  const json& item = out["item"];
  EXPECT_EQ(item["type"], "file");
  EXPECT_EQ(item["mime_type"], "application/vnd.ferrylo.conversation-bundle+zip");
  std::smatch stamp;
  const std::string name = item["name"];
  // In the file name the colon becomes an underscore and a space becomes a hyphen, whereas the
  // manifest keeps the title as typed. The captured group is the time stamp, compared with the
  // manifest further down.
  ASSERT_TRUE(
      std::regex_match(name, stamp, std::regex(R"(Design_-review-1-(\d{8}-\d{6})\.ferrylobundle)")))
      << name;

  const fs::path blob = blob_of(item);
  ASSERT_TRUE(fs::exists(blob)) << blob;
  EXPECT_EQ(item["size_bytes"], fs::file_size(blob));
  // A separate zip tool tests the archive's integrity, so a mistake shared by the project's own
  // writer and reader cannot hide here.
  auto unzip = platform::run_program({"unzip", "-tq", blob.string()});
  ASSERT_TRUE(unzip) << "unzip could not be started";
  EXPECT_TRUE(unzip->success());

  auto opened = storage::open_conversation_bundle(blob);
  ASSERT_TRUE(opened) << opened.error().text();
  const auto& manifest = opened->manifest;
  EXPECT_EQ(manifest.title, "Design: review 1");
  // The spaces around the source label are kept in the manifest and in the listing; only the file
  // name derived from a label drops them.
  EXPECT_EQ(manifest.source_label, " Chatbot ");
  EXPECT_EQ(manifest.source_url, "https://chat.example/c/1");
  // Ties the name to the manifest's creation time. With the zone set nine hours ahead of UTC, a
  // stamp in local time would not match.
  EXPECT_EQ(stamp[1].str(), util::format_utc(manifest.created_at, "%Y%m%d-%H%M%S"));
  struct Member {
    std::string path;
    storage::BundleEntryRole role;
    std::optional<std::string> mime_type;
    std::string bytes;
  } expected[] = {
      {"files/src/a.ts", storage::BundleEntryRole::Reference, "text/plain",
       "export const a = 1;\n"},
      {"files/docs/readme.md", storage::BundleEntryRole::Reference, "text/markdown", "# Readme\n"},
      // Named by its absolute path, which lies below the working directory.
      {"attachments/shot.png", storage::BundleEntryRole::Attachment, "image/png", png},
  };
  // Stops the test on a wrong count, since the loop below indexes the manifest by position. The
  // transcript is not among these entries and is read by its own name afterwards.
  ASSERT_EQ(manifest.entries.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    const auto& entry = manifest.entries[i];
    EXPECT_EQ(entry.path, expected[i].path);
    EXPECT_EQ(entry.role, expected[i].role) << entry.path;
    EXPECT_EQ(entry.mime_type, expected[i].mime_type) << entry.path;
    // A member that cannot be read turns into "?", which matches no expected content, so the
    // comparison fails with the path instead of throwing.
    EXPECT_EQ(storage::read_bundle_entry(opened->archive, entry.path, std::nullopt).value_or("?"),
              expected[i].bytes)
        << entry.path;
  }
  EXPECT_EQ(storage::read_bundle_entry(opened->archive, "conversation.md", std::nullopt).value(),
            transcript);

  const json listed = items();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["id"], item["id"]);
  EXPECT_EQ(listed[0]["created_at"], util::format_rfc3339_z(manifest.created_at));
  EXPECT_EQ(listed[0]["updated_at"], listed[0]["created_at"]);
  // This transcript is short enough to be its own preview; the cut for long ones is checked in the
  // last test.
  EXPECT_EQ(listed[0]["text_preview"], transcript);
  EXPECT_EQ(listed[0]["intent_state"], "captured");
  EXPECT_EQ(listed[0]["storage_path"], "blobs/" + blob.filename().string());
  const json& source = listed[0]["source_context"];
  EXPECT_EQ(source["source_app"], " Chatbot ");
  EXPECT_EQ(source["source_url"], "https://chat.example/c/1");
  EXPECT_EQ(source["source_title"], "Design: review 1");
  EXPECT_EQ(source["source_kind"], "composer");
  EXPECT_EQ(listed[0]["trust_context"]["provenance"], "local");

  // The relay must hold the archive exactly as stored locally, not a second one built for the
  // upload.
  EXPECT_EQ(relay_.blob_bytes(token, item["id"]), read_file(blob));
  const auto held = relay_.items(token);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["id"], item["id"]);
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

TEST_F(SendBundle, AtMostOneHundredTwentyEightSourcesInAll) {
  write_file(sb_.home() / "chat.md", "transcript\n");
  std::vector<std::string> args{"--transcript-file", "chat.md"};
  // Even numbers go in as files and odd ones as attachments, so 0 to 127 give 64 of each and
  // number 128 is one source too many.
  for (int i = 0; i < 129; ++i) {
    const std::string name = fmt::format("s/{:03}.txt", i);
    write_file(sb_.home() / name, name);
    args.push_back(i % 2 == 0 ? "--file" : "--attachment");
    args.push_back(name);
  }
  // Drops the last flag together with its value, leaving 128 sources. The transcript comes on top
  // of these and does not count towards the limit.
  const std::vector<std::string> exactly(args.begin(), args.end() - 2);
  const json out = run_json(exactly);
  EXPECT_EQ(out["referenced_files"], 64);
  EXPECT_EQ(out["attachments"], 64);
  auto opened = storage::open_conversation_bundle(blob_of(out["item"]));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->manifest.entries.size(), 128u);
  EXPECT_EQ(opened->manifest.entries.back().path, "attachments/s/127.txt");

  std::vector<std::string> over{"send-bundle"};
  over.insert(over.end(), args.begin(), args.end());
  auto refused = sb_.run(over);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Ferrylo CLI error: Conversation bundles support at most 128 attached files.\n");
  // The one item is from the accepted run; the refused one added nothing.
  EXPECT_EQ(items().size(), 1u);
  EXPECT_EQ(staging_left(), std::vector<std::string>{});
}

TEST_F(SendBundle, PipedTranscriptInPrettyModeAndTheTitleFallbacks) {
  sb_.set_env("NO_COLOR", "");
  auto r = sb_.run({"send-bundle"}, "line one\nline two\n");
  ASSERT_EQ(r.status, 0) << r.err;
  const json listed = items();
  ASSERT_EQ(listed.size(), 1u);
  const std::string id = listed[0]["id"];
  EXPECT_NE(r.out.find("[info] no remote device is paired yet"), std::string::npos) << r.out;
  // The character count includes line ends: two lines of 8 characters and two newlines make 18.
  EXPECT_NE(r.out.find("[ok] Conversation bundle shared\n" + field_row("Item ID", id) +
                       field_row("Transcript lines", "2") + field_row("Characters", "18") +
                       field_row("Referenced files", "0") + field_row("Attachments", "0") +
                       "Finished in:"),
            std::string::npos)
      << r.out;
  auto opened = storage::open_conversation_bundle(blob_of(listed[0]));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->manifest.title, "Conversation bundle");
  // A source that was not given is absent from the manifest, not an empty string.
  EXPECT_EQ(opened->manifest.source_label, std::nullopt);
  EXPECT_TRUE(opened->manifest.entries.empty());

  // The name comes from the title, else from the source, else from a default. A title of spaces
  // counts as none, each space in a title gives its own hyphen, and a title of dots alone ends in
  // the lower-case default.
  struct Case {
    std::vector<std::string> args;
    std::string name_start;
  } cases[] = {
      {{}, "Conversation-bundle-"},
      {{"--source", "  Chatbot  "}, "Chatbot-conversation-"},
      {{"--title", "   ", "--source", "Chatbot"}, "Chatbot-conversation-"},
      {{"--title", "a: b  c"}, "a_-b--c-"},
      {{"--title", "..."}, "conversation-bundle-"},
  };
  for (const auto& c : cases) {
    const json out = run_json(c.args, "text");
    const std::string name = out["item"]["name"];
    // Fixes the length too, so nothing else can slip into the name: 15 characters of time stamp (8
    // digits, a hyphen, 6 digits) and 14 of ".ferrylobundle".
    EXPECT_TRUE(name.starts_with(c.name_start) && name.ends_with(".ferrylobundle") &&
                name.size() == c.name_start.size() + 15 + 14)
        << name;
    EXPECT_EQ(out["relay"], (json{{"remote_paired", false}, {"snapshot_pushed", false}}));
  }
}

TEST_F(SendBundle, RefusalsStoreNothingAndLeaveNoStagedCopies) {
  write_file(sb_.home() / "chat.md", "transcript");
  write_file(sb_.home() / "blank.md", " \n\t\r\n");
  // 0xC3 opens a two-byte character that never ends, so the file is invalid only at its very last
  // byte.
  write_file(sb_.home() / "bad.md", "caf\xC3");
  write_file(sb_.home() / "ok.txt", "ok");
  fs::create_directories(sb_.home() / "folder");
  // Longer than a transcript may be, by one two-byte character.
  std::string long_transcript = "a";
  // Makes 1 + 2 * 17,825,792 = 35,651,585 bytes, above the limit of 33,554,432, but just
  // 17,825,793 characters. The refusal thus shows that bytes are counted.
  for (uint64_t i = 0; i < 17 * MIB; ++i) long_transcript += "\u00e9";
  write_file(sb_.home() / "long.md", long_transcript);
  sparse_file(sb_.home() / "big.bin", 32 * MIB + 1);
  // Refused from its size: read, its first byte would refuse it as no UTF-8.
  write_file(sb_.home() / "huge.md", "\xFF");
  // The 64-bit type is needed, as 64 << 30 does not fit a 32-bit int.
  fs::resize_file(sb_.home() / "huge.md", uint64_t{64} << 30);
  // Each of these is exactly at the per-file limit and passes alone, so only the total of the
  // bundle can refuse them.
  for (int i = 0; i < 4; ++i) sparse_file(sb_.home() / fmt::format("full{}.bin", i), 32 * MIB);
  const std::vector<std::string> transcript{"--transcript-file", "chat.md"};
  // Puts a valid transcript in front, so that the error seen comes from the arguments under test
  // and not from a missing transcript.
  const auto with_transcript = [&](std::vector<std::string> rest) {
    rest.insert(rest.begin(), transcript.begin(), transcript.end());
    return rest;
  };

  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string error;
  } cases[] = {
      {{"--transcript-file", "nope.md"},
       "",
       "Unable to read transcript file at nope.md: No such file or directory"},
      {{"--transcript-file", "bad.md"},
       "",
       "Unable to read transcript file at bad.md: it is not UTF-8 text"},
      {{"--transcript-file", "folder"},
       "",
       "Unable to read transcript file at folder: Is a directory"},
      {{"--transcript-file", "blank.md"}, "", "Transcript file is empty."},
      {{}, " \n", "No text provided. Pass text arguments or pipe stdin."},
      {with_transcript({"--title", "bad \xFF"}), "", "--title value is not valid UTF-8."},
      {with_transcript({"--file", "folder"}), "", "Bundle source 'folder' is not a file."},
      {with_transcript({"--file", "ok.txt", "--attachment", "missing.png"}), "",
       "Bundle source 'missing.png' does not exist."},
      {{"--transcript-file", "long.md"},
       "",
       "Conversation bundle transcript exceeds the 32 MB per-file limit."},
      {{"--transcript-file", "huge.md"},
       "",
       "Conversation bundle transcript exceeds the 32 MB per-file limit."},
      {with_transcript({"--file", "ok.txt", "--attachment", "big.bin"}), "",
       "Import source '" + (sb_.home() / "big.bin").string() +
           "' exceeds the 32 MB sandbox limit."},
      // 4 x 32 MiB and the transcript: over the whole bundle's limit once everything is staged.
      {with_transcript({"--file", "full0.bin", "--file", "full1.bin", "--attachment", "full2.bin",
                        "--attachment", "full3.bin"}),
       "", "Conversation bundle exceeds the 128 MB total size limit."},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"send-bundle"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = sb_.run(args, c.input);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "Ferrylo CLI error: " + c.error + "\n");
    // Checked after every case, as the cases share one sandbox and a leftover copy should be
    // blamed on the run that made it.
    EXPECT_EQ(staging_left(), std::vector<std::string>{}) << c.error;
  }
  EXPECT_EQ(items().size(), 0u);
  EXPECT_TRUE(fs::is_empty(sb_.data_dir() / "blobs"));
}

// A misspelt or unreadable file fails before the transcript is asked for, so nothing typed at
// the prompt is thrown away: with no transcript given either, the file is what is named.
TEST_F(SendBundle, SourcesAreCheckedBeforeTheTranscriptIsAskedFor) {
  write_file(sb_.home() / "ok.txt", "ok");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--file", "mising.txt"}, "Bundle source 'mising.txt' does not exist."},
      {{"--file", "ok.txt", "--attachment", "locked.txt"},
       "Unable to read bundle source 'locked.txt': Permission denied"},
  };
  for (const auto& c : cases) {
    // The helper is called just for the case that names locked.txt, which nothing else in this
    // test creates; where it cannot do its work, that case is skipped and the other still counts.
    if (c.args.back() == "locked.txt" && !make_unreadable(sb_, sb_.home() / "locked.txt")) {
      continue;  // root without setpriv: no file can be made unreadable here
    }
    std::vector<std::string> args{"send-bundle"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Neither a transcript option nor input is passed, so a command that looked at the transcript
    // first would fail with a different message.
    const auto r = sb_.run(args);
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_EQ(r.err, "Ferrylo CLI error: " + c.error + "\n");
  }
}

TEST_F(SendBundle, ATranscriptOfExactlyThirtyTwoMebibytesIsAccepted) {
  // Two-byte characters at odd offsets, so every piece the file is read in ends inside one.
  std::string transcript = "x";
  while (transcript.size() + 2 <= 32 * MIB) transcript += "\u00e9";
  // The loop stops at 32 MiB - 1 bytes, since the size stays odd; this single byte brings it to
  // exactly the limit.
  transcript += "a";
  ASSERT_EQ(transcript.size(), 32 * MIB);
  write_file(sb_.home() / "exact.md", transcript);
  const json out = run_json({"--transcript-file", "exact.md"});
  auto opened = storage::open_conversation_bundle(blob_of(out["item"]));
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(storage::read_bundle_entry(opened->archive, "conversation.md", std::nullopt).value(),
            transcript);
  // The preview is cut by characters, not bytes: the leading "x" and 511 two-byte characters are
  // 512 characters in 1,023 bytes, and none is split.
  EXPECT_EQ(items()[0]["text_preview"], transcript.substr(0, 1 + 511 * 2));
}

}  // namespace
}  // namespace ferrylo::e2e
