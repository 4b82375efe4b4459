// Writes the seed corpora of the fuzz targets, one folder per target under DIR: bundles the
// writer makes and a few damaged ones; and for the readers of text, malformed inputs of every
// kind they must refuse cleanly (unclosed and deeply nested brackets, texts cut after every
// byte, huge numbers, bad escapes and lone surrogates, escape sequences cut short), and answers
// of every shape that once cost more than their length to read, as large as each target reads.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs.h"
#include "storage/bundle_manifest.h"
#include "storage/bundle_writer.h"

namespace fs = std::filesystem;
using namespace ferrylo;
using namespace ferrylo::storage;

namespace {

// Seeds named by their number in the order given.
void write_seeds(const fs::path& dir, const std::vector<std::string>& seeds) {
  fs::create_directories(dir);
  for (size_t i = 0; i < seeds.size(); ++i) {
    (void)platform::write_file(dir / ("seed-" + std::to_string(i)), seeds[i]);
  }
}

// Each text, and each text cut after every one of its bytes.
std::vector<std::string> with_every_cut(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& t : texts) {
    for (size_t n = 1; n <= t.size(); ++n) out.push_back(t.substr(0, n));
  }
  return out;
}

std::vector<std::string> json_seeds() {
  // Every kind of token once, to be cut after each byte.
  std::vector<std::string> out = with_every_cut({
      R"({"a":[1,-0.5e+3,true,false,null,"x\"\u00e9\ud83d\ude00\/"],"b":{}})",
      R"({"items":[{"id":"a","type":"text","updated_at":"2024-05-01T10:00:00Z"}]})",
      R"({"totalChunks":2,"bytes_b64":"aGVs\u006Co="})",
  });
  const std::string open(126, '[');
  for (const std::string& s : {
           std::string(127, '['),
           std::string(128, '['),
           std::string(63, '[') + std::string(64, '{'),
           std::string(127, '[') + std::string(127, ']'),
           std::string(128, '[') + std::string(128, ']'),
           open + "n",
           open + "tru",
           open + "f,",
           open + "-",
           open + "1e",
           open + "\"\\u",
           std::string(R"([{"a":[{"b":[{"c":)"),
           std::string(R"({"items":[)") + std::string(100, '['),
           std::string("1") + std::string(400, '0'),
           std::string("[1e999]"),
           std::string("[-1e400, 1e-400]"),
           std::string("[9223372036854775808,-9223372036854775809,18446744073709551616]"),
           std::string("0.") + std::string(300, '0') + "1",
           std::string(R"(["\x"])"),
           std::string(R"(["\u12G4"])"),
           std::string(R"(["\ud800"])"),
           std::string(R"(["\udc00"])"),
           std::string(R"(["\ud800\u0041"])"),
           std::string(R"(["\ud800\"])"),
           std::string("[\"\x01\"]"),
           std::string("[\"\xff\"]"),
           std::string("[\"\xc0\xaf\"]"),
           std::string("[\"\xed\xa0\x80\"]"),
           std::string("[\"\xf4\x90\x80\x80\"]"),
           std::string("\xef\xbb\xbf{}"),
           std::string(R"({"a":1,"a":2})"),
           std::string(R"({"a":1,})"),
       }) {
    out.push_back(s);
  }
  return out;
}

// `head`, then `element` repeated (joined by `join`) for as long as the text stays within
// `bytes`, then `tail`.
std::string repeated(std::string_view head, std::string_view element, std::string_view join,
                     std::string_view tail, size_t bytes) {
  std::string out(head);
  for (bool first = true; out.size() + join.size() + element.size() + tail.size() <= bytes;
       first = false) {
    if (!first) out += join;
    out += element;
  }
  out += tail;
  return out;
}

// Answers of about `bytes` in the shapes that once took time growing faster than their length:
// strings of escapes of every kind (a note, an unknown member of a registration, a key), many
// short strings, wide objects of unknown members, arrays at the depth limit, long numbers.
std::vector<std::string> slow_shape_seeds(size_t bytes) {
  const std::string note_head =
      R"({"items":[{"id":"n","type":"text","device_id":"d","updated_at":"2024-05-01T10:00:00Z",)";
  const std::string register_tail = R"(,"devices":[],"paired":true,"pairedDeviceCount":1,)"
                                    R"("itemCount":0})";
  const std::string nested = std::string(120, '[') + std::string(120, ']');
  return {
      repeated(note_head + R"("text_content":")", R"(\\)", "", R"("}]})", bytes),
      repeated(note_head + R"("text_content":")", R"(\\\"\/\b\f\n\r\t\u00e9\u003C\ud83d\ude00a\n)",
               "", R"("}]})", bytes),
      repeated(R"({"x":")", R"(\\)", "", "\"" + register_tail, bytes),
      repeated(R"({")", R"(\u0069)", "", R"(":1})", bytes),
      repeated(note_head + R"("x":[)", R"("ab")", ",", "]}]}", bytes),
      repeated(R"({"items":[],)", R"("k":0)", ",", "}", bytes),
      repeated(note_head + R"("x":[)", nested, ",", "]}]}", bytes),
      repeated(note_head + R"("x":[0.)", "1234567890", "", "]}]}", bytes),
      repeated(R"({"x":[)", "1234567890.0987654321e-5", ",", "]" + register_tail, bytes),
  };
}

