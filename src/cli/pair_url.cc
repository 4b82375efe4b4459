/*
 * Appends the percent-encoded token, as a query string, to a page address fixed at build time.
 */
#include "cli/pair_url.h"

#include "build_config.h"
#include "relay/query.h"

namespace ferrylo::cli {

const std::string_view PAIR_PAGE_URL = FERRYLO_PAIR_PAGE_URL;

std::string pair_url(std::string_view token) {
  return std::string(PAIR_PAGE_URL) + "?" + relay::build_query({{"token", token}});
}

}  // namespace ferrylo::cli
