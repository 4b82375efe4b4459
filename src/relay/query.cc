/*
 * Builds request URLs for the relay. The base and path go in verbatim, while query keys and values
 * are encoded byte by byte. relay_url gets its query from build_query, which appends each pair to
 * one string through the encoder percent_encode also uses, so a bare '&' or '=' in a query is a
 * separator.
 */
#include "relay/query.h"

namespace ferrylo::relay {
namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

void append_encoded(std::string& out, std::string_view value) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  for (const char ch : value) {
    // Where char is signed, a byte such as 0xC3 would shift to a negative index into HEX. As
    // unsigned it gives 12 and 3, so "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 0x0F];
    }
  }
}

void append_query_param(std::string& query, std::string_view key, std::string_view value) {
  if (!query.empty()) query += '&';
  append_encoded(query, key);
  query += '=';
  append_encoded(query, value);
}

}  // namespace

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_encoded(out, value);
  return out;
}

std::string build_query(std::span<const QueryParam> params) {
  std::string query;
  for (const auto& [key, value] : params) append_query_param(query, key, value);
  return query;
}

std::string relay_url(std::string_view api_base, std::string_view path,
                      std::span<const QueryParam> params) {
  std::string url;
  url.reserve(api_base.size() + path.size() + 64);
  url.append(api_base).append(path);
  if (!params.empty()) url.append("?").append(build_query(params));
  return url;
}

}  // namespace ferrylo::relay
