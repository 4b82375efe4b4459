/*
 * Builds bundles member by member, spoils one detail at a time and checks whether the reader
 * accepts the file or which error it gives. `bundle_bytes` lets a first callback change the
 * default Parts, assembles them into members, lets a second callback change those, and returns the
 * archive's bytes for `verify_bytes` to write to disk and verify. Manifest changes belong in the
 * first callback, because assembling serialises the manifest; header changes belong in the second,
 * because assembling rebuilds the member list. The remaining tests get their files from the real
 * writer, from the zip program or by resizing a finished archive.
 */
#include "storage/bundle_reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "bundle_test_support.h"
#include "storage/bundle_writer.h"
#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

namespace fs = std::filesystem;
using testing::build_zip;
using testing::RawMember;
using testing::TempDir;

constexpr uint64_t MiB = 1024 * 1024;

// The parts of a bundle before they become an archive, so a case can spoil any of them.
struct Parts {
  // The constructor hashes this text into the manifest, so a test that replaces it later must also
  // renew `manifest.transcript_sha256`, or verification fails on the digest.
  std::string transcript = "# Chat\nhello\n";
  // Paired with `manifest.entries` by index; an entry beyond the end of this list gets an empty
  // member.
  std::vector<std::string> contents = {"alpha", "beta"};
  ConversationBundleManifestPayload manifest;
  std::optional<std::string> manifest_text;  // in place of the written manifest
  std::vector<RawMember> members;            // filled by `assemble`, then open to changes

  // The sizes 5 and 4 and both digests are those of "alpha" and "beta", so untouched Parts make a
  // bundle that verifies. A refusal can then be put down to the one thing a case changed.
  Parts() {
    manifest = {.bundle_version = "1",
                .title = "Chat",
                .source_label = "Dialoga",
                .source_url = std::nullopt,
                .created_at = {1700000000, 0},
                .transcript_path = "conversation.md",
                .transcript_sha256 = util::sha256_hex(transcript),
                .entries = {{"files/a.txt", BundleEntryRole::Reference, "a.txt", "text/plain", 5,
                             util::sha256_hex("alpha")},
                            {"attachments/b.png", BundleEntryRole::Attachment, "b.png", "image/png",
                             4, util::sha256_hex("beta")}}};
  }

  // Clears the list first, so it can run again after a change to the transcript or manifest. The
  // order is transcript, entries, manifest, and cases lean on it: `pop_back` drops the manifest
  // and `begin() + 2` is attachments/b.png. Method 8 is deflate and 0 is stored, in ZIP's
  // numbering.
  void assemble(uint16_t method = 8) {
    members.clear();
    members.push_back({"conversation.md", transcript, method});
    for (size_t i = 0; i < manifest.entries.size(); ++i) {
      members.push_back({manifest.entries[i].path, i < contents.size() ? contents[i] : "", method});
    }
    auto text = write_bundle_manifest(manifest);
    EXPECT_TRUE(text);
    members.push_back({"manifest.json", manifest_text.value_or(*text), method});
  }
  // The reference points into `members` and holds only until that vector is changed or rebuilt. An
  // unknown name records a test failure and yields the first member, so that the callback can
  // still finish.
  RawMember& member(std::string_view name) {
    for (auto& m : members) {
      if (m.name == name) return m;
    }
    ADD_FAILURE() << "no member " << name;
    return members.front();
  }
};

std::string bundle_bytes(const std::function<void(Parts&)>& before,
                         const std::function<void(Parts&)>& after = nullptr) {
  Parts p;
  // Either callback may be null, and its step is then left out.
  if (before) before(p);
  p.assemble();
  if (after) after(p);
  return build_zip(p.members);
}

Status verify_bytes(const TempDir& dir, const std::string& bytes) {
  // The cases of a table share this one file name, so each must be verified before the next is
  // written.
  const fs::path path = dir.write("case.ferrylobundle", bytes);
  return verify_conversation_bundle(path);
}

