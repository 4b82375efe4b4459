#include "storage/bundle_paths.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "model/capture.h"
#include "util/file_name.h"
#include "util/utf8.h"

namespace ferrylo::storage {

namespace {

// Control characters (C0, DEL, C1) become '_': no archive name may hold them.
std::string without_controls(std::string_view piece) {
  std::string out;
  out.reserve(piece.size());
  for (size_t pos = 0; pos < piece.size();) {
    const char32_t c = util::next_scalar(piece, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      out += '_';
    } else {
      util::append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::string clean_bundle_path_piece(std::string_view piece) {
  // One pass can expose what another removes (". a" loses its dot, then shows a leading
  // space), so a piece is cleaned until it is stable; only then does the reader's own pass
  // leave the writer's names unchanged. Each pass that changes anything after the first only
  // shortens the text, so this ends.
  std::string current = without_controls(piece);
  while (true) {
    const std::string_view trimmed = util::trim_unicode_whitespace(current);
    if (trimmed.empty() || trimmed == "." || trimmed == "..") return {};
    std::string next = util::sanitize_file_name(trimmed);
    if (next.empty()) return {};
    if (next == current) return next;
    current = std::move(next);
  }
}

std::string sanitize_bundle_path(std::string_view text) {
  std::string unified(text);
  for (char& c : unified) {
    if (c == '\\') c = '/';
  }
  std::string out;
  std::string_view rest = unified;
  while (true) {
    const size_t slash = rest.find('/');
    const std::string cleaned = clean_bundle_path_piece(rest.substr(0, slash));
    if (!cleaned.empty()) {
      if (!out.empty()) out += '/';
      out += cleaned;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out.empty() ? std::string("item") : out;
}

std::string unique_bundle_member_name(const std::string& name, std::set<std::string>& used) {
  if (used.insert(name).second) return name;
  const size_t slash = name.rfind('/');
  const std::string parent = slash == std::string::npos ? "" : name.substr(0, slash + 1);
  const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
  const size_t dot = file.rfind('.');
  const bool has_ext = dot != std::string::npos && dot != 0 && dot + 1 != file.size();
  const std::string stem = has_ext ? file.substr(0, dot) : file;
  for (uint64_t n = 2;; ++n) {
    std::string candidate = has_ext
                                ? fmt::format("{}{}-{}.{}", parent, stem, n, file.substr(dot + 1))
                                : fmt::format("{}{}-{}", parent, stem, n);
    if (used.insert(candidate).second) return candidate;
  }
}

std::optional<std::string> bundle_mime_type_for_file_name(std::string_view file_name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> TABLE{{
      {"md", "text/markdown"},
      {"txt", "text/plain"},
      {"ts", "text/plain"},
      {"tsx", "text/plain"},
      {"js", "text/plain"},
      {"jsx", "text/plain"},
      {"rs", "text/plain"},
      {"toml", "text/plain"},
      {"yaml", "text/plain"},
      {"yml", "text/plain"},
      {"css", "text/css"},
      {"html", "text/html"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {model::BUNDLE_EXTENSION, model::BUNDLE_MIME_TYPE},
      {"", "application/octet-stream"},
  }};
  // "..": no extension, as a name whose only dot leads.
  if (file_name == "..") return std::nullopt;
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = file_name.substr(dot + 1);
  if (!util::is_valid_utf8(ext)) return std::nullopt;
  const std::string lower = util::ascii_lower(ext);
  for (const auto& [known, mime] : TABLE) {
    if (known == lower) return std::string(mime);
  }
  return std::string("application/octet-stream");
}

}  // namespace ferrylo::storage
