/*
 * Writes bundles into a fresh temporary folder and checks them from two sides: the raw ZIP
 * records, parsed byte by byte, and the manifest as the reader hands it back. Most tests stage
 * small files, pass them as references or attachments through one writing helper, require its
 * status, then open the result by its known file name. Expected errors are compared by their full
 * text, so rewording a message in the writer or reader breaks tests here. Two tests also run the
 * external unzip program, which must be installed for them to pass.
 */
#include "storage/bundle_writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bundle_test_support.h"
#include "storage/bundle_manifest.h"
#include "storage/bundle_reader.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::parse_zip;
using testing::read_bytes;
using testing::TempDir;

// Fixed so that the manifest text and the archive bytes can be predicted. The second field is in
// nanoseconds: 123000000 comes out as the .123 of created_at.
const util::UtcTime CREATED{1767225600, 123000000};  // 2026-01-01T00:00:00.123Z

// Without an entry path the member takes its name from the staged file: in/a.ts becomes
// files/a.ts. Display name and MIME type stay at their defaults, and tests that need others set
// them on the returned value.
BundleSource staged(const fs::path& path, std::optional<std::string> entry_path = std::nullopt) {
  BundleSource s;
  s.path = path.string();
  s.entry_path = std::move(entry_path);
  return s;
}

// Check the status before the bytes: they are empty when no file was left at the target, so two
// failed writes would compare equal.
struct Written {
  Status status;
  std::string bytes;
};

// Calls that keep the default file name write over the same out.ferrylobundle, which tests then
// reopen by that name. The label is always Dialoga and the source URL is absent, which the
// manifest shows as null.
Written write_bundle(const TempDir& dir, std::string_view transcript,
                     const std::vector<BundleSource>& references,
                     const std::vector<BundleSource>& attachments, std::string_view title = "Chat",
                     const std::string& file = "out.ferrylobundle") {
  const fs::path out = dir.path() / file;
  ConversationBundleContent content{transcript, references, attachments, "Dialoga", std::nullopt};
  Status st = create_conversation_bundle(out, title, CREATED, content);
  return {st, fs::exists(out) ? read_bytes(out) : std::string()};
}

// A bundle that does not open is recorded as a failure, but the test carries on with a default
// manifest. Callers that index into the entries therefore assert their number first.
ConversationBundleManifestPayload opened_manifest(const fs::path& path) {
  auto opened = open_conversation_bundle(path);
  EXPECT_TRUE(opened) << (opened ? "" : opened.error().text());
  return opened ? opened->manifest : ConversationBundleManifestPayload{};
}