// The end of a valid archive replaced by ZIP64 records that claim 2^40 members.
std::string with_zip64_count(std::string z) {
  // An end-of-central-directory record without a comment is 22 bytes long, so this cuts off
  // exactly that record and leaves the members and their directory in place.
  z.resize(z.size() - 22);
  // Offset at which the ZIP64 end record is about to start. It has to be taken before the first
  // append, because the locator further down points back to it.
  const auto at = static_cast<uint64_t>(z.size());
  using testing::put16, testing::put32, testing::put64;
  put32(z, 0x06064b50);
  // Length of the rest of the record, not counting the 4-byte signature and this 8-byte field: 56
  // - 12 = 44.
  put64(z, 44);
  put16(z, 45);
  put16(z, 45);
  put32(z, 0);
  put32(z, 0);
  // Member count on this disk, then the total count. A reader that reserved memory by this number
  // would ask for room for 2^40 records in a file that holds four members.
  put64(z, uint64_t{1} << 40);
  put64(z, uint64_t{1} << 40);
  put64(z, 0);
  put64(z, 0);
  // The ZIP64 locator: signature, disk number, offset of the record above, number of disks. A
  // reader finds it directly in front of the ordinary end record, so nothing may come between the
  // two.
  put32(z, 0x07064b50);
  put32(z, 0);
  put64(z, at);
  put32(z, 1);
  put32(z, 0x06054b50);
  put16(z, 0);
  put16(z, 0);
  // All ones in the 16-bit counts and the 32-bit size and offset tell a reader to take the real
  // values from the ZIP64 record. The final zero is the comment length, so the record ends with
  // the file.
  put16(z, 0xFFFF);
  put16(z, 0xFFFF);
  put32(z, 0xFFFFFFFF);
  put32(z, 0xFFFFFFFF);
  put16(z, 0);
  return z;
}

TEST(BundleReader, OpensWhatTheWriterWrote) {
  TempDir dir;
  const fs::path a = dir.write("in/a.txt", "alpha");
  const std::vector<BundleSource> refs{{.path = a.string()}};
  ConversationBundleContent content{"hi", refs, {}, {}, {}};
  const fs::path out = dir.path() / "x.ferrylobundle";
  ASSERT_TRUE(create_conversation_bundle(out, "Chat", {1700000000, 0}, content));
  auto opened = open_conversation_bundle(out);
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->manifest.title, "Chat");
  ASSERT_EQ(opened->manifest.entries.size(), 1u);
  // The archive stays readable for the preview.
  EXPECT_EQ(read_bundle_entry(opened->archive, "conversation.md", std::nullopt), "hi");
  // The last argument is the size that the manifest claims: 5 fits "alpha", 4 is an error even
  // though the member itself is intact, and no value means that no size is compared.
  EXPECT_EQ(read_bundle_entry(opened->archive, "files/a.txt", 5), "alpha");
  auto wrong = read_bundle_entry(opened->archive, "files/a.txt", 4);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(),
            "Conversation bundle entry 'files/a.txt' size does not match its manifest.");
  auto none = read_bundle_entry(opened->archive, "files/b.txt", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "Conversation bundle is missing 'files/b.txt'");
}

