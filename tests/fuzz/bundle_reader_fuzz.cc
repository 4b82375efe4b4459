// libFuzzer target for the conversation bundle reader: every input is written to a file and
// opened as an archive, and also read as a manifest text. Any crash, leak, undefined operation,
// hang or broken invariant is a finding; a clean refusal is not.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "storage/bundle_manifest.h"
#include "storage/bundle_paths.h"
#include "storage/bundle_reader.h"

namespace {

using namespace ferrylo::storage;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
  }
}

// One scratch file per process, unlinked at once and reached through /proc, so that nothing is
// left behind however the fuzzer ends.
int scratch_fd() {
  static const int fd = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/ferrylo-fuzz-XXXXXX";
    const int f = ::mkstemp(templ.data());
    check(f >= 0, "scratch file");
    ::unlink(templ.c_str());
    return f;
  }();
  return fd;
}

const std::string& scratch_path() {
  static const std::string path = "/proc/self/fd/" + std::to_string(scratch_fd());
  return path;
}

void write_scratch(const uint8_t* data, size_t size) {
  check(::ftruncate(scratch_fd(), 0) == 0, "truncate scratch file");
  size_t done = 0;
  while (done < size) {
    const ssize_t r = ::pwrite(scratch_fd(), data + done, size - done, static_cast<off_t>(done));
    check(r > 0, "write scratch file");
    done += static_cast<size_t>(r);
  }
}

void fuzz_archive(const uint8_t* data, size_t size) {
  write_scratch(data, size);
  auto opened = open_conversation_bundle(scratch_path());
  if (!opened) return;
  // What the reader let through must hold what it promises.
  const auto& m = opened->manifest;
  check(m.transcript_path == BUNDLE_TRANSCRIPT_PATH, "transcript path");
  check(m.entries.size() <= BUNDLE_MAX_ENTRIES, "entry count");
  check(opened->archive.member_count() == m.entries.size() + 2, "member count");
  for (const auto& e : m.entries) {
    check(sanitize_bundle_path(e.path) == e.path, "clean entry path");
    check(e.path.starts_with(std::string(bundle_entry_role_folder(e.role)) + "/"), "folder");
    auto bytes = read_bundle_entry(opened->archive, e.path, static_cast<uint64_t>(e.size_bytes));
    check(bytes.has_value() && bytes->size() == static_cast<uint64_t>(e.size_bytes), "re-read");
  }
  auto transcript = read_bundle_entry(opened->archive, m.transcript_path, std::nullopt);
  check(transcript.has_value(), "transcript re-read");
}

// The input as the manifest of an archive that is otherwise sound: a transcript "hi" and, for
// each entry the manifest lists, an empty member under its path. This reaches the manifest's
// tests and the member checks behind them, which random archive bytes rarely do.
void fuzz_wrapped_manifest(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> paths;
  if (auto m = parse_bundle_manifest(text)) {
    for (const auto& e : m->entries) paths.push_back(e.path);
  }
  if (paths.size() > 200) return;
  const int fd = ::open(scratch_path().c_str(), O_RDWR | O_TRUNC);
  check(fd >= 0, "reopen scratch file");
  auto zip = ZipArchive::create(ferrylo::util::UniqueFd(fd));
  check(zip.has_value(), "create archive");
  check(zip->add_member(std::string(BUNDLE_TRANSCRIPT_PATH), "hi").has_value(), "add transcript");
  for (const auto& p : paths) {
    // libzip takes C strings and refuses some names; such a manifest is not this mode's.
    if (p.find('\0') != std::string::npos || !zip->add_member(p, "")) return;
  }
  if (!zip->add_member(std::string(BUNDLE_MANIFEST_PATH), text) || !zip->finish()) return;
  auto opened = open_conversation_bundle(scratch_path());
  if (opened) check(opened->manifest.entries.size() == paths.size(), "entries kept");
}

void fuzz_manifest(const uint8_t* data, size_t size) {
  auto m = parse_bundle_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return;
  // A manifest read is one the writer writes back to the same value.
  auto text = write_bundle_manifest(*m);
  check(text.has_value(), "manifest writes back");
  auto again = parse_bundle_manifest(*text);
  check(again.has_value() && *again == *m, "manifest round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_archive(data, size);
  fuzz_manifest(data, size);
  fuzz_wrapped_manifest(data, size);
  return 0;
}