// Covers three kinds of content: short text, 70000 repeated bytes that shrink well, and noise that
// does not. Every member must get the same header form whatever its content, and the local header
// must agree with the central directory.
TEST(BundleWriter, HeadersAreTheFixedFormatOtherDevicesRead) {
  TempDir dir;
  std::vector<BundleSource> refs{staged(dir.write("in/a.ts", "export const a = 1;\n")),
                                 staged(dir.write("in/b.bin", std::string(70000, '\xAB')))};
  // Random-looking bytes do not shrink; they must still be deflated, not stored.
  std::string noise;
  // A linear congruential generator with a fixed seed, so each run stages the same noise. The
  // unsigned product wraps modulo 2^32, and the shift keeps the top byte because the low bits of
  // such a generator repeat after short periods.
  uint32_t x = 12345;
  for (int i = 0; i < 50000; ++i) noise += static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  // The entry path replaces the plain staged name, giving one non-ASCII member so that both
  // outcomes of the UTF-8 flag are tested.
  std::vector<BundleSource> atts{staged(dir.write("in/noise", noise), "Schöne Grüße.txt")};
  const auto w = write_bundle(dir, "# Transcript\n", refs, atts);
  ASSERT_TRUE(w.status) << w.status.error().text();

  const auto zip = parse_zip(w.bytes);
  EXPECT_EQ(zip.comment_length, 0u);
  std::vector<std::string> names;
  for (const auto& m : zip.members) {
    names.push_back(m.name);
    SCOPED_TRACE(m.name);
    // The cast matters where char is signed: the bytes of ü would be negative there, pass the
    // comparison and count as ASCII.
    const bool ascii = std::all_of(m.name.begin(), m.name.end(),
                                   [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    for (uint32_t flags : {m.flags, m.local_flags}) {
      EXPECT_EQ(flags & 0x0001u, 0u) << "no encryption";
      EXPECT_EQ(flags & 0x0008u, 0u) << "no data descriptor";
      EXPECT_EQ((flags & 0x0800u) != 0, !ascii) << "UTF-8 flag exactly for non-ASCII names";
    }
    EXPECT_EQ(m.method, 8u);
    EXPECT_EQ(m.local_method, 8u);
    EXPECT_EQ(m.time, 0u);
    EXPECT_EQ(m.local_time, 0u);
    // A DOS date packs the day in bits 0 to 4, the month from bit 5 and the years since 1980 from
    // bit 9. Day 1 plus month 1 shifted by 5 is 1 + 32 = 0x21, with year 0.
    EXPECT_EQ(m.date, 0x21u) << "1980-01-01";
    EXPECT_EQ(m.local_date, 0x21u);
    EXPECT_EQ(m.made_by >> 8, 3u) << "made by Unix";
    // The upper 16 bits hold the Unix mode, where octal 0100000 marks a regular file and 0644
    // gives the permissions.
    EXPECT_EQ(m.external, 0100644u << 16) << "regular file 0644";
    EXPECT_EQ(m.extra, 0u) << "no extra fields (ZIP64, time stamps)";
    EXPECT_EQ(m.local_extra, 0u);
    EXPECT_EQ(m.comment, 0u);
    // Without a data descriptor the local header carries the real values.
    EXPECT_EQ(m.local_crc, m.crc);
    EXPECT_EQ(m.local_compressed, m.compressed);
    EXPECT_EQ(m.local_size, m.size);
  }
  // The transcript comes first, then references, attachments and finally the manifest. The indexes
  // 2 and 3 used below depend on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"conversation.md", "files/a.ts", "files/b.bin",
                                             "attachments/Schöne Grüße.txt", "manifest.json"}));
  EXPECT_LT(zip.members[2].compressed, 1000u) << "level 6 shrinks repeated bytes";
  EXPECT_EQ(testing::crc32_of(noise), zip.members[3].crc);

  const fs::path out = dir.path() / "out.ferrylobundle";
  EXPECT_EQ(testing::run_program({"unzip", "-tqq", out.string()}), 0);
}

// Both runs use the same sources and creation time but different targets, so equal bytes also show
// that the archive does not depend on its own file name.
TEST(BundleWriter, SameInputGivesTheSameBytes) {
  TempDir dir;
  std::vector<BundleSource> refs{staged(dir.write("in/a.md", "alpha\n"), "docs/a.md")};
  std::vector<BundleSource> atts{staged(dir.write("in/shot.png", std::string(5000, 'p')))};
  const auto first = write_bundle(dir, "hello\n", refs, atts, "Chat", "one.ferrylobundle");
  const auto second = write_bundle(dir, "hello\n", refs, atts, "Chat", "two.ferrylobundle");
  ASSERT_TRUE(first.status && second.status);
  EXPECT_EQ(first.bytes, second.bytes);
}

