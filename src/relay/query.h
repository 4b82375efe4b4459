#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ferrylo::relay {

// RFC 3986 percent-encoding: letters, digits and "-._~" stay, every other byte becomes %XX
// (upper-case hexadecimal). The token is user text and item ids come from peers, so a raw
// '&' or '#' in them would change the request, and a raw '+' would read back as a space.
std::string percent_encode(std::string_view value);

using QueryParam = std::pair<std::string_view, std::string_view>;

// "k1=v1&k2=v2" with keys and values percent-encoded: the one builder of every query string.
std::string build_query(std::span<const QueryParam> params);
inline std::string build_query(std::initializer_list<QueryParam> params) {
  return build_query(std::span(params.begin(), params.size()));
}

// The API base, the path and, when there are parameters, '?' and the query; the base is used
// as it stands (a trailing slash gives a doubled one).
std::string relay_url(std::string_view api_base, std::string_view path,
                      std::span<const QueryParam> params);
inline std::string relay_url(std::string_view api_base, std::string_view path,
                             std::initializer_list<QueryParam> params = {}) {
  return relay_url(api_base, path, std::span(params.begin(), params.size()));
}

}  // namespace ferrylo::relay
