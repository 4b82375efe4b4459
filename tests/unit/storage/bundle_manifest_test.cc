/*
 * Checks that a conversation bundle's manifest is written in one exact layout and read back under
 * strict rules. sample() supplies the payload for the writing tests, while manifest_text() and
 * ENTRY build raw JSON for the reading tests, so that these can include text the writer does not
 * produce. The round trip joins the two sides. A refusal comes back as a result without a value
 * that carries an error.
 */
#include "storage/bundle_manifest.h"

#include <gtest/gtest.h>

#include "util/sha256.h"

namespace ferrylo::storage {
namespace {

const std::string HASH = util::sha256_hex("x");

// Chosen to strain the round trip: a title with quotes and a newline, an absent source label, two
// roles, an entry without a MIME type and one of size 0.
ConversationBundleManifestPayload sample() {
  return {
      .bundle_version = "1",
      .title = "Chat \"one\"\n",
      .source_label = std::nullopt,
      .source_url = "https://example.invalid/c/1",
      .created_at = {1700000000, 0},
      .transcript_path = "conversation.md",
      .transcript_sha256 = HASH,
      .entries = {{"files/a.ts", BundleEntryRole::Reference, "a.ts", "text/plain", 3, HASH},
                  {"attachments/b", BundleEntryRole::Attachment, "b", std::nullopt, 0, HASH}},
  };
}

TEST(BundleManifest, EmptyEntriesAreWrittenOnTheKeyLine) {
  auto m = sample();
  m.entries.clear();
  auto text = write_bundle_manifest(m);
  ASSERT_TRUE(text);
  // Layout is part of the contract: two-space indent, this key order and no newline after the
  // closing brace. The absent label is written as null, not left out, and 1700000000 seconds
  // becomes 2023-11-14T22:13:20Z.
  EXPECT_EQ(*text, R"({
  "bundle_version": "1",
  "title": "Chat \"one\"\n",
  "source_label": null,
  "source_url": "https://example.invalid/c/1",
  "created_at": "2023-11-14T22:13:20Z",
  "transcript_path": "conversation.md",
  "transcript_sha256": ")" +
                       HASH + R"(",
  "entries": []
})");
}

TEST(BundleManifest, RoundTrips) {
  const auto m = sample();
  auto text = write_bundle_manifest(m);
  ASSERT_TRUE(text);
  auto back = parse_bundle_manifest(*text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
}

TEST(BundleManifest, WritingRefusesTextThatIsNotUtf8) {
  auto m = sample();
  // C3 opens a two-byte UTF-8 sequence that never finishes. It sits in the second entry, so the
  // check has to reach nested text and not just the top-level fields.
  m.entries[1].name = "bad\xC3";
  auto text = write_bundle_manifest(m);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().kind(), StorageError::Kind::Json);
}

// A manifest with `entry` as its only entry and `extra` inserted before "entries".
std::string manifest_text(const std::string& extra, const std::string& entry) {
  // extra has to end with its own comma, because "entries" follows it directly. source_url is left
  // out, so each accepted row also shows that the key is optional.
  return R"({"bundle_version":"1","title":"t","created_at":"2024-05-01T10:00:00+02:00",)"
         R"("transcript_path":"conversation.md","transcript_sha256":")" +
         HASH + "\"," + extra + R"("entries":[)" + entry + "]}";
}
// Must stay below HASH: globals in one file are initialised in order of definition, and this one
// reads HASH while being built.
const std::string ENTRY =
    R"({"path":"files/a","role":"reference","name":"a","size_bytes":1,"sha256":")" + HASH + "\"}";