// Compares the manifest as exact text, so indentation, key order and the lack of a final newline
// all count. The Makefile has no extension and gets a null MIME type, and the quotes in its
// display name must come out escaped.
TEST(BundleWriter, ManifestTextIsIndentedInDeclarationOrder) {
  TempDir dir;
  BundleSource plan = staged(dir.write("in/plan.md", "plan\n"), "notes/plan.md");
  BundleSource make = staged(dir.write("in/Makefile", "all:\n"));
  make.name = "Build \"rules\"";
  const auto w = write_bundle(dir, "", {plan}, {make});
  ASSERT_TRUE(w.status) << w.status.error().text();

  auto opened = open_conversation_bundle(dir.path() / "out.ferrylobundle");
  ASSERT_TRUE(opened) << opened.error().text();
  auto text = read_bundle_entry(opened->archive, "manifest.json", std::nullopt);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({
  "bundle_version": "1",
  "title": "Chat",
  "source_label": "Dialoga",
  "source_url": null,
  "created_at": "2026-01-01T00:00:00.123Z",
  "transcript_path": "conversation.md",
  "transcript_sha256": "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
  "entries": [
    {
      "path": "files/notes/plan.md",
      "role": "reference",
      "name": "plan.md",
      "mime_type": "text/markdown",
      "size_bytes": 5,
      "sha256": ")" + util::sha256_hex("plan\n") +
                       R"("
    },
    {
      "path": "attachments/Makefile",
      "role": "attachment",
      "name": "Build \"rules\"",
      "mime_type": null,
      "size_bytes": 5,
      "sha256": ")" + util::sha256_hex("all:\n") +
                       R"("
    }
  ]
})");
}

TEST(BundleWriter, NoSourcesGiveTwoMembersAndAnEmptyList) {
  TempDir dir;
  const auto w = write_bundle(dir, "", {}, {});
  ASSERT_TRUE(w.status);
  const auto zip = parse_zip(w.bytes);
  ASSERT_EQ(zip.members.size(), 2u);
  EXPECT_EQ(zip.members[0].name, "conversation.md");
  EXPECT_EQ(zip.members[0].size, 0u);
  EXPECT_EQ(zip.members[1].name, "manifest.json");
  const auto manifest = opened_manifest(dir.path() / "out.ferrylobundle");
  EXPECT_TRUE(manifest.entries.empty());
  EXPECT_EQ(manifest.transcript_sha256, util::sha256_hex(""));
}

TEST(BundleWriter, MemberNamesAreCleanedAndMadeUnique) {
  TempDir dir;
  // Each file holds its own name as content. The numbered names differ from the entry paths beside
  // them, so the expected members show that a given entry path wins over the staged name.
  const auto file = [&](const std::string& name) { return dir.write("in/" + name, name); };
  struct Case {
    BundleSource source;
    bool attachment;
    std::string member;
  } cases[] = {
      {staged(file("1"), "notes.txt"), false, "files/notes.txt"},
      {staged(file("2"), " notes.txt "), false, "files/notes-2.txt"},
      {staged(file("3"), "./notes.txt"), false, "files/notes-3.txt"},
      {staged(file("4"), "notes.txt"), true, "attachments/notes.txt"},
      {staged(file("5"), "archive.tar.gz"), false, "files/archive.tar.gz"},
      {staged(file("6"), "archive.tar.gz"), false, "files/archive.tar-2.gz"},
      {staged(file("7"), "docs/readme.md"), false, "files/docs/readme.md"},
      {staged(file("8"), "docs\\readme.md"), false, "files/docs/readme-2.md"},
      {staged(file("9"), "..\\..\\notes\\plan.txt"), false, "files/notes/plan.txt"},
      {staged(file("10"), "a/./b//c/"), false, "files/a/b/c"},
      {staged(file("11"), " ./ "), false, "files/item"},
      {staged(file("12"), "D:/other/b.txt"), false, "files/D_/other/b.txt"},
      {staged(file("report (1).pdf"), "  "), false, "files/report (1).pdf"},
      {staged(file(". a")), false, "files/a"},
      {staged(file("x:y?.txt")), true, "attachments/x_y_.txt"},
      {staged(file("..env..")), true, "attachments/env"},
  };
  // Splitting keeps the order within each group, which decides who gets a suffix: the first
  // notes.txt keeps its name and later ones become notes-2.txt and notes-3.txt. The attachment
  // notes.txt needs none, as it lies in another folder.
  std::vector<BundleSource> refs, atts;
  for (const auto& c : cases) (c.attachment ? atts : refs).push_back(c.source);
  const auto w = write_bundle(dir, "t", refs, atts);
  ASSERT_TRUE(w.status) << w.status.error().text();

  const auto manifest = opened_manifest(dir.path() / "out.ferrylobundle");
  ASSERT_EQ(manifest.entries.size(), std::size(cases));
  // The manifest lists all references before the attachments. With 13 references among the 16
  // cases, r counts from 0 and a from 13, so each case meets its own entry although the table
  // mixes the groups.
  size_t r = 0, a = refs.size();
  for (const auto& c : cases) {
    const auto& e = manifest.entries[c.attachment ? a++ : r++];
    EXPECT_EQ(e.path, c.member) << *c.source.path;
  }
}