TEST(BundleReader, AcceptsOddButValidBundles) {
  TempDir dir;
  // Every member followed by a data descriptor, its local header keeping only the size or nothing.
  const auto with_descriptors = [](bool size_kept) {
    return bundle_bytes(nullptr, [size_kept](Parts& p) {
      for (auto& m : p.members) {
        // Bit 3 of the flags says that CRC and sizes follow the data, so zeros in the local header
        // count as "not known yet" and not as a mismatch. A size that is kept must still equal the
        // directory's, which a case with 4 in place of 5 tests among the refusals.
        m.flags = 8;
        m.local_crc = 0;
        m.local_compressed = 0;
        if (!size_kept) m.local_size = 0;
      }
    });
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"plain", bundle_bytes(nullptr)},
      {"stored members",
       [] {
         Parts p;
         p.assemble(0);
         return build_zip(p.members);
       }()},
      {"no entries", bundle_bytes([](Parts& p) { p.manifest.entries.clear(); })},
      {"version 2", bundle_bytes([](Parts& p) { p.manifest.bundle_version = "2"; })},
      {"128 entries", bundle_bytes([](Parts& p) {
         // One entry stays as the pattern and 127 copies join it, which makes 128, the highest
         // count accepted. The contents have to grow along with them, since they are matched by
         // index. All hold "alpha", so the copied size and digest stay right and only the path
         // must differ.
         p.manifest.entries.resize(1);
         p.contents.assign(128, "alpha");
         for (int i = 1; i < 128; ++i) {
           auto e = p.manifest.entries[0];
           e.path = "files/" + std::to_string(i);
           p.manifest.entries.push_back(e);
         }
       })},
      {"sizes left to data descriptors", with_descriptors(false)},
      // As `zip - ... | cat` writes: the size it knew before the data, the rest after it.
      {"one size kept beside a data descriptor", with_descriptors(true)},
      {"members in another order",
       bundle_bytes(nullptr, [](Parts& p) { std::swap(p.members.front(), p.members.back()); })},
      {"extra keys", bundle_bytes([](Parts& p) {
         // Index 1 is just behind the opening brace, and the trailing comma joins the new key to
         // the first real one. The reader has to pass over unknown keys, nested values included.
         auto text = *write_bundle_manifest(p.manifest);
         text.insert(1, R"("future": {"x": [1, 2.5]}, )");
         p.manifest_text = text;
       })},
  };
  for (const auto& c : cases) {
    auto st = verify_bytes(dir, c.bytes);
    EXPECT_TRUE(st) << c.what << ": " << (st ? "" : st.error().text());
  }
}

// Archives that zip writes where it cannot seek back to a member's header, through a pipe or
// when told to: each member followed by a data descriptor, its local header keeping its size.
TEST(BundleReader, ReadsBundlesZipWroteThroughAPipe) {
  TempDir dir;
  const fs::path members = dir.path() / "members";
  // The lambda returns the members by value and the loop keeps that vector alive, although the
  // Parts it came from is already gone.
  for (const auto& m : [] {
         Parts p;
         p.assemble();
         return p.members;
       }()) {
    dir.write("members/" + m.name, m.data);
  }
  // These names go unquoted into a shell command, so none may contain a blank. They are relative
  // to the members' folder, which makes the stored names equal to the manifest's paths.
  const std::string names = "conversation.md files/a.txt attachments/b.png manifest.json";
  const struct {
    const char* archive;
    std::string zip;  // run in the members' folder
  } writers[] = {
      {"piped.ferrylobundle", "zip -q -X - " + names + " | cat > ../piped.ferrylobundle"},
      {"fd.ferrylobundle", "zip -q -X -fd ../fd.ferrylobundle " + names},
  };
  for (const auto& w : writers) {
    // The shell receives the folder as `$0`, the first argument after the script, and quotes it
    // there, so blanks in the temporary path do no harm. Both commands write to `..`, which puts
    // the archive next to the members' folder, where the verification looks for it. In the piped
    // command the exit status is that of `cat`, so a zip that failed shows up in the verification.
    ASSERT_EQ(testing::run_program({"sh", "-c", "cd \"$0\" && " + w.zip, members.string()}), 0)
        << w.zip;
    const auto st = verify_conversation_bundle(dir.path() / w.archive);
    EXPECT_TRUE(st) << w.zip << ": " << (st ? "" : st.error().text());
  }
}