TEST(BundleManifest, ReadsStrictly) {
  // Strict means the form of the JSON: a repeated key, a byte-order mark, trailing text or an
  // array in place of an object is refused, while unknown keys are skipped at both levels. A size
  // must be a plain integer, so 1.0 and 1e3 fail although they are whole, and 9223372036854775808
  // is one more than int64_t holds. Values are not judged here: the negative size is accepted,
  // along with "h" as its digest.
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", manifest_text("", ENTRY), true},
      {"white space around", " \n\t" + manifest_text("", ENTRY) + "\r\n ", true},
      {"unknown keys at both levels",
       manifest_text(R"("x":{"deep":[1,2]},"source_label":null,)",
                     R"({"extra":true,"path":"files/a","role":"reference","name":"a",)"
                     R"("mime_type":null,"size_bytes":1,"sha256":")" +
                         HASH + "\"}"),
       true},
      {"negative size is read (refused later)",
       manifest_text("",
                     R"({"path":"p","role":"attachment","name":"a","size_bytes":-1,"sha256":"h"})"),
       true},
      {"byte-order mark", "\xEF\xBB\xBF" + manifest_text("", ENTRY), false},
      {"trailing characters", manifest_text("", ENTRY) + "x", false},
      {"repeated key", manifest_text(R"("title":"again",)", ENTRY), false},
      {"repeated entry key",
       manifest_text(
           "",
           R"({"path":"a","path":"b","role":"reference","name":"a","size_bytes":1,"sha256":"h"})"),
       false},
      {"size 1.0",
       manifest_text("",
                     R"({"path":"p","role":"reference","name":"a","size_bytes":1.0,"sha256":"h"})"),
       false},
      {"size 1e3",
       manifest_text("",
                     R"({"path":"p","role":"reference","name":"a","size_bytes":1e3,"sha256":"h"})"),
       false},
      {"size beyond i64",
       manifest_text(
           "",
           R"({"path":"p","role":"reference","name":"a","size_bytes":9223372036854775808,"sha256":"h"})"),
       false},
      {"size as text",
       manifest_text("",
                     R"({"path":"p","role":"reference","name":"a","size_bytes":"1","sha256":"h"})"),
       false},
      {"unknown role",
       manifest_text("",
                     R"({"path":"p","role":"Reference","name":"a","size_bytes":1,"sha256":"h"})"),
       false},
      {"role as object",
       manifest_text(
           "", R"({"path":"p","role":{"reference":null},"name":"a","size_bytes":1,"sha256":"h"})"),
       false},
      {"entry missing sha256",
       manifest_text("", R"({"path":"p","role":"reference","name":"a","size_bytes":1})"), false},
      {"entry as an array", manifest_text("", R"(["files/a","reference","a",null,1,"h"])"), false},
      {"version as number",
       R"({"bundle_version":1,"title":"t","created_at":"2024-01-01T00:00:00Z","transcript_path":"c","transcript_sha256":"h","entries":[]})",
       false},
      {"title null",
       R"({"bundle_version":"1","title":null,"created_at":"2024-01-01T00:00:00Z","transcript_path":"c","transcript_sha256":"h","entries":[]})",
       false},
      {"missing entries",
       R"({"bundle_version":"1","title":"t","created_at":"2024-01-01T00:00:00Z","transcript_path":"c","transcript_sha256":"h"})",
       false},
      {"bad date", manifest_text(R"("created_at":"yesterday",)", ENTRY), false},
      {"manifest as an array", R"(["1","t",null,null,"2024-01-01T00:00:00Z","c","h",[]])", false},
      {"not an object", "[]", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto m = parse_bundle_manifest(c.text);
    // The error text is added only when parsing failed, as a successful result has no error to ask
    // for; it explains a row refused against expectation.
    EXPECT_EQ(m.has_value(), c.ok) << c.what << (m ? "" : ": " + m.error().text());
  }
  auto m = parse_bundle_manifest(manifest_text("", ENTRY));
  ASSERT_TRUE(m);
  // 10:00 at +02:00 is stored as the instant 08:00 UTC; the offset itself is not kept.
  EXPECT_EQ(util::format_rfc3339_z(m->created_at), "2024-05-01T08:00:00Z");
  // A key that is missing reads the same as one given as null, which the row with unknown keys
  // passes in for both of these fields.
  EXPECT_EQ(m->source_label, std::nullopt);
  EXPECT_EQ(m->entries.at(0).mime_type, std::nullopt);
}

}  // namespace
}  // namespace ferrylo::storage