// Member path and display name are derived separately: for the file "notes." the path loses the
// final dot while the name keeps it. That bare dot also yields application/octet-stream, whereas a
// name with no dot yields null. An explicit MIME type, even an empty one, is kept instead of being
// derived from the extension.
TEST(BundleWriter, DisplayNamesAndMimeTypes) {
  TempDir dir;
  BundleSource photo = staged(dir.write("in/PHOTO.JPG", "jpg"));
  BundleSource own = staged(dir.write("in/page.html", "<p>"));
  own.mime_type = "text/x-custom";
  own.name = "   ";
  BundleSource dotted = staged(dir.write("in/notes.", "n"));
  BundleSource report = staged(dir.write("in/report (1).pdf", "%PDF"));
  BundleSource empty_mime = staged(dir.write("in/c.css", "a{}"));
  empty_mime.mime_type = "";
  const auto w = write_bundle(dir, "t", {photo, own, dotted}, {report, empty_mime});
  ASSERT_TRUE(w.status) << w.status.error().text();

  auto opened = open_conversation_bundle(dir.path() / "out.ferrylobundle");
  // The blank display name is written as given, and the reader refuses it.
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(),
            "Conversation bundle entry 'files/page.html' is missing a display name.");

  const auto w2 = write_bundle(dir, "t", {photo, dotted}, {report, empty_mime});
  ASSERT_TRUE(w2.status);
  const auto m = opened_manifest(dir.path() / "out.ferrylobundle");
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries[0].name, "PHOTO.JPG");
  EXPECT_EQ(m.entries[0].mime_type, "image/jpeg");
  EXPECT_EQ(m.entries[1].path, "files/notes");
  EXPECT_EQ(m.entries[1].name, "notes.");
  EXPECT_EQ(m.entries[1].mime_type, "application/octet-stream");
  EXPECT_EQ(m.entries[2].name, "report (1).pdf");
  EXPECT_EQ(m.entries[2].mime_type, "application/pdf");
  EXPECT_EQ(m.entries[2].role, BundleEntryRole::Attachment);
  EXPECT_EQ(m.entries[3].mime_type, "");
}

TEST(BundleWriter, AwkwardNamesRoundTripThroughTheReader) {
  TempDir dir;
  const std::vector<std::string> names = {". a",          " .x. ",
                                          "..",           "...",
                                          "ü\u00A0.md",   "日本語 メモ.txt",
                                          "a\u3000b",     "tab\tin",
                                          "CON",          "-2",
                                          "a.b.c.d",      "\u2003.lead",
                                          "emoji 😀",      "x.",
                                          "dir/../../up", "\\\\server\\share\\f"};
  std::vector<BundleSource> refs, atts;
  for (size_t i = 0; i < names.size(); ++i) {
    // Each name once as an entry path and, where a file can bear it, as the staged file's name.
    refs.push_back(staged(dir.write("e/" + std::to_string(i), names[i]), names[i]));
    // A slash would make folders instead of one file name, and ".." names the parent folder.
    // Backslashes are legal in Unix file names, so the last name is staged too, giving 16
    // references and 14 attachments.
    if (names[i].find('/') != std::string::npos || names[i] == "..") continue;
    atts.push_back(staged(dir.write("f" + std::to_string(i) + "/" + names[i], names[i])));
  }
  const auto w = write_bundle(dir, "Grüße\r\n", refs, atts, "Ünïcode");
  ASSERT_TRUE(w.status) << w.status.error().text();
  const fs::path out = dir.path() / "out.ferrylobundle";
  ASSERT_TRUE(verify_conversation_bundle(out));
  const auto m = opened_manifest(out);
  EXPECT_EQ(m.entries.size(), refs.size() + atts.size());
  EXPECT_EQ(m.title, "Ünïcode");
  EXPECT_EQ(testing::run_program({"unzip", "-tqq", out.string()}), 0);
}