TEST(BundleReader, RefusesHostileArchives) {
  TempDir dir;
  const std::string valid = bundle_bytes(nullptr);
  // The change happens before assembly, so the archive around the altered manifest is well formed
  // and the reader gets as far as its manifest checks.
  const auto on_manifest = [](std::function<void(ConversationBundleManifestPayload&)> f) {
    return bundle_bytes([f](Parts& p) { f(p.manifest); });
  };
  // The change happens after assembly, so the manifest stays as it was and the archive departs
  // from it.
  const auto on_members = [](std::function<void(Parts&)> f) { return bundle_bytes(nullptr, f); };
  using Kind = StorageError::Kind;
  const std::string HASH = util::sha256_hex("alpha");
  struct Case {
    const char* what;
    std::string bytes;
    std::string text;  // the whole message, or its start for I/O errors
    Kind kind = Kind::Message;
  } cases[] = {
      {"not a zip", "just some text, no archive", "Unable to read conversation bundle archive"},
      {"empty file", "", "Unable to read conversation bundle archive"},
      {"truncated", valid.substr(0, valid.size() / 2),
       "Unable to read conversation bundle archive"},
      {"ZIP64 end claiming 2^40 members", with_zip64_count(valid),
       "Unable to read conversation bundle archive"},
      {"tail crowded with end records",
       [] {
         Parts p;
         p.assemble();
         std::string comment;
         // Each round adds an end record for an empty archive: 4 signature bytes and 18 zeros. The
         // 17 of them fill 374 bytes of the archive comment behind the real record, so a search
         // from the end of the file meets them first.
         for (int i = 0; i < 17; ++i) comment += std::string("PK\5\6") + std::string(18, '\0');
         return build_zip(p.members, comment);
       }(),
       "Unable to read conversation bundle archive"},
      {"a local header naming another member",
       on_members([](Parts& p) { p.member("files/a.txt").local_name = "files/evil.txt"; }),
       "Conversation bundle local headers do not match its directory."},
      {"a local header recording another size",
       on_members([](Parts& p) { p.member("files/a.txt").local_size = 4; }),
       "Conversation bundle local headers do not match its directory."},
      {"a data descriptor beside another size", on_members([](Parts& p) {
         // The descriptor flag excuses the zero CRC, but a local size that is present still has to
         // agree: 4 is recorded here, while the directory says 5.
         auto& m = p.member("files/a.txt");
         m.flags = 8;
         m.local_crc = 0;
         m.local_size = 4;
       }),
       "Conversation bundle local headers do not match its directory."},
      {"manifest missing", on_members([](Parts& p) { p.members.pop_back(); }),
       "Conversation bundle is missing manifest.json"},
      {"manifest encrypted", on_members([](Parts& p) { p.member("manifest.json").flags = 1; }),
       "Conversation bundle is missing manifest.json"},
      {"manifest over 1 MiB", bundle_bytes([](Parts& p) {
         p.manifest_text = *write_bundle_manifest(p.manifest);
         // JSON allows trailing blanks, so the text would still parse and only its length, one
         // byte over the limit, can be the reason for the refusal.
         p.manifest_text->resize(MiB + 1, ' ');
       }),
       "Conversation bundle manifest is too large to inspect safely."},
      {"manifest inflating past its size", on_members([](Parts& p) {
         auto& m = p.member("manifest.json");
         // Inflating yields ten bytes more than the directory promises. The reader must stop at
         // the recorded size, or a small member could unpack to far more than the size checks
         // allowed for.
         m.recorded_size = static_cast<uint32_t>(m.data.size() - 10);
       }),
       "Unable to read 'manifest.json': its data runs past its recorded size", Kind::Io},
      {"manifest not UTF-8", bundle_bytes([](Parts& p) { p.manifest_text = "{\"\xff\": 1}"; }),
       "stream did not contain valid UTF-8", Kind::Io},
      {"manifest not JSON", bundle_bytes([](Parts& p) { p.manifest_text = "{"; }),
       "Conversation bundle manifest could not be parsed"},
      {"manifest with a byte-order mark", bundle_bytes([](Parts& p) {
         // The mark is valid UTF-8, so the text passes the encoding check and fails in the parser,
         // unlike the case with a stray 0xFF byte, which is an I/O error.
         p.manifest_text = "\xEF\xBB\xBF" + *write_bundle_manifest(p.manifest);
       }),
       "Conversation bundle manifest could not be parsed"},
      {"version blank", on_manifest([](auto& m) { m.bundle_version = " "; }),
       "Conversation bundle manifest is missing bundle_version."},
      {"title blank", on_manifest([](auto& m) { m.title = "\t \u3000"; }),
       "Conversation bundle manifest is missing a title."},
      {"transcript path with ./",
       on_manifest([](auto& m) { m.transcript_path = "./conversation.md"; }),
       "Conversation bundle transcript_path is invalid."},
      {"transcript path in other case",
       on_manifest([](auto& m) { m.transcript_path = "Conversation.md"; }),
       "Conversation bundle transcript_path is invalid."},
      {"transcript digest malformed", on_manifest([](auto& m) { m.transcript_sha256 = "abc"; }),
       "Conversation bundle transcript hash is invalid."},
      {"129 entries", on_manifest([&](auto& m) { m.entries.resize(129, m.entries[0]); }),
       "Conversation bundle exceeds the 128 file entry limit."},
      {"entry name blank", on_manifest([](auto& m) { m.entries[1].name = "  "; }),
       "Conversation bundle entry 'attachments/b.png' is missing a display name."},
      {"entry size negative", on_manifest([](auto& m) { m.entries[0].size_bytes = -1; }),
       "Conversation bundle entry 'files/a.txt' has an invalid size."},
      {"entry size over 32 MiB",
       on_manifest([](auto& m) { m.entries[0].size_bytes = 32 * MiB + 1; }),
       "Conversation bundle entry 'files/a.txt' exceeds the 32 MB per-file limit."},
      {"entry digest malformed", on_manifest([](auto& m) { m.entries[0].sha256.back() = 'g'; }),
       "Conversation bundle entry 'files/a.txt' has an invalid hash."},
      {"path with ..", on_manifest([](auto& m) { m.entries[0].path = "files/../a.txt"; }),
       "Conversation bundle entry path 'files/../a.txt' is invalid."},
      {"absolute path", on_manifest([](auto& m) { m.entries[0].path = "/files/a.txt"; }),
       "Conversation bundle entry path '/files/a.txt' is invalid."},
      {"backslash", on_manifest([](auto& m) { m.entries[0].path = "files\\a.txt"; }),
       "Conversation bundle entry path 'files\\a.txt' is invalid."},
      {"folder only", on_manifest([](auto& m) { m.entries[0].path = "files/"; }),
       "Conversation bundle entry path 'files/' is invalid."},
      {"reference in attachments",
       on_manifest([](auto& m) { m.entries[1].role = BundleEntryRole::Reference; }),
       "Conversation bundle entry 'attachments/b.png' is not inside 'files/'."},
      {"attachment in files",
       on_manifest([](auto& m) { m.entries[0].role = BundleEntryRole::Attachment; }),
       "Conversation bundle entry 'files/a.txt' is not inside 'attachments/'."},
      {"bare folder name", on_manifest([](auto& m) { m.entries[0].path = "files"; }),
       "Conversation bundle entry 'files' is not inside 'files/'."},
      {"duplicate manifest path", on_manifest([](auto& m) { m.entries[1] = m.entries[0]; }),
       "Conversation bundle contains duplicate entry path 'files/a.txt'."},
      {"extra member", on_members([](Parts& p) {
         // Two listed entries, the transcript and manifest.json make the expected 4. The count is
         // compared on its own, so a surplus member is refused without being named.
         p.members.insert(p.members.begin() + 1, {"files/extra", "x"});
       }),
       "Conversation bundle manifest expects 4 archive entries, but found 5."},
      {"missing member", on_members([](Parts& p) { p.members.erase(p.members.begin() + 2); }),
       "Conversation bundle manifest expects 4 archive entries, but found 3."},
      {"listed member absent, unlisted present",
       on_members([](Parts& p) { p.member("attachments/b.png").name = "attachments/c.png"; }),
       "Conversation bundle is missing 'attachments/b.png'"},
      {"duplicate member names",
       on_members([](Parts& p) { p.member("attachments/b.png").name = "files/a.txt"; }),
       "Conversation bundle is missing 'attachments/b.png'"},
      {"transcript missing",
       on_members([](Parts& p) { p.member("conversation.md").name = "files/zzz"; }),
       "Conversation bundle is missing 'conversation.md'"},
      {"transcript encrypted", on_members([](Parts& p) { p.member("conversation.md").flags = 1; }),
       "Conversation bundle is missing 'conversation.md'"},
      {"transcript in bzip2", on_members([](Parts& p) { p.member("conversation.md").method = 12; }),
       "Conversation bundle is missing 'conversation.md'"},
      {"unknown method", on_members([](Parts& p) { p.member("files/a.txt").method = 77; }),
       "Conversation bundle is missing 'files/a.txt'"},
      {"AES marker without its extra field",
       on_members([](Parts& p) { p.member("files/a.txt").method = 99; }),
       "Unable to read conversation bundle archive"},
      {"transcript member over 32 MiB",
       on_members([](Parts& p) { p.member("conversation.md").recorded_size = 32 * MiB + 1; }),
       "Conversation bundle entry 'conversation.md' exceeds the 32 MB per-file limit."},
      {"transcript shorter than recorded", on_members([](Parts& p) {
         auto& m = p.member("conversation.md");
         // Three bytes more than the data inflates to: content that ends early is an error, not a
         // shorter result.
         m.recorded_size = static_cast<uint32_t>(m.data.size() + 3);
       }),
       "Unable to read 'conversation.md'", Kind::Io},
      {"stored data longer than recorded", on_members([](Parts& p) {
         auto& m = p.member("conversation.md");
         // Stored data has no end marker of its own, so only the two sizes in the headers can show
         // that one byte more is present than recorded.
         m.method = 0;
         m.recorded_size = static_cast<uint32_t>(m.data.size() - 1);
       }),
       "Unable to read 'conversation.md'", Kind::Io},
      {"transcript digest differs",
       on_manifest([](auto& m) { m.transcript_sha256 = util::sha256_hex("other"); }),
       "Conversation bundle transcript failed sandbox hash verification."},
      {"size differs", on_manifest([](auto& m) { m.entries[0].size_bytes = 6; }),
       "Conversation bundle entry 'files/a.txt' size does not match its manifest."},
      {"digest differs",
       on_manifest([](auto& m) { m.entries[1].sha256 = util::sha256_hex("alpha"); }),
       "Conversation bundle entry 'attachments/b.png' failed sandbox hash verification."},
      {"digest in upper case", on_manifest([&](auto& m) {
         // Upper-case digits pass the test of a digest's form, so this entry is refused only at
         // the comparison with the computed digest, which is in lower case and compared letter by
         // letter.
         for (char& c : m.entries[0].sha256) c = static_cast<char>(std::toupper(c));
       }),
       "Conversation bundle entry 'files/a.txt' failed sandbox hash verification."},
      {"bad CRC", on_members([](Parts& p) { p.member("files/a.txt").crc = 0x12345678; }),
       "Unable to read 'files/a.txt'", Kind::Io},
  };
  for (const auto& c : cases) {
    auto st = verify_bytes(dir, c.bytes);
    // Ends the whole table at the first archive that is accepted, because the lines below read an
    // error that would not exist.
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().kind(), c.kind) << c.what << ": " << st.error().text();
    if (c.kind == Kind::Message) {
      EXPECT_EQ(st.error().text(), c.text) << c.what;
    } else {
      EXPECT_TRUE(st.error().text().starts_with(c.text)) << c.what << ": " << st.error().text();
    }
  }
}

