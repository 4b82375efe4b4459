#pragma once

#include <string>
#include <string_view>

namespace ferrylo::cli {

// The service's pair page, shown as a QR code and opened by `pair --open`.
extern const std::string_view PAIR_PAGE_URL;

// "{PAIR_PAGE_URL}?token={}" with the token percent-encoded like every query value.
std::string pair_url(std::string_view token);

}  // namespace ferrylo::cli