TEST(BundleWriter, BlankTitleIsWrittenAndRefusedByTheReader) {
  TempDir dir;
  ASSERT_TRUE(write_bundle(dir, "t", {}, {}, "  ").status);
  auto st = verify_conversation_bundle(dir.path() / "out.ferrylobundle");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Conversation bundle manifest is missing a title.");
}

// In the first case the source is missing as well, yet the error names the archive: the target
// must be opened before the sources are examined. Swapping those steps would change the message.
TEST(BundleWriter, Failures) {
  TempDir dir;
  const fs::path ok = dir.write("in/ok.txt", "ok");
  const fs::path missing = dir.path() / "in" / "missing.txt";
  BundleSource no_path;
  no_path.entry_path = "a.txt";
  struct Case {
    const char* what;
    fs::path target;
    std::vector<BundleSource> refs;
    std::string text;
  } cases[] = {
      {"target folder missing",
       dir.path() / "nowhere" / "x.ferrylobundle",
       {staged(missing)},
       "Unable to create bundle archive at " +
           (dir.path() / "nowhere" / "x.ferrylobundle").string()},
      {"no staged path",
       dir.path() / "a.ferrylobundle",
       {staged(ok), no_path},
       "Conversation bundle source is missing a staged file path."},
      {"missing file",
       dir.path() / "b.ferrylobundle",
       {staged(missing)},
       "Bundle source '" + missing.string() + "' does not exist."},
      {"directory",
       dir.path() / "c.ferrylobundle",
       {staged(dir.path() / "in")},
       "Bundle source '" + (dir.path() / "in").string() + "' is not a file."},
  };
  for (const auto& c : cases) {
    ConversationBundleContent content{"t", c.refs, {}, std::nullopt, std::nullopt};
    auto st = create_conversation_bundle(c.target, "Chat", CREATED, content);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().kind(), StorageError::Kind::Message) << c.what;
    EXPECT_EQ(st.error().text(), c.text) << c.what;
  }

  // An unreadable staged file fails at opening it (root reads everything, so skip there).
  if (::geteuid() != 0) {
    const fs::path locked = dir.write("in/locked.txt", "x");
    ::chmod(locked.c_str(), 0);
    const std::vector<BundleSource> refs{staged(locked)};
    ConversationBundleContent content{"t", refs, {}, {}, {}};
    auto st = create_conversation_bundle(dir.path() / "d.ferrylobundle", "Chat", CREATED, content);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "Unable to open " + locked.string());
  }
}

// Leftover bytes of the longer old file would keep the size at 200000 and leave the end record far
// from the end of the file.
TEST(BundleWriter, ExistingTargetIsTruncated) {
  TempDir dir;
  const fs::path out = dir.write("out.ferrylobundle", std::string(200000, 'z'));
  ASSERT_TRUE(write_bundle(dir, "t", {}, {}).status);
  EXPECT_LT(fs::file_size(out), 1000u);
  EXPECT_TRUE(verify_conversation_bundle(out));
}

TEST(StagedSourcesTotalSize, SumsAndNamesFailures) {
  TempDir dir;
  std::vector<BundleSource> sources{staged(dir.write("a", "123")), staged(dir.write("b", "45"))};
  EXPECT_EQ(staged_sources_total_size(sources), 5u);
  EXPECT_EQ(staged_sources_total_size({}), 0u);

  BundleSource no_path;
  // The class template deduction gives a vector holding one source. This message differs from the
  // one the bundle writer gives for a source without a path, so the two cannot share a constant.
  auto st = staged_sources_total_size(std::vector{no_path});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Sandbox staged source is missing a filesystem path.");
  const fs::path missing = dir.path() / "gone";
  st = staged_sources_total_size(std::vector{staged(missing)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Unable to read metadata for " + missing.string());
}

}  // namespace
}  // namespace ferrylo::storage