TEST(BundleReader, PathsThatAreNoArchiveFile) {
  TempDir dir;
  const fs::path missing = dir.path() / "missing.ferrylobundle";
  auto st = verify_conversation_bundle(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Unable to stat conversation bundle at " + missing.string());
  // A folder can be found by stat, so it gets past the first step and is refused at opening, with
  // another message than a path where nothing exists.
  st = verify_conversation_bundle(dir.path());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Unable to open conversation bundle at " + dir.path().string());
}

TEST(BundleReader, ManifestSizeLimitIsInclusive) {
  TempDir dir;
  for (uint64_t size : {MiB, MiB + 1}) {
    auto st = verify_bytes(dir, bundle_bytes([&](Parts& p) {
                             p.manifest_text = *write_bundle_manifest(p.manifest);
                             // Pads the JSON with newlines, which a parser skips: at exactly 1 MiB
                             // the bundle is valid, and one newline more is refused.
                             p.manifest_text->resize(size, '\n');
                           }));
    EXPECT_EQ(st.has_value(), size == MiB) << size;
  }
}

TEST(BundleReader, ArchiveSizeLimitIsInclusive) {
  TempDir dir;
  // Stored members so that the archive is as large as its content: three entries at the
  // 32 MiB member limit and a transcript that brings the file to exactly 128 MiB.
  Parts p;
  // Three times 32 MiB is 96 MiB, which leaves 32 MiB for the transcript and everything else in
  // the file.
  p.contents.assign(3, std::string(32 * MiB, 'e'));
  const std::string digest = util::sha256_hex(p.contents[0]);
  p.manifest.entries.clear();
  for (int i = 0; i < 3; ++i) {
    p.manifest.entries.push_back({"files/" + std::to_string(i), BundleEntryRole::Reference, "e",
                                  std::nullopt, static_cast<int64_t>(32 * MiB), digest});
  }
  p.assemble(0);
  // Everything except the transcript: entry data, headers and manifest. Exchanging the transcript
  // leaves this number as it is, because members are stored, header fields have fixed widths and a
  // digest is 64 characters long for text of whatever length. The new transcript comes out a
  // little under 32 MiB and so keeps to the member limit as well.
  const size_t overhead = build_zip(p.members).size() - p.transcript.size();
  p.transcript = std::string(128 * MiB - overhead, 't');
  p.manifest.transcript_sha256 = util::sha256_hex(p.transcript);
  // The first assembly served only for measuring; the members must be rebuilt to take in the new
  // transcript and its digest.
  p.assemble(0);
  std::string bytes = build_zip(p.members);
  ASSERT_EQ(bytes.size(), 128 * MiB);
  const fs::path path = dir.write("big.ferrylobundle", bytes);
  bytes.clear();
  auto st = verify_conversation_bundle(path);
  EXPECT_TRUE(st) << st.error().text();

  // Makes the file one byte longer and leaves the content alone, so the size of the file by itself
  // has to bring the refusal.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(128 * MiB + 1)), 0);
  st = verify_conversation_bundle(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Conversation bundle exceeds the 128 MB sandbox limit.");
}

TEST(BundleReader, RunningTotalCountsTheManifestToo) {
  TempDir dir;
  // Compressible content keeps the archive small while the total reaches the limit.
  std::vector<BundleSource> refs;
  // Zeros deflate to almost nothing, so the limit on the archive file stays far away. The three
  // entries add 96 MiB to the running total.
  for (int i = 0; i < 3; ++i) {
    refs.push_back(
        {.path = dir.write("in/" + std::to_string(i), std::string(32 * MiB, '\0')).string()});
  }
  const fs::path out = dir.path() / "total.ferrylobundle";
  // Both calls write to the same path, and the second bundle takes the place of the first.
  const auto write = [&](const std::string& transcript) {
    ConversationBundleContent content{transcript, refs, {}, {}, {}};
    EXPECT_TRUE(create_conversation_bundle(out, "Chat", {1700000000, 0}, content));
  };
  // Transcript and entries at exactly 128 MiB: the manifest tips it over.
  std::string transcript(32 * MiB, 'a');
  write(transcript);
  auto st = verify_conversation_bundle(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Conversation bundle exceeds the 128 MB total size limit.");

  // The manifest's size does not depend on the transcript's, so this lands exactly on it.
  const auto zip = testing::parse_zip(testing::read_bytes(out));
  // The writer puts the manifest last, so `back()` is the manifest, and its unpacked size is what
  // the total counts. The next transcript gives up just that much: 96 MiB + (32 MiB - m) + m = 128
  // MiB.
  const uint32_t manifest_size = zip.members.back().size;
  transcript.resize(32 * MiB - manifest_size);
  write(transcript);
  st = verify_conversation_bundle(out);
  EXPECT_TRUE(st) << st.error().text();
}

TEST(VerifyEntryHash, TestsOnlyTheForm) {
  // The second argument is the message to fail with, handed back unchanged. A digest passes with
  // exactly 64 hex digits in either case; whether it belongs to some content is not asked.
  EXPECT_TRUE(verify_entry_hash(std::string(64, 'a'), "bad"));
  EXPECT_TRUE(verify_entry_hash(std::string(32, 'F') + std::string(32, '9'), "bad"));
  for (const std::string& d :
       {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
        std::string(63, 'a') + " ", std::string()}) {
    auto st = verify_entry_hash(d, "bad digest");
    ASSERT_FALSE(st) << d;
    EXPECT_EQ(st.error().text(), "bad digest");
  }
}

}  // namespace
}  // namespace ferrylo::storage
