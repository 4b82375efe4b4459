// Writes the seed corpus of the bundle reader target: bundles the writer makes and a few
// damaged ones, each small enough for the fuzzer's input limit.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "storage/bundle_manifest.h"
#include "storage/bundle_writer.h"

namespace fs = std::filesystem;
using namespace ferrylo;
using namespace ferrylo::storage;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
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