// What a terminal sends: keys, modifiers, pastes, mouse reports, and sequences cut short.
std::vector<std::string> terminal_seeds() {
  std::vector<std::string> out = with_every_cut({
      "\x1b[1;5A\x1b[97;5u\x1b[27;5;13~\x1bOP\x1b[[A\x1bx\xc3\xa9\xf0\x9f\x98\x80",
      "\x1b[200~line one\r\nline two\x1b[201~",
  });
  for (const std::string& s : {
           std::string("\x1b[200~never ends"),
           std::string("\x1b[M abc"),
           std::string("\x1b[<0;10;10M"),
           std::string("\x1b[99999999999;99999999999u"),
           std::string("\x1b[") + std::string(100, '1'),
           std::string("\x1b\x1b\x1b["),
           std::string("\x9b\x80\xc2\x85\xff"),
           std::string("\x1b[57399u\x1b[1114112u\x1b[55296u"),
           std::string("ab\x7f\x7f\x7f\x15\x17 \x04\r"),
           std::string("\xe2\x80\xae\t\x08\x1b[3~"),
       }) {
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> codec_seeds() {
  std::vector<std::string> out = with_every_cut({
      "2024-02-29T23:59:60.999999999+14:00",
      "aGVsbG8gd29ybGQ=",
  });
  for (const std::string& s : {
           std::string("0000-01-01T00:00:00Z"),
           std::string("9999-12-31T23:59:59.9999999999-23:59"),
           std::string("0000-01-01T00:00:00+00:01"),
           std::string("2023-02-29 00:00:00utc"),
           std::string("2024-13-01t00:00:00Z"),
           std::string("AB=A"),
           std::string("A==="),
           std::string("===="),
           std::string("AB=="),
           std::string("QR=="),
           std::string(" . a\xe2\x80\xae/b:c<d>|?*\\\". "),
           std::string("\xd8\x9c..\xff\xfe"),
       }) {
    out.push_back(s);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::string> json = json_seeds();
  // As large as each target's inputs run (tests/fuzz/run.sh).
  std::vector<std::string> reader = json;
  std::ranges::move(slow_shape_seeds(1u << 20), std::back_inserter(reader));
  write_seeds(root / "json_reader", reader);
  std::ranges::move(slow_shape_seeds(512u << 10), std::back_inserter(json));
  write_seeds(root / "relay_answer", json);
  const std::vector<std::string> terminal = terminal_seeds();
  write_seeds(root / "key_decoder", terminal);
  write_seeds(root / "line_editor", terminal);
  write_seeds(root / "codecs", codec_seeds());

  const fs::path dir = root / "bundle_reader";
  fs::create_directories(dir / "in");
  const auto source = [&](const std::string& name, const std::string& bytes,
                          std::optional<std::string> entry = std::nullopt) {
    const fs::path p = dir / "in" / name;
    (void)platform::write_file(p, bytes);
    return BundleSource{.path = p.string(), .entry_path = std::move(entry)};
  };
  struct Seed {
    std::string name;
    std::string transcript;
    std::vector<BundleSource> refs, atts;
  };
  std::vector<Seed> seeds{
      {"empty", "", {}, {}},
      {"plain",
       "# Chat\nhello\n",
       {source("a.ts", "export const a = 1;\n")},
       {source("shot.png", std::string(300, '\x89'))}},
      {"names",
       "Grüße",
       {source("1", "x", "docs/ü ber.md"), source("2", "y", "docs/ü ber.md")},
       {source(". a", "z")}},
  };
  std::vector<std::string> written;
  for (const auto& s : seeds) {
    const fs::path out = dir / (s.name + ".ferrylobundle");
    ConversationBundleContent content{s.transcript, s.refs, s.atts, "Dialoga", std::nullopt};
    if (auto st = create_conversation_bundle(out, "Chat", {1700000000, 0}, content); !st) {
      std::fprintf(stderr, "%s: %s\n", s.name.c_str(), st.error().text().c_str());
      return 1;
    }
    written.push_back(*platform::read_file(out));
  }
  // Damaged forms: cut short, a flipped byte in the middle, the end record alone.
  const std::string& plain = written[1];
  (void)platform::write_file(dir / "truncated", plain.substr(0, plain.size() / 2));
  std::string flipped = plain;
  flipped[flipped.size() / 3] ^= 0x40;
  (void)platform::write_file(dir / "flipped", flipped);
  (void)platform::write_file(dir / "end-record", plain.substr(plain.size() - 22));
  // A manifest text alone, for the target's manifest half.
  ConversationBundleManifestPayload manifest{.bundle_version = "1",
                                             .title = "Chat",
                                             .created_at = {1700000000, 0},
                                             .transcript_path = "conversation.md",
                                             .transcript_sha256 = std::string(64, '0'),
                                             .entries = {{.path = "files/a.ts",
                                                          .name = "a.ts",
                                                          .mime_type = "text/plain",
                                                          .size_bytes = 20,
                                                          .sha256 = std::string(64, 'a')}}};
  (void)platform::write_file(dir / "manifest.json", *write_bundle_manifest(manifest));
  // One the target's wrapped mode accepts whole: transcript "hi", an empty member.
  manifest.transcript_sha256 = "8f434346648f6b96df89dda901c5176b10a6d83961dd3c1ac88b59b2dc327aa4";
  manifest.entries[0].size_bytes = 0;
  manifest.entries[0].sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  (void)platform::write_file(dir / "wrapped-manifest.json", *write_bundle_manifest(manifest));
  fs::remove_all(dir / "in");
  return 0;
}
